// Appends JSON text in the system's indented format (the text dump_json
// gives: two-space indentation, ", " never, \u escapes for everything
// outside printable ASCII) straight from C++ values, without building a
// Json tree first. Used where large documents are written item by item.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json_sink.h"

namespace brivet {

// A JSON string literal of `text`, escaped as dump_json escapes it.
void append_json_string(std::string& out, std::string_view text);

class JsonTextWriter final : public JsonSink {
 public:
  using JsonSink::value;

  // Text goes to `out`; `depth` is the nesting level the value starts at
  // (its inner lines are indented by depth + 1 steps).
  JsonTextWriter(std::string& out, int depth) : out_(out), depth_(depth) {}

  void begin_object() override { open('{'); }
  void end_object() override { close('}'); }
  void begin_array() override { open('['); }
  void end_array() override { close(']'); }
  JsonTextWriter& key(std::string_view name) override;
  void value(std::string_view text) override;
  void value(long long number) override;
  void null() override;

 private:
  void open(char bracket);
  void close(char bracket);
  void item_start();  // separator and indentation before an array item
  void newline(int depth);

  std::string& out_;
  int depth_;
  std::vector<int> items_;  // items written per open container
  bool after_key_ = false;
};

}  // namespace brivet
