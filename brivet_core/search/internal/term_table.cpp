#include "brivet_core/search/internal/term_table.h"

namespace brivet::search::internal {
namespace {

std::uint64_t hash_of(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string_view TermTable::text(std::uint32_t id) const {
  const std::size_t begin = offsets_[id];
  const std::size_t end = id + 1 < offsets_.size() ? offsets_[id + 1] : arena_.size();
  return std::string_view(arena_).substr(begin, end - begin);
}

std::size_t TermTable::slot_of(std::string_view term, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  while (slots_[slot] != 0 && text(slots_[slot] - 1) != term) slot = (slot + 1) & mask;
  return slot;
}

std::optional<std::uint32_t> TermTable::find(std::string_view term) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t id = slots_[slot_of(term, hash_of(term))];
  if (id == 0) return std::nullopt;
  return id - 1;
}

std::uint32_t TermTable::intern(std::string_view term) {
  if (slots_.empty() || (offsets_.size() + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t slot = slot_of(term, hash_of(term));
  if (slots_[slot] != 0) return slots_[slot] - 1;
  const auto id = static_cast<std::uint32_t>(offsets_.size());
  offsets_.push_back(static_cast<std::uint32_t>(arena_.size()));
  arena_.append(term);
  slots_[slot] = id + 1;
  return id;
}

void TermTable::grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  for (const std::uint32_t entry : old) {
    if (entry == 0) continue;
    const std::string_view t = text(entry - 1);
    slots_[slot_of(t, hash_of(t))] = entry;
  }
}

std::size_t TermTable::memory_bytes() const {
  return arena_.capacity() + offsets_.capacity() * sizeof(std::uint32_t) + slots_.capacity() * sizeof(std::uint32_t);
}

}  // namespace brivet::search::internal
