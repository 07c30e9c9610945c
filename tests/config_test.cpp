// Configuration: defaults, the one-level overlay, dotted access, saving, and
// the OpenRouter key from the environment or the per-user key file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "brivet_core/config.h"
#include "tests/test_support.h"
#include "util/log.h"

namespace brivet {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A clean working directory and home for one test.
struct ConfigEnv {
  // cwd_dir must be declared before cwd because cwd is built from its path; members are destroyed
  // in reverse, so the old working directory and HOME come back before the temporary directories
  // are removed.
  TempDir cwd_dir, home_dir;
  testing::ScopedCwd cwd{cwd_dir.path()};
  ScopedEnv home{"HOME", home_dir.path().string()};
  // Unsetting the key keeps a key from the surrounding environment out of every test that builds a
  // ConfigEnv.
  ScopedEnv router{"OPENROUTER_API_KEY", std::nullopt};
  fs::path global() const { return home_dir / ".brivet/config.json"; }
};

// With no project file, config_file() still names the per-user path under the fake HOME, even
// though nothing exists there.
TEST(Config, DefaultsWithoutAnyFile) {
  ConfigEnv env;
  ScopedEnv grok("GROK_API_KEY", "gk");
  BrivetConfig config;
  EXPECT_EQ(config.config_file(), env.global());
  EXPECT_EQ(config.get("local_engine.gemma.max_tokens"), 512);
  EXPECT_EQ(config.get("mini_rag.enabled", true), true);
  EXPECT_EQ(config.get("logging.format"), "%(asctime)s - %(name)s - %(levelname)s - %(message)s");
  // The grok provider's api_key is filled from GROK_API_KEY, set just above.
  EXPECT_EQ(config.get("providers.grok.api_key"), "gk");
  EXPECT_EQ(config.get("providers.claude.base_url"), "https://api.anthropic.com/v1");
  std::vector<std::string> sections;
  const Json all = config.config();
  for (const auto& [key, _] : all.items()) sections.push_back(key);
  // Default sections keep their insertion order; mini_rag is not among them, which is why its
  // lookup above fell back to the supplied true.
  EXPECT_EQ(sections, (std::vector<std::string>{"local_engine", "database", "api", "providers", "logging", "performance"}));
}

TEST(Config, DottedLookupRules) {
  ConfigEnv env;
  write_file(env.cwd_dir / "brivet.config.json",
             R"({"api": {"port": 9000}, "extra": {"nothing": null}, "local_engine": {"default": "other"}})");
  BrivetConfig config;
  // A brivet.config.json in the working directory is chosen and reported by its relative name.
  EXPECT_EQ(config.config_file(), fs::path("brivet.config.json"));
  EXPECT_EQ(config.get("api.port"), 9000);
  // The overlay is one level deep: a section named in the file replaces the whole default section,
  // so host from the defaults is gone.
  EXPECT_TRUE(config.get("api.host").is_null());           // the whole api section was replaced
  EXPECT_EQ(config.get("api.host", "dflt"), "dflt");
  // cache_enabled holds a non-mapping, so the walk stops there and the default 5 is returned.
  EXPECT_EQ(config.get("performance.cache_enabled.x", 5), 5);  // walk meets a non-mapping
  EXPECT_TRUE(config.get("extra.nothing", 7).is_null());    // a stored null is a value
  EXPECT_FALSE(config.get_local_engine_config().contains("gemma"));
  // providers was not overlaid, so the default gpt entry survives; an unknown name is reported as
  // disabled and its config is an empty object.
  EXPECT_TRUE(config.is_provider_enabled("gpt"));
  EXPECT_FALSE(config.is_provider_enabled("nobody"));
  EXPECT_EQ(config.get_provider_config("nobody"), Json::object());
}

TEST(Config, BadFilesFallBackToDefaults) {
  // Unparsable text, a top-level array and a top-level string are each rejected as a config file.
  for (const std::string content : {"{not json", "[1, 2]", "\"text\""}) {
    ConfigEnv env;
    write_file(env.cwd_dir / "brivet.config.json", content);
    // configure() runs first so captured lines carry the "LEVEL - message" layout the checks below
    // search for.
    log::configure();
    log::begin_capture();
    BrivetConfig config;
    const std::string out = log::end_capture();
    EXPECT_EQ(config.get("api.host"), "0.0.0.0") << content;
    EXPECT_NE(out.find("WARNING - Failed to load config file brivet.config.json: "), std::string::npos) << out;
    EXPECT_NE(out.find("INFO - Using default configuration"), std::string::npos) << out;
  }
}

TEST(Config, SetCreatesSectionsAndRefusesNonMappings) {
  ConfigEnv env;
  BrivetConfig config;
  config.set("mini_rag.store_path", "x.json");
  EXPECT_EQ(config.get("mini_rag.store_path"), "x.json");
  // api.port holds a number, so set cannot descend into it and throws instead of overwriting it.
  EXPECT_THROW(config.set("api.port.inner", 1), std::runtime_error);
}

TEST(Config, SaveWritesFileKeysAndBlanksEnvironmentKeys) {
  ConfigEnv env;
  ScopedEnv openai("OPENAI_API_KEY", "from-env");
  write_file(env.global(), R"({"zeta": 1, "api_keys": {"openrouter": "k"}})");
  BrivetConfig config;
  config.set("providers.claude.api_key", "typed-in");
  config.save_config();
  const Json saved = read_json_file(env.global());
  // The gpt key came from OPENAI_API_KEY, so it is written out blank rather than copied to disk,
  // while the key set through set() is kept.
  EXPECT_EQ(saved["providers"]["gpt"]["api_key"], "");
  EXPECT_EQ(saved["providers"]["claude"]["api_key"], "typed-in");
  EXPECT_EQ(saved["api_keys"]["openrouter"], "k");
  std::vector<std::string> keys;
  for (const auto& [key, _] : saved.items()) keys.push_back(key);
  // Sections found only in the file follow the default sections, in the order the file had them.
  EXPECT_EQ(keys, (std::vector<std::string>{"local_engine", "database", "api", "providers", "logging",
                                            "performance", "zeta", "api_keys"}));
  struct stat st {};
  ASSERT_EQ(::stat(env.global().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the per-user file holds keys

  // A provider section from the file itself is written back as it was.
  write_file(env.cwd_dir / "brivet.config.json", R"({"providers": {"gpt": {"api_key": "from-file"}}})");
  // The project file's gpt key was read from that file, not the environment, so saving keeps it.
  BrivetConfig project;
  project.save_config();
  EXPECT_EQ(read_json_file(env.cwd_dir / "brivet.config.json")["providers"]["gpt"]["api_key"], "from-file");
}

TEST(Config, SaveFailureIsPassedOn) {
  ConfigEnv env;
  write_file(env.cwd_dir / "blocker", "a file, not a directory");
  // blocker is a regular file, so the parent directory of this path cannot be made and the save
  // has to fail.
  BrivetConfig config(env.cwd_dir / "blocker/config.json");
  EXPECT_ANY_THROW(config.save_config());
}

TEST(Config, OpenRouterKeyPrecedence) {
  struct Case {
    const char* name;
    std::optional<std::string> env_key;
    std::optional<std::string> key_file;
    std::optional<std::string> expected;
    const char* log_text;
  };
  const Case cases[] = {
      {"environment wins", "env-key", R"({"api_keys": {"openrouter": "file-key"}})", "env-key", nullptr},
      {"empty env counts as unset", "", R"({"api_keys": {"openrouter": "file-key"}})", "file-key", nullptr},
      {"plain key", std::nullopt, R"({"api_keys": {"openrouter": "plain", "encrypted": false}})", "plain", nullptr},
      {"base64 key", std::nullopt, R"({"api_keys": {"openrouter": "c2stb3ItMTIz", "encrypted": true}})", "sk-or-123",
       "INFO - ✅ Loaded OpenRouter API key from global config"},
      {"bad base64", std::nullopt, R"({"api_keys": {"openrouter": "%%%not base64", "encrypted": true}})",
       std::nullopt, "WARNING - Failed to decrypt API key: "},
      {"not utf-8", std::nullopt, R"({"api_keys": {"openrouter": "/w==", "encrypted": true}})", std::nullopt,
       "WARNING - Failed to decrypt API key: "},
      {"broken key file", std::nullopt, "{broken", std::nullopt, "WARNING - Failed to load global config: "},
      {"api_keys not an object", std::nullopt, R"({"api_keys": "x"})", std::nullopt,
       "WARNING - Failed to load global config: "},
      {"no key file", std::nullopt, std::nullopt, std::nullopt, nullptr},
  };
  log::configure();
  for (const auto& c : cases) {
    ConfigEnv env;
    // An empty string sets the variable but is treated as unset; nullopt removes it.
    ScopedEnv key("OPENROUTER_API_KEY", c.env_key);
    if (c.key_file) write_file(env.global(), *c.key_file);
    BrivetConfig config;
    // Capture begins after construction, so only messages from the key lookup are checked.
    log::begin_capture();
    EXPECT_EQ(config.get_openrouter_key(), c.expected) << c.name;
    const std::string out = log::end_capture();
    // A null log_text means the case makes no claim about the log.
    if (c.log_text) {
      EXPECT_NE(out.find(c.log_text), std::string::npos) << c.name << ": " << out;
    }
  }
}

TEST(Config, KeyFileIsReadAfreshEveryTime) {
  ConfigEnv env;
  BrivetConfig config;
  EXPECT_EQ(config.get_openrouter_key(), std::nullopt);
  write_file(env.global(), R"({"api_keys": {"openrouter": "later"}})");
  // The key file is reread on each call, so a file written after construction is seen.
  EXPECT_EQ(config.get_openrouter_key(), "later");
  EXPECT_EQ(config.load_api_keys()["openrouter"], "later");
}

TEST(Config, ProcessWideInstanceKeepsItsFirstFile) {
  ConfigEnv env;
  write_file(env.cwd_dir / "a.json", R"({"marker": "a"})");
  write_file(env.cwd_dir / "b.json", R"({"marker": "b"})");
  BrivetConfig& first = get_config(env.cwd_dir / "a.json");
  BrivetConfig& second = get_config(env.cwd_dir / "b.json");
  // get_config returns one shared instance; the path given on later calls is ignored, so the
  // marker still comes from a.json.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.get("marker"), "a");
}

}  // namespace
}  // namespace brivet
