// The text form of a JSON value written as a mapping literal: braces, keys
// and texts in single quotes (double quotes when the text holds a single
// quote and no double quote), ": " between key and value, ", " between
// members and items, lists in square brackets. The token estimate measures it.
#pragma once

#include <string>

#include "util/json_io.h"

namespace brivet::training {

std::string mapping_text_form(const Json& value);

}  // namespace brivet::training
