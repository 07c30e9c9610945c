// Loader of ".env" files: NAME=VALUE lines, "#" comments, an optional
// "export " prefix, single- or double-quoted values (double quotes know \n,
// \t, \" and \\). Variables already in the environment are never replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brivet::dotenv {

// Parses the text of a .env file into NAME, VALUE pairs in file order.
// Lines that are not assignments are skipped.
std::vector<std::pair<std::string, std::string>> parse(const std::string& text);

// Looks for ".env" in `start` and then in each parent directory.
std::optional<std::filesystem::path> find(const std::filesystem::path& start);

// Finds the file from the current directory upwards and sets the variables
// that are not set yet. Returns the file used, if any.
std::optional<std::filesystem::path> load();

}  // namespace brivet::dotenv
