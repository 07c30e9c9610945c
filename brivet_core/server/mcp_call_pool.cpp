/*
 * Runs submitted jobs on worker threads started on demand, which share one mutex-guarded queue,
 * idle count and stop flag. submit() may start a thread, then queues the job and wakes a worker,
 * or runs the job inline when no worker exists. work() takes jobs until stopping_ is set and the
 * queue is empty.
 */
#include "brivet_core/server/mcp_call_pool.h"

#include <fmt/core.h>

#include <exception>

#include "util/log.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.mcp");

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

void run_job(const McpCallPool::Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    kLog.error(fmt::format("MCP call failed: {}", e.what()));
  } catch (...) {
    kLog.error("MCP call failed");
  }
}

}  // namespace

McpCallPool::McpCallPool(std::size_t workers, std::size_t max_pending, ThreadStarter start)
    : max_workers_(workers), max_pending_(max_pending), start_(start ? std::move(start) : start_thread) {}

McpCallPool::~McpCallPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& w : workers_) w.join();
}

std::size_t McpCallPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

bool McpCallPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (pending_.size() >= max_pending_) return false;
  // A thread is started only when the idle workers cannot cover the queue plus this job. With 2
  // idle and 2 pending, a third worker starts if fewer than max_workers_ are running.
  if (idle_ <= pending_.size() && workers_.size() < max_workers_) {
    try {
      workers_.push_back(start_([this] { work(); }));
    } catch (const std::exception& e) {
      kLog.warning(fmt::format("Cannot start a thread for MCP calls ({} running): {}", workers_.size(), e.what()));
    }
  }
  if (workers_.empty()) {
    lock.unlock();
    run_job(job);
    return true;
  }
  pending_.push_back(std::move(job));
  lock.unlock();
  wake_.notify_one();
  return true;
}

void McpCallPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    --idle_;
    // Reached only once stopping_ is set. Queued jobs are drained first, so the destructor's join
    // also waits for them.
    if (pending_.empty()) return;  // stopping, nothing left to run
    Job job = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    run_job(job);
    job = nullptr;  // its captures go before the next wait
    lock.lock();
  }
}

}  // namespace brivet
