// The decision engine: reading a small model's reply, the prompt it is sent,
// consultation failures, the hosted consultation and the audit log.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apis/small_model_adapter.h"
#include "mini_rag/decision_engine.h"
#include "mini_rag/decision_journal.h"
#include "tests/scripted_adapter.h"
#include "tests/test_support.h"

namespace brivet {
namespace {

using testing::ScopedEnv;

using testing::ScriptedAdapter;

// Checks DecisionEngine end to end: the static reply parser and its word-test fallback, the prompt
// and match summary it builds, how consult_gemma turns adapter and parse errors into fallbacks,
// the hosted chat-completions path taken when the engine has no adapter, and the bounded audit log
// with its rollback, statistics and process-wide journal. sample_context supplies one shared
// context. Its query holds braces and quotes, its single match carries a CTA, and its threshold
// and counts all show up in the expected prompt text. ChatServer runs a local HTTP endpoint on its
// own thread. Tests point the engine at it through environment variables scoped by ScopedEnv and
// read what it received under its mutex.
DecisionContext sample_context() {
  DecisionContext c;
  // The braces and quotes must reach the prompt verbatim; PromptText expects them unchanged, so
  // the query is not treated as a template or escaped.
  c.query = R"(Explain {available_ctas} in "config")";
  c.mini_rag_matches = Json::array({Json{{"pattern_id", "run_tests"},
                                         {"confidence", 0.84},
                                         {"outcome", "cta"},
                                         {"content", nullptr},
                                         {"cta_name", "run_tests"}}});
  c.available_ctas = {"open_file", "run_tests"};
  c.confidence_threshold = 0.85;
  c.pattern_count = 13;
  c.quarantine_count = 2;
  return c;
}

// ---- reply parsing -----------------------------------------------------------

TEST(DecisionEngine, ParsesRepliesAndFallsBackToWordTests) {
  // The expected content is the first 202 bytes: 12 for the prefix, 150 x's, the 4 escaped bytes
  // and 36 y's. The cut keeps both escaped sequences whole and drops the rest of the y's.
  const std::string long_answer = "The answer: " + std::string(150, 'x') + "\xC3\xA9\xC3\xA9" + std::string(100, 'y');
  struct Case {
    std::string reply;
    const char* decision;
    Json content;
    Json cta_name;
    Json cta_args;
    double confidence;
    Json reasoning;
    Json suggested_pattern;
  };
  // none marks a member the parser leaves null. empty is the default cta_args when a JSON object
  // is found but lacks that member, while word-test results leave cta_args null.
  const Json none = nullptr;
  const Json empty = Json::object();
  // Rows cover four groups: objects pulled out of surrounding text, defaults for absent members,
  // unvalidated decisions and out-of-range confidences kept as given, and replies that fail to
  // parse and go through word tests. In the word tests a CTA mention wins over an answer mention.
  // Only an answer keeps the whole reply, truncated, as content.
  const Case cases[] = {
      // free text around the object; absent members take their defaults
      {R"(Sure! {"decision": "cta", "cta_name": "run_tests", "confidence": 0.9} Hope that helps.)", "cta", none,
       "run_tests", empty, 0.9, "", none},
      {"{}", "fallback", none, none, empty, 0.0, "", none},
      // confidence as numeric text; members pass through unvalidated
      {R"({"decision": "answer", "content": "Hi", "cta_args": null, "confidence": " 0.75 ", "reasoning": "r",)"
       R"( "suggested_pattern": {"type": "keywords", "any": ["a"]}})",
       "answer", "Hi", none, none, 0.75, "r", Json({{"type", "keywords"}, {"any", {"a"}}})},
      {R"({"decision": "delete_everything", "cta_name": "rm_rf", "confidence": 1.7})", "delete_everything", none,
       "rm_rf", empty, 1.7, "", none},
      // a confidence copied from the template is a parse failure: word tests
      {R"({"decision": "answer", "confidence": "0.0-1.0"})", "answer",
       R"({"decision": "answer", "confidence": "0.0-1.0"})", none, none, 0.0, "Fallback parsing detected answer", none},
      {R"({"decision": "cta", "cta_name": "run_tests", "confidence": 0.0-1.0})", "cta", none, none, none, 0.0,
       "Fallback parsing detected CTA", none},
      {"The answer is to read the README.", "answer", "The answer is to read the README.", none, none, 0.0,
       "Fallback parsing detected answer", none},
      {long_answer, "answer", long_answer.substr(0, 12 + 150 + 4 + 36), none, none, 0.0,
       "Fallback parsing detected answer", none},
      {"Run the Cta named run_tests", "cta", none, none, none, 0.0, "Fallback parsing detected CTA", none},
      {"An answer or a CTA, hard to say", "cta", none, none, none, 0.0, "Fallback parsing detected CTA", none},
      {"I am not sure what to do", "fallback", none, none, none, 0.0, "Fallback parsing defaulted to fallback", none},
      {"} backwards {", "fallback", none, none, none, 0.0, "Fallback parsing defaulted to fallback", none},
      {"{ not json }", "fallback", none, none, none, 0.0, "Fallback parsing defaulted to fallback", none},
  };
  for (const auto& c : cases) {
    // _parse_gemma_response is static, so no engine or adapter is needed to exercise the parser.
    const GemmaRecommendation r = DecisionEngine::_parse_gemma_response(c.reply);
    EXPECT_EQ(r.decision, c.decision) << c.reply;
    EXPECT_EQ(r.content, c.content) << c.reply;
    EXPECT_EQ(r.cta_name, c.cta_name) << c.reply;
    EXPECT_EQ(r.cta_args, c.cta_args) << c.reply;
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence) << c.reply;
    EXPECT_EQ(r.reasoning, c.reasoning) << c.reply;
    EXPECT_EQ(r.suggested_pattern, c.suggested_pattern) << c.reply;
  }
}

// A null or array confidence does not drop into word tests like unparsable text does.
// consult_gemma turns the error into a fallback whose reasoning starts with a fixed prefix.
TEST(DecisionEngine, ConsultationFailuresBecomeFallbacks) {
  struct Case {
    const char* reply;
    const char* reasoning_prefix;
  };
  const Case cases[] = {
      {R"({"decision": "answer", "content": "x", "confidence": null})", "Gemma consultation failed: "},
      {R"({"decision": "answer", "confidence": [0.9]})", "Gemma consultation failed: "},
      {"THROW", "Gemma consultation failed: model exploded"},
  };
  for (const auto& c : cases) {
    // Each engine gets a one-reply script. The THROW entry expects the adapter's error text "model
    // exploded" to follow the prefix.
    auto adapter = std::make_shared<ScriptedAdapter>(std::deque<std::string>{c.reply});
    DecisionEngine engine(adapter, nullptr);
    const GemmaRecommendation r = engine.consult_gemma(sample_context());
    EXPECT_EQ(r.decision, "fallback") << c.reply;
    EXPECT_EQ(r.confidence, 0.0) << c.reply;
    ASSERT_TRUE(r.reasoning.is_string()) << c.reply;
    // rfind with position 0 only matches at the start, so this is a prefix test that lets the
    // underlying error message vary.
    EXPECT_EQ(r.reasoning.get<std::string>().rfind(c.reasoning_prefix, 0), 0u) << r.reasoning;
    EXPECT_EQ(r.content, nullptr);
    EXPECT_EQ(r.cta_name, nullptr);
  }
}

TEST(DecisionEngine, ConsultsTheAdapterWithThePromptAndSettings) {
  auto adapter = std::make_shared<ScriptedAdapter>(
      std::deque<std::string>{R"({"decision": "cta", "cta_name": "open_file", "cta_args": {"path": "a.md"},)"
                              R"( "confidence": 0.8, "reasoning": "file"})"});
  DecisionEngine engine(adapter, nullptr);
  const GemmaRecommendation r = engine.consult_gemma(sample_context());
  // The dump fixes to_json's member order and shows that a missing content and suggested_pattern
  // serialize as null.
  EXPECT_EQ(r.to_json().dump(),
            R"({"decision":"cta","content":null,"cta_name":"open_file","cta_args":{"path":"a.md"},)"
            R"("confidence":0.8,"reasoning":"file","suggested_pattern":null})");
  // Exactly one adapter call is expected, with the same prompt _build_prompt yields, 500 max
  // tokens and temperature 0.3.
  ASSERT_EQ(adapter->calls.size(), 1u);
  EXPECT_EQ(adapter->calls[0].prompt, engine._build_prompt(sample_context()));
  EXPECT_EQ(adapter->calls[0].max_tokens, 500);
  EXPECT_DOUBLE_EQ(adapter->calls[0].temperature, 0.3);
}

// ---- the prompt ----------------------------------------------------------------

TEST(DecisionEngine, PromptText) {
  // _build_prompt needs neither an adapter nor a config.
  DecisionEngine engine(nullptr, nullptr);
  const std::string expected = R"P(You are the Decision Engine for Brivet, an AI-powered Code Manager.

Your task is to analyze a user query and decide how to respond based on the available context.

CONTEXT:
- User Query: Explain {available_ctas} in "config"
- Mini RAG Pattern Matches: 1. Pattern: run_tests
   Confidence: 0.84
   CTA: run_tests
- Available CTAs: ["open_file", "run_tests"]
- Pattern Statistics: {
  "total_patterns": 13,
  "quarantined_patterns": 2,
  "confidence_threshold": 0.85
}

INSTRUCTIONS:
You must respond with a JSON object containing your decision. Choose ONE of these options:

1. **Answer**: If you can provide a direct, helpful response to the query
   Use this for questions, explanations, or informational queries.

2. **CTA**: If the query requires executing a specific action from the available CTAs
   Choose from: ["open_file", "run_tests"]
   Only use CTAs that are explicitly listed.

3. **Fallback**: If the query is too complex, unclear, or requires external knowledge
   Use this for novel queries or when you're uncertain.

RESPONSE FORMAT (JSON only):
{
    "decision": "answer|cta|fallback",
    "content": "Your direct answer here (if decision=answer)",
    "cta_name": "exact_cta_name (if decision=cta)",
    "cta_args": {"param": "value"} (if decision=cta),
    "confidence": 0.0-1.0,
    "reasoning": "Brief explanation of your decision",
    "suggested_pattern": {
        "type": "keywords",
        "any": ["keyword1", "keyword2"],
        "all": ["required_keyword"],
        "answer": "Suggested answer for future similar queries",
        "confidence": 0.8
    }
}

IMPORTANT:
- Be conservative with CTA recommendations
- Only suggest patterns that would genuinely help future queries
- Keep answers concise and helpful
- Use fallback for any uncertainty

Make your decision:)P";
  EXPECT_EQ(engine._build_prompt(sample_context()), expected);

  // Counts and available_ctas are left unset, so their defaults must render as 0 and an empty JSON
  // array.
  DecisionContext bare;
  bare.query = "q";
  bare.mini_rag_matches = Json::array();
  bare.confidence_threshold = 0.7;
  const std::string prompt = engine._build_prompt(bare);
  // The statistics block is JSON indented by two spaces, in the order total, quarantined,
  // threshold. An empty match list becomes the fixed "No pattern matches found" line.
  EXPECT_NE(prompt.find("- Mini RAG Pattern Matches: No pattern matches found\n- Available CTAs: []\n"
                        "- Pattern Statistics: {\n  \"total_patterns\": 0,\n  \"quarantined_patterns\": 0,\n"
                        "  \"confidence_threshold\": 0.7\n}\n"),
            std::string::npos)
      << prompt;
  // The CTA list appears a second time, inside the instructions, and also renders as [] when
  // empty.
  EXPECT_NE(prompt.find("   Choose from: []\n"), std::string::npos);
}

TEST(DecisionEngine, MatchSummary) {
  // The expected summary keeps 99 a's plus the escaped two-byte sequence, then appends "..." in
  // place of "tail".
  const std::string long_content = std::string(99, 'a') + "\xC3\xA9" + "tail";
  struct Case {
    Json matches;
    std::string expected;
  };
  // Confidence prints with two decimals, rounded: 1 gives 1.00, 0.333 gives 0.33 and 0.126 gives
  // 0.13. Content and CTA lines are dropped for empty or missing values. "..." follows every shown
  // content, even a short one. Only the first three matches are listed, so p4 never appears.
  const Case cases[] = {
      {Json::array(), "No pattern matches found"},
      {Json::array({Json{{"pattern_id", "p1"}, {"confidence", 0.5}, {"content", ""}, {"cta_name", nullptr}}}),
       "1. Pattern: p1\n   Confidence: 0.50"},
      {Json::array({Json::object()}), "1. Pattern: unknown\n   Confidence: 0.00"},
      {Json::array({Json{{"pattern_id", "p1"}, {"confidence", 1}, {"content", long_content}, {"cta_name", "open_file"}},
                    Json{{"pattern_id", "p2"}, {"confidence", 0.333}},
                    Json{{"pattern_id", "p3"}, {"confidence", 0.126}, {"content", "short"}},
                    Json{{"pattern_id", "p4"}, {"confidence", 0.9}}}),
       "1. Pattern: p1\n   Confidence: 1.00\n   Content: " + std::string(99, 'a') + "\xC3\xA9" +
           "...\n   CTA: open_file\n2. Pattern: p2\n   Confidence: 0.33\n3. Pattern: p3\n   Confidence: 0.13\n"
           "   Content: short..."},
  };
  for (const auto& c : cases) EXPECT_EQ(DecisionEngine::_format_pattern_matches(c.matches), c.expected) << c.matches;
}

// ---- hosted consultation -------------------------------------------------------

// A stand-in for the chat-completions service.
struct ChatServer {
  httplib::Server server;
  // Counters are atomic because the test reads calls and writes status without the mutex while the
  // handler thread runs.
  std::atomic<int> calls{0};
  std::atomic<int> status{200};
  std::string reply_body;
  Json last_body;
  std::string last_authorization;
  std::mutex mutex;
  int port = 0;
  std::thread thread;
  ChatServer() {
    server.Post("/api/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      // calls is bumped before the lock, so a request counts even while the test holds the mutex.
      ++calls;
      std::lock_guard lock(mutex);
      last_body = parse_json(req.body);
      last_authorization = req.get_header_value("Authorization");
      res.status = status;
      res.set_content(reply_body, "application/json");
    });
    // Binding before the thread starts fixes the port, so url() is usable as soon as the
    // constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~ChatServer() {
    // stop() ends listen_after_bind on the worker thread, so join() cannot block forever.
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The handler thread shares these fields: the test reads and sets them
  // under the same mutex.
  void set_reply(std::string body) {
    std::lock_guard lock(mutex);
    reply_body = std::move(body);
  }
  Json received_body() {
    std::lock_guard lock(mutex);
    return last_body;
  }
  std::string received_authorization() {
    std::lock_guard lock(mutex);
    return last_authorization;
  }
};

TEST(DecisionEngine, HostedConsultationWithoutAdapter) {
  ChatServer chat;
  ScopedEnv base("OPENROUTER_BASE_URL", chat.url());
  // The engine has no adapter, so consult_gemma goes to the hosted service at the URL set just
  // above.
  DecisionEngine engine(nullptr, nullptr);
  {
    // The key is unset only inside this block. The engine was built before, which shows the key is
    // looked up on each consultation.
    ScopedEnv no_key("OPENROUTER_API_KEY", std::nullopt);
    const GemmaRecommendation r = engine.consult_gemma(sample_context());
    EXPECT_EQ(r.decision, "fallback");
    EXPECT_EQ(r.reasoning, "OpenRouter token not available");
    EXPECT_EQ(r.confidence, 0.0);
    // Without a key no request is made at all.
    EXPECT_EQ(chat.calls, 0);
  }
  ScopedEnv key("OPENROUTER_API_KEY", "test-key");
  chat.set_reply(Json{{"choices", {{{"message", {{"content", R"(ok {"decision": "answer", "content": "Yes",)"
                                                               R"( "confidence": 0.7})"}}}}}}}
                     .dump());
  // The service's message content goes through the same parser, so the text around the object is
  // ignored here too.
  GemmaRecommendation r = engine.consult_gemma(sample_context());
  EXPECT_EQ(r.decision, "answer");
  EXPECT_EQ(r.content, "Yes");
  EXPECT_DOUBLE_EQ(r.confidence, 0.7);
  ASSERT_EQ(chat.calls, 1);
  EXPECT_EQ(chat.received_authorization(), "Bearer test-key");
  // The request body has the model name, a single user message holding the built prompt, and fixed
  // sampling settings. Comparing dumps checks every field at once.
  Json expected_body = {{"model", "google/gemma-3-4b-it:free"},
                        {"messages", {{{"role", "user"}, {"content", engine._build_prompt(sample_context())}}}},
                        {"max_tokens", 500},
                        {"temperature", 0.3},
                        {"top_p", 0.1}};
  EXPECT_EQ(chat.received_body().dump(), expected_body.dump());

  struct Failure {
    int status;
    std::string body;
  };
  // Five failures: an error status, no choices, a message without content, a body that is not
  // JSON, and content whose null confidence fails conversion. Each should become a fallback with
  // the hosted prefix.
  const Failure failures[] = {
      {500, R"({"error": "down"})"},
      {200, R"({"choices": []})"},
      {200, R"({"choices": [{"message": {}}]})"},
      {200, "not json"},
      {200, R"({"choices": [{"message": {"content": "{\"decision\": \"cta\", \"confidence\": null}"}}]})"},
  };
  for (const auto& f : failures) {
    // status stays set after the loop. Here every row sets its own, so one row cannot leak into
    // the next.
    chat.status = f.status;
    chat.set_reply(f.body);
    r = engine.consult_gemma(sample_context());
    EXPECT_EQ(r.decision, "fallback") << f.body;
    EXPECT_EQ(r.confidence, 0.0) << f.body;
    ASSERT_TRUE(r.reasoning.is_string());
    EXPECT_EQ(r.reasoning.get<std::string>().rfind("OpenRouter fallback failed: ", 0), 0u) << r.reasoning;
  }
}

// ---- audit log -----------------------------------------------------------------

TEST(DecisionEngine, AuditLogBoundLimitsRollbackAndStats) {
  // A bound of 3 keeps only the three newest entries, so q0 and q1 are dropped once q3 and q4
  // arrive.
  DecisionEngine engine(nullptr, Json{{"max_audit_log_size", 3}});
  // An empty log reports only the total, with no counts or confidence figures.
  EXPECT_EQ(engine.get_decision_stats().dump(), R"({"total_decisions":0})");
  EXPECT_FALSE(engine.rollback_decision(1));

  engine.log_decision("q0", "answer", 0.1);
  engine.log_decision("q1", "answer", 0.9, "p1", "High confidence pattern match");
  engine.log_decision("q2", "cta", 0.5, nullptr, "r", "open_file", Json{{"type", "keywords"}});
  engine.log_decision("q3", "fallback", 0.0);
  // An unknown decision such as "maybe" is still kept and counted in the total and the averages.
  engine.log_decision("q4", "maybe", 0.4);

  auto queries = [](const Json& log) {
    std::vector<std::string> out;
    for (const Json& e : log) out.push_back(e["query"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(queries(engine.get_audit_log()), (V{"q2", "q3", "q4"}));
  EXPECT_EQ(queries(engine.get_audit_log(2)), (V{"q3", "q4"}));
  // A limit of zero or below returns the whole retained log, not an empty one.
  EXPECT_EQ(queries(engine.get_audit_log(0)), (V{"q2", "q3", "q4"}));
  EXPECT_EQ(queries(engine.get_audit_log(-1)), (V{"q2", "q3", "q4"}));

  // Arguments left out of log_decision are stored as null. The timestamp is numeric and removed
  // before comparing, since its value varies.
  Json first = engine.get_audit_log(3)[0];
  EXPECT_TRUE(first["timestamp"].is_number());
  first.erase("timestamp");
  EXPECT_EQ(first.dump(), R"({"query":"q2","decision":"cta","confidence":0.5,"pattern_id":null,"reasoning":"r",)"
                          R"("cta_name":"open_file","suggested_pattern":{"type":"keywords"}})");
  // timestamp is the first key of each entry, so entries keep insertion order rather than sorted
  // keys.
  EXPECT_EQ(engine.get_audit_log()[0].begin().key(), "timestamp");

  // Statistics cover only the retained q2, q3 and q4. The average is (0.5 + 0.0 + 0.4) / 3 = 0.3,
  // and "maybe" adds to no per-kind count.
  const Json stats = engine.get_decision_stats();
  EXPECT_EQ(stats["total_decisions"], 3);
  EXPECT_EQ(stats["answer_count"], 0);
  EXPECT_EQ(stats["cta_count"], 1);
  EXPECT_EQ(stats["fallback_count"], 1);
  EXPECT_DOUBLE_EQ(stats["avg_confidence"].get<double>(), 0.3);
  EXPECT_DOUBLE_EQ(stats["min_confidence"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(stats["max_confidence"].get<double>(), 0.5);
  // The key order is part of the contract, checked separately from the values.
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats.items()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"total_decisions", "answer_count", "cta_count", "fallback_count", "avg_confidence",
                     "min_confidence", "max_confidence"}));

  // A rollback count must be between 1 and the log size. 0 and 4 both fail and leave all three
  // entries in place.
  EXPECT_FALSE(engine.rollback_decision(0));
  EXPECT_FALSE(engine.rollback_decision(4));
  EXPECT_EQ(engine.get_audit_log().size(), 3u);
  // Rolling back 2 removes the two newest entries, q4 and q3.
  EXPECT_TRUE(engine.rollback_decision(2));
  EXPECT_EQ(queries(engine.get_audit_log()), (V{"q2"}));
  // With no argument a single entry is removed. That empties the log, so the statistics return to
  // the bare total.
  EXPECT_TRUE(engine.rollback_decision());
  EXPECT_EQ(engine.get_decision_stats().dump(), R"({"total_decisions":0})");

  // the default bound is 50: the 51st decision drops the first
  DecisionEngine defaults(nullptr, nullptr);
  for (int i = 0; i < 51; ++i) defaults.log_decision("d" + std::to_string(i), "answer", 1.0);
  const Json all = defaults.get_audit_log(0);
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[0]["query"], "d1");
  EXPECT_EQ(all[49]["query"], "d50");
}

// Engines live for one query in the server; the process's journal keeps
// their decisions after them, bounded, and a rollback leaves it alone.
TEST(DecisionEngine, DecisionsOutliveTheirEngineInTheJournal) {
  for (int i = 0; i < 3; ++i) {
    // Each pass builds a fresh engine, as the server does for each query.
    DecisionEngine engine(nullptr, Json{{"max_audit_log_size", 2}});
    engine.log_decision("journal " + std::to_string(i), "cta", 0.5, nullptr, "r", "open_file");
    // Rolling back empties this engine's own log, yet its decision must stay in the journal.
    engine.rollback_decision(1);
  }
  // Only the last two of the three decisions remain, oldest first, matching the bound of 2 given
  // to the engines.
  const Json recent = decision_journal::recent(10);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["query"], "journal 1");
  EXPECT_EQ(recent[1]["query"], "journal 2");
  EXPECT_EQ(recent[1]["cta_name"], "open_file");
  // A limit of 1 returns just the newest entry.
  EXPECT_EQ(decision_journal::recent(1)[0]["query"], "journal 2");
}

}  // namespace
}  // namespace brivet
