// The database behind every stored record: SQLite, in memory until the host opens a file.
//
//   zelq_engine::open_database("/var/lib/host/records.sqlite");  // the one call a host makes
//
// A file database runs in WAL mode with synchronous writes and a busy timeout, so a process may
// be killed at any moment without losing an acknowledged store, and two processes may share the
// file. Reads go through a read-only memory mapping of up to 1 GiB of the file. Every save, update,
// delete and knowledge version operation is one transaction.
//
// The database is process-wide and used from the host's thread; nothing here is locked. A
// process that forks opens the database anew in the child after the parent has closed the file
// (open_database(":memory:")): SQLite connections must not cross a fork.
#pragma once

#include <string>

namespace zelq_engine {

// Opens (creating it when absent) the SQLite file at `path` and makes it the database of every
// record from now on; the database in use until then is closed (an in-memory one and its
// records are gone). The path is taken literally (no URI forms). ":memory:" or "" opens a fresh,
// empty in-memory database. value::RunTimeError when the file cannot be opened or is not a
// database.
void open_database(const std::string& path);

// The path given to open_database, or "" while the database is in memory.
std::string database_path();

// Groups the stores made while it lives into one transaction (committed by commit(), rolled
// back when destroyed without it). Transactions nest: only the outermost one commits. The
// record operations open their own, so hosts rarely need one; bulk loads do.
class Transaction {
 public:
  Transaction();
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  bool done_ = false;
};

}  // namespace zelq_engine
