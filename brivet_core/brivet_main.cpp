// The `brivet` command line. Until its commands land it prints its usage.
#include <cstdio>

int main() {
  std::fputs(
      "usage: brivet [-h] [--config CONFIG] [--verbose] [--json] command [args ...]\n"
      "brivet: the command line is not available in this build yet; use run_api_server.\n",
      stderr);
  return 1;
}
