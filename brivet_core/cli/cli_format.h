// Text forms of values in the command line's output: fixed decimals,
// percentages, thousands separators, and mapping/list literals written the
// way the command line shows records (keys and texts in single quotes,
// True/False/None).
#pragma once

#include <string>

#include "util/json_io.h"

namespace brivet::cli {

// `value` with `decimals` digits after the point (correctly rounded).
std::string fixed(double value, int decimals);

// `fraction` times 100 with one decimal, then "%" (0.5 -> "50.0%").
std::string percent(double fraction);

// A whole number with a comma between groups of three digits.
std::string thousands(long long value);

// Literal form of a value: {'key': 'text', 'n': 1, 'list': [True, None]}.
std::string literal(const Json& value);

// Texts as they are, everything else in literal form.
std::string plain(const Json& value);

// The number `value` holds; throws std::runtime_error naming `what` when it
// holds something else.
double number(const Json& value, const std::string& what);

// Truth of a value as settings and records mean it: null, false, 0, "",
// [] and {} are false.
bool truthy(const Json& value);

// Member `key` of a mapping, `fallback` when absent or `object` is no mapping.
Json member(const Json& object, const char* key, const Json& fallback = nullptr);

}  // namespace brivet::cli
