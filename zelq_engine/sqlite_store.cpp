// The SQLite connections, transactions and the tables of the collections.
//
// Threads: on a file, each thread reads through a connection of its own, opened at its first
// read, and write transactions take turns on the one writing connection of the process, under
// an in-process lock (Shared::writer) taken before BEGIN IMMEDIATE: SQLite never sees two
// writers of this process (its busy timeout only waits for other processes), and the writing
// connection keeps its page cache, which a connection drops whenever another one has written.
// The in-memory database is one connection that a thread holds, behind the same lock, for one
// operation or for a whole transaction. A save, a transaction of its own, does not take the
// lock: it is queued, and the thread that holds the lock stores the queue before it lets go,
// several saves in one transaction (release_writer). Every connection thus serves one thread at
// a time. open_database waits at a gate until no operation runs, then changes what every thread
// connects to.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "value/json.hpp"
#include "zelq_engine/detail/store.hpp"

namespace zelq_engine {

namespace {

constexpr int kBusyTimeoutMs = 10000;

struct Table {
  std::string name;               // quoted
  std::vector<std::string> side;  // fields with a side column
  std::set<std::string, std::less<>> side_set;
  // The side columns of this declaration's own keys and indexes; queries narrow on these only,
  // since a column that another declaration added may miss stores made before it existed here.
  std::set<std::string, std::less<>> narrow;
  std::string insert_sql, upsert_sql, probe_key_sql, probe_seq_sql, find_sql, erase_sql;
  // The statements of the hot paths, once the connection has prepared them; a copy, for another
  // connection, starts without.
  struct Prepared {
    sqlite3_stmt *upsert = nullptr, *find = nullptr, *erase = nullptr;
    Prepared() = default;
    Prepared(const Prepared&) noexcept {}
    Prepared& operator=(const Prepared&) noexcept {
      upsert = find = erase = nullptr;
      return *this;
    }
  };
  mutable Prepared prepared;
};

// The statements that begin and end transactions, prepared once per connection: parsed anew at
// each use, they took a fifth of an in-memory save. The savepoint holds one save of a batch (see
// store_batch).
enum Control { kBegin, kCommit, kRollback, kSavepoint, kRelease, kRollbackTo, kControls };
constexpr const char* kControlSql[kControls] = {
    "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK", "SAVEPOINT one", "RELEASE one", "ROLLBACK TO one"};

// One SQLite connection with its statements, the tables as it knows them and its transaction.
// Used by one thread at a time.
struct Conn {
  sqlite3* handle = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements;
  sqlite3_stmt* controls[kControls] = {};
  std::unordered_map<const ClassInfo*, Table> tables;
  int depth = 0;
  bool doomed = false;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { close(); }

  void close() noexcept {
    for (auto& [sql, st] : statements) sqlite3_finalize(st);
    statements.clear();
    for (auto*& st : controls) {
      sqlite3_finalize(st);
      st = nullptr;
    }
    tables.clear();
    if (handle != nullptr) sqlite3_close(handle);
    handle = nullptr;
    depth = 0;
    doomed = false;
  }
};

// What a statement does, for the message when it fails: put together only then, so that the
// steps of an operation build no text while they hold the connection. Pass it on, never keep it.
class What {
 public:
  What(const char* text) : verb_(text) {}
  What(const std::string& text) : verb_(text.c_str()) {}
  What(const char* verb, const std::string& object) : verb_(verb), object_(&object) {}
  std::string text() const { return object_ != nullptr ? verb_ + *object_ : verb_; }

 private:
  const char* verb_;
  const std::string* object_ = nullptr;
};

[[noreturn]] void fail(int rc, const std::string& error, const std::string& what) {
  std::string msg = "database error while " + what + ": " + error;
  if ((rc & 0xff) == SQLITE_CONSTRAINT) throw value::InvalidValue(msg);
  throw value::RunTimeError(msg);
}

[[noreturn]] void fail(sqlite3* h, int rc, const std::string& what) {
  fail(rc, h != nullptr ? sqlite3_errmsg(h) : sqlite3_errstr(rc), what);
}

// Runs a transaction statement of the connection: SQLITE_OK, or the failure's code with SQLite's
// message in `error`.
int control(Conn& c, Control which, std::string& error) {
  sqlite3_stmt*& st = c.controls[which];
  int rc = SQLITE_OK;
  if (st == nullptr) {
    rc = sqlite3_prepare_v3(c.handle, kControlSql[which], -1, SQLITE_PREPARE_PERSISTENT, &st,
                            nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) error = sqlite3_errmsg(c.handle);
  if (st != nullptr) sqlite3_reset(st);
  return rc;
}

void control(Conn& c, Control which, const char* what) {
  std::string error;
  int rc = control(c, which, error);
  if (rc != SQLITE_OK) fail(rc, error, what);
}

// The same where a failure changes nothing for the caller (a rollback after a failure).
void control_quietly(Conn& c, Control which) {
  std::string ignored;
  control(c, which, ignored);
}

// Operations pass it on their way in; open_database closes it while it changes the database,
// and waits until the operations inside have left. Two atomics on the way in and out; a waiting
// switch stops new operations, so a stream of them cannot keep it out.
class Gate {
 public:
  void enter() {
    for (;;) {
      active_.fetch_add(1);
      if (!closing_.load()) return;
      leave();
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !closing_.load(); });
    }
  }
  void leave() {
    if (active_.fetch_sub(1) == 1 && closing_.load()) {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    }
  }
  void close() {
    closing_.store(true);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return active_.load() == 0; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closing_.store(false);
    }
    changed_.notify_all();
  }

 private:
  std::atomic<int> active_{0};
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A mutex whose waiters spin a little before they sleep. The in-memory database is held for a
// few microseconds per operation, less than a sleeping thread takes to wake (some 30 us on a
// busy machine): with waiters that sleep at once it stands idle between operations, and eight
// threads load less than one.
class SpinningMutex {
 public:
  void lock() {
    if (try_lock()) return;
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
      for (int i = 0; i < 16; ++i) {
        pause();
        if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
      }
    } while (std::chrono::steady_clock::now() < until);
    // Asleep from here on: 2 says that a waiter must be woken.
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2);
  }
  // Sequentially consistent, unlike a plain mutex, for the queue of saves: a thread that
  // queues one and then fails to take the lock, and the holder that lets go and then looks at
  // the queue, cannot both miss each other (release_writer). On x86 it costs nothing more.
  void unlock() {
    if (state_.exchange(0) == 2) state_.notify_one();
  }
  bool try_lock() {
    int free = 0;
    return state_.compare_exchange_strong(free, 1);
  }
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

 private:
  static constexpr auto kSpin = std::chrono::microseconds(20);
  std::atomic<int> state_{0};  // 0 free, 1 held, 2 held and maybe waited for
};

// Where a thread waits for another to store its save: `signal` changes when that is done, or
// when the thread should take the connection and store the queue itself.
struct Waiter {
  std::atomic<uint32_t> signal{0};
  std::atomic<bool> asleep{false};

  // Waits until `signal` differs from `seen`, spinning first for as long as a full batch of
  // saves takes: a thread that sleeps must be woken by a system call of the thread that stores,
  // and with waiters that slept after 20 us, eight threads saved at a third of one thread's
  // rate. Returns the new value.
  uint32_t wait(uint32_t seen) {
    const auto start = std::chrono::steady_clock::now();
    for (auto t = start; t < start + kSpin; t = std::chrono::steady_clock::now()) {
      for (int i = 0; i < 16; ++i) {
        const uint32_t now = signal.load(std::memory_order_acquire);
        if (now != seen) return now;
        SpinningMutex::pause();
      }
      // Past the time a short queue takes: the processor goes to whoever waits for it.
      if (t > start + kYieldAfter) std::this_thread::yield();
    }
    asleep.store(true);
    uint32_t now;
    while ((now = signal.load()) == seen) signal.wait(seen);
    asleep.store(false);
    return now;
  }
  // Changes the signal and wakes the thread if it sleeps.
  void wake() {
    signal.fetch_add(1);
    if (asleep.load()) signal.notify_one();
  }

 private:
  static constexpr auto kSpin = std::chrono::microseconds(400);
  static constexpr auto kYieldAfter = std::chrono::microseconds(100);
};
[[gnu::tls_model("initial-exec")]] thread_local Waiter t_waiter;

// A save that is a transaction of its own, queued for the thread that holds the writing
// connection (see release_writer). The row's parts belong to the waiting thread.
struct Parcel {
  const ClassInfo* cls = nullptr;
  const std::string* key = nullptr;
  const std::string* doc = nullptr;
  const value::Dict* stored = nullptr;
  std::exception_ptr error;  // what storing it threw
  // 0 queued, 1 stored while the storing thread still wakes the waiting one, 2 stored: the
  // waiting thread leaves (and its Waiter may end with it) only at 2.
  std::atomic<int> done{0};
  Waiter* waiter = nullptr;
};

// The saves waiting for the writing connection, first come first stored.
class Parcels {
 public:
  void push(Parcel* p) {
    std::lock_guard lock(mutex_);
    queue_.push_back(p);
    queued_.fetch_add(1);
  }
  bool empty() const { return queued_.load() == 0; }
  // Moves the oldest of them into `out`, until it holds `most`. True when it moved some.
  bool take(std::vector<Parcel*>& out, size_t most) {
    if (empty() || out.size() >= most) return false;
    std::lock_guard lock(mutex_);
    const auto n = static_cast<std::ptrdiff_t>(std::min(most - out.size(), queue_.size()));
    out.insert(out.end(), queue_.begin(), queue_.begin() + n);
    queue_.erase(queue_.begin(), queue_.begin() + n);
    queued_.fetch_sub(static_cast<int>(n));
    return n > 0;
  }
  // The threads of the last batch stored, and whether one of them, other than the calling one,
  // has no save in `batch` (it may be on its way). The holder of the connection only.
  void remember(const std::vector<Parcel*>& batch) {
    last_.clear();
    for (const Parcel* p : batch) last_.push_back(p->waiter);
  }
  bool awaits_more(const std::vector<Parcel*>& batch, const Waiter* self) const {
    return std::any_of(last_.begin(), last_.end(), [&](const Waiter* w) {
      return w != self && std::none_of(batch.begin(), batch.end(),
                                       [&](const Parcel* p) { return p->waiter == w; });
    });
  }
  // Wakes the thread of the oldest one, to take the connection and store the queue.
  void wake_first() {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) queue_.front()->waiter->wake();
  }

 private:
  std::mutex mutex_;
  std::deque<Parcel*> queue_;
  std::atomic<int> queued_{0};
  std::vector<const Waiter*> last_;  // compared, never reached: their threads may be gone
};

struct Shared {
  Gate gate;
  std::mutex switching;  // one open_database at a time
  std::mutex mutex;      // path, generation and files
  std::string path;      // "" while in memory
  bool memory = true;    // changed only while the gate is closed
  uint64_t generation = 1;
  std::set<Conn*> files;  // every thread's reading connection to the file
  std::unique_ptr<Conn> memory_conn;
  std::unique_ptr<Conn> write_conn;  // the file's writing connection
  // Held by the thread that uses the writing connection (memory_conn or write_conn, see
  // writing_conn); the saves queued for it.
  SpinningMutex writer;
  Parcels parcels;
};

// Never destroyed: threads may still finish operations while static objects are destroyed.
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

std::unique_ptr<Conn> open_conn(const std::string& path);

// The connection that writes, opened when there is none yet; the caller holds s.writer.
Conn& writing_conn(Shared& s) {
  std::unique_ptr<Conn>& c = s.memory ? s.memory_conn : s.write_conn;
  if (!c) c = open_conn(s.path);
  return *c;
}

// This thread's reading connection to the file.
struct ThreadFile {
  std::unique_ptr<Conn> conn;
  uint64_t generation = 0;
  ~ThreadFile() {
    if (!conn) return;
    {
      std::lock_guard lock(shared().mutex);
      shared().files.erase(conn.get());
    }
    conn.reset();
  }
};
[[gnu::tls_model("initial-exec")]] thread_local ThreadFile t_file;

// The operation this thread is inside: how deep, and on which connection (on a file: none yet,
// the thread's reading connection, or the writing one while its transaction is open).
struct Use {
  int depth = 0;
  Conn* conn = nullptr;
  bool memory = false;
  bool writing = false;     // holds the file's writing connection
  Conn* reading = nullptr;  // the connection before the transaction began
  // The outermost transaction has not begun yet (it takes the writing connection at its first
  // step); it holds back a save (t_save), which another thread may store.
  bool lazy = false;
  bool holds_save = false;
};
// Reached several times by every operation: the initial-exec model (the library is linked, not
// loaded later) spares a lookup each time.
[[gnu::tls_model("initial-exec")]] thread_local Use t_use;
[[gnu::tls_model("initial-exec")]] thread_local Parcel t_save;

void exec(sqlite3* h, const std::string& sql, const std::string& what) {
  int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(h, rc, what);
}

std::unique_ptr<Conn> open_conn(const std::string& path) {
  bool memory = path.empty() || path == ":memory:";
  std::string file = memory ? ":memory:" : path;
  // A path is a path: keep a "file:" prefix from being read as a URI by builds that enable them.
  if (!memory && file.rfind("file:", 0) == 0) file = "./" + file;
  sqlite3* h = nullptr;
  // A connection serves one thread at a time (see the top of this file): SQLite's own lock
  // around every call of it is not needed, and leaving it out makes a save in memory a fifth
  // cheaper.
  int rc = sqlite3_open_v2(
      file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = h != nullptr ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close(h);
    throw value::RunTimeError("cannot open database '" + path + "': " + msg);
  }
  try {
    sqlite3_extended_result_codes(h, 1);
    sqlite3_busy_timeout(h, kBusyTimeoutMs);
    // Reading the schema fails here, not later, when the file is not a database.
    exec(h, "SELECT count(*) FROM sqlite_master", "opening '" + path + "'");
    exec(h, "PRAGMA cache_size=-65536", "sizing the page cache");
    if (!memory) {
      exec(h, "PRAGMA journal_mode=WAL", "setting the journal mode");
      // An acknowledged store survives a killed process and a lost machine alike.
      exec(h, "PRAGMA synchronous=FULL", "setting synchronous writes");
      // Reads of a big file through the mapping instead of a system call per page keep lookups
      // in a million-record table near their cost in a small one (the mapping is read-only).
      exec(h, "PRAGMA mmap_size=1073741824", "mapping the file");
    }
  } catch (...) {
    sqlite3_close(h);
    throw;
  }
  auto c = std::make_unique<Conn>();
  c->handle = h;
  return c;
}

// This thread's reading connection to the file now in use, opened when it has none yet. The
// path and the generation change only while the gate is closed, so they hold still here.
Conn& thread_file(Shared& s) {
  if (t_file.conn && t_file.conn->handle != nullptr && t_file.generation == s.generation) {
    return *t_file.conn;
  }
  std::unique_ptr<Conn> fresh = open_conn(s.path);
  {
    std::lock_guard lock(s.mutex);
    if (t_file.conn) s.files.erase(t_file.conn.get());
    s.files.insert(fresh.get());
  }
  t_file.conn = std::move(fresh);
  t_file.generation = s.generation;
  return *t_file.conn;
}

void release_writer() noexcept;

// Enters an operation; the outermost one of the thread passes the gate and takes a connection.
// A lazy one (the outermost transaction) takes the writing connection only at its first step.
void enter_use(bool lazy = false) {
  if (t_use.depth > 0) {
    ++t_use.depth;
    return;
  }
  Shared& s = shared();
  s.gate.enter();
  try {
    t_use.memory = s.memory;
    t_use.lazy = lazy;
    t_use.conn = nullptr;  // taken at the first statement (or the first step of a transaction)
    if (s.memory && !lazy) {
      s.writer.lock();  // held until the operation ends
      try {
        t_use.conn = &writing_conn(s);
      } catch (...) {
        release_writer();
        throw;
      }
    }
  } catch (...) {
    s.gate.leave();
    throw;
  }
  t_use.depth = 1;
}

void leave_use() noexcept {
  if (--t_use.depth > 0) return;
  Shared& s = shared();
  if (t_use.memory && t_use.conn != nullptr) release_writer();
  t_use.conn = nullptr;
  t_use.lazy = false;
  t_use.holds_save = false;
  s.gate.leave();
}

// The outermost transaction, begun in name only, takes the writing connection and begins, and
// stores the save it held back.
void begin_now();
// Stores the save that the outermost transaction held back, as a transaction of its own, and
// returns once it is committed.
void store_parcel();

}  // namespace

namespace detail {
namespace {
// Stores a row, replacing the one under its key values; inside a write transaction.
void store_row(Conn& c, const ClassInfo& cls, const std::string& key, const std::string& doc,
               const value::Dict& stored);
}  // namespace
}  // namespace detail

namespace {

// The connection of the current operation, for as long as this lives.
class Session {
 public:
  Session() { enter_use(); }
  ~Session() { leave_use(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Conn& conn() const {
    if (t_use.conn == nullptr) {
      if (t_use.lazy) {
        begin_now();
      } else {
        t_use.conn = &thread_file(shared());
      }
    }
    return *t_use.conn;
  }
};

// A cached statement of a connection, reset and unbound when the use ends.
class Stmt {
 public:
  Stmt(Conn& c, const std::string& sql) : h_(c.handle) {
    auto it = c.statements.find(sql);
    if (it == c.statements.end()) {
      sqlite3_stmt* st = nullptr;
      int rc = sqlite3_prepare_v3(h_, sql.c_str(), static_cast<int>(sql.size()),
                                  SQLITE_PREPARE_PERSISTENT, &st, nullptr);
      if (rc != SQLITE_OK) fail(h_, rc, "preparing a statement");
      it = c.statements.emplace(sql, st).first;
    }
    st_ = it->second;
  }
  // The same, remembered in `prepared` (a Table's, of this connection).
  Stmt(Conn& c, const std::string& sql, sqlite3_stmt*& prepared) : h_(c.handle) {
    if (prepared == nullptr) prepared = Stmt(c, sql).st_;
    st_ = prepared;
  }
  ~Stmt() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void bind(int i, const std::string& text) {
    check(sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  void bind_null(int i) { check(sqlite3_bind_null(st_, i)); }
  void bind(int i, int64_t n) { check(sqlite3_bind_int64(st_, i, n)); }
  // True while rows come.
  bool step(What what) {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(h_, rc, what.text());
  }
  int64_t column_int(int i) { return sqlite3_column_int64(st_, i); }
  std::optional<std::string> column_opt_text(int i) {
    if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::nullopt;
    return column_text(i);
  }
  std::string column_text(int i) {
    const unsigned char* p = sqlite3_column_text(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(h_, rc, "binding a value");
  }
  sqlite3* h_;
  sqlite3_stmt* st_;
};

std::string quote(const std::string& identifier) {
  return "\"" + identifier + "\"";
}
std::string side_name(const std::string& field) {
  return quote("c_" + field);
}

// Text fields named by the keys or an index get a side column, in a stable order.
std::vector<std::string> side_fields(const ClassInfo& cls) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& f) {
    const auto* field = cls.field(f);
    if (field != nullptr && field->kind() == zelq_fields::FieldKind::String &&
        seen.insert(f).second) {
      out.push_back(f);
    }
  };
  for (const auto& f : cls.key_fields()) add(f);
  for (const auto& ix : cls.indexes()) {
    for (const auto& f : ix) add(f);
  }
  return out;
}

void bind_side(Stmt& st, int first, const std::vector<std::string>& side,
               const value::Dict& stored) {
  for (size_t i = 0; i < side.size(); ++i) {
    const value::Value* v = stored.find(std::string_view(side[i]));
    if (v != nullptr && v->is_text()) {
      st.bind(first + static_cast<int>(i), v->as_text());
    } else {
      st.bind_null(first + static_cast<int>(i));
    }
  }
}

void create_index(sqlite3* h, const Table& t, const std::string& collection,
                  const std::vector<std::string>& fields) {
  std::vector<std::string> cols;
  for (const auto& f : fields) {
    if (t.side_set.count(f) != 0) cols.push_back(f);
  }
  if (cols.empty()) return;
  std::string name = "ix_" + collection;
  std::string list;
  for (const auto& c : cols) {
    name += "__" + c;
    if (!list.empty()) list += ", ";
    list += side_name(c);
  }
  exec(h, "CREATE INDEX IF NOT EXISTS " + quote(name) + " ON " + t.name + " (" + list + ")",
       "creating an index of " + collection);
}

void check_stored(const ClassInfo& cls) {
  if (!cls.is_document() || cls.collection().empty()) {
    throw value::TypeError("records of " + cls.name() + " are not stored by themselves");
  }
}

const Table& table(Conn& c, const ClassInfo& cls) {
  auto it = c.tables.find(&cls);
  if (it != c.tables.end()) return it->second;
  check_stored(cls);
  if (!t_use.memory && !t_use.writing) {
    // A reading connection of a file: the table is made (or read) by the writing connection and
    // known here once that is committed. Reads use only the name and the narrowing columns,
    // which no later declaration changes.
    Table made;
    {
      Transaction tx;
      made = table(*t_use.conn, cls);
      tx.commit();
    }
    return c.tables.emplace(&cls, std::move(made)).first->second;
  }
  sqlite3* h = c.handle;
  Table t;
  t.name = quote(cls.collection());
  t.side = side_fields(cls);
  t.side_set.insert(t.side.begin(), t.side.end());
  t.narrow = t.side_set;
  Transaction tx;
  exec(h,
       "CREATE TABLE IF NOT EXISTS " + t.name +
           " (seq INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, doc TEXT NOT NULL)",
       "creating the table of " + cls.collection());
  std::set<std::string> columns;
  {
    Stmt st(c, "PRAGMA table_info(" + t.name + ")");
    while (st.step("reading the columns of " + cls.collection())) columns.insert(st.column_text(1));
  }
  std::vector<std::string> added;
  for (const auto& f : t.side) {
    if (columns.count("c_" + f) == 0) {
      exec(h, "ALTER TABLE " + t.name + " ADD COLUMN " + side_name(f) + " TEXT",
           "adding a column to " + cls.collection());
      added.push_back(f);
    }
  }
  // Another declaration of the collection may index a field this one does not: its column is
  // kept current by this class's stores too, or its queries would miss them.
  for (const auto& col : columns) {
    if (col.rfind("c_", 0) != 0) continue;
    std::string f = col.substr(2);
    const auto* field = cls.field(f);
    if (field != nullptr && field->kind() == zelq_fields::FieldKind::String &&
        t.side_set.insert(f).second) {
      t.side.push_back(f);
    }
  }
  if (!added.empty()) {
    // Declarations of the collection known before now write without the new columns (all
    // writes go through this connection).
    for (auto e = c.tables.begin(); e != c.tables.end();) {
      e = e->second.name == t.name ? c.tables.erase(e) : std::next(e);
    }
    // Records stored before the column existed get their values now.
    std::vector<std::pair<int64_t, std::string>> rows;
    {
      Stmt st(c, "SELECT seq, doc FROM " + t.name);
      while (st.step("reading " + cls.collection()))
        rows.emplace_back(st.column_int(0), st.column_text(1));
    }
    std::string sql = "UPDATE " + t.name + " SET ";
    for (size_t i = 0; i < added.size(); ++i) {
      sql += (i ? ", " : "") + side_name(added[i]) + " = ?" + std::to_string(i + 1);
    }
    sql += " WHERE seq = ?" + std::to_string(added.size() + 1);
    for (const auto& [seq, doc] : rows) {
      value::Value parsed = value::json::parse(doc);
      Stmt st(c, sql);
      bind_side(st, 1, added, parsed.is_dict() ? parsed.as_dict() : value::Dict());
      st.bind(static_cast<int>(added.size()) + 1, seq);
      st.step("filling a new column of " + cls.collection());
    }
  }
  create_index(h, t, cls.collection(), cls.key_fields());
  for (const auto& ix : cls.indexes()) create_index(h, t, cls.collection(), ix);
  tx.commit();

  std::string cols = "key, doc", params = "?1, ?2", probe = "SELECT seq, key", same;
  for (size_t i = 0; i < t.side.size(); ++i) {
    std::string col = side_name(t.side[i]);
    std::string p = "?";  // built in steps: g++ 12 -O3 misreads "?" + std::string as overlapping
    p += std::to_string(i + 3);
    cols += ", " + col;
    params += ", " + p;
    probe += ", " + col;
    same += (i == 0 ? " WHERE " : " AND ") + col + " IS excluded." + col;
  }
  t.insert_sql = "INSERT INTO " + t.name + " (" + cols + ") VALUES (" + params + ")";
  // A new row, or a new document for the row under the key while its side columns keep their
  // values (an unchanged indexed column then costs no index maintenance); nothing otherwise.
  t.upsert_sql = t.insert_sql + " ON CONFLICT (key) DO UPDATE SET doc = excluded.doc" + same;
  t.probe_key_sql = probe + " FROM " + t.name + " WHERE key = ?1";
  t.probe_seq_sql = probe + " FROM " + t.name + " WHERE seq = ?1";
  t.find_sql = "SELECT seq, doc FROM " + t.name + " WHERE key = ?1";
  t.erase_sql = "DELETE FROM " + t.name + " WHERE key = ?1";
  return c.tables.emplace(&cls, std::move(t)).first->second;
}

}  // namespace

void open_database(const std::string& path) {
  if (t_use.depth > 0) throw value::RunTimeError("open_database inside a transaction");
  Shared& s = shared();
  std::lock_guard switching(s.switching);
  bool memory = path.empty() || path == ":memory:";
  // Opened first: a path that fails leaves the database in use as it was.
  std::unique_ptr<Conn> fresh = open_conn(path);
  std::unique_ptr<Conn> old_memory, old_write;
  s.gate.close();
  {
    std::lock_guard lock(s.mutex);
    for (Conn* c : s.files) c->close();  // every thread's reading connection to the old file
    s.files.clear();
    old_memory = std::move(s.memory_conn);
    old_write = std::move(s.write_conn);
    s.path = memory ? "" : path;
    s.memory = memory;
    ++s.generation;
    (memory ? s.memory_conn : s.write_conn) = std::move(fresh);
  }
  old_memory.reset();
  old_write.reset();
  s.gate.open();
}

std::string database_path() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return s.path;
}

namespace {

// On a file, the thread's write transaction has ended: back to its reading connection, and the
// writing one is given back.
void stop_writing() noexcept {
  t_use.conn = t_use.reading;
  t_use.reading = nullptr;
  t_use.writing = false;
  release_writer();
}

// Ends the outermost transaction of the connection: rolls back (a rolled-back table creation
// must run again) or commits. On a file, the writing connection is given back either way.
void finish(Conn& c, bool commit) {
  struct Stop {
    ~Stop() {
      if (t_use.writing) stop_writing();
    }
  } stop;
  if (commit) {
    std::string error;
    if (control(c, kCommit, error) == SQLITE_OK) return;
    control_quietly(c, kRollback);
    c.tables.clear();
    throw value::RunTimeError("database error while committing: " + error);
  }
  control_quietly(c, kRollback);
  c.tables.clear();
}

// On a file, takes the writing connection for a transaction that begins inside a read.
void begin_writing(Shared& s) {
  s.writer.lock();
  t_use.writing = true;
  t_use.reading = t_use.conn;
  try {
    t_use.conn = &writing_conn(s);
  } catch (...) {
    stop_writing();
    throw;
  }
}

}  // namespace

Transaction::Transaction() {
  const bool outermost = t_use.depth == 0;
  enter_use(outermost);
  if (outermost) return;  // begins at its first step
  try {
    if (t_use.lazy) {
      begin_now();  // the outer one had not begun
    } else if (!t_use.memory && !t_use.writing) {
      begin_writing(shared());
    }
    Conn& c = *t_use.conn;
    if (c.depth == 0) {
      try {
        control(c, kBegin, "starting a transaction");
      } catch (...) {
        if (t_use.writing) stop_writing();
        throw;
      }
      c.doomed = false;
    }
    ++c.depth;
  } catch (...) {
    leave_use();
    throw;
  }
}

Transaction::~Transaction() {
  if (!done_ && !t_use.lazy) {
    Conn& c = *t_use.conn;
    if (--c.depth == 0) {
      finish(c, false);
    } else {
      c.doomed = true;
    }
  }
  leave_use();  // a save held back by a transaction that never began is dropped unstored
}

void Transaction::commit() {
  if (done_) throw value::RunTimeError("transaction committed twice");
  done_ = true;
  if (t_use.lazy) {
    if (t_use.holds_save) store_parcel();
    return;
  }
  Conn& c = *t_use.conn;
  if (--c.depth > 0) return;
  if (c.doomed) {
    finish(c, false);
    throw value::RunTimeError("transaction rolled back: a step inside it failed");
  }
  finish(c, true);
}

namespace detail {

bool has_side_column(const ClassInfo& cls, const std::string& field) {
  Session s;
  return table(s.conn(), cls).narrow.count(field) != 0;
}

namespace {

// What a stored row holds besides its document.
struct Probe {
  int64_t seq = 0;
  std::string key;
  std::vector<std::optional<std::string>> side;
};

std::optional<Probe> probe(Conn& c, const Table& t, const std::string& sql, const std::string& key,
                           std::optional<int64_t> seq, What what) {
  Stmt st(c, sql);
  if (seq) {
    st.bind(1, *seq);
  } else {
    st.bind(1, key);
  }
  if (!st.step(what)) return std::nullopt;
  Probe p{st.column_int(0), st.column_text(1), {}};
  for (size_t i = 0; i < t.side.size(); ++i)
    p.side.push_back(st.column_opt_text(static_cast<int>(i) + 2));
  return p;
}

std::optional<std::string> side_value(const value::Dict& stored, const std::string& field) {
  const value::Value* v = stored.find(std::string_view(field));
  if (v != nullptr && v->is_text()) return v->as_text();
  return std::nullopt;
}

// Rewrites a stored row, touching only the columns whose values change: an unchanged indexed
// column then costs no index maintenance, which keeps a replacing save cheap in a big table.
void write_changes(Conn& c, const Table& t, const Probe& old, const std::string& key,
                   const std::string& doc, const value::Dict& stored, What what) {
  std::string sql = "UPDATE " + t.name + " SET doc = ?1";
  std::vector<std::optional<std::string>> params;
  auto param = [&](std::optional<std::string> v) {
    params.push_back(std::move(v));
    return " = ?" + std::to_string(params.size() + 1);
  };
  if (old.key != key) sql += ", key" + param(key);
  for (size_t i = 0; i < t.side.size(); ++i) {
    auto now = side_value(stored, t.side[i]);
    if (now != old.side[i]) sql += ", " + side_name(t.side[i]) + param(now);
  }
  sql += " WHERE seq" + param(std::nullopt);
  Stmt st(c, sql);
  st.bind(1, doc);
  for (size_t i = 0; i + 1 < params.size(); ++i) {
    if (params[i]) {
      st.bind(static_cast<int>(i) + 2, *params[i]);
    } else {
      st.bind_null(static_cast<int>(i) + 2);
    }
  }
  st.bind(static_cast<int>(params.size()) + 1, old.seq);
  st.step(what);
}

}  // namespace

namespace {

void insert_row(Conn& c, const Table& t, const std::string& key, const std::string& doc,
                const value::Dict& stored, What what) {
  Stmt st(c, t.insert_sql);
  st.bind(1, key);
  st.bind(2, doc);
  bind_side(st, 3, t.side, stored);
  st.step(what);
}

void store_row(Conn& c, const ClassInfo& cls, const std::string& key, const std::string& doc,
               const value::Dict& stored) {
  const Table& t = table(c, cls);
  const What what("storing a ", cls.name());
  {
    Stmt st(c, t.upsert_sql, t.prepared.upsert);
    st.bind(1, key);
    st.bind(2, doc);
    bind_side(st, 3, t.side, stored);
    st.step(what);
    if (sqlite3_changes64(c.handle) > 0) return;
  }
  // The row under the key has other side values: its changed columns are rewritten. The callers
  // hold a write transaction, so nothing comes between the upsert, the probe and the write.
  auto old = probe(c, t, t.probe_key_sql, key, std::nullopt, what);
  if (!old) throw value::RunTimeError("a stored " + cls.name() + " vanished while it was saved");
  write_changes(c, t, *old, key, doc, stored, what);
}

}  // namespace

void upsert(const ClassInfo& cls, const std::string& key, const std::string& doc,
            const value::Dict& stored) {
  if (t_use.lazy && !t_use.holds_save) {
    // The first step of a transaction: held back until the transaction commits, when it is
    // stored as a transaction of its own, perhaps by another thread (see release_writer).
    check_stored(cls);
    t_save.cls = &cls;
    t_save.key = &key;
    t_save.doc = &doc;
    t_save.stored = &stored;
    t_use.holds_save = true;
    return;
  }
  Session s;
  store_row(s.conn(), cls, key, doc, stored);
}

void insert(const ClassInfo& cls, const std::string& key, const std::string& doc,
            const value::Dict& stored, const std::string& what) {
  Session s;
  Conn& c = s.conn();
  insert_row(c, table(c, cls), key, doc, stored, what);
}

std::optional<Row> find(const ClassInfo& cls, const std::string& key) {
  Session s;
  Conn& c = s.conn();
  const Table& t = table(c, cls);
  Stmt st(c, t.find_sql, t.prepared.find);
  st.bind(1, key);
  if (!st.step(What("loading a ", cls.name()))) return std::nullopt;
  return Row{st.column_int(0), st.column_text(1)};
}

void rewrite(const ClassInfo& cls, int64_t seq, const std::string& key, const std::string& doc,
             const value::Dict& stored) {
  Session s;
  Conn& c = s.conn();
  const Table& t = table(c, cls);
  auto old = probe(c, t, t.probe_seq_sql, "", seq, What("updating a ", cls.name()));
  if (!old) throw value::RunTimeError("a stored " + cls.name() + " vanished while it was updated");
  write_changes(c, t, *old, key, doc, stored, What("updating a ", cls.name()));
}

bool erase(const ClassInfo& cls, const std::string& key) {
  Session s;
  Conn& c = s.conn();
  const Table& t = table(c, cls);
  Stmt st(c, t.erase_sql, t.prepared.erase);
  st.bind(1, key);
  st.step(What("deleting a ", cls.name()));
  return sqlite3_changes(c.handle) > 0;
}

namespace {

std::string select_sql(const Table& t, const Narrowing& n, std::vector<std::string>& params) {
  std::string where;
  auto add = [&](const std::string& cond, const std::string& p) {
    where += where.empty() ? " WHERE " : " AND ";
    params.push_back(p);
    where += cond + " ?" + std::to_string(params.size());
  };
  for (const auto& [f, text] : n.equal) {
    if (t.narrow.count(f) != 0) add(side_name(f) + " =", text);
  }
  for (const auto& r : n.ranges) {
    if (t.narrow.count(r.field) == 0) continue;
    add(side_name(r.field) + " >=", r.low);
    if (r.high) add(side_name(r.field) + " <", *r.high);
  }
  return "SELECT seq, doc FROM " + t.name + where + " ORDER BY seq";
}

}  // namespace

std::vector<Row> select(const ClassInfo& cls, const Narrowing& n) {
  Session s;
  Conn& c = s.conn();
  const Table& t = table(c, cls);
  std::vector<std::string> params;
  Stmt st(c, select_sql(t, n, params));
  for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i) + 1, params[i]);
  std::vector<Row> rows;
  while (st.step("querying " + cls.collection())) {
    rows.push_back(Row{st.column_int(0), st.column_text(1)});
  }
  return rows;
}

std::string query_plan(const ClassInfo& cls, const Narrowing& n) {
  Session s;
  Conn& c = s.conn();
  const Table& t = table(c, cls);
  // A plan is made from the schema the connection last read, and explaining reads no table: a
  // reading connection learns of an index the writing one made at its next read.
  exec(c.handle, "SELECT count(*) FROM sqlite_master", "reading the schema");
  std::vector<std::string> params;
  Stmt st(c, "EXPLAIN QUERY PLAN " + select_sql(t, n, params));
  for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i) + 1, params[i]);
  std::string plan;
  while (st.step("explaining a query")) plan += st.column_text(3) + "\n";
  return plan;
}

}  // namespace detail

namespace {

constexpr size_t kMaxParcels = 64;  // saves in one transaction
// Saves one thread stores for others in memory before it hands the work on: enough to keep
// SQLite's data in one processor's cache for a while, few enough that its own caller does not
// wait long. On a file it hands on after one batch (one flush), to a thread whose save waits:
// that one waits for the threads on their way (gather), where the thread that has just been
// told of its own save cannot.
constexpr int kMaxLead = 64;
constexpr auto kLinger = std::chrono::microseconds(50);

std::exception_ptr database_error(const std::string& what, const std::string& error) {
  return std::make_exception_ptr(
      value::RunTimeError("database error while " + what + ": " + error));
}

// On a file, moves the saves queued meanwhile into the batch, which the calling thread stores:
// they join its commit. When threads of the last batch are missing from this one, it waits for
// them until `linger_until` (set at the first wait, kLinger on): they were told of their last
// save a moment ago and are on their way, and one flush of the disk for all costs less than
// the wait. (Two threads that saved by turns took a flush each, and saved no faster than one.)
// True when it got more.
bool gather(Shared& s, std::vector<Parcel*>& batch,
            std::chrono::steady_clock::time_point& linger_until) {
  if (s.memory) return false;
  if (s.parcels.take(batch, kMaxParcels)) return true;
  if (batch.size() >= kMaxParcels || !s.parcels.awaits_more(batch, &t_waiter)) return false;
  if (linger_until == std::chrono::steady_clock::time_point()) {
    linger_until = std::chrono::steady_clock::now() + kLinger;
  }
  while (std::chrono::steady_clock::now() < linger_until) {
    for (int i = 0; i < 16; ++i) SpinningMutex::pause();
    if (s.parcels.take(batch, kMaxParcels)) return true;
  }
  return false;
}

// Stores queued saves in one transaction on the writing connection, which the calling thread
// holds, and those that join them (gather). A save that fails takes only itself away: a save of
// a table the connection knows is one statement, which SQLite takes back by itself when it
// fails; one that makes or changes its table runs in a savepoint.
void store_batch(Shared& s, Conn& c, std::vector<Parcel*>& batch) {
  std::string error;
  auto fail_rest = [&](size_t from, const std::exception_ptr& e) {
    for (size_t i = from; i < batch.size(); ++i) {
      if (!batch[i]->error) batch[i]->error = e;
    }
  };
  if (control(c, kBegin, error) != SQLITE_OK) {
    return fail_rest(0, database_error("starting a transaction", error));
  }
  c.depth = 1;
  std::chrono::steady_clock::time_point linger_until;
  for (size_t i = 0; i < batch.size() || gather(s, batch, linger_until); ++i) {
    Parcel& p = *batch[i];
    const bool guard = c.tables.count(p.cls) == 0;
    if (guard && control(c, kSavepoint, error) != SQLITE_OK) {
      p.error = database_error("starting a transaction", error);
      continue;
    }
    try {
      detail::store_row(c, *p.cls, *p.key, *p.doc, *p.stored);
      if (guard) control(c, kRelease, "storing a record");
      continue;
    } catch (...) {
      p.error = std::current_exception();
    }
    if (guard) {
      control_quietly(c, kRollbackTo);
      control_quietly(c, kRelease);
    }
    c.tables.clear();  // a rolled-back table creation must run again
    c.doomed = false;
    c.depth = 1;
    if (sqlite3_get_autocommit(c.handle) != 0) {
      // SQLite ended the whole transaction (a failure of the database itself, such as running
      // out of memory): the saves before this one went with it.
      auto lost = std::make_exception_ptr(
          value::RunTimeError("database error: the transaction was rolled back after a failure"));
      for (size_t j = 0; j < i; ++j) {
        if (!batch[j]->error) batch[j]->error = lost;
      }
      if (control(c, kBegin, error) != SQLITE_OK) {
        c.depth = 0;
        return fail_rest(i + 1, database_error("starting a transaction", error));
      }
    }
  }
  c.depth = 0;
  s.parcels.remember(batch);
  if (control(c, kCommit, error) != SQLITE_OK) {
    control_quietly(c, kRollback);
    c.tables.clear();
    fail_rest(0, database_error("committing", error));
  }
}

// Stores the oldest queued saves, the calling thread holding the writing connection.
void store_queue(Shared& s, std::vector<Parcel*>& batch) {
  if (!s.parcels.take(batch, kMaxParcels)) return;
  // The operation the thread is in (a load, say, or its own commit) makes way for the batch.
  const int depth = t_use.depth;
  Conn* const conn = t_use.conn;
  const bool lazy = t_use.lazy, writing = t_use.writing;
  try {
    Conn& c = writing_conn(s);
    t_use.depth = depth + 1;  // the steps inside never end the operation
    t_use.conn = &c;
    t_use.lazy = false;
    t_use.writing = !s.memory;
    store_batch(s, c, batch);
  } catch (...) {
    for (Parcel* p : batch) {
      if (!p->error) p->error = std::current_exception();
    }
  }
  t_use.depth = depth;
  t_use.conn = conn;
  t_use.lazy = lazy;
  t_use.writing = writing;
}

// Tells the threads of stored saves.
void tell(const std::vector<Parcel*>& batch) {
  for (Parcel* p : batch) {
    p->done.store(1);
    p->waiter->wake();
    p->done.store(2, std::memory_order_release);  // p may be gone from here on
  }
}

// Gives the writing connection back, storing the queued saves first: every thread that lets it
// go stores what waits, so a queued save never waits for nobody. When the queue outlasts
// kMaxLead, the thread of the oldest save is woken to take over.
//
// Why saves are queued rather than stored by their own threads: one transaction, and on a file
// one flush of the disk, serves the batch instead of each save. And in memory, where threads
// took turns on the connection, each turn dragged SQLite's working data into another
// processor's cache, and a save took nearly twice as long on eight threads as on one; one
// thread storing a batch keeps it in one cache.
void release_writer() noexcept {
  Shared& s = shared();
  [[gnu::tls_model("initial-exec")]] thread_local std::vector<Parcel*> batch;
  int stored = 0;
  for (;;) {
    batch.clear();
    if (!s.parcels.empty()) store_queue(s, batch);
    s.writer.unlock();
    tell(batch);  // after the unlock: waking a thread that sleeps takes a system call
    stored += static_cast<int>(batch.size());
    // A save queued while this thread held the connection is seen here, or its thread sees the
    // connection free (store_parcel).
    if (s.parcels.empty()) return;
    if (stored >= (s.memory ? kMaxLead : 1)) return s.parcels.wake_first();
    // Another thread holds the connection now: it stores them when it lets go.
    if (!s.writer.try_lock()) return;
  }
}

void begin_now() {
  Shared& s = shared();
  s.writer.lock();
  Conn* c = nullptr;
  try {
    c = &writing_conn(s);
    control(*c, kBegin, "starting a transaction");
  } catch (...) {
    release_writer();
    throw;
  }
  c->doomed = false;
  c->depth = 1;
  if (!t_use.memory) {
    t_use.writing = true;
    t_use.reading = t_use.conn;  // none: the transaction began the operation
  }
  t_use.conn = c;
  t_use.lazy = false;
  if (t_use.holds_save) {
    // Fails the step that began the transaction, which then rolls back at its end.
    t_use.holds_save = false;
    const Parcel& p = t_save;
    detail::store_row(*c, *p.cls, *p.key, *p.doc, *p.stored);
  }
}

void store_parcel() {
  Shared& s = shared();
  Parcel& p = t_save;
  t_use.holds_save = false;
  p.error = nullptr;
  p.done.store(0);
  p.waiter = &t_waiter;
  uint32_t seen = t_waiter.signal.load();
  s.parcels.push(&p);  // seen by the thread that lets the connection go, or it is free here
  for (int done; (done = p.done.load(std::memory_order_acquire)) != 2;) {
    if (done == 1) {
      SpinningMutex::pause();  // the storing thread is about to let go of this one's Waiter
    } else if (!s.parcels.empty() && s.writer.try_lock()) {
      release_writer();
    } else {
      seen = t_waiter.wait(seen);
    }
  }
  if (p.error) std::rethrow_exception(std::exchange(p.error, nullptr));
}

}  // namespace

}  // namespace zelq_engine
