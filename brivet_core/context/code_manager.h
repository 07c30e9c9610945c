// The context reference store behind the HTTP endpoints and the command
// line: creates the database tables, stores and resolves contexts (counting
// accesses), reports status and finds rarely used contexts. Holds no state
// but paths, so one instance may be shared by every thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "brivet_core/context/context_resolver.h"
#include "util/json_io.h"

namespace brivet {

class CodeManager {
 public:
  // Creates the database directory and both tables; configures the log.
  // Throws, naming the database file, when it cannot.
  explicit CodeManager(std::filesystem::path db_path = kDefaultContextDbPath);

  // Stores "{}" under the key (replacing any row of it); returns the reference.
  std::string create_reference(const std::string& context_type, const std::string& context_id,
                               const std::string& version) const;
  // The same; with keep_stored_data a key that holds other data keeps it,
  // and the result is nullopt.
  std::optional<std::string> create_reference(const std::string& context_type, const std::string& context_id,
                                              const std::string& version, bool keep_stored_data) const;
  std::string store_context(const std::string& context_type, const std::string& context_id,
                            const std::string& version, const Json& data) const;
  // The resolver's JSON text; counts one access on rows stored under exactly
  // this reference.
  std::string resolve_reference(const std::string& reference) const;
  // Throws "Context not found: {type}:{id}:{version}" when there is no row.
  Json get_context(const std::string& context_type, const std::string& context_id,
                   const std::string& version) const;
  Json get_status() const;
  // The ten least accessed contexts; records an "optimization_run" metric.
  Json optimize_context() const;
  void _log_metric(const std::string& metric_type, double value) const;

  std::filesystem::path db_path;
  ContextResolver context_resolver;
};

}  // namespace brivet
