// The Python syntax layer's records as JSON lines, one per file, for the
// parity check against a reference Python's ast (bench/python_parity.py).
// Files are read the way the index reads them (UTF-8 with ill-formed bytes
// dropped, CR and CR LF made "\n"), then given to python::parse_module.
//
// Usage: python_records [-j threads] [-] [tree or file...]
//   a directory: every *.py file under it (find_source_files' walk, no
//   directory left out); a file: that file; "-": paths read from stdin,
//   one a line. Records follow the order of the arguments.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "brivet_core/index/python_syntax.h"
#include "brivet_core/index/source_files.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace brivet;

namespace {

// Larger than any source file; the index itself stops at 512 kB.
constexpr std::uintmax_t kMaxSize = std::uintmax_t{64} << 20;

// read_source_text, without its 1 MB limit for the files above it.
std::optional<std::string> read_like_index(const fs::path& path, std::string& error) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size <= kMaxSourceFileSize) return read_source_text(path, error);
  auto bytes = read_regular_file(path, error, kMaxSize);
  if (!bytes) return std::nullopt;
  std::string text = text::drop_invalid_utf8(*bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

const char* kind_name(python::DefinitionKind k) {
  switch (k) {
    case python::DefinitionKind::function: return "function";
    case python::DefinitionKind::async_function: return "async_function";
    case python::DefinitionKind::class_definition: return "class";
  }
  return "?";
}

const char* form_name(python::DecoratorForm f) {
  switch (f) {
    case python::DecoratorForm::name: return "name";
    case python::DecoratorForm::attribute: return "attribute";
    case python::DecoratorForm::other: return "other";
  }
  return "?";
}

json branches_json(const python::BranchCounts& b) {
  return {{"if", b.if_statements},   {"for", b.for_loops},         {"async_for", b.async_for_loops},
          {"while", b.while_loops},  {"try", b.try_statements},    {"try_star", b.try_star_statements},
          {"except", b.except_clauses}, {"with", b.with_statements}, {"bool_ops", b.boolean_operators}};
}

std::string record_line(const std::string& path) {
  json r;
  r["path"] = path;
  std::string error;
  const auto text = read_like_index(path, error);
  if (!text) {
    r["read_error"] = error;
    return r.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  python::ParsedModule parsed;
  try {
    parsed = python::parse_module(*text);
  } catch (const std::exception& e) {
    r["parse_exception"] = e.what();
    return r.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  r["syntax_error"] = parsed.syntax_error;
  json defs = json::array();
  for (const auto& d : parsed.definitions) {
    json decorators = json::array();
    for (const auto& dec : d.decorators) decorators.push_back({form_name(dec.form), dec.name});
    defs.push_back({{"kind", kind_name(d.kind)},
                    {"name", d.name},
                    {"line_start", d.line_start},
                    {"line_end", d.line_end},
                    {"level", d.level},
                    {"parent", d.parent},
                    {"docstring", d.docstring ? json(*d.docstring) : json(nullptr)},
                    {"positional_args", d.positional_args},
                    {"decorators", std::move(decorators)},
                    {"branches", branches_json(d.branches)},
                    {"direct_methods", d.direct_methods}});
  }
  r["definitions"] = std::move(defs);
  json imports = json::array();
  for (const auto& imp : parsed.imports) {
    json names = json::array();
    for (const auto& n : imp.names) names.push_back({n.name, n.alias});
    imports.push_back({{"from_import", imp.from_import},
                       {"module", imp.module},
                       {"relative_level", imp.relative_level},
                       {"names", std::move(names)},
                       {"line", imp.line}});
  }
  r["imports"] = std::move(imports);
  // Ill-formed UTF-8 cannot reach here (the read drops it), but a decoded
  // escape such as "\udc80" in a docstring can; it is written as U+FFFD.
  return r.dump(-1, ' ', false, json::error_handler_t::replace);
}

void add_paths(const std::string& arg, std::vector<std::string>& paths) {
  std::error_code ec;
  if (fs::is_directory(arg, ec)) {
    for (const auto& f : find_source_files(arg, SourceSearch{{".py"}, {}, kMaxSize})) paths.push_back(f.path.string());
  } else {
    paths.push_back(arg);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-j" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "-") {
      for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty()) add_paths(line, paths);
      }
    } else {
      add_paths(arg, paths);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: python_records [-j threads] [-] [tree or file...]\n");
    return 2;
  }
  // Workers take files in turn; lines are written in the order of `paths`
  // as soon as each one and all before it are done. Workers stay at most
  // kAhead files ahead of the writer, so a slow reader of the output does
  // not make the finished lines pile up in memory.
  constexpr std::size_t kAhead = 256;
  std::vector<std::string> lines(paths.size());
  std::vector<char> done(paths.size(), 0);
  std::mutex mutex;
  std::condition_variable ready, room;
  std::size_t next = 0, written = 0;
  auto work = [&] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return next == paths.size() || next < written + kAhead; });
        if (next == paths.size()) return;
        i = next++;
      }
      std::string line = record_line(paths[i]);
      {
        std::lock_guard lock(mutex);
        lines[i] = std::move(line);
        done[i] = 1;
      }
      ready.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string line;
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return done[i] != 0; });
      line = std::move(lines[i]);
      written = i + 1;
    }
    room.notify_all();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
  for (auto& t : pool) t.join();
  return std::fflush(stdout) == 0 ? 0 : 1;
}
