// The HTTP server under the application: cpp-httplib's request handling on
// a listening socket of our own (the system's largest accept backlog, no
// port sharing with another process) and a keep-alive loop of our own, so
// that a handler can have its connection closed after the reply. A request
// body that is refused or left unread is never parsed as the next request.
#pragma once

#include <httplib.h>

#include <string>

namespace brivet {

class HttpServer : public httplib::Server {
 public:
  // Binds host:port (0 picks a free port) and listens. Returns the bound
  // port; throws std::system_error (e.g. address already in use).
  int bind_and_listen(const std::string& host, int port);

  // Closes the connection of the request being handled on this thread once
  // its reply is written ("Connection: close" in the reply).
  static void close_after_reply(httplib::Response& res);
  // Undoes close_after_reply(): the request's body has been read whole.
  static void keep_connection(httplib::Response& res);

 private:
  bool process_and_close_socket(socket_t sock) override;
};

// The accept backlog: net.core.somaxconn, else SOMAXCONN.
int listen_backlog();

}  // namespace brivet
