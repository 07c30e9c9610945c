/*
 * Builds the smart context document from the indexer's index, caches it in a JSON file and answers
 * queries from the copy in memory. generate_smart_context either reloads the stored file or
 * assembles the sections from helpers, then measures four of them for the token estimate. The
 * result stays in context_data, which get_context_for_query and get_token_savings_report read.
 * Before a generate call, or an assignment to context_data, those two see an empty object.
 */
#include "training/smart_context_generator.h"

#include <fmt/format.h>

#include <algorithm>

#include "training/context_guides.h"
#include "training/file_analysis.h"
#include "training/function_categories.h"
#include "training/token_savings.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time_format.h"

namespace brivet::training {
namespace {
namespace fs = std::filesystem;

const log::Logger& logger() {
  static const log::Logger l("training.smart_context_generator");
  return l;
}

// A missing or non-numeric timestamp reads as 0, so an index without one is never newer than a
// stored file.
double timestamp_of(const Json& doc) {
  if (doc.is_object() && doc.contains("timestamp") && doc["timestamp"].is_number()) {
    return doc["timestamp"].get<double>();
  }
  return 0.0;
}

std::vector<std::string> strings_of(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// On a miss this returns a shared static empty object, so lookups can be chained without checks.
const Json& section(const Json& doc, const char* key) {
  static const Json empty = Json::object();
  if (doc.is_object() && doc.contains(key) && doc[key].is_object()) return doc[key];
  return empty;
}

std::string text_of(const Json& doc, const char* key) {
  if (doc.is_object() && doc.contains(key) && doc[key].is_string()) return doc[key].get<std::string>();
  return "";
}

bool contains_any(const std::string& s, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](const char* n) { return s.find(n) != std::string::npos; });
}

}  // namespace

SmartContextGenerator::SmartContextGenerator(const CodebaseIndexer& indexer, const Json& settings)
    : indexer_(indexer) {
  std::string output = "data/smart_context_summaries.json";
  if (settings.is_object() && settings.contains("smart_context_output") &&
      settings["smart_context_output"].is_string()) {
    output = settings["smart_context_output"].get<std::string>();
  }
  output_ = output;
  // create_directories throws if the directory cannot be made, so construction fails rather than
  // the later save.
  if (output_.has_parent_path()) fs::create_directories(output_.parent_path());
}

Json SmartContextGenerator::_generate_module_summaries(const Json& index) {
  Json out = Json::object();
  const Json& modules = section(index, "modules");
  for (const auto& item : modules.items()) {
    const std::string& name = item.key();
    const Json& module = item.value();
    const Json files = module.is_object() && module.contains("files") && module["files"].is_array()
                           ? module["files"]
                           : Json::array();
    std::vector<std::string> functions;
    double complexity_sum = 0;
    for (const auto& f : files) {
      if (!f.is_object()) continue;
      if (f.contains("complexity_score") && f["complexity_score"].is_number()) {
        complexity_sum += f["complexity_score"].get<double>();
      }
      for (auto& fn : strings_of(f.value("functions", Json::array()))) functions.push_back(std::move(fn));
    }
    std::vector<std::string> deps;
    for (auto& d : strings_of(module.is_object() ? module.value("dependencies", Json::array()) : Json::array())) {
      // Keeps the first ten distinct dependencies in listed order; later duplicates and extras are
      // ignored.
      if (deps.size() < 10 && std::find(deps.begin(), deps.end(), d) == deps.end()) deps.push_back(std::move(d));
    }
    Json s = Json::object();
    s["purpose"] = module_purpose(name);
    s["file_count"] = files.size();
    // The average divides by every entry of "files", including non-objects and unscored files,
    // which add 0. Scores 3 and 4 plus one unscored file give 7 / 3, about 2.33, before round2. An
    // empty list gives 0 instead of dividing by zero.
    if (files.empty()) {
      s["complexity"] = 0;
    } else {
      s["complexity"] = round2(complexity_sum / static_cast<double>(files.size()));
    }
    s["key_functions"] = key_functions(functions);
    s["dependencies"] = deps;
    s["entry_points"] = module.is_object() ? module.value("entry_points", Json::array()) : Json::array();
    s["key_insights"] = module_key_insights(name);
    s["query_patterns"] = module_query_patterns(name);
    out[name] = std::move(s);
  }
  return out;
}

Json SmartContextGenerator::generate_smart_context(bool force_regenerate) {
  logger().info("Generating smart context summaries for LLM optimization...");
  const Json& index = indexer_.index_data;
  // The stored file is reused when it parses to an object whose timestamp is at least the index's.
  // A read error, parse error or non-object is logged and leads to a full rebuild instead of a
  // failure.
  if (!force_regenerate && fs::exists(output_)) {
    try {
      Json stored = read_json_file(output_);
      if (!stored.is_object()) throw std::runtime_error("context is not a JSON object");
      if (timestamp_of(index) <= timestamp_of(stored)) {
        logger().info("Smart context is up to date");
        context_data = std::move(stored);
        return context_data;
      }
    } catch (const std::exception& e) {
      logger().warning(fmt::format("Could not read existing context: {}", e.what()));
    }
  }

  Json context = Json::object();
  // The build time becomes the file's timestamp, which the next call compares with the index
  // timestamp.
  context["timestamp"] = timefmt::now_epoch();
  context["codebase_overview"] = codebase_overview(index);
  context["module_summaries"] = _generate_module_summaries(index);
  context["function_index"] = build_function_index(index);
  context["entry_points"] = entry_point_record(index);
  context["architectural_patterns"] = architecture_record(index);
  context["usage_patterns"] = usage_guide();
  context["query_patterns"] = query_guide();
  context["token_optimization"] = optimization_guide();
  // Measured from the sections already placed in context, so the estimate matches what is saved;
  // entry points and the fixed guides are not counted.
  context["token_analysis"] = token_savings_estimate(
      measure_sections(context["codebase_overview"], context["module_summaries"], context["function_index"],
                       context["architectural_patterns"]));

  // context_data is replaced before the write, so if write_json_file throws, memory holds the new
  // context while the file keeps the old one.
  context_data = std::move(context);
  write_json_file(output_, context_data);  // a write failure reaches the caller
  logger().info(fmt::format("Smart context saved to: {}", output_.string()));
  logger().info("Smart context generation complete");
  return context_data;
}

std::string SmartContextGenerator::get_context_for_query(const std::string& query) const {
  // Keywords match as substrings of the lowered query, so "show" brings in the architecture part
  // because it contains "how".
  const std::string q = text::lower(query);
  std::vector<std::string> parts;
  if (contains_any(q, {"what", "overview", "architecture", "system"})) {
    parts.push_back("System: " + text_of(section(context_data, "codebase_overview"), "description"));
  }
  for (const auto& item : section(context_data, "module_summaries").items()) {
    std::string spaced = item.key();
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    // A module matches by its key or by the key with underscores turned into spaces, so "mini rag
    // results" picks module "mini_rag".
    if (q.find(item.key()) != std::string::npos || q.find(spaced) != std::string::npos) {
      parts.push_back(item.key() + ": " + text_of(item.value(), "purpose"));
    }
  }
  if (contains_any(q, {"how", "architecture", "design", "structure"})) {
    parts.push_back("Architecture: " + text_of(section(context_data, "architectural_patterns"), "description"));
  }
  if (contains_any(q, {"function", "method"})) {
    std::vector<std::string> picked;
    // Takes up to three entries from each category, then keeps the first ten overall.
    for (const auto& item : section(context_data, "function_index").items()) {
      const auto entries = strings_of(item.value());
      for (std::size_t i = 0; i < entries.size() && i < 3; ++i) picked.push_back(entries[i]);
    }
    if (!picked.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < picked.size() && i < 10; ++i) joined += (i ? ", " : "") + picked[i];
      parts.push_back("Key functions: " + joined);
    }
  }
  // This fixed text is returned when nothing matched. Otherwise the parts are joined with " | " in
  // the order overview, modules, architecture, functions.
  if (parts.empty()) return "General Brivet architectural context available";
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " | " : "") + parts[i];
  return out;
}

std::string SmartContextGenerator::get_token_savings_report() const {
  // Without a token_analysis record the report gets an empty object, and every figure reads 0.
  const Json analysis = context_data.is_object() && context_data.contains("token_analysis")
                            ? context_data["token_analysis"]
                            : Json::object();
  return token_savings_report(analysis);
}

Json SmartContextGenerator::get_learning_insights() const { return learning_insights(); }

}  // namespace brivet::training
