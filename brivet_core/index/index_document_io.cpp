/*
 * Parses index JSON into an insertion-ordered document and writes it back out as indented text. A
 * SAX builder appends each object member straight to the object's underlying member vector. It
 * tracks keys with a linear scan for small objects and a hash once an object is large, so a
 * repeated key reuses its existing slot. The writer dumps every element of the top-level
 * collections on worker threads, then joins the pieces into the two-space layout by hand. The
 * write goes through write_file_atomic.
 */
#include "brivet_core/index/index_document_io.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/atomic_file.h"
#include "util/json_stream_writer.h"
#include "util/text.h"

namespace brivet {
namespace {

using Members = std::vector<Json::object_t::value_type>;

// Builds the document from parser events. Object members are appended to
// the object's vector directly; a hash of the keys (made once an object
// grows past a few members) catches repeated keys.
class DocumentBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Every scalar event goes through value(), which puts it at the root, at the end of the open
  // array, or into the slot chosen by the last key.
  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(number_integer_t v) { return value(v); }
  bool number_unsigned(number_unsigned_t v) { return value(v); }
  bool number_float(number_float_t v, const string_t&) { return value(v); }
  bool string(string_t& v) { return value(std::move(v)); }
  bool binary(binary_t& v) { return value(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    open(Json::object());
    return true;
  }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    // object_t is used as the vector of key/value pairs it is built on, so members can be scanned
    // and appended without the object's own per-key lookup.
    Members& members = static_cast<Members&>(f.container->get_ref<Json::object_t&>());
    // Below eight members a linear scan is cheap. When the eighth key arrives, the hash is filled
    // from the members so far and is kept in step by the emplace further down.
    if (!f.keys && members.size() >= 8) {
      f.keys = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) f.keys->emplace(members[i].first, i);
    }
    // existing stays equal to size when the key is new. Repeated keys never enter the vector, so
    // at most one member can match.
    std::size_t existing = members.size();
    if (f.keys) {
      if (auto it = f.keys->find(k); it != f.keys->end()) existing = it->second;
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == k) existing = i;
      }
    }
    if (existing == members.size()) {
      if (f.keys) f.keys->emplace(k, members.size());
      members.emplace_back(std::move(k), nullptr);
    }
    // The slot pointer stays valid until this object's vector grows, which happens only at its
    // next key, after this member's value (and any nested container) is complete.
    f.slot = &members[existing].second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open(Json::array());
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Drops the library's bracketed exception-id prefix, so the message starts at the position text.
  // Throwing here ends sax_parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    const auto pos = what.find("] ");
    throw std::runtime_error(pos == std::string::npos ? what : what.substr(pos + 2));
  }

  // Valid only after sax_parse has finished; moves the document out.
  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json* container;
    Json* slot = nullptr;  // objects: the member the next value goes to
    // Null until the object reaches eight members.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> keys;
  };

  template <typename V>
  Json* place(V&& v) {
    // An empty stack means this value is the whole document: a top-level scalar, or the outermost
    // container.
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.container->is_array()) {
      auto& items = f.container->get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *f.slot = Json(std::forward<V>(v));
    return f.slot;
  }
  template <typename V>
  bool value(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  // The empty container is placed in its parent first, and the new frame points at it. The parent
  // does not grow until this child's end event pops the frame, so the pointer stays valid.
  void open(Json empty) { stack_.push_back(Frame{place(std::move(empty)), nullptr, nullptr}); }

  Json root_;
  std::vector<Frame> stack_;
};

// Dumps many values on all cores; results keep their order.
std::vector<std::string> dump_all(const std::vector<const Json*>& values, int depth) {
  std::vector<std::string> out(values.size());
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // One worker per 64 values, capped at the core count. For example, 100 values on 8 cores gives
  // 100/64+1 = 2 workers, and 0 values gives 1 worker with no iterations.
  const std::size_t workers = std::min<std::size_t>(cores, values.size() / 64 + 1);
  auto run = [&](std::size_t w) {
    // Worker w takes indices w, w+workers, …; each writes only its own out slots, so no lock is
    // needed.
    for (std::size_t i = w; i < values.size(); i += workers) out[i] = json_text_at_depth(*values[i], depth);
  };
  std::vector<std::thread> pool;
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(run, w);
  // The calling thread acts as worker 0 instead of idling until the join.
  run(0);
  for (auto& t : pool) t.join();
  return out;
}

// Quotes a key with ASCII-only escaping; invalid UTF-8 is replaced instead of throwing.
std::string key_text(const std::string& key) { return Json(key).dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace

Json read_index_document(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  std::string text = std::move(buf).str();
  // Invalid UTF-8 is repaired before parsing, so the parser does not reject the file for it.
  if (!text::is_valid_utf8(text)) text = text::repair_utf8(text);
  DocumentBuilder builder;
  Json::sax_parse(text, &builder);
  return builder.take();
}

std::string dump_index_document(const Json& doc) {
  // A non-object or an empty object has no top-level collections to split.
  if (!doc.is_object() || doc.empty()) return dump_json(doc);
  // Members of the top-level arrays and objects are dumped in parallel, at
  // depth 2, then joined the way the indented dump joins them.
  std::vector<const Json*> pieces;
  for (const auto& [key, member] : doc.items()) {
    if ((member.is_array() || member.is_object()) && !member.empty()) {
      // Pieces are collected in the same member and item order as the join loop below, which
      // consumes them through next.
      for (const auto& item : member) pieces.push_back(&item);
    }
  }
  // Depth 2 because these items sit at four spaces of indentation inside their top-level member.
  const std::vector<std::string> dumped = dump_all(pieces, 2);
  std::size_t size = 0;
  // Eight extra bytes per piece cover the indentation and separator; the 4096 added below is slack
  // for keys and scalar members.
  for (const auto& d : dumped) size += d.size() + 8;
  std::string out;
  out.reserve(size + 4096);
  out += "{\n";
  std::size_t next = 0;
  bool first_member = true;
  for (const auto& [key, member] : doc.items()) {
    if (!first_member) out += ",\n";
    first_member = false;
    out += "  " + key_text(key) + ": ";
    if ((member.is_array() || member.is_object()) && !member.empty()) {
      out += member.is_array() ? "[\n" : "{\n";
      bool first = true;
      for (const auto& item : member.items()) {
        if (!first) out += ",\n";
        first = false;
        out += "    ";
        if (member.is_object()) out += key_text(item.key()) + ": ";
        out += dumped[next++];
      }
      out += member.is_array() ? "\n  ]" : "\n  }";
    } else {
      // Scalars and empty collections are dumped whole at the first level of indentation.
      out += json_text_at_depth(member, 1);
    }
  }
  out += "\n}";
  return out;
}

void write_index_document(const std::filesystem::path& path, const Json& doc) {
  write_file_atomic(path, dump_index_document(doc));
}

}  // namespace brivet
