/*
 * Turns one file into a FileAnalysis record chosen by extension. analyze_file dispatches to a
 * per-kind analyser, which reads the file and fills size, line count and modification time through
 * text_record, then adds its own summary and score. Python files go through the Python syntax
 * layer for imports, functions, classes and named entry points, plus substring markers on the
 * lower-cased text. YAML, JSON and Markdown list keys or headers and score a fixed 0.1, and other
 * text scores 0. A read failure gives an empty optional, as does JSON that is not valid UTF-8.
 */
#include "training/file_analyzers.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "brivet_core/index/python_syntax.h"
#include "brivet_core/index/source_files.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time_format.h"

namespace brivet::training {
namespace {
namespace fs = std::filesystem;

// Function-local static, built on first use and shared by every analyser call.
const log::Logger& logger() {
  static const log::Logger l("training.codebase_indexer");
  return l;
}

// Joins at most limit items, so join(classes, 3) on five names keeps the first three; passing
// items.size() joins them all.
std::string join(const std::vector<std::string>& items, std::size_t limit, std::string_view sep = ", ") {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

void add_unique(std::vector<std::string>& items, std::string value) {
  if (std::find(items.begin(), items.end(), value) == items.end()) items.push_back(std::move(value));
}

// Splits on '\n' only and keeps a final empty piece: "a\nb\n" gives ["a", "b", ""], and an empty
// text gives one empty line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Record with the fields every kind shares: characters, line breaks + 1, mtime.
FileAnalysis text_record(const fs::path& full_path, const std::string& relative, const std::string& type,
                         const std::string& text) {
  FileAnalysis f;
  f.path = relative;
  f.type = type;
  f.size = static_cast<long long>(text::char_count(text));
  // Line breaks plus one, so "a\nb\n" counts 3 and an empty file 1; the JSON analyser recounts
  // this differently.
  f.lines = static_cast<long long>(std::count(text.begin(), text.end(), '\n')) + 1;
  const auto mtime = modification_time(full_path);
  f.last_modified = timefmt::local_iso(mtime.value_or(0));
  return f;
}

// Keeps the text before the first dot, or all of it when there is none: "os.path" gives "os".
std::string first_component(const std::string& dotted) { return dotted.substr(0, dotted.find('.')); }

std::string python_summary(const FileAnalysis& f, const std::string& lowered_text) {
  std::vector<std::string> parts;
  if (!f.classes.empty()) parts.push_back("Classes: " + join(f.classes, 3));
  if (!f.functions.empty()) parts.push_back("Functions: " + join(f.functions, 5));
  if (!f.imports.empty()) parts.push_back("Imports: " + join(f.imports, 5));
  if (contains(lowered_text, "mini_rag")) parts.push_back("Mini RAG component");
  if (contains(lowered_text, "gemma")) parts.push_back("Gemma integration");
  if (contains(lowered_text, "quarantine")) parts.push_back("Security component");
  if (contains(lowered_text, "audit")) parts.push_back("Audit component");
  const std::string name = fs::path(f.path).stem().string();
  if (parts.empty()) return name + ": Python module";
  return name + ": " + join(parts, parts.size(), ". ");
}

}  // namespace

// 3 functions, 1 class and 4000 characters give (3 + 1 + 4) / 20 = 0.4; 30 functions alone exceed
// the cap of 1.0.
double python_complexity(std::size_t functions, std::size_t classes, std::size_t characters) {
  const double raw = (static_cast<double>(functions) + static_cast<double>(classes) +
                      static_cast<double>(characters) / 1000.0) / 20.0;
  return round2(std::min(1.0, raw));
}

std::optional<FileAnalysis> analyze_python_file(const fs::path& full_path, const std::string& relative) {
  std::string error;
  const auto text = read_source_text(full_path, error);
  if (!text) {
    logger().warning(fmt::format("Could not read {}: {}", full_path.string(), error));
    return std::nullopt;
  }
  FileAnalysis f = text_record(full_path, relative, "python", *text);

  const python::ParsedModule parsed = python::parse_module(*text);
  // On a syntax error the record has no imports, functions or classes, but size, markers, summary
  // and score are still computed.
  if (parsed.syntax_error) {
    logger().warning(fmt::format("Syntax error in {}", full_path.string()));
  } else {
    for (const auto& imp : parsed.imports) {
      // A from-import records its module's first component, and a relative one with no module, as
      // in from . import x, adds nothing. A plain import records each name's first component, with
      // duplicates dropped.
      if (imp.from_import) {
        if (!imp.module.empty()) add_unique(f.imports, first_component(imp.module));
      } else {
        for (const auto& n : imp.names) add_unique(f.imports, first_component(n.name));
      }
    }
    // Definitions arrive breadth first, as the markers must be ordered.
    for (const auto& d : parsed.definitions) {
      if (d.kind == python::DefinitionKind::function) {
        f.functions.push_back(d.name);
        // These names mark entry points as "function:name", ahead of the text markers added below.
        if (d.name == "main" || d.name == "cli" || d.name == "run" || d.name == "activate_training") {
          f.entry_points.push_back("function:" + d.name);
        }
      } else if (d.kind == python::DefinitionKind::class_definition) {
        f.classes.push_back(d.name);
      }
    }
  }

  const std::string lowered = text::lower(*text);
  // This check is on the original text, with case and quote style exact; the other markers match
  // the lower-cased text anywhere, comments and strings included.
  if (contains(*text, "if __name__ == \"__main__\":")) f.entry_points.push_back("cli_entry_point");
  if (contains(lowered, "mini_rag")) f.entry_points.push_back("mini_rag_component");
  if (contains(lowered, "gemma")) f.entry_points.push_back("gemma_integration");
  if (contains(lowered, "quarantine")) f.entry_points.push_back("security_component");

  f.summary = python_summary(f, lowered);
  f.complexity_score = python_complexity(f.functions.size(), f.classes.size(), text::char_count(*text));
  return f;
}

std::optional<FileAnalysis> analyze_yaml_file(const fs::path& full_path, const std::string& relative) {
  std::string error;
  const auto text = read_source_text(full_path, error);
  if (!text) return std::nullopt;
  FileAnalysis f = text_record(full_path, relative, "yaml", *text);
  std::vector<std::string> keys;
  for (const auto& line : split_lines(*text)) {
    // Every non-comment line holding a colon contributes the trimmed text before it, indented
    // lines included, so "a:\n  b: 1" lists two keys, a and b.
    if (!contains(line, ":") || text::trim(line).starts_with("#")) continue;
    std::string key = text::trim(line.substr(0, line.find(':')));
    if (!key.empty()) keys.push_back(std::move(key));
  }
  f.summary = fmt::format("YAML configuration with {} top-level keys: {}", keys.size(), join(keys, 5));
  f.complexity_score = 0.1;
  return f;
}

std::optional<FileAnalysis> analyze_json_file(const fs::path& full_path, const std::string& relative) {
  std::string error;
  const std::optional<std::string> raw = read_regular_file(full_path, error);
  if (!raw) return std::nullopt;
  const std::string& bytes = *raw;
  if (!text::is_valid_utf8(bytes)) return std::nullopt;  // strict UTF-8: not a JSON text at all

  std::error_code ec;
  const auto bytes_on_disk = fs::file_size(full_path, ec);
  const std::string text = read_source_text(full_path, error).value_or(bytes);

  FileAnalysis f = text_record(full_path, relative, "json", text);
  // Size here is bytes, not characters: the on-disk size when file_size succeeds, else the length
  // of the bytes read.
  f.size = ec ? static_cast<long long>(bytes.size()) : static_cast<long long>(bytes_on_disk);
  // Lines read: a final line break does not start a further line.
  f.lines = static_cast<long long>(std::count(text.begin(), text.end(), '\n')) +
            ((!text.empty() && text.back() != '\n') ? 1 : 0);

  std::vector<std::string> keys;
  // Parsing uses the raw bytes. Only an object's keys are listed, so an array or scalar document
  // counts as valid with 0 top-level keys.
  bool valid = !bytes.starts_with("\xEF\xBB\xBF");  // a byte-order mark is not JSON
  if (valid) {
    try {
      const Json doc = parse_json(bytes);
      if (doc.is_object()) {
        for (const auto& item : doc.items()) keys.push_back(item.key());
      }
    } catch (const std::runtime_error&) {
      valid = false;
    }
  }
  f.summary = valid ? fmt::format("JSON file with {} top-level keys: {}", keys.size(), join(keys, 5))
                    : "Invalid JSON file";
  f.complexity_score = 0.1;
  return f;
}

std::optional<FileAnalysis> analyze_markdown_file(const fs::path& full_path, const std::string& relative) {
  std::string error;
  const auto text = read_source_text(full_path, error);
  if (!text) return std::nullopt;
  FileAnalysis f = text_record(full_path, relative, "markdown", *text);
  std::vector<std::string> headers;
  for (const auto& line : split_lines(*text)) {
    if (!text::trim(line).starts_with("#")) continue;
    // "#" marks come off both ends of the line as it stands, then blanks.
    const std::size_t first = line.find_first_not_of('#');
    std::string header;
    if (first != std::string::npos) {
      // last cannot be npos once first exists: "## Setup ##" yields "Setup", and a line of only
      // "#" marks leaves the header empty and skipped.
      const std::size_t last = line.find_last_not_of('#');
      header = text::trim(std::string_view(line).substr(first, last - first + 1));
    }
    if (!header.empty()) headers.push_back(std::move(header));
  }
  // The count covers every header while the listing shows only the first three.
  f.summary = fmt::format("Markdown documentation with {} sections: {}", headers.size(), join(headers, 3));
  f.complexity_score = 0.1;
  return f;
}

std::optional<FileAnalysis> analyze_text_file(const fs::path& full_path, const std::string& relative) {
  std::string error;
  const auto text = read_source_text(full_path, error);
  if (!text) return std::nullopt;
  FileAnalysis f = text_record(full_path, relative, "text", *text);
  f.summary = fmt::format("Text file with {} lines, {} characters", f.lines, f.size);
  f.complexity_score = 0.0;
  return f;
}

std::optional<FileAnalysis> analyze_file(const fs::path& full_path, const std::string& relative) {
  // Only the last extension is compared, lower-cased, so "A.PY" is Python and "x.tar.json" is
  // JSON.
  const std::string ext = text::lower(full_path.extension().string());
  if (ext == ".py") return analyze_python_file(full_path, relative);
  if (ext == ".yaml") return analyze_yaml_file(full_path, relative);
  if (ext == ".json") return analyze_json_file(full_path, relative);
  if (ext == ".md") return analyze_markdown_file(full_path, relative);
  return analyze_text_file(full_path, relative);
}

}  // namespace brivet::training
