/*
 * Wraps SQLite for the context store and resolves references of the form "REF:type:id:version".
 * ContextDb owns one connection, with a busy timeout and WAL journaling. Its nested Statement
 * prepares, binds, steps and reads one statement and turns SQLite errors into std::runtime_error.
 * insert_or_replace_context is the insert path both stores use. ContextResolver opens a fresh
 * ContextDb for each call to look rows up, list references or count them.
 */
#include "brivet_core/context/context_resolver.h"

#include <sqlite3.h>

#include <stdexcept>

#include "util/log.h"
#include "util/paths.h"

namespace brivet {
namespace fs = std::filesystem;
namespace {

const log::Logger kLog("brivet_core.context_resolver");

void create_parent_dir(const fs::path& db_path) {
  if (db_path.has_parent_path()) paths::create_data_directories(db_path.parent_path());
}

// Splits at every colon and keeps empty pieces. "REF:code:main:v1" gives four parts, "REF:a:b:"
// gives four with an empty version, and an id holding a colon gives five.
std::vector<std::string> split_colons(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(':', start);
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

std::string make_reference(const std::string& context_type, const std::string& context_id,
                           const std::string& version) {
  // No escaping is done: ("code", "main", "v1") gives "REF:code:main:v1", but a part holding a
  // colon gives a reference that resolve() refuses.
  return "REF:" + context_type + ":" + context_id + ":" + version;
}

ContextDb::ContextDb(const fs::path& path) {
  // With NOMUTEX the connection has no SQLite locking of its own, so each ContextDb is used by one
  // thread at a time. The file is created when missing.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can return a handle even when it fails, so the message is read and the
    // handle closed before throwing. A null handle means allocation failed.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("unable to open database file " + path.string() + ": " + message);
  }
  // A server and command-line runs share the file: wait for each other's
  // locks instead of failing, and let readers run beside a writer.
  sqlite3_busy_timeout(db_, 10000);
  exec("PRAGMA journal_mode=WAL");
}

ContextDb::~ContextDb() { sqlite3_close(db_); }

// With no message given, the connection's last SQLite error is used.
void ContextDb::fail(const char* what) const { throw std::runtime_error(what ? what : sqlite3_errmsg(db_)); }

void ContextDb::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The error text comes from sqlite3_exec, so it is copied before sqlite3_free releases it.
    std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

void ContextDb::rollback() noexcept {
  // Rolls back only while a transaction is open, because ROLLBACK outside one is itself an error.
  // The result is ignored.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

ContextDb::Statement::Statement(ContextDb& db, const char* sql) : db_(db) {
  // A length of -1 makes SQLite read the SQL up to its terminating NUL.
  if (sqlite3_prepare_v2(db.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) db.fail();
}

ContextDb::Statement::~Statement() { sqlite3_finalize(stmt_); }

ContextDb::Statement& ContextDb::Statement::bind(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the call. The
  // explicit length keeps embedded NUL bytes.
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    db_.fail();
  }
  return *this;
}

ContextDb::Statement& ContextDb::Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) db_.fail();
  return *this;
}

bool ContextDb::Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY after the timeout or a constraint error, throws through
  // fail().
  db_.fail();
}

std::string ContextDb::Statement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // A NULL column gives an empty string. The byte count is read after the text so it matches that
  // pointer.
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

long long ContextDb::Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool ContextDb::Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// Returns false only when keep_stored_data is set and the key's row holds data other than exactly
// "{}"; nothing is written then. Otherwise the row is inserted, or replaced on the
// UNIQUE(context_type, context_id, version) key, and the result is true.
bool insert_or_replace_context(const fs::path& db_path, const std::string& context_type,
                               const std::string& context_id, const std::string& version,
                               const std::string& data_text, const std::string& reference,
                               bool keep_stored_data) {
  ContextDb db(db_path);
  return db.transaction([&] {
    if (keep_stored_data) {
      ContextDb::Statement stored(db,
                                  "SELECT data FROM contexts WHERE context_type = ? AND context_id = ? AND version = ?");
      stored.bind(1, context_type).bind(2, context_id).bind(3, version);
      // A row holding "{}" counts as empty and is overwritten. The comparison is exact, so "{ }"
      // counts as data.
      if (stored.step() && stored.text(0) != "{}") return false;
    }
    ContextDb::Statement(db,
                         "INSERT OR REPLACE INTO contexts (context_type, context_id, version, data, compressed_ref) "
                         "VALUES (?, ?, ?, ?, ?)")
        .bind(1, context_type)
        .bind(2, context_id)
        .bind(3, version)
        .bind(4, data_text)
        .bind(5, reference)
        .step();
    return true;
  });
}

// Only the directory is created here, not the tables.
ContextResolver::ContextResolver(fs::path path) : db_path(std::move(path)) { create_parent_dir(db_path); }

std::string ContextResolver::resolve(const std::string& reference) const {
  try {
    const std::vector<std::string> parts = split_colons(reference);
    // Needs both the "REF:" prefix and exactly four parts, so "REF:a:b" and "REF:a:b:c:d" are
    // refused.
    if (reference.rfind("REF:", 0) != 0 || parts.size() != 4) {
      throw std::runtime_error("Invalid reference format: " + reference);
    }
    ContextDb db(db_path);
    return db.transaction([&] {
      ContextDb::Statement select(db, "SELECT data FROM contexts WHERE context_type = ? AND context_id = ? AND version = ?");
      select.bind(1, parts[1]).bind(2, parts[2]).bind(3, parts[3]);
      if (select.step()) return select.text(0);
      // A missing row gives an object with empty data and "Context not found" instead of an
      // exception.
      return dump_json_line(Json{{"type", parts[1]},
                                 {"id", parts[2]},
                                 {"version", parts[3]},
                                 {"data", Json::object()},
                                 {"error", "Context not found"}});
    }, false);
  } catch (const std::exception& e) {
    // Bad references and SQLite errors are logged, then returned as an error object that names the
    // reference.
    kLog.error("Failed to resolve reference " + reference + ": " + e.what());
    return dump_json_line(Json{{"type", "error"}, {"reference", reference}, {"error", e.what()}});
  }
}

// Error and not-found cases parse into their error objects as well.
Json ContextResolver::resolve_to_dict(const std::string& reference) const { return parse_json(resolve(reference)); }

std::string ContextResolver::create_reference(const std::string& context_type, const std::string& context_id,
                                              const std::string& version, const Json& data) const {
  const std::string reference = make_reference(context_type, context_id, version);
  // Unlike CodeManager::create_reference, this stores the given data and always replaces an
  // existing row.
  insert_or_replace_context(db_path, context_type, context_id, version, dump_json_line(data), reference);
  return reference;
}

std::vector<std::string> ContextResolver::list_references(const std::optional<std::string>& context_type) const {
  ContextDb db(db_path);
  return db.transaction([&] {
    // Rows created in the same second keep newest-first order by their id.
    ContextDb::Statement select(db, context_type
                                        ? "SELECT compressed_ref FROM contexts WHERE context_type = ? "
                                          "ORDER BY created_at DESC, id DESC"
                                        : "SELECT compressed_ref FROM contexts ORDER BY created_at DESC, id DESC");
    // Only the filtered query has a placeholder, so a value is bound only then.
    if (context_type) select.bind(1, *context_type);
    std::vector<std::string> references;
    while (select.step()) references.push_back(select.text(0));
    return references;
  }, false);
}

Json ContextResolver::get_stats() const {
  ContextDb db(db_path);
  return db.transaction([&] {
    ContextDb::Statement count(db, "SELECT COUNT(*) FROM contexts");
    count.step();
    Json by_type = Json::object();
    ContextDb::Statement types(db, "SELECT context_type, COUNT(*) FROM contexts GROUP BY context_type");
    while (types.step()) by_type[types.text(0)] = types.integer(1);
    return Json{{"total_contexts", count.integer(0)}, {"contexts_by_type", by_type}, {"db_path", db_path.string()}};
  }, false);
}

}  // namespace brivet
