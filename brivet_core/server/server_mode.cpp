/*
 * Decides whether the process runs on the hosting platform from environment markers and the
 * working directory. IS_RENDER_SERVER keeps the first answer in a function-local static, so a
 * later change of the environment does not change the mode.
 */
#include "brivet_core/server/server_mode.h"

#include <filesystem>
#include <string>

#include "util/paths.h"

namespace brivet {

bool is_render_server() {
  for (const char* name : {"RENDER", "RENDER_SERVICE_ID", "RENDER_INSTANCE_ID"}) {
    if (paths::env(name)) return true;
  }
  if (auto host = paths::env("RENDER_EXTERNAL_HOSTNAME"); host && host->find("onrender.com") != std::string::npos) {
    return true;
  }
  std::error_code ec;
  // On error this overload of current_path returns an empty path, so the directory test then
  // yields false.
  return std::filesystem::current_path(ec).string().find("/opt/render") != std::string::npos;
}

bool IS_RENDER_SERVER() {
  static const bool mode = is_render_server();
  return mode;
}

}  // namespace brivet
