#include "util/json_text_writer.h"

#include "util/json_io.h"

namespace brivet {

void append_json_string(std::string& out, std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

void JsonTextWriter::newline(int depth) {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void JsonTextWriter::item_start() {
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
