#include "util/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace brivet::paths {
namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

fs::path project_root() {
  if (auto root = env("BRIVET_PROJECT_ROOT")) return *root;
  std::error_code ec;
  return fs::current_path(ec);
}

fs::path home_dir() {
  if (auto home = env("HOME")) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path expand_user(const std::string& path) {
  if (path == "~") return home_dir();
  if (path.rfind("~/", 0) == 0) return home_dir() / path.substr(2);
  return path;
}

fs::path install_root() {
  if (auto home = env("BRIVET_HOME")) return *home;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "mini_rag" / "patterns.yaml", ec)) return dir;
    if (dir == dir.parent_path()) break;
  }
  return (exe.parent_path().parent_path() / "share" / "brivet").lexically_normal();
}

}  // namespace brivet::paths
