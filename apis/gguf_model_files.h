// Finding the GGUF model file to load: in a local path (a .gguf file or a
// folder holding some) or among a hub repository's files, chosen by the
// quantization setting:
//   "4bit"          Q4_K_M, else another 4-bit kind (Q4_K_S, Q4_0, IQ4_XS, ...)
//   "8bit"          Q8_0
//   anything else   F16, BF16 or F32
// and, when no file is of the wanted kind, the smallest file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brivet {

struct ModelFileCandidate {
  std::string name;  // file name or repository path
  std::uint64_t size = 0;
};

struct ModelFileChoice {
  std::size_t index = 0;  // into the candidates
  bool wanted_kind = false;  // false: the smallest file, no file was of the wanted kind
};

bool is_gguf_name(const std::string& name);

// The candidate to load for `quantization` ("" or "none" for none); nullopt
// when there is no candidate. Candidates whose names do not end in ".gguf"
// are ignored, and so are the later parts of a split model.
std::optional<ModelFileChoice> choose_model_file(const std::vector<ModelFileCandidate>& candidates,
                                                 const std::string& quantization);

// `local_path` itself when it is a .gguf file; else the chosen .gguf file of
// the folder `local_path`; nullopt when neither.
std::optional<std::filesystem::path> find_local_model_file(const std::filesystem::path& local_path,
                                                          const std::string& quantization);

}  // namespace brivet
