// Where things are: the project root, the user's home, the installation root
// (the directory that holds mini_rag/patterns.yaml), and "~" expansion.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brivet::paths {

// BRIVET_PROJECT_ROOT when set and non-empty, else the current directory.
std::filesystem::path project_root();

// $HOME, else the password database entry.
std::filesystem::path home_dir();

// "~" or "~/x" expanded against home_dir(); other paths unchanged.
std::filesystem::path expand_user(const std::string& path);

// BRIVET_HOME when set; else the first directory upwards from the running
// executable that holds mini_rag/patterns.yaml; else ../share/brivet beside
// the executable.
std::filesystem::path install_root();

// Creates `dir` and its missing parents, as create_directories does. The
// topmost directory it creates gets a ".gitignore" holding "*", so that the
// files kept inside a project stay out of its version control; directories
// that already existed are left as they are. Failures go to `ec`.
void create_data_directories(const std::filesystem::path& dir, std::error_code& ec);
// The same; throws std::filesystem::filesystem_error on failure.
void create_data_directories(const std::filesystem::path& dir);

// The directories the programs replace whole files in: the project root
// (the self-description), its "brivet/" data directory and "~/.brivet".
std::vector<std::filesystem::path> written_directories();

// Reads an environment variable; nullopt when unset or empty.
std::optional<std::string> env(const char* name);

}  // namespace brivet::paths
