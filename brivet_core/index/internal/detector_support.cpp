/*
 * Helpers shared by the project detectors: reading a file's text only when it lies inside the
 * project root, probing paths, listing root-level files by suffix, counting name endings over the
 * whole tree, and pulling capture groups out of regex matches. EndingCounts walks the tree lazily,
 * once, on the first count.
 */
#include "brivet_core/index/internal/detector_support.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "brivet_core/index/source_files.h"
#include "util/regex.h"

namespace brivet::detector {
namespace fs = std::filesystem;

// Throws rather than returning partial text, both when the path leaves the root and when the
// strict read fails.
std::string read_text(const fs::path& root, const fs::path& path) {
  if (!ProjectBounds(root).contains(path)) {
    throw std::runtime_error("'" + path.string() + "' leads outside the project root");
  }
  std::string error;
  auto text = read_source_text_strict(path, error);
  if (!text) throw std::runtime_error(error);
  return *text;
}

bool exists(const fs::path& root, const std::string& rel) {
  // Any filesystem error counts as "absent" instead of throwing.
  std::error_code ec;
  return fs::exists(root / rel, ec);
}

// Lists only direct entries of `dir`, sorted. A name must be longer than the ending, so a file
// named exactly ".toml" is skipped. Iteration stops quietly at the first error.
Strings root_files_ending_in(const fs::path& dir, std::string_view ending) {
  Strings names;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    if (name.size() > ending.size() && name.ends_with(ending) && it->is_regular_file(kind_ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Walks depth-first with an explicit stack and does not descend into symlinked directories.
// Directories' names are counted too, and a name matching several suffixes counts once for each.
std::vector<std::size_t> count_name_endings(const fs::path& root, const Strings& suffixes) {
  std::vector<std::size_t> counts(suffixes.size(), 0);
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      for (std::size_t i = 0; i < suffixes.size(); ++i) {
        if (name.ends_with(suffixes[i])) ++counts[i];
      }
      std::error_code kind_ec;
      if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) pending.push_back(it->path());
    }
  }
  return counts;
}

EndingCounts::EndingCounts(fs::path root, Strings all_endings) : root_(std::move(root)), all_(std::move(all_endings)) {}

std::size_t EndingCounts::count(const Strings& endings) {
  // The first call counts every ending given to the constructor. Asking later for an ending
  // outside that list is a logic error.
  if (!counts_) {
    const auto numbers = count_name_endings(root_, all_);
    counts_.emplace();
    for (std::size_t i = 0; i < all_.size(); ++i) (*counts_)[all_[i]] = numbers[i];
  }
  std::size_t total = 0;
  for (const auto& e : endings) {
    const auto it = counts_->find(e);
    if (it == counts_->end()) throw std::logic_error("ending not counted: " + e);
    total += it->second;
  }
  return total;
}

bool contains(const Strings& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

Strings first_dependencies(const Strings& all) {
  // Keeps at most kMaxDependencies entries, in their original order.
  return Strings(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), kMaxDependencies)));
}

std::optional<std::string> first_group(const Regex& regex, std::string_view text) {
  auto m = regex.search(text);
  if (!m) return std::nullopt;
  return m->str(1);
}

Strings all_first_groups(const Regex& regex, std::string_view text) {
  Strings out;
  for (const auto& m : regex.find_all(text)) {
    std::string value = m.str(1);
    // Drops repeats and keeps first-seen order.
    if (!contains(out, value)) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace brivet::detector
