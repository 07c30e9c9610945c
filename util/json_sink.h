// Receives one JSON value piece by piece. A record is written once, as a
// function over a JsonSink, and the same function then serves the text
// writer (JsonTextWriter: indented text straight into a string) and the tree
// builder (JsonTreeBuilder: a Json value), so the two forms cannot drift.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivet {

class JsonSink {
 public:
  virtual ~JsonSink() = default;

  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  // Names the next member of the current object; the value follows.
  virtual JsonSink& key(std::string_view name) = 0;
  virtual void value(std::string_view text) = 0;
  virtual void value(long long number) = 0;
  virtual void null() = 0;

  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(int number) { value(static_cast<long long>(number)); }
  // null when absent.
  void value(const std::optional<std::string>& text);
  // An array of strings.
  void value(const std::vector<std::string>& texts);
  void value(const std::optional<std::vector<std::string>>& texts);
};

}  // namespace brivet
