/*
 * Builds the sections of the smart context as JSON. Three of them read a stored self-analysis
 * index: the overview, the entry point record and the architecture record. The per-module helpers
 * map a module name to fixed text, and the four guides are constant tables. Index reads go through
 * member_or, so a missing key or a non-object index yields a fallback instead of throwing.
 * entry_points_of also replaces a non-array entry list with an empty one. No function keeps state
 * between calls, so they can be called in any order, and each returns a freshly built value.
 */
#include "training/context_guides.h"

namespace brivet::training {
namespace {

// Returns a copy of doc[key] only when doc is an object holding key; any other shape, null or an
// array included, gives the fallback. A present key may hold any type, so callers still check it:
// {"modules": 5} returns 5, not the object fallback.
Json member_or(const Json& doc, const char* key, Json fallback) {
  if (doc.is_object() && doc.contains(key)) return doc[key];
  return fallback;
}

// The index's entry point list, always an array: a missing key and a present but non-array value,
// such as a string, both become an empty array, so callers can take size() and iterate without
// type checks.
Json entry_points_of(const Json& index) {
  const Json eps = member_or(index, "entry_points", Json::array());
  return eps.is_array() ? eps : Json::array();
}

// Keeps, in their original order, the string entries that contain any needle as a substring, and
// drops non-string entries. The inner break adds an entry matching several needles once. For
// example, with needles security and quarantine, "security_quarantine_x" appears a single time,
// while "gemma_integration" is not kept.
Json filtered(const Json& entries, std::initializer_list<const char*> needles) {
  Json out = Json::array();
  for (const auto& e : entries) {
    if (!e.is_string()) continue;
    const std::string s = e.get<std::string>();
    for (const char* n : needles) {
      if (s.find(n) != std::string::npos) {
        out.push_back(s);
        break;
      }
    }
  }
  return out;
}

}  // namespace

// Overview section. Module names are the keys of the index's "modules" object, and a non-object
// gives none. total_files is copied as stored, without a type check, and defaults to 0.
// entry_points is the count after the array coercion. complexity_metrics is the analysis_metadata
// member or an empty object. The description, architecture and innovation texts are fixed.
Json codebase_overview(const Json& index) {
  Json modules = Json::array();
  const Json module_map = member_or(index, "modules", Json::object());
  if (module_map.is_object()) {
    // Only keys are taken; the per-module values are not read here, and the key order follows the
    // JSON object's iteration order.
    for (const auto& item : module_map.items()) modules.push_back(item.key());
  }
  Json o = Json::object();
  o["description"] =
      "Brivet is an AI-powered Code Manager that revolutionizes how AI agents handle code context and "
      "orchestration through intelligent pattern matching and decision routing.";
  o["architecture"] =
      "Multi-layered system with Mini RAG pattern matching, Gemma-powered decision engine, and comprehensive "
      "audit system with security quarantine.";
  // Assigning a braced list of strings builds a JSON array here, as for the other list-valued
  // fields in this file.
  o["key_innovations"] = {"Mini RAG - Instant responses without LLM calls for known patterns",
                          "Gemma-in-the-loop - Intelligent decision making for uncertain queries",
                          "Pattern Quarantine - Safe learning from AI responses with manual approval",
                          "Smart Context - Automatic LLM token cost optimization",
                          "Audit Trail - Complete decision traceability and rollback"};
  o["modules"] = std::move(modules);
  o["total_files"] = member_or(index, "total_files", 0);
  // A count, not the list itself; entry_point_record carries the list.
  o["entry_points"] = entry_points_of(index).size();
  o["complexity_metrics"] = member_or(index, "analysis_metadata", Json::object());
  return o;
}

// Entry point section. The total counts all entries, while each category list holds the string
// entries matched by substring through filtered, so one entry may appear in several categories or
// in none. For example, ["cli_entry_point", "security_component", "function:main"] gives a total
// of 3, one CLI entry, one security entry and empty lists elsewhere. The interface, commands and
// workflows are fixed text.
Json entry_point_record(const Json& index) {
  const Json eps = entry_points_of(index);
  Json r = Json::object();
  r["total_entry_points"] = eps.size();
  r["cli_entry_points"] = filtered(eps, {"cli_entry_point"});
  r["mini_rag_components"] = filtered(eps, {"mini_rag"});
  r["ai_integrations"] = filtered(eps, {"gemma"});
  // Two needles make this category a union: an entry containing either word is listed once.
  r["security_components"] = filtered(eps, {"security", "quarantine"});
  r["primary_interface"] = "Command-line interface (brivet), REST API server and Mini RAG middleware";
  r["activation_commands"] = {"brivet run 'query'", "run_api_server --port 8000",
                              "python activate_training.py"};
  r["key_workflows"] = {"Pattern-based instant responses", "Gemma consultation for uncertain queries",
                        "CTA execution with security whitelist", "Pattern learning with quarantine approval",
                        "Audit logging and rollback capabilities"};
  return r;
}

// Architecture section. Only "patterns" is read from the index, through its "architecture" object;
// the layers, data flow and innovations are fixed. When "architecture" is absent or not an object,
// patterns falls back to an empty array.
Json architecture_record(const Json& index) {
  // Builds one layer object; components is taken by value and moved in, so each braced list is
  // converted once.
  const auto layer = [](const char* name, Json components, const char* purpose) {
    Json l = Json::object();
    l["name"] = name;
    l["components"] = std::move(components);
    l["purpose"] = purpose;
    return l;
  };
  const Json arch = member_or(index, "architecture", Json::object());
  Json r = Json::object();
  r["description"] =
      "Brivet implements a sophisticated multi-layered AI architecture combining pattern matching, decision "
      "routing, and security controls.";
  // Layers stay in the listed order, from presentation down to audit.
  r["layers"] = Json::array({
      layer("Presentation Layer", {"CLI Interface", "REST API Server"}, "User interaction and external API access"),
      layer("Intelligence Layer", {"Mini RAG Engine", "Gemma Decision Engine", "Pattern Matcher"},
            "Core AI decision making and pattern recognition"),
      layer("Execution Layer", {"CTA Handlers", "Security Whitelist", "Action Validators"},
            "Safe execution of approved actions"),
      layer("Learning Layer", {"Pattern Storage", "Quarantine System", "Learning Engine"},
            "Continuous improvement and pattern evolution"),
      layer("Audit Layer", {"Audit Logger", "Rollback System", "Decision Tracker"},
            "Complete traceability and error recovery"),
  });
  // Copied as stored, without checking that it is an array; a missing key yields an empty array.
  r["patterns"] = member_or(arch, "patterns", Json::array());
  r["data_flow"] = {"User Query → Mini RAG Pattern Match → High confidence: Execute",
                    "User Query → Mini RAG Pattern Match → Low confidence: Gemma Consultation",
                    "Gemma Response → CTA Recommendation → Whitelist Check → Execute",
                    "All Decisions → Audit Log → Pattern Learning → Quarantine → Approval"};
  r["key_innovations"] = {"Mini RAG provides instant responses without LLM calls",
                          "Gemma consultation enables intelligent decision making",
                          "Pattern quarantine ensures safe learning", "Smart context reduces LLM token costs",
                          "Complete audit trail enables rollback and compliance"};
  return r;
}

// Exact, case-sensitive match on six known names. Any other name, an empty one included, gets a
// generic sentence built from it: "utils" gives one beginning "utils module providing".
std::string module_purpose(const std::string& name) {
  if (name == "mini_rag") {
    return "Core intelligence system providing instant responses through pattern matching and Gemma-powered "
           "decision routing";
  }
  if (name == "brivet_core") return "Main orchestration layer with CLI interface, API server, and system management";
  if (name == "apis") return "External AI service integrations including Gemma, audit systems, and external APIs";
  if (name == "training") {
    return "Self-learning and analysis tools for codebase understanding and pattern development";
  }
  if (name == "tests") return "Comprehensive test suite ensuring system reliability and security";
  if (name == "scripts") return "Utility scripts for deployment, monitoring, and maintenance";
  return name + " module providing specialized functionality within Brivet's architecture";
}

// Insight lists exist for four names only. tests and scripts, though module_purpose knows them,
// get the empty array like any unknown name.
Json module_key_insights(const std::string& name) {
  if (name == "mini_rag") {
    return {"Implements pattern-based instant responses without LLM calls",
            "Includes Gemma consultation for uncertain queries", "Provides comprehensive audit logging and rollback",
            "Features pattern quarantine for safe learning"};
  }
  if (name == "brivet_core") {
    return {"Provides CLI and API interfaces for user interaction", "Manages system configuration and initialization",
            "Handles request routing through Mini RAG interceptor",
            "Implements manager classes for system coordination"};
  }
  if (name == "apis") {
    return {"Integrates external AI services including Gemma", "Provides adapter pattern for different AI providers",
            "Handles authentication and rate limiting", "Manages external API communications securely"};
  }
  if (name == "training") {
    return {"Enables self-learning through codebase analysis", "Creates smart context for LLM cost optimization",
            "Provides indexer for comprehensive code understanding",
            "Generates training data for pattern development"};
  }
  return Json::array();
}

// Uses the same four names as module_key_insights. Every other name gets a single generated
// question, so the result is never empty: "scripts" yields ["What does the scripts module do?"].
Json module_query_patterns(const std::string& name) {
  if (name == "mini_rag") {
    return {"How does Mini RAG work?", "What patterns are available?", "How does pattern quarantine work?",
            "Show me Mini RAG statistics"};
  }
  if (name == "brivet_core") {
    return {"How do I use the CLI?", "What is the API structure?", "How does the system start?",
            "Show me configuration options"};
  }
  if (name == "apis") {
    return {"How does Gemma integration work?", "What external services are available?",
            "How are API calls secured?", "Show me adapter implementations"};
  }
  if (name == "training") {
    return {"How does self-learning work?", "What analysis tools are available?", "How is smart context generated?",
            "Show me training progress"};
  }
  return Json::array({"What does the " + name + " module do?"});
}

// Constant usage guide that never reads the index; the performance figures are fixed strings, not
// computed values.
Json usage_guide() {
  Json g = Json::object();
  g["primary_use_cases"] = {"Codebase analysis and understanding", "Pattern-based query responses for common questions",
                            "Intelligent decision routing for complex queries", "Safe execution of approved code actions",
                            "Continuous learning from user interactions", "Audit and compliance tracking",
                            "Token cost optimization for LLM interactions"};
  g["common_query_patterns"] = {"What is Brivet?", "Show me the codebase structure", "Run tests",
                                "Find specific functions or classes", "Analyze code patterns",
                                "Explain architectural decisions", "Get security and audit information"};
  g["response_patterns"] = {"Instant answers for known patterns (Mini RAG cache)",
                            "Gemma consultation for uncertain queries", "CTA execution for approved actions",
                            "Pattern learning from successful responses", "Audit logging for all decisions"};
  g["integration_points"] = {"CLI for direct developer interaction", "REST API for programmatic access",
                             "Mini RAG for pattern-based intelligence", "Gemma for complex decision making",
                             "Audit logs for compliance and debugging", "Smart context for cost optimization"};
  Json perf = Json::object();
  perf["instant_responses"] = "Known patterns (< 10ms)";
  perf["gemma_consultation"] = "Uncertain queries (2-10 seconds)";
  perf["learning_events"] = "Pattern updates (100-500ms)";
  perf["token_savings"] = "30-50% reduction for context-aware queries";
  g["performance_characteristics"] = std::move(perf);
  return g;
}

// Constant query guide; the pattern_templates values keep literal {component}-style placeholders
// that nothing here fills in.
Json query_guide() {
  Json g = Json::object();
  g["architectural_queries"] = {"What is Brivet's architecture?", "How does Mini RAG work?",
                                "Explain the decision engine", "What is pattern quarantine?",
                                "How does the audit system work?"};
  g["codebase_queries"] = {"Show me the main modules", "What are the entry points?", "Find functions related to X",
                           "Show me the class hierarchy", "What are the key dependencies?"};
  g["operational_queries"] = {"Run the tests", "Check system status", "Show audit logs", "List quarantined patterns",
                              "Generate performance report"};
  g["learning_queries"] = {"Teach me about Mini RAG", "Explain Gemma integration", "How does pattern learning work?",
                           "What are security features?", "Show me usage examples"};
  Json t = Json::object();
  t["what_is_X"] = "What is {component}? (e.g., Mini RAG, Gemma, quarantine)";
  t["show_me_X"] = "Show me {resource} (e.g., modules, functions, entry points)";
  t["find_X"] = "Find {item} in codebase (e.g., functions, classes, patterns)";
  t["explain_X"] = "Explain {concept} (e.g., architecture, security, learning)";
  t["run_X"] = "Run {action} (e.g., tests, analysis, reports)";
  g["pattern_templates"] = std::move(t);
  return g;
}

// Constant optimisation guide: strategies, a four-level context hierarchy with token ranges given
// as text, query routing labels and expected savings, all fixed strings.
Json optimization_guide() {
  Json g = Json::object();
  g["optimization_strategies"] = {"Use smart context summaries instead of full codebase",
                                  "Cache frequently asked questions in Mini RAG",
                                  "Provide architectural context before detailed analysis",
                                  "Use pattern matching to avoid LLM calls for known queries",
                                  "Learn from successful responses to build pattern library"};
  Json h = Json::object();
  h["level_1_overview"] = "High-level system description (50-100 tokens)";
  h["level_2_module"] = "Specific module context (100-300 tokens)";
  h["level_3_function"] = "Function-specific context (200-500 tokens)";
  h["level_4_detailed"] = "Full implementation details (500+ tokens)";
  g["context_hierarchy"] = std::move(h);
  Json r = Json::object();
  r["instant_response"] = "Known patterns - no LLM cost";
  r["smart_context"] = "Provide relevant context only (30-50% savings)";
  r["full_analysis"] = "Complete codebase context (standard cost)";
  r["learning_mode"] = "Build patterns for future optimization";
  g["query_routing"] = std::move(r);
  Json s = Json::object();
  s["pattern_hit_rate"] = "70-90% of queries can use instant responses";
  s["context_reduction"] = "60-80% reduction in context tokens";
  s["learning_efficiency"] = "Progressive improvement in response efficiency";
  g["expected_savings"] = std::move(s);
  return g;
}

// Constant learning guide of four fixed lists; like the other guides it takes no index and returns
// the same value on each call.
Json learning_insights() {
  Json g = Json::object();
  g["key_learning_opportunities"] = {"Understand Mini RAG pattern matching algorithms",
                                     "Learn Gemma consultation decision flows",
                                     "Master pattern quarantine and approval workflows",
                                     "Explore audit logging and rollback systems",
                                     "Study smart context generation techniques"};
  g["architectural_patterns_to_master"] = {"Interceptor pattern for request processing",
                                           "Observer pattern for decision monitoring",
                                           "Strategy pattern for AI adapter selection",
                                           "Factory pattern for component creation",
                                           "Decorator pattern for audit logging"};
  g["security_patterns_to_learn"] = {"Pattern quarantine for safe learning", "CTA whitelist enforcement",
                                     "Audit trail maintenance", "Rollback capability implementation",
                                     "Input validation and sanitization"};
  g["performance_patterns_to_optimize"] = {"Instant response caching", "Smart context generation",
                                           "Token cost optimization", "Pattern matching efficiency",
                                           "Memory usage optimization"};
  return g;
}

}  // namespace brivet::training
