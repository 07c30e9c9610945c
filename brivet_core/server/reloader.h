// Watches a file (the server's own executable) and calls back once when it
// has changed and settled, so `--reload` can restart the server on a rebuild.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace brivet {

class Reloader {
 public:
  Reloader(std::filesystem::path watched, std::function<void()> on_change);
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

 private:
  // What identifies one version of the file.
  struct Stamp {
    long long mtime_ns = -1;
    long long size = -1;
    long long inode = -1;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp_of(const std::filesystem::path& path);
  void run(Stamp initial);

  std::filesystem::path watched_;
  std::function<void()> on_change_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brivet
