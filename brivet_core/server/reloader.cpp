#include "brivet_core/server/reloader.h"

#include <sys/stat.h>

#include <chrono>

namespace brivet {
Reloader::Stamp Reloader::stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
          static_cast<long long>(st.st_size), static_cast<long long>(st.st_ino)};
}

Reloader::Reloader(std::filesystem::path watched, std::function<void()> on_change)
    : watched_(std::move(watched)), on_change_(std::move(on_change)) {
  // The reference stamp is taken now, so a change right after start counts.
  const Stamp initial = stamp_of(watched_);
  thread_ = std::thread([this, initial] { run(initial); });
}

Reloader::~Reloader() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Reloader::run(Stamp initial) {
  Stamp last = initial;
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Stamp now = stamp_of(watched_);
    // A changed file counts once it exists and has stopped changing (the
    // linker may still be writing it).
    if (now != initial && now == last && now.size > 0) {
      on_change_();
      return;
    }
    last = now;
  }
}

}  // namespace brivet
