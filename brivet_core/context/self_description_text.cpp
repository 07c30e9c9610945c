#include "brivet_core/context/self_description_text.h"

#include <map>

namespace brivet {
namespace {

// The fixed part of the self-description, exactly as agents read it.
constexpr const char* kFixedSections = R"json({
  "rules": [
    "🚨 CRITICAL: You are an EXTERNAL AI agent. You NEVER interact with internal components like Gemma, local models, or internal files.",
    "Brivet is your SOLE ACCESS LAYER to this codebase. Use ONLY Brivet's MCP tools or API endpoints.",
    "Brivet is a context management and token optimization tool - NOT a reasoning engine.",
    "Use Brivet for: retrieving code/data, slicing context, indexing, and providing structured metadata.",
    "Brivet does not perform reasoning. You, the connected AI agent, are responsible for reasoning, bug tracing, and architectural critique. Brivet provides optimized context and structured metadata to support your reasoning.",
    "Access the codebase ONLY through Brivet MCP tools: brivet_describe, brivet_query, brivet_metrics, brivet_search_symbols, brivet_smart_context, brivet_search, brivet_references, brivet_read, brivet_outline.",
    "Find code by what it does with brivet_search, its callers with brivet_references, its lines with brivet_read and a file's symbols with brivet_outline; pass max_tokens to bound any answer.",
    "Never read files directly — always use Brivet MCP tools or API endpoints.",
    "Your workflow: External Agent → Brivet MCP/API → Optimized Context → Your Reasoning",
    "You may issue Brivet instructions via MCP tools or API only.",
    "Optimize for token savings by using Brivet's context optimization.",
    "Never assume codebase knowledge. Always use brivet_describe first, then brivet_query.",
    "Use Brivet MCP tools for all code insights: brivet_query with your questions.",
    "If info is missing, query Brivet again with narrower scope.",
    "Only generate code after confirming context from Brivet MCP/API.",
    "Before reasoning, always plan your next Brivet MCP tool call."
  ],
  "special_patterns": {
    "user_facing_features": [
      "API Endpoints (GET /describe, POST /query, GET /metrics)",
      "Command Line Interface (brivet CLI)",
      "Context Management System",
      "Token Optimization Engine",
      "MiniRAG Pattern Matching",
      "Smart CTAs (run_tests, open_file, search_symbols, get_repo_stats)"
    ],
    "external_agent_workflow": [
      "1. Call GET /describe to understand Brivet",
      "2. Use POST /query for all code insights",
      "3. Receive optimized context and metadata",
      "4. Apply your reasoning to the provided context",
      "5. Query again if more context needed"
    ],
    "available_services": [
      "Context Retrieval & Optimization",
      "Code Analysis & Symbol Search",
      "Automated Test Execution",
      "Repository Statistics",
      "File Content Access"
    ]
  },
  "sample_commands": {
    "cli_commands": [
      "brivet query 'What are the main components of this codebase?'",
      "brivet query 'Show me all API endpoints'",
      "brivet query 'Find functions related to user authentication'",
      "brivet query 'What is the database schema?'",
      "brivet query 'Show me the test structure'",
      "brivet describe  # Get this self-description"
    ],
    "mcp_tools": [
      "brivet_describe()  # Get self-description and rules",
      "brivet_query(instruction='analyze this codebase')  # Process queries",
      "brivet_metrics()  # Get performance metrics",
      "brivet_search(query='how are sessions saved')  # Ranked code search",
      "brivet_references(symbol='url_for')  # Callers and uses",
      "brivet_read(path='src/app.py', start=990, end=1020)  # Read lines or a symbol's body",
      "brivet_outline(path='src/app.py')  # The symbols of a file"
    ],
    "api_endpoints": [
      "GET /describe  # Get self-description",
      "GET /metrics   # Get performance metrics",
      "POST /query {\"instruction\": \"analyze this codebase\"}",
      "POST /query {\"instruction\": \"find all test files\"}",
      "POST /query {\"instruction\": \"show me the API structure\"}"
    ],
    "common_queries": [
      "What does this codebase do?",
      "Show me the main entry points",
      "Find all configuration files",
      "What are the key classes and functions?",
      "How is the project structured?",
      "What external dependencies are used?"
    ]
  },
  "capabilities": {
    "context_management": {
      "description": "Core mission: Context retrieval, slicing, and organization",
      "capabilities": ["Code indexing", "Symbol analysis", "Context optimization", "Metadata structuring"],
      "purpose": "Provide optimized context for external LLMs while reducing token costs"
    },
    "mini_rag": {
      "description": "Pattern-based instant responses for common queries",
      "capabilities": ["Instant FAQ answers", "Common query patterns", "Learned responses"],
      "patterns_count": 11,
      "purpose": "Fast answers for repetitive questions"
    },
    "smart_context": {
      "description": "Intelligent code analysis and context slicing",
      "capabilities": ["Code parsing", "Symbol analysis", "Context optimization"],
      "features": ["Function/class extraction", "Dependency analysis", "Code slicing"],
      "purpose": "Extract and organize relevant code sections"
    },
    "intelligent_processing": {
      "description": "Advanced internal processing for optimal responses",
      "capabilities": ["Smart query routing", "Context optimization", "Pattern recognition", "Automated escalation"],
      "purpose": "Ensures you get the most relevant and optimized responses",
      "for_external_agents": "You don't need to know the internal details - just use the APIs"
    },
    "cta_system": {
      "description": "Fully implemented Call-to-Action system for automated tasks",
      "status": "Production ready - all CTAs are functional and executable",
      "capabilities": ["run_tests", "search_symbols", "get_repo_stats", "open_file"],
      "safety": "Whitelist-based execution with approval system",
      "how_to_trigger": "Include CTA name and parameters in your Brivet query",
      "examples": {
        "cli_examples": [
          "brivet query 'run_tests'",
          "brivet query 'run_tests test_specific_file.py'",
          "brivet query 'search_symbols main_function'",
          "brivet query 'open_file brivet/config.py'",
          "brivet query 'get_repo_stats'"
        ],
        "api_examples": [
          "POST /query {\"instruction\": \"run_tests\"}",
          "POST /query {\"instruction\": \"run_tests test_specific_file.py\"}",
          "POST /query {\"instruction\": \"search_symbols main_function\"}",
          "POST /query {\"instruction\": \"open_file brivet/config.py\"}",
          "POST /query {\"instruction\": \"get_repo_stats\"}"
        ]
      },
      "natural_language_examples": {
        "open_file": [
          "show me the README",
          "let me see the configuration file",
          "display the requirements.txt",
          "open the config file",
          "read the documentation"
        ],
        "search_symbols": [
          "find the main function",
          "search for the Config class",
          "locate the process_data method",
          "where is the run_server function",
          "show me the User class"
        ],
        "run_tests": [
          "run the tests",
          "execute the test suite",
          "can you run the tests please?",
          "start testing the project",
          "run tests for the API module"
        ],
        "get_repo_stats": [
          "show me the repository statistics",
          "what's the size of this codebase?",
          "give me repo stats",
          "how many files are in the project?",
          "display repository information"
        ]
      },
      "available_ctas": {
        "open_file": {
          "description": "Open and read a file",
          "parameter": "path (required) - file path to read",
          "examples": ["open_file brivet/config.py", "open_file tests/test_main.py"],
          "natural_queries": ["show me the README", "let me see the config", "display requirements.txt"]
        },
        "search_symbols": {
          "description": "Search for functions/symbols in codebase",
          "parameter": "symbol (required) - function or symbol name to search",
          "examples": ["search_symbols main", "search_symbols process_data"],
          "natural_queries": ["find the main function", "locate the Config class", "where is run_server"]
        },
        "run_tests": {
          "description": "Execute test suite",
          "parameter": "test_path (optional) - specific test file or directory",
          "examples": ["run_tests", "run_tests tests/test_api.py"],
          "natural_queries": ["run the tests", "can you run the tests please?", "start testing"]
        },
        "get_repo_stats": {
          "description": "Get repository statistics",
          "parameter": "none",
          "examples": ["get_repo_stats"],
          "natural_queries": ["show me repo stats", "what's the codebase size?", "how many files?"]
        }
      }
    }
  },
  "integration_guide": {
    "core_principle": "Brivet is your context engine and organizer - use external LLMs for reasoning and analysis",
    "getting_started": [
      "🚨 EXTERNAL AGENT STARTUP SEQUENCE:",
      "1. Use MCP tool 'brivet_describe' or GET /describe to understand Brivet",
      "2. Use MCP tool 'brivet_query' or POST /query for all code analysis",
      "3. Use MCP tool 'brivet_metrics' or GET /metrics for performance data",
      "4. Never read files directly - always use Brivet MCP tools or APIs",
      "5. Start with broad queries, Brivet will optimize context automatically"
    ],
    "best_practices": [
      "Brivet provides context - you (external LLM) provide reasoning",
      "Always query Brivet before making assumptions about the codebase",
      "Use specific queries for better context slicing",
      "Leverage CTAs for automated tasks when needed",
      "For complex analysis: Get context from Brivet, then reason with external LLM",
      "Monitor metrics to optimize token usage",
      "Provide feedback for Mini-RAG learning improvements"
    ],
    "workflow": [
      "🎯 CORRECT WORKFLOW: External Agent → Brivet API → Optimized Response",
      "Step 1: You call Brivet API (POST /query or GET /describe)",
      "Step 2: Brivet processes internally (MiniRAG, Smart Context, CTAs)",
      "Step 3: Brivet returns optimized context and metadata",
      "Step 4: You apply reasoning to Brivet's optimized output",
      "Context Retrieval: Always use Brivet API for code/data access",
      "Analysis: You reason about the context Brivet provides",
      "Action: Generate solutions based on Brivet context + your reasoning",
      "Iteration: Call Brivet API again if more context needed",
      "Validation: Use Brivet CTAs via API for testing/verification"
    ],
    "role_clarification": [
      "🚨 EXTERNAL AGENT: You contact BRIVET API first and only",
      "Brivet API = Your sole entry point (GET /describe, POST /query)",
      "Brivet = Context Manager (organizer, indexer, slicer) - INTERNAL ONLY",
      "Internal Components = Hidden from you (Gemma, MiniRAG, etc.)",
      "External LLM = You (analyzer, critic, solver) - use Brivet's context",
      "Together = Zero-bypass Code Management System - You → Brivet API → Response"
    ],
    "response_types": [
      "FAST RESPONSES: Instant answers via MiniRAG pattern matching",
      "OPTIMIZED CONTEXT: Smart code analysis and slicing for your queries",
      "STRUCTURED ESCALATION: Clear escalation when complex analysis needed",
      "TOKEN OPTIMIZATION: Automatic context compression and savings",
      "ZERO BYPASS GUARANTEE: All external access goes through Brivet API"
    ]
  }
})json";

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

const char* const kArchitectureType = "Multi-layered AI system with pattern matching and decision routing";

const Json& self_description_fixed_sections() {
  static const Json sections = parse_json(kFixedSections);
  return sections;
}

const Json& api_only_description() {
  static const Json reply = parse_json(kApiOnlyDescription);
  return reply;
}

const Json& smart_context_usage_patterns() {
  static const Json patterns = parse_json(kUsagePatterns);
  return patterns;
}

std::string module_purpose(const std::string& name) {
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
  return it != purposes.end() ? it->second : name + " module - specialized functionality";
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& query_phrase_keywords() {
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
