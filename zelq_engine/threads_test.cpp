// Threads of one host storing at once, in memory and on a file: every thread's records come out
// exactly as they would after one thread had stored them all, and open_database waits for the
// work running in other threads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zelq_engine/detail/store.hpp"
#include "zelq_engine/testing/records.hpp"
#include "zelq_engine/testing/store.hpp"

namespace zelq_engine::testing {
namespace {

ZQ_REGISTER_CLASS(BigPart);
ZQ_REGISTER_CLASS(SmallPart);

constexpr int kThreads = 8;

// Runs body(i) on kThreads threads started together; what a thread throws fails the test.
void on_threads(int n, const std::function<void(int)>& body) {
  std::latch start(n);
  std::mutex m;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        body(i);
      } catch (const std::exception& e) {
        std::lock_guard lock(m);
        errors.push_back("thread " + std::to_string(i) + ": " + e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) ADD_FAILURE() << e;
}

// The records of one mission: its notes, as the last store left each of them.
struct Mission {
  std::string owner;
  int notes = 0;
};

constexpr int kMissionsPerThread = 6;
constexpr int kNotesPerMission = 10;

std::string owner_of(int thread, int mission) {
  return "t" + std::to_string(thread) + "-m" + std::to_string(mission);
}

// Note k of a mission as first saved: embedded parts of the whole family, an integer past 64
// bits, text that needs escaping.
std::shared_ptr<Note> first_note(const std::string& owner, int k) {
  return make<Note>(
      {{"owner", owner},
       {"slug", "s" + std::to_string(k)},
       {"n", value::Int::parse("18446744073709551616") + value::Int(k)},
       {"ratio", k / 8.0},
       {"tags", value::List{owner, "é😀\"\\"}},
       {"data", value::Dict{{"k", k}, {"owner", owner}}},
       {"items", value::List{value::Dict{{"name", "p" + std::to_string(k)}, {"kind", "Big"}},
                             value::Dict{{"name", "q"}, {"kind", "Small"}, {"size", k}}}},
       {"main", value::Dict{{"name", owner}, {"kind", k % 2 ? "Small" : "Big"}}},
       {"body", "body of " + owner}});
}

// What a mission's notes hold once its thread is done: the odd ones updated, s3 deleted, s7
// saved again after its deletion (so it comes last), s9 stored by a rolled-back transaction
// and so absent.
std::vector<value::Dict> expected_notes(const std::string& owner) {
  std::vector<value::Dict> out;
  auto add = [&](int k) {
    auto n = first_note(owner, k);
    if (k % 2 == 1) {
      n->set("status", "done");
      n->set("flag", true);
    }
    out.push_back(n->to_dict());
  };
  for (int k = 0; k < kNotesPerMission - 1; ++k) {
    if (k != 3 && k != 7) add(k);
  }
  add(7);
  return out;
}

// One thread's work on one mission, with a check after each store that reads it back.
void store_mission(const std::string& owner) {
  std::vector<std::shared_ptr<Note>> notes;
  {
    Transaction tx;  // the first half in one transaction, with a nested one inside
    for (int k = 0; k < kNotesPerMission / 2; ++k) {
      Transaction inner;
      notes.push_back(first_note(owner, k));
      notes.back()->save();
      inner.commit();
    }
    tx.commit();
  }
  for (int k = kNotesPerMission / 2; k < kNotesPerMission - 1; ++k) {
    notes.push_back(first_note(owner, k));
    notes.back()->save();
  }
  for (const auto& n : notes) {
    auto back = load<Note>({{"owner", owner}, {"slug", n->get("slug")}});
    if (!back || !(Value(back->to_dict()) == Value(n->to_dict()))) {
      throw value::RunTimeError("note " + owner + "/" + n->get("slug").str() + " read back wrong");
    }
  }
  for (int k = 1; k < kNotesPerMission - 1; k += 2) {
    notes[static_cast<size_t>(k)]->update({{"status", "done"}, {"flag", true}});
  }
  notes[3]->delete_();
  notes[7]->delete_();
  notes[7]->save();
  {
    Transaction dropped;
    first_note(owner, kNotesPerMission - 1)->save();
  }  // rolled back: this thread's alone
  if (objects<Note>({{"owner", owner}, {"status", "done"}}).size() != 3u) {
    throw value::RunTimeError("the done notes of " + owner + " are not three");
  }
}

class Threads : public StoreFixture {};

TEST_P(Threads, EachThreadStoresItsMissionsRecords) {
  on_threads(kThreads, [](int t) {
    for (int m = 0; m < kMissionsPerThread; ++m) store_mission(owner_of(t, m));
  });
  // Read from the main thread: one database for every thread, each record as expected.
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int m = 0; m < kMissionsPerThread; ++m) {
      const std::string owner = owner_of(t, m);
      auto found = objects<Note>({{"owner", owner}});
      auto want = expected_notes(owner);
      ASSERT_EQ(found.size(), want.size()) << owner;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(Value(found[i]->to_dict()), Value(want[i])) << owner << " #" << i;
      }
      EXPECT_EQ(&as<Part>(found[0]->get("items").as_list()[1])->cls(), &SmallPart::info());
      total += found.size();
    }
  }
  EXPECT_EQ(objects<Note>().size(), total);
}

// Threads store through the first declaration; one thread then uses the second, which adds the
// indexed column; the others go on storing through the first. Every store must be found by the
// index, those of threads that knew the table before the column appeared too.
TEST_P(Threads, AColumnAddedInOneThreadIsFilledByAll) {
  constexpr int kBefore = 5, kAfter = 20;
  std::latch known(kThreads - 1), added(1);
  auto tag = [](int i) { return i % 3 == 0 ? "x" : "y"; };
  on_threads(kThreads, [&](int t) {
    auto key = [t](int i) { return "t" + std::to_string(t) + "-" + std::to_string(i); };
    if (t == 0) {
      known.wait();
      make<TagV2>({{"k", key(0)}, {"tag", "x"}})->save();
      added.count_down();
      return;
    }
    for (int i = 0; i < kBefore; ++i) make<TagV1>({{"k", key(i)}, {"tag", tag(i)}})->save();
    known.count_down();
    added.wait();
    for (int i = kBefore; i < kBefore + kAfter; ++i) {
      make<TagV1>({{"k", key(i)}, {"tag", tag(i)}})->save();
    }
  });
  std::string plan = detail::objects_plan(TagV2::info(), {{"tag", "x"}});
  EXPECT_NE(plan.find("USING INDEX ix_Tagged__tag"), std::string::npos) << plan;
  size_t x = 1;  // thread 0's
  for (int i = 0; i < kBefore + kAfter; ++i) x += tag(i) == std::string("x") ? kThreads - 1 : 0;
  EXPECT_EQ(objects<TagV2>({{"tag", "x"}}).size(), x);
  EXPECT_EQ(objects<TagV1>({{"tag", "x"}}).size(), x);
}

// Saves from several threads, stored in batches, some of which change an indexed field of a
// stored record: the index finds each record under its new value.
TEST_P(Threads, ASaveThatChangesAnIndexedFieldIsFoundByIt) {
  constexpr int kNotes = 20;
  on_threads(kThreads, [](int t) {
    const std::string owner = "s" + std::to_string(t);
    for (int i = 0; i < kNotes; ++i) {
      make<Note>({{"owner", owner}, {"slug", std::to_string(i)}, {"body", "first"}})->save();
    }
    for (int i = 0; i < kNotes; i += 2) {
      make<Note>(
          {{"owner", owner}, {"slug", std::to_string(i)}, {"body", "second"}, {"status", "done"}})
          ->save();
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    const std::string owner = "s" + std::to_string(t);
    auto done = objects<Note>({{"owner", owner}, {"status", "done"}});
    ASSERT_EQ(done.size(), static_cast<size_t>(kNotes / 2)) << owner;
    for (const auto& n : done) EXPECT_EQ(n->get("body"), Value("second")) << owner;
    EXPECT_EQ(objects<Note>({{"owner", owner}, {"status", "new"}}).size(),
              static_cast<size_t>(kNotes / 2))
        << owner;
  }
}

// Refused's table can never be made: the index it needs would be named like Squatter's table
// ("ix_" + collection + "__" + field). Every save of a Refused fails, after the saves of other
// threads were queued or began with it.
class Squatter : public Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(Squatter, Document);
  static const ClassInfo& info() {
    static const ClassInfo& c = declare<Squatter, Document>("Squatter")
                                    .collection("ix_Refused__tag")
                                    .key_fields({"id"})
                                    .field("id", zelq_fields::IntField())
                                    .build();
    return c;
  }
};

class Refused : public Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(Refused, Document);
  static const ClassInfo& info() {
    static const ClassInfo& c = declare<Refused, Document>("Refused")
                                    .key_fields({"id"})
                                    .field("id", zelq_fields::IntField())
                                    .field("tag", zelq_fields::StringField())
                                    .index({"tag"})
                                    .build();
    return c;
  }
};

// Threads store while some of their writes fail: updates onto another record's key values (a
// unique-key conflict) and saves whose table cannot be made, which are stored in one transaction
// with the saves of other threads. Each failure reaches its own caller alone, and every other
// write is stored.
TEST_P(Threads, AWriteThatFailsFailsAlone) {
  constexpr int kRounds = 30;
  make<Squatter>({{"id", 1}})->save();
  std::atomic<int> conflicts{0}, refusals{0};
  on_threads(kThreads, [&](int t) {
    const std::string owner = "w" + std::to_string(t);
    for (int i = 0; i < kRounds; ++i) {
      auto n = make<Note>({{"owner", owner}, {"slug", std::to_string(i)}, {"body", "b"}});
      n->save();
      if (t % 2 == 1 && i > 0) {
        try {
          n->update({{"slug", std::to_string(i - 1)}, {"body", "moved"}});
          throw std::logic_error("an update onto the key values of " + owner + "/" +
                                 std::to_string(i - 1) + " was stored");
        } catch (const value::InvalidValue&) {
          ++conflicts;
        }
      }
      if (t % 4 == 0) {
        try {
          make<Refused>({{"id", t * kRounds + i}, {"tag", "x"}})->save();
          throw std::logic_error("a save without a table was stored");
        } catch (const value::RunTimeError&) {
          ++refusals;
        }
      }
    }
  });
  EXPECT_EQ(conflicts.load(), kThreads / 2 * (kRounds - 1));
  EXPECT_EQ(refusals.load(), kThreads / 4 * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    const std::string owner = "w" + std::to_string(t);
    auto found = objects<Note>({{"owner", owner}});
    ASSERT_EQ(found.size(), static_cast<size_t>(kRounds)) << owner;
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(found[static_cast<size_t>(i)]->get("slug"), Value(std::to_string(i))) << owner;
      EXPECT_EQ(found[static_cast<size_t>(i)]->get("body"), Value("b")) << owner << "/" << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, Threads, ::testing::Values(false, true), memory_or_file);

std::set<std::string> slugs_of(const std::string& owner) {
  std::set<std::string> out;
  for (const auto& n : objects<Note>({{"owner", owner}})) out.insert(n->get("slug").as_text());
  return out;
}

// Two files, a and b, that the database moves between; a is open at the start.
class SwitchWhileThreadsWork : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    a_ = temp_db(name + "_a");
    b_ = temp_db(name + "_b");
    remove_db(a_);
    remove_db(b_);
    fs::create_directories(a_.parent_path());
    open_database(a_.string());
  }
  void TearDown() override {
    open_database(":memory:");
    remove_db(a_);
    remove_db(b_);
  }
  fs::path a_, b_;
};

// open_database while another thread holds a transaction: it waits for the commit, and what the
// transaction stored is in the old database.
TEST_F(SwitchWhileThreadsWork, OpenDatabaseWaitsForATransactionOfAnotherThread) {
  std::latch inside(1);
  std::atomic<bool> committed{false};
  std::thread worker([&] {
    Transaction tx;
    make<Note>({{"owner", "w"}, {"slug", "first"}})->save();
    inside.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    make<Note>({{"owner", "w"}, {"slug", "second"}})->save();
    committed = true;
    tx.commit();
  });
  inside.wait();
  open_database(b_.string());
  EXPECT_TRUE(committed.load());
  worker.join();
  EXPECT_TRUE(slugs_of("w").empty());
  open_database(a_.string());
  EXPECT_EQ(slugs_of("w"), (std::set<std::string>{"first", "second"}));
}

// Threads save while another moves the database between the two files: every save lands in
// exactly one of them, and none fails.
TEST_F(SwitchWhileThreadsWork, EverySaveLandsInOneDatabase) {
  constexpr int kWorkers = 4, kSaves = 60;
  std::atomic<int> done{0};
  on_threads(kWorkers + 1, [&](int t) {
    if (t == kWorkers) {
      for (int i = 0; done.load() < kWorkers; ++i) {
        open_database((i % 2 ? a_ : b_).string());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return;
    }
    for (int i = 0; i < kSaves; ++i) {
      make<Note>({{"owner", "w" + std::to_string(t)}, {"slug", std::to_string(i)}})->save();
    }
    ++done;
  });
  std::vector<std::set<std::string>> in_a(kWorkers);
  open_database(a_.string());
  for (int t = 0; t < kWorkers; ++t) in_a[t] = slugs_of("w" + std::to_string(t));
  open_database(b_.string());
  for (int t = 0; t < kWorkers; ++t) {
    std::set<std::string> in_b = slugs_of("w" + std::to_string(t));
    std::set<std::string> both = in_a[t];
    both.insert(in_b.begin(), in_b.end());
    EXPECT_EQ(both.size(), in_a[t].size() + in_b.size()) << "a save in both files";
    EXPECT_EQ(both.size(), static_cast<size_t>(kSaves)) << "worker " << t;
  }
}

// A process whose threads save at once is killed at random moments: every save that returned
// must be there afterwards (saves of several threads are committed together), and the file must
// pass SQLite's integrity check.
TEST(CrashWhileThreadsSave, NoAcknowledgedSaveIsLost) {
  constexpr int kWriters = 4, kRounds = 6;
  const fs::path path = temp_db("crash_threads");
  remove_db(path);
  fs::create_directories(path.parent_path());
  open_database(":memory:");  // no connection to the file crosses a fork
  std::mt19937 rng(4321);
  std::set<std::string> acknowledged;
  for (int round = 0; round < kRounds; ++round) {
    // Each writer reports a save once save() has returned; a line is written whole.
    auto body = [&](int fd) {
      open_database(path.string());
      std::vector<std::thread> writers;
      for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&, t] {
          for (int i = 0;; ++i) {
            std::string slug =
                std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(i);
            make<Note>({{"owner", "crash"}, {"slug", slug}, {"body", slug}})->save();
            slug += "\n";
            if (write(fd, slug.data(), slug.size()) != static_cast<ssize_t>(slug.size())) _exit(2);
          }
        });
      }
      for (auto& w : writers) w.join();
    };
    KilledWriter run = kill_writer(body, std::chrono::milliseconds(30 + rng() % 200));
    EXPECT_TRUE(run.killed) << "the writers stopped by themselves in round " << round;
    acknowledged.merge(run.lines);
  }
  ASSERT_FALSE(acknowledged.empty());
  open_database(path.string());
  std::set<std::string> stored;
  for (const auto& n : objects<Note>({{"owner", "crash"}})) stored.insert(n->get("slug").as_text());
  open_database(":memory:");
  for (const auto& slug : acknowledged) EXPECT_EQ(stored.count(slug), 1u) << slug;
  EXPECT_EQ(integrity_check(path.string()), "ok");
  remove_db(path);
}

// Family members whose declarations first run on the threads that choose among them.
template <int N>
class Kind : public Part {
 public:
  ZQ_RECORD_CONSTRUCTOR(Kind, Part);
  static const zelq_engine::ClassInfo& info() {
    static const ClassInfo& c = declare<Kind, Part>("Kind" + std::to_string(N))
                                    .type_value("K" + std::to_string(N))
                                    .setting("unit", "k" + std::to_string(N))
                                    .build();
    return c;
  }
};

template <int... N>
std::vector<const ClassInfo* (*)()> kind_infos(std::integer_sequence<int, N...>) {
  return {[]() -> const ClassInfo* { return &Kind<N>::info(); }...};
}

TEST(ClassesAcrossThreads, DeclaredChosenAndReadAtOnce) {
  auto infos = kind_infos(std::make_integer_sequence<int, kThreads>());
  std::vector<const ClassInfo*> declared(kThreads);
  on_threads(kThreads, [&](int t) {
    declared[static_cast<size_t>(t)] = infos[static_cast<size_t>(t)]();
    for (int i = 0; i < 200; ++i) {
      int other = (t + i) % kThreads;
      auto r = Part::info().from_display({{"name", "n"}, {"kind", "K" + std::to_string(other)}});
      // Another thread's kind may not be declared yet: then Part builds it.
      if (&r->cls() != &Part::info() && r->cls().name() != "Kind" + std::to_string(other)) {
        throw value::RunTimeError("K" + std::to_string(other) + " built a " + r->cls().name());
      }
      if (Part::info().setting("unit").as_text() != "mm" ||
          SmallPart::info().setting("unit").as_text() != "um") {
        throw value::RunTimeError("a setting read wrong");
      }
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    const std::string k = "K" + std::to_string(t);
    EXPECT_EQ(&Part::info().from_display({{"kind", k}})->cls(), declared[static_cast<size_t>(t)]);
    EXPECT_EQ(declared[static_cast<size_t>(t)]->setting("unit").as_text(), "k" + std::to_string(t));
  }
}

}  // namespace
}  // namespace zelq_engine::testing
