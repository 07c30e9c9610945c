// The steps every index build runs after writing the index file: the
// smart-context summaries, then the self-description. The index layer knows
// nothing of them; the programs (server, command line) install them at
// start-up, before any build.
#pragma once

namespace brivet {

// Registers the steps with CodebaseIndexer, in the order they must run.
// Once per process; later calls do nothing. Thread-safe.
void install_post_build_steps();

}  // namespace brivet
