/*
 * Turns Universal Ctags tags into the index's SymbolInfo records and implements
 * CtagsScanner::scan_file. scan_file reads and screens a file (empty, binary, ill-formed UTF-8, CR
 * line ends), asks the shared engine for its tags, and hands them to symbols_from_tags. That
 * function sorts the tags by line, maps ctags kinds onto index types, and takes end lines from
 * ctags or from matching braces. It splits signatures into arguments and return types and prefixes
 * members defined outside their type with "Type.". Brace matching is run at most once per file,
 * and only when some body kind lacks an end line.
 */
#include "brivet_core/index/scanners/ctags_scanner.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "brivet_core/index/scanners/code_text.h"
#include "brivet_core/index/scanners/ctags_engine.h"
#include "brivet_core/index/scanners/text_lines.h"
#include "brivet_core/index/source_files.h"
#include "util/log.h"
#include "util/text.h"

namespace brivet::scanners {
namespace fs = std::filesystem;
namespace {

// A function-local static, built once on first use; C++ makes that initialisation thread-safe.
const log::Logger& logger() {
  static const log::Logger l("brivet_core.scanners.ctags");
  return l;
}

constexpr std::size_t kBinaryProbeBytes = 8192;
// A body's "{" may stand this many lines below its declaration's first line.
constexpr int kMaxHeadLines = 20;

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Scope kinds whose functions are methods.
bool type_scope(std::string_view scope_kind) {
  return one_of(scope_kind, {"class", "struct", "union", "implementation", "interface", "trait", "object", "enum",
                             "record", "protocol", "extension", "mixin", "role", "category"});
}

// "prototype" and "macro" count as functions, so declarations and function-like macros get
// arguments from their signatures; macros are then kept from taking a typeref return type.
bool function_kind(std::string_view kind) {
  return one_of(kind, {"function", "method", "singletonMethod", "subroutine", "procedure", "constructor", "func",
                       "prototype", "macro"});
}

// The index's type for a ctags kind.
std::string symbol_type(const CtagsTag& t) {
  // kind "method" with scope kind "namespace" gives "function"; kind "function" with scope kind
  // "class" gives "method".
  const std::string_view k = t.kind;
  if (one_of(k, {"method", "singletonMethod", "constructor"})) {
    return t.scope_kind.empty() || one_of(t.scope_kind, {"package", "namespace", "module"}) ? "function" : "method";
  }
  if (one_of(k, {"function", "subroutine", "procedure", "func"})) return type_scope(t.scope_kind) ? "method" : "function";
  if (one_of(k, {"interface", "trait"})) return "interface";
  if (k == "implementation") return "impl";
  if (one_of(k, {"typedef", "alias", "typealias", "type"})) return "type";
  if (one_of(k, {"constant", "define", "const"})) return "constant";
  if (k == "package") return "module";
  if (one_of(k, {"member", "property", "field"})) return "field";
  if (one_of(k, {"enumerator", "enumConstant"})) return "enumerator";
  return t.kind;  // class, struct, union, enum, macro, module, namespace, variable, object, ...
}

// Kinds that may hold a body in braces.
bool body_kind(std::string_view type) {
  // Tested against symbol_type's result, not the raw ctags kind.
  return one_of(type, {"function", "method", "class", "struct", "union", "interface", "impl", "enum", "module",
                       "namespace", "object", "trait"});
}

// The last name of a scope ("ns::Foo" -> "Foo", "A.I" -> "I", "App\\Thing" -> "Thing").
std::string last_scope_name(const std::string& scope) {
  // The rightmost separator of any of the three wins: in "a::b.C" "::" gives cut 3 and "." gives
  // cut 5, so the result is "C".
  std::size_t cut = 0;
  for (const char* sep : {"::", ".", "\\"}) {
    const std::size_t at = scope.rfind(sep);
    if (at != std::string::npos) cut = std::max(cut, at + std::string_view(sep).size());
  }
  return scope.substr(cut);
}

// Braces and semicolons of the code, outside comments, strings and
// character literals, with each "{" matched to its "}".
struct BraceEvent {
  int line;
  char c;
  // Left 0 for "}" and ";" events.
  int close_line;  // for "{": where it closes, 0 when never
};

// Events come in text order, hence sorted by line, which brace_end's lower_bound needs. Newlines
// inside block comments and strings are counted so line numbers stay right. A "}" with no open "{"
// is recorded but closes nothing; a "{" never closed keeps close_line 0.
std::vector<BraceEvent> brace_events(std::string_view text, bool hash_comments) {
  std::vector<BraceEvent> events;
  std::vector<std::size_t> open;
  int line = 1;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i + 1 < n && text[i + 1] != '\n') ++i;
    } else if (c == '#' && hash_comments) {
      while (i + 1 < n && text[i + 1] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      i += 2;
      while (i + 1 < n && !(text[i] == '*' && text[i + 1] == '/')) line += text[i++] == '\n';
      ++i;
    } else if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        // A backslash skips the escaped character, so \" does not end the string.
        if (text[i] == '\\') ++i;
        if (i < n && text[i] == '\n') ++line;
      }
    } else if (c == '\'') {
      // A character literal ('x', '\n', '\u{1F600}'); a Rust lifetime or a
      // stray quote is passed over as one character.
      std::size_t close = std::string_view::npos;
      // The plain form 'x'; a Rust lifetime such as 'a has no quote two bytes on, so only the
      // quote itself is passed over.
      if (i + 2 < n && text[i + 1] != '\\' && text[i + 2] == '\'') {
        close = i + 2;
      } else if (i + 1 < n && text[i + 1] == '\\') {
        for (std::size_t k = i + 2; k < n && k < i + 12 && text[k] != '\n'; ++k) {
          if (text[k] == '\'') {
            close = k;
            break;
          }
        }
      }
      if (close != std::string_view::npos) i = close;
    } else if (c == '{') {
      // `open` is a stack of indexes into `events`, so each "}" closes the latest unclosed "{".
      open.push_back(events.size());
      events.push_back({line, '{', 0});
    } else if (c == '}') {
      if (!open.empty()) {
        events[open.back()].close_line = line;
        open.pop_back();
      }
      events.push_back({line, '}', 0});
    } else if (c == ';') {
      events.push_back({line, ';', 0});
    }
  }
  return events;
}

// Where the body of a declaration on line `line` ends: the "}" closing the
// first "{" met from that line on, when that "{" comes before the next
// declaration and before any ";" or "}"; else the line itself.
int brace_end(const std::vector<BraceEvent>& events, int line, int next_line) {
  // Finds the first event on or after `line`. With a declaration on 10, the next tag on 30 and a
  // "{" on 11 closing on 25, the result is 25; a ";" first, as after a prototype, gives 10.
  auto it = std::lower_bound(events.begin(), events.end(), line,
                             [](const BraceEvent& e, int l) { return e.line < l; });
  if (it == events.end() || it->c != '{') return line;
  // A "{" on a later line must precede the next declaration and lie within kMaxHeadLines of this
  // one.
  if (it->line != line && (it->line >= next_line || it->line > line + kMaxHeadLines)) return line;
  return it->close_line > 0 ? it->close_line : line;
}

// The parameters of a signature "(a, b) -> T" cut at top-level commas; the
// rest after the ")" in `rest`.
std::vector<std::string> signature_args(const std::string& signature, std::string& rest) {
  std::vector<std::string> args;
  // Type parameters before the list: "<T: Clone>(x: T)".
  std::size_t open = 0;
  // Skips a leading type-parameter list; "->" is stepped over so its ">" does not close it: in
  // "<T: Fn() -> U>(x: T)" the last ">" ends the list and `open` lands on "(".
  if (!signature.empty() && signature[0] == '<') {
    int angles = 0;
    for (; open < signature.size(); ++open) {
      if (signature[open] == '-' && open + 1 < signature.size() && signature[open + 1] == '>') {
        ++open;
      } else if (signature[open] == '<') {
        ++angles;
      } else if (signature[open] == '>' && --angles == 0) {
        break;
      }
    }
    open = signature.find_first_not_of(' ', open + 1);
  }
  // Also covers find_first_not_of returning npos after a type-parameter list with nothing behind
  // it.
  if (open >= signature.size() || signature[open] != '(') return args;
  int depth = 0;
  std::size_t close = std::string::npos;
  // Tracks depth so parentheses nested in the parameters, such as a function-pointer type, stay
  // inside.
  for (std::size_t i = open; i < signature.size(); ++i) {
    if (signature[i] == '(') ++depth;
    if (signature[i] == ')' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string::npos) return args;
  const std::string_view inside = std::string_view(signature).substr(open + 1, close - open - 1);
  // The text after ")", for example "-> T", which the caller reads as a return type.
  rest = text::trim(std::string_view(signature).substr(close + 1));
  for (const std::string_view piece : split_top_level(inside, ',', /*angles=*/true)) {
    std::string a = text::trim(piece);
    // Empty pieces and "void" are dropped, so "()" and "(void)" both give no arguments.
    if (!a.empty() && a != "void") args.push_back(std::move(a));
  }
  return args;
}

// The type of a "typename:int" or "unknown:string" field.
std::string typeref_type(const std::string& typeref) {
  // "typename:int" gives "int"; a value without ":" is returned whole.
  const std::size_t colon = typeref.find(':');
  return colon == std::string::npos ? typeref : typeref.substr(colon + 1);
}

// CR LF and a lone CR both become LF, so line numbers agree with the text ctags is given.
std::string normalized_line_ends(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

// With 1000 ill-formed bytes and 300 of them dropped, 1200 > 1000 and the bytes count as binary;
// with 200 dropped, 800 is not more and they count as text.
bool looks_binary(std::string_view bytes) {
  if (bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) return true;
  if (text::is_valid_utf8(bytes)) return false;
  const std::size_t kept = text::drop_invalid_utf8(bytes).size();
  return (bytes.size() - kept) * 4 > bytes.size();
}

DocStyle doc_style_for(const std::string& language) {
  if (language == "rust") return DocStyle::rust;
  if (language == "csharp" || language == "swift") return DocStyle::xml_doc;
  static const std::set<std::string> hash = {"ruby", "perl", "perl6", "sh", "tcl", "r", "make", "cmake",
                                             "elixir", "powershell", "awk", "julia", "automake", "m4"};
  return hash.count(language) > 0 ? DocStyle::hash_comments : DocStyle::block_comments;
}

std::vector<SymbolInfo> symbols_from_tags(std::vector<CtagsTag> tags, std::string_view text,
                                          const std::string& language) {
  // A stable sort keeps ctags' order among tags on the same line; the next-declaration search
  // below relies on the line order.
  std::stable_sort(tags.begin(), tags.end(), [](const CtagsTag& a, const CtagsTag& b) { return a.line < b.line; });
  const TextLines lines(text);
  const DocStyle style = doc_style_for(language);
  std::vector<BraceEvent> events;
  bool events_made = false;
  std::vector<SymbolInfo> out;
  out.reserve(tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const CtagsTag& t = tags[i];
    SymbolInfo s;
    s.name = t.name;
    s.type = symbol_type(t);
    s.line_start = t.line;
    // ctags' own end line is used whenever it does not lie before the start.
    if (t.end >= t.line) {
      s.line_end = t.end;
    } else if (body_kind(s.type)) {
      if (!events_made) {
        events = brace_events(text, style == DocStyle::hash_comments);
        events_made = true;
      }
      // With no later tag, the default lies just past the head limit, so brace_end's kMaxHeadLines
      // check alone applies.
      int next_line = t.line + kMaxHeadLines + 1;
      for (std::size_t k = i + 1; k < tags.size(); ++k) {
        // Tags on the same line are passed over; the next declaration is the first strictly later
        // line.
        if (tags[k].line > t.line) {
          next_line = tags[k].line;
          break;
        }
      }
      s.line_end = brace_end(events, t.line, next_line);
    } else {
      s.line_end = t.line;
    }
    if (function_kind(t.kind) && !t.signature.empty()) {
      std::string rest;
      s.args = signature_args(t.signature, rest);
      if (rest.starts_with("->")) s.return_type = text::trim(std::string_view(rest).substr(2));
    }
    // typeref is only a fallback when the signature gave no "->" type.
    if (function_kind(t.kind) && t.kind != "macro" && !s.return_type && !t.typeref.empty()) {
      const std::string type = typeref_type(t.typeref);
      if (!type.empty()) s.return_type = type;
    }
    out.push_back(std::move(s));
  }
  // A member defined outside the body of its type (C++ "int Foo::bar() {",
  // a method of a type declared elsewhere) is named "Type.member"; one
  // defined inside keeps its name, and its place names its type.
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
  // Built before any renaming, so keys are the plain names; out and tags share indexes, one symbol
  // per tag.
  for (std::size_t k = 0; k < out.size(); ++k) by_name[out[k].name].push_back(k);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const CtagsTag& t = tags[i];
    if (t.scope.empty() || !type_scope(t.scope_kind)) continue;
    const std::string owner = last_scope_name(t.scope);
    if (owner.empty()) continue;
    bool inside = false;
    if (const auto named = by_name.find(owner); named != by_name.end()) {
      for (const std::size_t k : named->second) {
        // The member is inside when another symbol named like its owner spans its line; k != i
        // keeps a symbol from counting as its own owner.
        inside = inside || (k != i && out[k].line_start <= t.line && out[k].line_end >= t.line);
      }
    }
    if (!inside) out[i].name = owner + "." + out[i].name;
  }
  attach_doc_comments(lines, out, style);
  return out;
}

CtagsScanner::CtagsScanner(fs::path repo_path, std::string language, std::vector<std::string> extensions,
                           std::shared_ptr<CtagsEngine> engine)
    : GenericScanner(std::move(repo_path), std::move(language), std::move(extensions)), engine_(std::move(engine)) {}

std::optional<ScanResult> CtagsScanner::scan_file(const fs::path& path) {
  std::string error;
  // The read is capped at kMaxScanFileSize.
  std::optional<std::string> bytes = read_regular_file(path, error, kMaxScanFileSize);
  if (!bytes) {
    logger().warning("Could not read " + path.string() + ": " + error);
    return std::nullopt;
  }
  if (bytes->empty()) return std::nullopt;
  if (looks_binary(*bytes)) {
    logger().info("Skipping binary file " + path.string());
    return std::nullopt;
  }
  // Reached only when less than a quarter of the bytes are ill-formed; those bytes are dropped so
  // ctags and the later steps see valid UTF-8.
  if (!text::is_valid_utf8(*bytes)) *bytes = text::drop_invalid_utf8(*bytes);
  // Normalization runs only when a CR is present; otherwise the bytes are used as read.
  const std::string content = bytes->find('\r') == std::string::npos ? std::move(*bytes) : normalized_line_ends(*bytes);
  const std::string filename = path.filename().string();

  auto tags = engine_->tags(filename, content, error);
  if (!tags) {
    logger().warning("Universal Ctags failed on " + path.string() + " (" + error + "); file skipped");
    return std::nullopt;
  }
  ScanResult r;
  r.filename = filename;
  r.relative_path = relative_path(path);
  r.language = language();
  // Counts "\n" plus one, so "a\nb\n" gives 3.
  r.line_count = static_cast<int>(std::count(content.begin(), content.end(), '\n')) + 1;
  r.symbols = symbols_from_tags(std::move(*tags), content, language());
  const TextLines lines(content);
  for (SymbolInfo& s : r.symbols) {
    // Only functions and methods with a start line inside the text are scored; the end is clamped
    // to the last line.
    if ((s.type == "function" || s.type == "method") && s.line_start >= 1 && s.line_start <= lines.count()) {
      s.complexity_score = calculate_complexity(lines.span(s.line_start, std::min(s.line_end, lines.count())));
    }
  }
  r.imports = generic_imports(content);
  r.summary = generic_summary(language(), file_stem(filename), r.symbols);
  return r;
}

}  // namespace brivet::scanners
