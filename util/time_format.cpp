#include "util/time_format.h"

#include <fmt/core.h>

#include <chrono>
#include <cmath>
#include <ctime>

namespace brivet::timefmt {
namespace {

struct Split {
  std::tm tm{};
  long micros = 0;
};

Split split_local(double epoch) {
  double whole = std::floor(epoch);
  long micros = std::lround((epoch - whole) * 1e6);
  if (micros >= 1000000) {
    whole += 1;
    micros -= 1000000;
  }
  Split s;
  const std::time_t t = static_cast<std::time_t>(whole);
  localtime_r(&t, &s.tm);
  s.micros = micros;
  return s;
}

std::string date_part(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string time_part(const std::tm& tm) {
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

double now_epoch() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string local_iso(double epoch) {
  const Split s = split_local(epoch);
  std::string out = date_part(s.tm) + "T" + time_part(s.tm);
  if (s.micros != 0) out += fmt::format(".{:06d}", s.micros);
  return out;
}

std::string local_datetime(double epoch) {
  const Split s = split_local(epoch);
  return date_part(s.tm) + " " + time_part(s.tm);
}

std::string local_date(double epoch) { return date_part(split_local(epoch).tm); }

}  // namespace brivet::timefmt
