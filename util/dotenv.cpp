/*
 * Sets environment variables from the nearest .env file: find walks up from the current directory,
 * parse turns lines into name/value pairs, unquote applies the value syntax, and load exports them
 * without overwriting.
 */
#include "util/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brivet::dotenv {
namespace fs = std::filesystem;
namespace {

// Also drops carriage returns, so CRLF files parse like LF ones; a blank line gives "".
std::string strip(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool valid_name(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  }
  return true;
}

std::string unquote(const std::string& raw) {
  if (raw.empty()) return raw;
  const char q = raw[0];
  if (q == '\'' || q == '"') {
    const auto close = raw.find(q, 1);
    // Single quotes are literal up to the next quote, and any text after it is dropped; an
    // unterminated single quote falls through to the unquoted rules.
    if (q == '\'' && close != std::string::npos) return raw.substr(1, close - 1);
    if (q == '"') {
      std::string out;
      for (std::size_t i = 1; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') return out;
        if (c == '\\' && i + 1 < raw.size()) {
          const char n = raw[++i];
          // Any other escaped character, such as a quote or a backslash, is kept as itself.
          out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else {
          out += c;
        }
      }
      return out;  // unterminated: take the rest
    }
  }
  // Unquoted: a " #" starts a comment.
  std::string value = raw;
  // Only a hash after a space starts a comment: "a#b" stays whole, and "val # note" gives "val".
  const auto hash = value.find(" #");
  if (hash != std::string::npos) value = value.substr(0, hash);
  return strip(value);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = strip(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = strip(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = strip(line.substr(0, eq));
    if (!valid_name(name)) continue;
    out.emplace_back(name, unquote(strip(line.substr(eq + 1))));
  }
  return out;
}

std::optional<fs::path> find(const fs::path& start) {
  std::error_code ec;
  fs::path dir = fs::absolute(start, ec);
  while (true) {
    const fs::path candidate = dir / ".env";
    if (fs::is_regular_file(candidate, ec)) return candidate;
    // The root is its own parent, which ends the walk; errors go to ec and just make a directory
    // count as having no file.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::optional<fs::path> load() {
  std::error_code ec;
  const auto file = find(fs::current_path(ec));
  if (!file) return std::nullopt;
  std::ifstream in(*file);
  std::stringstream buf;
  buf << in.rdbuf();
  for (const auto& [name, value] : parse(buf.str())) {
    ::setenv(name.c_str(), value.c_str(), 0);
  }
  return file;
}

}  // namespace brivet::dotenv
