/*
 * Reports the progress of one download. When standard error is a terminal, a 30-cell bar is
 * redrawn in place with a carriage return at most every 200 ms; otherwise a line goes to the log
 * at most every 5 s. A process-wide atomic counts the live objects drawing on a terminal, which is
 * what download_bar_shown reads. Callers call update repeatedly, then either finish after success
 * or end_line before reporting a stop.
 */
#include "apis/download_progress.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "util/log.h"

namespace brivet {
namespace {

const log::Logger kLog("apis.hub_download");
// Raised in the constructor and lowered in the destructor, only for objects whose output is a
// terminal.
std::atomic<int> bars_shown{0};

// Divides by 1048576 bytes per MB: 3145728 bytes prints "3.0 MB".
std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MB", bytes / 1048576.0); }

std::string duration(double seconds) {
  // Rounds to the nearest second: 3725.4 s gives "1:02:05", and 65 s gives "1:05".
  const auto s = static_cast<long long>(seconds + 0.5);
  return s >= 3600 ? fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60) : fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

bool download_bar_shown() { return bars_shown.load() > 0; }

DownloadProgress::DownloadProgress(std::string name, std::uint64_t total, std::uint64_t already)
    : name_(std::move(name)),
      total_(total),
      start_bytes_(already),
      terminal_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      last_report_(start_),
      last_bytes_(already) {
  if (terminal_) ++bars_shown;
}

DownloadProgress::~DownloadProgress() {
  if (terminal_) --bars_shown;
}

std::string DownloadProgress::line(std::uint64_t now_bytes) const {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Counts only the bytes of this transfer: resumed at 100 MB and at 110 MB after 5 s, the rate is
  // 2 MB/s. The min keeps the unsigned subtraction from wrapping below the starting point.
  const double rate = elapsed > 0 ? (now_bytes - std::min(now_bytes, start_bytes_)) / elapsed : 0;
  // An unknown total (0) shows 0%; otherwise the fraction is capped at 1.
  const double fraction = total_ ? std::min(1.0, static_cast<double>(now_bytes) / total_) : 0;
  // Shows "-:--" while there is no rate yet or nothing is left to fetch.
  const std::string left = rate > 0 && total_ > now_bytes ? duration((total_ - now_bytes) / rate) : "-:--";
  if (terminal_) {
    // Fills 30 cells in proportion to the fraction: 0.5 fills 15 with '#'.
    const int filled = static_cast<int>(fraction * 30);
    // The leading carriage return puts each drawing over the previous one on the same line.
    return fmt::format("\r{} [{}{}] {:3.0f}% {}/{} {}/s {} left", name_, std::string(filled, '#'),
                       std::string(30 - filled, ' '), fraction * 100, megabytes(now_bytes), megabytes(total_),
                       megabytes(static_cast<std::uint64_t>(rate)), left);
  }
  return fmt::format("Downloading {}: {:.0f}% ({} of {}, {}/s, {} left)", name_, fraction * 100, megabytes(now_bytes),
                     megabytes(total_), megabytes(static_cast<std::uint64_t>(rate)), left);
}

void DownloadProgress::update(std::uint64_t bytes_now) {
  const auto now = std::chrono::steady_clock::now();
  const auto every = terminal_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000);
  // Skips the update when too little time has passed or when no bytes arrived since the last
  // report.
  if (now - last_report_ < every || bytes_now == last_bytes_) return;
  last_report_ = now;
  last_bytes_ = bytes_now;
  if (terminal_) {
    std::fputs(line(bytes_now).c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  } else {
    kLog.info(line(bytes_now));
  }
}

void DownloadProgress::finish() {
  if (terminal_) {
    // Draws the bar at the total, so it ends at 100%, then ends the line. With no terminal,
    // nothing is written here.
    std::fputs((line(total_) + "\n").c_str(), stderr);
    std::fflush(stderr);
    drawn_ = false;
  }
}

void DownloadProgress::end_line() {
  // There is nothing to end when no bar was drawn or when finish already ended its line.
  if (!drawn_) return;
  std::fputs("\n", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace brivet
