/*
 * Builds a Json tree from JsonSink calls. stack_ points at the open containers, and place() puts
 * each new value into the innermost one under the pending key, or makes it the root.
 */
#include "util/json_tree_builder.h"

#include <utility>

namespace brivet {

JsonTreeBuilder& JsonTreeBuilder::key(std::string_view name) {
  key_.assign(name);
  return *this;
}

Json& JsonTreeBuilder::place(Json value) {
  if (stack_.empty()) return root_ = std::move(value);
  Json& container = *stack_.back();
  if (container.is_object()) return container[key_] = std::move(value);
  container.push_back(std::move(value));
  return container.back();
}

Json JsonTreeBuilder::take() {
  stack_.clear();
  return std::exchange(root_, Json());
}

}  // namespace brivet
