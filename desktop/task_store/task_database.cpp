#include "desktop/task_store/task_database.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <list>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "desktop/task_store/sql_support.hpp"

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
      // In write-ahead-log mode a commit at NORMAL is atomic and survives a crash of the process; only
      // a power loss can take back the latest commits. The one write whose loss could repeat a
      // submission raises its own connection to FULL (mark_task_submission_started).
      db->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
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
Status run_migration(Connection& connection, std::string_view alter, std::string_view from_tag,
                     std::string_view to_tag, std::string_view mismatch_text) {
  return guarded([&]() -> Status {
    auto& db = connection.db();
    Transaction tx(db, Transaction::Kind::deferred);
    db.exec(std::string(alter));
    SQLite::Statement st(db,
                         "UPDATE schema_metadata SET checksum = ?1 WHERE version = ?2 AND name = ?3 AND checksum = ?4");
    detail::bind_text(st, 1, to_tag);
    st.bind(2, static_cast<std::int64_t>(1));
    detail::bind_text(st, 3, texts::kSchemaName);
    detail::bind_text(st, 4, from_tag);
    if (detail::execute_changes(st) != 1) {
      tx.rollback();
      return fail(std::string(mismatch_text));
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
  db.setBusyTimeout(std::max<int>(1, kBusyTimeoutMs - static_cast<int>(waited)));
}

WriterQueue::~WriterQueue() { mutex_->unlock(); }

}  // namespace detail

Result<fs::path> StoreLocation::app_data_dir() const {
  if (const auto* dir = std::get_if<fs::path>(&where_)) return *dir;
  return std::get<framework::AppHandle>(where_).app_data_dir();
}

Connection::Connection(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() {
  // A connection dropped inside a transaction rolls it back before it closes.
  if (db_ && sqlite3_get_autocommit(db_->getHandle()) == 0) {
    sqlite3_exec(db_->getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

std::string_view initial_schema_sql() { return kInitialSchema; }

std::string database_error(std::string_view library_text) {
  std::string out(texts::kDatabaseFailed);
  out += library_text;
  return out;
}

namespace {

// One idle connection per recently used database file keeps the log's shared index open between
// operations. Without it every operation's connection is the only one: it must rebuild the index
// from the whole log when it opens and checkpoint the log into the database when it closes, which
// costs more than the operation itself. The keeper runs no statement after its first read and holds
// no lock between operations; the operations still open and drop their own connections.
class LogKeepers {
 public:
  void touch(const fs::path& file) {
    std::error_code ec;
    auto id = identity(file, ec);
    if (ec) return;
    std::lock_guard lock(mutex_);
    for (auto it = keepers_.begin(); it != keepers_.end(); ++it) {
      if (it->path != file.string()) continue;
      if (it->id == id) {
        keepers_.splice(keepers_.begin(), keepers_, it);
        return;
      }
      keepers_.erase(it);  // the file was replaced: keep the new one
      break;
    }
    try {
      auto db = std::make_unique<SQLite::Database>(file.string(), kOpenFlags, kBusyTimeoutMs);
      db->exec("SELECT COUNT(*) FROM sqlite_schema");
      keepers_.push_front({file.string(), id, std::move(db)});
    } catch (const std::exception&) {
      return;  // only a missed speed-up
    }
    while (keepers_.size() > kMaxKeepers) keepers_.pop_back();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    keepers_.clear();
  }

 private:
  static constexpr std::size_t kMaxKeepers = 4;
  static std::pair<std::uintmax_t, std::uintmax_t> identity(const fs::path& file, std::error_code& ec) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      ec = std::error_code(errno, std::generic_category());
      return {};
    }
    return {static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino)};
  }
  struct Keeper {
    std::string path;
    std::pair<std::uintmax_t, std::uintmax_t> id;
    std::unique_ptr<SQLite::Database> db;
  };
  std::mutex mutex_;
  std::list<Keeper> keepers_;
};

LogKeepers& log_keepers() {
  static auto* keepers = new LogKeepers();  // never destroyed: detached threads may still open databases at exit
  return *keepers;
}

}  // namespace

void close_idle_connections() { log_keepers().clear(); }

Result<Connection> open_database_file(const fs::path& file) {
  auto connection = open_prepared_connection(file.string(), true);
  if (connection) log_keepers().touch(file);
  return connection;
}

Result<Connection> open_database(const StoreLocation& where) {
  auto dir = where.app_data_dir();
  if (!dir) return fail(std::string(texts::kAppDataDirFailed) + dir.error().text);
  fs::path folder = *dir / kDataFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(std::string(texts::kCreateDataDirFailed) + ec.message());
  return open_database_file(folder / kDatabaseFile);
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
    Transaction tx(db, Transaction::Kind::deferred);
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
  if (!*equivalent) return fail(std::string(texts::kSchemaStructureInvalid));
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
  if (!has_metadata) return fail(std::string(texts::kSchemaMetadataMissing));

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
    if (r.version > 1) return fail(std::string(texts::kSchemaVersionUnsupported));
  }
  if (rows->size() != 1 || (*rows)[0].version != 1 || (*rows)[0].name != texts::kSchemaName) {
    return fail(std::string(texts::kSchemaMetadataMismatch));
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
    return fail(std::string(texts::kSchemaMetadataMismatch));
  }
  return verify_database_schema(connection);
}

}  // namespace tw::task_store
