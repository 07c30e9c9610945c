/*
 * Interns term texts into one arena and gives them dense ids, through an open-addressing table
 * with linear probing. Ids are handed out in order, so an id's text runs from its offset to the
 * next id's offset. intern() grows the table before it would pass three quarters full, so a probe
 * always reaches the term or an empty slot.
 */
#include "brivet_core/search/internal/term_table.h"

#include <functional>

namespace brivet::search::internal {
namespace {

std::uint64_t hash_of(std::string_view s) { return std::hash<std::string_view>{}(s); }

// A slot holds the id + 1 (0: empty) and the hash's high half, compared
// before the text.
std::uint64_t slot_entry(std::uint32_t id, std::uint64_t hash) { return (hash & 0xffffffff00000000ull) | (id + 1ull); }
// An empty entry would give UINT32_MAX, so callers test for 0 first.
std::uint32_t id_in(std::uint64_t entry) { return static_cast<std::uint32_t>(entry) - 1; }

}  // namespace

std::string_view TermTable::text(std::uint32_t id) const {
  const std::size_t begin = offsets_[id];
  // The last id's text runs to the arena's end.
  const std::size_t end = id + 1 < offsets_.size() ? offsets_[id + 1] : arena_.size();
  return std::string_view(arena_).substr(begin, end - begin);
}

std::size_t TermTable::slot_of(std::string_view term, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = hash & 0xffffffff00000000ull;
  // The low bits pick the first slot (the size is a power of two); the high 32 bits, kept in the
  // entry, rule out most slots before any text is compared. Returns the term's slot or the first
  // empty one.
  std::size_t slot = hash & mask;
  while (slots_[slot] != 0 && ((slots_[slot] & 0xffffffff00000000ull) != tag || text(id_in(slots_[slot])) != term)) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

std::optional<std::uint32_t> TermTable::find(std::string_view term) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t entry = slots_[slot_of(term, hash_of(term))];
  if (entry == 0) return std::nullopt;
  return id_in(entry);
}

std::uint32_t TermTable::intern(std::string_view term) {
  // With 256 slots, the 193rd term grows the table to 512: the table never holds more than 192
  // terms in 256 slots.
  if (slots_.empty() || (offsets_.size() + 1) * 4 > slots_.size() * 3) grow();
  const std::uint64_t hash = hash_of(term);
  const std::size_t slot = slot_of(term, hash);
  // A known term: nothing is appended.
  if (slots_[slot] != 0) return id_in(slots_[slot]);
  const auto id = static_cast<std::uint32_t>(offsets_.size());
  offsets_.push_back(static_cast<std::uint32_t>(arena_.size()));
  arena_.append(term);
  slots_[slot] = slot_entry(id, hash);
  return id;
}

void TermTable::reserve(std::size_t terms, std::size_t bytes) {
  arena_.reserve(bytes);
  offsets_.reserve(terms);
  // For 1000 terms, 256 doubles to 2048 (4000 > 1024 * 3 but not > 2048 * 3); the table never
  // shrinks.
  std::size_t slots = slots_.empty() ? 256 : slots_.size();
  while (terms * 4 > slots * 3) slots *= 2;
  if (slots != slots_.size()) rehash(slots);
}

void TermTable::grow() { rehash(slots_.empty() ? 256 : slots_.size() * 2); }

void TermTable::rehash(std::size_t slots) {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(slots, 0);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t entry : old) {
    if (entry == 0) continue;
    // Entries hold only the hash's high half, so each text is hashed again for its new first slot.
    std::size_t slot = hash_of(text(id_in(entry))) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = entry;
  }
}

std::size_t TermTable::memory_bytes() const {
  // Capacities, not sizes: the bytes held, used or not.
  return arena_.capacity() + offsets_.capacity() * sizeof(std::uint32_t) + slots_.capacity() * sizeof(std::uint64_t);
}

}  // namespace brivet::search::internal
