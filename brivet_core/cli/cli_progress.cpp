#include "brivet_core/cli/cli_progress.h"

#include <fmt/core.h>
#include <unistd.h>

#include <array>

#include "apis/download_progress.h"

namespace brivet {
namespace {

constexpr std::chrono::milliseconds kDefaultDelay{400};
constexpr std::chrono::milliseconds kInterval{120};
constexpr std::array<const char*, 10> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Progress::Progress(std::string label) : Progress(std::move(label), STDERR_FILENO, ::isatty(STDERR_FILENO) == 1, kDefaultDelay) {}

Progress::Progress(std::string label, int fd, bool enabled, std::chrono::milliseconds delay)
    : label_(std::move(label)), fd_(fd), delay_(delay), start_(std::chrono::steady_clock::now()) {
  if (enabled) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() { stop(); }

void Progress::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (drawn_) write_all(fd_, "\r\033[K");
}

void Progress::run() {
  std::unique_lock lock(mutex_);
  if (wake_.wait_for(lock, delay_, [this] { return stopping_; })) return;
  for (std::size_t frame = 0;; ++frame) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // The cursor goes back to the line's start, so that a log line written
    // meanwhile overwrites the spinner instead of following it.
    // A model download draws its own progress bar on this line meanwhile.
    if (!download_bar_shown()) {
      write_all(fd_, fmt::format("\r\033[K{} {} {:.1f}s\r", kFrames[frame % kFrames.size()], label_, elapsed));
      drawn_ = true;
    }
    if (wake_.wait_for(lock, kInterval, [this] { return stopping_; })) return;
  }
}

}  // namespace brivet
