// write_tiny_model OUT.gguf [LAYERS [EMBD]]: the tests' tiny random model.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tests/models/tiny_model.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: write_tiny_model OUT.gguf [LAYERS [EMBD]]\n");
    // Exit status 2 for a usage error and 1 when writing fails.
    return 2;
  }
  brivet::testing::TinyModelOptions options;
  // LAYERS and EMBD are positional, so EMBD can only be given after LAYERS.
  if (argc > 2) options.n_layer = std::atoi(argv[2]);
  if (argc > 3) options.n_embd = std::atoi(argv[3]);
  try {
    brivet::testing::write_tiny_model(argv[1], options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
