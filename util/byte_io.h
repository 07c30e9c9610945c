// Plain binary encoding for the caches Brivet keeps beside its index files:
// numbers in the machine's own byte order, strings and lists prefixed by
// their length. The reader checks every length against what is left, so a
// damaged or cut file makes it throw std::runtime_error, never read past
// the end or allocate by a hostile count.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brivet {

class ByteWriter {
 public:
  template <typename T>
  void put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void u64(std::uint64_t v) { put(v); }
  void i64(std::int64_t v) { put(v); }
  void u8(std::uint8_t v) { put(v); }
  void str(std::string_view s) {
    u64(s.size());
    bytes_.append(s);
  }
  void strings(const std::vector<std::string>& list) {
    u64(list.size());
    for (const auto& s : list) str(s);
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  template <typename T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    if (static_cast<std::size_t>(end_ - p_) < sizeof v) throw std::runtime_error("truncated");
    std::memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
    return v;
  }
  std::uint64_t u64() { return get<std::uint64_t>(); }
  std::int64_t i64() { return get<std::int64_t>(); }
  std::uint8_t u8() { return get<std::uint8_t>(); }
  std::string_view view() {
    const std::uint64_t n = u64();
    if (n > left()) throw std::runtime_error("truncated");
    const std::string_view s(p_, n);
    p_ += n;
    return s;
  }
  std::string str() { return std::string(view()); }
  std::vector<std::string> strings() {
    const std::uint64_t n = count(8);
    std::vector<std::string> out;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(str());
    return out;
  }
  // A count of items that each take at least `item_bytes` bytes.
  std::uint64_t count(std::uint64_t item_bytes = 1) {
    const std::uint64_t n = u64();
    if (n > left() / item_bytes) throw std::runtime_error("bad count");
    return n;
  }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  bool done() const { return p_ == end_; }
  // The unread bytes.
  std::string_view rest() const { return {p_, left()}; }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace brivet
