// A spinner with the elapsed time, drawn on standard error while a long,
// otherwise silent step of a command runs (an index build, loading or
// running the local model). Drawn only when standard error is a terminal
// and the step outlasts a short delay; the line is cleared when the step
// ends, so nothing of it stays in the output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace brivet {

class Progress {
 public:
  // Draws on standard error when it is a terminal.
  explicit Progress(std::string label);
  // Draws on `fd` when `enabled`, first after `delay`.
  Progress(std::string label, int fd, bool enabled, std::chrono::milliseconds delay);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Stops drawing and clears the line; called by the destructor.
  void stop();

 private:
  void run();

  std::string label_;
  int fd_;
  std::chrono::milliseconds delay_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool drawn_ = false;
  std::thread thread_;
};

}  // namespace brivet
