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
#include <thread>

#include "brivet_core/config.h"
#include "brivet_core/context/index_post_build_steps.h"
#include "brivet_core/server/context_endpoints.h"
#include "brivet_core/server/http_error.h"
#include "brivet_core/server/http_guard.h"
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

namespace brivet {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("brivet_core.api_server");

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_detail(httplib::Response& res, int status, const std::string& detail) {
  send_json(res, status, Json{{"detail", detail}});
}

// Runs an endpoint body: HttpError keeps its status and detail, any other
// failure becomes a 500 with the endpoint's prefix and an error log line.
using Body = std::function<Json(const httplib::Request&)>;
httplib::Server::Handler endpoint(std::string log_prefix, std::string detail_prefix, Body body) {
  return [log_prefix = std::move(log_prefix), detail_prefix = std::move(detail_prefix),
          body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
    try {
      send_json(res, 200, body(req));
    } catch (const HttpError& e) {
      send_detail(res, e.status(), e.what());
    } catch (const std::exception& e) {
      kLog.error(log_prefix + e.what());
      send_detail(res, 500, detail_prefix + e.what());
    }
  };
}

// The JSON object a POST endpoint takes as its body.
Json json_body(const httplib::Request& req) {
  if (!is_json_content_type(req.get_header_value("Content-Type"))) {
    throw HttpError(415, "Content-Type must be application/json");
  }
  Json body;
  try {
    body = parse_json(req.body);
  } catch (const std::exception& e) {
    throw HttpError(400, std::string("Invalid JSON body: ") + e.what());
  }
  if (!body.is_object()) throw HttpError(400, "Request body must be a JSON object");
  return body;
}

// A whole-number query parameter; 422 when it is anything else.
int whole_number_param(const httplib::Request& req, const char* name, int fallback) {
  if (!req.has_param(name)) return fallback;
  const std::string value = req.get_param_value(name);
  try {
    std::size_t used = 0;
    const long long n = std::stoll(value, &used);
    if (used == value.size() && n >= INT_MIN && n <= INT_MAX) return static_cast<int>(n);
  } catch (const std::exception&) {
  }
  throw HttpError(422, fmt::format("Query parameter '{}' must be a whole number, not '{}'", name, value));
}

Json engines_list() {
  const Json local = get_config().get_local_engine_config();
  Json engines = Json::array();
  if (local.is_object() && local.value("default", Json()) == "gemma") {
    engines.push_back({{"name", "gemma"}, {"type", "remote_api"}, {"model", "gemma-3-270m-it"},
                       {"status", "remote_api_available"}});
  }
  return Json{{"engines", engines}};
}

Json engine_info(const std::string& name) {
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
  if (fs::exists(store, ec)) {
    FileLock lock(store);  // the pattern engines' own lock: no save interleaves
    write_file_atomic(store, "{}");
    kLog.info("✅ Cleared MiniRAG store at " + store.string());
  }
  if (fs::exists(log_file, ec)) {
    fs::resize_file(log_file, 0);
    kLog.info("✅ Cleared MiniRAG log at " + log_file.string());
  }
  return Json{{"status", "success"}, {"message", "Cache cleared successfully"}};
}

std::string status_text(int status, std::size_t max_body) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return fmt::format("Request body too large (limit {} bytes)", max_body);
    case 414: return "URI Too Long";
    default: return fmt::format("HTTP error {}", status);
  }
}

}  // namespace

struct ApiServer::Impl {
  ServerSettings settings;
  GuardPolicy policy;
  McpServer mcp{settings.api_only};
  httplib::Server svr;
  enum class State { idle, listening, done };
  std::atomic<State> state{State::idle};
  std::atomic<bool> stop_requested{false};

  explicit Impl(ServerSettings s)
      : settings(std::move(s)), policy(GuardPolicy::from_environment(settings.api_only, settings.host)) {
    const unsigned threads = std::max(16u, 4 * std::thread::hardware_concurrency());
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    svr.set_payload_max_length(settings.max_body_bytes);
    svr.set_tcp_nodelay(true);  // small JSON replies must not wait for delayed ACKs
    install_guards();
    install_routes();
  }

  void install_guards() {
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      std::optional<std::string_view> origin;
      const std::string origin_value = req.get_header_value("Origin");
      if (req.has_header("Origin")) origin = origin_value;
      if (auto refusal = check_request(policy, req.method, req.path, req.get_header_value("Host"), origin,
                                       req.get_header_value("Authorization"))) {
        send_detail(res, refusal->status, refusal->detail);
        return httplib::Server::HandlerResponse::Handled;
      }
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
          if (res.body.empty()) send_detail(res, res.status, status_text(res.status, settings.max_body_bytes));
          return httplib::Server::HandlerResponse::Handled;
        }));

    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "Internal Server Error";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      kLog.error("Unhandled error: " + what);
      send_detail(res, 500, what);
    });
  }

  void install_routes() {
    const bool api_only = settings.api_only;
    // The Model Context Protocol's Streamable HTTP transport, answered with
    // plain JSON (no event stream): a response, or 202 for notifications.
    svr.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      const Json response = mcp.handle_text(req.body);
      if (response.is_null()) {
        res.status = 202;
        return;
      }
      res.status = 200;
      res.set_content(dump_json_line(response), "application/json");
    });
    for (const char* method : {"GET", "DELETE"}) {
      auto not_offered = [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        send_detail(res, 405, "Method Not Allowed");
      };
      if (std::string(method) == "GET") {
        svr.Get("/mcp", not_offered);
      } else {
        svr.Delete("/mcp", not_offered);
      }
    }
    svr.Get("/", endpoint("", "", [](const auto&) {
              return Json{{"message", "Brivet - Code Manager AI"}, {"version", "0.1.0"}};
            }));
    svr.Get("/health", endpoint("", "", [](const auto&) {
              return Json{{"status", "healthy"}, {"service", "brivet-api"}};
            }));
    svr.Get("/engines", endpoint("Failed to list engines: ", "", [](const auto&) { return engines_list(); }));
    svr.Get(R"(/engines/([^/]+))", endpoint("Failed to get engine info: ", "", [](const httplib::Request& req) {
              return engine_info(req.matches[1]);
            }));
    svr.Post("/internal/clear-cache",
             endpoint("Failed to clear cache: ", "", [](const auto&) { return clear_cache(); }));
    svr.Post("/query", endpoint("Query processing error: ", "Query processing failed: ",
                                [api_only](const httplib::Request& req) {
                                  const Json body = json_body(req);
                                  return process_query(body, api_only);
                                }));

    svr.Post("/references", endpoint("Failed to create reference: ", "", [](const httplib::Request& req) {
               return create_reference_endpoint(json_body(req));
             }));
    svr.Get("/references", endpoint("Failed to list references: ", "", [](const httplib::Request& req) {
              std::optional<std::string> type;
              if (req.has_param("context_type")) type = req.get_param_value("context_type");
              return list_references_endpoint(type);
            }));
    svr.Get(R"(/references/(.+))", endpoint("", "", [](const httplib::Request& req) {
              return resolve_reference_endpoint(req.matches[1]);
            }));
    svr.Get("/status", endpoint("Failed to get status: ", "", [](const auto&) { return status_endpoint(); }));
    svr.Post("/optimize", endpoint("Failed to start optimization: ", "", [](const auto&) { return optimize_endpoint(); }));
    svr.Post("/api/metrics/sync", endpoint("", "", [](const httplib::Request& req) {
               return sync_metrics_from_client(json_body(req));
             }));
    svr.Get("/metrics", endpoint("", "", [](const auto&) { return get_metrics(); }));
    svr.Get("/token-analytics", endpoint("", "", [](const httplib::Request& req) {
              return get_token_usage_analytics(whole_number_param(req, "days", 7));
            }));
    svr.Get("/describe", endpoint("Describe endpoint error: ", "Describe error: ",
                                  [api_only](const auto&) { return describe_endpoint(api_only); }));
  }
};

ApiServer::ApiServer(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  install_post_build_steps();
}
ApiServer::~ApiServer() = default;

int ApiServer::bind(int port) {
  if (port == 0) return impl_->svr.bind_to_any_port(impl_->settings.host);
  return impl_->svr.bind_to_port(impl_->settings.host, port) ? port : -1;
}

bool ApiServer::listen() {
  impl_->state = Impl::State::listening;
  bool ok = true;
  if (!impl_->stop_requested) ok = impl_->svr.listen_after_bind();
  impl_->state = Impl::State::done;
  return ok;
}

void ApiServer::stop() {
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
  dotenv::load();
  console::print("✅ [INIT] Loaded environment variables from .env file");
  const bool api_only = IS_RENDER_SERVER();

  CLI::App app{"Brivet API Server"};
  std::string host = api_only ? "0.0.0.0" : "127.0.0.1";
  int port = 8000;
  bool reload = false;
  app.add_option("--host", host, "Host to bind to")->capture_default_str();
  app.add_option("--port", port, "Port to bind to")->capture_default_str()->check(CLI::Range(0, 65535));
  app.add_flag("--reload", reload, "Enable auto-reload");
  CLI11_PARSE(app, argc, argv);

  kLog.info(api_only ? "🌐 Running on Render - API SERVER MODE (indexing DISABLED)"
                     : "💻 Running locally - FULL MODE (indexing enabled)");
  init_context_manager();
  init_global_metrics_tracker();

  // Signals are taken by one thread that stops the server cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);

  ApiServer server(ServerSettings{api_only, host});
  const int bound = server.bind(port);
  if (bound < 0) {
    kLog.error(fmt::format("Could not bind {}:{}", host, port));
    return 1;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::atomic<bool> restart{false};
  std::unique_ptr<Reloader> reloader;
  if (reload && !ec) {
    reloader = std::make_unique<Reloader>(exe, [&] {
      kLog.info("Program changed, restarting");
      restart = true;
      server.stop();
    });
  }

  kLog.info(fmt::format("Starting Brivet API server on {}:{}", host, bound));

  std::thread signal_thread([&server, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
  });

  const bool ok = server.listen();
  reloader.reset();
  IndexRefresher::wait_for_all_writes();  // an index being written is finished first
  // Wake the signal thread if it still waits, and let it finish before the
  // server it refers to goes away.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  if (restart) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::execv(exe.c_str(), argv);
    kLog.error(fmt::format("Restart failed: {}", std::strerror(errno)));
    return 1;
  }
  return ok ? 0 : 1;
}

}  // namespace brivet
