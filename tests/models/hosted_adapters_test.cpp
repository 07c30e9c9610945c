// The hosted adapters against a fake provider on loopback, and the shared
// steps of BaseAdapter.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "apis/hosted_adapters.h"
#include "tests/test_support.h"
#include "util/log.h"

namespace brivet {
namespace {

// Answers every POST and GET with the scripted status and body; records
// the last request.
class FakeProvider {
 public:
  FakeProvider() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      last_ = req;
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    server_.Post(R"(/v1/.*)", handler);
    server_.Get(R"(/v1/.*)", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeProvider() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  void reply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  httplib::Request last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  httplib::Request last_;
};

TEST(HostedAdapters, ClaudeSendsItsHeadersAndCountsBothUsageFigures) {
  log::configure();
  FakeProvider fake;
  fake.reply(200, R"({"model":"claude-served","content":[{"type":"text","text":"hi there"}],
                      "usage":{"input_tokens":12,"output_tokens":5}})");
  ClaudeAdapter claude("sk-ant-key", fake.base_url());
  log::begin_capture();
  const Json reply = claude.generate_response("hello", {}, Json{{"max_tokens", 50}});
  const std::string logs = log::end_capture();

  const auto request = fake.last();
  EXPECT_EQ(request.path, "/v1/messages");
  EXPECT_EQ(request.get_header_value("x-api-key"), "sk-ant-key");
  EXPECT_EQ(request.get_header_value("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.body,
            R"({"model":"claude-3-sonnet-20240229","messages":[{"role":"user","content":"hello"}],"max_tokens":50,"temperature":0.7})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"response", "model", "tokens_used", "response_time", "context_resolved",
                                            "raw_response"}));
  EXPECT_EQ(reply["response"], "hi there");
  EXPECT_EQ(reply["model"], "claude-served");
  EXPECT_EQ(reply["tokens_used"], 17);
  EXPECT_NE(logs.find("Metrics - claude_generate: 17 tokens, "), std::string::npos) << logs;
  EXPECT_EQ(logs.find("sk-ant-key"), std::string::npos);
  EXPECT_EQ(claude.get_model_info()["models"].size(), 5u);
  EXPECT_EQ(claude.get_usage_stats()["provider"], "Anthropic");
}

TEST(HostedAdapters, ChatCompletionRepliesAndTheirFailures) {
  FakeProvider fake;
  GPTAdapter gpt("sk-openai", fake.base_url());
  GrokAdapter grok("xai-key", fake.base_url());

  // No usage: 0 tokens; no model in the reply: the one requested.
  fake.reply(200, R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})");
  const Json reply = grok.generate_response("q", {}, Json{{"model", "grok-2"}, {"temperature", 0.0}});
  EXPECT_EQ(reply["tokens_used"], 0);
  EXPECT_EQ(reply["model"], "grok-2");
  EXPECT_EQ(fake.last().path, "/v1/chat/completions");
  EXPECT_EQ(fake.last().get_header_value("Authorization"), "Bearer xai-key");

  fake.reply(401, R"({"error":"invalid key"})");
  log::begin_capture();
  try {
    gpt.generate_response("q");
    ADD_FAILURE() << "a 401 reply did not raise";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), R"(API error 401: {"error":"invalid key"})");
  }
  fake.reply(200, R"({"id":"x"})");
  EXPECT_THROW(gpt.generate_response("q"), std::exception);  // no choices
  const std::string logs = log::end_capture();
  EXPECT_NE(logs.find(R"(GPT API error: API error 401: {"error":"invalid key"})"), std::string::npos) << logs;

  // Model lists: GPT keeps the "gpt" ids, Grok all; failures become mappings.
  fake.reply(200, R"({"data":[{"id":"gpt-4o"},{"id":"dall-e-3"}]})");
  EXPECT_EQ(gpt.get_model_info(), (Json{{"models", {"gpt-4o"}}, {"default_model", "gpt-4"}}));
  EXPECT_EQ(grok.get_model_info()["models"], (Json{"gpt-4o", "dall-e-3"}));
  EXPECT_EQ(fake.last().path, "/v1/models");
  fake.reply(503, "down");
  EXPECT_EQ(gpt.get_model_info(), (Json{{"models", {"gpt-4"}}, {"error", "Failed to fetch models: 503"}}));
  GPTAdapter unreachable("k", "http://127.0.0.1:9/v1");
  const Json failed = unreachable.get_model_info();
  EXPECT_EQ(failed["models"], Json{"gpt-4"});
  EXPECT_TRUE(failed["error"].is_string());
}

TEST(HostedAdapters, ReferencesAreListedInTheSmartPromptAndCounted) {
  testing::TempDir work;
  testing::ScopedCwd cwd(work.path());
  EXPECT_EQ(BaseAdapter::create_smart_prompt("one two three four five six seven eight nine ten",
                                             {"REF:a:b:1", "REF:c:d:2"}),
            "one two three four five six seven eight nine ten\n\nContext References:\n- REF:a:b:1\n- REF:c:d:2\n\n"
            "Note: Use Brivet's Smart Context Architecture for efficient context loading.\n"
            "Total tokens: ~20 (99%+ reduction with references)");

  FakeProvider fake;
  fake.reply(200, R"({"choices":[{"message":{"content":"ok"}}],"usage":{"total_tokens":9}})");
  GPTAdapter gpt("k", fake.base_url());
  const Json reply = gpt.generate_response("explain", {"REF:code:missing:1", "REF:code:missing:1", "REF:x:y:2"});
  EXPECT_EQ(reply["context_resolved"], 2);
  const Json sent = parse_json(fake.last().body);
  EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("- REF:x:y:2"), std::string::npos);
  EXPECT_EQ(make_hosted_adapter("grok", Json{{"api_key", "k"}, {"base_url", ""}})->base_url(), "https://api.x.ai/v1");
  EXPECT_EQ(make_hosted_adapter("other", Json::object()), nullptr);
}

}  // namespace
}  // namespace brivet
