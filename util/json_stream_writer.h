// Writes a large JSON object document in the system's format (the text
// dump_json gives: two-space indentation, \u escapes) without holding its
// whole text or tree. Top-level members come one by one; a large array or
// object member comes as a number of items whose texts are rendered in
// chunks on all cores, then written in order. The file is replaced only by
// commit() (AtomicFileWriter): never half a file. One thread drives a writer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/json_io.h"

namespace brivet {

class AtomicFileWriter;

// Text of `value` as it appears `depth` levels deep in an indented dump.
std::string json_text_at_depth(const Json& value, int depth);
// A key or string as JSON text ("name", with the escapes of dump_json).
std::string json_key_text(std::string_view key);

class JsonDocumentWriter {
 public:
  // Appends the text of item i of a collection member as it appears at
  // depth 2 (an object's item: key text, ": ", value text). Called on
  // several threads at once, each with its own i.
  using ItemRenderer = std::function<void(std::size_t i, std::string& out)>;

  explicit JsonDocumentWriter(const std::filesystem::path& path);
  ~JsonDocumentWriter();

  // A member with a small value.
  void member(std::string_view key, const Json& value);
  // A member that is an array (or object) of `count` items.
  void array_member(std::string_view key, std::size_t count, const ItemRenderer& render);
  void object_member(std::string_view key, std::size_t count, const ItemRenderer& render);
  // Ends the document and puts the file in place.
  void commit();

 private:
  void start_member(std::string_view key);
  void collection(std::string_view key, bool object, std::size_t count, const ItemRenderer& render);
  void flush_if_full();

  std::unique_ptr<AtomicFileWriter> file_;
  std::string buffer_;
  bool first_member_ = true;
};

}  // namespace brivet
