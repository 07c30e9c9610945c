// The interceptor's request flow (whitelist, consult threshold, replies),
// pattern learning and activation, and the pattern updater's maintenance.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "apis/small_model_adapter.h"
#include "mini_rag/interceptor.h"
#include "mini_rag/mini_rag.h"
#include "mini_rag/mini_rag_updater.h"
#include "tests/scripted_adapter.h"
#include "tests/test_support.h"
#include "util/log.h"

namespace brivet {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;

using testing::ScriptedAdapter;

// One project root per test process: activations are metered by the
// process-wide tracker, which keeps the root it was first made for.
const fs::path& project_root() {
  // Function-local statics are built on the first call only, so every test in the process sees the
  // same directory and the same environment until the process ends.
  static const TempDir dir;
  static const ScopedEnv root("BRIVET_PROJECT_ROOT", dir.path().string());
  // These two variables are held with std::nullopt rather than a value, the same way no_key_ keeps
  // consulting offline below.
  static const ScopedEnv no_push("BRIVET_API_URL", std::nullopt);
  static const ScopedEnv no_firestore("FIREBASE_CREDENTIALS", std::nullopt);
  return dir.path();
}

// Reads the process-wide metrics file under the shared root and returns 0 when the file does not
// exist yet. A missing "lifetime" object or "tokens_saved" key also gives 0, through the value()
// defaults. Tests compare the result before and after a step, because other tests add to the same
// total; each activation in this file is expected to add 450.
long long lifetime_tokens_saved() {
  const fs::path file = project_root() / "brivet/metrics.json";
  if (!fs::exists(file)) return 0;
  return read_json_file(file).value("lifetime", Json::object()).value("tokens_saved", 0LL);
}

// Seven predefined patterns, which is why prompts built with an empty store report a pattern_count
// of 7. "magic" names an action that is whitelisted in some tests but never registered.
// "wrong_args" passes a key that open_file rejects. "blank" answers with whitespace only. "near"
// has confidence 0, so its score comes only from keyword and context hits.
constexpr const char* kPatterns = R"(patterns:
  - id: tests
    type: exact
    patterns: [run the tests]
    cta: {name: run_tests}
  - id: readme
    type: exact
    patterns: [open the readme]
    cta: {name: open_file, args: {path: README.md}}
  - id: magic
    type: exact
    patterns: [do magic]
    cta: {name: magic}
  - id: wrong_args
    type: exact
    patterns: [open wrongly]
    cta: {name: open_file, args: {wrong: 1}}
  - id: blank
    type: exact
    patterns: [say nothing]
    answer: "  "
  - id: hello
    type: exact
    patterns: [hello]
    answer: Hi there
  - id: near
    type: keywords
    any_keywords: [deploy, staging]
    context_keywords: [k1, k2, k3, k4]
    answer: Use the deploy script.
    confidence: 0
)";

// Engines over a patterns file, store and interaction log of their own, with
// two actions that record their arguments; interceptors over them.
class PatternFlowTest : public ::testing::Test {
 protected:
  // Touching the shared root here sets the process environment before any member or engine of the
  // test is built.
  PatternFlowTest() { project_root(); }

  // Writes the YAML under home/mini_rag and points BRIVET_HOME at that home. optional::emplace
  // destroys the previous ScopedEnv before making the new one, so calling this a second time in
  // one test is allowed.
  void use_patterns(const std::string& yaml) {
    write_file(dir_ / "home/mini_rag/patterns.yaml", yaml);
    home_.emplace("BRIVET_HOME", (dir_ / "home").string());
  }
  fs::path store_path() const { return dir_ / "data/store.json"; }

  // Each call builds a new MiniRAG over the same store and log paths. A later engine therefore
  // loads whatever earlier engines persisted, and the repeat-activation and hostile-pattern tests
  // depend on that. Tests that never chose patterns get an empty pattern list.
  std::shared_ptr<MiniRAG> engine() {
    if (!home_) use_patterns("patterns: []\n");
    auto rag = std::make_shared<MiniRAG>(
        Json{{"store_path", store_path().string()}, {"log_path", (dir_ / "logs/mini_rag.log").string()}});
    // open_file only accepts an object whose single key is "path". Its exceptions come back in the
    // "CTA execution failed" replies the tests compare.
    rag->register_cta("open_file", Json::object(), [this](const Json& args) {
      for (const auto& [k, v] : args.items()) {
        // Unknown keys are rejected before the presence check. With args {wrong: 1} the message is
        // therefore "unexpected argument 'wrong'", not the missing-path message.
        if (k != "path") throw std::invalid_argument("unexpected argument '" + k + "'");
      }
      if (!args.contains("path")) throw std::invalid_argument("missing argument 'path'");
      // The call is recorded only after validation passes, so a failed action leaves ran
      // unchanged.
      ran.push_back({{"open_file", args}});
      return "contents of " + args["path"].get<std::string>();
    });
    // run_tests accepts any arguments and records them as given, for example an empty object.
    rag->register_cta("run_tests", Json::object(), [this](const Json& args) {
      ran.push_back({{"run_tests", args}});
      return std::string("all passed");
    });
    return rag;
  }

  static std::unique_ptr<MiniRAGInterceptor> interceptor(std::shared_ptr<MiniRAG> rag, Json settings = Json::object(),
                                                         std::shared_ptr<ScriptedAdapter> adapter = nullptr) {
    // Settings are nested under "mini_rag" as the interceptor reads them. With the default null
    // adapter and no API key, consulting has no model to reach.
    return std::make_unique<MiniRAGInterceptor>(std::move(rag), Json{{"mini_rag", settings}}, std::move(adapter));
  }

  // An entry without its learning and approval times.
  static Json without_times(Json entry) {
    // Timestamps change on every run, so they are checked to be floats and then removed, letting
    // whole entries be compared by dump. "ts" must be present; "last_learned" and "approved_at"
    // are stripped only when present.
    EXPECT_TRUE(entry["meta"]["ts"].is_number_float());
    entry["meta"].erase("ts");
    if (entry["meta"].contains("last_learned")) {
      EXPECT_TRUE(entry["meta"]["last_learned"].is_number_float());
      entry["meta"].erase("last_learned");
    }
    if (entry["meta"].contains("approved_at")) {
      EXPECT_TRUE(entry["meta"]["approved_at"].is_number_float());
      entry["meta"].erase("approved_at");
    }
    return entry;
  }

  // Ids of the store in order, and the one entry added since `before`.
  static Strings ids(const MiniRAG& rag) {
    // Lists ids in the order the store iterates. The optimize test expects that to be insertion
    // order, not alphabetical.
    Strings out;
    for (const auto& [id, entry] : rag.store.items()) out.push_back(id);
    return out;
  }
  static Json added_entry(const MiniRAG& rag, std::size_t before) {
    // Fails the test unless exactly one entry was added. It then returns the last entry, or null
    // for an empty store rather than stepping before end().
    EXPECT_EQ(rag.store.size(), before + 1);
    return rag.store.empty() ? Json() : std::prev(rag.store.end()).value();
  }

  TempDir dir_;
  std::optional<ScopedEnv> home_;
  ScopedEnv no_key_{"OPENROUTER_API_KEY", std::nullopt};  // consulting without adapter stays offline
  std::vector<Json> ran;                                   // actions run, with their arguments
};

GemmaRecommendation rec(const std::string& json) {
  // Fields missing from the text fall back to defaults: decision becomes "fallback", confidence
  // becomes 0.0, and the rest become JSON null. For example, rec("{}") is a fallback with no
  // content.
  const Json j = Json::parse(json);
  GemmaRecommendation r;
  r.decision = j.value("decision", "fallback");
  r.content = j.value("content", Json());
  r.cta_name = j.value("cta_name", Json());
  r.cta_args = j.value("cta_args", Json());
  r.confidence = j.value("confidence", 0.0);
  r.reasoning = j.value("reasoning", Json());
  r.suggested_pattern = j.value("suggested_pattern", Json());
  return r;
}

// Its learned keywords are "login", "handler" and "do?", as QueryKeywords shows, and learned
// entries built from it use the first two as their "all" list.
constexpr const char* kLoginQuery = "What does the login handler do?";

// ==== interceptor ==================================================================

TEST_F(PatternFlowTest, ConfidentActionsRunOnlyWhenWhitelistedAndRegistered) {
  use_patterns(kPatterns);
  // "magic" is whitelisted but not registered, which separates the not-registered reply from the
  // whitelist block.
  const Json whitelist = {{"cta_whitelist", {"open_file", "run_tests", "magic"}}};
  struct Case {
    Json settings;
    const char* query;
    const char* pattern_id;
    const char* cta_name;
    const char* result;
    std::vector<Json> ran;
  };
  // The first case uses no settings, and run_tests is then blocked, so an empty whitelist allows
  // nothing. The last case gets past the whitelist and fails inside open_file.
  const Case cases[] = {
      {Json::object(), "run the tests", "tests", "run_tests",
       "❌ CTA 'run_tests' not in whitelist - blocked for security", {}},
      {whitelist, "run the tests", "tests", "run_tests", "✅ CTA 'run_tests' executed:\nall passed",
       {{{"run_tests", Json::object()}}}},
      {whitelist, "open the readme", "readme", "open_file", "✅ CTA 'open_file' executed:\ncontents of README.md",
       {{{"open_file", {{"path", "README.md"}}}}}},
      {whitelist, "do magic", "magic", "magic", "❌ CTA 'magic' not registered", {}},
      {whitelist, "open wrongly", "wrong_args", "open_file", "❌ CTA execution failed: unexpected argument 'wrong'", {}},
  };
  // Each case gets a fresh engine, adapter and interceptor, so audit logs and adapter calls do not
  // carry over between cases.
  for (const auto& c : cases) {
    ran.clear();
    auto adapter = std::make_shared<ScriptedAdapter>();
    auto icpt = interceptor(engine(), c.settings, adapter);
    const Json reply = icpt->process_request(c.query);
    // Exact matches report confidence 1.0 and the pattern id, and are tagged mini_rag_cta whatever
    // the action's outcome.
    const Json expected = {{"type", "cta"},       {"result", c.result},        {"cta_name", c.cta_name},
                           {"confidence", 1.0},   {"pattern_id", c.pattern_id}, {"source", "mini_rag_cta"}};
    EXPECT_EQ(reply.dump(), expected.dump()) << c.query;
    EXPECT_EQ(ran, c.ran) << c.query;
    // A confident pattern match is acted on without asking the model, even when the action is
    // blocked or fails.
    EXPECT_TRUE(adapter->calls.empty()) << c.query;
    const Json audit = icpt->get_audit_log(0);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["decision"], "cta");
    EXPECT_EQ(audit[0]["pattern_id"], c.pattern_id);
    EXPECT_EQ(audit[0]["reasoning"], "High confidence pattern match");
    // The audit entry leaves cta_name null for pattern-driven actions, even though the reply
    // carries the name.
    EXPECT_EQ(audit[0]["cta_name"], nullptr);
  }

  // the executor on its own: malformed actions are failures, never exceptions
  ran.clear();
  // The executor is called directly, without any request, to feed it actions no pattern file could
  // hold: array args, no name, null args, a numeric name and a bare string.
  auto icpt = interceptor(engine(), whitelist);
  const std::pair<Json, std::string> actions[] = {
      {{{"name", "open_file"}, {"args", {1, 2}}}, "❌ CTA execution failed: "},
      {{{"args", Json::object()}}, "❌ CTA execution failed: "},
      {{{"name", "open_file"}, {"args", nullptr}}, "❌ CTA execution failed: missing argument 'path'"},
      {{{"name", 5}}, "❌ CTA '5' not in whitelist - blocked for security"},
      {"open_file", "❌ CTA execution failed: "},
  };
  for (const auto& [action, prefix] : actions) {
    // rfind(prefix, 0) == 0 is a starts-with test, since the text after "failed: " depends on the
    // exception raised. The action runs a second time only to print it when the check fails.
    EXPECT_EQ(icpt->_execute_cta(action).rfind(prefix, 0), 0u) << action << " -> " << icpt->_execute_cta(action);
  }
  // None of the malformed actions reach the registered handlers.
  EXPECT_TRUE(ran.empty());
}

TEST_F(PatternFlowTest, ConsultThresholdDecidesWhetherTheEngineIsAsked) {
  // The rest of this test relies on "near" and its 0.75 and 0.8 scores, worked out beside the two
  // contexts below.
  use_patterns(kPatterns);
  const Json four = {{"k", "k1 k2 k3 k4"}};  // "deploy" with all four: 0.35 + 0.4
  const Json one = {{"k", "k1"}};            // "deploy staging" with one: 0.7 + 0.1
  struct Case {
    Json settings;
    const char* query;
    Json context;
    bool consults;
  };
  // The default threshold consults at 0.8, so it lies above 0.8. A zero or null consult threshold
  // must give way to confidence_threshold, because only then do 0.75 against 0.8 consult and 0.75
  // against 0.7 not. The fifth case shows confidence_threshold is used when no consult threshold
  // is given. Unmatched queries always consult, and the exact "hello" never does.
  const Case cases[] = {
      {Json::object(), "deploy staging", one, true},
      {{{"gemma_consult_threshold", 0.7}}, "deploy", four, false},
      {{{"gemma_consult_threshold", 0}, {"confidence_threshold", 0.8}}, "deploy", four, true},
      {{{"gemma_consult_threshold", nullptr}, {"confidence_threshold", 0.7}}, "deploy", four, false},
      {{{"confidence_threshold", 0.75}}, "deploy staging", one, false},
      {Json::object(), "something unrelated", nullptr, true},
      {Json::object(), "hello", nullptr, false},
  };
  for (const auto& c : cases) {
    // A separate engine predicts the match, so the expected reply does not depend on the
    // interceptor's own copy.
    const MatchResult m = engine()->match(c.query, c.context);
    // One scripted fallback reply is enough, because at most one call is allowed per request.
    auto adapter = std::make_shared<ScriptedAdapter>(std::deque<std::string>{R"({"decision": "fallback"})"});
    auto icpt = interceptor(engine(), c.settings, adapter);
    const Json reply = icpt->process_request(c.query, c.context);
    ASSERT_EQ(adapter->calls.size(), c.consults ? 1u : 0u) << c.query << " " << c.settings;
    // Without a consult, the match is served as a cached answer carrying its own content,
    // confidence and pattern id.
    if (!c.consults) {
      const Json expected = {{"type", "answer"},      {"content", m.content},       {"confidence", m.confidence},
                             {"pattern_id", m.pattern_id}, {"source", "mini_rag_cache"}};
      EXPECT_EQ(reply.dump(), expected.dump()) << c.query;
      continue;
    }
    // The exact prompt is rebuilt from a DecisionContext so any change in what the model is told
    // shows up here.
    DecisionContext dc;
    dc.query = c.query;
    dc.mini_rag_matches = Json::array();
    // A fallback match is not listed among the matches offered to the model.
    if (m.outcome != "fallback") {
      dc.mini_rag_matches.push_back({{"pattern_id", m.pattern_id},
                                     {"confidence", m.confidence},
                                     {"outcome", m.outcome},
                                     {"content", m.content},
                                     {"cta_name", nullptr}});
    }
    dc.confidence_threshold = icpt->gemma_consult_threshold;
    // Seven predefined patterns and an empty store.
    dc.pattern_count = 7;
    EXPECT_EQ(adapter->calls[0].prompt, icpt->decision_engine._build_prompt(dc)) << c.query;
    // A null request context is reported back as an empty object.
    const Json expected = {{"type", "fallback"},
                           {"query", c.query},
                           {"context", c.context.is_null() ? Json::object() : c.context},
                           {"reason", "Gemma recommended fallback"},
                           {"source", "gemma_fallback"}};
    EXPECT_EQ(reply.dump(), expected.dump()) << c.query;
  }
}

TEST_F(PatternFlowTest, EmptyConfidentAnswerConsultsWithTheMatchInTheDetails) {
  use_patterns(kPatterns);
  // One quarantined and one active stored entry, so the prompt's counts include the store.
  write_file(store_path(), R"({"q1": {"pattern": {"any": ["zzz"]}, "status": "quarantine"},
                               "a1": {"pattern": {"any": ["yyy"]}, "status": "active"}})");
  auto adapter = std::make_shared<ScriptedAdapter>(
      std::deque<std::string>{R"({"decision": "answer", "content": "Nothing to say.", "confidence": 0.6})"});
  auto icpt = interceptor(engine(), {{"cta_whitelist", {"open_file"}}}, adapter);
  // "blank" matches exactly at confidence 1.0, but its whitespace-only answer is not served, so
  // the model is consulted.
  const Json reply = icpt->process_request("say nothing");
  ASSERT_FALSE(adapter->calls.empty());
  DecisionContext dc;
  dc.query = "say nothing";
  dc.mini_rag_matches = Json::array({Json{{"pattern_id", "blank"},
                                          {"confidence", 1.0},
                                          {"outcome", "answer"},
                                          {"content", "  "},
                                          {"cta_name", nullptr}}});
  // Only the whitelisted action is offered, although run_tests is also registered.
  dc.available_ctas = {"open_file"};
  // 0.85 is the consult threshold the interceptor uses when settings give none.
  dc.confidence_threshold = 0.85;
  // Nine is the seven predefined patterns plus both stored entries, so quarantined entries are
  // counted too; one of the nine is reported separately in quarantine_count.
  dc.pattern_count = 9;
  dc.quarantine_count = 1;
  EXPECT_EQ(adapter->calls[0].prompt, icpt->decision_engine._build_prompt(dc));
  EXPECT_EQ(reply["source"], "gemma_recommendation");
  // The model's answer replaces the blank cached one.
  EXPECT_EQ(reply["content"], "Nothing to say.");
}

TEST_F(PatternFlowTest, RepliesAndAuditEntriesForEachRecommendation) {
  struct Case {
    const char* query;
    const char* model_reply;
    Json reply;
    std::vector<Json> ran;
  };
  // The request context is echoed back unchanged in fallback replies.
  const Json context = {{"max_tokens", 100}};
  // The third case shows a missing reasoning becoming an empty string in the reply. The last case
  // shows an unknown decision treated as a fallback, with its reasoning used as the reason.
  const Case cases[] = {
      {"explain the login flow", R"({"decision": "answer", "content": "It checks passwords.", "confidence": 0.6,
          "reasoning": "simple"})",
       {{"type", "answer"},
        {"content", "It checks passwords."},
        {"confidence", 0.6},
        {"source", "gemma_recommendation"},
        {"reasoning", "simple"}},
       {}},
      {"open the notes file", R"({"decision": "cta", "cta_name": "open_file", "cta_args": {"path": "a.md"},
          "confidence": 0.7, "reasoning": "file"})",
       {{"type", "cta"},
        {"result", "✅ CTA 'open_file' executed:\ncontents of a.md"},
        {"cta_name", "open_file"},
        {"confidence", 0.7},
        {"source", "gemma_recommendation"},
        {"reasoning", "file"}},
       {{{"open_file", {{"path", "a.md"}}}}}},
      {"wipe the disk", R"({"decision": "cta", "cta_name": "delete_all", "confidence": 0.9})",
       {{"type", "cta"},
        {"result", "❌ CTA 'delete_all' not in whitelist - blocked for security"},
        {"cta_name", "delete_all"},
        {"confidence", 0.9},
        {"source", "gemma_recommendation"},
        {"reasoning", ""}},
       {}},
      {"something vague", R"({"decision": "fallback"})",
       {{"type", "fallback"},
        {"query", "something vague"},
        {"context", context},
        {"reason", "Gemma recommended fallback"},
        {"source", "gemma_fallback"}},
       {}},
      {"something odd", R"({"decision": "maybe", "reasoning": "unsure", "confidence": 0.2})",
       {{"type", "fallback"},
        {"query", "something odd"},
        {"context", context},
        {"reason", "unsure"},
        {"source", "gemma_fallback"}},
       {}},
  };
  for (const auto& c : cases) {
    ran.clear();
    auto adapter = std::make_shared<ScriptedAdapter>(std::deque<std::string>{c.model_reply});
    auto icpt = interceptor(engine(), {{"cta_whitelist", {"open_file"}}}, adapter);
    EXPECT_EQ(icpt->process_request(c.query, context).dump(), c.reply.dump()) << c.query;
    EXPECT_EQ(ran, c.ran) << c.query;

    // The same reply is parsed on its own to predict the audit fields, so audit and parser must
    // agree.
    const GemmaRecommendation r = DecisionEngine::_parse_gemma_response(c.model_reply);
    const Json audit = icpt->get_audit_log();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["decision"], r.decision);
    EXPECT_EQ(audit[0]["confidence"], r.confidence);
    // Model-driven decisions carry no pattern id in the audit.
    EXPECT_EQ(audit[0]["pattern_id"], nullptr);
    EXPECT_EQ(audit[0]["reasoning"], r.reasoning);
    EXPECT_EQ(audit[0]["cta_name"], r.cta_name);
    EXPECT_EQ(icpt->get_decision_stats()["total_decisions"], 1);
    // Rolling back removes the single recorded decision and reports success.
    EXPECT_TRUE(icpt->rollback_decision());
    EXPECT_TRUE(icpt->get_audit_log().empty());
  }
}

// get_interceptor keeps one interceptor per process, so this is the only test in the file that may
// call it. The first call that carries an engine creates it, and later calls return it unchanged,
// ignoring the other engine and the empty settings.
TEST_F(PatternFlowTest, ProcessWideInterceptorIsMadeOnceFromTheFirstEngine) {
  EXPECT_EQ(get_interceptor(), nullptr);
  auto first = engine();
  auto second = engine();
  const auto made = get_interceptor(first, {{"mini_rag", {{"cta_whitelist", {"open_file"}}}}});
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->mini_rag, first);
  EXPECT_EQ(made->cta_whitelist, Strings{"open_file"});
  EXPECT_EQ(get_interceptor(second, Json::object()), made);
  EXPECT_EQ(get_interceptor(), made);
  EXPECT_EQ(made->mini_rag, first);
}

// ==== learning =====================================================================

TEST_F(PatternFlowTest, QueryKeywords) {
  // Words are lowercased and split on whitespace, with punctuation kept attached ("do?",
  // "src/app.py?"). Duplicates are kept. Common and short words such as "the", "and", "is", "it"
  // and "ok" are dropped, so the last query yields nothing.
  const std::pair<const char*, Strings> cases[] = {
      {kLoginQuery, {"login", "handler", "do?"}},
      {"How do I run the unit-tests in src/app.py?", {"run", "unit-tests", "src/app.py?"}},
      {"Show THIS file and this file", {"show", "this", "file", "this", "file"}},
      {"  is it ok  ", {}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(MiniRAGInterceptor::query_keywords(query), expected) << query;
}

TEST_F(PatternFlowTest, LearnedEntryForEachRecommendationForm) {
  // Without a suggested pattern, the learned pattern uses every query keyword as "any" and the
  // first two as "all".
  const Json login_pattern = {
      {"type", "keywords"}, {"any", {"login", "handler", "do?"}}, {"all", {"login", "handler"}}};
  // Keys are inserted in the order the stored meta has, because entries are compared by dump.
  auto meta = [](const char* source, const Json& reasoning, const Json& decision) {
    Json m = {{"source", source}, {"original_query", kLoginQuery}, {"gemma_reasoning", reasoning}};
    if (!decision.is_null()) m["decision"] = decision;
    m["created_by"] = "decision_engine";
    return m;
  };
  const Json search = {{"name", "search_symbols"}, {"args", {{"symbol", "login"}}}};
  struct Case {
    std::string recommendation;
    Json entry;  // null: nothing is stored
  };
  // Without a suggestion, an answer decision stores the placeholder "SMART_CONTEXT query" rather
  // than the model's content. A cta decision stores "CTA: <name>" unless it has non-empty content,
  // which is cut to 500 characters plus "...". With a suggestion, the pattern is stored as given,
  // source becomes gemma_recommendation, decision is omitted, and content is used only for answer
  // decisions. A plain fallback stores nothing.
  const Case cases[] = {
      {R"({"decision": "answer", "content": "It checks passwords.", "reasoning": "r"})",
       {{"pattern", login_pattern},
        {"answer", "SMART_CONTEXT query"},
        {"cta", nullptr},
        {"meta", meta("gemma_decision_learning", "r", "answer")},
        {"status", "quarantine"}}},
      {R"({"decision": "cta", "cta_name": "search_symbols", "cta_args": {"symbol": "login"}, "reasoning": "r"})",
       {{"pattern", login_pattern},
        {"answer", "CTA: search_symbols"},
        {"cta", search},
        {"meta", meta("gemma_decision_learning", "r", "cta")},
        {"status", "quarantine"}}},
      {R"({"decision": "cta", "cta_name": "search_symbols", "cta_args": {"symbol": "login"}, "content": ")" +
           std::string(600, 'x') + R"("})",
       {{"pattern", login_pattern},
        {"answer", std::string(500, 'x') + "..."},
        {"cta", search},
        {"meta", meta("gemma_decision_learning", nullptr, "cta")},
        {"status", "quarantine"}}},
      {R"({"decision": "cta", "cta_name": "search_symbols", "content": "", "reasoning": ""})",
       {{"pattern", login_pattern},
        {"answer", "CTA: search_symbols"},
        {"cta", {{"name", "search_symbols"}, {"args", nullptr}}},
        {"meta", meta("gemma_decision_learning", "", "cta")},
        {"status", "quarantine"}}},
      // suggested patterns rated below 0.5 go straight to quarantine
      {R"({"decision": "answer", "content": "It checks passwords.", "reasoning": "r",
          "suggested_pattern": {"type": "keywords", "any": ["login"], "confidence": 0.1}})",
       {{"pattern", {{"type", "keywords"}, {"any", {"login"}}, {"confidence", 0.1}}},
        {"answer", "It checks passwords."},
        {"cta", nullptr},
        {"meta", meta("gemma_recommendation", "r", nullptr)},
        {"status", "quarantine"}}},
      {R"({"decision": "cta", "cta_name": "search_symbols", "cta_args": {"symbol": "login"}, "content": "ignored",
          "suggested_pattern": {"all": ["login"], "confidence": 0.2}})",
       {{"pattern", {{"all", {"login"}}, {"confidence", 0.2}}},
        {"answer", nullptr},
        {"cta", search},
        {"meta", meta("gemma_recommendation", nullptr, nullptr)},
        {"status", "quarantine"}}},
      {R"({"decision": "fallback", "suggested_pattern": {"any": ["login"], "confidence": 0.3}})",
       {{"pattern", {{"any", {"login"}}, {"confidence", 0.3}}},
        {"answer", nullptr},
        {"cta", nullptr},
        {"meta", meta("gemma_recommendation", nullptr, nullptr)},
        {"status", "quarantine"}}},
      {R"({"decision": "fallback", "content": "x", "reasoning": "r"})", nullptr},
  };
  // The store file is removed so each case starts empty, letting added_entry check a single
  // addition.
  for (const auto& c : cases) {
    // no adapter: entries rated from 0.5 up to 0.95 stay in quarantine
    fs::remove(store_path());
    auto rag = engine();
    auto icpt = interceptor(rag);
    // A null entry in the case table means learning must leave the store empty.
    icpt->_learn_from_gemma_recommendation(kLoginQuery, rec(c.recommendation));
    if (c.entry.is_null()) {
      EXPECT_TRUE(rag->store.empty()) << c.recommendation;
      continue;
    }
    EXPECT_EQ(without_times(added_entry(*rag, 0)).dump(), c.entry.dump()) << c.recommendation;
  }
}

TEST_F(PatternFlowTest, RatingOfNewEntries) {
  // A cta adds 0.1 between the first two cases (0.7 to 0.8). Suggested confidences of 0.8 and 0.9
  // both come out at 0.95, so the rating goes no higher here, while 0.2 with nothing else stays
  // 0.2. A confidence that is not a number, even the string "0.9", and a pattern that is not a
  // mapping rate at 0.5, like an entry with no pattern.
  const std::pair<Json, double> cases[] = {
      {{{"pattern", {{"any", {"a", "b"}}, {"all", {"a", "b"}}}}, {"answer", "SMART_CONTEXT query"}, {"cta", nullptr}},
       0.7},
      {{{"pattern", {{"any", {"a", "b"}}, {"all", {"a", "b"}}}}, {"answer", "CTA: x"}, {"cta", {{"name", "x"}}}}, 0.8},
      {{{"pattern", {{"any", {"a"}}, {"all", Json::array()}}}, {"answer", ""}, {"cta", Json::object()}}, 0.55},
      {{{"pattern", {{"any", {"a"}}, {"confidence", 0.9}}}, {"answer", "x"}}, 0.95},
      {{{"pattern", {{"any", {"a"}}, {"confidence", 0.8}}}, {"answer", "x"}}, 0.95},
      {{{"pattern", {{"confidence", 0.2}}}}, 0.2},
      {{{"pattern", {{"any", {"a"}}, {"confidence", "high"}}}, {"answer", "x"}}, 0.5},
      {{{"pattern", {{"any", {"a"}}, {"confidence", "0.9"}}}, {"answer", "x"}}, 0.5},
      {{{"pattern", {{"any", {"a"}}, {"confidence", nullptr}}}, {"answer", "x"}}, 0.5},
      {{{"pattern", "login handler"}, {"answer", "x"}}, 0.5},
      {{{"answer", "x"}}, 0.5},
  };
  auto icpt = interceptor(engine());
  for (const auto& [entry, expected] : cases) {
    EXPECT_NEAR(icpt->_compute_pattern_confidence(entry), expected, 1e-9) << entry;
  }
}

TEST_F(PatternFlowTest, RepeatedQueryActivatesAcrossRequestsButNotWithinOne) {
  const GemmaRecommendation answer = rec(R"({"decision": "answer", "content": "It checks passwords."})");
  // The tracker total is process-wide, so only the difference is checked.
  const long long tokens_before = lifetime_tokens_saved();

  // first request: the interceptor learns, then the routing teaches the same
  // decision again; neither is a repeat of the other, and the question
  // waits in quarantine once
  auto first = interceptor(engine());
  // All three calls share one interceptor, that is, one request. They bump times_learned to 3, but
  // a question repeated within the same request never activates the entry.
  first->_learn_from_gemma_recommendation(kLoginQuery, answer);
  first->_learn_from_gemma_recommendation(kLoginQuery, answer);
  first->learn_from_response(kLoginQuery, "It checks passwords.");
  ASSERT_EQ(first->mini_rag->store.size(), 1u) << first->mini_rag->store;
  const std::string quarantined = ids(*first->mini_rag).front();
  EXPECT_EQ(first->mini_rag->store[quarantined]["status"], "quarantine");
  EXPECT_EQ(first->mini_rag->store[quarantined]["meta"]["times_learned"], 3);

  // a query that differs in case is no repeat: it renews the same entry
  auto other = interceptor(engine());
  // Case differs, so this is not a repeat. The same quarantined entry is renewed (times_learned
  // 4), nothing activates, and no tokens are metered.
  other->_learn_from_gemma_recommendation("what does the login handler do?", answer);
  EXPECT_EQ(other->mini_rag->get_pattern_stats()["active"], 0);
  EXPECT_EQ(other->mini_rag->store.size(), 1u);
  EXPECT_EQ(lifetime_tokens_saved(), tokens_before);

  // a later request with the same query activates the entry that waited
  auto second = interceptor(engine());
  // A new interceptor asking the exact earlier query activates the waiting entry: 3 + 1 + 1 gives
  // times_learned 5. The approval is recorded at 0.85 with reason repeated_query.
  second->_learn_from_gemma_recommendation(kLoginQuery, answer);
  ASSERT_EQ(second->mini_rag->store.size(), 1u) << second->mini_rag->store;
  const Json activated = second->mini_rag->store[quarantined];
  EXPECT_EQ(activated["status"], "active");
  const Json marks = without_times(activated)["meta"];
  EXPECT_EQ(marks.dump(),
            R"({"source":"gemma_decision_learning","original_query":"What does the login handler do?",)"
            R"("gemma_reasoning":null,"decision":"answer","created_by":"decision_engine","times_learned":5,)"
            R"("auto_approved":true,"approval_reason":"repeated_query","approved_confidence":0.85})");
  // Activation is persisted, so the file and the in-memory store agree.
  EXPECT_EQ(read_json_file(store_path()), second->mini_rag->store);
  EXPECT_EQ(lifetime_tokens_saved(), tokens_before + 450);

  // the activated entry answers the next request
  const MatchResult m = engine()->match("tell me about the login handler");
  EXPECT_EQ(m.outcome, "answer");
  EXPECT_EQ(m.content, "SMART_CONTEXT query");
}

TEST_F(PatternFlowTest, HighRatingActivatesWithoutAskingTheModel) {
  const long long tokens_before = lifetime_tokens_saved();
  auto adapter = std::make_shared<ScriptedAdapter>();
  auto icpt = interceptor(engine(), Json::object(), adapter);
  // The suggested confidence of 0.9 rates 0.95, which activates the entry on the spot. The adapter
  // is never asked to validate.
  icpt->_learn_from_gemma_recommendation(
      kLoginQuery, rec(R"({"decision": "answer", "content": "It checks passwords.",
                          "suggested_pattern": {"type": "keywords", "any": ["login", "handler"], "confidence": 0.9}})"));
  EXPECT_TRUE(adapter->calls.empty());
  const Json entry = added_entry(*icpt->mini_rag, 0);
  EXPECT_EQ(entry["status"], "active");
  EXPECT_EQ(entry["meta"]["approval_reason"], "high_confidence");
  // The approval records the rating, not the suggested 0.9.
  EXPECT_EQ(entry["meta"]["approved_confidence"], 0.95);
  EXPECT_EQ(lifetime_tokens_saved(), tokens_before + 450);
  // A fresh engine loads the activated entry, and its stored answer is the model's content because
  // a suggestion was given.
  EXPECT_EQ(engine()->match("the login handler").content, "It checks passwords.");
}

TEST_F(PatternFlowTest, ValidationRepliesDecideActivation) {
  struct Case {
    const char* reply;
    std::optional<double> activated_with;
  };
  // Activation needs a reply confidence of at least 0.8: 0.8 activates and 0.79 does not. A number
  // is pulled from JSON embedded in prose, and a numeric string counts. 1.5 is stored as given.
  // Null, non-numeric or missing confidences, unparsable text and the THROW script all leave the
  // entry quarantined.
  const Case cases[] = {
      {R"({"confidence": 0.8, "reasoning": "ok"})", 0.8},
      {R"(Sure: {"confidence": "0.9"} done)", 0.9},
      {R"({"confidence": 1.5})", 1.5},
      {R"({"confidence": 0.79})", std::nullopt},
      {"I would activate it", std::nullopt},
      {R"({"confidence": null})", std::nullopt},
      {R"({"confidence": "high"})", std::nullopt},
      {R"({"reasoning": "no number"})", std::nullopt},
      {"} {", std::nullopt},
      {"THROW", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case asks a different question, so no case renews or repeats an earlier case's entry in
    // the shared store.
    const std::string query = "validate case " + std::to_string(++n) + " for the login handler";
    auto adapter = std::make_shared<ScriptedAdapter>(std::deque<std::string>{c.reply});
    auto icpt = interceptor(engine(), Json::object(), adapter);
    const std::size_t before = icpt->mini_rag->store.size();
    // A cta recommendation without a suggestion rates 0.8, inside the range where the model is
    // asked to validate.
    icpt->_learn_from_gemma_recommendation(query, rec(R"({"decision": "cta", "cta_name": "search_symbols"})"));
    ASSERT_EQ(adapter->calls.size(), 1u) << c.reply;
    // Validation requests use 512 tokens at temperature 0.7.
    EXPECT_EQ(adapter->calls[0].max_tokens, 512);
    EXPECT_DOUBLE_EQ(adapter->calls[0].temperature, 0.7);
    const Json entry = added_entry(*icpt->mini_rag, before);
    // The prompt is rebuilt from the stored entry at its 0.8 rating and must match what the
    // adapter received.
    EXPECT_EQ(adapter->calls[0].prompt, icpt->_create_validation_prompt(query, entry, 0.8)) << c.reply;
    if (c.activated_with) {
      EXPECT_EQ(entry["status"], "active") << c.reply;
      EXPECT_EQ(entry["meta"]["approval_reason"], "gemma_validated") << c.reply;
      EXPECT_EQ(entry["meta"]["approved_confidence"], *c.activated_with) << c.reply;
    } else {
      EXPECT_EQ(entry["status"], "quarantine") << c.reply;
      EXPECT_FALSE(entry["meta"].contains("auto_approved")) << c.reply;
    }
  }
}

TEST_F(PatternFlowTest, ValidationPromptText) {
  auto icpt = interceptor(engine());
  // Even an answer shorter than 100 characters gets "..." appended in the prompt, as the expected
  // "CTA: search_symbols..." shows.
  const Json cta_entry = {{"pattern", {{"type", "keywords"}, {"any", {"login", "handler", "do?"}}}},
                          {"answer", "CTA: search_symbols"},
                          {"cta", {{"name", "search_symbols"}, {"args", nullptr}}}};
  EXPECT_EQ(icpt->_create_validation_prompt(kLoginQuery, cta_entry, 0.8),
            R"P(Please validate this proposed pattern for the query: "What does the login handler do?"

Pattern details:
Pattern type: keywords, Keywords: login, handler, do?
CTA: search_symbols
Answer: CTA: search_symbols...
Current confidence: 0.80

Should this pattern be activated? Respond with a JSON object containing:
{"confidence": 0.0-1.0, "reasoning": "brief explanation"}

Only activate if you're highly confident this pattern will work reliably.)P");

  // A missing type reads "unknown", and an empty keyword list adds no Keywords part. A null cta
  // leaves an empty line where the CTA line would be. The 150-character answer is cut to 100 plus
  // "...".
  const Json bare = {{"pattern", {{"any", Json::array()}}}, {"answer", std::string(150, 'a')}, {"cta", nullptr}};
  EXPECT_EQ(icpt->_create_validation_prompt("q", bare, 0.6),
            "Please validate this proposed pattern for the query: \"q\"\n\nPattern details:\nPattern type: unknown\n\n"
            "Answer: " + std::string(100, 'a') + "...\nCurrent confidence: 0.60\n\n"
            "Should this pattern be activated? Respond with a JSON object containing:\n"
            "{\"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\"}\n\n"
            "Only activate if you're highly confident this pattern will work reliably.");

  // A pattern that is not a mapping gives type "unknown", and a cta without a name gives "CTA:
  // unknown". An empty answer leaves its line blank. Confidence is always printed with two
  // decimals.
  const Json nameless = {{"pattern", "not a mapping"}, {"answer", ""}, {"cta", {{"args", Json::object()}}}};
  const std::string prompt = icpt->_create_validation_prompt("q", nameless, 0.5);
  EXPECT_NE(prompt.find("\nPattern type: unknown\nCTA: unknown\n\nCurrent confidence: 0.50\n"), std::string::npos)
      << prompt;
}

TEST_F(PatternFlowTest, LearningFromAFullModelsAnswer) {
  auto rag = engine();
  auto icpt = interceptor(rag);
  // This query yields too few keywords to learn from, so nothing is stored and no store file is
  // written.
  icpt->learn_from_response("What is Brivet?", "A code manager.");
  EXPECT_TRUE(rag->store.empty());
  EXPECT_FALSE(fs::exists(store_path()));

  // The request context does not change the stored entry. The 501-character answer is cut to 500
  // plus "...".
  icpt->learn_from_response(kLoginQuery, std::string(501, 'y'), {{"max_tokens", 10}});
  const Json expected = {
      {"pattern", {{"type", "keywords"}, {"any", {"login", "handler", "do?"}}, {"all", {"login", "handler"}}}},
      {"answer", std::string(500, 'y') + "..."},
      {"meta", {{"source", "ai_fallback"}, {"original_query", kLoginQuery}, {"created_by", "mini_rag_interceptor"}}},
      {"status", "quarantine"}};
  EXPECT_EQ(without_times(added_entry(*rag, 0)).dump(), expected.dump());

  // Only the first five of six keywords are kept, and an answer of exactly 500 characters is
  // stored whole.
  icpt->learn_from_response("alpha beta gamma delta epsilon zeta", std::string(500, 'z'));
  const Json second = added_entry(*rag, 1);
  EXPECT_EQ(second["pattern"]["any"], Json({"alpha", "beta", "gamma", "delta", "epsilon"}));
  EXPECT_EQ(second["answer"], std::string(500, 'z'));
}

TEST_F(PatternFlowTest, HostileSuggestedPatternsNeverBreakMatching) {
  use_patterns(kPatterns);
  // a catastrophic expression, activated at once by its rating
  auto icpt = interceptor(engine());
  // "(a+)+$" backtracks badly on a run of a's followed by a character it cannot match. Its 0.9
  // suggestion rates 0.95 and activates at once.
  icpt->_learn_from_gemma_recommendation(
      "aaaa", rec(R"({"decision": "answer", "content": "never",
                      "suggested_pattern": {"type": "regex", "patterns": ["(a+)+$"], "confidence": 0.9}})"));
  EXPECT_EQ(added_entry(*icpt->mini_rag, 0)["status"], "active");
  const auto start = std::chrono::steady_clock::now();
  // The match must still fall back, and within two seconds, so a hostile expression cannot stall
  // matching.
  EXPECT_EQ(engine()->match(std::string(40, 'a') + "!").outcome, "fallback");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // a suggestion that is not a mapping is replaced by the query's keywords;
  // a mapping whose lists the matcher cannot read is stored as given but
  // stays in quarantine, by every road to activation
  struct Case {
    const char* pattern;
    bool kept;
  };
  // The first two suggestions are not mappings and are replaced by the query's keywords. The other
  // four are mappings with lists of the wrong shape, stored unchanged.
  const Case cases[] = {
      {R"("login handler")", false},
      {R"(["login", "handler"])", false},
      {R"({"type": "keywords", "any": "login"})", true},
      {R"({"type": "keywords", "any": ["login", 7]})", true},
      {R"({"type": "keywords", "all": {"login": 1}})", true},
      {R"({"type": "exact", "patterns": [{"p": "login"}]})", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string rec_text =
        std::string(R"({"decision": "answer", "content": "x", "suggested_pattern": )") + c.pattern + "}";
    const std::string query = "hostile case " + std::to_string(++n) + " about the login handler";
    // The adapter would approve at 0.99, so the two requests together try validation and the
    // repeated-query route.
    for (int request = 0; request < 2; ++request) {  // the second request repeats the query
      auto adapter = std::make_shared<ScriptedAdapter>(std::deque<std::string>{R"({"confidence": 0.99})"});
      auto learner = interceptor(engine(), Json::object(), adapter);
      const std::size_t before = learner->mini_rag->store.size();
      learner->_learn_from_gemma_recommendation(query, rec(rec_text));
      // One entry a question in quarantine: the repeat renews a kept one.
      EXPECT_EQ(learner->mini_rag->store.size(), c.kept && request == 1 ? before : before + 1) << c.pattern;
      Json entry;
      // The last stored entry carrying this query wins, which after a renewal is the kept one.
      for (const auto& [id, stored] : learner->mini_rag->store.items()) {
        if (stored["meta"].value("original_query", "") == query) entry = stored;
      }
      if (c.kept) {
        EXPECT_EQ(entry["pattern"], Json::parse(c.pattern));
        EXPECT_EQ(entry["status"], "quarantine") << c.pattern << " request " << request;
      } else {
        // Replacement uses the query keywords: "the" and the case number are dropped.
        EXPECT_EQ(entry["pattern"]["any"], Json({"hostile", "case", "about", "login", "handler"})) << c.pattern;
      }
    }
    // After each case a fresh engine loading everything stored must still match without throwing,
    // and the predefined "hello" must still answer.
    auto after = engine();
    EXPECT_NO_THROW(after->match("login handler")) << c.pattern;
    EXPECT_EQ(interceptor(after)->process_request("hello")["content"], "Hi there") << c.pattern;
  }
}

// ==== updater ======================================================================

TEST_F(PatternFlowTest, KeywordExtraction) {
  // Unlike query_keywords, text is split at punctuation such as '-', '/' and '.', and duplicates
  // are dropped. At most ten keywords are kept. Non-ASCII letters and underscores stay inside
  // words. "vu" is dropped after the hyphen split, as are "this", "that", "been" and "there".
  const std::pair<const char*, Strings> cases[] = {
      {"How do I run the unit-tests in src/app.py?", {"run", "unit", "tests", "src", "app"}},
      {"This file, that file: THIS! Been there, done that.", {"file", "done"}},
      {"one two three four five six seven eight nine ten eleven twelve",
       {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"}},
      {"Naïve café_au_lait déjà-vu", {"naïve", "café_au_lait", "déjà"}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(MiniRAGUpdater::extract_keywords(text), expected) << text;
}

TEST_F(PatternFlowTest, ProposedEntryForAnInteraction) {
  auto rag = engine();
  // The updater works on the engine it is given.
  MiniRAGUpdater updater(*rag);
  // Log output is captured to check the message given when a query is rejected.
  log::begin_capture();
  EXPECT_EQ(updater.create_pattern_from_interaction("What is Brivet?", "A code manager."), nullptr);
  EXPECT_NE(log::end_capture().find("Not enough keywords extracted from query: What is Brivet?"), std::string::npos);

  // The proposal takes the first two keywords as "all" and records the keyword count. The answer
  // limit here is 1000 characters, not the interceptor's 500, so 1001 characters become 1000 plus
  // "...".
  const Json proposal =
      updater.create_pattern_from_interaction("How do I run the unit-tests in src/app.py?", std::string(1001, 'r'));
  const Json expected = {{"pattern", {{"type", "keywords"},
                                      {"any", {"run", "unit", "tests", "src", "app"}},
                                      {"all", {"run", "unit"}}}},
                         {"answer", std::string(1000, 'r') + "..."},
                         {"meta", {{"source", "ai_fallback"},
                                   {"original_query", "How do I run the unit-tests in src/app.py?"},
                                   {"keywords_extracted", 5}}}};
  EXPECT_EQ(proposal.dump(), expected.dump());

  // Eleven words are capped to ten, an answer of exactly 1000 characters is kept whole, and the
  // third argument overrides the default "ai_fallback" source.
  const Json manual = updater.create_pattern_from_interaction(
      "one two three four five six seven eight nine ten eleven", std::string(1000, 's'), "manual");
  EXPECT_EQ(manual["answer"], std::string(1000, 's'));
  EXPECT_EQ(manual["pattern"]["any"].size(), 10u);
  EXPECT_EQ(manual["meta"]["source"], "manual");
  EXPECT_EQ(manual["meta"]["keywords_extracted"], 10);
  // Proposals are only returned, never written to the store.
  EXPECT_TRUE(rag->store.empty());
}

// Eight predefined patterns with varied confidences and near-duplicates for the maintenance tests.
// "weak" at 0.2 is removed by optimize while "edge" at 0.3 survives.
constexpr const char* kMaintenancePatterns = R"(patterns:
  - id: low
    type: keywords
    any_keywords: [alpha]
    confidence: 0.5
  - id: ok
    type: keywords
    any_keywords: [beta, gamma]
    all_keywords: [beta]
  - id: exact_one
    type: exact
    patterns: [hello]
  - id: exact_two
    type: exact
    patterns: [goodbye]
    confidence: 0.65
  - id: ok_with_context
    type: keywords
    any_keywords: [beta, gamma]
    all_keywords: [beta]
    context_keywords: [python]
  - id: reordered
    type: keywords
    any_keywords: [gamma, beta]
    all_keywords: [beta]
  - id: edge
    type: regex
    patterns: ['x+']
    confidence: 0.3
  - id: weak
    type: exact
    patterns: [bye]
    confidence: 0.2
)";

TEST_F(PatternFlowTest, SuggestionsForPredefinedPatterns) {
  use_patterns(kMaintenancePatterns);
  auto rag = engine();
  // Suggestions come back as the low-confidence entries in file order, followed by the duplicates.
  const Json suggestions = MiniRAGUpdater(*rag).suggest_pattern_improvements();
  auto low = [](const char* id, double c) {
    return Json{{"type", "low_confidence"},
                {"pattern_id", id},
                {"current_confidence", c},
                {"suggestion", "Consider increasing confidence threshold or refining keywords"}};
  };
  auto dup = [](const char* id, const char* of) {
    return Json{{"type", "duplicate_pattern"},
                {"pattern_id", id},
                {"duplicate_of", of},
                {"suggestion", "Consider merging duplicate patterns"}};
  };
  // Patterns with confidences of 0.65 or less in this file are flagged, and those without one are
  // not. Both later exact patterns count as duplicates of exact_one despite different phrases.
  // ok_with_context duplicates ok despite its context keywords. reordered, whose any list differs
  // from ok only in order, is not reported.
  const Json expected = {low("low", 0.5),   low("exact_two", 0.65),          low("edge", 0.3),
                         low("weak", 0.2),  dup("exact_two", "exact_one"),   dup("ok_with_context", "ok"),
                         dup("weak", "exact_one")};
  EXPECT_EQ(suggestions.dump(), expected.dump());
}

TEST_F(PatternFlowTest, SimilarityOfLearnedEntries) {
  auto entry = [](const Json& pattern) { return Json{{"pattern", pattern}}; };
  struct Case {
    Json a;
    Json b;
    double threshold;
    bool similar;
  };
  // Similarity is the overlap of the "any" sets over their union. For example, {a,b,c,d} and
  // {a,b,c,d,e} give 4/5 = 0.8, which meets 0.8, while 3/4 = 0.75 needs a threshold of 0.75. A
  // differing or one-sided type rules similarity out. Equal "all" sets count as similar regardless
  // of order, even with disjoint "any". Two empty patterns, or a pattern that is not a mapping,
  // are never similar.
  const Case cases[] = {
      {{{"any", {"a", "b", "c", "d"}}}, {{"any", {"a", "b", "c", "d", "e"}}}, 0.8, true},
      {{{"any", {"a", "b", "c"}}}, {{"any", {"a", "b", "c", "d"}}}, 0.8, false},
      {{{"any", {"a", "b", "c"}}}, {{"any", {"a", "b", "c", "d"}}}, 0.75, true},
      {{{"type", "keywords"}, {"any", {"a"}}}, {{"type", "regex"}, {"any", {"a"}}}, 0.8, false},
      {{{"type", "keywords"}, {"any", {"a"}}}, {{"any", {"a"}}}, 0.8, false},
      {{{"any", Json::array()}, {"all", {"u", "v"}}}, {{"any", {"w"}}, {"all", {"v", "u"}}}, 0.8, true},
      {{{"any", {"a"}}, {"all", {"u"}}}, {{"any", {"b"}}, {"all", {"u"}}}, 0.8, true},
      {Json::object(), Json::object(), 0.8, false},
      {"text", {{"any", {"a"}}}, 0.8, false},
  };
  // Each pair is checked in both orders, so the result must not depend on argument order.
  for (const auto& c : cases) {
    EXPECT_EQ(MiniRAGUpdater::_patterns_similar(entry(c.a), entry(c.b), c.threshold), c.similar) << c.a << c.b;
    EXPECT_EQ(MiniRAGUpdater::_patterns_similar(entry(c.b), entry(c.a), c.threshold), c.similar) << c.b << c.a;
  }
}

TEST_F(PatternFlowTest, OptimizeRemovesWeakPatternsAndOlderDuplicates) {
  use_patterns(kMaintenancePatterns);
  // An entry without a timestamp gets no meta at all.
  auto learned = [](const Json& pattern, std::optional<double> ts, const char* status = "active") {
    Json e = {{"pattern", pattern}, {"status", status}};
    if (ts) e["meta"] = {{"ts", *ts}};
    return e;
  };
  Json store = Json::object();
  // old4 and new5 overlap 4/5, so the older one goes, even though the newer one is only
  // quarantined.
  store["old4"] = learned({{"any", {"a", "b", "c", "d"}}}, 1);
  store["new5"] = learned({{"any", {"a", "b", "c", "d", "e"}}}, 2, "quarantine");
  // three and four overlap 3/4 = 0.75, which is below the default threshold, so both stay.
  store["three"] = learned({{"any", {"p", "q", "r"}}}, 3);
  store["four"] = learned({{"any", {"p", "q", "r", "s"}}}, 4);
  store["kw"] = learned({{"type", "keywords"}, {"any", {"m", "n"}}}, 5);
  store["rx"] = learned({{"type", "regex"}, {"any", {"m", "n"}}}, 6);
  // all_new is written before all_old but is the newer by timestamp; the shared "all" list makes
  // them similar.
  store["all_new"] = learned({{"all", {"u", "v"}}}, 8);
  store["all_old"] = learned({{"any", {"w"}}, {"all", {"u", "v"}}}, 7);
  // Neither untimed entry has a timestamp; of the two, the one written later survives.
  store["untimed1"] = learned({{"any", {"z", "y"}}}, std::nullopt);
  store["untimed2"] = learned({{"any", {"y", "z"}}}, std::nullopt);
  write_file(store_path(), store.dump());

  auto rag = engine();
  // Four removals: the predefined "weak", old4, all_old and untimed1.
  EXPECT_EQ(MiniRAGUpdater(*rag).optimize_patterns(), 4);
  Strings predefined;
  // Of the predefined patterns only "weak" is removed, so "edge" at 0.3 stays above the cut.
  for (const Pattern& p : rag->patterns) predefined.push_back(p.id);
  EXPECT_EQ(predefined, (Strings{"low", "ok", "exact_one", "exact_two", "ok_with_context", "reordered", "edge"}));
  EXPECT_EQ(ids(*rag), (Strings{"new5", "three", "four", "kw", "rx", "all_new", "untimed2"}));
  // Removals are persisted to the store file.
  EXPECT_EQ(read_json_file(store_path()), rag->store);
  // A second pass finds nothing left to remove.
  EXPECT_EQ(MiniRAGUpdater(*rag).optimize_patterns(), 0);

  // three mutually similar entries leave only the newest, whatever their order
  for (const Strings& order : {Strings{"t1", "t2", "t3"}, Strings{"t3", "t2", "t1"}}) {
    // The store file is removed so each ordering starts from an empty store.
    fs::remove(store_path());
    auto fresh = engine();
    for (const auto& id : order) {
      fresh->store[id] = learned({{"any", {"a", "b", "c", "d", "e"}}}, id == "t1" ? 1 : id == "t2" ? 2 : 3);
    }
    // Predefined patterns are cleared so the count covers only stored duplicates, not "weak".
    fresh->patterns.clear();
    // The three entries are identical, so the two older ones are removed in either insertion
    // order.
    EXPECT_EQ(MiniRAGUpdater(*fresh).optimize_patterns(), 2);
    EXPECT_EQ(ids(*fresh), Strings{"t3"});
  }
}

}  // namespace
}  // namespace brivet
