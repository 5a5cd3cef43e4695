#pragma once
// The task database "data/tarvik.sqlite" of the application data directory: opening a connection,
// the schema, its two migrations and the verification every connection runs before it is used.
// Each store operation opens its own connection, uses it on one thread and drops it.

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
}

namespace tw::task_store {

// Where the task database lives: the running application's data directory, or a given folder
// (tools, benchmarks and tests that run without an application).
class StoreLocation {
 public:
  StoreLocation(const framework::AppHandle& app) : where_(app) {}  // NOLINT: implicit on purpose
  StoreLocation(std::filesystem::path app_data_dir) : where_(std::move(app_data_dir)) {}  // NOLINT
  // The application data directory; the error is the framework's text.
  Result<std::filesystem::path> app_data_dir() const;

 private:
  std::variant<framework::AppHandle, std::filesystem::path> where_;
};

// One open connection; not shared between threads. Dropping it rolls back an open transaction.
class Connection {
 public:
  explicit Connection(std::unique_ptr<SQLite::Database> db);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();
  SQLite::Database& db() const { return *db_; }

 private:
  std::unique_ptr<SQLite::Database> db_;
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
// busy timeout, foreign keys, write-ahead log.
Result<Connection> open_database(const StoreLocation& where);
// Opens a database file at an explicit path with the same preparation.
Result<Connection> open_database_file(const std::filesystem::path& file);
// Closes the idle connections that keep recently used databases' logs open between operations (they
// are reopened on the next operation). A process that forks calls it first: a connection must not
// cross a fork.
void close_idle_connections();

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
