/*
 * Sets up a real store in a temporary folder and reads back what its operations wrote. Projects,
 * tasks and stage changes go through the store's public operations, while the row readers open
 * their own SQLite connection to the same file, so they see only committed data. The raw
 * connection does not create the file, so a store operation has to run first. Setup failures are
 * thrown as exceptions that name the failed step.
 */
#include "desktop/task_store/store_test_support.hpp"

#include <stdexcept>

namespace tw::task_store::testing {

namespace {

void must(const Status& s, const char* what) {
  if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().text);
}

// Keeps NULL apart from an empty text, which getString() alone would merge.
std::optional<std::string> nullable(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

}  // namespace

StoreFixture::StoreFixture() : where_(dir_.path()) {}

std::string StoreFixture::workspace(const std::string& name) const {
  auto p = dir_.path() / "workspaces" / name;
  // canonical() fails on a path that does not exist, so the folder is made first; an existing one
  // is left as it is.
  std::filesystem::create_directories(p);
  return std::filesystem::canonical(p).string();
}

// Every project made here shares the default workspace folder. The id is looked up by name in the
// returned aggregate, so names should be unique within a fixture: a duplicate yields whichever
// match is listed first.
std::string StoreFixture::make_project(const std::string& name, const std::string& base_prompt) {
  auto r = create_project(where_, {name, workspace(), base_prompt});
  if (!r) throw std::runtime_error("create_project: " + r.error().text);
  for (const auto& p : r->projects) {
    if (p.name == name) return p.id;
  }
  throw std::runtime_error("create_project: project missing from the aggregate");
}

std::string StoreFixture::make_task(const std::string& project_id, const std::string& title,
                                    const std::vector<TaskAttachmentRecord>& attachments) {
  auto r = create_task(where_, {project_id, title, "Prompt of " + title, attachments});
  if (!r) throw std::runtime_error("create_task: " + r.error().text);
  return r->created_task_id;
}

// Walks one path and returns at the requested stage, so each step relies on those before it. It
// always starts by queueing, so a second call cannot carry a task further. The session id exists
// only from `running` on; `created` and `queued` return an empty string.
std::string StoreFixture::drive(const std::string& task_id, Stage stage) {
  if (stage == Stage::created) return {};
  auto queued = queue_task(where_, task_id);
  if (!queued) throw std::runtime_error("queue_task: " + queued.error().text);
  if (stage == Stage::queued) return {};
  auto started = mark_task_running(where_, *queued);
  if (!started) throw std::runtime_error("mark_task_running: " + started.error().text);
  const std::string session = started->session_id;
  if (stage == Stage::running) return session;
  // Branches off the main path before any submission is recorded.
  if (stage == Stage::failed) {
    must(mark_task_failed(where_, task_id, session, "boom"), "mark_task_failed");
    return session;
  }
  must(mark_task_submission_started(where_, task_id, session, "client-1", 1700000000000, {"old-thread"}),
       "mark_task_submission_started");
  if (stage == Stage::submitted) return session;
  // Branches off after the submission started but before a thread is bound.
  if (stage == Stage::failed_send_uncertain) {
    must(mark_task_send_uncertain(where_, task_id, session, "maybe sent"), "mark_task_send_uncertain");
    return session;
  }
  // Passes the same client message id as the submission above. These ids are fixed, so two tasks
  // driven in one store share them.
  must(bind_task_thread(where_, task_id, session, "thread-1", "client-1"), "bind_task_thread");
  if (stage == Stage::thread_bound) return session;
  must(bind_task_execution(where_, task_id, session, "thread-1", "turn-1"), "bind_task_execution");
  if (stage == Stage::in_progress) return session;
  RunningTaskRecord running{task_id, "", session, "thread-1", "turn-1"};
  // "completed" is the outcome of the execution, not of the task: the task still waits for
  // acceptance until complete_task runs.
  must(finish_task_execution(where_, running, "completed", R"({"finalText":"done"})", ""), "finish_task_execution");
  if (stage == Stage::waiting_acceptance) return session;
  auto done = complete_task(where_, task_id);
  if (!done) throw std::runtime_error("complete_task: " + done.error().text);
  return session;
}

SQLite::Database StoreFixture::raw() const { return SQLite::Database(db_file(), SQLite::OPEN_READWRITE, 5000); }

TaskRow StoreFixture::task_row(const std::string& task_id) const {
  // Declared before the statement, so the statement is finalised before the connection closes.
  auto db = raw();
  SQLite::Statement st(db,
                       "SELECT status, current_session_id, last_error, result_json, queued_at, started_at, "
                       "finished_at, title, prompt FROM task WHERE id = ?1");
  st.bind(1, task_id);
  if (!st.executeStep()) throw std::runtime_error("no task row " + task_id);
  // Positional: the column order of the SELECT must match the field order of TaskRow.
  return {st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getString(),
          st.getColumn(3).getString(), nullable(st.getColumn(4)), nullable(st.getColumn(5)),
          nullable(st.getColumn(6)), st.getColumn(7).getString(), st.getColumn(8).getString()};
}

std::vector<EventRow> StoreFixture::events(const std::string& task_id) const {
  auto db = raw();
  // rowid gives insertion order; created_at has whole seconds only, so quick successive events
  // would tie.
  SQLite::Statement st(db,
                       "SELECT event_type, from_status, to_status, message, payload_json FROM task_event WHERE "
                       "task_id = ?1 ORDER BY rowid");
  st.bind(1, task_id);
  std::vector<EventRow> out;
  while (st.executeStep()) {
    out.push_back({st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getString(),
                   st.getColumn(3).getString(), st.getColumn(4).getString()});
  }
  return out;
}

// A missing session is a normal answer here, unlike task_row, which throws. A NULL task_id reads
// as an empty string.
std::optional<SessionRow> StoreFixture::session(const std::string& session_id) const {
  auto db = raw();
  SQLite::Statement st(db,
                       "SELECT id, COALESCE(task_id, ''), status, external_status, external_thread_id, "
                       "external_turn_id, external_client_message_id, external_url, last_error, result_json, "
                       "workspace_path, title FROM session WHERE id = ?1");
  st.bind(1, session_id);
  if (!st.executeStep()) return std::nullopt;
  SessionRow r;
  r.id = st.getColumn(0).getString();
  r.task_id = st.getColumn(1).getString();
  r.status = st.getColumn(2).getString();
  r.external_status = st.getColumn(3).getString();
  r.external_thread_id = st.getColumn(4).getString();
  r.external_turn_id = st.getColumn(5).getString();
  r.external_client_message_id = st.getColumn(6).getString();
  r.external_url = st.getColumn(7).getString();
  r.last_error = st.getColumn(8).getString();
  r.result_json = st.getColumn(9).getString();
  r.workspace_path = st.getColumn(10).getString();
  r.title = st.getColumn(11).getString();
  return r;
}

// Reads the first column of the first row, as for SELECT COUNT(*); with no row, getColumn throws.
int StoreFixture::count(const std::string& sql) const {
  auto db = raw();
  SQLite::Statement st(db, sql);
  st.executeStep();
  return st.getColumn(0).getInt();
}

QueuedTaskRecord queued_record(std::string task_id) {
  QueuedTaskRecord record;
  record.task_id = std::move(task_id);
  return record;
}

framework::AppContext test_app_context() {
  framework::AppContext context;
  context.identifier = "com.tidewell.test";
  return context;
}

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  // One allocation covers the whole text: "ab" three times reserves 6 bytes.
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace tw::task_store::testing
