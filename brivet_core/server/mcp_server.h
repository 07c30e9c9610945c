// The Model Context Protocol (MCP) over JSON-RPC 2.0, independent of the
// transport: one parsed message in (a request, a notification or a batch),
// the response out. The stdio program (brivet-mcp) and POST /mcp of the API
// server both feed it. Safe to use from several threads at once: calls run
// in parallel, like the HTTP endpoints they share code with.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_io.h"

namespace brivet {

// A batch of more messages is answered with one Invalid Request error
// before any of them runs; a batch whose replies grow past the byte limit
// (as one line of JSON) stops there and is answered with one Internal
// error instead.
constexpr std::size_t kMcpMaxBatchMessages = 100;
constexpr std::size_t kMcpMaxBatchReplyBytes = 4 * 1024 * 1024;

// Protocol revisions this server speaks, newest first.
const std::vector<std::string>& mcp_protocol_versions();

// What a call may do besides answering: report progress (when the caller
// sent a progress token and the transport can deliver notifications) and
// learn that it was cancelled.
struct McpCallContext {
  std::function<void(double progress, double total, const std::string& message)> progress;
  std::function<bool()> cancelled;
  bool api_only = false;  // the hosted API server: no index of its own
};

class McpServer {
 public:
  // Sends a notification to the client (stdio); empty when the transport
  // cannot (plain JSON responses over HTTP).
  using Notify = std::function<void(const Json& notification)>;

  explicit McpServer(bool api_only = false);

  // Handles one message. Returns the response (an object, or an array for
  // a batch), or null when nothing is to be sent (notifications, cancelled
  // calls). Never throws: failures are JSON-RPC errors or tool results
  // with isError. The messages of a batch run one after the other, within
  // the batch limits above.
  Json handle(const Json& message, const Notify& notify = {}, const std::function<bool()>& cancelled = {});
  // Parses `text` first; malformed JSON is a parse error (-32700).
  Json handle_text(std::string_view text, const Notify& notify = {}, const std::function<bool()>& cancelled = {});

  // A JSON-RPC error response.
  static Json error_response(const Json& id, int code, const std::string& message);

 private:
  Json handle_one(const Json& message, const Notify& notify, const std::function<bool()>& cancelled);
  Json dispatch(const std::string& method, const Json& params, const Json& id, const Notify& notify,
                const std::function<bool()>& cancelled);

  bool api_only_;
};

}  // namespace brivet
