// The SQLite connection, transactions and the tables of the collections.
#include <sqlite3.h>

#include <set>
#include <unordered_map>

#include "value/json.hpp"
#include "zelq_engine/store.hpp"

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
  std::string insert_sql, probe_key_sql, probe_seq_sql;
};

struct Db {
  sqlite3* handle = nullptr;
  std::string path;
  std::unordered_map<std::string, sqlite3_stmt*> statements;
  std::unordered_map<const ClassInfo*, Table> tables;
  int depth = 0;
  bool doomed = false;

  ~Db() { close(); }

  void close() {
    for (auto& [sql, st] : statements) sqlite3_finalize(st);
    statements.clear();
    tables.clear();
    if (handle != nullptr) sqlite3_close(handle);
    handle = nullptr;
    depth = 0;
    doomed = false;
  }
};

Db& db() {
  static Db d;
  return d;
}

[[noreturn]] void fail(sqlite3* h, int rc, const std::string& what) {
  std::string msg = "database error while " + what + ": " +
                    (h != nullptr ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
  if ((rc & 0xff) == SQLITE_CONSTRAINT) throw value::InvalidValue(msg);
  throw value::RunTimeError(msg);
}

void exec(sqlite3* h, const std::string& sql, const std::string& what) {
  int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(h, rc, what);
}

void open_handle(Db& d, const std::string& path) {
  bool memory = path.empty() || path == ":memory:";
  std::string file = memory ? ":memory:" : path;
  // A path is a path: keep a "file:" prefix from being read as a URI by builds that enable them.
  if (!memory && file.rfind("file:", 0) == 0) file = "./" + file;
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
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
  d.handle = h;
  d.path = memory ? "" : path;
}

sqlite3* handle() {
  Db& d = db();
  if (d.handle == nullptr) open_handle(d, "");
  return d.handle;
}

// A cached statement, reset and unbound when the use ends.
class Stmt {
 public:
  explicit Stmt(const std::string& sql) {
    Db& d = db();
    sqlite3* h = handle();
    auto it = d.statements.find(sql);
    if (it == d.statements.end()) {
      sqlite3_stmt* st = nullptr;
      int rc = sqlite3_prepare_v3(h, sql.c_str(), static_cast<int>(sql.size()),
                                  SQLITE_PREPARE_PERSISTENT, &st, nullptr);
      if (rc != SQLITE_OK) fail(h, rc, "preparing a statement");
      it = d.statements.emplace(sql, st).first;
    }
    st_ = it->second;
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
  bool step(const std::string& what) {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db().handle, rc, what);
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
    if (rc != SQLITE_OK) fail(db().handle, rc, "binding a value");
  }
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

const Table& table(const ClassInfo& cls) {
  Db& d = db();
  sqlite3* h = handle();
  auto it = d.tables.find(&cls);
  if (it != d.tables.end()) return it->second;
  if (!cls.is_document() || cls.collection().empty()) {
    throw value::TypeError("records of " + cls.name() + " are not stored by themselves");
  }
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
    Stmt st("PRAGMA table_info(" + t.name + ")");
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
  for (const auto& c : columns) {
    if (c.rfind("c_", 0) != 0) continue;
    std::string f = c.substr(2);
    const auto* field = cls.field(f);
    if (field != nullptr && field->kind() == zelq_fields::FieldKind::String &&
        t.side_set.insert(f).second) {
      t.side.push_back(f);
    }
  }
  if (!added.empty()) {
    // Declarations of the collection known before now write without the new columns.
    for (auto it = d.tables.begin(); it != d.tables.end();) {
      it = it->second.name == t.name ? d.tables.erase(it) : std::next(it);
    }
  }
  if (!added.empty()) {
    // Records stored before the column existed get their values now.
    std::vector<std::pair<int64_t, std::string>> rows;
    {
      Stmt st("SELECT seq, doc FROM " + t.name);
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
      Stmt st(sql);
      bind_side(st, 1, added, parsed.is_dict() ? parsed.as_dict() : value::Dict());
      st.bind(static_cast<int>(added.size()) + 1, seq);
      st.step("filling a new column of " + cls.collection());
    }
  }
  create_index(h, t, cls.collection(), cls.key_fields());
  for (const auto& ix : cls.indexes()) create_index(h, t, cls.collection(), ix);
  tx.commit();

  std::string cols = "key, doc", params = "?1, ?2", probe = "SELECT seq, key";
  for (size_t i = 0; i < t.side.size(); ++i) {
    std::string c = side_name(t.side[i]);
    std::string p = "?";  // built in steps: g++ 12 -O3 misreads "?" + std::string as overlapping
    p += std::to_string(i + 3);
    cols += ", " + c;
    params += ", " + p;
    probe += ", " + c;
  }
  t.insert_sql = "INSERT INTO " + t.name + " (" + cols + ") VALUES (" + params + ")";
  t.probe_key_sql = probe + " FROM " + t.name + " WHERE key = ?1";
  t.probe_seq_sql = probe + " FROM " + t.name + " WHERE seq = ?1";
  return d.tables.emplace(&cls, std::move(t)).first->second;
}

}  // namespace

void open_database(const std::string& path) {
  Db& d = db();
  if (d.depth > 0) throw value::RunTimeError("open_database inside a transaction");
  Db fresh;
  open_handle(fresh, path);
  d.close();
  d.handle = fresh.handle;
  d.path = fresh.path;
  fresh.handle = nullptr;
}

std::string database_path() {
  return db().path;
}

Transaction::Transaction() {
  Db& d = db();
  sqlite3* h = handle();
  if (d.depth == 0) {
    exec(h, "BEGIN IMMEDIATE", "starting a transaction");
    d.doomed = false;
  }
  ++d.depth;
}

Transaction::~Transaction() {
  if (done_) return;
  Db& d = db();
  if (--d.depth == 0) {
    sqlite3_exec(d.handle, "ROLLBACK", nullptr, nullptr, nullptr);
    d.tables.clear();  // a rolled-back table creation must run again
  } else {
    d.doomed = true;
  }
}

void Transaction::commit() {
  if (done_) throw value::RunTimeError("transaction committed twice");
  done_ = true;
  Db& d = db();
  if (--d.depth > 0) return;
  if (d.doomed) {
    sqlite3_exec(d.handle, "ROLLBACK", nullptr, nullptr, nullptr);
    d.tables.clear();
    throw value::RunTimeError("transaction rolled back: a step inside it failed");
  }
  int rc = sqlite3_exec(d.handle, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(d.handle);
    sqlite3_exec(d.handle, "ROLLBACK", nullptr, nullptr, nullptr);
    d.tables.clear();
    throw value::RunTimeError("database error while committing: " + msg);
  }
}

namespace detail {

bool has_side_column(const ClassInfo& cls, const std::string& field) {
  return table(cls).narrow.count(field) != 0;
}

namespace {

// What a stored row holds besides its document.
struct Probe {
  int64_t seq = 0;
  std::string key;
  std::vector<std::optional<std::string>> side;
};

std::optional<Probe> probe(const Table& t, const std::string& sql, const std::string& key,
                           std::optional<int64_t> seq, const std::string& what) {
  Stmt st(sql);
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
void write_changes(const Table& t, const Probe& old, const std::string& key, const std::string& doc,
                   const value::Dict& stored, const std::string& what) {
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
  Stmt st(sql);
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

void upsert(const ClassInfo& cls, const std::string& key, const std::string& doc,
            const value::Dict& stored) {
  const Table& t = table(cls);
  // The callers hold a write transaction, so nothing comes between the probe and the write.
  if (auto old = probe(t, t.probe_key_sql, key, std::nullopt, "storing a " + cls.name())) {
    write_changes(t, *old, key, doc, stored, "storing a " + cls.name());
    return;
  }
  insert(cls, key, doc, stored, "storing a " + cls.name());
}

void insert(const ClassInfo& cls, const std::string& key, const std::string& doc,
            const value::Dict& stored, const std::string& what) {
  const Table& t = table(cls);
  Stmt st(t.insert_sql);
  st.bind(1, key);
  st.bind(2, doc);
  bind_side(st, 3, t.side, stored);
  st.step(what);
}

std::optional<Row> find(const ClassInfo& cls, const std::string& key) {
  const Table& t = table(cls);
  Stmt st("SELECT seq, doc FROM " + t.name + " WHERE key = ?1");
  st.bind(1, key);
  if (!st.step("loading a " + cls.name())) return std::nullopt;
  return Row{st.column_int(0), st.column_text(1)};
}

void rewrite(const ClassInfo& cls, int64_t seq, const std::string& key, const std::string& doc,
             const value::Dict& stored) {
  const Table& t = table(cls);
  auto old = probe(t, t.probe_seq_sql, "", seq, "updating a " + cls.name());
  if (!old) throw value::RunTimeError("a stored " + cls.name() + " vanished while it was updated");
  write_changes(t, *old, key, doc, stored, "updating a " + cls.name());
}

bool erase(const ClassInfo& cls, const std::string& key) {
  const Table& t = table(cls);
  Stmt st("DELETE FROM " + t.name + " WHERE key = ?1");
  st.bind(1, key);
  st.step("deleting a " + cls.name());
  return sqlite3_changes(db().handle) > 0;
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
  const Table& t = table(cls);
  std::vector<std::string> params;
  Stmt st(select_sql(t, n, params));
  for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i) + 1, params[i]);
  std::vector<Row> rows;
  while (st.step("querying " + cls.collection())) {
    rows.push_back(Row{st.column_int(0), st.column_text(1)});
  }
  return rows;
}

std::string query_plan(const ClassInfo& cls, const Narrowing& n) {
  const Table& t = table(cls);
  std::vector<std::string> params;
  Stmt st("EXPLAIN QUERY PLAN " + select_sql(t, n, params));
  for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i) + 1, params[i]);
  std::string plan;
  while (st.step("explaining a query")) plan += st.column_text(3) + "\n";
  return plan;
}

}  // namespace detail

}  // namespace zelq_engine
