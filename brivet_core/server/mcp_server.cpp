/*
 * Turns one parsed JSON-RPC 2.0 message into its MCP response. handle() splits batches and
 * enforces their count and reply-size limits. handle_one() checks the envelope, drops
 * notifications and client responses, and turns a thrown RpcError or other exception into an error
 * response. dispatch() answers initialize, ping and tools/list itself, and hands tools/call to the
 * tool table with a context carrying cancellation, api_only and, when asked, a progress callback.
 */
#include "brivet_core/server/mcp_server.h"

#include <fmt/core.h>

#include "brivet_core/server/mcp_tools.h"
#include "util/log.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.mcp");

// The standard JSON-RPC 2.0 codes for parse failures, malformed requests, unknown methods, bad
// parameters and internal failures.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// Thrown inside dispatch for a JSON-RPC error with its code.
struct RpcError {
  int code;
  std::string message;
};

// Only string and integer ids pass. Null, fractional, boolean and structured ids are refused by
// handle_one as a bad id.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

Json success(const Json& id, Json result) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(result);
  return r;
}

// Picks the version to speak. It is the client's protocolVersion when that appears in our list,
// otherwise the list's first entry, the newest. So an unknown, non-string or missing version gets
// the newest.
Json initialize_result(const Json& params) {
  const auto& versions = mcp_protocol_versions();
  std::string version = versions.front();
  if (params.is_object()) {
    const auto requested = params.find("protocolVersion");
    if (requested != params.end() && requested->is_string()) {
      for (const auto& v : versions) {
        if (v == requested->get_ref<const std::string&>()) version = v;
      }
    }
  }
  Json result = Json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = {{"tools", {{"listChanged", false}}}};
  result["serverInfo"] = {{"name", "brivet"}, {"title", "Brivet"}, {"version", "1.0.0"}};
  result["instructions"] =
      "Brivet answers questions about this project's code from its symbol index, built-in actions and small "
      "models. Start with brivet_describe; ask with brivet_query; look symbols up with brivet_search_symbols.";
  return result;
}

}  // namespace

const std::vector<std::string>& mcp_protocol_versions() {
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

McpServer::McpServer(bool api_only) : api_only_(api_only) {}

Json McpServer::error_response(const Json& id, int code, const std::string& message) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["error"] = {{"code", code}, {"message", message}};
  return r;
}

Json McpServer::handle_text(std::string_view text, const Notify& notify, const std::function<bool()>& cancelled) {
  Json message;
  try {
    message = parse_json(text);
  } catch (const std::exception& e) {
    return error_response(nullptr, kParseError, std::string("Parse error: ") + e.what());
  }
  return handle(message, notify, cancelled);
}

Json McpServer::handle(const Json& message, const Notify& notify, const std::function<bool()>& cancelled) {
  // A non-array is a single request or notification. Arrays are batches, whose elements are
  // handled one after another on this thread.
  if (!message.is_array()) return handle_one(message, notify, cancelled);
  if (message.empty()) return error_response(nullptr, kInvalidRequest, "Invalid Request: empty batch");
  // The count is checked before any element runs, so an oversized batch has no effects at all.
  if (message.size() > kMcpMaxBatchMessages) {
    return error_response(nullptr, kInvalidRequest,
                          fmt::format("Invalid Request: a batch holds at most {} messages, this one {}",
                                      kMcpMaxBatchMessages, message.size()));
  }
  Json responses = Json::array();
  // Tracks the size of the reply array as one JSON line: two brackets plus each reply and two
  // separator bytes. With replies of 100 and 50 bytes the total is 2 + 102 + 52 = 156.
  std::size_t reply_bytes = 2;  // the brackets
  std::size_t handled = 0;
  for (const Json& m : message) {
    Json r = handle_one(m, notify, cancelled);
    ++handled;
    if (r.is_null()) continue;
    reply_bytes += dump_json_line(r).size() + 2;  // and the separator
    // On overflow the calls handled so far have already run. Their replies are discarded, and one
    // error with a null id replaces the whole batch.
    if (reply_bytes > kMcpMaxBatchReplyBytes) {
      return error_response(nullptr, kInternalError,
                            fmt::format("Internal error: the replies to the first {} of the batch's {} messages "
                                        "exceed {} bytes (those ran, the rest did not); send fewer calls per batch",
                                        handled, message.size(), kMcpMaxBatchReplyBytes));
    }
    responses.push_back(std::move(r));
  }
  // A batch made only of notifications gets no reply, signalled by null.
  return responses.empty() ? Json() : responses;
}

Json McpServer::handle_one(const Json& message, const Notify& notify, const std::function<bool()>& cancelled) {
  if (!message.is_object()) return error_response(nullptr, kInvalidRequest, "Invalid Request: not an object");
  const auto id_it = message.find("id");
  const bool is_request = id_it != message.end();
  const Json id = is_request ? *id_it : Json();
  if (is_request && !valid_id(id)) return error_response(nullptr, kInvalidRequest, "Invalid Request: bad id");
  const auto version = message.find("jsonrpc");
  const auto method = message.find("method");
  // A message without jsonrpc "2.0" or a text method is taken as a client response when it holds
  // result or error. Otherwise it is an invalid request echoing its id, or null when it had none.
  if (version == message.end() || *version != "2.0" || method == message.end() || !method->is_string()) {
    // A response from the client (we send no requests) is ignored.
    if (message.contains("result") || message.contains("error")) return Json();
    return error_response(id, kInvalidRequest, "Invalid Request");
  }
  // Missing params default to an empty object. Arrays pass this check, but tools/call refuses them
  // later.
  const Json params = message.value("params", Json::object());
  if (!params.is_object() && !params.is_array()) {
    return is_request ? error_response(id, kInvalidParams, "Invalid params: must be an object") : Json();
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (!is_request) {
    // Notifications: initialized, cancelled (handled by the transport),
    // anything else is ignored as JSON-RPC asks.
    kLog.debug("Notification: " + name);
    return Json();
  }
  try {
    Json result = dispatch(name, params, id, notify, cancelled);
    // Cancellation is checked only after dispatch returns. Null then means the transport sends
    // nothing for this id.
    if (cancelled && cancelled()) return Json();  // a cancelled call's result is dropped
    return success(id, std::move(result));
  } catch (const RpcError& e) {
    return error_response(id, e.code, e.message);
  } catch (const std::exception& e) {
    kLog.error(fmt::format("MCP {} failed: {}", name, e.what()));
    return error_response(id, kInternalError, std::string("Internal error: ") + e.what());
  }
}

Json McpServer::dispatch(const std::string& method, const Json& params, const Json& id, const Notify& notify,
                         const std::function<bool()>& cancelled) {
  if (method == "initialize") return initialize_result(params);
  if (method == "ping") return Json::object();
  if (method == "tools/list") {
    Json result = Json::object();
    result["tools"] = mcp_tool_list();
    return result;
  }
  if (method == "tools/call") {
    if (!params.is_object()) throw RpcError{kInvalidParams, "Invalid params: must be an object"};
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) throw RpcError{kInvalidParams, "Invalid params: 'name' must be text"};
    // An unknown tool name is a protocol-level invalid-params error here, not a tool result with
    // isError.
    if (!mcp_tool_exists(name->get<std::string>())) {
      throw RpcError{kInvalidParams, "Unknown tool: " + name->get<std::string>()};
    }
    const Json arguments = params.value("arguments", Json::object());
    McpCallContext context;
    context.cancelled = cancelled;
    context.api_only = api_only_;
    const auto meta = params.find("_meta");
    // Progress is wired only when the transport can notify and the client sent
    // _meta.progressToken. The token is copied into the closure and echoed in every
    // notifications/progress message.
    if (notify && meta != params.end() && meta->is_object() && meta->contains("progressToken")) {
      const Json token = (*meta)["progressToken"];
      context.progress = [notify, token](double progress, double total, const std::string& message) {
        Json n = Json::object();
        n["jsonrpc"] = "2.0";
        n["method"] = "notifications/progress";
        n["params"] = {{"progressToken", token}, {"progress", progress}, {"total", total}, {"message", message}};
        notify(n);
      };
    }
    (void)id;
    // call_mcp_tool turns bad arguments and std::exception failures into results with isError, so
    // they reach the client as successful responses carrying an error flag.
    return call_mcp_tool(name->get<std::string>(), arguments, context);
  }
  // Any other method with an id is method-not-found, including names that are valid only as
  // notifications.
  throw RpcError{kMethodNotFound, "Method not found: " + method};
}

}  // namespace brivet
