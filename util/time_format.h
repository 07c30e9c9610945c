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

// Reads local "YYYY-MM-DDTHH:MM:SS[.ffffff]" (a space may stand for the T)
// back into seconds since the epoch. Throws std::invalid_argument otherwise.
double parse_local_iso(const std::string& text);

// Local "YYYY-MM-DD" of the calendar day `days_back` days before today.
std::string local_date_days_ago(int days_back);

// Local "YYYYMMDD_HHMMSS", for file names.
std::string local_compact(double epoch);

}  // namespace brivet::timefmt
