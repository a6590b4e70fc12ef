// Saves and loads from 1, 2, 4 and 8 threads at once, each thread on records of its own, as
// items per second of all the threads together: on a file database (WAL, synchronous writes)
// and on the in-memory one. Every run works on the same records, shared out among its threads
// (see Picker). Then the two ways threads can share an in-memory SQLite database,
// on SQLite alone with one table and the same statements: one connection behind a lock (what the
// store does; its lock spins a little before it sleeps, this one is a plain mutex) and a
// shared-cache database with a connection per thread.
//
//   build/release/bench/engine_threads_bench [--benchmark_filter=...]
//   ZQ_BENCH_DIR=/dev/shm puts the file where a synchronous write costs no disk flush, which
//   shows what the threads cost each other without the disk's own variation.
//
// Every thread of a run works for the same stretch of wall time (kWindow), and the rate is what
// they did together in it. (With a count of operations per thread instead, a thread that the
// locks favoured finishes first, and the rate, taken over the average of the threads' times,
// shows more than the threads did together.)
//
// A flush takes from 50 us to several ms on a shared machine: run with
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true and compare medians.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "zelq_quelmor/knowledge/knowledge.hpp"

namespace {

using zelq_engine::Kwargs;
using zelq_quelmor::KnowledgeNode;

constexpr int kMaxThreads = 8;
constexpr int64_t kPerThread = 2000;  // records of each thread, stored before the runs
const std::string kBody(300, 'x');
constexpr auto kWindow = std::chrono::milliseconds(500);

// The records of kMaxThreads owners, shared out among the threads of a run: thread t of n works
// on those of the owners t, t + n, t + 2n, ..., one at random each time. Every run thus works on
// all the records. (With one owner a thread, one thread would work in an eighth of the database,
// hot in its processor's cache, and its rate would not compare with eight threads': one thread
// saved in memory some 30 % slower on all the records than on one owner's.)
class Picker {
 public:
  Picker(const benchmark::State& state, uint64_t seed)
      : t_(state.thread_index()), n_(state.threads()), rng_(seed + static_cast<uint64_t>(t_)) {}
  // The owner and the number of the next record.
  std::pair<int, int64_t> next() {
    const int owner = t_ + n_ * static_cast<int>(rng_() % static_cast<uint64_t>(kMaxThreads / n_));
    return {owner, static_cast<int64_t>(rng_() % kPerThread)};
  }

 private:
  int t_, n_;
  std::mt19937_64 rng_;
};

// Runs op(0), op(1), ... on the calling thread for kWindow, as the benchmark's one iteration.
template <class Op>
void for_the_window(benchmark::State& state, Op op) {
  int64_t n = 0;
  for (auto _ : state) {
    const auto end = std::chrono::steady_clock::now() + kWindow;
    do {
      op(n++);
    } while (std::chrono::steady_clock::now() < end);
  }
  state.SetItemsProcessed(n);
}

// Node i of a thread: 20 nodes a version.
Kwargs node_keys(int thread, int64_t i) {
  return {{"target", "t" + std::to_string(thread)},
          {"key", "code/f" + std::to_string(i) + ".py"},
          {"version", "v" + std::to_string(i / 20)}};
}

std::shared_ptr<KnowledgeNode> node(int thread, int64_t i, const std::string& body) {
  Kwargs kw = node_keys(thread, i);
  kw.set("value", body);
  return zelq_engine::make<KnowledgeNode>(kw);
}

// ---- the store ---------------------------------------------------------------------------

enum class Db { None, File, Memory };
Db g_db = Db::None;
std::string g_path;

void remove_file() {
  for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(g_path + s);
}

// Run by the first thread of a benchmark before the others start.
void use(Db db) {
  if (g_db == db) return;
  if (db == Db::File) {
    const char* dir = std::getenv("ZQ_BENCH_DIR");
    g_path =
        ((dir != nullptr ? std::filesystem::path(dir) : std::filesystem::temp_directory_path()) /
         ("zq_threads_bench_" + std::to_string(getpid()) + ".sqlite"))
            .string();
    zelq_engine::open_database(":memory:");
    remove_file();
    zelq_engine::open_database(g_path);
  } else {
    zelq_engine::open_database(":memory:");
    if (!g_path.empty()) remove_file();
  }
  {
    zelq_engine::Transaction tx;
    for (int t = 0; t < kMaxThreads; ++t) {
      for (int64_t i = 0; i < kPerThread; ++i) node(t, i, kBody)->save();
    }
    tx.commit();
  }
  if (db == Db::File) {
    // Closed and opened again, so that the log of the bulk load is folded into the file now
    // rather than by the first saves measured.
    zelq_engine::open_database(":memory:");
    zelq_engine::open_database(g_path);
  }
  g_db = db;
}

// Replaces a record of the thread with new content, so that a page is written.
void BM_Save(benchmark::State& state, Db db) {
  if (state.thread_index() == 0) use(db);
  Picker pick(state, 1);
  for_the_window(state, [&](int64_t k) {
    auto [owner, i] = pick.next();
    node(owner, i, kBody + std::to_string(k))->save();
  });
}

void BM_Load(benchmark::State& state, Db db) {
  if (state.thread_index() == 0) use(db);
  Picker pick(state, 100);
  for_the_window(state, [&](int64_t) {
    auto [owner, i] = pick.next();
    auto n = KnowledgeNode::load(node_keys(owner, i));
    if (!n) state.SkipWithError("missing record");
    benchmark::DoNotOptimize(n);
  });
}

// ---- SQLite alone: sharing an in-memory database ---------------------------------------------

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS kv (seq INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, "
    "doc TEXT NOT NULL)";
const char* const kUpsert =
    "INSERT INTO kv (key, doc) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET doc = excluded.doc";
const char* const kSelect = "SELECT seq, doc FROM kv WHERE key = ?1";

std::string raw_key(int thread, int64_t i) {
  return "[\"t" + std::to_string(thread) + "\", \"code/f" + std::to_string(i) + ".py\"]";
}

void check(int rc, sqlite3* h) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(h));
  }
}

struct Conn {
  sqlite3* h = nullptr;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* select = nullptr;
  explicit Conn(const char* name, int flags) {
    check(sqlite3_open_v2(name, &h, flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
          h);
    check(sqlite3_exec(h, kSchema, nullptr, nullptr, nullptr), h);
    check(sqlite3_prepare_v2(h, kUpsert, -1, &upsert, nullptr), h);
    check(sqlite3_prepare_v2(h, kSelect, -1, &select, nullptr), h);
  }
  ~Conn() {
    sqlite3_finalize(upsert);
    sqlite3_finalize(select);
    sqlite3_close(h);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

// Waits until the shared-cache lock that made a step return SQLITE_LOCKED is released.
void wait_unlock(sqlite3* h) {
  struct Notice {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
  } notice;
  auto fire = [](void** args, int n) {
    for (int i = 0; i < n; ++i) {
      auto* x = static_cast<Notice*>(args[i]);
      std::lock_guard lock(x->m);
      x->fired = true;
      x->cv.notify_all();
    }
  };
  if (sqlite3_unlock_notify(h, fire, &notice) != SQLITE_OK) {
    std::this_thread::yield();  // a deadlock: the caller starts again
    return;
  }
  std::unique_lock lock(notice.m);
  notice.cv.wait(lock, [&] { return notice.fired; });
}

// Runs a statement to its end (or first row, copied out), again while the shared cache is
// locked by another connection.
std::string run(sqlite3* h, sqlite3_stmt* st) {
  for (;;) {
    int rc = sqlite3_step(st);
    if ((rc & 0xff) == SQLITE_LOCKED) {
      sqlite3_reset(st);
      wait_unlock(h);
      continue;
    }
    check(rc, h);
    std::string out;
    if (rc == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    sqlite3_reset(st);
    return out;
  }
}

void exec_locked(sqlite3* h, const char* sql) {
  for (;;) {
    int rc = sqlite3_exec(h, sql, nullptr, nullptr, nullptr);
    if ((rc & 0xff) != SQLITE_LOCKED) return check(rc, h);
    wait_unlock(h);
  }
}

void raw_save(Conn& c, int thread, int64_t i, const std::string& doc) {
  exec_locked(c.h, "BEGIN IMMEDIATE");
  sqlite3_bind_text(c.upsert, 1, raw_key(thread, i).c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(c.upsert, 2, doc.c_str(), -1, SQLITE_TRANSIENT);
  run(c.h, c.upsert);
  exec_locked(c.h, "COMMIT");
}

std::string raw_load(Conn& c, int thread, int64_t i) {
  sqlite3_bind_text(c.select, 1, raw_key(thread, i).c_str(), -1, SQLITE_TRANSIENT);
  return run(c.h, c.select);
}

void raw_fill(Conn& c) {
  for (int t = 0; t < kMaxThreads; ++t) {
    for (int64_t i = 0; i < kPerThread; ++i) raw_save(c, t, i, kBody);
  }
}

// One connection behind a lock.
struct Locked {
  Conn conn{":memory:", SQLITE_OPEN_NOMUTEX};
  std::mutex m;
  Locked() { raw_fill(conn); }
};
Locked& locked() {
  static Locked l;
  return l;
}

// A shared-cache database: a connection per thread, and one that keeps the database alive.
constexpr const char* kShared = "file:zq_threads_bench?mode=memory&cache=shared";
constexpr int kSharedFlags = SQLITE_OPEN_URI | SQLITE_OPEN_SHAREDCACHE | SQLITE_OPEN_NOMUTEX;
Conn& shared_keeper() {
  static Conn keeper(kShared, kSharedFlags);
  return keeper;
}
Conn& shared_conn() {
  thread_local Conn c(kShared, kSharedFlags);
  return c;
}

enum class Raw { Locked, SharedCache };

void prepare(Raw raw) {
  if (raw == Raw::Locked) {
    locked();
  } else {
    static bool filled = (raw_fill(shared_keeper()), true);
    (void)filled;
  }
}

void BM_RawSave(benchmark::State& state, Raw raw) {
  if (state.thread_index() == 0) prepare(raw);
  Picker pick(state, 1);
  for_the_window(state, [&](int64_t k) {
    auto [owner, i] = pick.next();
    const std::string doc = kBody + std::to_string(k);
    if (raw == Raw::Locked) {
      std::lock_guard lock(locked().m);
      raw_save(locked().conn, owner, i, doc);
    } else {
      raw_save(shared_conn(), owner, i, doc);
    }
  });
}

void BM_RawLoad(benchmark::State& state, Raw raw) {
  if (state.thread_index() == 0) prepare(raw);
  Picker pick(state, 100);
  for_the_window(state, [&](int64_t) {
    auto [owner, i] = pick.next();
    std::string doc;
    if (raw == Raw::Locked) {
      std::lock_guard lock(locked().m);
      doc = raw_load(locked().conn, owner, i);
    } else {
      doc = raw_load(shared_conn(), owner, i);
    }
    if (doc.empty()) state.SkipWithError("missing row");
    benchmark::DoNotOptimize(doc);
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (auto [name, db] : {std::pair{"File", Db::File}, std::pair{"Memory", Db::Memory}}) {
    benchmark::RegisterBenchmark((std::string(name) + "/Save").c_str(), BM_Save, db)
        ->ThreadRange(1, kMaxThreads)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string(name) + "/Load").c_str(), BM_Load, db)
        ->ThreadRange(1, kMaxThreads)
        ->Iterations(1)
        ->UseRealTime();
  }
  for (auto [name, raw] : {std::pair{"SqliteMemoryLocked", Raw::Locked},
                           std::pair{"SqliteSharedCache", Raw::SharedCache}}) {
    benchmark::RegisterBenchmark((std::string(name) + "/Save").c_str(), BM_RawSave, raw)
        ->ThreadRange(1, kMaxThreads)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string(name) + "/Load").c_str(), BM_RawLoad, raw)
        ->ThreadRange(1, kMaxThreads)
        ->Iterations(1)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zelq_engine::open_database(":memory:");
  if (!g_path.empty()) remove_file();
  return 0;
}
