// The util layer: JSON text format, whole-file writes and locked merges,
// time formats, ids, regular expressions, .env parsing, text helpers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <thread>

#include "tests/test_support.h"
#include "util/atomic_file.h"
#include "util/http_client.h"
#include "util/dotenv.h"
#include "util/ids.h"
#include "util/json_io.h"
#include "util/json_stream_writer.h"
#include "util/json_text_writer.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/time_format.h"
#include "util/trace.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// dump_json keeps insertion order (z before a), indents by two spaces, writes {} for an empty
// object and escapes every non-ASCII character. 🙂 lies above U+FFFF and so becomes a surrogate
// pair.
TEST(JsonIo, WritesSystemFormat) {
  Json doc = Json::object();
  doc["z"] = "é";
  doc["a"] = "🙂";
  doc["list"] = Json::array({1, 2.5, nullptr});
  doc["empty"] = Json::object();
  EXPECT_EQ(dump_json(doc),
            "{\n  \"z\": \"\\u00e9\",\n  \"a\": \"\\ud83d\\ude42\",\n  \"list\": [\n    1,\n    2.5,\n"
            "    null\n  ],\n  \"empty\": {}\n}");
  // The one-line form keeps a space after each colon and comma.
  EXPECT_EQ(dump_json_line(doc), R"({"z": "\u00e9", "a": "\ud83d\ude42", "list": [1, 2.5, null], "empty": {}})");
}

TEST(JsonIo, RepairsInvalidUtf8InsteadOfThrowing) {
  const Json doc = {{"q", std::string("bad \xff byte")}};
  EXPECT_EQ(dump_json_line(doc), R"({"q": "bad \ufffd byte"})");
  // 0xc3 opens a two-byte sequence that the closing quote cuts short. Parsing puts the U+FFFD
  // bytes EF BF BD in its place.
  EXPECT_EQ(parse_json("\"a\xc3\"").get<std::string>(), "a\xEF\xBF\xBD");
  // The repair covers encoding only: a document cut off mid-value still throws.
  EXPECT_THROW(parse_json("{\"a\": "), std::runtime_error);
}

TEST(JsonIo, NestingPastTheLimitIsRefusedBeforeAnythingRecurses) {
  // nested(3) is "[[[1]]]", and objects(2) is {"a": {"a": 1}}.
  auto nested = [](int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
  auto objects = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\": ";
    return text + "1" + std::string(depth, '}');
  };
  // In the strings case, 1000 '[' and an escaped quote sit inside one string followed by "{{". The
  // escaped quote must not end the string, or the braces would be counted. The never-closed case
  // must fail with JsonTooDeep, not another parse error.
  const struct {
    const char* what;
    std::string text;
    bool refused;
  } cases[] = {
      {"at the limit", nested(kMaxJsonDepth), false},
      {"one past the limit", nested(kMaxJsonDepth + 1), true},
      {"100,000 deep", nested(100000), true},
      {"objects at the limit", objects(kMaxJsonDepth), false},
      {"objects past the limit", objects(kMaxJsonDepth + 1), true},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"{{\"]", false},
      {"deep and never closed", std::string(100000, '['), true},
  };
  for (const auto& c : cases) {
    if (c.refused) {
      EXPECT_THROW(parse_json(c.text), JsonTooDeep) << c.what;
      // check_json_depth must agree with parse_json on every case.
      EXPECT_THROW(check_json_depth(c.text), JsonTooDeep) << c.what;
    } else {
      EXPECT_NO_THROW(parse_json(c.text)) << c.what;
      EXPECT_NO_THROW(check_json_depth(c.text)) << c.what;
    }
  }
  // A deep document read from a file is refused with the same error.
  TempDir dir;
  // 5000 levels are expected to exceed kMaxJsonDepth. Reading from a file must apply the same
  // limit.
  testing::write_file(dir / "deep.json", nested(5000));
  EXPECT_THROW(read_json_file(dir / "deep.json"), JsonTooDeep);
}

TEST(AtomicFile, ReplacesWholeAndKeepsMode) {
  TempDir dir;
  const auto path = dir / "sub/keys.json";
  // The first write creates sub/ and sets mode 0600.
  write_file_atomic(path, "one", 0600);
  // No mode is given here, so the replacement must keep the 0600 of the file it replaces.
  write_file_atomic(path, "two");
  EXPECT_EQ(testing::read_file(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary with ".tmp" in its name may remain after a completed write.
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
  }
}

TEST(AtomicFile, LockedMergesFromThreadsLoseNothing) {
  TempDir dir;
  const auto path = dir / "shared.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each call reads, changes and writes the file as one locked step. 4 threads times 25 keys
        // gives 100 distinct keys, all of which must survive.
        update_json_file(path, [&](Json& doc, const SharedJsonRead&) {
          doc["t" + std::to_string(t) + "_" + std::to_string(i)] = i;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_json_file(path).size(), 100u);
}

TEST(AtomicFile, DamagedFileIsKeptAsideAndTheMergeIsTold) {
  TempDir dir;
  const auto path = dir / "shared.json";
  // 0.0 means nothing has been kept aside for this path yet.
  EXPECT_EQ(last_kept_aside(path), 0.0);
  // One second of slack, so a timestamp taken within the same second still passes.
  const double before = timefmt::now_epoch() - 1;
  // One input is a truncated document and one parses but is an array, not an object; both count as
  // damaged.
  for (const std::string damaged : {"{\"a\": ", "[1]"}) {
    testing::write_file(path, damaged);
    std::optional<DamagedFile> told;
    update_json_file(path, [&](Json& doc, const SharedJsonRead& read) {
      told = read.damaged;
      // The merge starts from an empty object, never from the damaged content.
      EXPECT_EQ(doc, Json::object());
      doc["b"] = 1;
    });
    ASSERT_TRUE(told);
    EXPECT_EQ(told->path, path);
    // The copy kept aside holds the damaged bytes unchanged.
    EXPECT_EQ(read_file(told->kept_as), damaged);
    EXPECT_EQ(read_json_file(path), Json({{"b", 1}}));
  }
  // Both damaged versions are kept, in the order they were set aside.
  EXPECT_EQ(testing::damaged_copies(path), (std::vector<std::string>{"{\"a\": ", "[1]"}));
  EXPECT_GE(last_kept_aside(path), before);
  FileLock lock(path);
  // FileLock is held across this read. A file whose content is sound reports no damage.
  EXPECT_FALSE(read_shared_json(path).damaged);  // a sound file stays where it is
}

// Temporaries of killed writes go when the file is written again, and all of
// them at start-up; a write in progress (it holds a lock on its temporary)
// and one just written to are left alone.
TEST(AtomicFile, TemporariesOfKilledWritesAreSwept) {
  TempDir dir;
  const auto path = dir / "metrics.json";
  // Writes a file and sets its access and modification times age_seconds into the past.
  auto temporary = [&](const std::string& name, int age_seconds) {
    testing::write_file(dir / name, "partial");
    const struct timespec t[2] = {{::time(nullptr) - age_seconds, 0}, {::time(nullptr) - age_seconds, 0}};
    ::utimensat(AT_FDCWD, (dir / name).c_str(), t, 0);
  };
  auto left = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
    return names;
  };
  temporary(".metrics.json.tmp.AbC123", 3600);  // left by a killed write
  temporary(".metrics.json.tmp.XyZ789", 3600);  // a write still going on in another process
  // An exclusive flock held on the file marks a writer still at work.
  const int live = ::open((dir / ".metrics.json.tmp.XyZ789").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  temporary(".metrics.json.tmp.New000", 0);     // written to a moment ago
  temporary(".other.json.tmp.AbC123", 3600);    // another file's
  temporary(".metrics.json.tmp.notours", 3600);  // not of our naming
  temporary("metrics.json.tmp.AbC123", 3600);
  // Writing metrics.json sweeps only its own abandoned temporaries. Of the six files, only
  // .metrics.json.tmp.AbC123 is old, unlocked and named for metrics.json.
  write_file_atomic(path, "{}");
  EXPECT_EQ(left(), (std::set<std::string>{"metrics.json", ".metrics.json.tmp.XyZ789", ".metrics.json.tmp.New000",
                                           ".other.json.tmp.AbC123", ".metrics.json.tmp.notours",
                                           "metrics.json.tmp.AbC123"}));
  // A sweep of the whole directory also removes other.json's old temporary, so it counts 1. The
  // locked, recent and differently named files remain.
  EXPECT_EQ(sweep_abandoned_temporaries(dir.path()), 1u);
  EXPECT_EQ(left(), (std::set<std::string>{"metrics.json", ".metrics.json.tmp.XyZ789", ".metrics.json.tmp.New000",
                                           ".metrics.json.tmp.notours", "metrics.json.tmp.AbC123"}));
  ::close(live);  // the writer was killed
  // With the lock released, XyZ789 is abandoned and is the one removed.
  EXPECT_EQ(sweep_abandoned_temporaries(dir.path()), 1u);
  EXPECT_EQ(left().count(".metrics.json.tmp.XyZ789"), 0u);
}

TEST(Paths, DataDirectoriesKeepOutOfVersionControl) {
  TempDir dir;
  fs::create_directories(dir / "data");
  // Makes brivet and brivet/context_store. Only the topmost directory made, brivet, gets the
  // .gitignore.
  paths::create_data_directories(dir / "brivet/context_store");  // two made: the top one is marked
  // data already exists, so only learned is made and marked.
  paths::create_data_directories(dir / "data/learned");           // below an existing folder
  paths::create_data_directories(dir / "data");                    // nothing made
  // The content "*\n" makes git ignore everything in the directory, the marker included.
  EXPECT_EQ(read_file(dir / "brivet/.gitignore"), "*\n");
  EXPECT_FALSE(fs::exists(dir / "brivet/context_store/.gitignore"));
  EXPECT_EQ(read_file(dir / "data/learned/.gitignore"), "*\n");
  EXPECT_FALSE(fs::exists(dir / "data/.gitignore"));
  // An atomic write into a new folder marks it too.
  write_file_atomic(dir / "logs/x.json", "{}");
  EXPECT_EQ(read_file(dir / "logs/.gitignore"), "*\n");
}

TEST(TimeFormat, LocalForms) {
  // TZ=UTC plus tzset makes local time equal UTC, so epoch 0 is midnight on 1970-01-01.
  testing::ScopedEnv tz("TZ", "UTC");
  tzset();
  EXPECT_EQ(timefmt::local_iso(0.0), "1970-01-01T00:00:00");
  // Whole seconds get no fraction; any other value gets six digits of microseconds.
  EXPECT_EQ(timefmt::local_iso(1.25), "1970-01-01T00:00:01.250000");
  // 86399.9 is truncated to 23:59:59, not rounded into the next day.
  EXPECT_EQ(timefmt::local_datetime(86399.9), "1970-01-01 23:59:59");
  EXPECT_EQ(timefmt::local_date(86400.0), "1970-01-02");
  EXPECT_EQ(format_trace_line("🔍", 0.0, "abcd1234", "QUERY_START", "'hi...'"),
            "🔍 [1970-01-01 00:00:00] TRACE-abcd1234 | QUERY_START | 'hi...'");
}

TEST(Ids, Uuid4AndTraceIds) {
  // Requires version nibble 4 and a variant nibble of 8, 9, a or b, all in lowercase hex.
  const Regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(canonical.contains(ids::uuid4()));
  EXPECT_NE(ids::uuid4(), ids::uuid4());
  EXPECT_TRUE(Regex("^[0-9a-f]{8}$").contains(ids::trace_id()));
}

TEST(Regex, UnicodeOptionsAndGroups) {
  // \w matches ï, so character classes cover non-ASCII letters.
  EXPECT_TRUE(Regex(R"(^\w+$)").contains("naïve"));
  EXPECT_TRUE(Regex(R"(a\sb)").contains("a\nb"));
  // Without dotall, . does not match a newline.
  EXPECT_FALSE(Regex("a.b").contains("a\nb"));
  EXPECT_TRUE(Regex("a.b", {.dotall = true}).contains("a\nb"));
  EXPECT_TRUE(Regex("^b", {.multiline = true}).contains("a\nb"));
  EXPECT_TRUE(Regex("HELLO", {.caseless = true}).contains("say hello"));

  // The optional group (\d+)? takes no digits in "key= y". So group 2 is reported as unmatched
  // rather than as empty.
  const auto m = Regex(R"((\w+)=(\d+)?)").search("x key= y");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(1), "key");
  EXPECT_FALSE(m->matched(2));

  const auto all = Regex(R"(\d+)").find_all("a1 b22 c333");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].str(), "333");
  // x* matches empty at offsets 0, 1 and 2 of "ab". Each empty match must step forward, or the
  // search would repeat in place.
  EXPECT_EQ(Regex("x*").find_all("ab").size(), 3u);  // empty matches advance
}

TEST(Regex, BadAndHostileExpressions) {
  EXPECT_THROW(Regex("(unclosed"), RegexError);
  const Regex hostile("(a+)+$");
  // 40 a's and a '!' give the nested quantifier no way to match. The failed search must still end
  // in under 5 seconds.
  const std::string subject = std::string(40, 'a') + "!";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hostile.contains(subject));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(Regex("a").contains("\xff" "a"));  // invalid UTF-8 subject: no match, no crash
}

TEST(Dotenv, ParsesCommonForms) {
  // Comments, lines without '=' and a key starting with a digit give nothing. export is dropped,
  // and spaces around = and an unquoted trailing comment are trimmed. Single quotes keep #
  // literally, and double quotes turn \n into a newline.
  const auto vars = dotenv::parse(
      "# comment\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "SPACED = padded  # trailing comment\n"
      "SINGLE='keep # this'\n"
      "DOUBLE=\"line\\nbreak\"\n"
      "EMPTY=\n"
      "not an assignment\n"
      "1BAD=x\n");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PLAIN", "value"},  {"EXPORTED", "yes"},         {"SPACED", "padded"},
      {"SINGLE", "keep # this"}, {"DOUBLE", "line\nbreak"}, {"EMPTY", ""}};
  // Pairs come back in file order.
  EXPECT_EQ(vars, expected);
}

TEST(Dotenv, LoadsFromParentWithoutOverriding) {
  TempDir dir;
  testing::write_file(dir / ".env", "BRIVET_T_NEW=from_file\nBRIVET_T_SET=from_file\n");
  fs::create_directories(dir / "a/b");
  // Starting two levels down, load must climb to dir/.env and return that path.
  testing::ScopedCwd cwd(dir / "a/b");
  testing::ScopedEnv set("BRIVET_T_SET", "from_env");
  // Unset for the test, so the file's value can be seen.
  testing::ScopedEnv fresh("BRIVET_T_NEW", std::nullopt);
  const auto used = dotenv::load();
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, dir / ".env");
  EXPECT_STREQ(std::getenv("BRIVET_T_NEW"), "from_file");
  // A variable already set keeps its value over the file's.
  EXPECT_STREQ(std::getenv("BRIVET_T_SET"), "from_env");
}

TEST(Text, TrimLowerSplit) {
  EXPECT_EQ(text::trim("\t  hi there \n"), "hi there");
  EXPECT_EQ(text::trim("   "), "");
  // Lowering reaches Latin, Greek and Cyrillic capitals, not only ASCII.
  EXPECT_EQ(text::lower("RUN Tests ÉÇ ΣΑ Ж"), "run tests éç σα ж");
  EXPECT_EQ(text::split_whitespace("  a  b\tc\n"), (std::vector<std::string>{"a", "b", "c"}));
  // Counts are in characters, not bytes. "héllo" is 6 bytes but 5 characters, and its first 2
  // characters take 3 bytes.
  EXPECT_EQ(text::first_chars("héllo", 2), "hé");
  EXPECT_EQ(text::char_count("héllo"), 5u);
}

TEST(Log, LayoutAndLevelNames) {
  log::configure();
  log::begin_capture();
  log::Logger("brivet.test").warning("careful");
  // Debug is below the level configure sets, so only the warning line may appear.
  log::Logger("brivet.test").debug("hidden");
  const std::string out = log::end_capture();
  EXPECT_TRUE(Regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - brivet\.test - WARNING - careful\n$)").contains(out))
      << out;
}

TEST(Log, RepeatedWarningsDoNotFlood) {
  log::configure();
  log::begin_capture();
  const log::Logger a("brivet.flood");
  // 1000 identical warnings from one logger, all sent within the same minute.
  for (int i = 0; i < 1000; ++i) a.warning("same news");
  a.warning("other news");
  // Holding back is per logger and message, so this line and "other news" each appear once.
  log::Logger("brivet.other").warning("same news");
  a.info("same info");
  a.info("same info");
  const std::string out = log::end_capture();
  auto count = [&](const std::string& part) {
    std::size_t n = 0;
    for (auto at = out.find(part); at != std::string::npos; at = out.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("brivet.flood - WARNING - same news\n"), 3u) << out;  // three a minute
  EXPECT_EQ(count("other news"), 1u);
  EXPECT_EQ(count("brivet.other - WARNING - same news"), 1u);
  EXPECT_EQ(count("same info"), 2u);  // only warnings and errors are held back
}

TEST(Log, LevelNames) {
  const struct {
    const char* name;
    std::optional<log::Level> level;
  } cases[] = {
      {"DEBUG", log::Level::debug},     {"info", log::Level::info},    {"Warning", log::Level::warning},
      {"WARN", log::Level::warning},    {"ERROR", log::Level::error},  {"critical", log::Level::error},
      {"", std::nullopt},               {"verbose", std::nullopt},     {" INFO", std::nullopt},
  };
  // parse_level ignores case and accepts WARN and critical, but trims nothing, so " INFO" is
  // unknown.
  for (const auto& c : cases) EXPECT_EQ(log::parse_level(c.name), c.level) << c.name;
}

// The level holds for every line; the log file takes the lines standard
// error is spared, in the full layout.
TEST(Log, LevelAndFile) {
  log::configure();
  TempDir dir;
  const auto file = dir / "logs/brivet.log";
  fs::create_directories(file.parent_path());
  // Returns true when the file could be opened.
  ASSERT_TRUE(log::add_file(file));
  testing::write_file(dir / "plain", "");
  // plain is a regular file, so plain/x.log can't be made. The earlier log file must stay in use.
  EXPECT_FALSE(log::add_file(dir / "plain/x.log"));  // cannot be opened: the file in use stays
  // Only error lines reach standard error now; lower lines still go to the file.
  log::set_stderr_floor(log::Level::error);
  const log::Logger logger("brivet.levels");
  // The level filters before any output, so the next info line reaches neither the file nor
  // standard error.
  log::set_level(log::Level::warning);
  logger.info("info below the level");
  logger.warning("warning at the level");
  log::set_level(log::Level::info);
  logger.info("info at the level");
  // Puts the floor back to debug for the tests that follow.
  log::set_stderr_floor(log::Level::debug);
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("info below the level"), std::string::npos) << text;
  EXPECT_TRUE(Regex(R"(\d\d:\d\d,\d{3} - brivet\.levels - WARNING - warning at the level\n)").contains(text)) << text;
  EXPECT_NE(text.find("brivet.levels - INFO - info at the level"), std::string::npos) << text;
  EXPECT_EQ(log::level(), log::Level::info);
}

TEST(HttpClient, StatusBodyHeadersAndTimeLimit) {
  httplib::Server server;
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Seen", req.get_header_value("Authorization"));
    res.set_content(req.body, "application/json");
  });
  server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  // Binds a loopback port chosen by the system. listen_after_bind runs the server on its own
  // thread until stop.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Sends the Json as the body with the given headers. /echo answers 201 with the same body and
  // the Authorization value in X-Seen.
  const HttpResponse r = http_post_json(base + "/echo", {{"a", "é"}}, {{"Authorization", "Bearer t"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.json(), (Json{{"a", "é"}}));
  // Response header names are looked up in lower case.
  EXPECT_EQ(r.headers.at("x-seen"), "Bearer t");

  HttpRequest slow;
  slow.url = base + "/slow";
  // 200 ms against a handler that sleeps 1500 ms must end in a time-out.
  slow.timeout = std::chrono::milliseconds(200);
  try {
    http_send(slow);
    ADD_FAILURE() << "no time-out";
  } catch (const HttpTransportError& e) {
    EXPECT_TRUE(e.timed_out);
  }
  // A cancel flag raised meanwhile ends the request well before its limit.
  std::atomic<bool> cancel{false};
  // The limit is 30 s but the flag goes up after 100 ms, so cancelled must be set and timed_out
  // not.
  slow.timeout = std::chrono::milliseconds(30000);
  slow.cancel = &cancel;
  std::thread raise([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  try {
    http_send(slow);
    ADD_FAILURE() << "not cancelled";
  } catch (const HttpTransportError& e) {
    EXPECT_TRUE(e.cancelled) << e.what();
    EXPECT_FALSE(e.timed_out);
  }
  raise.join();
  auto get = [](std::string url, int timeout_ms) {
    HttpRequest r;
    r.url = std::move(url);
    r.timeout = std::chrono::milliseconds(timeout_ms);
    return r;
  };
  // A 404 comes back as a status, not as an exception.
  EXPECT_EQ(http_send(get(base + "/missing", 5000)).status, 404);
  server.stop();
  serving.join();
  // With the server stopped, the connection itself fails, which is a transport error.
  EXPECT_THROW(http_send(get(base + "/gone", 500)), HttpTransportError);
}

}  // namespace
}  // namespace brivet

namespace brivet {
// Text written straight from values must be the text of the same value
// dumped through a Json tree, at any depth.
TEST(JsonTextWriter, GivesTheTextOfTheJsonDump) {
  std::string every_ascii;
  // All 128 ASCII codes, control characters included, must be escaped the way the Json dump
  // escapes them.
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  const std::vector<std::string> texts = {
      "plain", "", "quote \" and \\ backslash", "tab\tnew\nline\x01\x1f", "del\x7f", every_ascii,
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "bad \xff\xfe utf-8", "slash / <tag>"};
  // The writer and json_text_at_depth get the same depth, so each starting depth must lay out like
  // the dump at that depth.
  for (int depth : {0, 1, 2, 3}) {
    std::string out;
    JsonTextWriter w(out, depth);
    Json expected = Json::object();
    w.begin_object();
    // key returns the writer, so a value or begin_object can follow in the same statement.
    w.key("texts").value(texts);
    expected["texts"] = texts;
    // An empty optional is written as null.
    w.key("none").value(std::optional<std::vector<std::string>>());
    expected["none"] = nullptr;
    w.key("empty list").value(std::vector<std::string>{});
    expected["empty list"] = Json::array();
    w.key("empty object").begin_object();
    w.end_object();
    expected["empty object"] = Json::object();
    w.key("numbers").begin_array();
    // 1 << 40 needs more than 32 bits and must be written in full.
    for (long long n : {0LL, -7LL, 1LL << 40}) {
      w.value(n);
      expected["numbers"].push_back(n);
    }
    w.end_array();
    w.key("nested").begin_array();
    w.begin_object();
    w.key("k\u00e9y").value(std::optional<std::string>("v"));
    w.end_object();
    w.begin_array();
    w.end_array();
    w.end_array();
    expected["nested"] = Json::array({Json{{"k\u00e9y", "v"}}, Json::array()});
    w.end_object();
    // The comparison is of the exact text, so spacing and escaping must match byte for byte.
    EXPECT_EQ(out, json_text_at_depth(expected, depth)) << "depth " << depth;
  }
}
}  // namespace brivet
