// A process saving records is killed at random moments: every save it acknowledged must be
// there afterwards, and the file must pass SQLite's integrity check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "zelq_engine/testing/store.hpp"
#include "zelq_engine/testing/records.hpp"

namespace zelq_engine::testing {
namespace {

ZQ_REGISTER_CLASS(BigPart);

// The child saves (and now and then replaces or deletes) records and reports each save on the
// pipe once save() has returned.
[[noreturn]] void child_main(const std::string& path, int round, int fd) {
  try {
    open_database(path);
    for (int i = 0;; ++i) {
      std::string slug = std::to_string(round) + "-" + std::to_string(i);
      auto n = make<Note>({{"owner", "crash"},
                           {"slug", slug},
                           {"n", i},
                           {"data", value::List{value::Int::parse("9223372036854775808"), slug}},
                           {"items", value::List{value::Dict{{"name", slug}, {"kind", "Big"}}}}});
      n->save();
      if (i % 7 == 3) n->update({{"status", "done"}});
      std::string line = slug + "\n";
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
    }
  } catch (...) {
    _exit(1);
  }
}

TEST(Crash, KilledWriterLosesNoAcknowledgedSave) {
  fs::path dir = fs::temp_directory_path() / ("zq_engine_crash_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "crash.sqlite").string();
  open_database(":memory:");  // no connection to the file crosses a fork
  std::mt19937 rng(12345);
  std::set<std::string> acknowledged;
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child_main(path, round, fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round;
    std::string got;
    char buf[4096];
    for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(k));
    close(fds[0]);
    // Only whole lines were acknowledged.
    size_t start = 0;
    for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
      acknowledged.insert(got.substr(start, nl - start));
    }
  }
  ASSERT_FALSE(acknowledged.empty());

  open_database(path);
  std::set<std::string> stored;
  std::set<std::string> done;
  for (const auto& n : objects<Note>({{"owner", "crash"}})) {
    stored.insert(n->get("slug").as_text());
    if (n->get("status") == "done") done.insert(n->get("slug").as_text());
    EXPECT_EQ(n->get("data").as_list()[0], Value(value::Int::parse("9223372036854775808")));
    EXPECT_EQ(&as<Part>(n->get("items").as_list()[0])->cls(), &BigPart::info());
  }
  for (const auto& slug : acknowledged) {
    EXPECT_EQ(stored.count(slug), 1u) << slug;
    // Records updated before their acknowledgement hold the update.
    if (std::stoi(slug.substr(slug.find('-') + 1)) % 7 == 3) {
      EXPECT_EQ(done.count(slug), 1u) << slug;
    }
  }
  open_database(":memory:");

  EXPECT_EQ(integrity_check(path), "ok");
  std::printf("acknowledged saves: %zu, stored: %zu\n", acknowledged.size(), stored.size());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelq_engine::testing
