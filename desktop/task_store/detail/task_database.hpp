#pragma once
// The task database "data/tarvik.sqlite" of the application data directory: opening a connection,
// the schema, its two migrations and the verification every connection runs before it is used.
// A store operation uses one connection on its own thread; between operations the store keeps the
// connection for the next one (see ConnectionLease in sql_support.hpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace SQLite {
class Database;
class Statement;
}

namespace tw::task_store {

// Where the task database lives: the running application's data directory, or a given folder
// (tools, benchmarks and tests that run without an application).
class StoreLocation {
 public:
  // Operations keep their connections between calls (verified again whenever the schema version
  // moves); `fresh_per_operation` opens and verifies one for every operation and closes it after,
  // the reference that measurements compare against.
  enum class Connections { kept, fresh_per_operation };

  StoreLocation(const framework::AppHandle& app) : where_(app) {}  // NOLINT: implicit on purpose
  StoreLocation(std::filesystem::path app_data_dir) : where_(std::move(app_data_dir)) {}  // NOLINT
  // The application data directory; the error is the framework's text.
  Result<std::filesystem::path> app_data_dir() const;

  StoreLocation with_connections(Connections connections) const {
    StoreLocation out = *this;
    out.connections_ = connections;
    return out;
  }
  Connections connections() const { return connections_; }

 private:
  std::variant<framework::AppHandle, std::filesystem::path> where_;
  Connections connections_ = Connections::kept;
};

// One open connection; used by one thread at a time. Dropping it rolls back an open transaction.
// It keeps the statements prepared on it, so that an operation that runs again on the same
// connection does not compile its statements again.
class Connection {
 public:
  explicit Connection(std::unique_ptr<SQLite::Database> db);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();
  SQLite::Database& db() const { return *db_; }

  // The kept statement for `sql`, reset and with its parameters cleared; nothing when that
  // statement is in use already (a statement run again inside its own row loop), in which case the
  // caller prepares one of its own. Release it with `release_statement`.
  SQLite::Statement* acquire_statement(std::string_view sql);
  void release_statement(SQLite::Statement& statement) noexcept;

  // Runs the log checkpoint that the connection's commits made due. Called once a commit has
  // released the writers' queue.
  void checkpoint_if_due() noexcept;

  // Notes a failure of the library (its result code) on the connection. One of the read-only
  // refusals (the SQLITE_READONLY family) means the connection cannot write its file.
  void note_failure(int result_code) noexcept;
  // Notes the library's latest result on the connection, before a rollback would replace it.
  void note_latest_result() noexcept;
  // Whether the connection cannot write its file: it holds the file read-only (opened while the file
  // or its volume was read-only, in which case SQLite opens it for reading only) or it met a
  // read-only refusal. It stays so until it is closed, whatever becomes of the file.
  bool cannot_write() noexcept;

 private:
  struct StatementCache;
  void release_database() noexcept;
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<StatementCache> statements_;  // finalised before the database closes
  bool write_refused_ = false;
};

inline constexpr std::string_view kDataFolder = "data";
inline constexpr std::string_view kDatabaseFile = "tarvik.sqlite";
inline constexpr int kBusyTimeoutMs = 5000;

// (type, name, statement text) as sqlite_schema lists them.
struct SchemaObject {
  std::string type;
  std::string name;
  std::string sql;
  bool operator==(const SchemaObject&) const = default;
};

// One row of the table information pragma (the column position is not read).
struct ColumnDescription {
  std::string name;
  std::string type;
  std::int64_t not_null = 0;
  std::optional<std::string> default_value;
  std::int64_t primary_key = 0;
  bool operator==(const ColumnDescription&) const = default;
};

// The initial schema batch: five tables and six indexes.
std::string_view initial_schema_sql();

// "任务管理数据库操作失败：" + the library's text.
std::string database_error(std::string_view library_text);

// Opens (creating when missing) the database and prepares the connection: extended result codes,
// busy timeout, foreign keys, write-ahead log. The folder "data" is made 0700 and the database file
// 0600 (SQLite gives its log and shared-memory files the database file's mode); when they exist
// already, group and other access to them and to the log, shared-memory and journal files is taken
// away first.
Result<Connection> open_database(const StoreLocation& where);
// Opens a database file at an explicit path with the same preparation, the file modes included.
Result<Connection> open_database_file(const std::filesystem::path& file);
// Closes the connections that the store's operations keep between calls (they are opened again,
// and verified, by the next operation). A process that forks calls it first: a connection must not
// cross a fork.
void close_idle_connections();
// At a clean exit: closes the kept connections, keeps none from then on (an operation still running
// closes its connection when it ends) and checkpoints each database's log into its file, so that
// the file alone holds every committed row.
void close_connections_for_exit();

// Creates the schema in an empty database, checks the version record, runs the due migrations and
// verifies the result. Run right after opening.
Status initialize_database_schema(Connection& connection);
// open_database + initialize_database_schema: what every operation but the queue pre-check uses.
Result<Connection> open_prepared_database(const StoreLocation& where);

Status apply_initial_schema(Connection& connection);
Status migrate_legacy_project_soft_delete(Connection& connection);
Status migrate_legacy_project_base_prompt(Connection& connection);
Result<std::vector<SchemaObject>> read_schema_objects(Connection& connection);
Result<std::vector<ColumnDescription>> read_table_columns(Connection& connection, std::string_view table);
Result<bool> schema_objects_are_logically_equivalent(Connection& connection, Connection& reference,
                                                     const std::vector<SchemaObject>& objects,
                                                     const std::vector<SchemaObject>& reference_objects);
// Compares the database's schema with the reference built from the initial batch.
Status verify_database_schema(Connection& connection);

}  // namespace tw::task_store
