// Where things are: the project root, the user's home, the installation root
// (the directory that holds mini_rag/patterns.yaml), and "~" expansion.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

// Reads an environment variable; nullopt when unset or empty.
std::optional<std::string> env(const char* name);

}  // namespace brivet::paths
