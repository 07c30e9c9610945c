/*
 * Serves the Brivet HTTP API through HttpServer. Impl's constructor installs the guards, then the
 * routes, then the catch-all handlers. The guards run a policy check on every request, answer CORS
 * preflights and add CORS headers, and turn errors into JSON details. Each route records its
 * method and pattern in `routes`, and allowed_methods reads that table to give a 405 its Allow
 * header. Endpoint bodies run through run_endpoint, so every failure becomes a JSON {"detail":
 * ...}, and POST bodies are read with a size limit by read_body. run_api_server_main reads the
 * environment and options, blocks SIGINT and SIGTERM for a dedicated thread, binds, listens until
 * stopped, then shuts down and may re-exec itself for --reload.
 */
#include "brivet_core/server/api_server.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "apis/gemma_local_adapter.h"
#include "brivet_core/config.h"
#include "brivet_core/context/index_post_build_steps.h"
#include "brivet_core/server/code_endpoints.h"
#include "brivet_core/server/context_endpoints.h"
#include "brivet_core/server/dashboard_assets.h"
#include "brivet_core/server/dashboard_endpoints.h"
#include "brivet_core/server/http_error.h"
#include "brivet_core/server/http_guard.h"
#include "brivet_core/server/http_server.h"
#include "brivet_core/server/learned_patterns_endpoints.h"
#include "brivet_core/server/mcp_server.h"
#include "brivet_core/server/query_endpoint.h"
#include "brivet_core/index/index_refresh.h"
#include "brivet_core/server/reloader.h"
#include "brivet_core/server/server_mode.h"
#include "brivet_core/metrics/global_metrics_tracker.h"
#include "brivet_core/server/server_metrics.h"
#include "util/atomic_file.h"
#include "util/console.h"
#include "util/dotenv.h"
#include "util/json_io.h"
#include "util/log.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("brivet_core.api_server");

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // The replace error handler writes invalid UTF-8 in a string as a replacement character instead
  // of throwing while the reply is being sent.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_detail(httplib::Response& res, int status, const std::string& detail) {
  send_json(res, status, Json{{"detail", detail}});
}

// Runs an endpoint body: HttpError keeps its status and detail, any other
// failure becomes a 500 with the endpoint's prefix and an error log line.
void run_endpoint(httplib::Response& res, const std::string& log_prefix, const std::string& detail_prefix,
                  const std::function<Json()>& body) {
  // HttpError is caught first so its own status survives; any other exception is logged with
  // `log_prefix` and sent as 500. When `detail_prefix` is "" the detail is the bare message.
  try {
    send_json(res, 200, body());
  } catch (const HttpError& e) {
    send_detail(res, e.status(), e.what());
  } catch (const std::exception& e) {
    kLog.error(log_prefix + e.what());
    send_detail(res, 500, detail_prefix + e.what());
  }
}

using Body = std::function<Json(const httplib::Request&)>;
// The prefixes and body are moved into the handler, which outlives this call for the server's
// lifetime.
httplib::Server::Handler endpoint(std::string log_prefix, std::string detail_prefix, Body body) {
  return [log_prefix = std::move(log_prefix), detail_prefix = std::move(detail_prefix),
          body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
    run_endpoint(res, log_prefix, detail_prefix, [&] { return body(req); });
  };
}

std::string status_text(int status, std::size_t max_body) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    // Only 413 names the configured limit, so a client can see how much it may send.
    case 413: return fmt::format("Request body too large (limit {} bytes)", max_body);
    case 414: return "URI Too Long";
    default: return fmt::format("HTTP error {}", status);
  }
}

// A Content-Length of "0" means no body; any Transfer-Encoding is taken as a body, since its size
// is unknown until read.
bool carries_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

// The request body, at most `limit` bytes, whatever its framing. Without
// Content-Length or Transfer-Encoding a request has no body: nothing is
// waited for.
std::string read_body(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit) {
  if (req.has_header("Transfer-Encoding")) {
    const std::string coding = req.get_header_value("Transfer-Encoding");
    // Only chunked coding is read, compared after trimming and lower-casing, so " Chunked" passes;
    // gzip or any other coding gives 501.
    if (text::lower(text::trim(coding)) != "chunked") {
      throw HttpError(501, "Transfer-Encoding not supported: " + coding);
    }
  } else {
    if (!req.has_header("Content-Length")) return {};
    const std::string length = req.get_header_value("Content-Length");
    // Only digits are allowed, so "-1", "+5" and " 5" are refused. At most 18 digits keeps the
    // value below 10^18, so stoull cannot overflow.
    if (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos) {
      throw HttpError(400, "Invalid Content-Length: " + length);
    }
    const unsigned long long size = std::stoull(length);
    // A declared size over the limit is refused before any byte is read; chunked bodies have no
    // declared size and are only checked while reading.
    if (size > limit) throw HttpError(413, status_text(413, limit));
    if (size == 0) return {};
  }
  // Every endpoint takes JSON; a multipart body is refused before it is read.
  if (req.is_multipart_form_data()) throw HttpError(415, "Content-Type must be application/json");
  std::string body;
  bool too_large = false;
  // Returning false stops the reader. With a limit of 1000 and chunks of 600 and 600, the second
  // chunk gives 1200 > 1000, so reading stops with nothing more appended.
  const bool complete = reader([&](const char* data, std::size_t n) {
    too_large = body.size() + n > limit;
    if (!too_large) body.append(data, n);
    return !too_large;
  });
  // Checked before `complete`, because stopping on size also makes the reader report an incomplete
  // read.
  if (too_large) throw HttpError(413, status_text(413, limit));
  if (!complete) throw HttpError(400, "Request body could not be read");
  return body;
}

// A POST endpoint. The connection is kept open only once the whole body has
// been read (the pre-routing handler marks it for closing), so a refused
// body is never taken for the next request.
using PostBody = std::function<Json(const httplib::Request&, const std::string& body)>;
httplib::Server::HandlerWithContentReader post_endpoint(std::size_t limit, std::string log_prefix,
                                                        std::string detail_prefix, PostBody body) {
  return [limit, log_prefix = std::move(log_prefix), detail_prefix = std::move(detail_prefix),
          body = std::move(body)](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
    run_endpoint(res, log_prefix, detail_prefix, [&] {
      const std::string text = read_body(req, reader, limit);
      // Reached only after read_body returns, so a refused or unreadable body leaves the
      // connection marked for closing by the pre-routing handler.
      HttpServer::keep_connection(res);
      return body(req, text);
    });
  };
}

// The JSON object a POST endpoint takes as its body.
Json json_body(const httplib::Request& req, const std::string& text) {
  // The content type is checked before parsing, so a wrong type gives 415 even when the text is
  // valid JSON.
  if (!is_json_content_type(req.get_header_value("Content-Type"))) {
    throw HttpError(415, "Content-Type must be application/json");
  }
  Json body;
  try {
    body = parse_json(text);
  } catch (const std::exception& e) {
    throw HttpError(400, std::string("Invalid JSON body: ") + e.what());
  }
  if (!body.is_object()) throw HttpError(400, "Request body must be a JSON object");
  return body;
}

// Endpoints without parameters take no body or a JSON object.
void optional_json_body(const httplib::Request& req, const std::string& text) {
  // An empty body passes whatever its Content-Type; a non-empty one must be a JSON object, and the
  // parsed value is discarded.
  if (!text.empty()) json_body(req, text);
}

// A whole-number query parameter from `min` to `max`; 422 when it is
// anything else.
int whole_number_param(const httplib::Request& req, const char* name, int fallback, int min, int max = INT_MAX) {
  if (!req.has_param(name)) return fallback;
  const std::string value = req.get_param_value(name);
  try {
    std::size_t used = 0;
    const long long n = std::stoll(value, &used);
    // `used` must cover the whole value, so "5x" is refused. stoll's own failures (no digits, out
    // of long long range) fall through to the 422 below. The range check comes before the cast, so
    // the cast to int keeps the value.
    if (used == value.size() && n >= min && n <= max) return static_cast<int>(n);
  } catch (const std::exception&) {
  }
  // With `days` at 0 and min 1, the message reads "must be a whole number of at least 1, not '0'";
  // a finite max gives the "from ... to" form.
  throw HttpError(422, max == INT_MAX ? fmt::format("Query parameter '{}' must be a whole number of at least {}, not '{}'",
                                                    name, min, value)
                                      : fmt::format("Query parameter '{}' must be a whole number from {} to {}, not '{}'",
                                                    name, min, max, value));
}

// The dashboard page's files. The policy keeps the page to its own
// scripts, styles and requests, and out of other sites' frames.
void send_dashboard_asset(const httplib::Request& req, httplib::Response& res) {
  // "/dashboard/" and "/dashboard" serve the same asset; any path without an asset gets 404.
  const DashboardAsset* asset = find_dashboard_asset(req.path == "/dashboard/" ? "/dashboard" : req.path);
  if (!asset) {
    send_detail(res, 404, "Not Found");
    return;
  }
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                 "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-cache");
  res.set_content(asset->body.data(), asset->body.size(), std::string(asset->content_type));
}

Json engines_list() {
  const Json local = get_config().get_local_engine_config();
  Json engines = Json::array();
  // Gemma is listed only when the local engine config names it as "default"; otherwise the list is
  // empty.
  if (local.is_object() && local.value("default", Json()) == "gemma") {
    engines.push_back({{"name", "gemma"}, {"type", "remote_api"}, {"model", "gemma-3-270m-it"},
                       {"status", "remote_api_available"}});
  }
  return Json{{"engines", engines}};
}

Json engine_info(const std::string& name) {
  // Only "gemma" is known; any other name captured from the path gives 404.
  if (name != "gemma") throw HttpError(404, "Engine '" + name + "' not found");
  return Json{{"name", "gemma"},
              {"type", "remote_api"},
              {"model", "gemma-3-270m-it"},
              {"provider", "Hugging Face Inference API"},
              {"status", "remote_api_available"},
              {"fallback_model", "gemma-3-1b-it"}};
}

Json clear_cache() {
  BrivetConfig& config = get_config();
  const fs::path store = json_to_text(config.get("mini_rag.store_path", "data/mini_rag_store.json"));
  const fs::path log_file = json_to_text(config.get("mini_rag.log_path", "logs/mini_rag.log"));
  std::error_code ec;
  // Errors from exists() leave `ec` set and count as "not there", so a missing store or log is
  // skipped, not an error.
  if (fs::exists(store, ec)) {
    FileLock lock(store);  // the pattern engines' own lock: no save interleaves
    // Writing "{}" under the store's lock empties the store without racing a concurrent save.
    write_file_atomic(store, "{}");
    kLog.info("✅ Cleared MiniRAG store at " + store.string());
  }
  if (fs::exists(log_file, ec)) {
    // resize_file is called without an error_code, so a failure throws and run_endpoint turns it
    // into a 500.
    fs::resize_file(log_file, 0);
    kLog.info("✅ Cleared MiniRAG log at " + log_file.string());
  }
  return Json{{"status", "success"}, {"message", "Cache cleared successfully"}};
}

}  // namespace

// Members initialize in declaration order, so `settings` exists before `policy` and `mcp` read it.
struct ApiServer::Impl {
  ServerSettings settings;
  GuardPolicy policy;
  McpServer mcp{settings.api_only};
  HttpServer svr;
  // Filled by get(), post() and the /mcp route, and read by allowed_methods; the catch-all
  // handlers are not entered here.
  std::vector<std::pair<std::string, std::regex>> routes;  // method, path pattern
  enum class State { idle, listening, done };
  // Lets stop() tell whether listen() has started, so it can wait for the server to run.
  std::atomic<State> state{State::idle};
  std::atomic<bool> stop_requested{false};

  explicit Impl(ServerSettings s)
      : settings(std::move(s)), policy(GuardPolicy::from_environment(settings.api_only, settings.host)) {
    // At least 16 threads, and 4 per hardware thread above that: 8 hardware threads give 32. If
    // hardware_concurrency reports 0, 16 is used.
    const unsigned threads = std::max(16u, 4 * std::thread::hardware_concurrency());
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    svr.set_payload_max_length(settings.max_body_bytes);
    // Guards come first, and the specific routes before the catch-all patterns, which match any
    // path and would otherwise take requests meant for the real routes.
    install_guards();
    install_routes();
    install_unrouted();
  }

  void install_guards() {
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // A connection whose request carries a body is closed after the reply
      // unless a handler reads the whole body.
      if (carries_body(req)) HttpServer::close_after_reply(res);
      std::optional<std::string_view> origin;
      const std::string origin_value = req.get_header_value("Origin");
      // `origin` stays empty when the header is absent, so check_request can tell a missing Origin
      // from an empty one.
      if (req.has_header("Origin")) origin = origin_value;
      if (auto refusal = check_request(policy, req.method, req.path, req.get_header_value("Host"), origin,
                                       req.get_header_value("Authorization"))) {
        send_detail(res, refusal->status, refusal->detail);
        return httplib::Server::HandlerResponse::Handled;
      }
      // Preflights are answered only after the policy check passes, and echo whatever headers the
      // client asked for.
      if (req.method == "OPTIONS") {  // cross-origin preflight
        res.status = 200;
        res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
        if (req.has_header("Access-Control-Request-Headers")) {
          res.set_header("Access-Control-Allow-Headers", req.get_header_value("Access-Control-Request-Headers"));
        }
        res.set_header("Access-Control-Max-Age", "600");
        res.set_content("OK", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    svr.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!req.has_header("Origin")) return;
      const std::string origin = req.get_header_value("Origin");
      // API-only mode allows any origin without credentials. Local mode echoes only an allowed
      // origin, with credentials, and adds Vary because the header depends on Origin.
      if (policy.api_only) {
        res.set_header("Access-Control-Allow-Origin", "*");
      } else if (origin_allowed(policy, origin)) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Access-Control-Allow-Credentials", "true");
        res.set_header("Vary", "Origin");
      }
    });

    svr.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request&, httplib::Response& res) {
          // Only replies without a body are filled in, so a detail already set by a handler is
          // kept. The bare 404 and 405 from the catch-all get their texts here.
          if (res.body.empty()) {
            // A request the parser refused: where the next one starts is unknown.
            if (res.status == 400 || res.status == 414) HttpServer::close_after_reply(res);
            send_detail(res, res.status, status_text(res.status, settings.max_body_bytes));
          }
          return httplib::Server::HandlerResponse::Handled;
        }));

    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "Internal Server Error";
      try {
        // Exceptions that are not std::exception keep the text "Internal Server Error".
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      kLog.error("Unhandled error: " + what);
      send_detail(res, 500, what);
    });
  }

  // Records the pattern in `routes` for Allow headers and registers the handler with the server.
  void get(const std::string& pattern, httplib::Server::Handler handler) {
    routes.emplace_back("GET", std::regex(pattern));
    svr.Get(pattern, std::move(handler));
  }
  void post(const std::string& pattern, std::string log_prefix, std::string detail_prefix, PostBody body) {
    routes.emplace_back("POST", std::regex(pattern));
    svr.Post(pattern, post_endpoint(settings.max_body_bytes, std::move(log_prefix), std::move(detail_prefix),
                                    std::move(body)));
  }

  void install_routes() {
    const bool api_only = settings.api_only;
    // The Model Context Protocol's Streamable HTTP transport, answered with
    // plain JSON (no event stream): a response, or 202 for notifications.
    // Other methods on /mcp get 405 with Allow from the route table.
    routes.emplace_back("POST", std::regex("/mcp"));
    // Not built with post_endpoint: a notification is answered with a bare 202, and a reply is the
    // MCP response itself, not a run_endpoint result. Only HttpError is caught here; other
    // exceptions reach the exception handler as 500.
    svr.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      Json response;
      try {
        const std::string text = read_body(req, reader, settings.max_body_bytes);
        // The connection is kept once the body has been read, even if the content type is then
        // refused.
        HttpServer::keep_connection(res);
        if (!is_json_content_type(req.get_header_value("Content-Type"))) {
          throw HttpError(415, "Content-Type must be application/json");
        }
        response = mcp.handle_text(text);
      } catch (const HttpError& e) {
        send_detail(res, e.status(), e.what());
        return;
      }
      // A null response means the message needed no reply, and 202 carries no body.
      if (response.is_null()) {
        res.status = 202;
        return;
      }
      res.status = 200;
      res.set_content(dump_json_line(response), "application/json");
    });
    get("/", endpoint("", "", [](const auto&) {
          return Json{{"message", "Brivet - Code Manager AI"}, {"version", "0.1.0"}};
        }));
    get("/health", endpoint("", "", [](const auto&) {
          return Json{{"status", "healthy"}, {"service", "brivet-api"}};
        }));
    get("/engines", endpoint("Failed to list engines: ", "", [](const auto&) { return engines_list(); }));
    get(R"(/engines/([^/]+))", endpoint("Failed to get engine info: ", "", [](const httplib::Request& req) {
          // `[^/]+` limits the name to one path segment, passed on as matches[1].
          return engine_info(req.matches[1]);
        }));
    post("/internal/clear-cache", "Failed to clear cache: ", "", [](const httplib::Request& req, const std::string& body) {
      optional_json_body(req, body);
      return clear_cache();
    });
    post("/query", "Query processing error: ", "Query processing failed: ",
         [api_only](const httplib::Request& req, const std::string& body) {
           return process_query(json_body(req, body), api_only);
         });

    post("/references", "Failed to create reference: ", "", [](const httplib::Request& req, const std::string& body) {
      return create_reference_endpoint(json_body(req, body));
    });
    get("/references", endpoint("Failed to list references: ", "", [](const httplib::Request& req) {
          std::optional<std::string> type;
          if (req.has_param("context_type")) type = req.get_param_value("context_type");
          return list_references_endpoint(type);
        }));
    get(R"(/references/(.+))", endpoint("", "", [](const httplib::Request& req) {
          // `(.+)` lets a reference id contain slashes.
          return resolve_reference_endpoint(req.matches[1]);
        }));
    get("/status", endpoint("Failed to get status: ", "", [](const auto&) { return status_endpoint(); }));
    post("/optimize", "Failed to start optimization: ", "", [](const httplib::Request& req, const std::string& body) {
      optional_json_body(req, body);
      return optimize_endpoint();
    });
    post("/api/metrics/sync", "", "", [](const httplib::Request& req, const std::string& body) {
      return sync_metrics_from_client(json_body(req, body));
    });
    get("/metrics", endpoint("", "", [](const auto&) { return get_metrics(); }));
    get("/token-analytics", endpoint("", "", [](const httplib::Request& req) {
          // `days` defaults to 7, with no upper bound.
          return get_token_usage_analytics(whole_number_param(req, "days", 7, 1));
        }));
    get("/describe", endpoint("Describe endpoint error: ", "Describe error: ",
                              [api_only](const auto&) { return describe_endpoint(api_only); }));
    // API-only servers get neither the dashboard nor the code routes, so those paths reach the
    // catch-all and get 404.
    if (!api_only) install_dashboard_routes();
    if (!api_only) install_code_routes();
  }

  // Answers from the code index alone, as the MCP tools give them (local mode only).
  void install_code_routes() {
    auto text = [](const httplib::Request& req, const char* name) {
      // A missing parameter becomes an empty string, left to the endpoint to handle.
      return req.has_param(name) ? req.get_param_value(name) : std::string();
    };
    auto tokens = [](const httplib::Request& req) {
      // `max_tokens` defaults to 0 and may not be negative.
      return static_cast<std::size_t>(whole_number_param(req, "max_tokens", 0, 0));
    };
    get("/api/search", endpoint("Search failed: ", "Search failed: ", [=](const httplib::Request& req) {
          // `limit` must lie from 1 to 100 and defaults to 10.
          return code_search_endpoint(text(req, "q"),
                                      static_cast<std::size_t>(whole_number_param(req, "limit", 10, 1, 100)),
                                      tokens(req));
        }));
    get("/api/references", endpoint("References failed: ", "References failed: ", [=](const httplib::Request& req) {
          return code_references_endpoint(text(req, "symbol"),
                                          static_cast<std::size_t>(whole_number_param(req, "limit", 50, 1, 10000)),
                                          tokens(req));
        }));
    get("/api/outline", endpoint("Outline failed: ", "Outline failed: ", [=](const httplib::Request& req) {
          return code_outline_endpoint(text(req, "path"), tokens(req));
        }));
    get("/api/read", endpoint("Read failed: ", "Read failed: ", [=](const httplib::Request& req) {
          // `start` defaults to 1 and `end` to 0; both are non-negative, and start is at least 1.
          return code_read_endpoint(text(req, "path"), text(req, "symbol"), whole_number_param(req, "start", 1, 1),
                                    whole_number_param(req, "end", 0, 0), tokens(req));
        }));
  }

  // The dashboard page and the endpoints behind it (local mode only: they
  // show and change the served project).
  void install_dashboard_routes() {
    get(R"(/dashboard/?|/dashboard/static/[A-Za-z0-9._-]+)", send_dashboard_asset);
    get("/api/dashboard/metrics", endpoint("Dashboard metrics error: ", "Dashboard metrics error: ",
                                           [](const httplib::Request& req) {
                                             // The dashboard takes at most 366 days, 30 by
                                             // default.
                                             return dashboard_metrics(whole_number_param(req, "days", 30, 1, 366));
                                           }));
    get("/api/dashboard/index", endpoint("Dashboard index error: ", "Dashboard index error: ",
                                         [](const auto&) { return dashboard_index(); }));
    get("/api/dashboard/references", endpoint("Dashboard references error: ", "Dashboard references error: ",
                                              [](const auto&) { return dashboard_references(); }));
    get("/api/learned-patterns", endpoint("Failed to list learned patterns: ", "Failed to list learned patterns: ",
                                          [](const auto&) { return learned_patterns_endpoint(); }));
    post("/api/learned-patterns/approve", "Failed to approve pattern: ", "Failed to approve pattern: ",
         [](const httplib::Request& req, const std::string& body) {
           return approve_pattern_endpoint(json_body(req, body));
         });
    post("/api/learned-patterns/reject", "Failed to reject pattern: ", "Failed to reject pattern: ",
         [](const httplib::Request& req, const std::string& body) {
           return reject_pattern_endpoint(json_body(req, body));
         });
  }

  // The methods served on `path` ("" for a path nobody serves). The
  // pre-routing handler answers OPTIONS everywhere; GET routes answer HEAD.
  std::string allowed_methods(const std::string& path) const {
    std::set<std::string> methods;
    for (const auto& [method, pattern] : routes) {
      // regex_match needs the whole path to match. "/references" matches the GET and POST patterns
      // and gives "GET, HEAD, OPTIONS, POST", since the set is sorted.
      if (!std::regex_match(path, pattern)) continue;
      methods.insert(method);
      if (method == "GET") methods.insert("HEAD");
    }
    if (methods.empty()) return "";
    methods.insert("OPTIONS");
    std::string allow;
    for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
    return allow;
  }

  // Requests no route takes: 405 with the path's methods in Allow, or 404.
  // Their bodies are not read (the connection closes after the reply).
  void install_unrouted() {
    // Matches every path, newlines included, so these handlers catch whatever no earlier route
    // took.
    const std::string any = R"([\s\S]*)";
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      const std::string allow = allowed_methods(req.path);
      if (allow.empty()) {
        res.status = 404;
      } else {
        res.status = 405;
        res.set_header("Allow", allow);
      }
    };
    // The content reader is never called, so the body is not read; the pre-routing handler has
    // already marked the connection for closing.
    auto answer_unread = [answer](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader&) { answer(req, res); };
    svr.Get(any, answer);
    svr.Delete(any, answer);
    svr.Post(any, answer_unread);
    svr.Put(any, answer_unread);
    svr.Patch(any, answer_unread);
    svr.Delete(any, answer_unread);
  }
};

ApiServer::ApiServer(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  // Runs once the server's routes exist.
  install_post_build_steps();
}
ApiServer::~ApiServer() = default;

// The returned port is the one logged at start-up.
int ApiServer::bind(int port) { return impl_->svr.bind_and_listen(impl_->settings.host, port); }

bool ApiServer::listen() {
  // The state is set before the stop flag is read, so a stop() arriving in between either sees the
  // flag skip listening or waits for the server to run.
  impl_->state = Impl::State::listening;
  bool ok = true;
  if (!impl_->stop_requested) ok = impl_->svr.listen_after_bind();
  // Ends stop()'s wait even when listening failed or was skipped.
  impl_->state = Impl::State::done;
  return ok;
}

void ApiServer::stop() {
  // Set first, so a listen() that has not started yet skips listening.
  impl_->stop_requested = true;
  // A stop that arrives while listen() is still starting must wait until
  // the server runs, or the server would never see it.
  while (impl_->state == Impl::State::listening && !impl_->svr.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  impl_->svr.stop();
}

int run_api_server_main(int argc, char** argv) {
  // Start-up reads the mode before the options: API-only mode binds all
  // interfaces by default, local mode only the loopback interface.
  log::configure();
  // The environment file is loaded before the config is read, so its variables can affect the log
  // settings and the mode.
  if (const auto env_file = dotenv::load()) {
    console::print("✅ [INIT] Loaded environment variables from " + env_file->string());
  }
  apply_log_settings(get_config(), /*quiet_terminal=*/false);
  // The mode is read before the options are parsed because it chooses the default host.
  const bool api_only = IS_RENDER_SERVER();

  CLI::App app{"Brivet API Server"};
  std::string host = api_only ? "0.0.0.0" : "127.0.0.1";
  int port = 8000;
  bool reload = false;
  app.add_option("--host", host, "Host to bind to")->capture_default_str();
  // The port is limited to 0..65535; CLI11_PARSE returns from main on bad options or --help.
  app.add_option("--port", port, "Port to bind to")->capture_default_str()->check(CLI::Range(0, 65535));
  app.add_flag("--reload", reload, "Enable auto-reload");
  CLI11_PARSE(app, argc, argv);

  kLog.info(api_only ? "🌐 Running on Render - API SERVER MODE (indexing DISABLED)"
                     : "💻 Running locally - FULL MODE (indexing enabled)");
  // Start-up work that runs before the server is constructed.
  sweep_written_directories();
  init_context_manager();
  init_global_metrics_tracker();

  // Signals are taken by one thread that stops the server cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigset_t previous;
  // Blocked before any server or reloader thread exists, so every later thread inherits the mask
  // and only sigwait receives these signals. `previous` is kept for the re-exec.
  pthread_sigmask(SIG_BLOCK, &signals, &previous);

  ApiServer server(ServerSettings{api_only, host});
  int bound = 0;
  try {
    // A bind failure is logged with its lower-cased reason, and the program exits with 1.
    bound = server.bind(port);
  } catch (const std::exception& e) {
    // e.g. "Cannot listen on 127.0.0.1:8000: address already in use"
    kLog.error(fmt::format("Cannot listen on {}:{}: {}", host, port, text::lower(e.what())));
    return 1;
  }
  std::error_code ec;
  // Needed both to watch the program for --reload and to re-exec it; if it cannot be read, reload
  // stays off.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::atomic<bool> restart{false};
  std::unique_ptr<Reloader> reloader;
  if (reload && !ec) {
    // The restart flag is set before stopping, so main re-execs once listen() returns.
    reloader = std::make_unique<Reloader>(exe, [&] {
      kLog.info("Program changed, restarting");
      restart = true;
      server.stop();
    });
  }

  kLog.info(fmt::format("Starting Brivet API server on {}:{}", host, bound));

  // Blocks until SIGINT or SIGTERM and then stops the server, which ends listen() in the main
  // thread.
  std::thread signal_thread([&server, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
  });

  // Blocks until stop() is called by the signal thread or the reloader.
  const bool ok = server.listen();
  // Dropping the reloader first keeps its callback from stopping the server again during shutdown.
  reloader.reset();
  IndexRefresher::wait_for_all_writes();  // an index being written is finished first
  stop_background_model_load();           // a model download is cut short (resumed next time)
  // Wake the signal thread if it still waits, and let it finish before the
  // server it refers to goes away.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  if (restart) {
    // The signal mask survives execv, so the saved mask is restored to let the new process receive
    // SIGINT and SIGTERM again.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::execv(exe.c_str(), argv);
    // execv only returns on failure, with errno describing it.
    kLog.error(fmt::format("Restart failed: {}", std::strerror(errno)));
    return 1;
  }
  return ok ? 0 : 1;
}

}  // namespace brivet
