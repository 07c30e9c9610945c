// Which mode the server runs in: local (full) mode on a developer's machine,
// or API-only mode on the hosting platform (metrics only, no code queries).
#pragma once

namespace brivet {

// Evaluates the hosting platform's environment markers and the working
// directory now.
bool is_render_server();

// The mode of this process, decided on first use and fixed afterwards.
bool IS_RENDER_SERVER();

}  // namespace brivet
