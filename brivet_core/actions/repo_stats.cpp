/*
 * Builds the text of the get_repo_stats action. It refreshes the code index synchronously and
 * takes its file records, reading them from the refreshed document when the refresh hands back
 * none. It tallies files and lines per language and per top-level folder, and adds the detected
 * project profile and the project's size on disk. repo_stats_text only formats what it is given,
 * while project_bytes walks the tree itself. get_repo_stats catches any exception and returns it
 * as text.
 */
#include "brivet_core/actions/repo_stats.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "brivet_core/actions/ctas.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/index/index_refresh.h"
#include "brivet_core/index/source_files.h"
#include "util/log.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("mini_rag.ctas");
constexpr std::size_t kMaxComponents = 12;

// The language's name for people; TypeScript told apart by its extension.
std::string language_label(const FileRecord& record) {
  static const std::map<std::string, std::string> names = {
      {"python", "Python"}, {"javascript", "JavaScript"}, {"typescript", "TypeScript"}, {"go", "Go"},
      {"rust", "Rust"},     {"java", "Java"},             {"cpp", "C++"},               {"c", "C"},
      {"ruby", "Ruby"},     {"php", "PHP"},               {"csharp", "C#"},             {"swift", "Swift"},
      {"kotlin", "Kotlin"}, {"config", "Configuration"},  {"documentation", "Documentation"}};
  // A record indexed as javascript whose path ends in .ts, .tsx, .mts or .cts is labelled
  // TypeScript; any other language missing from the map keeps its own name with the first letter
  // raised ("elixir" -> "Elixir"), and an empty one becomes "Other".
  if (record.language == "javascript") {
    const std::string& p = record.relative_path;
    for (const char* ext : {".ts", ".tsx", ".mts", ".cts"}) {
      if (p.ends_with(ext)) return "TypeScript";
    }
  }
  const auto it = names.find(record.language);
  if (it != names.end()) return it->second;
  if (record.language.empty()) return "Other";
  std::string out = record.language;
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string project_label(const ProjectProfile& profile) {
  static const std::map<std::string, std::string> names = {
      {"javascript", "JavaScript"}, {"typescript", "TypeScript"}, {"python", "Python"}, {"go", "Go"},
      {"rust", "Rust"},             {"java", "Java"},             {"kotlin", "Kotlin"}, {"cpp", "C++"},
      {"c", "C"},                   {"csharp", "C#"},             {"fsharp", "F#"},     {"ruby", "Ruby"},
      {"php", "PHP"},               {"swift", "Swift"},           {"elixir", "Elixir"}, {"scala", "Scala"},
      {"dart", "Dart"}};
  const auto it = names.find(profile.language);
  // With name "demo", language "python", framework "Flask" and is_monorepo set, the label is "demo
  // (Python project, Flask, monorepo)"; a framework that is present but empty adds nothing.
  std::string kind = it != names.end() ? it->second + " project" : "project of unknown type";
  if (profile.framework && !profile.framework->empty()) kind += ", " + *profile.framework;
  if (profile.is_monorepo) kind += ", monorepo";
  return profile.name.empty() ? kind : fmt::format("{} ({})", profile.name, kind);
}

struct Tally {
  std::size_t files = 0;
  long long lines = 0;
  void add(const FileRecord& r) {
    ++files;
    // A negative line count adds zero lines, though the file is still counted.
    lines += std::max(r.line_count, 0);
  }
};

// Largest first, then by name.
template <typename Map>
std::vector<std::pair<std::string, Tally>> ranked(const Map& tallies) {
  std::vector<std::pair<std::string, Tally>> out(tallies.begin(), tallies.end());
  // The input comes from a std::map in key order, and the sort is stable, so folders or languages
  // with equal file counts stay alphabetical; line counts never break a tie.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.files > b.second.files; });
  return out;
}

std::string plural(std::size_t n, const char* one, const char* many) { return fmt::format("{} {}", n, n == 1 ? one : many); }

bool is_own_data(const fs::path& relative) {
  // Only the first component of the relative path is compared, so a folder with an own-data name
  // deeper in the tree is still counted.
  const std::string first = relative.begin() == relative.end() ? "" : relative.begin()->string();
  const auto& own = own_data_paths();
  return std::find(own.begin(), own.end(), first) != own.end();
}

}  // namespace

std::string repo_stats_text(const fs::path& root, const FileRecords& records, const ProjectProfile& profile,
                            std::uintmax_t bytes) {
  Tally total;
  std::map<std::string, Tally> by_language;
  std::map<std::string, Tally> by_folder;  // "" for files at the top level
  for (const auto& record : records) {
    // Null entries in the records are skipped and count toward nothing.
    if (!record) continue;
    total.add(*record);
    by_language[language_label(*record)].add(*record);
    const std::string& path = record->relative_path;
    const auto slash = path.find('/');
    // The folder key keeps its slash ("src/app.py" -> "src/"); a file with no slash goes under "",
    // shown as "(top level)".
    by_folder[slash == std::string::npos ? "" : path.substr(0, slash + 1)].add(*record);
  }
  std::string out = fmt::format("Repository Statistics:\n📁 Location: {}\n🧭 Project: {}\n", root.string(),
                                project_label(profile));
  if (!profile.build_files.empty()) out += fmt::format("🔧 Build files: {}\n", fmt::join(profile.build_files, ", "));
  // The size line below is written even when the index is empty; by_folder is then empty too, so
  // the components section is left out.
  if (records.empty()) {
    out += "📄 Files: none in the code index (no source, documentation or configuration files found)\n";
  } else {
    out += fmt::format("📄 Files: {} indexed, {} lines\n", total.files, total.lines);
    for (const auto& [language, t] : ranked(by_language)) {
      out += fmt::format("  - {}: {}, {} lines\n", language, plural(t.files, "file", "files"), t.lines);
    }
  }
  // Bytes are divided by 1048576, so 5242880 bytes reads "5.0 MB".
  out += fmt::format("💾 Total size: {:.1f} MB (without Brivet's own data)", static_cast<double>(bytes) / 1048576.0);
  if (by_folder.empty()) return out;
  out += "\n\nComponents (top-level folders):";
  const auto folders = ranked(by_folder);
  std::size_t shown = 0;
  for (const auto& [folder, t] : folders) {
    // At most kMaxComponents folders are listed: with 15 folders, 12 lines appear followed by "…
    // and 3 more".
    if (shown == kMaxComponents) break;
    out += fmt::format("\n- {}: {}, {} lines", folder.empty() ? "(top level)" : folder, plural(t.files, "file", "files"),
                       t.lines);
    ++shown;
  }
  if (folders.size() > shown) out += fmt::format("\n- … and {} more", folders.size() - shown);
  return out;
}

std::uintmax_t project_bytes(const fs::path& root) {
  const ProjectBounds bounds(root);
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // At depth 0 only, an entry whose name is one of own_data_paths is skipped along with
    // everything beneath it.
    if (it.depth() == 0 && is_own_data(it->path().lexically_relative(root))) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code link_ec;
    // A symbolic link that the project bounds do not admit is skipped; an admitted link to a file
    // adds its target's size, since is_regular_file follows links.
    if (it->is_symlink(link_ec) && !bounds.admits(it->path())) continue;
    std::error_code fec;
    if (it->is_regular_file(fec)) bytes += it->file_size(fec);
  }
  // An error from opening or advancing the walk ends it and becomes an exception, which
  // get_repo_stats turns into its error text.
  if (ec) throw std::runtime_error(ec.message() + ": '" + root.string() + "'");
  return bytes;
}

std::string get_repo_stats() {
  try {
    const fs::path root = cta_project_root();
    // The index as the project is now, so the figures never depend on when
    // a background write last finished.
    // A write this process has begun is finished first, so that an unchanged
    // project is not written again here.
    IndexRefresher::wait_for_all_writes();
    CodebaseIndexer indexer(root);
    IndexRefresher::Outcome outcome = IndexRefresher::for_root(root)->refresh(
        indexer, /*force_rebuild=*/false, /*fill_indexer=*/false, /*write_in_background=*/false);
    FileRecords records = std::move(outcome.records);
    // When the document's records cannot be read either, records stay empty and the text reports
    // no files in the code index.
    if (records.empty() && outcome.document) {
      if (auto from_document = CodebaseIndexer::file_records(*outcome.document)) records = std::move(*from_document);
    }
    // When detection fails, the profile's language is "unknown", which shows as "project of
    // unknown type".
    const ProjectProfile profile = detected_profile(root, "for the repository statistics");
    return repo_stats_text(root, records, profile, project_bytes(root));
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Error getting repo stats: {}", e.what()));
    // The failure is returned as the action's result text, not rethrown, as every action does.
    return fmt::format("Error getting repository statistics: {}", e.what());
  }
}

}  // namespace brivet
