// Whole-number counters kept as members of JSON objects (metrics and token
// usage documents), and rounding to a number of decimals for reports.
#pragma once

#include <cmath>

#include "util/json_io.h"

namespace brivet {

// obj[key] as a whole number; 0 when obj is no object or the member is
// absent or not a number.
inline long long counter(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  const auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<long long>() : 0;
}

// Adds `by` to obj[key], which starts at 0.
inline void add_to_counter(Json& obj, const char* key, long long by) { obj[key] = counter(obj, key) + by; }

inline double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

}  // namespace brivet
