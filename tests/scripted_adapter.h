// A small-model adapter for tests: returns scripted replies in order (then
// `fallback_reply`) and records what it was asked; a reply of "THROW" makes
// generate throw.
#pragma once

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "apis/small_model_adapter.h"

namespace brivet::testing {

class ScriptedAdapter : public SmallModelAdapter {
 public:
  struct Call {
    std::string prompt;
    int max_tokens;
    double temperature;
  };
  explicit ScriptedAdapter(std::deque<std::string> replies = {}) : replies(std::move(replies)) {}
  std::string generate(const std::string& prompt, int max_tokens, double temperature) override {
    calls.push_back({prompt, max_tokens, temperature});
    std::string reply = fallback_reply;
    if (!replies.empty()) {
      reply = replies.front();
      replies.pop_front();
    }
    if (reply == "THROW") throw std::runtime_error("model exploded");
    return reply;
  }
  std::deque<std::string> replies;
  std::string fallback_reply;
  std::vector<Call> calls;
};

}  // namespace brivet::testing
