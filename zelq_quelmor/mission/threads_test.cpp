// A host driving missions from a pool of threads: eight threads each carry missions of their own
// along the whole road, in memory and on a file, while the process-wide settings are read and
// set again; every mission ends as one driven alone ends. Two threads driving one mission at once
// may see each other's stores, but the process and the database come through.
#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "zelq_engine/testing/store.hpp"
#include "zelq_quelmor/mission/testing/mission_fixture.hpp"
#include "zelq_quelmor/mission/testing/road.hpp"
#include "zelq_quelmor/parser/image_fetcher.hpp"

namespace zelq_quelmor::testing {
namespace {

constexpr int kThreads = 8;
constexpr int kMissionsPerThread = 4;

// What a mission's road leaves behind, to compare missions driven by threads with one driven
// alone.
struct Trace {
  std::string step;
  std::vector<std::string> turn_types;
  std::vector<std::string> statuses;
  size_t dialogs = 0;
  bool operator==(const Trace&) const = default;
};

class RoadThreads : public MissionFixture, public ::testing::WithParamInterface<bool> {
 protected:
  std::string database() override {
    return GetParam() ? (root_ / "records.sqlite").string() : ":memory:";
  }

  static std::shared_ptr<Mission> drive(const std::string& name) {
    zelq_engine::Kwargs kw = base();
    kw.set("name", name);
    auto m = build(kw);
    drive_road(*m, "app/main.py");
    return m;
  }
  static Trace trace(const std::string& name) {
    auto m = zelq_engine::load<Mission>({{"target", "proj"}, {"campaign", "camp"}, {"name", name}});
    if (!m) return {};
    return {m->current_step(), turn_types(*m), statuses(*m), dialogs(*m).size()};
  }
  // Every node of the campaign, key and value.
  static std::vector<std::pair<std::string, std::string>> campaign() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& n : KnowledgeNode::objects({{"target", "proj"}, {"version", "camp"}})) {
      out.emplace_back(n->get("key").as_text(), n->get("value").repr());
    }
    return out;
  }
};

TEST_P(RoadThreads, EachThreadDrivesItsOwnMissions) {
  drive("alone");
  const Trace alone = trace("alone");
  ASSERT_EQ(alone.step, "closed");
  const auto nodes = campaign();

  std::atomic<bool> driving{true};
  std::mutex m;
  std::vector<std::string> errors;
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      try {
        for (int i = 0; i < kMissionsPerThread; ++i) {
          drive("t" + std::to_string(t) + "-" + std::to_string(i));
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(m);
        errors.push_back("thread " + std::to_string(t) + ": " + e.what());
      }
    });
  }
  // The process-wide settings, read and set again (to the same) while the missions are driven.
  std::thread settings([&] {
    start.arrive_and_wait();
    const std::string root = Template::root().string();
    while (driving.load()) {
      Template::set_root(root);
      if (Template::get_jinja_env("tasks").get_template("write_code.prompt").name().empty() ||
          Mission::info().setting("_dialog_class").is_null() || !image_fetcher()) {
        std::lock_guard lock(m);
        errors.push_back("a process-wide setting read wrong");
      }
      set_image_fetcher(std::make_shared<CurlImageFetcher>());
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  driving = false;
  settings.join();
  for (const auto& e : errors) ADD_FAILURE() << e;

  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kMissionsPerThread; ++i) {
      const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(trace(name), alone) << name;
    }
  }
  EXPECT_EQ(Mission::info().objects({{"target", "proj"}}).size(),
            size_t{1} + kThreads * kMissionsPerThread);
  EXPECT_EQ(campaign(), nodes);
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, RoadThreads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "file" : "memory"; });

class SameMission : public MissionFixture {
 protected:
  std::string database() override { return (root_ / "records.sqlite").string(); }
};

// Outside the workflow's guarantees, but within the process's: each thread holds its own object
// of the one stored mission. Operations may refuse what the other thread's stores changed; none
// crashes, every stored record still loads and the file stays sound.
TEST_F(SameMission, TwoThreadsDrivingItAtOnceLeaveASoundDatabase) {
  for (int round = 0; round < 4; ++round) {
    zelq_engine::Kwargs kw = base();
    kw.set("name", "shared" + std::to_string(round));
    build(kw);
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        auto mine = zelq_engine::load<Mission>(
            {{"target", "proj"}, {"campaign", "camp"}, {"name", kw.get("name")}});
        start.arrive_and_wait();
        try {
          drive_road(*mine, "app/main.py");
        } catch (const value::Error&) {
          // a refusal: the other thread's stores changed what this one's step expected
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  const std::set<std::string> steps = {"initial", "worker_hiring", "working",   "validating",
                                       "fixing",  "reviewing",     "reworking", "closed"};
  auto missions = Mission::info().objects({{"target", "proj"}});
  EXPECT_EQ(missions.size(), 4u);
  for (const auto& r : missions) {
    auto m = zelq_engine::as<Mission>(r);
    EXPECT_EQ(steps.count(m->current_step()), 1u) << m->get("name").str();
    EXPECT_EQ(m->task_list().size(), 3u);
    for (const auto& t : turns(*m)) EXPECT_FALSE(t->get("turn_type").is_null());
  }
  EXPECT_NO_THROW(KnowledgeNode::objects({{"target", "proj"}}));
  EXPECT_NO_THROW(Validation::info().objects());
  EXPECT_NO_THROW(Review::info().objects());

  zelq_engine::open_database(":memory:");
  EXPECT_EQ(zelq_engine::testing::integrity_check(database()), "ok");
}

}  // namespace
}  // namespace zelq_quelmor::testing
