// Clock readings and the local-time text forms used in documents and lines.
#pragma once

#include <string>

namespace brivet::timefmt {

// Seconds since the Unix epoch, with fraction.
double now_epoch();

// Local ISO 8601 without zone: "2026-12-14T10:00:00" or, when the
// microseconds are not zero, "2026-12-14T10:00:00.123456".
std::string local_iso(double epoch);

// Local "YYYY-MM-DD HH:MM:SS".
std::string local_datetime(double epoch);

// Local "YYYY-MM-DD".
std::string local_date(double epoch);

}  // namespace brivet::timefmt
