// Checks data folders after a crash: every JSON file parses (every line of
// a .jsonl file) and every SQLite database passes PRAGMA integrity_check.
// Temporary files of interrupted atomic writes (".name.tmp.XXXXXX") are
// counted, not checked: nothing reads them. Prints one summary line; exit
// status 1 when a file is damaged.
// Usage: store_check <folder>...
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "util/json_io.h"

namespace fs = std::filesystem;

namespace {

bool json_ok(const fs::path& file, bool lines) {
  std::ifstream in(file, std::ios::binary);
  try {
    if (!lines) {
      std::stringstream text;
      text << in.rdbuf();
      brivet::parse_json(text.str());
    }
    for (std::string line; lines && std::getline(in, line);) {
      if (!line.empty()) brivet::parse_json(line);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool sqlite_ok(const fs::path& file) {
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      ok = result && std::string(result) == "ok";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: store_check <folder>...\n";
    return 2;
  }
  int json = 0, databases = 0, temporaries = 0, damaged = 0;
  for (int i = 1; i < argc; ++i) {
    if (!fs::exists(argv[i])) continue;
    for (const auto& entry : fs::recursive_directory_iterator(argv[i])) {
      if (!entry.is_regular_file()) continue;
      const fs::path& file = entry.path();
      const std::string name = file.filename().string();
      if (name.starts_with(".") && name.find(".tmp.") != std::string::npos) {
        ++temporaries;
        continue;
      }
      bool ok = true;
      if (file.extension() == ".json" || file.extension() == ".jsonl") {
        ++json;
        ok = json_ok(file, file.extension() == ".jsonl");
      } else if (file.extension() == ".db") {
        ++databases;
        ok = sqlite_ok(file);
      }
      if (!ok) {
        ++damaged;
        std::cout << "damaged: " << file.string() << "\n";
      }
    }
  }
  std::cout << "checked " << json << " JSON files and " << databases << " SQLite databases: " << damaged << " damaged; "
            << temporaries << " leftover temporary files\n";
  return damaged ? 1 : 0;
}
