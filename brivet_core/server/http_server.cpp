#include "brivet_core/server/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace brivet {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Set by a handler, read by the connection loop on the same thread.
thread_local bool t_close_after_reply = false;

// How long a connection closed with unread input keeps reading (and
// dropping) what the client still sends, so that the client reads the reply
// instead of a connection reset.
constexpr milliseconds kLingerTime{5000};
// How often an idle keep-alive connection checks whether the server stops.
constexpr milliseconds kStopCheck{50};

milliseconds to_ms(time_t sec, time_t usec) {
  return milliseconds(sec * 1000 + usec / 1000);
}

// Waits until `fd` is ready for `events` (or hung up); false on timeout.
bool wait_ready(int fd, short events, milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

void address_text(const sockaddr_storage& addr, socklen_t length, std::string& ip, int& port) {
  std::array<char, NI_MAXHOST> host{};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), length, host.data(), host.size(), nullptr, 0,
                    NI_NUMERICHOST) == 0) {
    ip = host.data();
  }
  if (addr.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
}

// One connection's bytes with the server's read and write timeouts, read
// through a buffer (the request parser reads header lines byte by byte).
// It lives as long as the connection, so bytes of a next request that
// arrived with the previous one are kept.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int sock, milliseconds read_timeout, milliseconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override { return wait_ready(sock_, POLLIN, read_timeout_); }
  bool is_writable() const override { return wait_ready(sock_, POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < len_) {
      const size_t n = std::min(size, len_ - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    if (size >= buf_.size()) return receive(ptr, size);
    const ssize_t n = receive(buf_.data(), buf_.size());
    if (n <= 0) return n;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return read(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) address_text(addr, length, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) address_text(addr, length, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Waits for the next request of a kept-alive connection; false when the
  // connection stays idle for `timeout` or the server stops.
  bool wait_for_request(milliseconds timeout, const std::atomic<socket_t>& server_socket) const {
    if (pos_ < len_) return true;
    const auto deadline = steady_clock::now() + timeout;
    while (server_socket != INVALID_SOCKET) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return false;
      if (wait_ready(sock_, POLLIN, std::min(left, kStopCheck))) return true;
    }
    return false;
  }

 private:
  ssize_t receive(char* ptr, size_t size) {
    ssize_t n;
    do n = ::recv(sock_, ptr, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }

  int sock_;
  milliseconds read_timeout_, write_timeout_;
  std::array<char, 4096> buf_{};
  size_t pos_ = 0, len_ = 0;
};

// Half-closes after the reply and drops what the client still sends (for a
// while): closing with unread input would reset the connection, and the
// client could lose the reply it has not read yet.
void linger_and_drop_input(int sock) {
  ::shutdown(sock, SHUT_WR);
  const auto deadline = steady_clock::now() + kLingerTime;
  std::array<char, 16384> sink;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0 || !wait_ready(sock, POLLIN, left)) return;
    const ssize_t n = ::recv(sock, sink.data(), sink.size(), 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace

int listen_backlog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  return in >> n && n > 0 ? n : SOMAXCONN;
}

int HttpServer::bind_and_listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found)) {
    throw std::runtime_error(::gai_strerror(rc));
  }
  int error = EADDRNOTAVAIL;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // SO_REUSEADDR lets a restart bind while old connections are in
    // TIME_WAIT; a port another socket listens on stays refused, since
    // nothing here asks to share it (SO_REUSEPORT).
    const int yes = 1, no = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, listen_backlog()) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      ::freeaddrinfo(found);
      svr_sock_ = fd;
      std::string ip;
      int bound_port = port;
      address_text(bound, length, ip, bound_port);
      return bound_port;
    }
    error = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  throw std::system_error(error, std::generic_category());
}

void HttpServer::close_after_reply(httplib::Response& res) {
  t_close_after_reply = true;
  res.set_header("Connection", "close");
}

void HttpServer::keep_connection(httplib::Response& res) {
  t_close_after_reply = false;
  res.headers.erase("Connection");
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  const int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // small replies go out at once
  ConnectionStream stream(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                          to_ms(write_timeout_sec_, write_timeout_usec_));
  bool ok = false;
  bool linger = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!stream.wait_for_request(milliseconds(keep_alive_timeout_sec_ * 1000), svr_sock_)) break;
    t_close_after_reply = false;
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    linger = t_close_after_reply;
    if (!ok || closed || linger) break;
  }
  t_close_after_reply = false;
  if (linger) linger_and_drop_input(sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace brivet
