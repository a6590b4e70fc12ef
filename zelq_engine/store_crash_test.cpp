// A process saving records is killed at random moments: every save it acknowledged must be
// there afterwards, and the file must pass SQLite's integrity check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "zelq_engine/testing/records.hpp"
#include "zelq_engine/testing/store.hpp"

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
    KilledWriter run = kill_writer([&](int fd) { child_main(path, round, fd); },
                                   std::chrono::milliseconds(20 + rng() % 200));
    EXPECT_TRUE(run.killed) << "the writer stopped by itself in round " << round;
    acknowledged.merge(run.lines);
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
