// Requests to a server under test on loopback, with the reply body parsed
// as JSON when it is JSON.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "util/json_io.h"

namespace brivet::testing {

struct Reply {
  int status = 0;
  Json body;
  httplib::Headers headers;
};

inline Reply request(int port, const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& content_type = "application/json", httplib::Headers headers = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  httplib::Result res = method == "GET"       ? client.Get(path, headers)
                        : method == "HEAD"    ? client.Head(path, headers)
                        : method == "OPTIONS" ? client.Options(path, headers)
                        : method == "PUT"     ? client.Put(path, headers, body, content_type)
                        : method == "DELETE"  ? client.Delete(path, headers, body, content_type)
                                              : client.Post(path, headers, body, content_type);
  if (!res) throw std::runtime_error("request failed: " + httplib::to_string(res.error()));
  Reply r{res->status, nullptr, res->headers};
  try {
    r.body = parse_json(res->body);
  } catch (...) {
    r.body = res->body;
  }
  return r;
}

inline sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Sends raw bytes on one connection and returns the status codes of the
// replies that come back before the server closes it (or 30 s pass).
inline std::vector<int> raw_exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  const timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may stop reading what it refuses
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);  // nothing more comes: the server need not wait for it
  std::string received;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::vector<int> statuses;
  for (auto pos = received.find("HTTP/1.1 "); pos != std::string::npos; pos = received.find("HTTP/1.1 ", pos + 1)) {
    statuses.push_back(std::stoi(received.substr(pos + 9, 3)));
  }
  return statuses;
}

inline Reply query(int port, const std::string& instruction) {
  return request(port, "POST", "/query", Json{{"instruction", instruction}}.dump());
}

inline std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, _] : obj.items()) out.push_back(k);
  return out;
}

}  // namespace brivet::testing
