/*
 * Serves the context reference store and the self-description as plain functions. One CodeManager
 * is shared process-wide behind a mutex and created lazily by context_manager().
 * init_context_manager only logs a failed creation, so the next call tries again. Create checks
 * the three reference parts and the optional data, then either stores the data or creates a
 * reference. Resolve turns any failure into 404, and optimize hands the work to a detached thread
 * and replies at once. Describe returns either a fixed description stamped with the local time, or
 * a description generated from a freshly checked index.
 */
#include "brivet_core/server/context_endpoints.h"

#include <mutex>
#include <thread>

#include "brivet_core/context/code_manager.h"
#include "brivet_core/index/codebase_indexer.h"
#include "brivet_core/server/http_error.h"
#include "brivet_core/context/self_description.h"
#include "brivet_core/context/self_description_text.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/time_format.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.api_server");

std::mutex manager_mutex;
// Null until a creation succeeds; a throwing make_shared leaves it null, so the next caller
// retries under the same lock.
std::shared_ptr<CodeManager> manager;

// A required text member of the request record that can be part of a
// reference; 422 when absent, not text or holding the separator ":" (its
// reference would never resolve).
std::string reference_part(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) throw HttpError(422, std::string("Field required: ") + name);
  if (!it->is_string()) throw HttpError(422, std::string("Field must be a string: ") + name);
  std::string value = it->get<std::string>();
  // For example "a:b" is rejected, since ":" separates the parts of a reference.
  if (value.find(':') != std::string::npos) throw HttpError(422, std::string("Field must not contain ':': ") + name);
  return value;
}

}  // namespace

void init_context_manager() {
  try {
    context_manager();
  } catch (const std::exception& e) {
    kLog.error(std::string("Failed to create context manager: ") + e.what());
  }
}

std::shared_ptr<CodeManager> context_manager() {
  std::lock_guard lock(manager_mutex);
  if (!manager) manager = std::make_shared<CodeManager>();
  return manager;
}

Json create_reference_endpoint(const Json& body) {
  const std::string context_type = reference_part(body, "context_type");
  const std::string context_id = reference_part(body, "context_id");
  const std::string version = reference_part(body, "version");
  // An absent data member becomes null, which is told apart below from an explicit {}.
  Json data = body.value("data", Json());
  if (!data.is_null() && !data.is_object()) throw HttpError(422, "Field must be an object: data");

  const auto mgr = context_manager();
  if (data.is_object() && !data.empty()) {
    return Json{{"reference", mgr->store_context(context_type, context_id, version, data)}, {"status", "created"}};
  }
  // Without data an existing context keeps its data; an explicit {} empties it.
  const auto reference = mgr->create_reference(context_type, context_id, version, data.is_null());
  // An empty result is reported as 422 naming the reference that make_reference builds from the
  // three parts.
  if (!reference) {
    throw HttpError(422, "Context " + make_reference(context_type, context_id, version) +
                             " holds data; send data to replace it");
  }
  return Json{{"reference", *reference}, {"status", "created"}};
}

Json resolve_reference_endpoint(const std::string& reference) {
  try {
    // The stored value is JSON text parsed here; an exception from the lookup or from the parse is
    // logged and becomes 404.
    Json data = parse_json(context_manager()->resolve_reference(reference));
    return Json{{"reference", reference}, {"data", std::move(data)}, {"resolved_at", "now"}};
  } catch (const std::exception& e) {
    kLog.error("Failed to resolve reference " + reference + ": " + e.what());
    throw HttpError(404, "Reference not found: " + reference);
  }
}

Json list_references_endpoint(const std::optional<std::string>& context_type) {
  Json references = context_manager()->context_resolver.list_references(context_type);
  // The count is taken before the move, which leaves `references` unusable.
  const std::size_t count = references.size();
  return Json{{"references", std::move(references)}, {"count", count}};
}

Json status_endpoint() { return context_manager()->get_status(); }

Json optimize_endpoint() {
  // The thread holds the manager, so it outlives any reset of the global.
  std::thread([mgr = context_manager()] {
    try {
      mgr->optimize_context();
    } catch (const std::exception& e) {
      kLog.error(std::string("Context optimization failed: ") + e.what());
    }
  }).detach();
  return Json{{"message", "Optimization started"}, {"status", "running"}};
}

Json describe_endpoint(bool api_only) {
  if (api_only) {
    Json reply = Json{{"generated_at", timefmt::local_iso(timefmt::now_epoch())}};
    // The description's keys are assigned after generated_at, so one of the same name would
    // replace it.
    for (const auto& [key, value] : api_only_description().items()) reply[key] = value;
    return reply;
  }
  CodebaseIndexer indexer(paths::project_root());
  std::error_code ec;
  // A rebuild is forced only when the index file is missing; with an error_code, a failed check
  // returns false, so it also forces a rebuild.
  indexer.build_multi_language_index(/*force_rebuild=*/!std::filesystem::exists(indexer.index_file, ec));
  Json description = generate_self_description(indexer);
  if (description.empty()) throw HttpError(500, "Failed to generate self-description");
  return description;
}

}  // namespace brivet
