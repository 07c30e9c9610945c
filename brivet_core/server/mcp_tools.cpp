/*
 * Defines the MCP tool table and runs its tools. Each Tool pairs JSON input and output schemas
 * with a lambda that checks its arguments further, refreshes or borrows the code index, calls a
 * search or endpoint function and wraps the answer as a text or structured result. call_mcp_tool
 * checks arguments against the schema, runs the tool and turns failures into results with isError,
 * while mcp_tool_list publishes the table. A process-wide flag and mutex serialise the index
 * refreshes of calls that arrive before a first build has finished, which report progress; later
 * calls refresh without the lock.
 */
#include "brivet_core/server/mcp_tools.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <mutex>

#include "brivet_core/actions/ctas.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/routing/query_bookkeeping.h"
#include "brivet_core/search/code_answer_json.h"
#include "brivet_core/search/code_answers.h"
#include "brivet_core/search/index_lookups.h"
#include "brivet_core/server/context_endpoints.h"
#include "brivet_core/server/http_error.h"
#include "brivet_core/server/query_endpoint.h"
#include "brivet_core/server/server_metrics.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.mcp");

// An argument the caller got wrong; reported as a tool error.
struct BadArguments : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One entry of the tool table. The name is matched exactly by find_tool. The schemas are published
// as-is by mcp_tool_list, and input_schema also drives check_arguments.
struct Tool {
  const char* name;
  const char* title;
  const char* description;
  Json input_schema;
  Json output_schema;  // null: text only
  bool read_only;
  std::function<Json(const Json& args, const McpCallContext& context)> run;  // the result object
};

// All results carry a single text content item. isError separates failures from answers, and
// structuredContent is added only by structured_result.
Json text_content(const std::string& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

Json text_result(const std::string& text) {
  Json r = Json::object();
  r["content"] = text_content(text);
  r["isError"] = false;
  return r;
}

Json structured_result(const std::string& text, Json structured) {
  Json r = text_result(text);
  r["structuredContent"] = std::move(structured);
  return r;
}

Json error_result(const std::string& text) {
  Json r = Json::object();
  r["content"] = text_content(text);
  r["isError"] = true;
  return r;
}

// Checks arguments against a tool's input schema: an object, only known
// properties, the required ones present, each of its declared type.
void check_arguments(const Tool& tool, const Json& args) {
  if (!args.is_object()) throw BadArguments("arguments must be an object");
  const Json& properties = tool.input_schema["properties"];
  for (const auto& [key, value] : args.items()) {
    if (!properties.contains(key)) throw BadArguments(fmt::format("unknown argument '{}'", key));
    // A property without a type yields "", which no value matches, so such an argument is always
    // refused. "number" accepts both 3 and 3.5, while "integer" accepts only 3.
    const std::string type = properties[key].value("type", "");
    const bool ok = (type == "string" && value.is_string()) || (type == "integer" && value.is_number_integer()) ||
                    (type == "number" && value.is_number());
    if (!ok) throw BadArguments(fmt::format("argument '{}' must be of type {}", key, type));
  }
  // Required names are read from the schema and must be strings there. Every table entry lists
  // them that way.
  for (const Json& required : tool.input_schema.value("required", Json::array())) {
    if (!args.contains(required.get<std::string>())) {
      throw BadArguments(fmt::format("missing required argument '{}'", required.get<std::string>()));
    }
  }
}

// Relies on check_arguments having confirmed that the key holds a string. Surrounding whitespace
// is trimmed before the empty check, so "   " is refused.
std::string nonempty_text(const Json& args, const char* key) {
  std::string value = text::trim(args[key].get<std::string>());
  if (value.empty()) throw BadArguments(fmt::format("argument '{}' must not be empty", key));
  return value;
}

Json string_property(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

// additionalProperties false matches check_arguments, which refuses any key not listed in
// properties.
Json object_schema(Json properties, Json required) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// The request's budget of an answer's text, in tokens (0: none).
std::size_t budget(const Json& args) {
  // Zero, negative or absent max_tokens all mean no budget: -5 and 0 give 0, while 300 gives 300.
  const long long tokens = args.value("max_tokens", 0LL);
  return tokens > 0 ? static_cast<std::size_t>(tokens) : 0;
}

// Set after the first refresh that returns. Until then, callers go through g_first_build and
// report progress.
std::atomic<bool> g_index_ready{false};
std::mutex g_first_build;

// The refreshed index of the served project.
std::optional<FileRecords> refreshed_index(const McpCallContext& context) {
  // The hosted API server has no index of its own, so callers get nullopt and code_base passes a
  // null record pointer.
  if (context.api_only) return std::nullopt;
  // The flag is read once, before locking. A call that sees it false reports progress 0 of 1, then
  // waits on the mutex, so calls arriving before the first build finishes refresh one at a time.
  const bool first = !g_index_ready.load();
  if (first && context.progress) context.progress(0, 1, "Building the code index");
  std::unique_lock lock(g_first_build, std::defer_lock);
  if (first) lock.lock();  // one first build; the others wait for it
  CodebaseIndexer indexer(paths::project_root());
  auto index = refresh_query_index(indexer);
  // Reached only if refresh_query_index returned. An exception leaves the flag false, so the next
  // call takes the first-build path again.
  g_index_ready = true;
  if (first && context.progress) context.progress(1, 1, "Code index ready");
  return index;
}

// The records the code answers read; they stay alive in `records`.
search::CodeBase code_base(const std::optional<FileRecords>& records) {
  // The pointer borrows from `records`, which must therefore outlive the CodeBase. A missing index
  // becomes nullptr.
  return {records ? &*records : nullptr, paths::project_root()};
}

// For calls whose endpoint refreshes the index itself: runs the first build
// here, where its progress can be reported, and nothing afterwards.
void report_first_build(const McpCallContext& context) {
  // Does nothing once g_index_ready is set. Before then, it builds the index and discards the
  // result.
  if (!g_index_ready.load()) refreshed_index(context);
}

// Renders three shapes. A symbol_match gives one line plus an optional docstring. A smart_context
// gives a summary followed by one bullet per file. Any other type gives its message, or "No
// result".
std::string smart_context_text(const Json& result) {
  const std::string type = result.value("type", "");
  if (type == "symbol_match") {
    std::string text = fmt::format("{} ({}) in {}, lines {}", json_to_text(result["symbol"]),
                                   json_to_text(result["symbol_type"]), json_to_text(result["file"]),
                                   json_to_text(result["line_range"]));
    if (result["docstring"].is_string()) text += "\n" + result["docstring"].get<std::string>();
    return text;
  }
  if (type != "smart_context") return json_to_text(result.value("message", Json("No result")));
  std::vector<std::string> lines = {json_to_text(result["summary"])};
  for (const Json& f : result["files"]) {
    lines.push_back(fmt::format("- {} (relevance {}): {}", json_to_text(f["path"]), json_to_text(f["relevance"]),
                                json_to_text(f["summary"])));
  }
  return text::join(lines, "\n");
}

// Built once on first use. Both find_tool and mcp_tool_list walk it, so this order is the order in
// which tools are listed.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> table = {
      {"brivet_describe", "Describe Brivet and this project",
       "The self-description of this project: its codebase summary, key modules, the tools and rules for agents.",
       object_schema(Json::object(), Json::array()), Json{{"type", "object"}}, true,
       [](const Json&, const McpCallContext& context) {
         report_first_build(context);  // the endpoint brings the index up to date itself
         Json description = describe_endpoint(context.api_only);
         // The same description object serves both as the JSON text content and as the structured
         // content.
         return structured_result(dump_json(description), description);
       }},
      {"brivet_query", "Ask about the code",
       "Ask a plain-English question or give an instruction about this project's code (open a file, run the "
       "tests, find a symbol, explain a module); answered from patterns, built-in actions, the code index or "
       "small models, and metered.",
       object_schema({{"instruction", string_property("The question or instruction, in plain English")},
                      {"max_tokens", {{"type", "integer"}, {"description", "Longest model answer, in tokens"}}},
                      {"temperature", {{"type", "number"}, {"description", "Model sampling temperature"}}}},
                     Json::array({"instruction"})),
       Json{{"type", "object"},
            {"properties", {{"response", {{"type", {"string", "null"}}}}, {"service", {{"type", "string"}}}}},
            {"required", Json::array({"response"})}},
       false,
       [](const Json& args, const McpCallContext& context) {
         Json body = args;
         body["instruction"] = nonempty_text(args, "instruction");
         report_first_build(context);  // the query brings the index up to date itself
         Json reply = process_query(body, context.api_only);
         // A null or missing response gives empty text, while the whole reply still goes out as
         // structured content.
         const Json response = reply.value("response", Json());
         Json result = structured_result(response.is_null() ? std::string() : json_to_text(response), reply);
         // An escalation is no answer: the agent should turn elsewhere.
         if (reply.value("service", Json()) == "EXTERNAL_ESCALATION") result["isError"] = true;
         return result;
       }},
      {"brivet_metrics", "Usage and savings metrics",
       "The metrics document: queries, pattern hits, tokens and dollars saved, response times.",
       object_schema(Json::object(), Json::array()), Json{{"type", "object"}}, true,
       [](const Json&, const McpCallContext&) {
         Json metrics = get_metrics();
         return structured_result(dump_json(metrics), metrics);
       }},
      {"brivet_search_symbols", "Find a symbol",
       "Find where a function, class, method or type is defined, by name (the code index first, then a text "
       "search).",
       object_schema({{"symbol", string_property("The symbol name, or part of it")}}, Json::array({"symbol"})),
       nullptr, true,
       [](const Json& args, const McpCallContext& context) {
         const std::string symbol = nonempty_text(args, "symbol");
         // The refreshed index is discarded here: search_symbols takes only the symbol, and the
         // refresh just runs the first build or keeps the index current.
         refreshed_index(context);
         return text_result(search_symbols(symbol));
       }},
      {"brivet_smart_context", "Relevant code for a question",
       "The files of this project most relevant to a question, with relevance and summaries; the symbol itself "
       "when the question names one.",
       object_schema({{"query", string_property("What you are looking for, in a few words")}}, Json::array({"query"})),
       Json{{"type", "object"}, {"properties", {{"type", {{"type", "string"}}}}}, {"required", Json::array({"type"})}},
       true,
       [](const Json& args, const McpCallContext& context) {
         const std::string query = nonempty_text(args, "query");
         const auto records = refreshed_index(context);
         // Built inline instead of through code_base, under the same borrowing rule; records lives
         // until the lambda returns.
         const search::CodeBase code{records ? &*records : nullptr, paths::project_root()};
         Json result = CodebaseIndexer::smart_context_in(records, Json(query), code.root,
                                                         search::index_lookups(code, /*sync=*/true));
         return structured_result(smart_context_text(result), result);
       }},
      {"brivet_search", "Search the code",
       "Ranked search over this project's functions, classes, methods and files, by what they do or are named "
       "(BM25F over names, qualified names, paths, signatures, docstrings and the code's own words). Methods are "
       "named Class.method.",
       object_schema({{"query", string_property("What the code does, or names in it")},
                      {"limit", {{"type", "integer"}, {"description", "Most results (default 10, at most 100)"}}},
                      {"max_tokens", {{"type", "integer"}, {"description", "Budget of the text, in tokens"}}}},
                     Json::array({"query"})),
       Json{{"type", "object"}, {"properties", {{"results", {{"type", "array"}}}}}, {"required", Json::array({"results"})}},
       true,
       [](const Json& args, const McpCallContext& context) {
         const std::string query = nonempty_text(args, "query");
         const auto records = refreshed_index(context);
         // limit is clamped to 1..100: 0 becomes 1, 500 becomes 100, and an absent limit gives 10.
         const auto limit = static_cast<std::size_t>(std::clamp<long long>(args.value("limit", 10LL), 1, 100));
         const auto answer = search::search_answer(code_base(records), query, limit, budget(args));
         return structured_result(answer.text, search::search_json(answer));
       }},
      {"brivet_references", "Where a name is used",
       "The calls and other uses of a function, method, class or variable across the project, as path:line: "
       "text, comments, strings and the definition itself left out. Class.method narrows to that class's.",
       object_schema({{"symbol", string_property("The name, or Class.name")},
                      {"max_tokens", {{"type", "integer"}, {"description", "Budget of the text, in tokens"}}}},
                     Json::array({"symbol"})),
       Json{{"type", "object"}, {"properties", {{"references", {{"type", "array"}}}}},
            {"required", Json::array({"references"})}},
       true,
       [](const Json& args, const McpCallContext& context) {
         const std::string symbol = nonempty_text(args, "symbol");
         const auto records = refreshed_index(context);
         const auto answer = search::references_answer(code_base(records), symbol, false, 0, budget(args));
         return structured_result(answer.text, search::references_json(answer));
       }},
      {"brivet_read", "Read code",
       "Lines of a file of this project (path, with start and end lines) or the body of a symbol by name "
       "(url_for, Flask.url_for), numbered, within the token budget.",
       object_schema({{"path", string_property("A file of the project, relative to its root")},
                      {"start", {{"type", "integer"}, {"description", "First line (1-based)"}}},
                      {"end", {{"type", "integer"}, {"description", "Last line (inclusive)"}}},
                      {"symbol", string_property("A symbol whose body to read, instead of a path")},
                      {"max_tokens", {{"type", "integer"}, {"description", "Budget of the text, in tokens"}}}},
                     Json::array()),
       Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}},
       true,
       [](const Json& args, const McpCallContext& context) {
         const auto records = refreshed_index(context);
         search::CodeAnswer answer;
         // symbol takes precedence when both symbol and path are given. The schema requires
         // neither, so this branch enforces that one is present.
         if (args.contains("symbol")) {
           answer = search::symbol_body_answer(code_base(records), nonempty_text(args, "symbol"), budget(args));
         } else if (args.contains("path")) {
           // start is clamped to at least 1 and end to at least 0, both capped at INT_MAX before
           // narrowing to int. An absent end passes 0.
           answer = search::read_lines_answer(code_base(records), nonempty_text(args, "path"),
                                              static_cast<int>(std::clamp<long long>(args.value("start", 1LL), 1, INT_MAX)),
                                              static_cast<int>(std::clamp<long long>(args.value("end", 0LL), 0, INT_MAX)),
                                              budget(args));
         } else {
           throw BadArguments("give 'path' or 'symbol'");
         }
         // A not-found answer keeps its text as the error message, with no structured content.
         if (!answer.found()) return error_result(answer.text);
         return structured_result(answer.text, search::code_json(answer));
       }},
      {"brivet_outline", "Outline of a file",
       "The symbols of a file of this project (classes, functions, methods as Class.method) with their kinds and "
       "lines.",
       object_schema({{"path", string_property("A file of the project, relative to its root")},
                      {"max_tokens", {{"type", "integer"}, {"description", "Budget of the text, in tokens"}}}},
                     Json::array({"path"})),
       Json{{"type", "object"}, {"properties", {{"symbols", {{"type", "array"}}}}}},
       true,
       [](const Json& args, const McpCallContext& context) {
         const auto records = refreshed_index(context);
         const auto answer = search::outline_answer(code_base(records), nonempty_text(args, "path"), budget(args));
         if (!answer.found()) return error_result(answer.text);
         return structured_result(answer.text, search::outline_json(answer));
       }},
  };
  return table;
}

// A linear scan by exact name. It returns a pointer into the static table, valid for the rest of
// the program.
const Tool* find_tool(const std::string& name) {
  for (const Tool& t : tools()) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

}  // namespace

Json mcp_tool_list() {
  Json list = Json::array();
  for (const Tool& t : tools()) {
    Json entry = Json::object();
    entry["name"] = t.name;
    entry["title"] = t.title;
    entry["description"] = t.description;
    entry["inputSchema"] = t.input_schema;
    if (!t.output_schema.is_null()) entry["outputSchema"] = t.output_schema;
    // openWorldHint is false for every tool, and readOnlyHint mirrors the table's read_only flag.
    entry["annotations"] = {{"title", t.title}, {"readOnlyHint", t.read_only}, {"openWorldHint", false}};
    list.push_back(std::move(entry));
  }
  return list;
}

bool mcp_tool_exists(const std::string& name) { return find_tool(name) != nullptr; }

Json call_mcp_tool(const std::string& name, const Json& arguments, const McpCallContext& context) {
  const Tool* tool = find_tool(name);
  // The name is checked again here, so a direct caller passing an unknown name gets an isError
  // result rather than a crash.
  if (!tool) return error_result("Unknown tool: " + name);
  try {
    check_arguments(*tool, arguments);
    return tool->run(arguments, context);
  } catch (const BadArguments& e) {
    return error_result(fmt::format("Invalid arguments for {}: {}", name, e.what()));
  } catch (const HttpError& e) {
    return error_result(fmt::format("{} failed ({}): {}", name, e.status(), e.what()));
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Tool {} failed: {}", name, e.what()));
    return error_result(fmt::format("{} failed: {}", name, e.what()));
  }
}

// Errors are logged and swallowed, so a failed warm-up leaves g_index_ready false and the first
// call retries the build with progress.
void warm_mcp_index(const McpCallContext& context) {
  try {
    refreshed_index(context);
  } catch (const std::exception& e) {
    kLog.warning(fmt::format("Could not build the code index: {}", e.what()));
  }
}

}  // namespace brivet
