#pragma once
// Internal to the task store: the one place where SQLiteCpp exceptions become result values, the
// immediate-transaction guard, kept statements and connections, and typed column reads.

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.hpp"
#include "desktop/task_store/detail/task_database.hpp"
#include "desktop/task_store/detail/task_texts.hpp"

namespace tw::task_store::detail {

// Runs `body`, which may throw SQLiteCpp's (or the standard library's) exceptions, and turns any of
// them into the database failure message. `body` returns a Result or Status itself.
template <class F>
auto guarded(F&& body) -> std::invoke_result_t<F> {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(database_error(e.what()));
  }
}

// A failure raised inside a guarded body that already carries its final user text.
struct Refusal {
  std::string text;
};

// The writers of one database file inside this process queue here before they ask SQLite for its
// write lock. SQLite's busy handler polls with sleeps of up to 100 ms, so several threads contending
// for the lock would spend most of their time asleep while it is free; here the next writer starts
// as soon as the previous one ends. The wait counts against the busy timeout, and SQLite's own lock
// still orders this process against others.
//
// The wait is a hand-off between threads, not a poll: it ends when the previous writer lets go, and
// what is left of the busy timeout then goes to SQLite's own busy handler, which sleeps in real time.
// Neither could be shortened by a fake clock, so the queue measures its wait on the steady clock.
class WriterQueue {
 public:
  // Holds the queue of `db`'s file; throws the library's "database is locked" when the busy timeout
  // passes first.
  explicit WriterQueue(SQLite::Database& db);
  WriterQueue(const WriterQueue&) = delete;
  WriterQueue& operator=(const WriterQueue&) = delete;
  ~WriterQueue();
  // What is left of the busy timeout after the wait in the queue; at least 1 ms.
  int remaining_busy_timeout_ms() const { return remaining_ms_; }

 private:
  std::timed_mutex* mutex_;
  int remaining_ms_ = kBusyTimeoutMs;
};

// "BEGIN IMMEDIATE" (or deferred for the schema steps and consistent reads) ... "COMMIT"; anything
// else rolls back, and "ROLLBACK" is sent only while a transaction is still open on the connection.
class Transaction {
 public:
  enum class Kind { deferred, immediate };
  Transaction(Connection& connection, Kind kind) : connection_(connection), db_(connection.db()) {
    try {
      if (kind == Kind::immediate) {
        queue_.emplace(db_);
        begin_immediate(queue_->remaining_busy_timeout_ms());
      } else {
        db_.exec("BEGIN DEFERRED");
      }
    } catch (const SQLite::Exception& e) {
      connection_.note_failure(e.getErrorCode());  // a read-only file refuses the write lock here
      throw;
    }
    open_ = true;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }
  void commit() {
    db_.exec("COMMIT");
    open_ = false;
    queue_.reset();
    connection_.checkpoint_if_due();
  }
  void rollback() noexcept {
    if (open_) {
      open_ = false;
      // The failure that ends the transaction, if any, is still the connection's latest result.
      connection_.note_latest_result();
      if (sqlite3_get_autocommit(db_.getHandle()) == 0) {
        sqlite3_exec(db_.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
    queue_.reset();
  }

 private:
  // Only this BEGIN waits with what the queue left of the busy timeout; the connection gets its
  // whole busy timeout back as soon as it returns, for whatever it runs later.
  void begin_immediate(int busy_timeout_ms) {
    struct Restore {
      sqlite3* handle;
      ~Restore() { sqlite3_busy_timeout(handle, kBusyTimeoutMs); }
    } restore{db_.getHandle()};
    sqlite3_busy_timeout(db_.getHandle(), busy_timeout_ms);
    db_.exec("BEGIN IMMEDIATE");
  }

  Connection& connection_;
  SQLite::Database& db_;
  std::optional<WriterQueue> queue_;
  bool open_ = false;
};

// A statement kept by the connection, for one use: reset and unbound when taken, reset again when
// the use ends so that a finished read keeps no snapshot open. A statement that is in use already
// (the same text run inside its own row loop) is prepared afresh for this use.
class Query {
 public:
  Query(Connection& connection, std::string_view sql)
      : connection_(connection), kept_(connection.acquire_statement(sql)) {
    if (kept_ == nullptr) own_.emplace(connection.db(), std::string(sql));
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() {
    if (kept_ != nullptr) connection_.release_statement(*kept_);
  }
  SQLite::Statement& operator*() { return kept_ != nullptr ? *kept_ : *own_; }
  SQLite::Statement* operator->() { return &**this; }

 private:
  Connection& connection_;
  SQLite::Statement* kept_;
  std::optional<SQLite::Statement> own_;
};

// A connection lent to one store operation by the pool of its database file. The pool keeps
// connections between operations, so that an operation pays neither for opening one nor for a
// whole verification: a kept connection was verified when it was opened and is verified again
// whenever the database's schema version moved since. Dropping the lease gives the connection
// back (rolling back a transaction left open), unless it was discarded or its file was replaced.
struct PooledConnection;
class ConnectionLease {
 public:
  explicit ConnectionLease(std::unique_ptr<PooledConnection> pooled);
  ConnectionLease(ConnectionLease&&) noexcept;
  ConnectionLease& operator=(ConnectionLease&&) = delete;
  ~ConnectionLease();
  Connection& connection();
  // The connection is closed when the lease ends instead of being kept.
  void discard() noexcept { discarded_ = true; }

 private:
  std::unique_ptr<PooledConnection> pooled_;
  bool discarded_ = false;
};

// open_database + initialize_database_schema, on a kept connection where there is one.
Result<ConnectionLease> lease_prepared_database(const StoreLocation& where);
// open_database only (the queue pre-check skips the schema step).
Result<ConnectionLease> lease_database(const StoreLocation& where);

// A text column that must not be NULL; a NULL is a read error, as with any other wrong type.
// A text column as SQLite holds it, valid until the statement moves on; NULL fails as in
// text_column.
inline std::string_view text_view(const SQLite::Statement& st, int index) {
  SQLite::Column c = st.getColumn(index);
  if (c.isNull()) {
    throw std::runtime_error("Invalid column type Null at index: " + std::to_string(index) + ", name: " +
                             st.getColumnName(index));
  }
  const char* text = c.getText();
  return {text, static_cast<std::size_t>(c.getBytes())};
}

inline std::string text_column(const SQLite::Statement& st, int index) {
  SQLite::Column c = st.getColumn(index);
  if (c.isNull()) {
    throw std::runtime_error("Invalid column type Null at index: " + std::to_string(index) + ", name: " +
                             st.getColumnName(index));
  }
  return c.getString();
}

inline std::int64_t int_column(const SQLite::Statement& st, int index) {
  SQLite::Column c = st.getColumn(index);
  if (c.getType() != SQLITE_INTEGER) {
    throw std::runtime_error("Invalid column type at index: " + std::to_string(index) + ", name: " +
                             st.getColumnName(index));
  }
  return c.getInt64();
}

inline void bind_text(SQLite::Statement& st, int index, std::string_view value) {
  st.bind(index, std::string(value));  // copied: the view may not outlive the statement
}

// Runs a changing statement with its text parameters (?1, ?2, ... in order) and gives the number of
// changed rows: the count a compare-and-set decides on.
inline int changed_rows(Connection& connection, std::string_view sql, std::initializer_list<std::string_view> params) {
  Query st(connection, sql);
  int index = 1;
  for (std::string_view p : params) bind_text(*st, index++, p);
  return st->exec();
}

// Runs a statement that returns no rows and gives the number of changed rows.
inline int execute_changes(SQLite::Statement& st) { return st.exec(); }

}  // namespace tw::task_store::detail
