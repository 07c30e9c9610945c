/*
 * Checks one patterns-file item and converts it into a Pattern, and turns a MatchResult back into
 * JSON. from_item settles the id and the presence of a type before anything else, so every later
 * error can name the pattern. It then walks every key, rejecting unknown keys and wrongly typed
 * values with a std::runtime_error. Fields an item leaves out keep the Pattern defaults:
 * confidence 0.8, empty lists, a null answer and a null cta.
 */
#include "mini_rag/pattern.h"

#include <fmt/core.h>

#include <stdexcept>
#include <string_view>

namespace brivet {
namespace {

std::runtime_error item_error(const std::string& id, const std::string& what) {
  // An empty id means the item's id is not known yet, so the message stays generic.
  if (id.empty()) return std::runtime_error("pattern item: " + what);
  return std::runtime_error(fmt::format("pattern '{}': {}", id, what));
}

std::vector<std::string> text_list(const Json& value, const std::string& id, std::string_view key) {
  std::vector<std::string> out;
  // A null list counts as empty, so `any_keywords: null` behaves like leaving the key out.
  if (value.is_null()) return out;
  if (!value.is_array()) throw item_error(id, fmt::format("'{}' must be a list of strings", key));
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) throw item_error(id, fmt::format("'{}' must be a list of strings", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json cta_value(const Json& value, const std::string& id) {
  if (value.is_null()) return nullptr;
  if (!value.is_object()) throw item_error(id, "'cta' must be a mapping");
  // A cta mapping may hold only "name", which must be text, and "args", which must be a mapping or
  // null. It is returned unchanged.
  for (const auto& [key, v] : value.items()) {
    if (key != "name" && key != "args") throw item_error(id, fmt::format("unknown key 'cta.{}'", key));
  }
  if (!value.contains("name") || !value["name"].is_string()) {
    throw item_error(id, "'cta' needs a text 'name'");
  }
  if (value.contains("args") && !value["args"].is_object() && !value["args"].is_null()) {
    throw item_error(id, "'cta.args' must be a mapping");
  }
  return value;
}

}  // namespace

Pattern Pattern::from_item(const Json& item) {
  if (!item.is_object()) throw item_error("", "each item must be a mapping");
  std::string id;
  // The id is read before the key loop so that every error raised in the loop carries it.
  if (item.contains("id")) {
    if (!item["id"].is_string()) throw item_error("", "'id' must be text");
    id = item["id"].get<std::string>();
  } else {
    throw item_error("", "missing 'id'");
  }
  // Only the presence of the type is checked here; that it is text is checked in the loop.
  if (!item.contains("type")) throw item_error(id, "missing 'type'");

  Pattern p;
  p.id = id;
  for (const auto& [key, value] : item.items()) {
    if (key == "id") {
      continue;
    } else if (key == "type") {
      if (!value.is_string()) throw item_error(id, "'type' must be text");
      p.type = value.get<std::string>();
    } else if (key == "patterns") {
      p.patterns = text_list(value, id, key);
    } else if (key == "any_keywords") {
      p.any_keywords = text_list(value, id, key);
    } else if (key == "all_keywords") {
      p.all_keywords = text_list(value, id, key);
    } else if (key == "context_keywords") {
      p.context_keywords = text_list(value, id, key);
    } else if (key == "answer") {
      if (!value.is_null() && !value.is_string()) throw item_error(id, "'answer' must be text or null");
      p.answer = value;
    } else if (key == "cta") {
      p.cta = cta_value(value, id);
    } else if (key == "confidence") {
      // Any number is accepted as a confidence; no range is enforced here.
      if (!value.is_number()) throw item_error(id, "'confidence' must be a number");
      p.confidence = value.get<double>();
    } else if (key == "metadata") {
      if (value.is_null()) {
        // A null metadata becomes an empty mapping, so readers always get a mapping.
        p.metadata = Json::object();
      } else if (value.is_object()) {
        p.metadata = value;
      } else {
        throw item_error(id, "'metadata' must be a mapping");
      }
    } else {
      throw item_error(id, fmt::format("unknown key '{}'", key));
    }
  }
  return p;
}

// All six members are written, including null ones.
Json MatchResult::to_json() const {
  Json out = Json::object();
  out["outcome"] = outcome;
  out["confidence"] = confidence;
  out["content"] = content;
  out["cta"] = cta;
  out["pattern_id"] = pattern_id;
  out["trace"] = trace;
  return out;
}

}  // namespace brivet
