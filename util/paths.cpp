/*
 * Resolves the program's standard locations from environment variables, the password database and
 * the running executable. It also creates data directories, marking the topmost new one to be
 * ignored by version control.
 */
#include "util/paths.h"

#include <fcntl.h>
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
  // On failure this overload of current_path returns an empty path.
  return fs::current_path(ec);
}

std::vector<fs::path> written_directories() {
  const fs::path root = project_root();
  return {root, root / "brivet", home_dir() / ".brivet"};
}

fs::path home_dir() {
  if (auto home = env("HOME")) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path expand_user(const std::string& path) {
  if (path == "~") return home_dir();
  // Only ~ and ~/ are expanded; ~name is returned as it is.
  if (path.rfind("~/", 0) == 0) return home_dir() / path.substr(2);
  return path;
}

fs::path install_root() {
  if (auto home = env("BRIVET_HOME")) return *home;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  // Walks up from the executable's directory. The root is its own parent, which ends the loop.
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "mini_rag" / "patterns.yaml", ec)) return dir;
    if (dir == dir.parent_path()) break;
  }
  // With the executable at /opt/b/bin/prog this gives /opt/b/share/brivet.
  return (exe.parent_path().parent_path() / "share" / "brivet").lexically_normal();
}

void create_data_directories(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return;
  // The topmost missing directory on the way down to `dir`.
  fs::path top;
  // For dir a/b/c where only a exists, top ends as a/b. If dir already exists, top stays empty and
  // no .gitignore is written.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code exists_ec;
    if (fs::exists(p, exists_ec)) break;
    top = p;
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  // Nothing is marked when creation failed.
  if (ec || top.empty()) return;
  const fs::path ignore = top / ".gitignore";
  // O_EXCL: never replace a file someone else put there meanwhile.
  const int fd = ::open(ignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static constexpr char kAll[] = "*\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, kAll, sizeof kAll - 1);
  ::close(fd);
}

void create_data_directories(const fs::path& dir) {
  std::error_code ec;
  create_data_directories(dir, ec);
  if (ec) throw fs::filesystem_error("cannot create directory", dir, ec);
}

}  // namespace brivet::paths
