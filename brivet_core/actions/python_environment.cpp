#include "brivet_core/actions/python_environment.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "brivet_core/index/source_files.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/text.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The interpreter of the environment folder `prefix`, if it has one.
std::optional<fs::path> interpreter_of(const fs::path& prefix) {
  for (const char* name : {"bin/python", "bin/python3"}) {
    if (is_executable_file(prefix / name)) return prefix / name;
  }
  return std::nullopt;
}

// The TOML string at the start of `value` ("x" or 'x', a comment may
// follow); "" when it is not one.
std::string quoted_string(std::string_view value) {
  const std::string v = text::trim(value);
  if (v.empty() || (v.front() != '"' && v.front() != '\'')) return "";
  const auto end = v.find(v.front(), 1);
  return end == std::string::npos ? "" : v.substr(1, end - 1);
}

std::optional<std::string> read_small_file(const fs::path& p) {
  std::string error;
  return read_regular_file(p, error, 1 << 20);
}

// Poetry's folder of environments: POETRY_VIRTUALENVS_PATH, else
// POETRY_CACHE_DIR/virtualenvs, else the user cache's pypoetry/virtualenvs.
fs::path poetry_environments_folder() {
  if (const auto path = paths::env("POETRY_VIRTUALENVS_PATH")) return paths::expand_user(*path);
  if (const auto cache = paths::env("POETRY_CACHE_DIR")) return paths::expand_user(*cache) / "virtualenvs";
  const auto xdg = paths::env("XDG_CACHE_HOME");
  const fs::path cache = xdg && fs::path(*xdg).is_absolute() ? fs::path(*xdg) : paths::home_dir() / ".cache";
  return cache / "pypoetry" / "virtualenvs";
}

// Poetry's environment of the project at `root`: the folder named for the
// project and its path ("{name}-{hash}-py3.X"), the newest Python first;
// failing that, the only folder named for the project (a project moved
// since its environment was made).
std::optional<fs::path> poetry_environment(const fs::path& root) {
  const auto pyproject = read_small_file(root / "pyproject.toml");
  if (!pyproject) return std::nullopt;
  const auto name = poetry_project_name(*pyproject);
  if (!name) return std::nullopt;
  const std::string base = poetry_environment_base(*name, root);
  const std::string name_part = base.substr(0, base.size() - 8);  // "{name}-": the hash may hold "-" too
  std::vector<fs::path> exact, named;
  std::error_code ec;
  for (fs::directory_iterator it(poetry_environments_folder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string folder = it->path().filename().string();
    if (!interpreter_of(it->path())) continue;
    if (folder.starts_with(base + "-py")) {
      exact.push_back(it->path());
    } else if (folder.starts_with(name_part) && folder.find("-py", name_part.size()) == name_part.size() + 8) {
      named.push_back(it->path());
    }
  }
  auto newest = [](std::vector<fs::path>& v) {
    std::sort(v.begin(), v.end(), [](const fs::path& a, const fs::path& b) {
      // "py3.9" before "py3.12": compare the minor version as a number.
      auto minor = [](const fs::path& p) {
        const std::string s = p.filename().string();
        const auto dot = s.rfind('.');
        return dot == std::string::npos ? 0 : std::atoi(s.c_str() + dot + 1);
      };
      return minor(a) < minor(b);
    });
    return v.back();
  };
  if (!exact.empty()) return newest(exact);
  if (named.size() == 1) return named.front();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> poetry_project_name(const std::string& pyproject_text) {
  if (pyproject_text.find("[tool.poetry") == std::string::npos && pyproject_text.find("poetry.core") == std::string::npos) {
    return std::nullopt;
  }
  std::string table;
  std::optional<std::string> poetry_name, project_name;
  for (std::string_view piece : text::split(pyproject_text, '\n')) {
    const std::string line = text::trim(piece);
    if (line.starts_with("[")) {
      const auto close = line.find(']');
      table = text::trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos || text::trim(line.substr(0, eq)) != "name") continue;
    const std::string value = quoted_string(std::string_view(line).substr(eq + 1));
    if (value.empty()) continue;
    if (table == "tool.poetry" && !poetry_name) poetry_name = value;
    if (table == "project" && !project_name) project_name = value;
  }
  return poetry_name ? poetry_name : project_name;
}

std::string poetry_environment_base(const std::string& name, const fs::path& project_dir) {
  // The package name in canonical form (runs of "-", "_", "." become "-"),
  // lower case, with shell-unfriendly characters replaced, at most 42 long.
  std::string canonical;
  for (char c : name) {
    const bool sep = c == '-' || c == '_' || c == '.';
    if (sep) {
      if (canonical.empty() || canonical.back() != '-') canonical += '-';
    } else {
      canonical += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  for (char& c : canonical) {
    if (std::string_view(" $`!*@\"\\\r\n\t").find(c) != std::string_view::npos) c = '_';
  }
  canonical = canonical.substr(0, 42);
  // Then the first 8 characters of the URL-safe Base64 SHA-256 of the project's real path.
  std::error_code ec;
  const fs::path real = fs::canonical(project_dir, ec);
  const std::string path = (ec ? project_dir : real).string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(path.data(), path.size(), digest, &length, EVP_sha256(), nullptr);
  std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
  std::string hash = encoded.substr(0, 8);
  std::replace(hash.begin(), hash.end(), '+', '-');
  std::replace(hash.begin(), hash.end(), '/', '_');
  return canonical + "-" + hash;
}

PythonEnvironment find_python_environment(const fs::path& root) {
  const ProjectBounds bounds(root);
  for (const char* folder : {".venv", "venv", "env"}) {
    const fs::path prefix = root / folder;
    // The folder must be the project's own, not a link leading elsewhere.
    if (const auto python = interpreter_of(prefix); python && bounds.contains(prefix)) {
      return {python->string(), prefix, folder};
    }
  }
  if (const auto active = paths::env("VIRTUAL_ENV"); active && fs::path(*active).is_absolute()) {
    if (const auto python = interpreter_of(*active)) return {python->string(), fs::path(*active), "VIRTUAL_ENV"};
  }
  if (const auto prefix = poetry_environment(root)) {
    return {interpreter_of(*prefix)->string(), prefix, "poetry"};
  }
  return {(!find_program("python") && find_program("python3")) ? "python3" : "python", std::nullopt, "PATH"};
}

}  // namespace brivet
