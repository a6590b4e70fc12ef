// Test support of the engine: a fresh database per test, in memory or on a file of its own, and
// SQLite's integrity check of a file.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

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

// What a writer process killed at a random moment had acknowledged: each whole line it wrote to
// its pipe (a line is written only once the save it names has returned).
struct KilledWriter {
  bool killed = false;  // false when the writer stopped by itself before the signal
  std::set<std::string> lines;
};

// Forks a writer that runs `body(fd)` (it writes its acknowledgements to fd and never returns),
// kills it with SIGKILL after `after`, and reads back what it acknowledged. No database
// connection may be open on the file when this is called: none may cross the fork.
inline KilledWriter kill_writer(const std::function<void(int)>& body,
                                std::chrono::milliseconds after) {
  KilledWriter run;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    close(fds[0]);
    close(fds[1]);
    return run;
  }
  if (pid == 0) {
    close(fds[0]);
    try {
      body(fds[1]);
    } catch (...) {
    }
    _exit(1);
  }
  close(fds[1]);
  std::this_thread::sleep_for(after);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.killed = WIFSIGNALED(status);
  std::string got;
  char buf[4096];
  for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(k));
  close(fds[0]);
  size_t start = 0;
  for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1)
    run.lines.insert(got.substr(start, nl - start));
  return run;
}

inline std::string memory_or_file(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "file" : "memory";
}

}  // namespace zelq_engine::testing
