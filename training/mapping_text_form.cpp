/*
 * Renders a JSON value as mapping-literal text by recursive descent. write dispatches on the
 * value's type and appends to one shared output string, quoted formats every key and string, and
 * booleans and null come out as True, False and None. Object members appear in the order items()
 * yields them.
 */
#include "training/mapping_text_form.h"

#include <fmt/format.h>

namespace brivet::training {
namespace {

// Double quotes are used only for a text with a single quote and no double one, so "it's" needs no
// escape. With both kinds present, single quotes are used and the inner ones escaped: a'b"c
// becomes 'a\'b"c'. Other control bytes become \x and two hex digits (0x01 gives \x01). Bytes from
// 0x80 up are copied unchanged.
std::string quoted(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

void write(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(item.key());
        out += ": ";
        write(item.value(), out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        write(v[i], out);
      }
      out += ']';
      break;
    }
    case Json::value_t::string: out += quoted(v.get<std::string>()); break;
    case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
    case Json::value_t::null: out += "None"; break;
    // Numbers and any other remaining type take the library's own dump text.
    default: out += v.dump(); break;  // numbers: shortest round-trip form
  }
}

}  // namespace

std::string mapping_text_form(const Json& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace brivet::training
