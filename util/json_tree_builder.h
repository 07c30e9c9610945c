// A JsonSink that builds a Json value (members in the order written).
#pragma once

#include <string>
#include <vector>

#include "util/json_io.h"
#include "util/json_sink.h"

namespace brivet {

class JsonTreeBuilder final : public JsonSink {
 public:
  using JsonSink::value;

  void begin_object() override { open(Json::object()); }
  void end_object() override { stack_.pop_back(); }
  void begin_array() override { open(Json::array()); }
  void end_array() override { stack_.pop_back(); }
  JsonTreeBuilder& key(std::string_view name) override;
  void value(std::string_view text) override { place(Json(std::string(text))); }
  void value(long long number) override { place(Json(number)); }
  void null() override { place(Json(nullptr)); }

  // The value written; the builder is empty afterwards.
  Json take();

 private:
  Json& place(Json value);  // as the pending member, the next item, or the top value
  void open(Json container) { stack_.push_back(&place(std::move(container))); }

  Json root_;
  std::vector<Json*> stack_;  // open containers, innermost last
  std::string key_;           // the pending member's name
};

}  // namespace brivet
