// Context stored under "REF:{type}:{id}:{version}" references in an SQLite
// database. ContextResolver turns references back into their data; it never
// creates the tables (CodeManager does). Every operation opens its own
// connection and runs in one transaction, so instances are safe to share
// between threads and processes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "util/json_io.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brivet {

inline constexpr const char* kDefaultContextDbPath = "brivet/context_store/sqlite.db";

std::string make_reference(const std::string& context_type, const std::string& context_id,
                           const std::string& version);

// One connection to the context database (WAL journal, busy timeout), closed
// when destroyed. Errors are thrown as std::runtime_error with SQLite's text.
class ContextDb {
 public:
  explicit ContextDb(const std::filesystem::path& path);
  ~ContextDb();
  ContextDb(const ContextDb&) = delete;
  ContextDb& operator=(const ContextDb&) = delete;

  void exec(const char* sql);
  // Runs `body` in one transaction, committed at its end and rolled back on
  // an error; a writing one takes the write lock at its start.
  template <class F>
  auto transaction(F&& body, bool write = true) {
    exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        exec("COMMIT");
      } else {
        auto result = body();
        exec("COMMIT");
        return result;
      }
    } catch (...) {
      rollback();
      throw;
    }
  }

  // A prepared statement with positional text/number parameters.
  class Statement {
   public:
    Statement(ContextDb& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& bind(int index, const std::string& value);
    Statement& bind(int index, double value);
    bool step();  // true while a row is available
    std::string text(int column) const;
    long long integer(int column) const;
    bool is_null(int column) const;

   private:
    ContextDb& db_;
    sqlite3_stmt* stmt_ = nullptr;
  };

  [[noreturn]] void fail(const char* what = nullptr) const;

 private:
  void rollback() noexcept;
  sqlite3* db_ = nullptr;
};

// Inserts the row of the key, replacing an existing one (new id, fresh
// timestamps, access count 0). With keep_stored_data, a row that holds data
// other than "{}" stays as it is and the result is false.
bool insert_or_replace_context(const std::filesystem::path& db_path, const std::string& context_type,
                               const std::string& context_id, const std::string& version,
                               const std::string& data_text, const std::string& reference,
                               bool keep_stored_data = false);

class ContextResolver {
 public:
  explicit ContextResolver(std::filesystem::path db_path = kDefaultContextDbPath);

  // The stored JSON text; for a malformed, unknown or unreadable reference a
  // JSON object describing the problem. Never throws.
  std::string resolve(const std::string& reference) const;
  Json resolve_to_dict(const std::string& reference) const;
  std::string create_reference(const std::string& context_type, const std::string& context_id,
                               const std::string& version, const Json& data) const;
  // References of all rows (or of one type), newest first.
  std::vector<std::string> list_references(const std::optional<std::string>& context_type = std::nullopt) const;
  Json get_stats() const;

  std::filesystem::path db_path;
};

}  // namespace brivet
