// The four built-in actions (CTAs) a confident pattern, a recommendation or
// a routing decision can run: open_file, search_symbols, run_tests and
// get_repo_stats. Each takes its arguments by name and returns the whole
// result text; none throws for a failure of its own (failures come back as
// text). The project is the served one: BRIVET_PROJECT_ROOT, else the
// current directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivet_core/index/project_detector.h"
#include "util/json_io.h"

namespace brivet {

class MiniRAG;

// Registers the four actions, in order, in the engine's CTA registry.
void register_ctas(MiniRAG& engine);

std::string open_file(const std::string& path);
std::string search_symbols(const std::string& symbol);
std::string run_tests(const std::optional<std::string>& test_path = std::nullopt);
std::string get_repo_stats();

// The index search terms for `symbol`: the lower-cased term, the term
// without each suffix it ends in (tion, ation, ment, ness, ing, ed, er, s)
// when long enough, and its first 4 characters.
std::vector<std::string> symbol_search_variants(const std::string& symbol);

// Runs the named action with arguments given by name (a JSON object), as a
// registry handler does. Throws std::invalid_argument when the name is
// unknown or the arguments do not fit its parameters.
std::string call_cta(const std::string& name, const Json& args);

// The first parameter the action `name` requires that `args` (a JSON object)
// lacks or holds as null; nullopt when none is missing or the name is unknown.
std::optional<std::string> missing_cta_argument(const std::string& name, const Json& args);

// Whether the action `name` reads the code index (every action but
// open_file, which reads only the file it names).
bool cta_reads_index(const std::string& name);

// True when an action's result text reports that it found or did nothing
// (a missing file, no match, an error, a refusal, a time-out): such a
// result answers nothing. Failed tests are a result, not a failure.
bool action_result_failed(std::string_view result);

// The project the actions work on.
std::filesystem::path cta_project_root();

// The detector's profile of `root`; when detection fails, a warning naming
// `purpose` ("running tests") and a profile of language "unknown".
ProjectProfile detected_profile(const std::filesystem::path& root, std::string_view purpose);

}  // namespace brivet
