// The query road after the pattern stage, end to end: the real server on a
// temporary project, with a chat-completions service of the test's own.
#include <gtest/gtest.h>

#include <fstream>

#include "brivet_core/routing/small_model_router.h"
#include "tests/fake_openrouter.h"
#include "tests/http_test_client.h"
#include "tests/test_support.h"
#include "util/json_io.h"
#include "util/text.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::chat_reply;
using testing::FakeOpenRouter;
using testing::query;
using testing::Reply;
using testing::ServerProcess;
using testing::TempDir;
using testing::write_file;
using Kind = FakeOpenRouter::Kind;
using Kinds = std::vector<Kind>;

constexpr const char* kPatterns = R"(patterns:
  - id: greeting
    type: exact
    patterns: ["hello brivet"]
    answer: "Hello."
)";

// A small project with a patterns file, HOME, and the fake service.
struct Routed {
  TempDir root, install, home;
  FakeOpenRouter openrouter;
  std::unique_ptr<ServerProcess> server;

  explicit Routed(std::map<std::string, std::string> env = {{"OPENROUTER_API_KEY", "test-key"}},
                  const std::string& config = "") {
    write_file(install / "mini_rag/patterns.yaml", kPatterns);
    write_file(root / "config_parser.py",
               "\"\"\"Parses configuration files.\"\"\"\n\ndef load_config(path):\n    \"\"\"Reads one file.\"\"\"\n"
               "    return open(path).read()\n");
    write_file(root / "README.md", "# Demo\n");
    if (!config.empty()) write_file(root / "brivet.config.json", config);
    env.emplace("BRIVET_HOME", install.path().string());
    env.emplace("HOME", home.path().string());
    env.emplace("OPENROUTER_BASE_URL", openrouter.base_url());
    env.emplace("OPENROUTER_API_KEY", "");
    server = std::make_unique<ServerProcess>(root.path(), env);
  }
  Reply ask(const std::string& instruction) { return query(server->port(), instruction); }
  Json store() const {
    const fs::path path = root / "data/mini_rag_store.json";
    return fs::exists(path) ? read_json_file(path) : Json::object();
  }
  Json metrics() const { return read_json_file(root / "brivet/metrics.json"); }
};

const std::map<std::string, std::string> kNoKey;

std::string classification(const std::string& service, const std::string& cta, double confidence = 0.9) {
  return Json{{"classification", service}, {"cta", cta}, {"confidence", confidence}}.dump();
}

TEST(Routing, WithoutKeyEscalatesWithoutAnyCall) {
  Routed r(kNoKey);
  const Reply reply = r.ask("Design a caching strategy");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json& b = reply.body;
  EXPECT_EQ(b["service"], "EXTERNAL_ESCALATION");
  EXPECT_EQ(b["gemma_used"], "remote_270m");
  EXPECT_EQ(b["response"].get<std::string>().rfind("No model is configured to answer this question", 0), 0u);
  EXPECT_EQ(b["routing_decision"],
            (Json{{"service", "EXTERNAL_ESCALATION"}, {"confidence", 0.0}, {"reason", "Both remote Gemma models failed"},
                  {"suggested_cta", nullptr}, {"gemma_error", "All remote Gemma attempts failed"}}));
  EXPECT_EQ(b["token_metrics"]["tokens_saved"], 0);
  EXPECT_EQ(b["token_metrics"]["query_type"], "EXTERNAL_ESCALATION");
  EXPECT_FALSE(b.contains("token_usage_logged"));
  EXPECT_EQ(b["processing_steps"].back()["step"], "gemma_routing");
  EXPECT_EQ(b["processing_steps"].back()["gemma_model"], "remote_270m");
  EXPECT_TRUE(r.openrouter.requests().empty());
  // An escalation teaches the pattern engine nothing.
  EXPECT_TRUE(r.store().empty()) << r.store();

  const std::string out = r.server->output();
  for (const char* line : {"GemmaLocalAdapter not available for interceptor",
                           "OpenRouter token not found (set OPENROUTER_API_KEY or run BYOK setup)",
                           "❌ [DEBUG] OpenRouter API key not found (set OPENROUTER_API_KEY or run BYOK setup)",
                           "| GEMMA_FALLBACK | No MiniRAG match, proceeding to Gemma Maître D'",
                           "| EXTERNAL_ESCALATION | Both Gemma models failed, escalating to external LLM",
                           "| LEARNING_TRIGGERED | Query: Design a caching strategy",
                           "| QUERY_COMPLETE | EXTERNAL_ESCALATION | "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
}

// With no model to decide (no key, or both attempts failed), a question that
// names an indexed symbol or a project file is answered from the index and
// not learned; a question that names nothing known still escalates.
TEST(Routing, WithoutAModelNamedCodeIsAnsweredFromTheIndex) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "both models fail" : "no key");
    Routed r(failing ? std::map<std::string, std::string>{{"OPENROUTER_API_KEY", "test-key"}} : kNoKey);
    Reply reply = r.ask("how does load_config work");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["service"], "SMART_CONTEXT");
    EXPECT_EQ(reply.body["model"], "code_index");
    EXPECT_EQ(reply.body["response"],
              "`load_config` (function) is defined in config_parser.py, lines 3-5.\n\nReads one file.\n\n"
              "Arguments: path\n\nFile: Python module: config_parser. Functions: load_config");
    EXPECT_EQ(reply.body["context_files"][0]["path"], "config_parser.py");
    EXPECT_EQ(reply.body["context_files"][0]["line_start"], 3);
    EXPECT_EQ(reply.body["context_files"][0]["line_end"], 5);
    // The answer is longer than the three lines it stands for.
    EXPECT_EQ(reply.body["token_metrics"]["tokens_saved"], 0);
    EXPECT_EQ(reply.body["routing_decision"]["escalation"]["service"], "EXTERNAL_ESCALATION");

    reply = r.ask("what is in config_parser.py");
    EXPECT_EQ(reply.body["service"], "SMART_CONTEXT");
    EXPECT_EQ(reply.body["response"], "config_parser.py (python, 5 lines, 1 symbols):\n3-5 function load_config");
    // Questions the index answered are not logged as escalated.
    EXPECT_EQ(r.server->output().find("| EXTERNAL_ESCALATION |"), std::string::npos) << r.server->output();

    // Nothing relevant: escalated, with a reply that says why.
    reply = r.ask("Design a caching strategy");
    EXPECT_EQ(reply.body["service"], "EXTERNAL_ESCALATION");
    EXPECT_EQ(reply.body["response"].get<std::string>().rfind("No model is configured to answer this question", 0), 0u);
    EXPECT_TRUE(r.store().empty()) << r.store();  // index answers are not learned
    EXPECT_EQ(r.metrics()["lifetime"]["total_queries"], 3);

    // A capitalised name right after "the class" is the subject too.
    write_file(r.root / "loader.py", "class ConfigLoader:\n    pass\n");
    reply = r.ask("where is the class ConfigLoader defined");
    EXPECT_EQ(reply.body["response"].get<std::string>().rfind("`ConfigLoader` (class) is defined in loader.py", 0), 0u)
        << reply.body;
  }
}

TEST(Routing, RouterAttemptsAndTheirOutcomes) {
  const auto fenced = "```json\n" + classification("smart_context", "null") + "\n```";
  const struct {
    const char* name;
    std::vector<std::pair<Kind, testing::ScriptedReply>> script;
    Kinds calls;
    const char* service;
    const char* gemma_used;
    const char* reason;
  } cases[] = {
      {"fenced JSON", {{Kind::kGemma, chat_reply(fenced)}}, {Kind::kDecision, Kind::kGemma}, "SMART_CONTEXT",
       "openrouter_gemma_4b", "Remote Gemma-3-4B classified as SMART_CONTEXT"},
      {"text after the JSON",
       {{Kind::kGemma, chat_reply(classification("CTA_DIRECT", "get_repo_stats") + " Hope this helps!")},
        {Kind::kQwen, chat_reply(classification("CTA_DIRECT", "get_repo_stats"))}},
       {Kind::kDecision, Kind::kGemma, Kind::kQwen}, "CTA_DIRECT", "openrouter_qwen_4b",
       "Remote Qwen-4B classified as CTA_DIRECT"},
      {"HTTP 500 then Qwen",
       {{Kind::kGemma, {500, "{}"}}, {Kind::kQwen, chat_reply(classification("answer", "null"))}},
       {Kind::kDecision, Kind::kGemma, Kind::kQwen}, "EXTERNAL_ESCALATION", "openrouter_qwen_4b",
       "Remote Qwen-4B classified as EXTERNAL_ESCALATION"},
      {"both fail", {}, {Kind::kDecision, Kind::kGemma, Kind::kQwen}, "EXTERNAL_ESCALATION", "remote_270m",
       "Both remote Gemma models failed"},
      // A reply that is no JSON at all is an unexpected error: the Gemma
      // attempt asks Qwen itself, and the router asks Qwen once more.
      {"Gemma reply not JSON", {{Kind::kGemma, {200, "<html>busy</html>"}}},
       {Kind::kDecision, Kind::kGemma, Kind::kQwen, Kind::kQwen}, "EXTERNAL_ESCALATION", "remote_270m",
       "Both remote Gemma models failed"},
      {"no JSON in the text", {{Kind::kGemma, chat_reply("I think SMART_CONTEXT")}, {Kind::kQwen, {503, "down"}}},
       {Kind::kDecision, Kind::kGemma, Kind::kQwen}, "EXTERNAL_ESCALATION", "remote_270m",
       "Both remote Gemma models failed"},
  };
  Routed r;
  for (const auto& c : cases) {
    r.openrouter.clear();
    for (const auto& [kind, reply] : c.script) r.openrouter.script(kind, reply);
    const Reply reply = r.ask(std::string("where is the zebra for case ") + c.name);
    ASSERT_EQ(reply.status, 200) << c.name << reply.body;
    EXPECT_EQ(r.openrouter.kinds(), c.calls) << c.name;
    EXPECT_EQ(reply.body["service"], c.service) << c.name;
    EXPECT_EQ(reply.body["gemma_used"], c.gemma_used) << c.name;
    EXPECT_EQ(reply.body["routing_decision"]["reason"], c.reason) << c.name;
  }
  const std::string out = r.server->output();
  for (const char* line : {"Gemma-4B JSON parse failed: ", "❌ [DEBUG] OpenRouter Gemma-4B API error: 500 - {}",
                           "🚨 [DEBUG] REMOTE Gemma-3-4B failed, trying Qwen fallback: ",
                           "⚠️ Gemma-270M failed → retrying with Gemma-1B (remote API)", "✅ Gemma-1B JSON received",
                           "| GEMMA_SUCCESS | Gemma-270M routing: SMART_CONTEXT"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
}

TEST(Routing, RequestsSentAndTheKeyFile) {
  // The key comes from ~/.brivet/config.json when the environment has none.
  Routed r(kNoKey);
  write_file(r.home / ".brivet/config.json", R"({"api_keys": {"openrouter": "file-key"}})");
  r.openrouter.script(Kind::kGemma,
                      chat_reply(classification("SMART_CONTEXT", "null"),
                                 Json{{"prompt_tokens", 120}, {"completion_tokens", 12}},
                                 Json{{"usage_details", Json{{"native_completion_tokens", 9}}}}));
  const std::string instruction = "  Explain function analyze_spec please ";
  const Reply reply = r.ask(instruction);
  ASSERT_EQ(reply.status, 200) << reply.body;

  const auto requests = r.openrouter.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) EXPECT_EQ(req.authorization, "Bearer file-key");

  const Json& decision = requests[0].body;
  EXPECT_EQ(testing::keys(decision), (std::vector<std::string>{"model", "messages", "max_tokens", "temperature", "top_p"}));
  EXPECT_EQ(decision["model"], "google/gemma-3-4b-it:free");
  EXPECT_EQ(decision["max_tokens"], 500);
  EXPECT_EQ(decision["temperature"], 0.3);
  const std::string prompt = decision["messages"][0]["content"];
  EXPECT_EQ(prompt.rfind("You are the Decision Engine for Brivet, an AI-powered Code Manager.\n\n", 0), 0u);
  EXPECT_NE(prompt.find("- User Query: Explain function analyze_spec please\n"
                        "- Mini RAG Pattern Matches: No pattern matches found\n- Available CTAs: []\n"
                        "- Pattern Statistics: {\n  \"total_patterns\": 1,\n  \"quarantined_patterns\": 0,\n"
                        "  \"confidence_threshold\": 0.85\n}\n"),
            std::string::npos)
      << prompt;

  const Json& routed = requests[1].body;
  EXPECT_EQ(routed, (Json{{"model", "google/gemma-3-4b-it:free"},
                          {"messages", Json::array({Json{{"role", "user"},
                                                         {"content", classification_prompt(instruction)}}})},
                          {"max_tokens", 200},
                          {"temperature", 0.1},
                          {"top_p", 0.1}}));
  const std::string text = classification_prompt(instruction);
  EXPECT_EQ(text::split(text, '\n').size(), 20u);
  EXPECT_NE(text.find("\nRequest: \"Explain function analyze_spec please\"\n\nJSON:"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  // Token usage of the model call is logged and reported.
  EXPECT_EQ(reply.body["token_usage_logged"]["provider"], "OpenRouter");
  EXPECT_EQ(reply.body["token_usage_logged"]["model"], "served-model");
  EXPECT_EQ(reply.body["token_usage_logged"]["completion_gap"], 3);
  const Json usage = reply.body["routing_decision"]["token_usage_data"];
  EXPECT_EQ(usage["generation_id"], "gen-1");
  EXPECT_EQ(usage["native_tokens_prompt"], 120);
  EXPECT_EQ(usage["native_tokens_completion"], 9);
  EXPECT_NE(r.server->output().find("| TOKEN_LOGGED | "), std::string::npos);
  EXPECT_FALSE(r.metrics()["token_usage"].empty());

  // "explain function analyze_spec" is a test question: one log entry.
  const std::string log = testing::read_file(r.root / "logs/gemma_enhanced_test_log.jsonl");
  const Json entry = parse_json(log);
  EXPECT_EQ(entry["test_type"], "gemm_enhanced_integration_test");
  EXPECT_EQ(entry["final_service"], "SMART_CONTEXT");
  EXPECT_EQ(entry["success"], true);
  EXPECT_EQ(log.back(), '\n');
  EXPECT_NE(log.find("\n  \"test_type\""), std::string::npos);
}

TEST(Routing, SmartContextAnswersAndActions) {
  Routed r;
  // SMART_CONTEXT without an action: the answer is assembled from the index.
  r.openrouter.script(Kind::kGemma, chat_reply(classification("SMART_CONTEXT", "null")));
  Reply reply = r.ask("which file parses the config");
  EXPECT_EQ(reply.body["service"], "SMART_CONTEXT");
  const std::string answer = reply.body["response"];
  EXPECT_EQ(answer.rfind("Based on the codebase analysis:\n\n\nFound ", 0), 0u) << answer;
  EXPECT_NE(answer.find("- **config_parser.py** (config_parser.py)"), std::string::npos) << answer;
  EXPECT_EQ(reply.body["context_files"][0]["filename"], "config_parser.py");
  EXPECT_EQ(testing::keys(reply.body["context_files"][0]),
            (std::vector<std::string>{"path", "filename", "summary", "relevance"}));
  EXPECT_EQ(reply.body["token_metrics"]["tokens_saved"], 0);  // longer than the small file it cites

  // SMART_CONTEXT with an action runs it with arguments from the question.
  r.openrouter.script(Kind::kGemma, chat_reply(classification("SMART_CONTEXT", "get_repo_stats")));
  reply = r.ask("how big is this repository");
  EXPECT_EQ(reply.body["cta_executed"], true);
  EXPECT_EQ(reply.body["cta_name"], "get_repo_stats");
  EXPECT_FALSE(reply.body["response"].get<std::string>().empty());

  // A malformed action list is repaired; an action that is not text fails
  // into the "I tried to execute" answer of its service.
  r.openrouter.script(Kind::kGemma, chat_reply(classification("CTA_DIRECT", "get_repo_stats|open_file")));
  reply = r.ask("repo stats and open something");
  EXPECT_EQ(reply.body["cta_executed"], true);
  r.openrouter.script(Kind::kGemma,
                      chat_reply(R"({"classification": "CTA_DIRECT", "cta": 5, "confidence": "high"})"));
  reply = r.ask("do the fifth thing");
  EXPECT_EQ(reply.body["response"].get<std::string>().rfind("I tried to execute '5' but encountered an error: ", 0), 0u)
      << reply.body["response"];
  EXPECT_NE(reply.body["response"].get<std::string>().find("Could you rephrase your question?"), std::string::npos);
  EXPECT_EQ(reply.body["routing_decision"]["confidence"], "high");
  r.openrouter.script(Kind::kGemma, chat_reply(R"({"classification": "SMART_CONTEXT", "cta": ["open_file"]})"));
  reply = r.ask("open a list of things");
  EXPECT_NE(reply.body["response"].get<std::string>().find("Could you rephrase your question or be more specific?"),
            std::string::npos)
      << reply.body["response"];
}

TEST(Routing, InterceptorAnswersAndWhitelistedActions) {
  Routed r({{"OPENROUTER_API_KEY", "test-key"}}, R"({"mini_rag": {"cta_whitelist": ["get_repo_stats"]}})");
  r.openrouter.script(Kind::kDecision,
                      chat_reply(R"(Sure: {"decision": "answer", "content": "It reads configs.", "confidence": 0.9})"));
  Reply reply = r.ask("what does load_config return");
  EXPECT_EQ(r.openrouter.kinds(), Kinds{Kind::kDecision});
  EXPECT_EQ(reply.body["service"], "MINI_RAG_ANSWER");
  EXPECT_EQ(reply.body["model"], "gemma_recommendation");
  EXPECT_EQ(reply.body["response"], "It reads configs.");
  EXPECT_EQ(reply.body["gemma_used"], false);
  EXPECT_EQ(reply.body["processing_steps"].back()["step"], "interceptor_answer");
  EXPECT_EQ(reply.body["token_metrics"]["query_type"], "MINI_RAG_ANSWER");

  // A whitelisted action: CTA_DIRECT decided by the interceptor, run again
  // with arguments taken from the question.
  r.openrouter.clear();
  r.openrouter.script(Kind::kDecision, chat_reply(R"({"decision": "cta", "cta_name": "get_repo_stats", "confidence": 0.7})"));
  reply = r.ask("give me repository statistics");
  EXPECT_EQ(r.openrouter.kinds(), Kinds{Kind::kDecision});
  EXPECT_EQ(reply.body["service"], "CTA_DIRECT");
  EXPECT_EQ(reply.body["gemma_used"], "interceptor");
  EXPECT_EQ(reply.body["routing_decision"]["reason"], "Interceptor recommended CTA: get_repo_stats");
  EXPECT_EQ(reply.body["cta_executed"], true);
  EXPECT_EQ(reply.body["token_metrics"]["query_type"], "CTA_DIRECT");
  EXPECT_EQ(reply.body["token_metrics"]["tokens_saved"], 0);  // the statistics cite only a one-line README
  // Learned by the interceptor and again by the routing step, but the second
  // does not count as a repeat of the first: nothing is activated on the
  // first ask, and the question waits in quarantine once.
  int learned = 0;
  const Json store = r.store();
  for (const auto& [id, e] : store.items()) {
    if (e["meta"]["original_query"] != "give me repository statistics") continue;
    ++learned;
    EXPECT_EQ(e["status"], "quarantine") << e;
    EXPECT_EQ(e["meta"]["times_learned"], 2) << e;
  }
  EXPECT_EQ(learned, 1);

  // An action outside the whitelist is not run behind the interceptor's
  // back: the router decides instead.
  r.openrouter.clear();
  r.openrouter.script(Kind::kDecision, chat_reply(R"({"decision": "cta", "cta_name": "run_tests"})"));
  reply = r.ask("run every test now");
  EXPECT_EQ(r.openrouter.kinds(), (Kinds{Kind::kDecision, Kind::kGemma, Kind::kQwen}));
  EXPECT_EQ(reply.body["service"], "EXTERNAL_ESCALATION");
  EXPECT_FALSE(reply.body.contains("cta_executed"));
}

TEST(Routing, LearnedDecisionsActivateByRepetitionAndAnswerFromTheIndex) {
  Routed r;
  const std::string q = "where is the config parser";
  for (int i = 0; i < 2; ++i) r.openrouter.script(Kind::kGemma, chat_reply(classification("SMART_CONTEXT", "null")));

  ASSERT_EQ(r.ask(q).status, 200);
  Json store = r.store();
  ASSERT_EQ(store.size(), 1u) << store;
  const Json first = store.begin().value();
  EXPECT_EQ(first["status"], "quarantine");
  EXPECT_EQ(first["answer"], "SMART_CONTEXT query");
  EXPECT_EQ(first["pattern"], (Json{{"type", "keywords"}, {"any", {"config", "parser"}}, {"all", {"config", "parser"}}}));
  EXPECT_EQ(first["meta"]["source"], "gemma_decision_learning");

  // Asked again: the repeat activates the entry that waited; nothing is
  // stored twice.
  ASSERT_EQ(r.ask(q).status, 200);
  store = r.store();
  ASSERT_EQ(store.size(), 1u) << store;
  Json active;
  for (const auto& [id, e] : store.items()) {
    if (e["status"] == "active") active = e;
  }
  ASSERT_TRUE(active.is_object()) << store;
  EXPECT_EQ(active["meta"]["approval_reason"], "repeated_query");
  EXPECT_EQ(active["meta"]["approved_confidence"], 0.85);
  // Two routed answers (each longer than the small file it cites), one activation.
  EXPECT_EQ(r.metrics()["lifetime"]["tokens_saved"], 0 + 0 + 450);

  // Third time the pattern stage answers, from the index, not with the
  // stored placeholder; no model is asked.
  r.openrouter.clear();
  const Reply third = r.ask(q);
  EXPECT_TRUE(r.openrouter.requests().empty());
  EXPECT_EQ(third.body["service"], "SMART_CONTEXT");
  EXPECT_EQ(third.body["model"], "mini_rag_cache");
  EXPECT_NE(third.body["response"], "SMART_CONTEXT query");
  EXPECT_EQ(third.body["response"].get<std::string>().rfind("Based on the codebase analysis:", 0), 0u)
      << third.body["response"];
  EXPECT_EQ(third.body["token_metrics"]["tokens_saved"], 0);
}

// Tokens saved are what an answer replaces: the cited lines or files
// (characters / 4) less the answer's own; a reply that answers nothing is
// recorded as such, saves nothing and is no hit.
TEST(Routing, TokensSavedCountWhatTheAnswerReplaces) {
  Routed r(kNoKey);
  std::string body = "def compute_totals(items):\n    \"\"\"Adds up the weighted items.\"\"\"\n    total = 0\n";
  for (int i = 0; i < 60; ++i) {
    body += "    total += items[" + std::to_string(i) + "] * " + std::to_string(i + 1) + "  # weight\n";
  }
  body += "    return total\n";
  const std::string head = "import math\n\n";
  write_file(r.root / "totals.py", head + body);
  const auto tokens = [](const Json& text) { return static_cast<long long>(text::char_count(text.get<std::string>()) / 4); };

  // A symbol answer stands for the symbol's lines.
  Reply reply = r.ask("how does compute_totals work");
  ASSERT_EQ(reply.body["model"], "code_index") << reply.body;
  EXPECT_EQ(reply.body["context_files"][0]["line_start"], 3);
  EXPECT_EQ(reply.body["token_metrics"]["tokens_saved"],
            static_cast<long long>(body.size() / 4) - tokens(reply.body["response"]));
  EXPECT_GT(reply.body["token_metrics"]["tokens_saved"], 300);
  // An outline stands for the whole file.
  reply = r.ask("what is in totals.py");
  ASSERT_EQ(reply.body["context_files"][0]["path"], "totals.py") << reply.body;
  EXPECT_EQ(reply.body["token_metrics"]["tokens_saved"],
            static_cast<long long>((head.size() + body.size()) / 4) - tokens(reply.body["response"]));
  const long long answered_saved = r.metrics()["lifetime"]["tokens_saved"];

  // Routed questions that find nothing: no hit, nothing saved.
  Routed m;
  m.openrouter.script(Kind::kGemma, chat_reply(classification("SMART_CONTEXT", "null")));
  reply = m.ask("zzzz qqqq wibble");
  EXPECT_EQ(reply.body["service"], "SMART_CONTEXT");
  EXPECT_EQ(reply.body["context_files"], Json::array());
  EXPECT_EQ(reply.body["token_metrics"]["query_type"], "NO_ANSWER");
  EXPECT_EQ(reply.body["token_metrics"]["tokens_saved"], 0);
  m.openrouter.script(Kind::kGemma, chat_reply(classification("CTA_DIRECT", "search_symbols")));
  reply = m.ask("find the frobnicate_widgets function");
  EXPECT_EQ(reply.body["cta_executed"], true);
  EXPECT_EQ(reply.body["response"].get<std::string>().rfind("No matches found", 0), 0u) << reply.body["response"];
  EXPECT_EQ(reply.body["token_metrics"]["query_type"], "NO_ANSWER");
  EXPECT_EQ(reply.body["token_metrics"]["tokens_saved"], 0);
  const Json doc = m.metrics();
  EXPECT_EQ(doc["lifetime"]["total_queries"], 2);
  EXPECT_EQ(doc["lifetime"]["smart_context_hits"], 0);
  EXPECT_EQ(doc["lifetime"]["tokens_saved"], 0);
  EXPECT_EQ(doc["performance"]["cache_hit_rate"], 0.0);
  EXPECT_EQ(doc["daily"].begin().value()["outcomes"], (Json{{"NO_ANSWER", 2}}));

  // The metrics reply says how the figure is made.
  const Reply metrics = testing::request(r.server->port(), "GET", "/metrics");
  EXPECT_EQ(metrics.body["lifetime"]["tokens_saved"], answered_saved);
  EXPECT_NE(metrics.body["tokens_saved_method"].get<std::string>().find("only for answered queries"), std::string::npos);
}

}  // namespace
}  // namespace brivet
