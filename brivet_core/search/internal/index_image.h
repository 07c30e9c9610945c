// Internal to the search library. Do not include from outside search/.
// An image of the search index kept beside the code index
// ("brivet/search.index.bin"), so that a new process (a command, a server
// starting again) reads the index instead of reading every file for its
// words again. A file's part of the image is reused only while its record
// and the file itself (size, modification time) are what they were; the
// rest is indexed again by the next sync.
#pragma once

#include <filesystem>
#include <optional>

#include "brivet_core/index/file_record.h"
#include "brivet_core/search/internal/index_impl.h"

namespace brivet::search::internal {

std::filesystem::path index_image_file(const std::filesystem::path& root);

// Writes the image of `ix` (its live documents, numbered again in order)
// through a temporary file. Throws std::runtime_error on failure.
void write_index_image(const IndexImpl& ix, const std::filesystem::path& file);

// Fills the empty `ix` from the image in `file` with the files it can
// reuse: those whose record in `records` and whose file under `root` still
// bear the image's stamp. Returns those records; nullopt (and `ix` left
// empty) when there is no image or it is damaged or of another version.
std::optional<FileRecords> read_index_image(const std::filesystem::path& file, const FileRecords& records,
                                            const std::filesystem::path& root, IndexImpl& ix);

}  // namespace brivet::search::internal
