// The tool calls of brivet-mcp: a few worker threads and a bounded queue of
// calls waiting for one. Workers start as calls arrive, up to `workers`.
// A worker that cannot be started (the system refuses a thread) is logged
// and skipped; with no worker at all a call runs on the submitting thread,
// so a failed start never ends the process. submit() and the destructor
// are called from one thread; jobs run on the workers and must not throw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brivet {

class McpCallPool {
 public:
  using Job = std::function<void()>;
  // Starts a thread running `body`; throws (std::system_error) when it cannot.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  McpCallPool(std::size_t workers, std::size_t max_pending, ThreadStarter start = {});
  // Runs the calls still waiting, then joins the workers.
  ~McpCallPool();
  McpCallPool(const McpCallPool&) = delete;
  McpCallPool& operator=(const McpCallPool&) = delete;

  // Queues `job`, or runs it here when there is no worker. False, with the
  // job dropped, when `max_pending` calls are waiting already.
  bool submit(Job job);
  std::size_t worker_count() const;

 private:
  void work();

  const std::size_t max_workers_;
  const std::size_t max_pending_;
  ThreadStarter start_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> pending_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;  // workers waiting for a job
  bool stopping_ = false;
};

}  // namespace brivet
