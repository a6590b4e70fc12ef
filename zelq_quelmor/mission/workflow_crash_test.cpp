// A process driving missions along the whole road is killed at random moments: afterwards every
// mission still loads, stands in one of its steps, and the file passes SQLite's integrity check.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "zelq_engine/testing/store.hpp"
#include "zelq_quelmor/mission/testing/mission_fixture.hpp"
#include "zelq_quelmor/mission/testing/road.hpp"

namespace zelq_quelmor::testing {
namespace {

class Crash : public MissionFixture {
 protected:
  // Writes a byte to `ready_fd` once its first mission is stored, so that a kill never comes
  // before there is anything to check, however slow the machine.
  [[noreturn]] static void drive_missions(const std::string& path, int round, int ready_fd);
};

void Crash::drive_missions(const std::string& path, int round, int ready_fd) {
  try {
    zelq_engine::open_database(path);
    for (int i = 0;; ++i) {
      zelq_engine::Kwargs kw = base();
      kw.set("name", "r" + std::to_string(round) + "-" + std::to_string(i));
      auto m = zelq_engine::make<Mission>(kw);
      m->save();
      if (i == 0 && ::write(ready_fd, "x", 1) != 1) _exit(1);
      drive_road(*m, "app/main.py");
      // Now and then a mission stays half way, its agent gone.
      if (i % 3 == 1) {
        kw.set("name", "half-" + std::to_string(round) + "-" + std::to_string(i));
        auto h = zelq_engine::make<Mission>(kw);
        h->save();
        h->open_mission();
        value::Value p = value::Dict{{"name", "road"}, {"level", 0}};
        h->assign_mission(p);
        h->abort_mission();
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "driver failed: %s\n", e.what());
    _exit(1);
  }
}

TEST_F(Crash, KilledDriverLeavesEveryMissionInAStep) {
  const std::string path = (root_ / "crash.sqlite").string();
  zelq_engine::open_database(":memory:");  // no connection crosses a fork
  std::mt19937 rng(20261219);
  for (int round = 0; round < 10; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      drive_missions(path, round, ready[1]);
    }
    close(ready[1]);
    char byte = 0;
    const ssize_t got = ::read(ready[0], &byte, 1);
    close(ready[0]);
    ASSERT_EQ(got, 1) << "the driver failed before its first mission in round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 300));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the driver stopped by itself in round " << round;

    zelq_engine::open_database(path);
    const std::set<std::string> steps = {"initial", "worker_hiring", "working",   "validating",
                                         "fixing",  "reviewing",     "reworking", "closed"};
    size_t missions = 0;
    for (const auto& record : Mission::info().objects({{"target", "proj"}})) {
      auto m = zelq_engine::as<Mission>(record);
      ++missions;
      EXPECT_EQ(steps.count(m->current_step()), 1u) << m->get("name").str();
      EXPECT_EQ(m->task_list().size(), 3u) << m->get("name").str();
      if (m->current_step() == "closed") {
        EXPECT_EQ(m->get("status"), value::Value("closed"));
      }
    }
    EXPECT_GT(missions, 0u) << "round " << round;
    zelq_engine::open_database(":memory:");

    EXPECT_EQ(zelq_engine::testing::integrity_check(path), "ok");
  }
}

// The driver itself carries a mission to its end, so the kills above interrupt real work.
TEST_F(Crash, DriverReachesTheEnd) {
  auto m = build();
  EXPECT_GT(drive_road(*m, "app/main.py"), 10);
  EXPECT_EQ(node("code/app/main.py", "camp"),
            value::Value("```python\ndef f():\n    return 2\n```"));
  EXPECT_EQ(node("docs/design", "camp"), value::Value("The note of Design Note."));
}

}  // namespace
}  // namespace zelq_quelmor::testing
