#include "desktop/task_store/detail/task_database.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "common/unique_fd.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/task_store/detail/sql_support.hpp"
#include "desktop/task_store/store_test_support.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {
namespace {

using testing::StoreFixture;

constexpr const char* kMismatch = "任务管理数据库首发 schema 元数据不匹配（错误码：TASK_SCHEMA_METADATA_INVALID）";
constexpr const char* kStructure = "任务管理数据库结构与当前首发 schema 不一致（错误码：TASK_SCHEMA_STRUCTURE_INVALID）";

// The schema as the first level of the store wrote it: no deleted_at and no base_prompt.
std::string legacy_schema_001() {
  std::string sql(initial_schema_sql());
  for (const char* column : {"    base_prompt TEXT NOT NULL DEFAULT '',\n", ",\n    deleted_at TEXT"}) {
    auto at = sql.find(column);
    EXPECT_NE(at, std::string::npos);
    sql.erase(at, std::string(column).size());
  }
  return sql;
}

void write_raw_database(const std::filesystem::path& file, const std::string& sql) {
  std::filesystem::create_directories(file.parent_path());
  SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(sql);
}

std::vector<std::string> project_columns(StoreFixture& f) {
  auto db = f.raw();
  SQLite::Statement st(db, "PRAGMA table_info(project)");
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(st.getColumn(1).getString());
  return out;
}

std::string tag_of(StoreFixture& f) {
  auto db = f.raw();
  return db.execAndGet("SELECT checksum FROM schema_metadata").getString();
}

TEST(TaskDatabase, FirstOperationCreatesFolderSchemaAndVersionRow) {
  StoreFixture f;
  ASSERT_FALSE(std::filesystem::exists(f.data_dir() / "data"));
  auto c = open_prepared_database(f.where());
  ASSERT_OK(c);
  EXPECT_TRUE(std::filesystem::exists(f.db_file()));
  auto& db = c->db();
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db.execAndGet("PRAGMA foreign_keys").getInt(), 1);
  EXPECT_EQ(db.execAndGet("PRAGMA synchronous").getInt(), 2);  // FULL: a commit is on the disk when it returns
  SQLite::Statement st(db, "SELECT version, name, checksum FROM schema_metadata");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getInt(), 1);
  EXPECT_EQ(st.getColumn(1).getString(), "初始化会话与任务管理表");
  EXPECT_EQ(st.getColumn(2).getString(), "003-session-task-project-base-prompt");
  EXPECT_FALSE(st.executeStep());
  auto objects = read_schema_objects(*c);
  ASSERT_OK(objects);
  EXPECT_EQ(objects->size(), 11u);  // five tables, six indexes
  // Foreign keys hold: an event of a task that does not exist is refused.
  EXPECT_FALSE(append_task_event(*c, "task_missing", "created", "", "created", "m", "{}").has_value());
}

TEST(TaskDatabase, MigratesLevel001ThroughLevel002) {
  StoreFixture f;
  write_raw_database(f.db_file(), legacy_schema_001() +
                                      "INSERT INTO schema_metadata (version, name, checksum) VALUES (1, "
                                      "'初始化会话与任务管理表', '001-session-task-schema');"
                                      "INSERT INTO project (id, name, workspace_path) VALUES ('proj_old', 'Old', '/');");
  ASSERT_OK(open_prepared_database(f.where()));
  auto columns = project_columns(f);
  ASSERT_GE(columns.size(), 2u);
  EXPECT_EQ(columns[columns.size() - 2], "deleted_at");
  EXPECT_EQ(columns.back(), "base_prompt");
  EXPECT_EQ(tag_of(f), "003-session-task-project-base-prompt");
  // The old row is still there, live, with an empty base prompt; the next operation verifies as is.
  auto data = load_workspace_data(f.where(), std::nullopt);
  ASSERT_OK(data);
  ASSERT_EQ(data->projects.size(), 1u);
  EXPECT_EQ(data->projects[0].base_prompt, "");
}

TEST(TaskDatabase, MigratesLevel002ByAddingOnlyTheBasePrompt) {
  StoreFixture f;
  std::string sql = legacy_schema_001();
  sql += "ALTER TABLE project ADD COLUMN deleted_at TEXT;"
         "INSERT INTO schema_metadata (version, name, checksum) VALUES (1, '初始化会话与任务管理表', "
         "'002-session-task-project-soft-delete');";
  write_raw_database(f.db_file(), sql);
  ASSERT_OK(open_prepared_database(f.where()));
  auto columns = project_columns(f);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "deleted_at"), 1);
  EXPECT_EQ(columns.back(), "base_prompt");
  EXPECT_EQ(tag_of(f), "003-session-task-project-base-prompt");
}

struct RefusalRow {
  std::string name;
  std::string setup;  // run on a freshly created current-level database
  std::string error;
};

class RefusedDatabase : public ::testing::TestWithParam<RefusalRow> {};

// A database that does not verify is refused with the same text by every operation, and its file is
// left exactly as it was.
TEST_P(RefusedDatabase, IsRefusedAndLeftUntouched) {
  StoreFixture f;
  ASSERT_OK(open_prepared_database(f.where()));
  {
    auto db = f.raw();
    db.exec(GetParam().setup);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string before = tw::testing::read_file(f.db_file());
  for (int i = 0; i < 2; ++i) {
    auto c = open_prepared_database(f.where());
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text, GetParam().error);
  }
  auto listed = list_queued_tasks(f.where());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text, GetParam().error);
  {
    auto db = f.raw();
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  EXPECT_EQ(tw::testing::read_file(f.db_file()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedDatabase,
    ::testing::Values(
        RefusalRow{"NewerVersionRow", "INSERT INTO schema_metadata (version, name, checksum) VALUES (2, 'x', 'y')",
                   "任务管理数据库版本高于当前应用（错误码：TASK_SCHEMA_VERSION_UNSUPPORTED）"},
        RefusalRow{"VersionZero", "UPDATE schema_metadata SET version = 0", kMismatch},
        RefusalRow{"NoVersionRow", "DELETE FROM schema_metadata", kMismatch},
        RefusalRow{"OtherName", "UPDATE schema_metadata SET name = '初始化会话与任务管理'", kMismatch},
        RefusalRow{"TagWithOneCharacterChanged",
                   "UPDATE schema_metadata SET checksum = '003-session-task-project-base-promp7'", kMismatch},
        RefusalRow{"ExtraIndex", "CREATE INDEX idx_extra ON task(title)", kStructure},
        RefusalRow{"MissingIndex", "DROP INDEX idx_task_current_session", kStructure},
        RefusalRow{"IndexWithOtherText",
                   "DROP INDEX idx_task_current_session; CREATE INDEX idx_task_current_session ON "
                   "task(current_session_id, id)",
                   kStructure},
        RefusalRow{"ExtraColumn", "ALTER TABLE task ADD COLUMN extra TEXT", kStructure},
        RefusalRow{"ExtraTable", "CREATE TABLE extra (x)", kStructure},
        RefusalRow{"ExtraView", "CREATE VIEW v AS SELECT 1", kStructure}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(TaskDatabase, OtherTablesWithoutMetadataAreRefusedAndNothingIsCreated) {
  StoreFixture f;
  write_raw_database(f.db_file(), "CREATE TABLE unrelated (x INTEGER);");
  auto c = open_prepared_database(f.where());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text, "任务管理数据库缺少首发 schema 元数据（错误码：TASK_SCHEMA_METADATA_INVALID）");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sqlite_schema"), 1);
}

TEST(TaskDatabase, VersionRowsOneAndTwoAreRefusedAsNewer) {
  StoreFixture f;
  write_raw_database(f.db_file(), std::string(initial_schema_sql()) +
                                      "INSERT INTO schema_metadata (version, name, checksum) VALUES (1, "
                                      "'初始化会话与任务管理表', '003-session-task-project-base-prompt');"
                                      "INSERT INTO schema_metadata (version, name, checksum) VALUES (2, 'n', 't');");
  auto c = open_prepared_database(f.where());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text, "任务管理数据库版本高于当前应用（错误码：TASK_SCHEMA_VERSION_UNSUPPORTED）");
}

TEST(TaskDatabase, ReadsColumnsOfATableWhoseNameHasADoubleQuote) {
  StoreFixture f;
  auto c = open_database(f.where());
  ASSERT_OK(c);
  c->db().exec(R"(CREATE TABLE "we""ird" (a TEXT NOT NULL DEFAULT 'x', b INTEGER PRIMARY KEY))");
  auto columns = read_table_columns(*c, "we\"ird");
  ASSERT_OK(columns);
  ASSERT_EQ(columns->size(), 2u);
  EXPECT_EQ((*columns)[0], (ColumnDescription{"a", "TEXT", 1, "'x'", 0}));
  EXPECT_EQ((*columns)[1], (ColumnDescription{"b", "INTEGER", 0, std::nullopt, 1}));
}

TEST(TaskDatabase, ReportsAnUnavailableDataDirectoryAndAnUncreatableDataFolder) {
  tw::testing::TempDir dir;
  auto backend = std::make_unique<framework::HeadlessBackend>(dir.path());
  auto* headless = backend.get();
  framework::AppBuilder builder(std::move(backend));
  auto app = builder.build(testing::test_app_context());
  ASSERT_OK(app);
  headless->inject_failure("app_data_dir", "no home");
  auto c = open_database(app->handle());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text, "读取应用数据目录失败：no home");
  headless->clear_failures();

  tw::testing::write_file(dir / "data", "a file where the folder should be");
  c = open_database(app->handle());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().text.starts_with("创建数据目录失败：")) << c.error().text;
  std::filesystem::remove(dir / "data");
  EXPECT_OK(open_prepared_database(app->handle()));
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "tarvik.sqlite"));
}

// A writer that meets another connection's write lock waits for the busy timeout, then fails with
// the library's text behind the store's prefix.
TEST(TaskDatabase, AWriterWaitsForTheBusyTimeoutThenFails) {
  StoreFixture f;
  auto project = f.make_project();
  auto holder = open_prepared_database(f.where());
  ASSERT_OK(holder);
  holder->db().exec("BEGIN IMMEDIATE");
  auto start = std::chrono::steady_clock::now();
  auto r = create_task(f.where(), {project, "t", "p", {}});
  auto waited = std::chrono::steady_clock::now() - start;
  holder->db().exec("ROLLBACK");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "任务管理数据库操作失败：database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  // Reads are not blocked by a writer in write-ahead-log mode, and nothing of the failed write stayed.
  auto data = load_workspace_data(f.where(), project);
  ASSERT_OK(data);
  EXPECT_TRUE(data->tasks.empty());
}


int busy_timeout_ms(Connection& c) { return c.db().execAndGet("PRAGMA busy_timeout").getInt(); }

// The writers of one file queue in-process before SQLite's busy timeout applies. The time spent in
// the queue shortens the wait for that one write lock only; the connection then has its whole busy
// timeout again for whatever it runs later.
TEST(TaskDatabase, AWriterThatQueuedInProcessGetsItsWholeBusyTimeoutBack) {
  StoreFixture f;
  f.make_project();
  auto first = open_prepared_database(f.where());
  auto second = open_prepared_database(f.where());
  ASSERT_OK(first);
  ASSERT_OK(second);
  std::promise<void> holding;
  std::thread holder([&] {
    detail::Transaction tx(*first, detail::Transaction::Kind::immediate);
    holding.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tx.commit();
  });
  holding.get_future().wait();
  {
    detail::Transaction tx(*second, detail::Transaction::Kind::immediate);  // waits in the queue
    EXPECT_EQ(busy_timeout_ms(*second), 5000);
    tx.commit();
  }
  holder.join();
  EXPECT_EQ(busy_timeout_ms(*second), 5000);
}

// Operations keep their connections between calls; a schema changed by someone else in between is
// verified again by the next operation, and refused the way a fresh connection refuses it.
TEST(TaskDatabase, ASchemaChangedBetweenOperationsIsVerifiedAgain) {
  StoreFixture f;
  auto project = f.make_project();
  ASSERT_OK(load_workspace_data(f.where(), project));
  f.raw().exec("CREATE INDEX idx_extra ON task(title)");
  for (int i = 0; i < 3; ++i) {  // every operation, not only the first after the change
    auto r = load_workspace_data(f.where(), project);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, kStructure);
    EXPECT_EQ(create_task(f.where(), {project, "t", "p", {}}).error().text, kStructure);
  }
  f.raw().exec("DROP INDEX idx_extra");
  ASSERT_OK(load_workspace_data(f.where(), project));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM task"), 0);

  // A legacy column layout reached by migration passes its logical comparison when it is verified
  // again, and the kept statements see the columns as they are now.
  f.raw().exec("ALTER TABLE task ADD COLUMN extra TEXT");
  EXPECT_EQ(load_workspace_data(f.where(), project).error().text, kStructure);
}

// A database file replaced between operations is the new file for the next operation, never the
// old one that a kept connection still holds open.
TEST(TaskDatabase, ADatabaseFileReplacedBetweenOperationsIsOpenedAfresh) {
  StoreFixture f;
  auto project = f.make_project();
  ASSERT_OK(load_workspace_data(f.where(), project));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(f.db_file().string() + suffix);
  }
  write_raw_database(f.db_file(), "CREATE TABLE unrelated (x INTEGER);");
  auto refused = load_workspace_data(f.where(), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "任务管理数据库缺少首发 schema 元数据（错误码：TASK_SCHEMA_METADATA_INVALID）");

  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(f.db_file().string() + suffix);
  }
  auto fresh = load_workspace_data(f.where(), std::nullopt);
  ASSERT_OK(fresh);
  EXPECT_TRUE(fresh->projects.empty());
}
// A newer application that writes its version row while this one runs (its connections kept and
// verified) is noticed by the very next operation of every kind, and nothing is written after it.
TEST(TaskDatabase, ANewerVersionWrittenWhileRunningIsRefusedByEveryOperation) {
  StoreFixture f;
  auto backend = std::make_unique<framework::HeadlessBackend>(f.data_dir());
  framework::AppBuilder builder(std::move(backend));
  auto app = builder.build(testing::test_app_context());
  ASSERT_OK(app);
  const StoreLocation where(app->handle());
  auto project = f.make_project();
  auto task = f.make_task(project);
  auto running = f.make_task(project, "Running");
  const auto session = f.drive(running, StoreFixture::Stage::in_progress);
  // Several operations at once, so that more than one connection is kept.
  std::vector<std::future<bool>> warm;
  for (int i = 0; i < 4; ++i) {
    warm.push_back(std::async(std::launch::async, [&] { return load_workspace_data(where, project).has_value(); }));
  }
  for (auto& w : warm) ASSERT_TRUE(w.get());

  f.raw().exec("INSERT INTO schema_metadata (version, name, checksum) VALUES (2, '更新的版本', 'newer')");
  const auto rows_before = f.count("SELECT (SELECT COUNT(*) FROM task) + (SELECT COUNT(*) FROM task_event) + "
                                   "(SELECT COUNT(*) FROM project) + (SELECT COUNT(*) FROM session)");
  const std::string changes_before = f.raw().execAndGet("SELECT group_concat(status || updated_at) FROM task").getString();

  using Call = std::function<std::optional<Error>()>;
  const auto error_of = [](const auto& r) -> std::optional<Error> {
    if (r.has_value()) return std::nullopt;
    return r.error();
  };
  const std::vector<std::pair<std::string, Call>> calls = {
      {"load_workspace_data", [&] { return error_of(load_workspace_data(where, std::nullopt)); }},
      {"create_project", [&] { return error_of(create_project(where, {"Beta", f.workspace("b"), ""})); }},
      {"update_project", [&] { return error_of(update_project(where, {project, "Gamma", f.workspace(), ""})); }},
      {"delete_project", [&] { return error_of(delete_project(where, project)); }},
      {"create_task", [&] { return error_of(create_task(where, {project, "t", "p", {}})); }},
      {"update_task", [&] { return error_of(update_task(where, {task, "t2", "p2", {}})); }},
      {"delete_task", [&] { return error_of(delete_task(where, task)); }},
      {"queue_task", [&] { return error_of(queue_task(where, task)); }},
      {"complete_task", [&] { return error_of(complete_task(where, running)); }},
      {"list_queued_tasks", [&] { return error_of(list_queued_tasks(where)); }},
      {"mark_task_running", [&] { return error_of(mark_task_running(where, testing::queued_record(task))); }},
      {"list_running_tasks", [&] { return error_of(list_running_tasks(where)); }},
      {"has_running_task", [&] { return error_of(has_running_task(where)); }},
      {"mark_task_failed", [&] { return error_of(mark_task_failed(where, running, session, "x")); }},
      {"load_task_update_snapshot", [&] { return error_of(load_task_update_snapshot(where, running, project)); }},
  };
  for (int round = 0; round < 2; ++round) {  // every operation, not only the first after the change
    for (const auto& [name, call] : calls) {
      const auto e = call();
      ASSERT_TRUE(e.has_value()) << name;
      EXPECT_EQ(e->text, "任务管理数据库版本高于当前应用（错误码：TASK_SCHEMA_VERSION_UNSUPPORTED）") << name;
    }
  }
  EXPECT_EQ(f.count("SELECT (SELECT COUNT(*) FROM task) + (SELECT COUNT(*) FROM task_event) + "
                    "(SELECT COUNT(*) FROM project) + (SELECT COUNT(*) FROM session)"),
            rows_before);
  EXPECT_EQ(f.raw().execAndGet("SELECT group_concat(status || updated_at) FROM task").getString(), changes_before);

  // The row taken away again, the same kept connections go on.
  f.raw().exec("DELETE FROM schema_metadata WHERE version = 2");
  ASSERT_OK(load_workspace_data(where, project));
  ASSERT_OK(queue_task(where, task));
}

// Every connection the store hands out commits at FULL, also after the write that leads to a
// submission (which once raised its own connection's level for that one commit only).
TEST(TaskDatabase, KeptConnectionsCommitAtFullAfterEveryKindOfWrite) {
  StoreFixture f;
  auto project = f.make_project();
  f.drive(f.make_task(project), StoreFixture::Stage::submitted);
  auto lease = detail::lease_prepared_database(f.where());
  ASSERT_OK(lease);
  EXPECT_EQ(lease->connection().db().execAndGet("PRAGMA synchronous").getInt(), 2);
}

// Makes a file immutable (chattr +i) for the guard's lifetime. Unlike a file mode, that binds root,
// as these tests run here: a writer cannot open the file for writing, so SQLite opens it read-only.
class ImmutableFile {
 public:
  explicit ImmutableFile(std::filesystem::path file) : file_(std::move(file)) {}
  ~ImmutableFile() { (void)set(false); }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  // Empty when done, else the system's reason.
  std::string set(bool immutable) {
    const UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::strerror(errno);
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return std::strerror(errno);
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) return std::strerror(errno);
    return {};
  }

 private:
  std::filesystem::path file_;
};

// The database file cannot be written when Tidewell starts (restored with the wrong mode, on a
// read-only volume): it is still read and every write fails; once the user makes it writable again
// the very next write goes through, without a restart. The read opens the connection that a later
// operation would be lent, so a connection that holds the file read-only must not be kept.
TEST(TaskDatabase, AReadOnlyFileIsWrittenAgainAsSoonAsItIsWritable) {
  StoreFixture f;
  auto project = f.make_project();
  close_idle_connections();  // as at a start: no connection of this process holds the file yet
  ImmutableFile immutable(f.db_file());
  if (auto why = immutable.set(true); !why.empty()) {
    GTEST_SKIP() << "the database file cannot be made immutable here (chattr +i needs CAP_LINUX_IMMUTABLE and a "
                    "file system that has the flag): "
                 << why;
  }
  ASSERT_OK(load_workspace_data(f.where(), project));
  for (int i = 0; i < 2; ++i) {
    auto refused = create_task(f.where(), {project, "Refused", "p", {}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "任务管理数据库操作失败：attempt to write a readonly database");
    ASSERT_OK(load_workspace_data(f.where(), project));
  }

  ASSERT_EQ(immutable.set(false), "");
  auto created = create_task(f.where(), {project, "Stored", "p", {}});
  ASSERT_OK(created);
  auto data = load_workspace_data(f.where(), project);
  ASSERT_OK(data);
  ASSERT_EQ(data->tasks.size(), 1u);
  EXPECT_EQ(data->tasks[0].title, "Stored");
}

// A kept connection that opened the file for writing but meets one of SQLite's read-only refusals
// (here through query_only, which refuses a write with the same code as a read-only shared-memory
// file does) is not kept either: the operation after the refused one writes on a new connection.
TEST(TaskDatabase, AKeptConnectionThatMeetsAReadOnlyRefusalIsNotKept) {
  StoreFixture f;
  auto project = f.make_project();
  {
    auto lease = detail::lease_prepared_database(f.where());
    ASSERT_OK(lease);
    lease->connection().db().exec("PRAGMA query_only = 1");
  }  // given back: the next operation of this thread is lent this connection
  auto refused = create_task(f.where(), {project, "Refused", "p", {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "任务管理数据库操作失败：attempt to write a readonly database");
  ASSERT_OK(create_task(f.where(), {project, "Stored", "p", {}}));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM task"), 1);
}

// Sets the process's umask for the guard's lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct ModeRow {
  std::string name;
  bool existing;  // the folder 0755 and the files 0644, as an earlier run under umask 022 left them
};

void PrintTo(const ModeRow& row, std::ostream* out) { *out << row.name; }

class DatabaseFileModes : public ::testing::TestWithParam<ModeRow> {};

// The task database is the user's alone: after an operation its folder is 0700 and the database
// with its log, shared-memory and journal files 0600, whether the operation created them or found
// them wider. The umask is the common 022, under which SQLite alone would make them 0644.
TEST_P(DatabaseFileModes, AreTheOwnersAloneAfterOpening) {
  const ScopedUmask umask(022);
  StoreFixture f;
  const std::string db = f.db_file().string();
  const std::vector<std::string> files = {db, db + "-wal", db + "-shm"};
  std::optional<SQLite::Database> other;  // keeps the log files while the store's connections are closed
  if (GetParam().existing) {
    ASSERT_OK(load_workspace_data(f.where(), std::nullopt));
    other.emplace(f.raw());
    other->execAndGet("SELECT COUNT(*) FROM project");
    close_idle_connections();  // so that the next operation opens its connection
    tw::testing::write_file(db + "-journal", "");  // empty: not a journal SQLite would roll back
    ASSERT_EQ(::chmod(f.db_file().parent_path().c_str(), 0755), 0);
    for (const auto& file : {db, db + "-wal", db + "-shm", db + "-journal"}) {
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
    }
  } else {
    ASSERT_FALSE(std::filesystem::exists(f.db_file().parent_path()));
  }

  ASSERT_OK(load_workspace_data(f.where(), std::nullopt));  // its connection is kept: the log files stay
  EXPECT_EQ(mode_of(f.db_file().parent_path()), 0700u);
  for (const auto& file : files) EXPECT_EQ(mode_of(file), 0600u) << file;
  if (GetParam().existing) {
    EXPECT_EQ(mode_of(db + "-journal"), 0600u);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DatabaseFileModes,
                         ::testing::Values(ModeRow{"Created", false}, ModeRow{"ExistingWider", true}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace tw::task_store
