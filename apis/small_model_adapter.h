// The one operation the pattern engine needs of a small language model:
// a blocking generate() that returns the reply text. The local Gemma
// adapter implements it; tests give their own.
#pragma once

#include <string>

namespace brivet {

class SmallModelAdapter {
 public:
  virtual ~SmallModelAdapter() = default;
  // Blocks until the reply is ready; never throws (failures come back as
  // text beginning with "Error: ").
  virtual std::string generate(const std::string& prompt, int max_tokens = 512, double temperature = 0.7) = 0;
};

}  // namespace brivet
