// Reading what a small model wrote: the stretch of text that should hold a
// JSON object, and numbers the way a float() conversion reads them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>

#include "util/json_io.h"

namespace brivet {

// From the first "{" to the last "}" inclusive; nullopt when either is
// missing; empty when the last "}" comes before the first "{".
std::optional<std::string_view> brace_stretch(std::string_view text);

// Thrown by to_float for text that holds no number.
class NotANumber : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Numbers and booleans as they are, text holding a number (white space
// around allowed). Throws NotANumber for other text and std::runtime_error
// for other types (null, lists, mappings).
double to_float(const Json& value);

}  // namespace brivet
