// The database behind every stored record: SQLite, in memory until the host opens a file.
//
//   zelq_engine::open_database("/var/lib/host/records.sqlite");  // the one call a host makes
//
// A file database runs in WAL mode with synchronous writes and a busy timeout, so a process may
// be killed at any moment without losing an acknowledged store, and two processes may share the
// file. Reads go through a read-only memory mapping of up to 1 GiB of the file. Every save, update,
// delete and knowledge version operation is one transaction.
//
// Threads: every operation may be called from any thread, and operations on different records
// store exactly what they would store one after the other. The database is process-wide. On a
// file, each thread reads through a connection of its own (opened at its first read with the
// settings above, closed when the thread ends), so reads run side by side; write transactions
// take turns on the process's one writing connection: one waits for another thread's to end on
// a lock inside the process, so that it never fails for being second, and for other processes in
// SQLite's busy timeout of 10 s. (One writing connection rather than one per thread: a
// connection drops its page cache whenever another one has written, which made saves from two
// threads slower than from one.) The in-memory database is one connection shared by all
// threads (faster than a shared-cache database with a connection per thread, for saves and
// loads alike: bench/engine_threads_bench.cpp); a thread holds it for one operation, or for a
// whole Transaction, while the others wait. A save (a transaction of its own) does not take the
// writing connection (the file's, or the in-memory one): it is queued, and the thread that has
// that connection stores the queue before it lets go, several saves in one transaction, on a
// file one flush of the disk for all of them. Each save still stands alone (one that fails
// takes only itself away, with its own error) and returns once the commit that holds it has
// returned, so durable; a commit that fails fails every save in it. Any other write transaction,
// a caller's Transaction among them (saves inside it are steps of it), holds the writing
// connection from its first step to its end. So a thread that holds a Transaction must not wait
// for another thread's operations: they may be waiting for it.
//
// A process that forks opens the database anew in the child after the parent has closed the file
// (open_database(":memory:")) and while no other thread works: SQLite connections must not cross
// a fork.
#pragma once

#include <string>

namespace zelq_engine {

// Opens (creating it when absent) the SQLite file at `path` and makes it the database of every
// record from now on; the database in use until then is closed (an in-memory one and its
// records are gone). The path is taken literally (no URI forms). ":memory:" or "" opens a fresh,
// empty in-memory database. value::RunTimeError when the file cannot be opened or is not a
// database (the database in use stays), or when the calling thread holds a Transaction.
//
// While other threads work: the new database is opened first; then open_database waits until
// every operation and Transaction running in other threads has ended (they finish on the old
// database), while operations that other threads begin meanwhile wait for it; it closes every
// thread's connection to the old database and returns. Every operation that begins after that,
// in any thread, uses the new database. Calls from two threads take turns.
void open_database(const std::string& path);

// The path given to open_database, or "" while the database is in memory.
std::string database_path();

// Groups the stores made while it lives into one transaction (committed by commit(), rolled
// back when destroyed without it), which begins at its first step. Transactions nest: only the
// outermost one commits. The record operations open their own, so hosts rarely need one; bulk
// loads do. A transaction belongs to the thread that began it: it holds the stores of that
// thread only, and is ended on that thread.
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
