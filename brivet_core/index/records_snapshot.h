// A compact binary copy of an index's file records, kept beside the index
// file ("index.records.bin" next to "index.json") so that a new process
// loads them in milliseconds instead of parsing the JSON document. It holds
// the index file's stamp (inode, size, modification time): a snapshot whose
// stamp differs from the index file beside it is stale, and one that cannot
// be read whole is damaged; either is ignored (the JSON document is read)
// and written again from it. Plain functions, safe from any thread on
// different files; failures come back as values or exceptions as stated.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "brivet_core/index/built_index.h"

namespace brivet {

std::filesystem::path records_snapshot_file(const std::filesystem::path& index_file);

// Writes the snapshot of `index` for the index file as it is on disk now
// (temporary file, then rename). Throws std::runtime_error on failure.
void write_records_snapshot(const std::filesystem::path& index_file, const BuiltIndex& index);

// The index as the snapshot holds it; nullopt when there is none, when it
// is stale or damaged (`why` then says which, when given).
std::optional<BuiltIndex> read_records_snapshot(const std::filesystem::path& index_file,
                                                std::string* why = nullptr);

}  // namespace brivet
