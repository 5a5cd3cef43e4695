// The task lifecycle outside execution: create, edit, delete, queue and accept, and the two writers
// through which every state change goes (the status compare-and-set and its event row).

#include "common/text.hpp"
#include "desktop/task_store/store_internal.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {

using detail::guarded;
using detail::Transaction;

namespace {

struct TaskState {
  std::string project_id;
  std::string status;
};

// "SELECT project_id, status FROM task WHERE id = ?1"; nothing when the task does not exist.
std::optional<TaskState> read_task_state(SQLite::Database& db, std::string_view task_id) {
  SQLite::Statement st(db, "SELECT project_id, status FROM task WHERE id = ?1");
  detail::bind_text(st, 1, task_id);
  if (!st.executeStep()) return std::nullopt;
  return TaskState{detail::text_column(st, 0), detail::text_column(st, 1)};
}

// The Codex-side state of the task's current session and the task's status; nothing when no task.
struct QueueGuardState {
  std::string external_status;
  std::string task_status;
};
std::optional<QueueGuardState> read_queue_guard_state(SQLite::Database& db, std::string_view task_id) {
  SQLite::Statement st(db,
                       "SELECT COALESCE(s.external_status, ''), t.status FROM task t LEFT JOIN session s ON s.id = "
                       "t.current_session_id WHERE t.id = ?1");
  detail::bind_text(st, 1, task_id);
  if (!st.executeStep()) return std::nullopt;
  return QueueGuardState{detail::text_column(st, 0), detail::text_column(st, 1)};
}

// A run whose prompt may have reached Codex is never queued again: its session says so with
// "sendUncertain", or it still holds the submission watermark ("cdpSubmitStarted") although the run
// is over. A task that is still running is refused by its status instead.
bool send_may_have_happened(const QueueGuardState& s) {
  if (s.external_status == external_status::kSendUncertain) return true;
  return s.external_status == external_status::kCdpSubmitStarted && s.task_status != task_status::kRunning;
}

Result<std::vector<TaskAttachmentRecord>> check_task_input(std::vector<TaskAttachmentRecord> attachments) {
  return validate_task_attachments(std::move(attachments));
}

}  // namespace

Status append_task_event(Connection& connection, std::string_view task_id, std::string_view type,
                         std::string_view from, std::string_view to, std::string_view message,
                         std::string_view payload_json) {
  return guarded([&]() -> Status {
    SQLite::Statement st(connection.db(),
                         "INSERT INTO task_event (id, task_id, event_type, from_status, to_status, message, "
                         "payload_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    detail::bind_text(st, 1, new_id(kEventIdPrefix));
    detail::bind_text(st, 2, task_id);
    detail::bind_text(st, 3, type);
    detail::bind_text(st, 4, from);
    detail::bind_text(st, 5, to);
    detail::bind_text(st, 6, message);
    detail::bind_text(st, 7, payload_json);
    st.exec();
    return {};
  });
}

Status update_task_status(Connection& connection, std::string_view task_id, std::string_view from,
                          std::string_view to) {
  auto changed = guarded([&]() -> Result<int> {
    std::string sql = "UPDATE task SET status = ?1, last_error = ?2, updated_at = CURRENT_TIMESTAMP";
    if (to == task_status::kQueued) sql += ", queued_at = CURRENT_TIMESTAMP";
    if (to == task_status::kFailed || to == task_status::kCompleted) sql += ", finished_at = CURRENT_TIMESTAMP";
    sql += " WHERE id = ?3 AND status = ?4";
    SQLite::Statement st(connection.db(), sql);
    detail::bind_text(st, 1, to);
    detail::bind_text(st, 2, "");
    detail::bind_text(st, 3, task_id);
    detail::bind_text(st, 4, from);
    return detail::execute_changes(st);
  });
  if (!changed) return fail(std::move(changed).error());
  if (*changed != 1) return fail(std::string(texts::kStatusCasMissed));
  return append_task_event(connection, task_id, event_type::kStatusChanged, from, to, status_change_message(to), "{}");
}

Result<QueuedTaskRecord> read_queued_task_context(Connection& connection, std::string_view task_id) {
  auto row = guarded([&]() -> Result<QueuedTaskRecord> {
    SQLite::Statement st(connection.db(),
                         "SELECT t.id, t.project_id, t.title, t.prompt, p.workspace_path, p.base_prompt FROM task t "
                         "JOIN project p ON p.id = t.project_id WHERE t.id = ?1 AND p.deleted_at IS NULL");
    detail::bind_text(st, 1, task_id);
    if (!st.executeStep()) return fail(detail::no_rows_error());
    QueuedTaskRecord r;
    r.task_id = detail::text_column(st, 0);
    r.project_id = detail::text_column(st, 1);
    r.title = detail::text_column(st, 2);
    std::string prompt = detail::text_column(st, 3);
    r.workspace_path = detail::text_column(st, 4);
    std::string base_prompt = detail::text_column(st, 5);
    r.prompt = build_task_execution_prompt(base_prompt, prompt);
    return r;
  });
  if (!row) return row;
  auto attachments = detail::row_attachments(connection, row->task_id);
  if (!attachments) return fail(std::move(attachments).error());
  row->attachments = std::move(*attachments);
  return row;
}

Result<CreateTaskResponse> create_task(const StoreLocation& where, CreateTaskRequest request) {
  std::string project_id(text::trim(request.project_id));
  std::string title(text::trim(request.title));
  std::string prompt(text::trim(request.prompt));
  auto attachments = check_task_input(std::move(request.attachments));
  if (!attachments) return fail(std::move(attachments).error());
  if (project_id.empty()) return fail(std::string(texts::kSelectProject));
  if (auto st = validate_task_content(title, prompt); !st) return fail(std::move(st).error());

  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  std::string id = new_id(kTaskIdPrefix);
  auto written = guarded([&]() -> Status {
    auto& db = connection->db();
    Transaction tx(db, Transaction::Kind::immediate);
    if (auto st = ensure_project_exists(*connection, project_id); !st) return st;
    SQLite::Statement insert(db, "INSERT INTO task (id, project_id, title, prompt, status) VALUES (?1, ?2, ?3, ?4, ?5)");
    detail::bind_text(insert, 1, id);
    detail::bind_text(insert, 2, project_id);
    detail::bind_text(insert, 3, title);
    detail::bind_text(insert, 4, prompt);
    detail::bind_text(insert, 5, task_status::kCreated);
    insert.exec();
    auto payload = serialize_task_attachments_payload(*attachments);
    if (!payload) return fail(std::move(payload).error());
    if (auto st = append_task_event(*connection, id, event_type::kCreated, "", task_status::kCreated,
                                    texts::kEventCreated, *payload);
        !st) {
      return st;
    }
    tx.commit();
    return {};
  });
  if (!written) return fail(std::move(written).error());
  auto workspace = load_workspace_data_with_connection(*connection, project_id);
  if (!workspace) return fail(std::move(workspace).error());
  return CreateTaskResponse{std::move(id), std::move(*workspace)};
}

Result<WorkspaceDataResponse> update_task(const StoreLocation& where, UpdateTaskRequest request) {
  std::string task_id(text::trim(request.task_id));
  std::string title(text::trim(request.title));
  std::string prompt(text::trim(request.prompt));
  auto attachments = check_task_input(std::move(request.attachments));
  if (!attachments) return fail(std::move(attachments).error());
  if (task_id.empty()) return fail(std::string(texts::kTaskIdRequired));
  if (auto st = validate_task_content(title, prompt); !st) return fail(std::move(st).error());

  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  std::string project_id;
  auto written = guarded([&]() -> Status {
    auto& db = connection->db();
    Transaction tx(db, Transaction::Kind::immediate);
    auto state = read_task_state(db, task_id);
    if (!state) return fail(std::string(texts::kTaskNotFound));
    if (state->status != task_status::kCreated && state->status != task_status::kQueued) {
      return fail(std::string(texts::kUpdateStatusForbidden));
    }
    SQLite::Statement update(db,
                             "UPDATE task SET title = ?1, prompt = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?3 "
                             "AND status = ?4");
    detail::bind_text(update, 1, title);
    detail::bind_text(update, 2, prompt);
    detail::bind_text(update, 3, task_id);
    detail::bind_text(update, 4, state->status);
    if (detail::execute_changes(update) != 1) return fail(std::string(texts::kUpdateCasMissed));
    auto payload = serialize_task_attachments_payload(*attachments);
    if (!payload) return fail(std::move(payload).error());
    if (auto st = append_task_event(*connection, task_id, event_type::kTaskUpdated, state->status, state->status,
                                    texts::kEventTaskUpdated, *payload);
        !st) {
      return st;
    }
    tx.commit();
    project_id = state->project_id;
    return {};
  });
  if (!written) return fail(std::move(written).error());
  return load_workspace_data_with_connection(*connection, project_id);
}

Result<WorkspaceDataResponse> delete_task(const StoreLocation& where, std::string_view raw_task_id) {
  std::string task_id(text::trim(raw_task_id));
  if (task_id.empty()) return fail(std::string(texts::kTaskIdRequired));
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  std::string project_id;
  auto written = guarded([&]() -> Status {
    auto& db = connection->db();
    Transaction tx(db, Transaction::Kind::immediate);
    auto state = read_task_state(db, task_id);
    if (!state) return fail(std::string(texts::kTaskNotFound));
    if (state->status == task_status::kRunning) return fail(std::string(texts::kDeleteStatusForbidden));
    // Events and sessions reference the task, so they go first.
    SQLite::Statement events(db, "DELETE FROM task_event WHERE task_id = ?1");
    detail::bind_text(events, 1, task_id);
    events.exec();
    SQLite::Statement sessions(db, "DELETE FROM session WHERE task_id = ?1");
    detail::bind_text(sessions, 1, task_id);
    sessions.exec();
    SQLite::Statement task(db, "DELETE FROM task WHERE id = ?1 AND status <> ?2");
    detail::bind_text(task, 1, task_id);
    detail::bind_text(task, 2, task_status::kRunning);
    if (detail::execute_changes(task) != 1) return fail(std::string(texts::kDeleteCasMissed));
    tx.commit();
    project_id = state->project_id;
    return {};
  });
  if (!written) return fail(std::move(written).error());
  return load_workspace_data_with_connection(*connection, project_id);
}

Status ensure_task_queue_retry_allowed(const StoreLocation& where, std::string_view task_id) {
  auto connection = open_database(where);
  if (!connection) return fail(std::move(connection).error());
  return guarded([&]() -> Status {
    auto& db = connection->db();
    SQLite::Statement exists(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'task')");
    exists.executeStep();
    if (detail::int_column(exists, 0) == 0) return {};
    auto state = read_queue_guard_state(db, task_id);
    if (state && send_may_have_happened(*state)) return fail(std::string(texts::kSendUncertainRefused));
    return {};
  });
}

Result<QueuedTaskRecord> queue_task(const StoreLocation& where, std::string_view task_id) {
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  return guarded([&]() -> Result<QueuedTaskRecord> {
    auto& db = connection->db();
    Transaction tx(db, Transaction::Kind::immediate);
    auto record = read_queued_task_context(*connection, task_id);
    if (!record) return record;
    auto guard = read_queue_guard_state(db, task_id);
    if (guard && send_may_have_happened(*guard)) return fail(std::string(texts::kSendUncertainRefused));
    auto state = read_task_state(db, task_id);
    if (!state) return fail(detail::no_rows_error());
    if (state->status != task_status::kCreated && state->status != task_status::kFailed) {
      return fail(std::string(texts::kQueueStatusForbidden));
    }
    if (auto st = update_task_status(*connection, task_id, state->status, task_status::kQueued); !st) {
      return fail(std::move(st).error());
    }
    tx.commit();
    return record;
  });
}

Result<WorkspaceDataResponse> complete_task(const StoreLocation& where, std::string_view task_id) {
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  std::string project_id;
  auto written = guarded([&]() -> Status {
    auto& db = connection->db();
    Transaction tx(db, Transaction::Kind::immediate);
    SQLite::Statement read(db, "SELECT project_id, status, COALESCE(current_session_id, '') FROM task WHERE id = ?1");
    detail::bind_text(read, 1, task_id);
    if (!read.executeStep()) return fail(detail::no_rows_error());
    std::string task_project = detail::text_column(read, 0);
    std::string status = detail::text_column(read, 1);
    std::string session_id = detail::text_column(read, 2);
    if (status != task_status::kWaitingAcceptance) return fail(std::string(texts::kCompleteStatusForbidden));
    if (auto st = update_task_status(*connection, task_id, task_status::kWaitingAcceptance, task_status::kCompleted);
        !st) {
      return st;
    }
    if (!session_id.empty()) {
      SQLite::Statement session(db,
                                "UPDATE session SET status = ?1, last_error = '', updated_at = CURRENT_TIMESTAMP "
                                "WHERE id = ?2 AND task_id = ?3 AND status = ?4");
      detail::bind_text(session, 1, task_status::kCompleted);
      detail::bind_text(session, 2, session_id);
      detail::bind_text(session, 3, task_id);
      detail::bind_text(session, 4, task_status::kWaitingAcceptance);
      if (detail::execute_changes(session) != 1) return fail(std::string(texts::kCompleteSessionCasMissed));
    }
    tx.commit();
    project_id = std::move(task_project);
    return {};
  });
  if (!written) return fail(std::move(written).error());
  return load_workspace_data_with_connection(*connection, project_id);
}

}  // namespace tw::task_store
