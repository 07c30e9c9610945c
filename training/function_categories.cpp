/*
 * Sorts function names into categories and ranks a module's function names for display.
 * function_category is the single classifier. build_function_index walks the index's files and
 * groups "path:name" strings under those categories. key_functions orders and trims a plain list
 * of names without using the categories.
 */
#include "training/function_categories.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace brivet::training {
namespace {

// Cap per category in build_function_index; entries past the twentieth are dropped, not counted.
constexpr std::size_t kCategoryLimit = 20;

bool starts_with_any(const std::string& s, std::initializer_list<const char*> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const char* p) { return s.starts_with(p); });
}

bool contains_any(const std::string& s, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](const char* n) { return s.find(n) != std::string::npos; });
}

}  // namespace

// Rules are tried top to bottom and the first hit wins, so "get_test_data" lands in data_access,
// not testing. The prefix rules compare the name as given, while the substring rules use the
// lowered copy: "Get_x" skips data_access, but "MyTestCase" is testing.
std::optional<std::string> function_category(const std::string& name) {
  if (name.starts_with("_")) return std::nullopt;
  const std::string lowered = text::lower(name);
  if (name == "main" || name == "cli" || name == "run" || name == "activate_training") return "entry_points";
  if (starts_with_any(name, {"get_", "find_", "search_"})) return "data_access";
  if (starts_with_any(name, {"create_", "build_", "setup_"})) return "construction";
  if (starts_with_any(name, {"analyze_", "process_", "handle_"})) return "processing";
  if (name.starts_with("test_") || contains_any(lowered, {"test"})) return "testing";
  if (contains_any(lowered, {"mini_rag"})) return "mini_rag";
  if (contains_any(lowered, {"gemma"})) return "ai_integration";
  if (contains_any(lowered, {"quarantine", "audit"})) return "security";
  return "utility";
}

Json build_function_index(const Json& index) {
  Json out = Json::object();
  if (!index.is_object() || !index.contains("files") || !index["files"].is_array()) return out;
  for (const auto& file : index["files"]) {
    if (!file.is_object() || !file.contains("path") || !file.contains("functions") || !file["functions"].is_array()) {
      continue;
    }
    // A non-string path still lets the file's functions be indexed, under an empty path, giving
    // ":name".
    const std::string path = file["path"].is_string() ? file["path"].get<std::string>() : std::string();
    for (const auto& fn : file["functions"]) {
      if (!fn.is_string()) continue;
      const std::string name = fn.get<std::string>();
      const auto category = function_category(name);
      if (!category) continue;
      Json& list = out[*category];
      // The first entry of a category turns its missing slot into an array.
      if (list.is_null()) list = Json::array();
      if (list.size() < kCategoryLimit) list.push_back(path + ":" + name);
    }
  }
  return out;
}

std::vector<std::string> key_functions(const std::vector<std::string>& names) {
  static const std::initializer_list<const char*> kTelling = {
      "main", "cli", "run", "analyze", "process", "handle", "get_", "find_", "search_",
      "create_", "build_", "mini_rag", "gemma", "quarantine", "audit"};
  std::vector<std::string> telling, others;
  // Matching uses the lowered name, so "RunAll" is telling through "run"; each group keeps the
  // input order.
  for (const auto& n : names) (contains_any(text::lower(n), kTelling) ? telling : others).push_back(n);
  telling.insert(telling.end(), others.begin(), others.end());
  std::vector<std::string> out;
  for (const auto& n : telling) {
    // The cap counts only distinct names, because duplicates are skipped before they can take a
    // slot.
    if (out.size() == 10) break;
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

}  // namespace brivet::training
