#include "brivet_core/context/self_description.h"

#include <algorithm>
#include <string_view>

#include "brivet_core/index/built_index.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/context/self_description_text.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time_format.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("brivet_core.self_description");
const log::Logger kIndexerLog("brivet_core.indexer");

// File records of an index of either version ("files" as a list, or as an
// object of records).
std::vector<const Json*> file_records(const Json& files) {
  std::vector<const Json*> out;
  if (!files.is_array() && !files.is_object()) return out;
  for (const Json& f : files) out.push_back(&f);
  return out;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

const Json& symbols_of(const Json& record) {
  static const Json empty = Json::array();
  const Json* s = member(record, "symbols");
  return s && s->is_array() ? *s : empty;
}

double number_member(const Json& obj, const char* key, double fallback) {
  const Json* v = member(obj, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Language of a file by its name's ending; "" when none applies.
std::string language_by_name(const std::string& filename) {
  static const std::pair<const char*, const char*> endings[] = {
      {".py", "python"},     {".js", "javascript"}, {".jsx", "javascript"}, {".mjs", "javascript"},
      {".ts", "typescript"}, {".tsx", "typescript"}, {".vue", "vue"},       {".go", "go"},
      {".rs", "rust"},       {".java", "java"},      {".cpp", "cpp"},       {".cc", "cpp"},
      {".cxx", "cpp"},       {".hpp", "cpp"},        {".h", "cpp"},         {".c", "c"},
      {".rb", "ruby"},       {".php", "php"},        {".cs", "csharp"},     {".swift", "swift"},
      {".kt", "kotlin"},     {".kts", "kotlin"},     {".json", "json"},     {".md", "markdown"},
      {".yaml", "yaml"},     {".yml", "yaml"},
  };
  for (const auto& [ending, language] : endings) {
    if (ends_with(filename, ending)) return language;
  }
  return "";
}

// The counts of the codebase summary, file by file.
struct SummaryCounts {
  Json file_types = Json::object();
  std::size_t functions = 0, classes = 0, symbols = 0, content_chars = 0;

  void add_file(std::string language, const std::string& filename, const std::string& content) {
    if (language.empty() || language == "config") language = language_by_name(filename);
    if (!language.empty()) file_types[language] = file_types.value(language, 0) + 1;
    content_chars += text::char_count(content);
  }
  void add_symbol(const std::string& type) {
    ++symbols;
    functions += type == "function";
    classes += type == "class";
  }
  Json summary(std::size_t total_files, double last_indexed) {
    return Json{{"total_files", total_files},
                {"file_types", std::move(file_types)},
                {"total_functions", functions},
                {"total_classes", classes},
                {"total_symbols", symbols},
                {"estimated_lines_of_code", content_chars},
                {"last_indexed", last_indexed}};
  }
};

}  // namespace

SelfDescriptionGenerator::SelfDescriptionGenerator(fs::path root, Json cfg)
    : project_root(std::move(root)), config(std::move(cfg)), description_file(project_root / "brivet_self_description.json") {
  std::error_code ec;
  is_first_run = !fs::exists(description_file, ec);
}

Json SelfDescriptionGenerator::codebase_summary(const Json& index_data) {
  const Json* files = member(index_data, "files");
  const std::vector<const Json*> records = files ? file_records(*files) : std::vector<const Json*>{};
  SummaryCounts counts;
  for (const Json* record : records) {
    counts.add_file(text_member(*record, "language"), text_member(*record, "filename"),
                    text_member(*record, "content"));
    for (const Json& s : symbols_of(*record)) counts.add_symbol(text_member(s, "type"));
  }
  return counts.summary(records.size(), number_member(index_data, "timestamp", timefmt::now_epoch()));
}

Json SelfDescriptionGenerator::built_codebase_summary(const BuiltIndex& index) {
  SummaryCounts counts;
  for (const auto& record : index.files) {
    counts.add_file(record->language, record->filename, "");
    for (const auto& s : record->symbols) counts.add_symbol(s.type);
  }
  const double last_indexed = index.timestamp.is_number() ? index.timestamp.get<double>() : timefmt::now_epoch();
  return counts.summary(index.files.size(), last_indexed);
}

Json SelfDescriptionGenerator::key_modules(const Json& index_data) {
  const Json* modules = member(index_data, "modules");
  if (!modules || !modules->is_object()) return Json::array();
  struct Module {
    std::string name;
    const Json* info;
    std::size_t files;
  };
  std::vector<Module> list;
  for (const auto& [name, info] : modules->items()) {
    const Json* files = member(info, "files");
    list.push_back({name, &info, files && files->is_array() ? files->size() : 0});
  }
  std::stable_sort(list.begin(), list.end(), [](const Module& a, const Module& b) { return a.files > b.files; });
  Json out = Json::array();
  for (std::size_t i = 0; i < list.size() && i < 10; ++i) {
    const Module& m = list[i];
    std::size_t symbol_count = 0;
    if (const Json* files = member(*m.info, "files"); files && files->is_array()) {
      for (const Json& f : *files) symbol_count += symbols_of(f).size();
    }
    const Json* entry_points = member(*m.info, "entry_points");
    out.push_back(Json{{"name", m.name},
                       {"file_count", m.files},
                       {"symbol_count", symbol_count},
                       {"purpose", module_purpose(m.name)},
                       {"entry_points", entry_points && entry_points->is_array() ? entry_points->size() : 0}});
  }
  return out;
}

Json SelfDescriptionGenerator::generate_self_description(const Json& index_data) {
  kLog.info("Generating Brivet self-description...");
  return describe(codebase_summary(index_data), key_modules(index_data));
}

Json SelfDescriptionGenerator::generate_self_description_of(const BuiltIndex& index) {
  kLog.info("Generating Brivet self-description...");
  // A multi-language index has no "modules".
  return describe(built_codebase_summary(index), Json::array());
}

Json SelfDescriptionGenerator::describe(Json summary, Json modules) {
  const Json& fixed = self_description_fixed_sections();
  Json doc = Json::object();
  doc["generated_at"] = timefmt::local_iso(timefmt::now_epoch());
  doc["brivet_version"] = "1.0.0";
  doc["repository_path"] = project_root.string();
  doc["is_first_run"] = is_first_run;
  doc["rules"] = fixed["rules"];
  doc["codebase_summary"] = std::move(summary);
  doc["key_modules"] = std::move(modules);
  for (const char* key : {"special_patterns", "sample_commands", "capabilities", "integration_guide"}) {
    doc[key] = fixed[key];
  }
  write_json_file(description_file, doc);
  kLog.info("Self-description saved to: " + description_file.string());
  return doc;
}

Json SelfDescriptionGenerator::load_description() const {
  std::error_code ec;
  if (!fs::exists(description_file, ec)) return Json::object();
  return read_json_file(description_file);
}

bool SelfDescriptionGenerator::needs_update(double index_timestamp) const {
  std::error_code ec;
  if (!fs::exists(description_file, ec)) return true;
  const Json stored = load_description();
  if (!stored.is_object()) throw std::runtime_error("self-description is not a JSON object");
  const Json* summary = member(stored, "codebase_summary");
  const double last_indexed = summary ? number_member(*summary, "last_indexed", 0) : 0;
  return index_timestamp > last_indexed;
}

Json generate_self_description(CodebaseIndexer& indexer) {
  try {
    SelfDescriptionGenerator generator(indexer.repo_path, Json::object());
    const Json& index = indexer.index_data;
    const BuiltIndex* built = index.empty() ? indexer.built_index.get() : nullptr;
    const double timestamp = built != nullptr && built->timestamp.is_number() ? built->timestamp.get<double>()
                                                                                : number_member(index, "timestamp", 0);
    if (!generator.needs_update(timestamp)) {
      kIndexerLog.info("Self-description is up to date");
      return generator.load_description();
    }
    kIndexerLog.info("Generating/updating Brivet self-description...");
    Json description =
        built != nullptr ? generator.generate_self_description_of(*built) : generator.generate_self_description(index);
    if (generator.is_first_run) {
      kIndexerLog.info("🎯 FIRST-RUN ORIENTATION COMPLETED");
      kIndexerLog.info("📊 Codebase analyzed: " + json_to_text(description["codebase_summary"]["total_files"]) + " files");
      kIndexerLog.info("🔧 Key modules detected: " + std::to_string(description["key_modules"].size()));
      kIndexerLog.info("📝 Self-description saved to: " + indexer.repo_path.string() + "/brivet_self_description.json");
    }
    return description;
  } catch (const std::exception& e) {
    kIndexerLog.warning(std::string("Failed to generate self-description: ") + e.what());
    return Json::object();
  }
}

}  // namespace brivet
