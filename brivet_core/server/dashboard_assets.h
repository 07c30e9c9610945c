// The dashboard page's files (its HTML, style sheet and script, and the
// charting library from npm), compiled into the program by the build
// (cmake/dashboard_assets.cmake): nothing to install, works offline.
#pragma once

#include <span>
#include <string_view>

namespace brivet {

struct DashboardAsset {
  std::string_view path;          // the URL path it is served at
  std::string_view content_type;
  std::string_view body;
};

std::span<const DashboardAsset> dashboard_assets();
// The asset served at `path`, or nullptr.
const DashboardAsset* find_dashboard_asset(std::string_view path);

}  // namespace brivet
