/*
 * Manages the context store on one database file. The constructor creates both tables, and every
 * method opens its own ContextDb, runs its statements in one transaction and closes it. References
 * are written through insert_or_replace_context and read back through a ContextResolver on the
 * same file. resolve_reference adds one access to the matching rows, and optimize_context reads
 * those counts back and records a metric row.
 */
#include "brivet_core/context/code_manager.h"

#include <fmt/core.h>

#include <stdexcept>

#include "util/log.h"
#include "util/paths.h"
#include "util/time_format.h"

namespace brivet {
namespace {

const log::Logger kLog("brivet_core.code_manager");

constexpr const char* kCreateContexts =
    "CREATE TABLE IF NOT EXISTS contexts ("
    "id INTEGER PRIMARY KEY, "
    "context_type TEXT NOT NULL, "
    "context_id TEXT NOT NULL, "
    "version TEXT NOT NULL, "
    "data TEXT NOT NULL, "
    "compressed_ref TEXT, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "last_accessed TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "access_count INTEGER DEFAULT 0, "
    "UNIQUE(context_type, context_id, version))";

constexpr const char* kCreateMetrics =
    "CREATE TABLE IF NOT EXISTS metrics ("
    "id INTEGER PRIMARY KEY, "
    "metric_type TEXT NOT NULL, "
    "value REAL, "
    "timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP)";

}  // namespace

// The resolver reads the manager's own database, so that a manager on
// another file never resolves from the default one.
CodeManager::CodeManager(std::filesystem::path path) : db_path(std::move(path)), context_resolver(db_path) {
  log::configure();
  try {
    if (db_path.has_parent_path()) paths::create_data_directories(db_path.parent_path());
    ContextDb db(db_path);
    db.transaction([&] {
      db.exec(kCreateContexts);
      db.exec(kCreateMetrics);
    });
  } catch (const std::exception& e) {
    // Any failure, from creating the directory to creating the tables, is rethrown as one error
    // that names the file, the cause and what to do.
    throw std::runtime_error(fmt::format("cannot open the context store {}: {} (free disk space there or make it "
                                         "writable, then try again)",
                                         db_path.string(), e.what()));
  }
}

std::string CodeManager::create_reference(const std::string& context_type, const std::string& context_id,
                                          const std::string& version) const {
  // With keep_stored_data false, insert_or_replace_context can only return true, so the optional
  // always holds a value here.
  return *create_reference(context_type, context_id, version, false);
}

std::optional<std::string> CodeManager::create_reference(const std::string& context_type,
                                                         const std::string& context_id, const std::string& version,
                                                         bool keep_stored_data) const {
  const std::string reference = make_reference(context_type, context_id, version);
  // INSERT OR REPLACE first deletes a row with the same type, id and version. A replaced row's
  // access_count therefore restarts at 0 and its timestamps at the current time.
  if (!insert_or_replace_context(db_path, context_type, context_id, version, "{}", reference, keep_stored_data)) {
    return std::nullopt;
  }
  kLog.info("Created reference: " + reference);
  return reference;
}

std::string CodeManager::store_context(const std::string& context_type, const std::string& context_id,
                                       const std::string& version, const Json& data) const {
  const std::string reference = make_reference(context_type, context_id, version);
  // Without keep_stored_data the insert cannot report false, so its result is ignored.
  insert_or_replace_context(db_path, context_type, context_id, version, dump_json_line(data), reference);
  kLog.info("Stored context: " + reference);
  return reference;
}

std::string CodeManager::resolve_reference(const std::string& reference) const {
  try {
    // The resolver turns missing rows and bad references into error JSON, so text comes back even
    // for an unknown reference. The UPDATE below then matches no row.
    std::string text = context_resolver.resolve(reference);
    ContextDb db(db_path);
    db.transaction([&] {
      // The count is matched on compressed_ref, the exact reference text stored with the row.
      ContextDb::Statement(db,
                           "UPDATE contexts SET access_count = access_count + 1, "
                           "last_accessed = CURRENT_TIMESTAMP WHERE compressed_ref = ?")
          .bind(1, reference)
          .step();
    });
    return text;
  } catch (const std::exception& e) {
    // Only failures to open or update the database reach this point; they are logged and rethrown.
    kLog.error("Failed to resolve reference " + reference + ": " + e.what());
    throw;
  }
}

Json CodeManager::get_context(const std::string& context_type, const std::string& context_id,
                              const std::string& version) const {
  ContextDb db(db_path);
  const std::string text = db.transaction(
      [&] {
        ContextDb::Statement select(db,
                                    "SELECT data FROM contexts WHERE context_type = ? AND context_id = ? AND version = ?");
        select.bind(1, context_type).bind(2, context_id).bind(3, version);
        // Unlike in the resolver, a missing row is an exception here, not an error object.
        if (!select.step()) {
          throw std::runtime_error("Context not found: " + context_type + ":" + context_id + ":" + version);
        }
        return select.text(0);
      },
      false);
  return parse_json(text);
}

Json CodeManager::get_status() const {
  ContextDb db(db_path);
  return db.transaction(
      [&] {
        // COALESCE makes an empty table report 0 accesses instead of null. The aggregate always
        // yields one row, so a single step is enough.
        ContextDb::Statement select(db, "SELECT COUNT(*), COALESCE(SUM(access_count), 0) FROM contexts");
        select.step();
        return Json{{"contexts_stored", select.integer(0)},
                    {"total_access_count", select.integer(1)},
                    {"db_path", db_path.string()},
                    {"context_resolver_status", "active"}};
      },
      false);
}

Json CodeManager::optimize_context() const {
  Json low_access = Json::array();
  {
    // This connection closes at the end of the block, before _log_metric opens its own to write.
    ContextDb db(db_path);
    db.transaction(
        [&] {
          ContextDb::Statement select(db,
                                      "SELECT context_type, context_id, version, access_count FROM contexts "
                                      "ORDER BY access_count ASC LIMIT 10");
          // Lists at most ten rows, least used first, each formatted like "code:main:v1 (0
          // accesses)".
          while (select.step()) {
            low_access.push_back(fmt::format("{}:{}:{} ({} accesses)", select.text(0), select.text(1),
                                             select.text(2), select.integer(3)));
          }
        },
        false);
  }
  _log_metric("optimization_run", timefmt::now_epoch());
  const std::size_t listed = low_access.size();
  // total_contexts counts the rows listed, so it is at most ten whatever the table holds.
  return Json{{"low_access_contexts", std::move(low_access)}, {"total_contexts", listed}};
}

void CodeManager::_log_metric(const std::string& metric_type, double value) const {
  ContextDb db(db_path);
  db.transaction([&] {
    // The row's timestamp comes from the column default.
    ContextDb::Statement(db, "INSERT INTO metrics (metric_type, value) VALUES (?, ?)")
        .bind(1, metric_type)
        .bind(2, value)
        .step();
  });
}

}  // namespace brivet
