#pragma once
// Internal to the task store: the one place where SQLiteCpp exceptions become result values, the
// immediate-transaction guard, and typed column reads.

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.hpp"
#include "desktop/task_store/task_database.hpp"
#include "desktop/task_store/task_texts.hpp"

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
class WriterQueue {
 public:
  // Holds the queue of `db`'s file; throws the library's "database is locked" when the busy timeout
  // passes first.
  explicit WriterQueue(SQLite::Database& db);
  WriterQueue(const WriterQueue&) = delete;
  WriterQueue& operator=(const WriterQueue&) = delete;
  ~WriterQueue();

 private:
  std::timed_mutex* mutex_;
};

// "BEGIN IMMEDIATE" (or deferred for the schema steps) ... "COMMIT"; anything else rolls back, and
// "ROLLBACK" is sent only while a transaction is still open on the connection.
class Transaction {
 public:
  enum class Kind { deferred, immediate };
  Transaction(SQLite::Database& db, Kind kind) : db_(db) {
    if (kind == Kind::immediate) queue_.emplace(db_);
    db_.exec(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    open_ = true;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }
  void commit() {
    db_.exec("COMMIT");
    open_ = false;
    queue_.reset();
  }
  void rollback() noexcept {
    if (open_) {
      open_ = false;
      if (sqlite3_get_autocommit(db_.getHandle()) == 0) {
        sqlite3_exec(db_.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
    queue_.reset();
  }

 private:
  SQLite::Database& db_;
  std::optional<WriterQueue> queue_;
  bool open_ = false;
};

// A text column that must not be NULL; a NULL is a read error, as with any other wrong type.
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

// Runs a statement that returns no rows and gives the number of changed rows.
inline int execute_changes(SQLite::Statement& st) { return st.exec(); }

}  // namespace tw::task_store::detail
