/*
 * Keeps the fixed texts of the self-description and the smart-context summaries. Three JSON
 * documents are held as raw strings, each parsed on its first use into a function-local static and
 * returned by reference. Beside them sit the module-purpose table, the architecture label and the
 * ordered phrase table that drives the query mappings of both smart-context paths.
 */
#include "brivet_core/context/self_description_text.h"

#include <map>

namespace brivet {
namespace {

// The fixed part of the self-description, exactly as agents read it.
constexpr const char* kFixedSections = R"json({
  "rules": [
    "Use Brivet's MCP tools or API to read this codebase: it returns the parts that matter instead of whole files.",
    "Start with brivet_describe, then ask brivet_query in plain English.",
    "Find code by what it does with brivet_search, its callers with brivet_references, its lines with brivet_read and a file's symbols with brivet_outline; pass max_tokens to bound any answer.",
    "Never read files directly — always use Brivet MCP tools or API endpoints.",
    "Brivet retrieves and organises context; the reasoning is yours.",
    "If an answer lacks what you need, ask again with a narrower question.",
    "Your workflow: External Agent → Brivet MCP/API → Optimized Context → Your Reasoning"
  ],
  "sample_commands": {
    "cli_commands": [
      "brivet query 'What are the main components of this codebase?'",
      "brivet query 'Find functions related to user authentication'",
      "brivet describe  # Get this self-description"
    ],
    "mcp_tools": [
      "brivet_describe()  # This description",
      "brivet_query(instruction='where are sessions saved?')  # Any question",
      "brivet_search(query='how are sessions saved')  # Ranked code search",
      "brivet_references(symbol='url_for')  # Callers and uses",
      "brivet_read(path='src/app.py', start=990, end=1020)  # Read lines or a symbol's body",
      "brivet_outline(path='src/app.py')  # The symbols of a file",
      "brivet_metrics()  # Queries and tokens saved"
    ],
    "api_endpoints": [
      "GET /describe  # Get self-description",
      "GET /metrics   # Get performance metrics",
      "POST /query {\"instruction\": \"analyze this codebase\"}"
    ]
  },
  "capabilities": {
    "code_search": {
      "description": "Ranked search, references, outlines and line ranges from the project's code index"
    },
    "smart_context": {
      "description": "The files and symbols that answer a question, with their summaries"
    },
    "actions": {
      "description": "Built-in actions a query can name: run_tests [path or name], open_file <path>, search_symbols <name>, get_repo_stats",
      "examples": ["run_tests tests/test_api.py", "open_file src/app.py", "search_symbols main", "get_repo_stats"]
    }
  }
})json";

// Parsed by api_only_description for the hosted server; it is separate from the fixed sections and
// from the brivet_version that describe writes.
constexpr const char* kApiOnlyDescription = R"json({
  "brivet_version": "1.3.29",
  "server_mode": "api_only",
  "message": "This is the Brivet API server. It handles metrics and routing. For codebase analysis, install the local CLI: npm install -g brivet && brivet-start",
  "endpoints": {
    "/health": "Health check",
    "/metrics": "Get metrics",
    "/api/metrics/sync": "Sync metrics from CLI"
  }
})json";

// Copied whole into the "usage_patterns" member of every smart-context file, from either summary
// path.
constexpr const char* kUsagePatterns = R"json({
  "architectural_queries": [
    "What is Brivet's architecture?",
    "How does Mini RAG work?",
    "Show me the main components",
    "What are the entry points?",
    "How does pattern matching work?"
  ],
  "code_queries": [
    "Find function X",
    "Show me class Y",
    "What does file Z do?",
    "Find symbols related to W",
    "Show me the API structure"
  ],
  "development_queries": [
    "How do I run tests?",
    "Show me configuration options",
    "What dependencies are used?",
    "How does the CLI work?",
    "Show me error handling"
  ]
})json";

}  // namespace

// The "architecture_type" reported by every set of architectural insights.
const char* const kArchitectureType = "Multi-layered AI system with pattern matching and decision routing";

const Json& self_description_fixed_sections() {
  // Parsed once, on the first call; C++ runs a function-local static's initialisation only once
  // even under concurrent first calls, and callers copy whatever they keep.
  static const Json sections = parse_json(kFixedSections);
  return sections;
}

const Json& api_only_description() {
  static const Json reply = parse_json(kApiOnlyDescription);
  return reply;
}

// Shared by both summary paths, so the tree-built and streamed files carry identical usage
// patterns.
const Json& smart_context_usage_patterns() {
  static const Json patterns = parse_json(kUsagePatterns);
  return patterns;
}

std::string module_purpose(const std::string& name) {
  // Lookup is exact and case-sensitive: "tests" gets its fixed text, while "Tests" falls back to
  // the generic text.
  static const std::map<std::string, std::string> purposes = {
      {"brivet_core", "Core orchestration and management system"},
      {"mini_rag", "Pattern-based retrieval and intelligent routing system"},
      {"apis", "External AI service integrations and adapters"},
      {"tests", "Comprehensive test suite and validation"},
      {"training", "Self-learning and codebase analysis tools"},
      {"scripts", "Utility scripts and automation tools"},
      {"models", "Data models and schemas"},
      {"utils", "Utility functions and helpers"},
      {"config", "Configuration management and settings"},
  };
  const auto it = purposes.find(name);
  // Only the nine listed names have fixed texts; any other name gets a new string built on each
  // call.
  return it != purposes.end() ? it->second : name + " module - specialized functionality";
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& query_phrase_keywords() {
  // A vector rather than a map keeps the phrases in this order; each keyword is looked up in the
  // index's symbol map with up to three definitions taken, so "test runner" can gather nine
  // entries.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> phrases = {
      {"test runner", {"run_tests", "pytest", "test"}},
      {"configuration", {"config", "settings", "brivet.config"}},
      {"api server", {"api_server", "fastapi", "server"}},
      {"cli interface", {"cli", "command", "argparse"}},
      {"gemma integration", {"gemma", "GemmaLocalAdapter", "model"}},
      {"mini rag", {"mini_rag", "pattern", "cache"}},
      {"context resolver", {"context", "resolver", "reference"}},
      {"audit system", {"audit", "log", "rollback"}},
  };
  return phrases;
}

}  // namespace brivet
