// The Python interpreter that runs a project's tests, found by looking at
// files only (no poetry, uv or python is run to ask): the project's own
// environment (.venv, as uv and Poetry's in-project setting make it, then
// venv/ and env/), an environment already activated (VIRTUAL_ENV), Poetry's
// environment for the project in its cache; else `python` (or `python3`)
// from PATH. Only executables inside the project root or those well-known
// places are taken. Safe to call from several threads; never throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brivet {

struct PythonEnvironment {
  std::string python;                            // the program to run
  std::optional<std::filesystem::path> prefix;  // the environment's folder, when one was found
  std::string origin;  // ".venv", "venv", "env", "VIRTUAL_ENV", "poetry" or "PATH"
};

PythonEnvironment find_python_environment(const std::filesystem::path& root);

// The folder name Poetry gives the environments of the project named `name`
// whose pyproject.toml is in `project_dir` (before its "-py3.X" suffix).
std::string poetry_environment_base(const std::string& name, const std::filesystem::path& project_dir);

// The `name` of pyproject.toml's [tool.poetry] table, else of its [project]
// table, when the file is a Poetry project's; nullopt otherwise.
std::optional<std::string> poetry_project_name(const std::string& pyproject_text);

}  // namespace brivet
