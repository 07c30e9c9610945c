// The HTTP application: the endpoint table, the request guards, JSON error
// replies ({"detail": ...}) and the cross-origin policy, served by a thread
// pool. run_api_server_main() is the whole server program: start-up in its
// order, the command line (--host, --port, --reload) and serving.
#pragma once

#include <memory>
#include <string>

namespace brivet {

struct ServerSettings {
  bool api_only = false;
  std::string host = "127.0.0.1";
  std::size_t max_body_bytes = 4 * 1024 * 1024;
};

class ApiServer {
 public:
  explicit ApiServer(ServerSettings settings);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds settings.host:port (0 picks a free port) and listens. Returns the
  // bound port; throws when the address cannot be had (e.g. in use).
  int bind(int port);
  // Serves until stop(); returns false when serving failed.
  bool listen();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

int run_api_server_main(int argc, char** argv);

}  // namespace brivet
