// Test support of the engine: a fresh database per test, in memory or on a file of its own, and
// SQLite's integrity check of a file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "zelq_engine/database.hpp"

namespace zelq_engine::testing {

namespace fs = std::filesystem;

inline fs::path temp_db(const std::string& stem) {
  fs::path dir = fs::temp_directory_path() / ("zq_engine_" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir / (stem + ".sqlite");
}

inline void remove_db(const fs::path& p) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
  std::error_code ec;
  fs::remove(p.parent_path(), ec);  // once empty
}

// The parameter says whether the test stores on a file (named after the test) or in memory.
class StoreFixture : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      std::replace(name.begin(), name.end(), '/', '_');
      path_ = temp_db(name);
      remove_db(path_);
      fs::create_directories(path_.parent_path());
      open_database(path_.string());
    } else {
      open_database(":memory:");
    }
  }
  void TearDown() override {
    open_database(":memory:");
    if (!path_.empty()) remove_db(path_);
  }
  bool file() const { return GetParam(); }
  fs::path path_;
};

// SQLite's verdict on a database file, read through a connection of its own: "ok" when sound.
inline std::string integrity_check(const std::string& path) {
  sqlite3* h = nullptr;
  std::string verdict = "cannot open " + path;
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    verdict = "cannot check " + path;
    if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return verdict;
}

inline std::string memory_or_file(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "file" : "memory";
}

}  // namespace zelq_engine::testing
