// Internal to the search library. One shared object per project root in
// the process (made on first use), for the indexes that follow a project.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brivet::search::internal {

// The key of a project root: "./src" and "/work/src" are one project.
inline std::string root_key(const std::filesystem::path& root) {
  return root.empty() ? std::string() : std::filesystem::absolute(root).lexically_normal().string();
}

template <typename T>
std::shared_ptr<T> per_root(const std::filesystem::path& root) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<T>> objects;
  const std::string key = root_key(root);
  std::lock_guard lock(mutex);
  auto& object = objects[key];
  if (!object) object = std::make_shared<T>();
  return object;
}

}  // namespace brivet::search::internal
