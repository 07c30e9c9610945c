/*
 * Converts epoch seconds to local broken-down time once through split_local, then builds each text
 * form from the shared date and time pieces. parse_local_iso goes the other way through mktime.
 * All conversions use the process's local time zone.
 */
#include "util/time_format.h"

#include <fmt/core.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace brivet::timefmt {
namespace {

struct Split {
  std::tm tm{};
  long micros = 0;
};

// floor splits off the whole seconds, so negative times work, and the fraction is rounded to
// microseconds. A fraction of 0.9999996 rounds to 1000000 and is carried into the next second.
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

std::string local_date_days_ago(int days_back) {
  std::tm tm = split_local(now_epoch()).tm;
  // mktime normalises an out-of-range day, so going 3 days back from the 2nd rolls into the
  // previous month. tm_isdst -1 lets mktime decide daylight saving itself.
  tm.tm_mday -= days_back;
  tm.tm_hour = 12;  // midday: clear of daylight-saving jumps
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  std::tm out{};
  localtime_r(&t, &out);
  return date_part(out);
}

std::string local_compact(double epoch) {
  const Split s = split_local(epoch);
  return fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                     s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

double parse_local_iso(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  char sep = 0;
  // %n does not count toward sscanf's result, so 7 means every field was read, and consumed then
  // marks where an optional fraction may start. A seconds value of 60 is accepted.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &sep, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 7 ||
      (sep != 'T' && sep != ' ') || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    throw std::invalid_argument("Invalid isoformat string: '" + text + "'");
  }
  double fraction = 0.0;
  std::string rest = text.substr(static_cast<std::size_t>(consumed));
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2 || rest.find_first_not_of("0123456789", 1) != std::string::npos) {
      throw std::invalid_argument("Invalid isoformat string: '" + text + "'");
    }
    // Prefixing "0" turns a trailing ".5" into "0.5", which adds half a second to the whole-second
    // result.
    fraction = std::stod("0" + rest);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + fraction;
}

}  // namespace brivet::timefmt
