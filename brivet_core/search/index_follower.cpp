#include "brivet_core/search/index_follower.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "brivet_core/index/index_refresh.h"
#include "brivet_core/search/internal/per_root.h"
#include "brivet_core/search/references.h"
#include "brivet_core/search/search_index.h"
#include "util/log.h"

namespace brivet::search {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("brivet_core.search");

struct Follower {
  std::mutex mutex;
  std::condition_variable idle;
  FileRecords last;  // the records last handed over
  std::optional<FileRecords> pending;
  bool running = false;
  std::thread thread;
};

class Followers {
 public:
  Followers() {
    // The per-root indexes are made first, so that they outlive the threads
    // this object stops at exit.
    SearchIndex::for_root({});
    ReferenceIndex::for_root({});
  }
  ~Followers() {
    stop_ = true;
    for (auto& [root, f] : followers_) {
      if (f->thread.joinable()) f->thread.join();
    }
  }

  void follow(const fs::path& root, const FileRecords& records) {
    Follower& f = of(root);
    std::lock_guard lock(f.mutex);
    // Most refreshes change nothing: the same records, nothing to start.
    if (records == f.last) return;
    f.last = records;
    f.pending = records;
    if (f.running) return;
    f.running = true;
    if (f.thread.joinable()) f.thread.join();  // the last run has ended
    try {
      f.thread = std::thread([this, &f, root] { run(f, root); });
    } catch (const std::system_error& e) {
      f.running = false;
      kLog.warning(std::string("Could not start the search index thread; questions will index on demand: ") +
                   e.what());
    }
  }

  void wait(const fs::path& root) {
    Follower& f = of(root);
    std::unique_lock lock(f.mutex);
    f.idle.wait(lock, [&] { return !f.running; });
  }

 private:
  Follower& of(const fs::path& root) {
    std::lock_guard lock(mutex_);
    auto& f = followers_[internal::root_key(root)];
    if (!f) f = std::make_unique<Follower>();
    return *f;
  }

  void run(Follower& f, const fs::path& root) {
    std::unique_lock lock(f.mutex);
    while (f.pending && !stop_) {
      const FileRecords records = std::move(*f.pending);
      f.pending.reset();
      lock.unlock();
      try {
        // After the index is written: the two never hold their peak memory at once.
        // (Polled, so that the process's exit never waits on a write.)
        if (const auto refresher = IndexRefresher::existing(root)) {
          while (!stop_ && refresher->writes_in_flight()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!stop_) SearchIndex::for_root(root)->sync(records, root, &stop_);
        if (!stop_) ReferenceIndex::for_root(root)->sync(records, root);
#ifdef __GLIBC__
        ::malloc_trim(0);  // what the sync held while indexing goes back to the system
#endif
      } catch (const std::exception& e) {
        kLog.warning(std::string("Search index not updated: ") + e.what());
      }
      lock.lock();
    }
    f.running = false;
    f.idle.notify_all();
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Follower>> followers_;
};

Followers& followers() {
  static Followers instance;
  return instance;
}

}  // namespace

void IndexFollower::follow(const fs::path& root, const FileRecords& records) { followers().follow(root, records); }

void IndexFollower::wait(const fs::path& root) { followers().wait(root); }

}  // namespace brivet::search
