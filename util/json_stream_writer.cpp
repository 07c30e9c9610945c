/*
 * Streams one JSON object into an AtomicFileWriter through a text buffer that is written out each
 * time it reaches 1 MiB. start_member lays down the separator, indent and key of each top-level
 * member. member() adds a small value re-indented one level, and collection() fills an array or
 * object from a renderer, in chunks rendered in parallel and appended in index order. commit()
 * must come last: it closes the brace, writes the rest and puts the file in place.
 */
#include "util/json_stream_writer.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "util/atomic_file.h"
#include "util/parallel.h"

namespace brivet {
namespace {

constexpr std::size_t kItemsPerChunk = 4096;
constexpr std::size_t kBufferBytes = 1 << 20;

}  // namespace

// Re-indents an indented dump by adding depth*2 spaces after each newline, so at depth 1 the text
// {\n  "a": 1\n} becomes {\n    "a": 1\n  }; one-line text is returned unchanged.
std::string json_text_at_depth(const Json& value, int depth) {
  std::string text = dump_json(value);
  if (text.find('\n') == std::string::npos) return text;
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

std::string json_key_text(std::string_view key) {
  return Json(std::string(key)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

JsonDocumentWriter::JsonDocumentWriter(const std::filesystem::path& path)
    : file_(std::make_unique<AtomicFileWriter>(path)) {
  buffer_ = "{\n";
}

JsonDocumentWriter::~JsonDocumentWriter() = default;

void JsonDocumentWriter::start_member(std::string_view key) {
  if (!first_member_) buffer_ += ",\n";
  first_member_ = false;
  buffer_ += "  ";
  buffer_ += json_key_text(key);
  buffer_ += ": ";
}

void JsonDocumentWriter::flush_if_full() {
  if (buffer_.size() < kBufferBytes) return;
  file_->write(buffer_);
  buffer_.clear();
}

void JsonDocumentWriter::member(std::string_view key, const Json& value) {
  start_member(key);
  buffer_ += json_text_at_depth(value, 1);
  flush_if_full();
}

void JsonDocumentWriter::array_member(std::string_view key, std::size_t count, const ItemRenderer& render) {
  collection(key, false, count, render);
}

void JsonDocumentWriter::object_member(std::string_view key, std::size_t count, const ItemRenderer& render) {
  collection(key, true, count, render);
}

void JsonDocumentWriter::collection(std::string_view key, bool object, std::size_t count,
                                    const ItemRenderer& render) {
  start_member(key);
  if (count == 0) {
    buffer_ += object ? "{}" : "[]";
    return;
  }
  buffer_ += object ? "{\n" : "[\n";
  std::vector<std::string> texts;
  // Chunks bound memory: at most 4096 rendered texts are held at once, and texts keeps its storage
  // from one chunk to the next.
  for (std::size_t begin = 0; begin < count; begin += kItemsPerChunk) {
    const std::size_t n = std::min(kItemsPerChunk, count - begin);
    texts.assign(n, std::string());
    std::mutex failure_mutex;
    std::exception_ptr failure;
    // parallel_for must not see an exception, so each one is caught here and only the first is
    // kept, to be rethrown after the whole chunk has finished.
    parallel_for(n, [&](std::size_t k) {
      try {
        render(begin + k, texts[k]);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    for (std::size_t k = 0; k < n; ++k) {
      // Only the collection's very first item goes without a comma, across chunk boundaries as
      // well.
      if (begin + k > 0) buffer_ += ",\n";
      buffer_ += "    ";
      buffer_ += texts[k];
      flush_if_full();
    }
  }
  buffer_ += object ? "\n  }" : "\n  ]";
}

void JsonDocumentWriter::commit() {
  buffer_ += "\n}";
  file_->write(buffer_);
  buffer_.clear();
  file_->commit();
}

}  // namespace brivet
