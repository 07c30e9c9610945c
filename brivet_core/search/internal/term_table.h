// Internal to the search library. Do not include from outside search/.
// Term texts kept in one arena with an open-addressing table of ids, so that
// a million distinct terms do not cost a million heap strings. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivet::search::internal {

class TermTable {
 public:
  // The id of `term`, added when new.
  std::uint32_t intern(std::string_view term);
  // The id of `term`, or nullopt when it was never added.
  std::optional<std::uint32_t> find(std::string_view term) const;
  std::string_view text(std::uint32_t id) const;
  // Room for `terms` terms of `bytes` bytes in all, made at once.
  void reserve(std::size_t terms, std::size_t bytes);
  std::size_t size() const { return offsets_.size(); }
  std::size_t memory_bytes() const;

 private:
  std::size_t slot_of(std::string_view term, std::uint64_t hash) const;
  void grow();
  void rehash(std::size_t slots);  // a power of two

  std::string arena_;
  std::vector<std::uint32_t> offsets_;  // id -> start in arena_; the next id's start ends it
  std::vector<std::uint64_t> slots_;    // the hash's high half and id + 1; 0 for an empty slot
};

}  // namespace brivet::search::internal
