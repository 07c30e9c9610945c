/*
 * Writes JSON text straight into a caller's string in the indented layout, escaping ASCII strings
 * itself and handing any other text to the Json dump. items_ holds an item count per open
 * container, and after_key_ marks that the next value belongs on its key's line; together they
 * decide the comma and indentation before each item and whether a closing bracket goes on a line
 * of its own.
 */
#include "util/json_text_writer.h"

#include <array>

#include "util/json_io.h"

namespace brivet {

namespace {

// What a byte needs in a JSON string: nothing, an escape, or the dump's
// UTF-8 handling.
enum ByteClass : unsigned char { kPlain, kEscape, kNonAscii };

// Built once at compile time: bytes from 0x80 up need the dump, while control bytes, 0x7F, the
// quote and the backslash need an escape.
constexpr auto kByteClass = [] {
  std::array<ByteClass, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= 0x80 ? kNonAscii : (c < 0x20 || c == 0x7F || c == '"' || c == '\\') ? kEscape : kPlain;
  }
  return t;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // ASCII text is escaped here as the Json dump escapes it; text with other
  // bytes goes through the dump itself (UTF-8 checks, \u escapes).
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out += '"';
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    const ByteClass c = kByteClass[u];
    if (c == kPlain) continue;
    if (c == kNonAscii) {
      // Cuts back to where this string began, dropping the opening quote and any escapes already
      // added, so the dump alone produces the whole literal.
      out.resize(start);
      out += Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
      return;
    }
    out.append(text, plain_from, i - plain_from);
    plain_from = i + 1;
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
  }
  out.append(text, plain_from, std::string_view::npos);
  out += '"';
}

void JsonTextWriter::newline(int depth) {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void JsonTextWriter::item_start() {
  // A value after key() stays on the key's line. Otherwise each item after the first gets a comma,
  // and each item starts a new line one level deeper than its container.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (items_.empty()) return;  // the top value
  if (items_.back()++ > 0) out_ += ',';
  newline(depth_ + static_cast<int>(items_.size()));
}

void JsonTextWriter::open(char bracket) {
  item_start();
  out_ += bracket;
  items_.push_back(0);
}

void JsonTextWriter::close(char bracket) {
  const int items = items_.back();
  items_.pop_back();
  // A container with no items closes on the same line, giving {} or [].
  if (items > 0) newline(depth_ + static_cast<int>(items_.size()));
  out_ += bracket;
}

JsonTextWriter& JsonTextWriter::key(std::string_view name) {
  item_start();
  append_json_string(out_, name);
  out_ += ": ";
  after_key_ = true;
  return *this;
}

void JsonTextWriter::value(std::string_view text) {
  item_start();
  append_json_string(out_, text);
}

void JsonTextWriter::value(long long number) {
  item_start();
  out_ += std::to_string(number);
}

void JsonTextWriter::null() {
  item_start();
  out_ += "null";
}

}  // namespace brivet
