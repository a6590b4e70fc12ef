// Test support: SQLite's own verdict on a database file, read without the engine. Not installed.
#pragma once

#include <sqlite3.h>

#include <string>

namespace zelq_engine::testing {

// The first line of PRAGMA integrity_check ("ok" for a sound file), or what went wrong.
inline std::string integrity_check(const std::string& path) {
  sqlite3* h = nullptr;
  std::string verdict = "cannot open " + path;
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    verdict = "cannot run the check";
    if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return verdict;
}

}  // namespace zelq_engine::testing
