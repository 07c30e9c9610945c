/*
 * Picks one GGUF model file from a list of names and sizes according to the quantization setting,
 * and applies that choice to a local file or folder. choose_model_file drops names that are not
 * .gguf and the later parts of split models. It then walks wanted_kinds tier by tier, and each
 * kind within a tier in order, matching names with has_kind; the first kind that matches any file
 * wins with its smallest file. When nothing matches, the smallest usable file is returned with
 * wanted_kind false. find_local_model_file builds the candidate list from one folder level and
 * joins the chosen name back onto the folder.
 */
#include "apis/gguf_model_files.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace brivet {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Only letters and digits count, so '_', '-' and '.' end a word: "q4_k" is found as a word in
// "m-q4_k_m.gguf", and "q4_0" in "m-q4_0_4_4.gguf".
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether the file name (not its folders) carries `kind` as a separate word:
// "model-Q4_K_M.gguf" has "q4_k_m"; "model-BF16.gguf" has "bf16", not "f16".
bool has_kind(const std::string& name, const std::string& kind) {
  const std::string base = lower(name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1));
  // Every occurrence is tried, not only the first, so "xq4_0-q4_0.gguf" still matches "q4_0" at
  // its second place.
  for (std::size_t at = base.find(kind); at != std::string::npos; at = base.find(kind, at + 1)) {
    const bool start = at == 0 || !is_word_char(base[at - 1]);
    const std::size_t end = at + kind.size();
    const bool stop = end >= base.size() || !is_word_char(base[end]);
    if (start && stop) return true;
  }
  return false;
}

bool is_later_split_part(const std::string& name) {
  // Matches endings like "-00002-of-00003.gguf"; only part 00001 is kept, so a split model is
  // chosen by its first part.
  static const std::regex split(R"(-(\d{5})-of-\d{5}\.gguf$)", std::regex::icase);
  std::smatch m;
  return std::regex_search(name, m, split) && m[1].str() != "00001";
}

std::vector<std::vector<std::string>> wanted_kinds(const std::string& quantization) {
  if (quantization == "4bit") {
    return {{"q4_k_m"}, {"q4_k_s", "q4_k_l", "q4_k", "q4_0", "q4_1", "iq4_xs", "iq4_nl", "q4_0_4_4", "mxfp4"}};
  }
  if (quantization == "8bit") return {{"q8_0"}};
  // Any other setting, "" and "none" included, asks for an unquantized kind, f16 first.
  return {{"f16", "bf16", "f32"}};
}

}  // namespace

bool is_gguf_name(const std::string& name) {
  // The name needs more than five characters, so ".gguf" alone is not a model name; the suffix is
  // compared without regard to case.
  return name.size() > 5 && lower(name.substr(name.size() - 5)) == ".gguf";
}

std::optional<ModelFileChoice> choose_model_file(const std::vector<ModelFileCandidate>& candidates,
                                                 const std::string& quantization) {
  std::vector<std::size_t> usable;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (is_gguf_name(candidates[i].name) && !is_later_split_part(candidates[i].name)) usable.push_back(i);
  }
  if (usable.empty()) return std::nullopt;
  // The smallest, then the first name, so that the choice does not depend on order.
  auto better = [&](std::size_t a, std::size_t b) {
    return candidates[a].size != candidates[b].size ? candidates[a].size < candidates[b].size
                                                    : candidates[a].name < candidates[b].name;
  };
  for (const auto& tier : wanted_kinds(quantization)) {
    std::optional<std::size_t> best;
    // best is set only by the current kind, because a match returns at once, so kind order within
    // a tier is its priority and size only breaks ties inside one kind.
    for (const auto& kind : tier) {
      for (std::size_t i : usable) {
        if (has_kind(candidates[i].name, kind) && (!best || better(i, *best))) best = i;
      }
      if (best) return ModelFileChoice{*best, true};
    }
  }
  // Fallback: the smallest usable file, with ties broken by name, flagged as not of the wanted
  // kind.
  return ModelFileChoice{*std::min_element(usable.begin(), usable.end(), better), false};
}

std::optional<std::filesystem::path> find_local_model_file(const std::filesystem::path& local_path,
                                                          const std::string& quantization) {
  std::error_code ec;
  // A regular file is taken as is when it is named .gguf; a folder is read one level deep, without
  // its subfolders.
  if (local_path.empty()) return std::nullopt;
  if (std::filesystem::is_regular_file(local_path, ec)) {
    if (is_gguf_name(local_path.filename().string())) return local_path;
    return std::nullopt;
  }
  if (!std::filesystem::is_directory(local_path, ec)) return std::nullopt;
  std::vector<ModelFileCandidate> candidates;
  for (const auto& entry : std::filesystem::directory_iterator(local_path, ec)) {
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec)) continue;
    candidates.push_back({entry.path().filename().string(), entry.file_size(entry_ec)});
  }
  const auto choice = choose_model_file(candidates, quantization);
  if (!choice) return std::nullopt;
  return local_path / candidates[choice->index].name;
}

}  // namespace brivet
