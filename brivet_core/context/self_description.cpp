/*
 * Builds the self-description document from an index in one of two forms: a JSON index, whose
 * "files" may be a list or an object and which may carry "modules", or a BuiltIndex of file
 * records. Both forms reduce to counts gathered by SummaryCounts and to a module list, and
 * describe joins these with the fixed sections and writes the file in the project root. The free
 * function generate_self_description is the post-build step: it compares the index's timestamp
 * with the stored "last_indexed", regenerates only when the index is newer, and turns any thrown
 * error into a warning and an empty object.
 */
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
  // Iterating a JSON object visits its values, so both index shapes give one pointer per record;
  // any other value gives no records.
  std::vector<const Json*> out;
  if (!files.is_array() && !files.is_object()) return out;
  for (const Json& f : files) out.push_back(&f);
  return out;
}

// Null when obj is not an object or lacks the key, so the readers below accept records of any
// shape without throwing.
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
  // A static empty list lets a record without a "symbols" list be returned by reference, like one
  // that has it.
  static const Json empty = Json::array();
  const Json* s = member(record, "symbols");
  return s && s->is_array() ? *s : empty;
}

double number_member(const Json& obj, const char* key, double fallback) {
  const Json* v = member(obj, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size check comes first so substr never starts past the end.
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
  // Matching is case-sensitive and by ending only: "main.PY" gives "", and "notes.json" gives
  // "json".
  for (const auto& [ending, language] : endings) {
    if (ends_with(filename, ending)) return language;
  }
  return "";
}

// The counts of the codebase summary, file by file.
struct SummaryCounts {
  Json file_types = Json::object();
  std::size_t functions = 0, classes = 0, symbols = 0;
  long long lines = 0;

  void add_file(std::string language, const std::string& filename, long long line_count) {
    // A record whose language is empty or "config" is reclassified by its name, so "deploy.yml"
    // counts as "yaml"; when the name gives nothing, the file adds to no type but its lines still
    // count, negative counts adding nothing.
    if (language.empty() || language == "config") language = language_by_name(filename);
    if (!language.empty()) file_types[language] = file_types.value(language, 0) + 1;
    lines += std::max(line_count, 0LL);
  }
  void add_symbol(const std::string& type) {
    // Each symbol counts once in total_symbols, and the comparisons add 1 only for the exact types
    // "function" and "class".
    ++symbols;
    functions += type == "function";
    classes += type == "class";
  }
  // Moves file_types out, so each SummaryCounts yields one summary.
  Json summary(std::size_t total_files, double last_indexed) {
    return Json{{"total_files", total_files},
                {"file_types", std::move(file_types)},
                {"total_functions", functions},
                {"total_classes", classes},
                {"total_symbols", symbols},
                {"estimated_lines_of_code", lines},
                {"last_indexed", last_indexed}};
  }
};

// Display names of the index's languages, for a module's purpose.
std::string language_name(const std::string& language, const std::string& path) {
  static const std::pair<const char*, const char*> names[] = {
      {"python", "Python"}, {"javascript", "JavaScript"}, {"go", "Go"}, {"rust", "Rust"}, {"java", "Java"},
      {"cpp", "C++"}, {"c", "C"}, {"ruby", "Ruby"}, {"php", "PHP"}, {"csharp", "C#"}, {"swift", "Swift"},
      {"kotlin", "Kotlin"}, {"config", "configuration"}, {"documentation", "documentation"}};
  // A "javascript" record with a .ts or .tsx path is shown as TypeScript; a language missing from
  // the table keeps its own name, and an empty one becomes "other".
  if (language == "javascript" && (ends_with(path, ".ts") || ends_with(path, ".tsx"))) return "TypeScript";
  for (const auto& [key, name] : names) {
    if (language == key) return name;
  }
  return language.empty() ? "other" : language;
}

}  // namespace

// One file of the index, as the modules count it.
struct SelfDescriptionGenerator::FileSummary {
  std::string path;
  std::string language;
  std::size_t symbols = 0;
};

// The project's top-level folders as modules, largest first (at most ten):
// name, file_count, symbol_count, purpose (the languages of its files) and
// entry_points (the project's entry points inside it).
Json SelfDescriptionGenerator::folder_modules(const std::vector<FileSummary>& files, const Json& profile) {
  struct Module {
    std::string name;
    std::size_t files = 0, symbols = 0, entry_points = 0;
    std::vector<std::pair<std::string, std::size_t>> languages;  // in order of first appearance
  };
  std::vector<Module> list;
  for (const FileSummary& f : files) {
    const auto slash = f.path.find('/');
    // Only files inside a top-level folder count: "setup.py" has no slash and "/x" a leading one,
    // so both are skipped, while "src/a/b.py" belongs to module "src".
    if (slash == std::string::npos || slash == 0) continue;
    const std::string name = f.path.substr(0, slash);
    // The linear search keeps modules in order of first appearance, which the stable sort below
    // keeps among equal file counts.
    auto it = std::find_if(list.begin(), list.end(), [&](const Module& m) { return m.name == name; });
    if (it == list.end()) {
      it = list.insert(list.end(), Module{});
      it->name = name;
    }
    ++it->files;
    it->symbols += f.symbols;
    const std::string language = language_name(f.language, f.path);
    auto l = std::find_if(it->languages.begin(), it->languages.end(), [&](const auto& p) { return p.first == language; });
    if (l == it->languages.end()) it->languages.emplace_back(language, 1);
    else ++l->second;
  }
  if (const Json* entries = member(profile, "entry_points"); entries && entries->is_array()) {
    for (const Json& e : *entries) {
      if (!e.is_string()) continue;
      std::string path = e.get<std::string>();
      // After a leading "./" is dropped, "./src/main.py" adds one to module "src"; the trailing
      // slash in the prefix keeps "src2/x.py" from counting for "src".
      if (path.starts_with("./")) path.erase(0, 2);
      for (Module& m : list) m.entry_points += path.starts_with(m.name + "/");
    }
  }
  // The cut to ten happens after sorting, so the ten modules with the most files survive.
  std::stable_sort(list.begin(), list.end(), [](const Module& a, const Module& b) { return a.files > b.files; });
  Json out = Json::array();
  for (std::size_t i = 0; i < list.size() && i < 10; ++i) {
    Module& m = list[i];
    // Within a module the three most frequent languages name its purpose, e.g. 12 Python and 3 C++
    // files give "Files: 12 Python, 3 C++".
    std::stable_sort(m.languages.begin(), m.languages.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> parts;
    for (std::size_t k = 0; k < m.languages.size() && k < 3; ++k) {
      parts.push_back(std::to_string(m.languages[k].second) + " " + m.languages[k].first);
    }
    out.push_back(Json{{"name", m.name},
                       {"file_count", m.files},
                       {"symbol_count", m.symbols},
                       {"purpose", "Files: " + text::join(parts, ", ")},
                       {"entry_points", m.entry_points}});
  }
  return out;
}

SelfDescriptionGenerator::SelfDescriptionGenerator(fs::path root, Json cfg)
    : project_root(std::move(root)), config(std::move(cfg)), description_file(project_root / "brivet_self_description.json") {
  std::error_code ec;
  // The error_code overload makes a location that cannot be checked count as missing instead of
  // throwing; the flag is fixed here, and describe writing the file does not change it.
  is_first_run = !fs::exists(description_file, ec);
}

Json SelfDescriptionGenerator::codebase_summary(const Json& index_data) {
  const Json* files = member(index_data, "files");
  // An index without "files" is summarised as zero files.
  const std::vector<const Json*> records = files ? file_records(*files) : std::vector<const Json*>{};
  SummaryCounts counts;
  for (const Json* record : records) {
    counts.add_file(text_member(*record, "language"), text_member(*record, "filename"),
                    static_cast<long long>(number_member(*record, "line_count", 0)));
    for (const Json& s : symbols_of(*record)) counts.add_symbol(text_member(s, "type"));
  }
  // Without a numeric "timestamp" the summary records the current time as last_indexed.
  return counts.summary(records.size(), number_member(index_data, "timestamp", timefmt::now_epoch()));
}

Json SelfDescriptionGenerator::built_codebase_summary(const BuiltIndex& index) {
  SummaryCounts counts;
  for (const auto& record : index.files) {
    counts.add_file(record->language, record->filename, record->line_count);
    for (const auto& s : record->symbols) counts.add_symbol(s.type);
  }
  const double last_indexed = index.timestamp.is_number() ? index.timestamp.get<double>() : timefmt::now_epoch();
  return counts.summary(index.files.size(), last_indexed);
}

Json SelfDescriptionGenerator::key_modules(const Json& index_data) {
  const Json* modules = member(index_data, "modules");
  if (!modules || !modules->is_object()) {
    // An index without modules: its top-level folders are the modules.
    std::vector<FileSummary> files;
    const Json* records = member(index_data, "files");
    for (const Json* record : records ? file_records(*records) : std::vector<const Json*>{}) {
      files.push_back({text_member(*record, "relative_path"), text_member(*record, "language"),
                       symbols_of(*record).size()});
    }
    const Json* profile = member(index_data, "project_profile");
    // A missing "project_profile" passes a null Json, which member treats as having no entry
    // points.
    return folder_modules(files, profile ? *profile : Json());
  }
  struct Module {
    std::string name;
    const Json* info;
    std::size_t files;
  };
  std::vector<Module> list;
  // Each member of "modules" is one module, ranked by the length of its "files" list; a module
  // whose "files" is absent or not a list ranks with 0, and ties keep the order items() gave.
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
      // The symbol count sums the symbol lists of the module's own file records, and the purpose
      // comes from the fixed table by module name.
      for (const Json& f : *files) symbol_count += symbols_of(f).size();
    }
    const Json* entry_points = member(*m.info, "entry_points");
    // entry_points is the length of the module's list, or 0 when it is absent.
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
  // Both generators go through describe, so every call writes the file.
  return describe(codebase_summary(index_data), key_modules(index_data));
}

Json SelfDescriptionGenerator::built_key_modules(const BuiltIndex& index) {
  std::vector<FileSummary> files;
  for (const auto& record : index.files) files.push_back({record->relative_path, record->language, record->symbols.size()});
  return folder_modules(files, index.project_profile);
}

Json SelfDescriptionGenerator::generate_self_description_of(const BuiltIndex& index) {
  kLog.info("Generating Brivet self-description...");
  return describe(built_codebase_summary(index), built_key_modules(index));
}

Json SelfDescriptionGenerator::describe(Json summary, Json modules) {
  const Json& fixed = self_description_fixed_sections();
  Json doc = Json::object();
  // Each call stamps a fresh generated_at and replaces any earlier description on disk.
  doc["generated_at"] = timefmt::local_iso(timefmt::now_epoch());
  doc["brivet_version"] = "1.0.0";
  doc["repository_path"] = project_root.string();
  doc["is_first_run"] = is_first_run;
  // Rules, sample_commands and capabilities are copied from the parsed fixed sections, so every
  // document carries the same texts.
  doc["rules"] = fixed["rules"];
  doc["codebase_summary"] = std::move(summary);
  doc["key_modules"] = std::move(modules);
  for (const char* key : {"sample_commands", "capabilities"}) doc[key] = fixed[key];
  write_json_file(description_file, doc);
  kLog.info("Self-description saved to: " + description_file.string());
  return doc;
}

Json SelfDescriptionGenerator::load_description() const {
  std::error_code ec;
  // A missing file gives {} rather than an error; errors from read_json_file propagate.
  if (!fs::exists(description_file, ec)) return Json::object();
  return read_json_file(description_file);
}

bool SelfDescriptionGenerator::needs_update(double index_timestamp) const {
  std::error_code ec;
  if (!fs::exists(description_file, ec)) return true;
  const Json stored = load_description();
  // A stored file that is valid JSON but not an object throws here, which the post-build step logs
  // as a failure.
  if (!stored.is_object()) throw std::runtime_error("self-description is not a JSON object");
  const Json* summary = member(stored, "codebase_summary");
  // A stored document lacking codebase_summary or last_indexed counts as indexed at 0, so any
  // positive index timestamp regenerates: 1700.5 against 0 is true, while 1700.0 against a stored
  // 1700.0 is false.
  const double last_indexed = summary ? number_member(*summary, "last_indexed", 0) : 0;
  return index_timestamp > last_indexed;
}

Json generate_self_description(CodebaseIndexer& indexer) {
  try {
    SelfDescriptionGenerator generator(indexer.repo_path, Json::object());
    const Json& index = indexer.index_data;
    // The BuiltIndex is used only when the JSON index is empty; with both present, the JSON index
    // wins.
    const BuiltIndex* built = index.empty() ? indexer.built_index.get() : nullptr;
    // An index without a numeric timestamp gives 0, so an existing description is kept unless its
    // stored last_indexed is negative.
    const double timestamp = built != nullptr && built->timestamp.is_number() ? built->timestamp.get<double>()
                                                                                : number_member(index, "timestamp", 0);
    if (!generator.needs_update(timestamp)) {
      kIndexerLog.info("Self-description is up to date");
      return generator.load_description();
    }
    kIndexerLog.info("Generating/updating Brivet self-description...");
    // When the JSON index is empty and there is no BuiltIndex, the empty index is described,
    // yielding zero files and no modules.
    Json description =
        built != nullptr ? generator.generate_self_description_of(*built) : generator.generate_self_description(index);
    // is_first_run was captured before describe wrote the file, so these lines are logged only
    // when no description existed at the start.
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
