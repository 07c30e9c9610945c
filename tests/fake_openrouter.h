// A chat-completions service of the tests' own on loopback: it records every
// request and answers from scripted replies, one queue per kind of caller
// (the decision engine asks with max_tokens 500, the router's Gemma and Qwen
// attempts name their models). An empty queue answers 500.
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/json_io.h"

namespace brivet::testing {

// One canned HTTP reply. The default status is 200; a caller can script error statuses and bodies.
struct ScriptedReply {
  int status = 200;
  std::string body;
};

// An OpenRouter reply whose generated text is `text`.
inline ScriptedReply chat_reply(const std::string& text, Json usage = nullptr, Json extra = Json::object()) {
  Json reply = Json::object();
  reply["id"] = "gen-1";
  reply["model"] = "served-model";
  reply["choices"] = Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", text}}}}});
  if (!usage.is_null()) reply["usage"] = usage;
  for (auto& [k, v] : extra.items()) reply[k] = v;
  return {200, reply.dump()};
}

class FakeOpenRouter {
 public:
  // kDecision is chosen first, by max_tokens 500, whatever the model. A model starting with
  // "qwen/" gives kQwen, and anything else, including no model, gives kGemma.
  enum Kind { kDecision, kGemma, kQwen };

  struct Request {
    Kind kind;
    std::string authorization;
    Json body;
  };

  FakeOpenRouter() {
    // Every request is recorded, whether or not a reply is scripted. The reply is written after
    // the lock is released.
    server_.Post("/api/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      Json body = parse_json(req.body);
      // rfind with position 0 is a prefix test.
      const Kind kind = body.value("max_tokens", 0) == 500                    ? kDecision
                        : body.value("model", "").rfind("qwen/", 0) == 0 ? kQwen
                                                                          : kGemma;
      ScriptedReply reply{500, R"({"error": "no scripted reply"})"};
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({kind, req.get_header_value("Authorization"), std::move(body)});
        auto& queue = scripts_[kind];
        if (!queue.empty()) {
          reply = queue.front();
          queue.pop_front();
        }
      }
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeOpenRouter() {
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replies queue first in, first out, one queue per Kind; each matching request takes the front
  // reply.
  void script(Kind kind, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    scripts_[kind].push_back(std::move(reply));
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Copies under the lock through requests(), so the order matches arrival order.
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& r : requests()) out.push_back(r.kind);
    return out;
  }
  // Drops unused scripted replies as well as the record of requests.
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    scripts_.clear();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<Kind, std::deque<ScriptedReply>> scripts_;
};

}  // namespace brivet::testing
