// The JSON bodies of the POST endpoints and of MCP messages: the first byte
// picks the endpoint (and, with its high bit, deep nesting: see
// fuzz::expand_nesting), the rest is the body text. Any input must end in a
// reply or an HttpError, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brivet_core/server/context_endpoints.h"
#include "brivet_core/server/http_error.h"
#include "brivet_core/server/mcp_server.h"
#include "brivet_core/server/query_endpoint.h"
#include "brivet_core/server/server_metrics.h"
#include "tests/fuzz/fuzz_sandbox.h"
#include "util/json_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brivet;
  fuzz::init();
  if (size == 0) return 0;
  const std::size_t skip = (data[0] & 0x80) && size >= 2 ? 2 : 1;  // a depth byte follows
  const std::string body = fuzz::expand_nesting(
      data, size, std::string(reinterpret_cast<const char*>(data) + skip, size - skip));
  try {
    switch (data[0] % 4) {
      case 0: process_query(parse_json(body), false); break;
      case 1: create_reference_endpoint(parse_json(body)); break;
      case 2: sync_metrics_from_client(parse_json(body)); break;
      default: {
        static McpServer server;
        // Protocol messages only: tool calls would run the whole pipeline.
        const Json message = parse_json(body);
        if (message.is_object() && message.value("method", Json()) == "tools/call") return 0;
        server.handle(message);
      }
    }
  } catch (const HttpError&) {
  } catch (const std::runtime_error&) {  // malformed JSON text
  }
  return 0;
}
