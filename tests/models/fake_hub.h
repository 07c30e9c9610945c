// A model hub of the tests' own on loopback, speaking the two calls the
// hub download uses: the file list (/api/models/{repo}/tree/main) and the
// file download (/{repo}/resolve/main/{path}), with byte ranges. It records
// each request's path, Authorization and Range headers, and can cut the
// next download halfway (the connection closes mid-body). A file may also be
// served with more bytes than the listing gives (`extra`), or trickled a few
// bytes at a time (`trickle`) until the client gives up or the hub stops.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/json_io.h"

namespace brivet::testing {

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

class FakeHub {
 public:
  struct File {
    std::string path;
    std::string content;
    std::string listed_sha256;  // "" : the listing has the content's digest
    std::size_t extra = 0;      // bytes sent after the content, not listed
    bool trickle = false;       // 4 bytes every 100 ms
  };
  struct Request {
    std::string path;
    std::string authorization;
    std::string range;
  };

  FakeHub() {
    server_.Get(R"(/api/models/([^/]+/[^/]+)/tree/main)", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex_);
      const auto repo = repos_.find(req.matches[1]);
      if (repo == repos_.end()) {
        res.status = 404;
        res.set_content(R"({"error":"Repository not found"})", "application/json");
        return;
      }
      Json listing = Json::array();
      for (const auto& f : repo->second) {
        Json entry{{"type", "file"}, {"path", f.path}, {"size", f.content.size()}};
        if (f.path.size() > 5 && f.path.substr(f.path.size() - 5) == ".gguf") {
          entry["lfs"] = Json{{"oid", f.listed_sha256.empty() ? sha256_hex(f.content) : f.listed_sha256},
                              {"size", f.content.size()}};
        }
        listing.push_back(entry);
      }
      res.set_content(listing.dump(), "application/json");
    });
    server_.Get(R"(/([^/]+/[^/]+)/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex_);
      const auto repo = repos_.find(req.matches[1]);
      if (repo == repos_.end()) {
        res.status = 404;
        return;
      }
      for (const auto& f : repo->second) {
        if (f.path != req.matches[2]) continue;
        if (f.extra > 0) {
          const std::string content = f.content;
          const std::size_t total = content.size() + f.extra;
          res.set_chunked_content_provider(
              "application/octet-stream", [content, total](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= total) {
                  sink.done();
                  return true;
                }
                const std::size_t n = std::min<std::size_t>(65536, total - offset);
                const std::string chunk = offset < content.size() ? content.substr(offset, n) : std::string(n, 'x');
                return sink.write(chunk.data(), chunk.size());
              });
          return;
        }
        if (f.trickle) {
          const std::string content = f.content;
          res.set_chunked_content_provider(
              "application/octet-stream", [this, content](std::size_t offset, httplib::DataSink& sink) {
                if (stopping_.load()) return false;
                if (offset >= content.size()) {
                  sink.done();
                  return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return sink.write(content.data() + offset, std::min<std::size_t>(4, content.size() - offset));
              });
          return;
        }
        if (cut_next_) {
          cut_next_ = false;
          const std::string content = f.content;
          res.set_content_provider(content.size(), "application/octet-stream",
                                   [content](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset >= content.size() / 2) return false;  // closes the connection
                                     sink.write(content.data(), content.size() / 2);
                                     return true;
                                   });
          return;
        }
        res.set_content(f.content, "application/octet-stream");  // ranges applied by the server
        return;
      }
      res.status = 404;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeHub() { stop(); }

  void stop() {
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void add_repo(const std::string& repo, std::vector<File> files) {
    std::lock_guard lock(mutex_);
    repos_[repo] = std::move(files);
  }
  void cut_next_download() {
    std::lock_guard lock(mutex_);
    cut_next_ = true;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Request> downloads() const {
    std::vector<Request> out;
    for (const auto& r : requests()) {
      if (r.path.find("/resolve/") != std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.path, req.get_header_value("Authorization"), req.get_header_value("Range")});
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<File>> repos_;
  bool cut_next_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<Request> requests_;
};

}  // namespace brivet::testing
