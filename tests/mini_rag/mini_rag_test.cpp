/*
 * Exercises the MiniRAG engine through gtest: pattern scoring, threshold-driven outcomes, the
 * interaction log, learning with quarantine and approval, loading of the patterns file and the
 * store, bounded and merged store saves, and the CTA registry. Every test uses a fixture that owns
 * a temporary directory. use_patterns writes the patterns file and points BRIVET_HOME at it, and
 * engine() then builds a MiniRAG on a store and a log inside that directory. engine() must come
 * after use_patterns, because the constructor is what reads both files. Several tests open more
 * than one engine on one store path to check how saves merge with what other engines wrote.
 */
#include <gtest/gtest.h>

#include <set>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mini_rag/mini_rag.h"
#include "tests/test_support.h"
#include "util/log.h"

namespace brivet {
namespace {

using testing::damaged_copies;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// An engine over its own patterns file (BRIVET_HOME points at a temporary
// installation root), store and interaction log.
class MiniRagTest : public ::testing::Test {
 protected:
  // Must run before engine(), since the engine reads the patterns file when it is built. Emplacing
  // replaces any earlier ScopedEnv, so a second call in one test repoints the variable for engines
  // built afterwards.
  void use_patterns(const std::string& yaml) {
    write_file(dir_ / "home/mini_rag/patterns.yaml", yaml);
    home_.emplace("BRIVET_HOME", (dir_ / "home").string());
  }

  // Store and log live under the temporary root, so every test starts with neither file present
  // unless it writes one itself.
  std::filesystem::path store_path() const { return dir_ / "data/store.json"; }
  std::filesystem::path log_path() const { return dir_ / "logs/mini_rag.log"; }

  // Keys in extra override the defaults key by key. For example, {"store_path": other} keeps the
  // default log_path. Each call builds a fresh engine, standing in for a separate request or
  // process on the same files.
  std::unique_ptr<MiniRAG> engine(const Json& extra = Json::object()) {
    // Without a patterns file of its own, the test gets an empty list, so no predefined pattern
    // can match.
    if (!home_) use_patterns("patterns: []\n");
    Json config = {{"store_path", store_path().string()}, {"log_path", log_path().string()}};
    for (const auto& [key, value] : extra.items()) config[key] = value;
    return std::make_unique<MiniRAG>(config);
  }

  // Lives for the whole test, so files written by one engine are still there for the next engine
  // built in the same test.
  TempDir dir_;
  std::optional<ScopedEnv> home_;
};

// Builds a learned store entry that is already active and carries a meta timestamp, so it can be
// matched without learn() and approve_pattern().
Json active_entry(const Json& pattern, const Json& answer, double ts = 1000.0) {
  return {{"pattern", pattern}, {"answer", answer}, {"meta", {{"ts", ts}}}, {"status", "active"}};
}

// ---- scoring ---------------------------------------------------------------

TEST_F(MiniRagTest, ScoresEachPatternType) {
  // Each case calls _calculate_confidence directly on one parsed Pattern, so only the scoring is
  // under test, with no thresholds involved.
  struct Case {
    const char* pattern;
    const char* query;
    const char* context;
    double expected;
  };
  // The expected values pin the scoring rules. Exact phrases are matched case-insensitively as
  // substrings, which is why "test" scores 1.0 inside "latest". A regex that fails to compile is
  // skipped, so the other pattern in the list can still match. One, two and three of three
  // any-keywords score 0.35, 0.70 and 1.0. An all-keywords list alone scores 0.5, and a single
  // missing all-keyword gives 0.0. Two context hits lift 0.35 to 0.55, but context alone gives
  // 0.0. A fuzzy pattern scores 0.0.
  const Case cases[] = {
      {R"({"id":"e","type":"exact","patterns":["run tests","execute tests"]})", "Please RUN TESTS now", "null", 1.0},
      {R"({"id":"e","type":"exact","patterns":["run tests","execute tests"]})", "run the tests", "null", 0.0},
      {R"({"id":"e","type":"exact","patterns":["test"]})", "what is the latest version", "null", 1.0},
      {R"({"id":"r","type":"regex","patterns":["\\brun\\b.*\\btests?\\b"]})", "Could you RUN the Tests", "null", 1.0},
      {R"({"id":"r","type":"regex","patterns":["\\btests?\\b"]})", "what is the latest version", "null", 0.0},
      {R"({"id":"r","type":"regex","patterns":["(unclosed", "\\bhello\\b"]})", "hello there", "null", 1.0},
      {R"({"id":"r","type":"regex","patterns":["(unclosed"]})", "(unclosed", "null", 0.0},
      {R"({"id":"k","type":"keywords","any_keywords":["test","run","suite"]})", "test", "null", 0.35},
      {R"({"id":"k","type":"keywords","any_keywords":["test","run","suite"]})", "run test", "null", 0.70},
      {R"({"id":"k","type":"keywords","any_keywords":["test","run","suite"]})", "run the test suite", "null", 1.0},
      {R"({"id":"k","type":"keywords","all_keywords":["test"]})", "test", "null", 0.5},
      {R"({"id":"k","type":"keywords","any_keywords":["test","everything"],"all_keywords":["test","run"]})",
       "test everything", "null", 0.0},
      {R"({"id":"k","type":"keywords","any_keywords":["a1","a2","a3","a4","a5"],"all_keywords":["a1","a2"]})",
       "a1 a2", "null", 1.0},
      {R"({"id":"k","type":"keywords","any_keywords":["test"],"context_keywords":["python","pytest"]})", "test",
       R"({"language":"Python","runner":"PyTest"})", 0.55},
      {R"({"id":"k","type":"keywords","any_keywords":["test"],"context_keywords":["python"]})", "hello",
       R"({"language":"python"})", 0.0},
      {R"({"id":"k","type":"keywords","any_keywords":["README"]})", "show me the readme", "null", 0.35},
      {R"({"id":"f","type":"fuzzy","patterns":["hello"],"any_keywords":["hello"]})", "hello", "null", 0.0},
  };
  auto rag = engine();
  for (const auto& c : cases) {
    // from_item turns the raw JSON item into a Pattern the same way the patterns file loader
    // would.
    const Pattern p = Pattern::from_item(Json::parse(c.pattern));
    EXPECT_NEAR(rag->_calculate_confidence(c.query, p, Json::parse(c.context)), c.expected, 1e-9)
        << c.pattern << " / " << c.query;
  }
}

// '(a+)+$' against forty a's followed by '!' is the classic catastrophic backtracking input. The
// engine must give up on it within two seconds and treat it as no match, not as an error.
TEST_F(MiniRagTest, HostileRegexReturnsPromptlyWithoutMatch) {
  use_patterns(R"(patterns:
  - id: hostile
    type: regex
    patterns: ['(a+)+$']
    answer: never
)");
  auto rag = engine();
  const auto start = std::chrono::steady_clock::now();
  const MatchResult r = rag->match(std::string(40, 'a') + "!");
  // The two-second bound leaves room for slow machines while still catching exponential
  // backtracking.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.outcome, "fallback");
  // The trace says no_pattern_match, not below_confidence_threshold, so an abandoned regex counts
  // as if it never matched.
  EXPECT_EQ(r.trace, Json({{"reason", "no_pattern_match"}}));
}

// ---- matching --------------------------------------------------------------

TEST_F(MiniRagTest, OutcomesFollowTheEffectiveThreshold) {
  // Each pattern isolates one threshold rule. strict has its own high confidence. lenient and
  // zero_conf have confidence 0. weak has no answer. action carries only a CTA. empty has neither
  // an answer nor a CTA.
  use_patterns(R"(patterns:
  - id: strict
    type: keywords
    any_keywords: [alpha, beta]
    answer: strict answer
    confidence: 0.9
  - id: lenient
    type: keywords
    any_keywords: [alpha]
    context_keywords: [x1, x2, x3]
    answer: lenient answer
    confidence: 0
  - id: zero_conf
    type: keywords
    any_keywords: [gamma, delta]
    answer: zero answer
    confidence: 0
  - id: weak
    type: keywords
    any_keywords: [epsilon]
    confidence: 0
  - id: action
    type: exact
    patterns: [do the thing]
    cta: {name: open_file, args: {path: README.md}}
  - id: empty
    type: exact
    patterns: [say nothing]
)");
  struct Case {
    const char* query;
    Json context;
    const char* outcome;
    double confidence;
    Json content;
    Json pattern_id;
    Json trace;
  };
  // This trace comes with a fallback whenever a pattern matched but too weakly, unlike
  // no_pattern_match, where nothing matched at all.
  const Json below = {{"reason", "below_confidence_threshold"}};
  // Reading the cases together: a confidence of 0 lets zero_conf answer at 0.7 but still sends the
  // 0.35 of a single keyword to fallback. A pattern with no answer text still yields the "answer"
  // outcome with null content. A CTA pattern yields "cta" with null content.
  const Case cases[] = {
      // best scores 0.7 against its own 0.9; "lenient" (0.65 >= 0.6) is not considered
      {"alpha beta", {{"k", "x1 x2 x3"}}, "fallback", 0.0, nullptr, nullptr, below},
      {"gamma delta", nullptr, "answer", 0.7, "zero answer", "zero_conf", {{"source", "pattern"}, {"type", "keywords"}}},
      {"epsilon", nullptr, "fallback", 0.0, nullptr, nullptr, below},
      {"Please DO THE THING", nullptr, "cta", 1.0, nullptr, "action", {{"source", "pattern"}, {"type", "exact"}}},
      {"say nothing", nullptr, "answer", 1.0, nullptr, "empty", {{"source", "pattern"}, {"type", "exact"}}},
      {"unrelated", nullptr, "fallback", 0.0, nullptr, nullptr, {{"reason", "no_pattern_match"}}},
  };
  auto rag = engine();
  for (const auto& c : cases) {
    const MatchResult r = rag->match(c.query, c.context);
    EXPECT_EQ(r.outcome, c.outcome) << c.query;
    EXPECT_NEAR(r.confidence, c.confidence, 1e-9) << c.query;
    EXPECT_EQ(r.content, c.content) << c.query;
    EXPECT_EQ(r.pattern_id, c.pattern_id) << c.query;
    EXPECT_EQ(r.trace, c.trace) << c.query;
  }
  // A seventh query, which the stats below count. Its CTA is compared whole, including args.
  const MatchResult cta = rag->match("do the thing");
  EXPECT_EQ(cta.cta, Json({{"name", "open_file"}, {"args", {{"path", "README.md"}}}}));
  // The compared dump fixes the key order and null handling of to_json. confidence is serialised
  // as 1.0, and null content and pattern_id are kept rather than dropped.
  EXPECT_EQ(cta.to_json().dump(),
            R"({"outcome":"cta","confidence":1.0,"content":null,"cta":{"name":"open_file","args":{"path":"README.md"}},)"
            R"("pattern_id":"action","trace":{"source":"pattern","type":"exact"}})");

  // Stats after the seven match calls. The count of six patterns includes the two without an
  // answer, and store_count and ctas_count are 0 because nothing was learned or registered.
  EXPECT_EQ(rag->get_stats(), Json::parse(R"({"total_queries":7,"cache_hits":2,"cta_triggers":2,"fallbacks":3,
      "learning_events":0,"patterns_count":6,"store_count":0,"ctas_count":0})"));
}

// first and second both score 1.0 on "hello world", and so does learned_hello. The result must be
// first, so predefined order breaks ties and an equal learned score does not take over.
TEST_F(MiniRagTest, EarlierPredefinedWinsTiesAndLearnedNeverDisplacesEqualScore) {
  use_patterns(R"(patterns:
  - id: first
    type: exact
    patterns: [hello]
    answer: one
  - id: second
    type: regex
    patterns: ['\bhello\b']
    answer: two
  - id: partial
    type: keywords
    any_keywords: [goodbye, farewell]
    answer: partial
    confidence: 0.6
)");
  // learned_quarantined would match both queries, but its status is quarantine, so matching must
  // ignore it.
  Json store = Json::object();
  store["learned_hello"] = active_entry({{"type", "exact"}, {"patterns", {"hello"}}}, "learned");
  store["learned_goodbye"] = active_entry({{"any", {"goodbye", "farewell", "bye"}}}, "learned goodbye");
  store["learned_quarantined"] = active_entry({{"any", {"hello", "goodbye"}}}, "never");
  store["learned_quarantined"]["status"] = "quarantine";
  write_file(store_path(), store.dump());

  auto rag = engine();
  // The learned "goodbye" entry wins the second query only because it scores higher, as the
  // comment below works out.
  EXPECT_EQ(rag->match("hello world").pattern_id, "first");
  // 0.70 predefined against 1.0 learned ("bye" is found inside "goodbye")
  EXPECT_EQ(rag->match("goodbye, farewell").pattern_id, "learned_goodbye");
}

// Each broken entry has a different wrong shape in its pattern field. A valid sibling must still
// match, and each broken entry must be warned about exactly once, even though two matches walk the
// store.
TEST_F(MiniRagTest, MalformedLearnedEntriesAreSkippedWithAWarning) {
  use_patterns(R"(patterns:
  - id: open_readme
    type: exact
    patterns: [readme]
    answer: the readme
)");
  Json store = Json::object();
  store["not_a_mapping"] = active_entry("show readme", "x");
  store["a_list"] = active_entry(Json::array({"show"}), "x");
  store["any_not_a_list"] = active_entry({{"any", "show readme"}}, "x");
  store["non_text_any"] = active_entry({{"any", {"deploy", 42}}}, "x");
  store["non_text_all"] = active_entry({{"all", {nullptr}}}, "x");
  store["bad_phrases"] = active_entry({{"type", "exact"}, {"patterns", {{{"a", 1}}}}}, "x");
  store["good"] = active_entry({{"any", {"deploy", "staging"}}}, "use the script");
  write_file(store_path(), store.dump());

  auto rag = engine();
  // Capture starts after construction, so the warnings counted are those raised while matching.
  log::begin_capture();
  EXPECT_EQ(rag->match("show me README").pattern_id, "open_readme");
  const MatchResult r = rag->match("deploy to staging");
  const std::string captured = log::end_capture();
  EXPECT_EQ(r.pattern_id, "good");
  EXPECT_EQ(r.content, "use the script");
  // Matching on the id followed by a space keeps "good" from being found inside other text. The
  // second find, starting past the first hit, proves the warning was not repeated on the second
  // match.
  for (const char* id : {"not_a_mapping", "a_list", "any_not_a_list", "non_text_any", "non_text_all", "bad_phrases"}) {
    const std::string needle = std::string("learned entry ") + id + " ";
    const auto first = captured.find(needle);
    EXPECT_NE(first, std::string::npos) << id << "\n" << captured;
    EXPECT_EQ(captured.find(needle, first + 1), std::string::npos) << "warned twice about " << id;
  }
}

// The pattern phrase holds a non-ASCII letter, and the query differs from it only in case. The
// second query carries a byte that is not valid UTF-8.
TEST_F(MiniRagTest, InteractionLogLines) {
  use_patterns(R"(patterns:
  - id: greet
    type: exact
    patterns: [café]
    cta: {name: open_file, args: {path: a.md}}
)");
  auto rag = engine();
  rag->match("Café");
  rag->match(std::string("bad \xff byte"));
  const std::string text = read_file(log_path());
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string first = text.substr(0, newline);
  const std::regex first_re(
      R"(\{"timestamp": [0-9.e+]+, "query": "Caf\\u00e9", "outcome": "cta", "confidence": 1\.0, "latency": [0-9.e+-]+, )"
      R"("pattern_id": "greet", "has_cta": true, "trace": \{"source": "pattern", "type": "exact"\}\})");
  EXPECT_TRUE(std::regex_match(first, first_re)) << first;

  const std::string second = text.substr(newline + 1);
  // The invalid byte must be written as the replacement character U+FFFD rather than breaking the
  // line or the log.
  EXPECT_NE(second.find(R"("query": "bad \ufffd byte", "outcome": "fallback", "confidence": 0.0, )"), std::string::npos)
      << second;
  EXPECT_NE(second.find(R"("pattern_id": null, "has_cta": false, "trace": {"reason": "no_pattern_match"}})"
                        "\n"),
            std::string::npos)
      << second;
  // Exactly two newlines: one line per match call, each ending in a newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(MiniRagTest, UnwritableInteractionLogIsLoggedAndMatchStillAnswers) {
  auto rag = engine();
  // Pointing log_path at a directory makes opening it for append fail. The match must still return
  // its result and only log the failure.
  rag->log_path = dir_.path();  // a directory
  log::begin_capture();
  const MatchResult r = rag->match("anything");
  const std::string captured = log::end_capture();
  EXPECT_EQ(r.outcome, "fallback");
  EXPECT_NE(captured.find("Failed to log interaction: "), std::string::npos) << captured;
}

// ---- learning, approval, rejection -------------------------------------------

TEST_F(MiniRagTest, LearnQuarantinesThenApproveActivates) {
  auto rag = engine();
  // The caller's status of "pending" and its extra key are passed in on purpose. learn() must
  // force the status to quarantine but keep unknown keys.
  Json example = {{"pattern", {{"any", {"deploy", "staging"}}, {"all", {"deploy"}}}},
                  {"answer", "Use the deploy script."},
                  {"status", "pending"},
                  {"extra", 1}};
  const std::string id = rag->learn(example);
  // Ids are "learned_" followed by two digit groups, the second at most three digits long.
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(learned_\d+_\d{1,3})"))) << id;

  const Json& entry = rag->store[id];
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  // Key order is kept as given, and meta is added last because the example had none.
  EXPECT_EQ(keys, (std::vector<std::string>{"pattern", "answer", "status", "extra", "meta"}));
  EXPECT_EQ(entry["status"], "quarantine");
  EXPECT_EQ(entry["meta"]["source"], "unknown");
  EXPECT_TRUE(entry["meta"]["ts"].is_number_float());
  // learn() saves at once, so the file equals the in-memory store.
  EXPECT_EQ(read_json_file(store_path()), rag->store);

  // A quarantined entry is never matched, so the same query falls back until approval.
  EXPECT_EQ(rag->match("deploy to staging").outcome, "fallback");
  EXPECT_EQ(rag->get_quarantined_patterns().size(), 1u);
  EXPECT_TRUE(rag->approve_pattern(id));
  const MatchResult r = rag->match("deploy to staging");
  EXPECT_EQ(r.outcome, "answer");
  EXPECT_EQ(r.content, "Use the deploy script.");
  EXPECT_EQ(r.trace, Json({{"source", "pattern"}, {"type", "keywords"}}));

  log::begin_capture();
  // Approving or rejecting works only on quarantined entries. After approval, both fail for this
  // id, and an unknown id fails with a different message.
  EXPECT_FALSE(rag->approve_pattern(id));
  EXPECT_FALSE(rag->reject_pattern(id));
  EXPECT_FALSE(rag->reject_pattern("nope"));
  const std::string captured = log::end_capture();
  EXPECT_NE(captured.find("Pattern " + id + " is not quarantined"), std::string::npos) << captured;
  EXPECT_NE(captured.find("Pattern nope not found"), std::string::npos) << captured;

  // A meta given by the caller keeps its source instead of getting "unknown".
  const std::string other = rag->learn({{"pattern", {{"any", {"x"}}}}, {"meta", {{"source", "cli"}}}});
  EXPECT_EQ(rag->store[other]["meta"]["source"], "cli");

  // A store that cannot be written: approving or rejecting fails, the file
  // keeps the entry in quarantine.
  const std::filesystem::path lock = store_path().string() + ".lock";
  // The lock path is made a directory so the store save cannot take its lock and fails. Any lock
  // file left behind by earlier saves is removed first.
  std::filesystem::remove(lock);
  std::filesystem::create_directory(lock);
  log::begin_capture();
  EXPECT_FALSE(rag->approve_pattern(other));
  EXPECT_FALSE(rag->reject_pattern(other));
  EXPECT_NE(log::end_capture().find("Failed to save store"), std::string::npos);
  // A failed approval must not reach the file. Both failures left the entry in quarantine there.
  EXPECT_EQ(read_json_file(store_path())[other]["status"], "quarantine");
  std::filesystem::remove(lock);
  // Two entries were learned: the first is now active and the second is still quarantined.
  // predefined is 0 because the fixture's patterns file is empty.
  EXPECT_EQ(rag->get_pattern_stats().dump(), R"({"total_learned":2,"active":1,"quarantined":1,"predefined":0})");
  EXPECT_TRUE(rag->reject_pattern(other));
  EXPECT_FALSE(read_json_file(store_path()).contains(other));
  // learning_events counts the two learn() calls, not the approve and reject calls.
  EXPECT_EQ(rag->get_stats()["learning_events"], 2);
}

// One entry in quarantine per question: learning it again (in any case and
// spacing, under either meta key) reinforces that entry; an active entry of
// the same question, or another question, leaves a new one.
TEST_F(MiniRagTest, AQuestionWaitsInQuarantineOnce) {
  auto rag = engine();
  // Builds examples with the same keywords whose question sits under either "original_query" or
  // "query" in meta. Only the question text decides whether an example is a repeat.
  auto example = [](const char* key, const char* question, const char* answer) {
    return Json{{"pattern", {{"type", "keywords"}, {"any", {"error", "handling"}}}},
                {"answer", answer},
                {"meta", {{key, question}, {"source", "test"}}}};
  };
  const std::string first = rag->learn(example("original_query", "error handling", "first"));
  const double first_ts = rag->store[first]["meta"]["ts"].get<double>();
  // Case and runs of spaces are normalised, so this question counts as the same one and returns
  // the first id.
  EXPECT_EQ(rag->learn(example("original_query", "  Error   HANDLING ", "second")), first);
  EXPECT_EQ(rag->learn(example("query", "error handling", "third")), first);
  ASSERT_EQ(rag->store.size(), 1u) << rag->store;
  const Json& entry = rag->store[first];
  EXPECT_EQ(entry["answer"], "third");
  EXPECT_EQ(entry["status"], "quarantine");
  // Each repeat updates the answer and counts up times_learned, but the first ts is kept, so the
  // entry keeps its age for the store bound.
  EXPECT_EQ(entry["meta"]["times_learned"], 3);
  EXPECT_EQ(entry["meta"]["ts"].get<double>(), first_ts);
  EXPECT_EQ(read_json_file(store_path()), rag->store);
  // A fresh engine (another process) reinforces the stored entry too.
  EXPECT_EQ(engine()->learn(example("original_query", "error handling", "fourth")), first);
  EXPECT_EQ(read_json_file(store_path())[first]["meta"]["times_learned"], 4);

  const std::string other = rag->learn(example("original_query", "error messages", "x"));
  EXPECT_NE(other, first);
  ASSERT_TRUE(rag->approve_pattern(first));
  const std::string after_approval = rag->learn(example("original_query", "error handling", "y"));
  EXPECT_NE(after_approval, first);
  const std::string unnamed = rag->learn({{"pattern", {{"any", {"a"}}}}});
  EXPECT_NE(rag->learn({{"pattern", {{"any", {"a"}}}}}), unnamed);  // entries without a question stay apart
  // Four entries in quarantine: "error messages", the new "error handling" entry made after
  // approval, and the two unnamed entries.
  EXPECT_EQ(rag->get_pattern_stats()["quarantined"], 4);
}

TEST_F(MiniRagTest, EntriesLearnedInTheSameSecondNeverReplaceEachOther) {
  auto rag = engine();
  // 300 learns in a tight loop mostly share one second of time. The ids must still all differ, or
  // later entries would overwrite earlier ones.
  for (int i = 0; i < 300; ++i) rag->learn({{"pattern", {{"any", {"word" + std::to_string(i)}}}}});
  EXPECT_EQ(rag->store.size(), 300u);
  EXPECT_EQ(read_json_file(store_path()).size(), 300u);
}

// A store already at 500 entries shows the bound. Saving keeps the 500 with the newest ts and
// drops the rest, and an entry with no ts counts as the oldest.
TEST_F(MiniRagTest, SaveKeepsTheNewestEntriesWithinTheBound) {
  Json store = Json::object();
  for (int i = 0; i < 500; ++i) {
    const std::string id = "e" + std::to_string(i);
    store[id] = {{"pattern", {{"any", {id}}}}, {"status", "active"}, {"meta", {{"ts", 1000.0 + i}}}};
  }
  store["e250"].erase("meta");  // no time: counts as the oldest
  write_file(store_path(), store.dump());

  auto rag = engine();
  ASSERT_EQ(rag->store.size(), 500u);
  // Learning a 501st entry must drop e250, the entry with no time, and not e0, which has the
  // oldest real time.
  const std::string first = rag->learn({{"pattern", {{"any", {"new"}}}}});
  EXPECT_EQ(rag->store.size(), 500u);
  EXPECT_FALSE(rag->store.contains("e250"));
  EXPECT_TRUE(rag->store.contains("e0"));
  // Saving reorders the store by time, newest first. The new entry comes first, then e499.
  EXPECT_EQ(rag->store.begin().key(), first);  // newest first
  EXPECT_EQ(std::next(rag->store.begin()).key(), "e499");

  // An entry with a far-future ts pushes the count past 500 again, so this direct save drops e0,
  // now the oldest.
  rag->store["x"] = {{"meta", {{"ts", 9e9}}}};
  rag->_save_store();
  EXPECT_FALSE(rag->store.contains("e0"));  // the oldest time
  const Json file = read_json_file(store_path());
  EXPECT_EQ(file, rag->store);
  EXPECT_EQ(file.begin().key(), "x");
}

// ---- loading ---------------------------------------------------------------

TEST_F(MiniRagTest, BadPatternsFileLeavesNoPredefinedPatterns) {
  // Each bad item is paired with a valid one. Any single bad item must leave the engine with no
  // predefined patterns at all rather than a partial list.
  const std::string good = "  - id: ok\n    type: exact\n    patterns: [hi]\n";
  // In order, the bad items have: an unknown key, no type, no id, a confidence that is not a
  // number, a phrase that is a list, a cta that is a string rather than a mapping, and a repeated
  // key inside one item.
  const char* bad_items[] = {
      "  - id: bad\n    type: keywords\n    keywords: [a]\n",
      "  - id: bad\n    patterns: [a]\n",
      "  - type: exact\n",
      "  - id: bad\n    type: exact\n    confidence: high\n",
      "  - id: bad\n    type: exact\n    patterns: [[a]]\n",
      "  - id: bad\n    type: exact\n    cta: open_file\n",
      "  - id: bad\n    type: exact\n    id: again\n",
  };
  for (const char* bad : bad_items) {
    use_patterns("patterns:\n" + good + bad);
    log::begin_capture();
    auto rag = engine();
    const std::string captured = log::end_capture();
    EXPECT_TRUE(rag->patterns.empty()) << bad;
    EXPECT_NE(captured.find("Failed to load patterns: "), std::string::npos) << bad << captured;
  }
  // Document-level errors: a top-level list rather than a mapping, patterns given as a mapping,
  // and YAML that does not parse.
  for (const char* doc : {"- id: a\n  type: exact\n", "patterns: {id: a}\n", "patterns: [unterminated\n"}) {
    use_patterns(doc);
    log::begin_capture();
    auto rag = engine();
    EXPECT_NE(log::end_capture().find("Failed to load patterns: "), std::string::npos) << doc;
    EXPECT_TRUE(rag->patterns.empty());
  }
}

// The second item checks null handling and type conversion. The third reuses id a, so the file's
// repeated ids are tested too.
TEST_F(MiniRagTest, PatternsFileFieldsAndRepeatedIds) {
  use_patterns(R"(patterns:
  - id: a
    type: exact
    patterns: [first]
  - id: b
    type: keywords
    any_keywords: ~
    all_keywords: [x]
    answer: ~
    confidence: 1
    metadata: {n: 3, ratio: 0.5, flag: true, text: '12', none: null, list: [1, two]}
  - id: a
    type: regex
    patterns: ['second']
    answer: replaced
)");
  auto rag = engine();
  // The second a replaces the first in the first a's position, so two patterns remain and a comes
  // first, with the later type and answer.
  ASSERT_EQ(rag->patterns.size(), 2u);
  EXPECT_EQ(rag->patterns[0].id, "a");
  EXPECT_EQ(rag->patterns[0].type, "regex");
  EXPECT_EQ(rag->patterns[0].answer, "replaced");
  // The integer confidence 1 is read as 1.0, and any_keywords given as null becomes an empty list.
  EXPECT_EQ(rag->patterns[1].confidence, 1.0);
  EXPECT_TRUE(rag->patterns[1].any_keywords.empty());
  // Metadata keeps YAML scalar types as they are. The quoted '12' stays a string, null stays null,
  // and key order is kept.
  EXPECT_EQ(rag->patterns[1].metadata.dump(),
            R"({"n":3,"ratio":0.5,"flag":true,"text":"12","none":null,"list":[1,"two"]})");
}

TEST_F(MiniRagTest, MissingPatternsFileIsAWarning) {
  // BRIVET_HOME is set to a root with no files, so engine() does not write a default patterns
  // file. The warning must name the full path the engine looked for.
  home_.emplace("BRIVET_HOME", (dir_ / "empty-root").string());
  log::begin_capture();
  auto rag = engine();
  const std::string captured = log::end_capture();
  EXPECT_TRUE(rag->patterns.empty());
  EXPECT_NE(captured.find("Patterns file not found: " + (dir_ / "empty-root/mini_rag/patterns.yaml").string()),
            std::string::npos)
      << captured;
}

TEST_F(MiniRagTest, StoreFileStates) {
  // configure() lets info-level lines through, so the capture can see the load and initialisation
  // messages.
  log::configure();  // info lines
  struct Case {
    std::optional<std::string> content;
    const char* expected_log;
  };
  // No file at all and an empty JSON object both give an empty store, but they log different
  // messages.
  const Case cases[] = {
      {std::nullopt, "Creating new Mini RAG store"},
      {"{}", "Loaded 0 learned entries from store"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(store_path());
    if (c.content) write_file(store_path(), *c.content);
    log::begin_capture();
    auto rag = engine();
    const std::string captured = log::end_capture();
    EXPECT_TRUE(rag->store.empty());
    EXPECT_NE(captured.find(c.expected_log), std::string::npos) << captured;
    EXPECT_NE(captured.find("Mini RAG initialized with 0 patterns and 0 learned entries"), std::string::npos);
    rag->store["k"] = {{"status", "quarantine"}};
    rag->_save_store();
    // _save_store writes two-space indented JSON with no trailing newline, and saving works
    // whether or not the file existed before.
    EXPECT_EQ(read_file(store_path()), "{\n  \"k\": {\n    \"status\": \"quarantine\"\n  }\n}");
  }
}

// Restarting each search one past the last hit, so overlapping occurrences are counted too.
std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) ++n;
  return n;
}

// The engine must keep in memory the last store it read in full. A later request that finds the
// file truncated then still works from the full 500 entries, and its saves must not shrink the
// file to what survived.
TEST_F(MiniRagTest, DamagedStoreIsKeptAsideAndNeverShrunk) {
  Json store = Json::object();
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    store["e" + n] = active_entry({{"any", {"word" + n, "topic" + n}}}, "a", 1000.0 + i);
  }
  write_file(store_path(), dump_json(store));
  // The engine is thrown away at once. Only what it leaves behind in the process after reading the
  // whole file matters.
  engine();  // an earlier request of this process read the whole store

  const std::string whole = read_file(store_path());
  // Cutting the file in half makes it invalid JSON.
  const std::string damaged = whole.substr(0, whole.size() / 2);
  write_file(store_path(), damaged);
  log::begin_capture();
  std::vector<std::string> learned;
  // Each of the two engines meets the damaged file. Both must fall back to the 500 entries read
  // earlier, and both learn one new entry.
  for (const char* word : {"alpha", "beta"}) {  // one engine per request, as the server does
    auto rag = engine();
    EXPECT_EQ(rag->store.size(), 500u);
    EXPECT_EQ(rag->match("word7 topic7").pattern_id, "e7");
    learned.push_back(rag->learn({{"pattern", {{"any", {word}}}}}));
  }
  const std::string captured = log::end_capture();

  const Json file = read_json_file(store_path());
  // The bound still holds. Two new entries push out the two oldest of the 500, e0 and e1, while
  // e499 stays.
  EXPECT_EQ(file.size(), 500u);  // the two new entries and the 498 newest old ones
  for (const auto& id : learned) EXPECT_TRUE(file.contains(id)) << id;
  EXPECT_TRUE(file.contains("e499"));
  // The damaged text is kept aside exactly once, and only one load failure is logged across both
  // engines. After the first save, the second engine reads a valid file.
  EXPECT_EQ(damaged_copies(store_path()), std::vector<std::string>{damaged});
  EXPECT_EQ(occurrences(captured, "Failed to load store: "), 1u) << captured;

  // A process that never read the store starts empty; the damaged file is still kept.
  const std::filesystem::path other = dir_ / "other/store.json";
  // A store path this process never read in full has no earlier copy to fall back on, so the
  // engine starts empty and the save holds only its own entry.
  write_file(other, damaged);
  auto fresh = engine({{"store_path", other.string()}});
  EXPECT_TRUE(fresh->store.empty());
  fresh->learn({{"pattern", {{"any", {"gamma"}}}}});
  EXPECT_EQ(read_json_file(other).size(), 1u);
  EXPECT_EQ(damaged_copies(other), std::vector<std::string>{damaged});
}

// Saves merge with what is on disk. Entries this engine read that are now missing from the file
// count as deleted, unless the file was replaced after being kept aside as damaged.
TEST_F(MiniRagTest, StoreKeptAsideByAnotherProcessIsNotReadAsCleared) {
  Json store = Json::object();
  for (const char* id : {"p", "q", "r"}) store[id] = {{"status", "quarantine"}};
  write_file(store_path(), store.dump());

  // Cleared by the cache endpoint: the entries the engine read are gone.
  auto a = engine();
  // An empty object on disk means a deliberate clear. The merge drops p, q and r, and only the new
  // entry is left.
  write_file(store_path(), "{}");
  a->learn({{"pattern", {{"any", {"after clearing"}}}}});
  EXPECT_EQ(read_json_file(store_path()).size(), 1u);

  // Another process met the damaged file, kept it aside and saved the one
  // entry it held: the entries this engine read are not removals.
  write_file(store_path(), store.dump());
  auto b = engine();
  // A file kept aside under a .corrupt- name shows that the missing entries were lost to damage,
  // not removed. So b's three read entries, the other process's entry and b's new one all survive,
  // five in total.
  std::filesystem::rename(store_path(), store_path().string() + ".corrupt-20260101_000000");
  write_file(store_path(), R"({"theirs": {"status": "quarantine"}})");
  b->learn({{"pattern", {{"any", {"mine"}}}}});
  const Json file = read_json_file(store_path());
  EXPECT_EQ(file.size(), 5u) << file.dump();
  for (const char* id : {"p", "q", "r", "theirs"}) EXPECT_TRUE(file.contains(id)) << id;
}

TEST_F(MiniRagTest, UnwritableStoreKeepsTheChangeInMemory) {
  auto rag = engine();
  rag->store_path = dir_ / "store-is-a-dir";
  std::filesystem::create_directories(rag->store_path);
  log::begin_capture();
  const std::string id = rag->learn({{"pattern", {{"any", {"a"}}}}});
  EXPECT_NE(log::end_capture().find("Failed to save store: "), std::string::npos);
  EXPECT_TRUE(rag->store.contains(id));
}

// ---- several engines on one store ---------------------------------------------

TEST_F(MiniRagTest, ConcurrentEnginesKeepEachOthersEntries) {
  auto a = engine();
  auto b = engine();
  // Each thread adds its own 25 entries one save at a time. The store lock and the merge must keep
  // both engines' entries, with no last-writer-wins loss.
  auto writer = [](MiniRAG& rag, const std::string& prefix) {
    for (int i = 0; i < 25; ++i) {
      rag.store[prefix + std::to_string(i)] = {{"status", "quarantine"}, {"meta", {{"ts", 1.0 * i}}}};
      rag._save_store();
    }
  };
  std::thread ta(writer, std::ref(*a), "a");
  std::thread tb(writer, std::ref(*b), "b");
  ta.join();
  tb.join();
  const Json file = read_json_file(store_path());
  EXPECT_EQ(file.size(), 50u);
  for (const char* id : {"a0", "a24", "b0", "b24"}) EXPECT_TRUE(file.contains(id)) << id;
}

// Both engines read p, q and r. a approves p and rejects q first. b's later save must take a's
// changes from disk instead of writing back its own stale p and q.
TEST_F(MiniRagTest, MergeHonoursChangesAndDeletionsOfOtherEngines) {
  Json store = Json::object();
  for (const char* id : {"p", "q", "r"}) store[id] = {{"status", "quarantine"}};
  write_file(store_path(), store.dump());
  auto a = engine();
  auto b = engine();

  EXPECT_TRUE(a->approve_pattern("p"));
  EXPECT_TRUE(a->reject_pattern("q"));
  // b still holds the old p and q; its own change must not undo a's
  EXPECT_TRUE(b->reject_pattern("r"));
  const Json file = read_json_file(store_path());
  EXPECT_EQ(file.dump(), R"({"p":{"status":"active"}})");
  // After the save, b's in-memory store has taken in what the merge produced.
  EXPECT_EQ(b->store, file);
}

// ---- CTA registry --------------------------------------------------------------

TEST_F(MiniRagTest, RegisterCtaReplacesByName) {
  // Registering a name again replaces its schema and handler but keeps its first position. Two
  // names give two entries, and echo stays first.
  auto rag = engine();
  rag->register_cta("echo", {{"description", "one"}}, [](const Json&) { return std::string("1"); });
  rag->register_cta("other", Json::object(), [](const Json&) { return std::string("x"); });
  rag->register_cta("echo", {{"description", "two"}}, [](const Json& args) { return args.value("v", ""); });
  ASSERT_EQ(rag->ctas.size(), 2u);
  EXPECT_EQ(rag->ctas[0].first, "echo");
  const CtaEntry* echo = rag->find_cta("echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->schema["description"], "two");
  // The handler called is the latest one registered.
  EXPECT_EQ(echo->handler({{"v", "hi"}}), "hi");
  EXPECT_EQ(rag->find_cta("missing"), nullptr);
}

// ---- the shipped patterns file ---------------------------------------------------

TEST_F(MiniRagTest, ShippedPatternsAnswerNaturalQuestions) {
  // Points at the source tree so the patterns file that ships with the program is loaded, with its
  // 13 patterns.
  home_.emplace("BRIVET_HOME", BRIVET_SOURCE_DIR);
  auto rag = engine();
  EXPECT_EQ(rag->patterns.size(), 13u);

  struct Case {
    const char* query;
    const char* pattern_id;
    Json cta;  // null for stored answers
  };
  const Json readme = {{"name", "open_file"}, {"args", {{"path", "README.md"}}}};
  const Json tests = {{"name", "run_tests"}, {"args", Json::object()}};
  const Json stats = {{"name", "get_repo_stats"}, {"args", Json::object()}};
  // Natural phrasings must reach their pattern at confidence 0.85 or more. Patterns for named
  // files and symbols trigger their CTA with empty args, so the target in the query is not filled
  // in by matching.
  const Case cases[] = {
      {"show me the README", "open_readme", readme},
      {"open the readme", "open_readme", readme},
      {"read the documentation", "open_readme", readme},
      {"run the tests", "run_tests", tests},
      {"execute the test suite", "run_tests", tests},
      {"can you run the tests please?", "run_tests", tests},
      {"start testing the project", "run_tests", tests},
      {"run tests", "run_tests", tests},
      {"show me the repository statistics", "repo_stats", stats},
      {"what's the size of this codebase?", "repo_stats", stats},
      {"give me repo stats", "repo_stats", stats},
      {"how many files are in the project?", "repo_stats", stats},
      {"display repository information", "repo_stats", stats},
      {"What is Brivet?", "about_brivet", nullptr},
      {"How do I start the brivet server?", "start_server", nullptr},
      {"how do I ask brivet a question?", "ask_query", nullptr},
      {"how do I rebuild the brivet index", "rebuild_index", nullptr},
      {"how do I refresh the code index", "rebuild_index", nullptr},
      {"how can I see brivet's usage metrics?", "view_metrics", nullptr},
      {"how many tokens has it saved?", "view_metrics", nullptr},
      {"how do I approve a learned pattern?", "pattern_learning", nullptr},
      {"where is the brivet config file?", "config_file", nullptr},
      {"how do I configure this tool", "config_file", nullptr},
      {"which environment variables does brivet read?", "environment_variables", nullptr},
      {"how do I set OPENROUTER_API_KEY", "environment_variables", nullptr},
      {"open_file src/app.py", "open_named_file", {{"name", "open_file"}, {"args", Json::object()}}},
      {"show me docs/index.rst", "open_named_file", {{"name", "open_file"}, {"args", Json::object()}}},
      {"open README.rst", "open_named_file", {{"name", "open_file"}, {"args", Json::object()}}},
      {"search_symbols url_for", "search_symbols", {{"name", "search_symbols"}, {"args", Json::object()}}},
      {"find the main function", "search_symbols", {{"name", "search_symbols"}, {"args", Json::object()}}},
      {"run_tests tests/test_basic.py", "run_tests", tests},
  };
  for (const auto& c : cases) {
    const MatchResult r = rag->match(c.query);
    EXPECT_GE(r.confidence, 0.85) << c.query;
    EXPECT_EQ(r.pattern_id, c.pattern_id) << c.query;
    if (c.cta.is_null()) {
      EXPECT_EQ(r.outcome, "answer") << c.query;
      EXPECT_TRUE(r.content.is_string() && !r.content.get<std::string>().empty()) << c.query;
    } else {
      EXPECT_EQ(r.outcome, "cta") << c.query;
      EXPECT_EQ(r.cta, c.cta) << c.query;
    }
  }
  // Words that hold "test" or "stat" inside them, and questions about other releases, must stay
  // below 0.85.
  for (const char* query : {"what is the latest release?", "I won the contest", "they joined the protest",
                            "an attestation from the bank", "statistics about the weather"}) {
    EXPECT_LT(rag->match(query).confidence, 0.85) << query;
  }
  // Questions about the user's project: Brivet's own help must not answer them.
  const std::set<std::string> help = {"about_brivet", "start_server", "ask_query", "rebuild_index",
                                      "view_metrics", "config_file", "environment_variables", "open_readme"};
  // Questions about the user's own project or other tools must not be answered by the program's
  // own help patterns, even when they share words like config, server, index or metrics.
  for (const char* query : {"how does flask handle configuration", "which environment variables does flask read",
                            "which settings control sessions", "how do I start the development server",
                            "where is the config file for the database?", "what api keys does the payment client need",
                            "how do I rebuild the search index", "show the metrics of the model", "run the server",
                            "how do I submit a query to the database", "show me docs/index.rst",
                            "open docs/readme-old.txt", "show me the README.rst"}) {
    const MatchResult r = rag->match(query);
    // A fallback has a null pattern_id, which passes. The check fails only if the result names one
    // of the help patterns.
    EXPECT_FALSE(r.pattern_id.is_string() && help.count(r.pattern_id.get<std::string>())) << query << " -> " << r.pattern_id;
  }
}

}  // namespace
}  // namespace brivet
