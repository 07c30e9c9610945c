/*
 * Both functions share one mutex, so text written from concurrent threads never interleaves, and
 * each call flushes before releasing it.
 */
#include "util/console.h"

#include <cstdio>
#include <mutex>

namespace brivet::console {

namespace {
std::mutex g_mutex;
}  // namespace

void print(std::string_view line) {
  std::lock_guard lock(g_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void err(std::string_view text) {
  std::lock_guard lock(g_mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace brivet::console
