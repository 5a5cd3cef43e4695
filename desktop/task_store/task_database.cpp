#include "desktop/task_store/detail/task_database.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "desktop/task_store/detail/sql_support.hpp"

namespace tw::task_store {

namespace fs = std::filesystem;
using detail::guarded;
using detail::Transaction;

namespace {

constexpr std::string_view kInitialSchema = R"sql(CREATE TABLE schema_metadata (
    version INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    checksum TEXT NOT NULL
);
CREATE TABLE project (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    workspace_path TEXT NOT NULL,
    base_prompt TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at TEXT
);
CREATE TABLE session (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    task_id TEXT,
    provider TEXT NOT NULL,
    workspace_path TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL,
    external_thread_id TEXT NOT NULL DEFAULT '',
    external_turn_id TEXT NOT NULL DEFAULT '',
    external_client_message_id TEXT NOT NULL DEFAULT '',
    external_url TEXT NOT NULL DEFAULT '',
    external_status TEXT NOT NULL DEFAULT '',
    last_error TEXT NOT NULL DEFAULT '',
    result_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (project_id) REFERENCES project(id),
    FOREIGN KEY (task_id) REFERENCES task(id)
);
CREATE TABLE task (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    title TEXT NOT NULL,
    prompt TEXT NOT NULL,
    status TEXT NOT NULL,
    current_session_id TEXT NOT NULL DEFAULT '',
    last_error TEXT NOT NULL DEFAULT '',
    result_json TEXT NOT NULL DEFAULT '{}',
    queued_at TEXT,
    started_at TEXT,
    finished_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (project_id) REFERENCES project(id)
);
CREATE TABLE task_event (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    from_status TEXT NOT NULL DEFAULT '',
    to_status TEXT NOT NULL DEFAULT '',
    message TEXT NOT NULL DEFAULT '',
    payload_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (task_id) REFERENCES task(id)
);
CREATE INDEX idx_project_workspace ON project(workspace_path);
CREATE INDEX idx_task_project_status ON task(project_id, status, created_at);
CREATE INDEX idx_task_current_session ON task(current_session_id);
CREATE INDEX idx_session_project_status ON session(project_id, provider, status, updated_at);
CREATE INDEX idx_session_external_thread ON session(provider, external_thread_id);
CREATE INDEX idx_task_event_task_time ON task_event(task_id, created_at);
)sql";

// Each connection is used by one thread only, so SQLite's own per-connection mutex is left out.
const int kOpenFlags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX;

Result<Connection> open_prepared_connection(const std::string& file, bool with_pragmas) {
  return guarded([&]() -> Result<Connection> {
    auto db = std::make_unique<SQLite::Database>(file, kOpenFlags, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db->getHandle(), 1);
    if (with_pragmas) {
      // `synchronous` stays at the library's FULL: every commit is on the disk when the operation
      // answers, so a power cut takes back nothing that a caller was told had been stored.
      db->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
    }
    return Connection(std::move(db));
  });
}

// The reference schema is built from the constant initial batch, so what it reads back is the same
// for the whole run: it is built once and kept, and only a failed build is tried again.
struct ReferenceSchema {
  std::vector<SchemaObject> objects;
  std::map<std::string, std::vector<ColumnDescription>> columns;  // by table name
};

Result<ReferenceSchema> build_reference_schema() {
  auto reference = open_prepared_connection(":memory:", false);
  if (!reference) return fail(std::move(reference).error());
  if (auto st = apply_initial_schema(*reference); !st) return fail(std::move(st).error());
  auto objects = read_schema_objects(*reference);
  if (!objects) return fail(std::move(objects).error());
  ReferenceSchema out;
  for (const auto& o : *objects) {
    if (o.type != "table") continue;
    auto columns = read_table_columns(*reference, o.name);
    if (!columns) return fail(std::move(columns).error());
    out.columns[o.name] = std::move(*columns);
  }
  out.objects = std::move(*objects);
  return out;
}

Result<std::shared_ptr<const ReferenceSchema>> reference_schema() {
  static std::mutex mutex;
  static std::shared_ptr<const ReferenceSchema> cached;
  std::lock_guard lock(mutex);
  if (!cached) {
    auto built = build_reference_schema();
    if (!built) return fail(std::move(built).error());
    cached = std::make_shared<const ReferenceSchema>(std::move(*built));
  }
  return cached;
}

// The logical comparison of schema_objects_are_logically_equivalent against the kept reference.
Result<bool> equivalent_to_reference(Connection& connection, const std::vector<SchemaObject>& objects,
                                     const ReferenceSchema& reference) {
  const auto& theirs_objects = reference.objects;
  if (objects.size() != theirs_objects.size()) return false;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].type != theirs_objects[i].type || objects[i].name != theirs_objects[i].name) return false;
  }
  auto by_name = [](const ColumnDescription& a, const ColumnDescription& b) { return a.name < b.name; };
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].type == "table") {
      auto mine = read_table_columns(connection, objects[i].name);
      if (!mine) return fail(std::move(mine).error());
      auto theirs = reference.columns.at(theirs_objects[i].name);
      if (mine->size() != theirs.size()) return false;
      std::stable_sort(mine->begin(), mine->end(), by_name);
      std::stable_sort(theirs.begin(), theirs.end(), by_name);
      if (*mine != theirs) return false;
    } else if (objects[i].sql != theirs_objects[i].sql) {
      return false;
    }
  }
  return true;
}

// Moves the version tag with a compare-and-set inside the migration's own transaction.
Status run_migration(Connection& connection, std::string_view alter, std::string_view from_tag, std::string_view to_tag,
                     CodedText mismatch) {
  return guarded([&]() -> Status {
    auto& db = connection.db();
    Transaction tx(connection, Transaction::Kind::deferred);
    db.exec(std::string(alter));
    SQLite::Statement st(db,
                         "UPDATE schema_metadata SET checksum = ?1 WHERE version = ?2 AND name = ?3 AND checksum = ?4");
    detail::bind_text(st, 1, to_tag);
    st.bind(2, static_cast<std::int64_t>(1));
    detail::bind_text(st, 3, texts::kSchemaName);
    detail::bind_text(st, 4, from_tag);
    if (detail::execute_changes(st) != 1) {
      tx.rollback();
      return fail(mismatch);
    }
    tx.commit();
    return {};
  });
}

}  // namespace

namespace detail {

WriterQueue::WriterQueue(SQLite::Database& db) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::timed_mutex>> registry;  // by file; never shrinks
  {
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[db.getFilename()];
    if (!slot) slot = std::make_unique<std::timed_mutex>();
    mutex_ = slot.get();
  }
  const auto start = std::chrono::steady_clock::now();
  if (!mutex_->try_lock_for(std::chrono::milliseconds(kBusyTimeoutMs))) {
    throw SQLite::Exception("database is locked", SQLITE_BUSY);
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  remaining_ms_ = static_cast<int>(std::clamp<std::int64_t>(kBusyTimeoutMs - waited, 1, kBusyTimeoutMs));
}

WriterQueue::~WriterQueue() { mutex_->unlock(); }

}  // namespace detail

Result<fs::path> StoreLocation::app_data_dir() const {
  if (const auto* dir = std::get_if<fs::path>(&where_)) return *dir;
  return std::get<framework::AppHandle>(where_).app_data_dir();
}

// Statements by their text. A statement is handed to one use at a time; `in_use` marks the one that
// is out. The write-ahead log's length after the connection's latest commit, as SQLite reports it.
struct Connection::StatementCache {
  struct Entry {
    std::unique_ptr<SQLite::Statement> statement;
    bool in_use = false;
  };
  std::map<std::string, Entry, std::less<>> by_sql;
  int log_frames = 0;
};

namespace {

// SQLite's own rule: a passive checkpoint once the log holds 1000 pages.
constexpr int kCheckpointFrames = 1000;

int note_log_frames(void* frames, sqlite3*, const char*, int n) {
  *static_cast<int*>(frames) = n;
  return SQLITE_OK;
}

}  // namespace

Connection::Connection(std::unique_ptr<SQLite::Database> db)
    : db_(std::move(db)), statements_(std::make_unique<StatementCache>()) {
  // The checkpoint that SQLite runs inside a commit is taken over by checkpoint_if_due, so that it
  // runs after the writer left the in-process queue instead of holding up the writers behind it.
  if (db_) sqlite3_wal_hook(db_->getHandle(), &note_log_frames, &statements_->log_frames);
}

void Connection::checkpoint_if_due() noexcept {
  if (!db_ || !statements_ || statements_->log_frames < kCheckpointFrames) return;
  statements_->log_frames = 0;
  // Passive: it copies what no reader still needs and never waits; a failure only leaves the log
  // longer until the next one, as with SQLite's own checkpoint.
  (void)sqlite3_wal_checkpoint_v2(db_->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}
Connection::Connection(Connection&& other) noexcept
    : db_(std::move(other.db_)), statements_(std::move(other.statements_)), write_refused_(other.write_refused_) {}
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release_database();
    db_ = std::move(other.db_);
    statements_ = std::move(other.statements_);
    write_refused_ = other.write_refused_;
  }
  return *this;
}

void Connection::note_failure(int result_code) noexcept {
  if ((result_code & 0xff) == SQLITE_READONLY) write_refused_ = true;
}

void Connection::note_latest_result() noexcept {
  if (db_) note_failure(sqlite3_extended_errcode(db_->getHandle()));
}

bool Connection::cannot_write() noexcept {
  note_latest_result();
  return write_refused_ || (db_ && sqlite3_db_readonly(db_->getHandle(), "main") == 1);
}
Connection::~Connection() { release_database(); }

void Connection::release_database() noexcept {
  // A connection dropped inside a transaction rolls it back before it closes; its statements are
  // finalised first, as the library requires.
  if (db_ && sqlite3_get_autocommit(db_->getHandle()) == 0) {
    sqlite3_exec(db_->getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  statements_.reset();
  db_.reset();
}

SQLite::Statement* Connection::acquire_statement(std::string_view sql) {
  if (!statements_) statements_ = std::make_unique<StatementCache>();
  auto it = statements_->by_sql.find(sql);
  if (it == statements_->by_sql.end()) {
    auto prepared = std::make_unique<SQLite::Statement>(*db_, std::string(sql));
    it = statements_->by_sql.emplace(std::string(sql), StatementCache::Entry{std::move(prepared), false}).first;
  } else if (it->second.in_use) {
    return nullptr;
  } else {
    it->second.statement->reset();
    it->second.statement->clearBindings();
  }
  it->second.in_use = true;
  return it->second.statement.get();
}

void Connection::release_statement(SQLite::Statement& statement) noexcept {
  (void)statement.tryReset();
  if (!statements_) return;
  auto it = statements_->by_sql.find(statement.getQuery());
  if (it != statements_->by_sql.end() && it->second.statement.get() == &statement) it->second.in_use = false;
}

std::string_view initial_schema_sql() { return kInitialSchema; }

std::string database_error(std::string_view library_text) {
  std::string out(texts::kDatabaseFailed);
  out += library_text;
  return out;
}

// ---- kept connections ---------------------------------------------------------------------------

namespace detail {

// A file's identity (device, inode). A kept connection holds its file open, so its inode cannot be
// given to another file while it lives: a different identity at the path means the file was replaced.
using FileIdentity = std::pair<std::uintmax_t, std::uintmax_t>;

std::optional<FileIdentity> file_identity(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino)};
}

struct PooledConnection {
  Connection connection;
  std::string file;
  FileIdentity identity;
  // The schema version at the last verification that passed; nothing while the connection has not
  // been verified (opened for the queue pre-check).
  std::optional<std::int64_t> verified_schema_version;
  // The data version at which the version record was last found current. It moves whenever another
  // connection (of this process or any other) commits, so a version row written elsewhere is seen.
  std::optional<std::int64_t> checked_data_version;
};

}  // namespace detail

namespace {

using detail::FileIdentity;
using detail::PooledConnection;

// Idle connections by database file, for the few files used most recently. Besides the open and
// the verification, a kept connection saves what a lone connection costs around every operation:
// rebuilding the log's shared index when it opens and checkpointing the log when it closes.
class ConnectionPool {
 public:
  // An idle connection to `file` as it is now, or nothing. Connections to a file that was replaced
  // or removed since are closed.
  std::unique_ptr<PooledConnection> take(const std::string& file, const std::optional<FileIdentity>& now) {
    std::vector<std::unique_ptr<PooledConnection>> stale;  // closed outside the lock
    std::unique_ptr<PooledConnection> out;
    {
      std::lock_guard lock(mutex_);
      auto it = find(file);
      if (it == files_.end()) return nullptr;
      if (!now || it->identity != *now) {
        stale = std::move(it->idle);
        files_.erase(it);
      } else {
        files_.splice(files_.begin(), files_, it);
        if (!it->idle.empty()) {
          out = std::move(it->idle.back());
          it->idle.pop_back();
        }
      }
    }
    return out;
  }

  void give_back(std::unique_ptr<PooledConnection> pooled) {
    if (detail::file_identity(pooled->file) != std::optional<FileIdentity>(pooled->identity)) return;
    std::vector<std::unique_ptr<PooledConnection>> stale;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        stale.push_back(std::move(pooled));
        return;
      }
      auto it = find(pooled->file);
      if (it == files_.end()) {
        files_.push_front({pooled->file, pooled->identity, {}});
        it = files_.begin();
      } else {
        files_.splice(files_.begin(), files_, it);
        if (it->identity != pooled->identity) {
          stale = std::move(it->idle);
          it->idle.clear();
          it->identity = pooled->identity;
        }
      }
      if (it->idle.size() < kMaxIdlePerFile) {
        it->idle.push_back(std::move(pooled));
      } else {
        stale.push_back(std::move(pooled));
      }
      while (files_.size() > kMaxFiles) {
        for (auto& c : files_.back().idle) stale.push_back(std::move(c));
        files_.pop_back();
      }
    }
  }

  void clear() {
    std::list<FilePool> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(files_);
    }
  }

  // Closes every idle connection and keeps none from now on; returns the files connections were
  // opened on.
  std::vector<std::string> close() {
    std::list<FilePool> all;
    std::vector<std::string> files;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      all.swap(files_);
      files = seen_;
    }
    return files;  // `all` closes its connections here, outside the lock
  }

  // Every file a connection was taken for, so that the exit also reaches one whose connections are
  // all out at that moment.
  void note_file(const std::string& file) {
    std::lock_guard lock(mutex_);
    if (std::find(seen_.begin(), seen_.end(), file) == seen_.end()) seen_.push_back(file);
  }

 private:
  // Enough for the dispatcher, its workers and monitors and the RPC worker threads writing at once;
  // a busier moment opens more and closes the extra ones as they are given back.
  static constexpr std::size_t kMaxIdlePerFile = 16;
  static constexpr std::size_t kMaxFiles = 4;

  struct FilePool {
    std::string file;
    FileIdentity identity;
    std::vector<std::unique_ptr<PooledConnection>> idle;
  };

  std::list<FilePool>::iterator find(const std::string& file) {
    return std::find_if(files_.begin(), files_.end(), [&](const FilePool& p) { return p.file == file; });
  }

  std::mutex mutex_;
  std::list<FilePool> files_;  // most recently used first
  bool closed_ = false;
  std::vector<std::string> seen_;
};

ConnectionPool& connection_pool() {
  static auto* pool = new ConnectionPool();  // never destroyed: detached threads may still use the store at exit
  return *pool;
}

Result<fs::path> database_file(const StoreLocation& where) {
  auto dir = where.app_data_dir();
  if (!dir) return fail(std::string(texts::kAppDataDirFailed) + dir.error().text);
  return *dir / kDataFolder / kDatabaseFile;
}

// Before a connection opens the file: the folder holds every task's prompt and pictures, so it and
// the database's files are the user's alone (an existing folder or file narrowed). A kept
// connection needs none of this again.
Status prepare_database_file(const fs::path& file) {
  if (auto made = files::prepare_private_database(file); !made) {
    return fail(std::string(texts::kCreateDataDirFailed) + made.error().text);
  }
  return {};
}

Result<std::int64_t> pragma_number(Connection& connection, const char* pragma) {
  return guarded([&]() -> Result<std::int64_t> {
    detail::Query st(connection, pragma);
    st->executeStep();
    return detail::int_column(*st, 0);
  });
}

// The version record as this application writes it: one row, version 1, its name, the current tag.
Result<bool> version_record_is_current(Connection& connection) {
  return guarded([&]() -> Result<bool> {
    detail::Query st(connection, "SELECT version, name, checksum FROM schema_metadata ORDER BY version");
    if (!st->executeStep()) return false;
    const bool current = detail::int_column(*st, 0) == 1 && detail::text_column(*st, 1) == texts::kSchemaName &&
                         detail::text_column(*st, 2) == texts::kTag003;
    return current && !st->executeStep();
  });
}

Result<detail::ConnectionLease> lease(const StoreLocation& where, bool verified) {
  auto file = database_file(where);
  if (!file) return fail(std::move(file).error());
  const std::string path = file->string();
  const bool kept = where.connections() == StoreLocation::Connections::kept;
  std::unique_ptr<PooledConnection> pooled;
  if (kept) {
    pooled = connection_pool().take(path, detail::file_identity(*file));
    if (!pooled) connection_pool().note_file(path);
  }
  if (!pooled) {
    if (auto prepared = prepare_database_file(*file); !prepared) return fail(std::move(prepared).error());
    auto opened = open_prepared_connection(path, true);
    if (!opened) return fail(std::move(opened).error());
    auto identity = detail::file_identity(*file);
    if (!identity) return fail(database_error(std::string("cannot stat ") + path));
    pooled = std::make_unique<PooledConnection>(
        PooledConnection{std::move(*opened), path, *identity, std::nullopt, std::nullopt});
  }
  if (verified) {
    // The version is read before the verification, so a change made while it runs (a migration of
    // its own included) counts as not verified and is verified by the next operation.
    auto version = pragma_number(pooled->connection, "PRAGMA schema_version");
    if (!version) return fail(std::move(version).error());
    auto data = pragma_number(pooled->connection, "PRAGMA data_version");
    if (!data) return fail(std::move(data).error());
    bool verify = pooled->verified_schema_version != *version;
    if (!verify && pooled->checked_data_version != *data) {
      // Rows changed elsewhere, the schema did not: only the version record can have moved. Anything
      // but the current record goes through the whole step, which names what is wrong.
      auto current = version_record_is_current(pooled->connection);
      if (!current) return fail(std::move(current).error());
      verify = !*current;
    }
    if (verify) {
      // A failed verification drops the connection: the next operation opens and verifies afresh,
      // and fails the same way until the file is fixed.
      if (auto st = initialize_database_schema(pooled->connection); !st) return fail(std::move(st).error());
      pooled->verified_schema_version = *version;
    }
    pooled->checked_data_version = *data;
  }
  detail::ConnectionLease out(std::move(pooled));
  if (!kept) out.discard();
  return out;
}

}  // namespace

namespace detail {

ConnectionLease::ConnectionLease(std::unique_ptr<PooledConnection> pooled) : pooled_(std::move(pooled)) {}
ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept
    : pooled_(std::move(other.pooled_)), discarded_(other.discarded_) {}
ConnectionLease::~ConnectionLease() {
  if (!pooled_ || discarded_) return;
  // A connection that cannot write stays so even once the file is writable again (SQLite keeps the
  // descriptor it opened read-only): it is closed, so that the next operation opens one afresh.
  if (pooled_->connection.cannot_write()) return;
  sqlite3* handle = pooled_->connection.db().getHandle();
  if (sqlite3_get_autocommit(handle) == 0) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  if (sqlite3_get_autocommit(handle) == 0) return;  // cannot be made clean: closed
  try {
    connection_pool().give_back(std::move(pooled_));
  } catch (const std::exception&) {
    // only a missed reuse; the connection closes with the lease
  }
}
Connection& ConnectionLease::connection() { return pooled_->connection; }

Result<ConnectionLease> lease_prepared_database(const StoreLocation& where) { return lease(where, true); }
Result<ConnectionLease> lease_database(const StoreLocation& where) { return lease(where, false); }

}  // namespace detail

void close_idle_connections() { connection_pool().clear(); }

void close_connections_for_exit() {
  for (const auto& file : connection_pool().close()) {
    // The last connection to close checkpoints the log by itself; one that an operation still holds
    // would keep it from doing so, so the log is copied into the database file explicitly as well.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, kBusyTimeoutMs);
      (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    sqlite3_close_v2(db);
  }
}

Result<Connection> open_database_file(const fs::path& file) {
  if (auto prepared = prepare_database_file(file); !prepared) return fail(std::move(prepared).error());
  return open_prepared_connection(file.string(), true);
}

Result<Connection> open_database(const StoreLocation& where) {
  auto file = database_file(where);
  if (!file) return fail(std::move(file).error());
  return open_database_file(*file);
}

Result<Connection> open_prepared_database(const StoreLocation& where) {
  auto connection = open_database(where);
  if (!connection) return connection;
  if (auto st = initialize_database_schema(*connection); !st) return fail(std::move(st).error());
  return connection;
}

Status apply_initial_schema(Connection& connection) {
  return guarded([&]() -> Status {
    auto& db = connection.db();
    Transaction tx(connection, Transaction::Kind::deferred);
    db.exec(std::string(kInitialSchema));
    SQLite::Statement st(db, "INSERT INTO schema_metadata (version, name, checksum) VALUES (1, ?1, ?2)");
    detail::bind_text(st, 1, texts::kSchemaName);
    detail::bind_text(st, 2, texts::kTag003);
    st.exec();
    tx.commit();
    return {};
  });
}

Status migrate_legacy_project_soft_delete(Connection& connection) {
  return run_migration(connection, "ALTER TABLE project ADD COLUMN deleted_at TEXT", texts::kTag001, texts::kTag002,
                       texts::kSoftDeleteMigrationMismatch);
}

Status migrate_legacy_project_base_prompt(Connection& connection) {
  return run_migration(connection, "ALTER TABLE project ADD COLUMN base_prompt TEXT NOT NULL DEFAULT ''",
                       texts::kTag002, texts::kTag003, texts::kBasePromptMigrationMismatch);
}

Result<std::vector<SchemaObject>> read_schema_objects(Connection& connection) {
  return guarded([&]() -> Result<std::vector<SchemaObject>> {
    SQLite::Statement st(connection.db(),
                         "SELECT type, name, COALESCE(sql, '') FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' "
                         "ORDER BY type, name");
    std::vector<SchemaObject> out;
    while (st.executeStep()) {
      out.push_back({detail::text_column(st, 0), detail::text_column(st, 1), detail::text_column(st, 2)});
    }
    return out;
  });
}

Result<std::vector<ColumnDescription>> read_table_columns(Connection& connection, std::string_view table) {
  return guarded([&]() -> Result<std::vector<ColumnDescription>> {
    std::string quoted = "\"";
    for (char c : table) {
      quoted += c;
      if (c == '"') quoted += '"';
    }
    quoted += '"';
    SQLite::Statement st(connection.db(), "PRAGMA table_info(" + quoted + ")");
    std::vector<ColumnDescription> out;
    while (st.executeStep()) {
      ColumnDescription c;
      c.name = detail::text_column(st, 1);
      c.type = detail::text_column(st, 2);
      c.not_null = detail::int_column(st, 3);
      if (!st.getColumn(4).isNull()) c.default_value = st.getColumn(4).getString();
      c.primary_key = detail::int_column(st, 5);
      out.push_back(std::move(c));
    }
    return out;
  });
}

Result<bool> schema_objects_are_logically_equivalent(Connection& connection, Connection& reference,
                                                     const std::vector<SchemaObject>& objects,
                                                     const std::vector<SchemaObject>& reference_objects) {
  if (objects.size() != reference_objects.size()) return false;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].type != reference_objects[i].type || objects[i].name != reference_objects[i].name) return false;
  }
  auto by_name = [](const ColumnDescription& a, const ColumnDescription& b) { return a.name < b.name; };
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].type == "table") {
      auto mine = read_table_columns(connection, objects[i].name);
      if (!mine) return fail(std::move(mine).error());
      auto theirs = read_table_columns(reference, reference_objects[i].name);
      if (!theirs) return fail(std::move(theirs).error());
      if (mine->size() != theirs->size()) return false;
      std::stable_sort(mine->begin(), mine->end(), by_name);
      std::stable_sort(theirs->begin(), theirs->end(), by_name);
      if (*mine != *theirs) return false;
    } else if (objects[i].sql != reference_objects[i].sql) {
      return false;
    }
  }
  return true;
}

Status verify_database_schema(Connection& connection) {
  auto objects = read_schema_objects(connection);
  if (!objects) return fail(std::move(objects).error());
  auto reference = reference_schema();
  if (!reference) return fail(std::move(reference).error());
  if (*objects == (*reference)->objects) return {};
  auto equivalent = equivalent_to_reference(connection, *objects, **reference);
  if (!equivalent) return fail(std::move(equivalent).error());
  if (!*equivalent) return fail(texts::kSchemaStructureInvalid);
  return {};
}

Status initialize_database_schema(Connection& connection) {
  auto objects = read_schema_objects(connection);
  if (!objects) return fail(std::move(objects).error());
  if (objects->empty()) {
    if (auto st = apply_initial_schema(connection); !st) return st;
  }
  objects = read_schema_objects(connection);
  if (!objects) return fail(std::move(objects).error());
  bool has_metadata = std::any_of(objects->begin(), objects->end(),
                                  [](const SchemaObject& o) { return o.name == "schema_metadata"; });
  if (!has_metadata) return fail(texts::kSchemaMetadataMissing);

  struct VersionRow {
    std::int64_t version;
    std::string name;
    std::string checksum;
  };
  auto rows = guarded([&]() -> Result<std::vector<VersionRow>> {
    SQLite::Statement st(connection.db(), "SELECT version, name, checksum FROM schema_metadata ORDER BY version");
    std::vector<VersionRow> out;
    while (st.executeStep()) {
      out.push_back({detail::int_column(st, 0), detail::text_column(st, 1), detail::text_column(st, 2)});
    }
    return out;
  });
  if (!rows) return fail(std::move(rows).error());
  for (const auto& r : *rows) {
    if (r.version > 1) return fail(texts::kSchemaVersionUnsupported);
  }
  if (rows->size() != 1 || (*rows)[0].version != 1 || (*rows)[0].name != texts::kSchemaName) {
    return fail(texts::kSchemaMetadataMismatch);
  }
  const std::string& tag = (*rows)[0].checksum;
  if (tag == texts::kTag003) {
    // current level
  } else if (tag == texts::kTag002) {
    if (auto st = migrate_legacy_project_base_prompt(connection); !st) return st;
  } else if (tag == texts::kTag001) {
    if (auto st = migrate_legacy_project_soft_delete(connection); !st) return st;
    if (auto st = migrate_legacy_project_base_prompt(connection); !st) return st;
  } else {
    return fail(texts::kSchemaMetadataMismatch);
  }
  return verify_database_schema(connection);
}

}  // namespace tw::task_store
