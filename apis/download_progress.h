// Progress of one download: on a terminal (standard error) a bar redrawn
// in place with bytes, rate and time left; otherwise a log line every five
// seconds. Used from the thread that downloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace brivet {

// Whether a download is drawing its bar on the terminal now (a spinner of
// the command line stays away from the line meanwhile).
bool download_bar_shown();

class DownloadProgress {
 public:
  // `already`: bytes present before this transfer (a resumed download).
  DownloadProgress(std::string name, std::uint64_t total, std::uint64_t already);
  ~DownloadProgress();
  DownloadProgress(const DownloadProgress&) = delete;
  DownloadProgress& operator=(const DownloadProgress&) = delete;
  void update(std::uint64_t bytes_now);  // bytes of the file present so far
  void finish();
  // Ends a bar drawn on the terminal where it stands, so that the message
  // saying why the download stopped starts on a line of its own.
  void end_line();

 private:
  std::string line(std::uint64_t bytes_now) const;

  std::string name_;
  std::uint64_t total_;
  std::uint64_t start_bytes_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_report_;
  std::uint64_t last_bytes_ = 0;
  bool drawn_ = false;  // a bar is on the terminal's current line
};

}  // namespace brivet
