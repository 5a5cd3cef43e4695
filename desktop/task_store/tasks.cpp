// The task lifecycle outside execution: create, edit, delete, queue and accept, and the two writers
// through which every state change goes (the status compare-and-set and its event row).

#include "common/text.hpp"
#include "desktop/task_store/detail/store_internal.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {

using detail::guarded;
using detail::Transaction;

namespace {

// The status read here becomes the expected value of the later compare-and-set, so a write applies
// only to the state that was judged.
struct TaskState {
  std::string project_id;
  std::string status;
};

// "SELECT project_id, status FROM task WHERE id = ?1"; nothing when the task does not exist.
std::optional<TaskState> read_task_state(Connection& connection, std::string_view task_id) {
  detail::Query st(connection, "SELECT project_id, status FROM task WHERE id = ?1");
  detail::bind_text(*st, 1, task_id);
  if (!st->executeStep()) return std::nullopt;
  return TaskState{detail::text_column(*st, 0), detail::text_column(*st, 1)};
}

// The Codex-side state of the task's current session and the task's status; nothing when no task.
struct QueueGuardState {
  // Empty when the task has no current session, which makes the guard below answer false.
  std::string external_status;
  std::string task_status;
};
// The LEFT JOIN keeps a task that has not run yet. With an inner join it would look like a missing
// task.
std::optional<QueueGuardState> read_queue_guard_state(Connection& connection, std::string_view task_id) {
  detail::Query st(connection,
                   "SELECT COALESCE(s.external_status, ''), t.status FROM task t LEFT JOIN session s ON s.id = "
                   "t.current_session_id WHERE t.id = ?1");
  detail::bind_text(*st, 1, task_id);
  if (!st->executeStep()) return std::nullopt;
  return QueueGuardState{detail::text_column(*st, 0), detail::text_column(*st, 1)};
}

// A run whose prompt may have reached Codex is never queued again: its session says so with
// "sendUncertain", or it still holds the submission watermark ("cdpSubmitStarted") although the run
// is over. A task that is still running is refused by its status instead.
bool send_may_have_happened(const QueueGuardState& s) {
  if (s.external_status == external_status::kSendUncertain) return true;
  // A failed task still at "cdpSubmitStarted" gives true. The same external status on a running
  // task gives false, and the status check in queue_task refuses it.
  return s.external_status == external_status::kCdpSubmitStarted && s.task_status != task_status::kRunning;
}

}  // namespace

namespace detail {

// Changes the row but only describes the event; the caller must write the returned event in the
// same transaction, or the change would stand without its record. update_task_status does so at
// once, while queue_task and complete_task hand it to compare_and_set_step.
Result<StepEvent> set_task_status(Connection& connection, std::string_view task_id, std::string_view from,
                                  std::string_view to) {
  auto changed = guarded([&]() -> Result<int> {
    // last_error is bound to an empty string on every change made here, so queueing a failed task
    // again also drops its old failure text.
    std::string sql = "UPDATE task SET status = ?1, last_error = ?2, updated_at = CURRENT_TIMESTAMP";
    // Time stamps are added by target status and none is cleared. Going from failed to queued sets
    // queued_at and leaves finished_at from the last run. The added fragments contain no
    // placeholders, so the numbered parameters keep their positions.
    if (to == task_status::kQueued) sql += ", queued_at = CURRENT_TIMESTAMP";
    if (to == task_status::kFailed || to == task_status::kCompleted) sql += ", finished_at = CURRENT_TIMESTAMP";
    // The expected status is part of the condition, so a task that has moved on or no longer
    // exists matches no row. Both cases come back as the same missed compare-and-set.
    sql += " WHERE id = ?3 AND status = ?4";
    return changed_rows(connection, sql, {to, "", task_id, from});
  });
  if (!changed) return fail(std::move(changed).error());
  if (*changed != 1) return fail(std::string(texts::kStatusCasMissed));
  return StepEvent{event_type::kStatusChanged, std::string(from), std::string(to), status_change_message(to)};
}

// The statement must already stand on a row and select kQueuedTaskColumns. The indexes below
// depend on that order: task id, project id, title, task prompt, workspace path, base prompt.
Result<QueuedTaskRecord> read_queued_task_row(Connection& connection, const SQLite::Statement& st) {
  auto row = guarded([&]() -> Result<QueuedTaskRecord> {
    QueuedTaskRecord r;
    r.task_id = text_column(st, 0);
    r.project_id = text_column(st, 1);
    r.title = text_column(st, 2);
    std::string prompt = text_column(st, 3);
    r.workspace_path = text_column(st, 4);
    std::string base_prompt = text_column(st, 5);
    // The record carries the combined execution prompt, not the prompt text stored with the task.
    r.prompt = build_task_execution_prompt(base_prompt, prompt);
    return r;
  });
  if (!row) return row;
  // Attachments are not among the selected columns: creating and editing a task store them in
  // event payloads, so they need a lookup of their own.
  auto attachments = row_attachments(connection, row->task_id);
  if (!attachments) return fail(std::move(attachments).error());
  row->attachments = std::move(*attachments);
  return row;
}

// An empty optional means that there is no such task or that its project is marked deleted; an
// error means the read itself failed. Callers can therefore treat absence as they need, as
// read_queued_task_context does by making it an error.
Result<std::optional<QueuedTaskRecord>> find_queued_task_context(Connection& connection, std::string_view task_id) {
  return guarded([&]() -> Result<std::optional<QueuedTaskRecord>> {
    Query st(connection, "SELECT " + std::string(kQueuedTaskColumns) +
                             " FROM task t JOIN project p ON p.id = t.project_id WHERE t.id = ?1 AND p.deleted_at IS "
                             "NULL");
    bind_text(*st, 1, task_id);
    if (!st->executeStep()) return std::optional<QueuedTaskRecord>();
    auto record = read_queued_task_row(connection, *st);
    if (!record) return fail(std::move(record).error());
    return std::optional<QueuedTaskRecord>(std::move(*record));
  });
}

}  // namespace detail

// Writes from and to exactly as given, without comparing them with the task row, so the caller
// must pass the transition it really made. A plain INSERT either adds its row or fails, which is
// why the row count is not looked at.
Status append_task_event(Connection& connection, std::string_view task_id, std::string_view type,
                         std::string_view from, std::string_view to, std::string_view message,
                         std::string_view payload_json) {
  return guarded([&]() -> Status {
    detail::changed_rows(connection,
                         "INSERT INTO task_event (id, task_id, event_type, from_status, to_status, message, "
                         "payload_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                         {new_id(kEventIdPrefix), task_id, type, from, to, message, payload_json});
    return {};
  });
}

// These are two separate writes. Without a surrounding transaction, a failed event insert would
// leave the new status in place with no event to explain it.
Status update_task_status(Connection& connection, std::string_view task_id, std::string_view from,
                          std::string_view to) {
  auto event = detail::set_task_status(connection, task_id, from, to);
  if (!event) return fail(std::move(event).error());
  return append_task_event(connection, task_id, event->type, event->from, event->to, event->message, event->payload);
}

// For callers that need the task to exist: a missing task and a task of a deleted project both
// become the no-rows error.
Result<QueuedTaskRecord> read_queued_task_context(Connection& connection, std::string_view task_id) {
  auto found = detail::find_queued_task_context(connection, task_id);
  if (!found) return fail(std::move(found).error());
  if (!*found) return fail(detail::no_rows_error());
  return std::move(**found);
}

// Input is trimmed and checked before a database is leased, so a bad request costs no connection.
// The order decides which message wins: a request with invalid attachments and no project reports
// the attachments.
Result<CreateTaskResponse> create_task(const StoreLocation& where, CreateTaskRequest request) {
  std::string project_id(text::trim(request.project_id));
  std::string title(text::trim(request.title));
  std::string prompt(text::trim(request.prompt));
  auto attachments = validate_task_attachments(std::move(request.attachments));
  if (!attachments) return fail(std::move(attachments).error());
  if (project_id.empty()) return fail(std::string(texts::kSelectProject));
  if (auto st = validate_task_content(title, prompt); !st) return fail(std::move(st).error());

  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  // Made before the step because the inserted row, its event and the response all need the same
  // id.
  std::string id = new_id(kTaskIdPrefix);
  auto written = detail::compare_and_set_step(connection, id, [&]() -> Result<detail::StepEvent> {
    // The project is checked inside the step, together with the insert, so it cannot be deleted
    // between the check and the new row.
    if (auto st = ensure_project_exists(connection, project_id); !st) return fail(std::move(st).error());
    detail::changed_rows(connection, "INSERT INTO task (id, project_id, title, prompt, status) VALUES (?1, ?2, ?3, ?4, ?5)",
                         {id, project_id, title, prompt, task_status::kCreated});
    auto payload = serialize_task_attachments_payload(*attachments);
    if (!payload) return fail(std::move(payload).error());
    // The created event has an empty from status and carries the attachments; the task row holds
    // no copy of them.
    return detail::StepEvent{event_type::kCreated, "", std::string(task_status::kCreated), texts::kEventCreated,
                             std::move(*payload)};
  });
  if (!written) return fail(std::move(written).error());
  // Loaded once the step is done, so an error here does not undo the new task.
  auto workspace = load_workspace_data_with_connection(connection, project_id);
  if (!workspace) return fail(std::move(workspace).error());
  return CreateTaskResponse{std::move(id), std::move(*workspace)};
}

Result<WorkspaceDataResponse> update_task(const StoreLocation& where, UpdateTaskRequest request) {
  std::string task_id(text::trim(request.task_id));
  std::string title(text::trim(request.title));
  std::string prompt(text::trim(request.prompt));
  auto attachments = validate_task_attachments(std::move(request.attachments));
  if (!attachments) return fail(std::move(attachments).error());
  if (task_id.empty()) return fail(texts::kTaskIdRequired);
  if (auto st = validate_task_content(title, prompt); !st) return fail(std::move(st).error());

  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  // Filled inside the step because the request names only the task, while the reload afterwards
  // needs its project.
  std::string project_id;
  auto written = detail::compare_and_set_step(connection, task_id, [&]() -> Result<detail::StepEvent> {
    auto state = read_task_state(connection, task_id);
    if (!state) return fail(texts::kTaskNotFound);
    // A task can be edited until a worker takes it. After that its text has to stay what the run
    // was given.
    if (state->status != task_status::kCreated && state->status != task_status::kQueued) {
      return fail(texts::kUpdateStatusForbidden);
    }
    // The condition uses the status just read, "created" or "queued", and the edit leaves that
    // status unchanged.
    if (detail::changed_rows(connection,
                             "UPDATE task SET title = ?1, prompt = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?3 "
                             "AND status = ?4",
                             {title, prompt, task_id, state->status}) != 1) {
      return fail(std::string(texts::kUpdateCasMissed));
    }
    auto payload = serialize_task_attachments_payload(*attachments);
    if (!payload) return fail(std::move(payload).error());
    project_id = state->project_id;
    // From and to are equal because an edit is no transition. The payload holds the full new
    // attachment list rather than a difference from the old one.
    return detail::StepEvent{event_type::kTaskUpdated, state->status, state->status, texts::kEventTaskUpdated,
                             std::move(*payload)};
  });
  if (!written) return fail(std::move(written).error());
  return load_workspace_data_with_connection(connection, project_id);
}

// The id is trimmed here, as in update_task; queue_task and complete_task use theirs exactly as
// passed.
Result<WorkspaceDataResponse> delete_task(const StoreLocation& where, std::string_view raw_task_id) {
  std::string task_id(text::trim(raw_task_id));
  if (task_id.empty()) return fail(texts::kTaskIdRequired);
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  std::string project_id;
  // The one writer that leaves no event: the task's events go with it.
  auto written = guarded([&]() -> Status {
    // An immediate transaction takes the write lock before the status is read, so no worker can
    // start the task between the check and the deletes. The failure paths below return before the
    // commit.
    Transaction tx(connection, Transaction::Kind::immediate);
    auto state = read_task_state(connection, task_id);
    if (!state) return fail(texts::kTaskNotFound);
    // Running is the one status that blocks deletion; a queued or completed task can go.
    if (state->status == task_status::kRunning) return fail(texts::kDeleteStatusForbidden);
    // Events and sessions reference the task, so they go first.
    detail::changed_rows(connection, "DELETE FROM task_event WHERE task_id = ?1", {task_id});
    detail::changed_rows(connection, "DELETE FROM session WHERE task_id = ?1", {task_id});
    // The status condition is repeated in the delete itself, so removing the row does not rest on
    // the earlier read alone.
    if (detail::changed_rows(connection, "DELETE FROM task WHERE id = ?1 AND status <> ?2",
                             {task_id, task_status::kRunning}) != 1) {
      return fail(std::string(texts::kDeleteCasMissed));
    }
    tx.commit();
    project_id = state->project_id;
    return {};
  });
  if (!written) return fail(std::move(written).error());
  return load_workspace_data_with_connection(connection, project_id);
}

Status ensure_task_queue_retry_allowed(const StoreLocation& where, std::string_view task_id) {
  auto lease = detail::lease_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  return guarded([&]() -> Status {
    {
      // This path has not prepared the schema, so the task table may not exist yet and selecting
      // from it would be an error. Without the table there is nothing to refuse.
      detail::Query exists(connection,
                           "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'task')");
      // SELECT EXISTS yields exactly one row, 0 or 1, so the result of the step needs no check.
      exists->executeStep();
      if (detail::int_column(*exists, 0) == 0) return {};
    }
    // An unknown task passes here, and so does one in an unsuitable status. Both are refused
    // later, by queue_task.
    auto state = read_queue_guard_state(connection, task_id);
    if (state && send_may_have_happened(*state)) return fail(texts::kSendUncertainRefused);
    return {};
  });
}

Result<QueuedTaskRecord> queue_task(const StoreLocation& where, std::string_view task_id) {
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  std::optional<QueuedTaskRecord> record;
  auto queued = detail::compare_and_set_step(connection, task_id, [&]() -> Result<detail::StepEvent> {
    // The order of checks matters. A missing task is reported first, then a send that may have
    // happened, then the status. A failed task would pass the status check, so the send guard has
    // to refuse it separately.
    auto found = read_queued_task_context(connection, task_id);
    if (!found) return fail(std::move(found).error());
    record = std::move(*found);
    auto guard = read_queue_guard_state(connection, task_id);
    // Repeats the test of ensure_task_queue_retry_allowed inside the step, because the session may
    // have changed since that earlier check.
    if (guard && send_may_have_happened(*guard)) return fail(texts::kSendUncertainRefused);
    auto state = read_task_state(connection, task_id);
    if (!state) return fail(detail::no_rows_error());
    if (state->status != task_status::kCreated && state->status != task_status::kFailed) {
      return fail(std::string(texts::kQueueStatusForbidden));
    }
    // The status just read is the expected one, so "failed" to "queued" applies only while the
    // task is still failed.
    return detail::set_task_status(connection, task_id, state->status, task_status::kQueued);
  });
  if (!queued) return fail(std::move(queued).error());
  // The record was filled before the status change, so a successful step guarantees that it holds
  // a value.
  return std::move(*record);
}

Result<WorkspaceDataResponse> complete_task(const StoreLocation& where, std::string_view task_id) {
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  std::string project_id;
  auto written = detail::compare_and_set_step(connection, task_id, [&]() -> Result<detail::StepEvent> {
    std::string session_id;
    {
      // The inner block ends the read statement before the updates begin, with the needed values
      // already copied out.
      detail::Query read(connection,
                         "SELECT project_id, status, COALESCE(current_session_id, '') FROM task WHERE id = ?1");
      detail::bind_text(*read, 1, task_id);
      if (!read->executeStep()) return fail(detail::no_rows_error());
      project_id = detail::text_column(*read, 0);
      if (detail::text_column(*read, 1) != task_status::kWaitingAcceptance) {
        return fail(std::string(texts::kCompleteStatusForbidden));
      }
      session_id = detail::text_column(*read, 2);
    }
    auto event = detail::set_task_status(connection, task_id, task_status::kWaitingAcceptance, task_status::kCompleted);
    if (!event) return event;
    // A task without a current session completes alone. Otherwise exactly one session must move
    // with it, matched by its id, its task and its waiting status, so a task and session that
    // disagree fail the step.
    if (!session_id.empty() &&
        detail::changed_rows(connection,
                             "UPDATE session SET status = ?1, last_error = '', updated_at = CURRENT_TIMESTAMP "
                             "WHERE id = ?2 AND task_id = ?3 AND status = ?4",
                             {task_status::kCompleted, session_id, task_id, task_status::kWaitingAcceptance}) != 1) {
      return fail(std::string(texts::kCompleteSessionCasMissed));
    }
    // Handed back unwritten: the step records it once both rows have changed, so a single event
    // covers task and session.
    return event;
  });
  if (!written) return fail(std::move(written).error());
  return load_workspace_data_with_connection(connection, project_id);
}

}  // namespace tw::task_store
