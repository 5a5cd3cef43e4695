// Task store figures: compare-and-set transitions per second with 8 writer threads and with 1, each
// transition a whole store operation (connection, schema check, immediate transaction, status change
// and its event), shown beside the same work done with a fresh connection (opened and fully
// verified) per operation; and the workspace query over 1,000 and over 10,000 tasks, each task with
// its attachments and a history of events, shown beside a bare SQLite read of the same rows (the
// same three row sets and each task's newest content event, every column read, nothing built), in
// the same run. The bare read runs with SQLite's default page cache, as the store's connections
// have it, and again with a 32 MiB cache, each with the pages it read from the file: what a larger
// cache would save.
//
//   task_store_bench [seconds per writer run, default 3] [folder for the databases, default a new
//   temporary folder] [what: all (default) or workspace]
//
// Every commit waits for the disk to flush its log (the store keeps SQLite's synchronous FULL), so
// the transition figures are bounded by the disk's flush latency: on a shared disk under load they
// drop with it.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "desktop/task_store/task_store.hpp"

namespace ts = tw::task_store;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoalEightWriters = 5000;   // transitions/s
constexpr double kGoalOneWriter = 2000;      // transitions/s
constexpr double kGoalWorkspace1kMs = 5;     // per query over 1,000 tasks
constexpr double kGoalWorkspace10kMs = 50;   // per query over 10,000 tasks
// Each writer rotates over its own tasks, so that no task gathers an unrealistic number of events
// (every read of a task looks up its newest content event among its events).
constexpr int kTasksPerWriter = 64;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "task_store_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
R must(R r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text);
  return r;
}

struct TempFolder {
  fs::path path;
  explicit TempFolder(const fs::path& parent) {
    std::string tmpl = (parent / "task-store-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string make_project(const ts::StoreLocation& where, const fs::path& root, const std::string& name) {
  fs::create_directories(root / "ws");
  auto r = must(ts::create_project(where, {name, (root / "ws").string(), "base prompt"}), "create_project");
  for (const auto& p : r->projects) {
    if (p.name == name) return p.id;
  }
  die("project missing");
}

ts::TaskAttachmentRecord attachment(std::size_t data_chars) {
  return {"", "screenshot.png", "image/png", "data:image/png;base64," + std::string(data_chars, 'A')};
}

// One writer cycles its own tasks through queue -> running -> failed -> queue ..., every step one
// compare-and-set transition with its event.
struct WriterResult {
  long transitions = 0;
  long failures = 0;
};

WriterResult run_writer(const ts::StoreLocation& where, const std::vector<std::string>& tasks, Clock::time_point end) {
  WriterResult out;
  enum class Next { queue, run, fail };
  std::vector<Next> next(tasks.size(), Next::queue);
  std::vector<std::string> sessions(tasks.size());
  std::size_t i = 0;
  while (Clock::now() < end) {
    const std::size_t k = i++ % tasks.size();
    bool ok = false;
    switch (next[k]) {
      case Next::queue:
        ok = ts::queue_task(where, tasks[k]).has_value();
        if (ok) next[k] = Next::run;
        break;
      case Next::run: {
        ts::QueuedTaskRecord record;
        record.task_id = tasks[k];
        auto started = ts::mark_task_running(where, record);
        ok = started.has_value();
        if (ok) {
          sessions[k] = started->session_id;
          next[k] = Next::fail;
        }
        break;
      }
      case Next::fail:
        ok = ts::mark_task_failed(where, tasks[k], sessions[k], "bench").has_value();
        if (ok) next[k] = Next::queue;
        break;
    }
    ok ? ++out.transitions : ++out.failures;
  }
  return out;
}

double transitions_per_second(const ts::StoreLocation& where, const std::string& project, int threads,
                              double seconds) {
  std::vector<std::vector<std::string>> tasks(static_cast<std::size_t>(threads));
  for (auto& own : tasks) {
    for (int t = 0; t < kTasksPerWriter; ++t) {
      own.push_back(must(ts::create_task(where, {project, "t", "p", {}}), "create_task")->created_task_id);
    }
  }
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto start = Clock::now();
  std::vector<WriterResult> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      results[static_cast<std::size_t>(t)] = run_writer(where, tasks[static_cast<std::size_t>(t)], end);
    });
  }
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  long total = 0, failures = 0;
  for (const auto& r : results) {
    total += r.transitions;
    failures += r.failures;
  }
  if (failures > 0) die(std::to_string(failures) + " transitions failed");
  return static_cast<double>(total) / elapsed;
}

// A fresh folder (and so a fresh database) for each measurement, with no connection of an earlier
// one left open on it.
ts::StoreLocation fresh_store(const fs::path& root, const std::string& name, ts::StoreLocation::Connections mode) {
  ts::close_idle_connections();
  fs::create_directories(root / name);
  return ts::StoreLocation(root / name).with_connections(mode);
}

struct Pair {
  double kept = 0;
  double fresh = 0;
};

Pair writers(const fs::path& root, int threads, double seconds) {
  Pair out;
  for (auto mode : {ts::StoreLocation::Connections::kept, ts::StoreLocation::Connections::fresh_per_operation}) {
    const bool kept = mode == ts::StoreLocation::Connections::kept;
    auto where = fresh_store(root, std::string(kept ? "kept-" : "fresh-") + std::to_string(threads), mode);
    std::string project = make_project(where, root, "Bench");
    (kept ? out.kept : out.fresh) = transitions_per_second(where, project, threads, seconds);
  }
  return out;
}

// A project of `tasks` tasks, every one a copy of one task made through the store: created with
// its attachments, edited once (a second content event with its own attachments), then queued and,
// with `with_session`, run and failed (status events and a session). The copies are written by SQL
// in one transaction, each with its own ids and times, so that building 10,000 tasks takes seconds.
struct Workspace {
  ts::StoreLocation where;
  std::string project;
};

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error != nullptr ? error : "?";
    sqlite3_free(error);
    die("sql: " + text);
  }
}

Workspace build_workspace(const fs::path& root, const std::string& name, int tasks,
                          const std::vector<std::size_t>& attachment_chars, bool with_session) {
  auto where = fresh_store(root, name, ts::StoreLocation::Connections::kept);
  std::string project = make_project(where, root / name, "Workspace");
  std::vector<ts::TaskAttachmentRecord> first, edited;
  for (auto n : attachment_chars) {
    first.push_back(attachment(n));
    edited.push_back(attachment(n));
  }
  const std::string task =
      must(ts::create_task(where, {project, "Task", "Prompt of the task", first}), "create_task")->created_task_id;
  must(ts::update_task(where, {task, "Task", "Prompt of the task, edited", edited}), "update_task");
  auto queued = must(ts::queue_task(where, task), "queue_task");
  if (with_session) {
    auto started = must(ts::mark_task_running(where, *queued), "mark_task_running");
    must(ts::mark_task_failed(where, task, started->session_id, "bench"), "mark_task_failed");
  }
  ts::close_idle_connections();

  sqlite3* db = nullptr;
  const fs::path file = root / name / ts::kDataFolder / ts::kDatabaseFile;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("opening " + file.string());
  const std::string n = std::to_string(tasks - 1);
  const std::string copies = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") ";
  const std::string shifted = "strftime('%Y-%m-%d %H:%M:%S', {}, '+' || n.i || ' seconds')";
  auto at = [&](const std::string& column) {
    std::string out = shifted;
    return out.replace(out.find("{}"), 2, column);
  };
  exec(db, "BEGIN");
  exec(db, copies +
               "INSERT INTO session (id, project_id, task_id, provider, workspace_path, title, status, "
               "external_thread_id, external_turn_id, external_client_message_id, external_url, external_status, "
               "last_error, result_json, created_at, updated_at) "
               "SELECT s.id || '-' || n.i, s.project_id, s.task_id || '-' || n.i, s.provider, s.workspace_path, "
               "s.title, s.status, s.external_thread_id, s.external_turn_id, s.external_client_message_id, "
               "s.external_url, s.external_status, s.last_error, s.result_json, " +
               at("s.created_at") + ", " + at("s.updated_at") + " FROM session s, n WHERE s.task_id = '" + task + "'");
  exec(db, copies +
               "INSERT INTO task (id, project_id, title, prompt, status, current_session_id, last_error, "
               "result_json, queued_at, started_at, finished_at, created_at, updated_at) "
               "SELECT t.id || '-' || n.i, t.project_id, t.title || ' ' || n.i, t.prompt || ' ' || n.i, t.status, "
               "CASE WHEN t.current_session_id = '' THEN '' ELSE t.current_session_id || '-' || n.i END, "
               "t.last_error, t.result_json, t.queued_at, t.started_at, t.finished_at, " +
               at("t.created_at") + ", " + at("t.updated_at") + " FROM task t, n WHERE t.id = '" + task + "'");
  exec(db, copies +
               "INSERT INTO task_event (id, task_id, event_type, from_status, to_status, message, payload_json, "
               "created_at) SELECT e.id || '-' || n.i, e.task_id || '-' || n.i, e.event_type, e.from_status, "
               "e.to_status, e.message, e.payload_json, " +
               at("e.created_at") + " FROM n, task_event e WHERE e.task_id = '" + task + "' ORDER BY n.i, e.rowid");
  exec(db, "COMMIT");
  sqlite3_close(db);
  return {where, project};
}

// A bare read's time and how many pages it read from the file (not from its page cache), per run
// once warm.
struct BareRead {
  double ms = 0;
  long file_reads = 0;
};

struct QueryFigures {
  double query_ms = 0;
  BareRead bare;              // with SQLite's default page cache, as the store's connections have it
  BareRead bare_large_cache;  // with a 32 MiB page cache
  std::size_t tasks = 0;
  std::size_t bytes = 0;     // the aggregate's compact JSON
  std::uintmax_t db_bytes = 0;  // the database file and its log
};

template <class Work>
double ms_per_run(int runs, Work work) {
  work();  // warm the page cache and the kept connection
  const auto start = Clock::now();
  for (int r = 0; r < runs; ++r) work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
}

// The same rows read by SQLite alone: the projects with their counts, the project's tasks with their
// current session's thread, each task's newest content event and the sessions, in the query's order;
// every column is read as text and nothing is kept. `cache_pragma` sets the page cache (empty: the
// library's default).
BareRead bare_read(const fs::path& file, const std::string& project, int tasks, const std::string& cache_pragma,
                   int runs) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("opening " + file.string());
  if (!cache_pragma.empty()) exec(db, cache_pragma);
  const std::vector<std::string> queries = {
      "SELECT p.id, p.name, p.workspace_path, p.base_prompt, (SELECT COUNT(*) FROM task t WHERE t.project_id = p.id), "
      "(SELECT COUNT(*) FROM session s WHERE s.project_id = p.id), p.created_at, p.updated_at FROM project p "
      "WHERE p.deleted_at IS NULL ORDER BY p.updated_at DESC, p.created_at DESC",
      "SELECT t.id, t.project_id, t.title, t.prompt, t.status, t.current_session_id, COALESCE(s.external_thread_id, ''), "
      "t.last_error, t.result_json, t.created_at, t.updated_at FROM task t LEFT JOIN session s ON s.id = "
      "t.current_session_id WHERE t.project_id = ?1 ORDER BY t.updated_at DESC, t.created_at DESC",
      "SELECT e.task_id, e.payload_json FROM task_event e WHERE e.rowid IN (SELECT MAX(rowid) FROM task_event "
      "WHERE event_type IN ('created', 'task_updated') AND task_id IN (SELECT id FROM task WHERE project_id = ?1) "
      "GROUP BY task_id)",
      "SELECT s.id, s.project_id, COALESCE(s.task_id, ''), s.provider, s.workspace_path, s.title, s.status, "
      "s.external_thread_id, s.created_at, s.updated_at FROM session s WHERE s.project_id = ?1 "
      "ORDER BY s.updated_at DESC, s.created_at DESC"};
  std::vector<sqlite3_stmt*> statements;
  for (const auto& q : queries) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    statements.push_back(st);
  }
  std::size_t rows = 0;
  BareRead out;
  out.ms = ms_per_run(runs, [&] {
    rows = 0;
    for (auto* st : statements) {
      sqlite3_reset(st);
      if (sqlite3_bind_parameter_count(st) > 0) sqlite3_bind_text(st, 1, project.data(), -1, SQLITE_STATIC);
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
        ++rows;
      }
    }
    int misses = 0;
    int highest = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 1);
    out.file_reads = misses;  // the last run's
  });
  for (auto* st : statements) sqlite3_finalize(st);
  sqlite3_close(db);
  if (rows < static_cast<std::size_t>(tasks) * 2) die("the bare read lost rows");
  return out;
}

QueryFigures workspace_query(const fs::path& root, const std::string& name, int tasks,
                             const std::vector<std::size_t>& attachment_chars, bool with_session, int runs) {
  auto ws = build_workspace(root, name, tasks, attachment_chars, with_session);
  QueryFigures out;
  {
    auto data = must(ts::load_workspace_data(ws.where, ws.project), "load_workspace_data");
    out.tasks = data->tasks.size();
    out.bytes = ts::to_json(*data).dump().size();
    if (out.tasks != static_cast<std::size_t>(tasks)) die("the workspace query lost tasks");
  }
  out.query_ms = ms_per_run(runs, [&] { must(ts::load_workspace_data(ws.where, ws.project), "load_workspace_data"); });

  const fs::path file = root / name / ts::kDataFolder / ts::kDatabaseFile;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto size = fs::file_size(file.string() + suffix, ec);
    if (!ec) out.db_bytes += size;
  }
  out.bare = bare_read(file, ws.project, tasks, "", runs);
  out.bare_large_cache = bare_read(file, ws.project, tasks, "PRAGMA cache_size = -32768", runs);
  return out;
}

void print_query(const char* what, const QueryFigures& f, double goal) {
  std::printf("%-34s %8.2f ms   bare SQLite read of the same rows %8.2f ms   (%.1fx)   %zu tasks, %.1f MB   "
              "goal <= %.0f ms: %s\n",
              what, f.query_ms, f.bare.ms, f.query_ms / f.bare.ms, f.tasks, static_cast<double>(f.bytes) / 1e6, goal,
              f.query_ms <= goal ? "met" : "NOT met");
  std::printf("%-34s database %.1f MB; bare read, default page cache: %ld pages from the file per run; 32 MiB cache: "
              "%8.2f ms, %ld pages\n",
              "", static_cast<double>(f.db_bytes) / 1e6, f.bare.file_reads, f.bare_large_cache.ms,
              f.bare_large_cache.file_reads);
}

void print_rate(const char* what, const Pair& p, double goal) {
  std::printf("%-34s %8.0f /s   fresh connection per operation %8.0f /s   (%.1fx)   goal %.0f /s: %s\n", what,
              p.kept, p.fresh, p.kept / p.fresh, goal, p.kept >= goal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  TempFolder folder(argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path());
  const std::string what = argc > 3 ? argv[3] : "all";
  if (what != "all" && what != "workspace") die("usage: task_store_bench [seconds] [folder] [all|workspace]");
  std::printf("database folder: %s\n", folder.path.c_str());

  if (what == "all") {
    print_rate("transitions, 8 writers:", writers(folder.path, 8, seconds), kGoalEightWriters);
    print_rate("transitions, 1 writer:", writers(folder.path, 1, seconds), kGoalOneWriter);
  }
  // 1,000 tasks with two images each (3,000 and 1,000 characters) and a failed run; 10,000 tasks
  // with one small image each, queued: both within the aggregate's size budget.
  print_query("workspace query, 1,000 tasks:", workspace_query(folder.path, "ws-1k", 1000, {3000, 1000}, true, 20),
              kGoalWorkspace1kMs);
  print_query("workspace query, 10,000 tasks:", workspace_query(folder.path, "ws-10k", 10000, {200}, false, 5),
              kGoalWorkspace10kMs);
  return 0;
}
