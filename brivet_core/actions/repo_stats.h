// The get_repo_stats action's report on the served project: files and lines
// per language from the code index (brought up to date first), the project
// type from the project detector, the size of the project's files on disk
// without the system's own data (own_data_paths()), and the project's own
// top-level folders as its components. Blocking (walks the tree, may build
// the index); safe to call from several threads. Failures come back as text.
#pragma once

#include <filesystem>
#include <string>

#include "brivet_core/index/file_record.h"
#include "brivet_core/index/project_detector.h"

namespace brivet {

// The report for these figures, without touching the disk.
std::string repo_stats_text(const std::filesystem::path& root, const FileRecords& records,
                            const ProjectProfile& profile, std::uintmax_t project_bytes);

// Bytes of the regular files under `root`, without the system's own data
// and without entries that lead outside the root.
std::uintmax_t project_bytes(const std::filesystem::path& root);

}  // namespace brivet
