/*
 * Convenience overloads built only from JsonSink's virtual calls, so every sink writes an absent
 * value as null and a list as an array of strings.
 */
#include "util/json_sink.h"

namespace brivet {

void JsonSink::value(const std::optional<std::string>& text) {
  if (text) {
    value(std::string_view(*text));
  } else {
    null();
  }
}

void JsonSink::value(const std::vector<std::string>& texts) {
  begin_array();
  for (const auto& t : texts) value(std::string_view(t));
  end_array();
}

void JsonSink::value(const std::optional<std::vector<std::string>>& texts) {
  if (texts) {
    value(*texts);
  } else {
    null();
  }
}

}  // namespace brivet
