// Execution records: one run of a task leaves its trail here, each step one compare-and-set
// transaction with its event, guarded by the state the previous step left.

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "desktop/task_store/store_internal.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {

using detail::guarded;
using detail::Transaction;

namespace {

std::string cut_chars(std::string_view text, std::size_t limit) { return std::string(text::take_chars(text, limit)); }

// Compact JSON of a payload whose members are given in ascending byte order of their names.
std::string payload(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, v] : members) out[std::string(k)] = std::string(v);
  return dump_json(out);
}

}  // namespace

// ---- the submission watermark -----------------------------------------------------------------

std::string serialize_pending_submission_state(const PendingSubmissionState& state) {
  OrderedJson out = OrderedJson::object();
  out["version"] = state.version;
  out["submittedAtMs"] = state.submitted_at_ms;
  out["knownThreadIds"] = state.known_thread_ids;
  return out.dump();  // strict: throws on text that is not UTF-8
}

Result<PendingSubmissionState> parse_pending_submission_state(std::string_view text) {
  auto value = parse_json(text, JsonLimits{.max_depth = 8, .reject_duplicate_keys = true});
  if (!value || !value->is_object() || value->size() != 3) return fail(std::string(texts::kPendingStateInvalid));
  const auto* version = find_member(*value, "version");
  const auto* submitted = find_member(*value, "submittedAtMs");
  const auto* known = find_member(*value, "knownThreadIds");
  if (version == nullptr || submitted == nullptr || known == nullptr) {
    return fail(std::string(texts::kPendingStateInvalid));
  }
  PendingSubmissionState out;
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 255) {
    return fail(std::string(texts::kPendingStateInvalid));
  }
  out.version = static_cast<std::uint8_t>(version->get<std::uint64_t>());
  if (submitted->is_number_unsigned()) {
    if (submitted->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(std::string(texts::kPendingStateInvalid));
    }
    out.submitted_at_ms = static_cast<std::int64_t>(submitted->get<std::uint64_t>());
  } else if (submitted->is_number_integer()) {
    out.submitted_at_ms = submitted->get<std::int64_t>();
  } else {
    return fail(std::string(texts::kPendingStateInvalid));
  }
  if (!known->is_array()) return fail(std::string(texts::kPendingStateInvalid));
  for (const auto& id : *known) {
    if (!id.is_string()) return fail(std::string(texts::kPendingStateInvalid));
    out.known_thread_ids.push_back(id.get<std::string>());
  }
  return out;
}

// ---- reads ------------------------------------------------------------------------------------

Result<std::vector<QueuedTaskRecord>> list_queued_tasks(const StoreLocation& where) {
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  auto ids = guarded([&]() -> Result<std::vector<std::string>> {
    // Ordered by the latest queueing: the newest status change into "queued". An edit of a queued
    // task (its "task_updated" event also ends in "queued") keeps the task's place.
    SQLite::Statement st(connection->db(),
                         "SELECT t.id FROM task t JOIN project p ON p.id = t.project_id "
                         "WHERE t.status = 'queued' AND p.deleted_at IS NULL "
                         "ORDER BY (SELECT MAX(e.rowid) FROM task_event e WHERE e.task_id = t.id AND e.to_status = "
                         "'queued' AND e.event_type = 'status_changed') ASC, t.created_at ASC, t.id ASC");
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(detail::text_column(st, 0));
    return out;
  });
  if (!ids) return fail(std::move(ids).error());
  std::vector<QueuedTaskRecord> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    auto record = read_queued_task_context(*connection, id);
    if (!record) return fail(std::move(record).error());
    out.push_back(std::move(*record));
  }
  return out;
}

Result<std::vector<RunningTaskRecord>> list_running_tasks(const StoreLocation& where) {
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  return guarded([&]() -> Result<std::vector<RunningTaskRecord>> {
    SQLite::Statement st(connection->db(),
                         "SELECT t.id, t.project_id, s.id, s.external_thread_id, s.external_turn_id FROM task t JOIN "
                         "session s ON s.id = t.current_session_id WHERE t.status = 'running' AND s.status = "
                         "'running'");
    std::vector<RunningTaskRecord> out;
    while (st.executeStep()) {
      out.push_back({detail::text_column(st, 0), detail::text_column(st, 1), detail::text_column(st, 2),
                     detail::text_column(st, 3), detail::text_column(st, 4)});
    }
    return out;
  });
}

Result<bool> has_running_task(const StoreLocation& where) {
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  return guarded([&]() -> Result<bool> {
    SQLite::Statement st(connection->db(),
                         "SELECT EXISTS(SELECT 1 FROM task WHERE status = 'running' UNION ALL SELECT 1 FROM session "
                         "WHERE status = 'running' LIMIT 1)");
    st.executeStep();
    return detail::int_column(st, 0) != 0;
  });
}

Result<std::optional<TaskRecord>> load_task_with_connection(Connection& connection, std::string_view task_id) {
  auto row = guarded([&]() -> Result<std::optional<TaskRecord>> {
    SQLite::Statement st(connection.db(), "SELECT " + std::string(detail::kTaskColumns) +
                                              " FROM task t LEFT JOIN session s ON s.id = t.current_session_id "
                                              "WHERE t.id = ?1 LIMIT 1");
    detail::bind_text(st, 1, task_id);
    if (!st.executeStep()) return std::optional<TaskRecord>();
    return std::optional<TaskRecord>(detail::read_task_row(st));
  });
  if (!row || !*row) return row;
  auto attachments = detail::row_attachments(connection, (*row)->id);
  if (!attachments) return fail(std::move(attachments).error());
  (*row)->attachments = std::move(*attachments);
  return row;
}

Result<std::optional<SessionRecord>> load_session_with_connection(Connection& connection,
                                                                  std::string_view session_id) {
  return guarded([&]() -> Result<std::optional<SessionRecord>> {
    SQLite::Statement st(connection.db(),
                         "SELECT " + std::string(detail::kSessionColumns) + " FROM session s WHERE s.id = ?1 LIMIT 1");
    detail::bind_text(st, 1, session_id);
    if (!st.executeStep()) return std::optional<SessionRecord>();
    return std::optional<SessionRecord>(detail::read_session_row(st));
  });
}

Result<TaskUpdateSnapshot> load_task_update_snapshot(const StoreLocation& where, std::string_view task_id,
                                                     std::string_view project_id) {
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  auto task = load_task_with_connection(*connection, task_id);
  if (!task) return fail(std::move(task).error());
  if (!*task) return fail(std::string(texts::kTaskNotFound));
  if ((*task)->project_id != project_id) return fail(std::string(texts::kSnapshotProjectMismatch));
  auto project = load_project_with_connection(*connection, project_id);
  if (!project) return fail(std::move(project).error());
  if (!*project) return fail(std::string(texts::kSnapshotProjectMissing));
  TaskUpdateSnapshot out{std::move(**task), std::move(**project), std::nullopt};
  if (!out.task.current_session_id.empty()) {
    auto session = load_session_with_connection(*connection, out.task.current_session_id);
    if (!session) return fail(std::move(session).error());
    out.session = std::move(*session);
  }
  return out;
}

Result<std::optional<PendingSubmissionRecord>> load_pending_submission(const StoreLocation& where,
                                                                       std::string_view task_id,
                                                                       std::string_view session_id) {
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  struct Row {
    PendingSubmissionRecord record;
    std::string task_prompt;
    std::string base_prompt;
    std::string watermark;
  };
  auto row = guarded([&]() -> Result<std::optional<Row>> {
    SQLite::Statement st(connection->db(),
                         "SELECT t.id, t.project_id, s.id, s.workspace_path, t.prompt, p.base_prompt, s.external_url, "
                         "s.external_client_message_id FROM task t JOIN session s ON s.id = t.current_session_id JOIN "
                         "project p ON p.id = t.project_id WHERE t.id = ?1 AND s.id = ?2 AND t.status = 'running' AND "
                         "s.status = 'running' AND s.external_status = 'cdpSubmitStarted' AND s.external_thread_id = "
                         "''");
    detail::bind_text(st, 1, task_id);
    detail::bind_text(st, 2, session_id);
    if (!st.executeStep()) return std::optional<Row>();
    Row r;
    r.record.task_id = detail::text_column(st, 0);
    r.record.project_id = detail::text_column(st, 1);
    r.record.session_id = detail::text_column(st, 2);
    r.record.workspace_path = detail::text_column(st, 3);
    r.task_prompt = detail::text_column(st, 4);
    r.base_prompt = detail::text_column(st, 5);
    r.watermark = detail::text_column(st, 6);
    r.record.client_message_id = detail::text_column(st, 7);
    return std::optional<Row>(std::move(r));
  });
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<PendingSubmissionRecord>();
  Row& r = **row;
  auto state = parse_pending_submission_state(r.watermark);
  if (!state) return fail(std::move(state).error());
  if (state->version != 1 || state->submitted_at_ms <= 0) return fail(std::string(texts::kPendingWatermarkInvalid));
  for (const auto& id : state->known_thread_ids) {
    if (text::is_blank(id)) return fail(std::string(texts::kPendingKnownIdsInvalid));
  }
  if (text::is_blank(r.record.client_message_id)) return fail(std::string(texts::kPendingClientIdMissing));
  r.record.known_thread_ids = std::move(state->known_thread_ids);
  r.record.submitted_at_ms = state->submitted_at_ms;
  r.record.prompt = build_task_execution_prompt(r.base_prompt, r.task_prompt);
  return std::optional<PendingSubmissionRecord>(std::move(r.record));
}

// ---- writes -----------------------------------------------------------------------------------

Result<RunningTaskStart> mark_task_running(const StoreLocation& where, const QueuedTaskRecord& record) {
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  return guarded([&]() -> Result<RunningTaskStart> {
    auto& db = connection->db();
    Transaction tx(db, Transaction::Kind::immediate);
    std::string session_id = new_id(kSessionIdPrefix);
    SQLite::Statement take(db,
                           "UPDATE task SET status = ?1, current_session_id = ?2, started_at = CURRENT_TIMESTAMP, "
                           "finished_at = NULL, last_error = '', result_json = '{}', updated_at = CURRENT_TIMESTAMP "
                           "WHERE id = ?3 AND status = ?4");
    detail::bind_text(take, 1, task_status::kRunning);
    detail::bind_text(take, 2, session_id);
    detail::bind_text(take, 3, record.task_id);
    detail::bind_text(take, 4, task_status::kQueued);
    if (detail::execute_changes(take) != 1) return fail(std::string(texts::kRunningClaimed));

    // The context is read again here, under the write lock, so that an edit made while the worker
    // waited for the gate is what gets submitted. A project deleted meanwhile refuses the start.
    auto context = read_queued_task_context(*connection, record.task_id);
    if (!context) {
      if (context.error().text == detail::no_rows_error()) return fail(std::string(texts::kRunningClaimed));
      return fail(std::move(context).error());
    }
    SQLite::Statement insert(db,
                             "INSERT INTO session (id, project_id, task_id, provider, workspace_path, title, status) "
                             "VALUES (?1, ?2, ?3, 'codex', ?4, ?5, ?6)");
    detail::bind_text(insert, 1, session_id);
    detail::bind_text(insert, 2, context->project_id);
    detail::bind_text(insert, 3, context->task_id);
    detail::bind_text(insert, 4, context->workspace_path);
    detail::bind_text(insert, 5, context->title);
    detail::bind_text(insert, 6, task_status::kRunning);
    insert.exec();
    if (auto st = append_task_event(*connection, record.task_id, event_type::kStatusChanged, task_status::kQueued,
                                    task_status::kRunning, texts::kEventRunning, "{}");
        !st) {
      return fail(std::move(st).error());
    }
    tx.commit();
    return RunningTaskStart{std::move(session_id), std::move(*context)};
  });
}

Status mark_task_submission_started(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                                    std::string_view client_message_id, std::int64_t submitted_at_ms,
                                    const std::vector<std::string>& known_thread_ids) {
  if (text::is_blank(task_id) || text::is_blank(session_id) || text::is_blank(client_message_id) ||
      submitted_at_ms < 1) {
    return fail(std::string(texts::kSubmissionArgsInvalid));
  }
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  for (const auto& id : known_thread_ids) {
    if (text::is_blank(id)) return fail(std::string(texts::kSubmissionKnownIdsInvalid));
  }
  std::string watermark;
  try {
    watermark = serialize_pending_submission_state({1, submitted_at_ms, known_thread_ids});
  } catch (const std::exception&) {
    return fail(std::string(texts::kSubmissionSerializeFailed));
  }
  return guarded([&]() -> Status {
    auto& db = connection->db();
    // The prompt is sent right after this commit returns, so the watermark must survive a power loss.
    db.exec("PRAGMA synchronous = FULL");
    Transaction tx(db, Transaction::Kind::immediate);
    SQLite::Statement st(db,
                         "UPDATE session SET external_client_message_id = ?1, external_status = 'cdpSubmitStarted', "
                         "external_url = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?3 AND task_id = ?4 AND status "
                         "= 'running' AND external_thread_id = '' AND external_client_message_id = ''");
    detail::bind_text(st, 1, client_message_id);
    detail::bind_text(st, 2, watermark);
    detail::bind_text(st, 3, session_id);
    detail::bind_text(st, 4, task_id);
    if (detail::execute_changes(st) != 1) return fail(std::string(texts::kSubmissionCasMissed));
    OrderedJson event_payload = OrderedJson::object();
    event_payload["submittedAtMs"] = submitted_at_ms;
    if (auto s = append_task_event(*connection, task_id, event_type::kSubmissionStarted, task_status::kRunning,
                                   task_status::kRunning, texts::kEventSubmissionStarted, event_payload.dump());
        !s) {
      return s;
    }
    tx.commit();
    return {};
  });
}

Status mark_task_send_uncertain(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                                std::string_view error) {
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  std::string cut = cut_chars(error, kTerminalErrorMaxChars);
  return guarded([&]() -> Status {
    auto& db = connection->db();
    Transaction tx(db, Transaction::Kind::immediate);
    SQLite::Statement session(db,
                              "UPDATE session SET status = 'failed', external_status = 'sendUncertain', last_error = "
                              "?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND task_id = ?3 AND status = "
                              "'running'");
    detail::bind_text(session, 1, cut);
    detail::bind_text(session, 2, session_id);
    detail::bind_text(session, 3, task_id);
    int session_changes = detail::execute_changes(session);
    SQLite::Statement task(db,
                           "UPDATE task SET status = 'failed', last_error = ?1, finished_at = CURRENT_TIMESTAMP, "
                           "updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND current_session_id = ?3 AND status = "
                           "'running'");
    detail::bind_text(task, 1, cut);
    detail::bind_text(task, 2, task_id);
    detail::bind_text(task, 3, session_id);
    int task_changes = detail::execute_changes(task);
    if (session_changes != 1 || task_changes != 1) return fail(std::string(texts::kSendUncertainCasMissed));
    if (auto s = append_task_event(*connection, task_id, event_type::kSendUncertain, task_status::kRunning,
                                   task_status::kFailed, texts::kEventSendUncertain, "{}");
        !s) {
      return s;
    }
    tx.commit();
    return {};
  });
}

Status bind_task_thread(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                        std::string_view thread_id, std::string_view client_message_id) {
  if (text::is_blank(thread_id) || text::is_blank(client_message_id)) {
    return fail(std::string(texts::kBindThreadIdsBlank));
  }
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  std::string url = std::string(texts::kThreadUrlPrefix) + std::string(thread_id);
  return guarded([&]() -> Status {
    auto& db = connection->db();
    Transaction tx(db, Transaction::Kind::immediate);
    SQLite::Statement st(db,
                         "UPDATE session SET external_thread_id = ?1, external_client_message_id = ?2, external_url = "
                         "?3, external_status = 'threadCreated', updated_at = CURRENT_TIMESTAMP WHERE id = ?4 AND "
                         "task_id = ?5 AND status = 'running' AND external_thread_id = ''");
    detail::bind_text(st, 1, thread_id);
    detail::bind_text(st, 2, client_message_id);
    detail::bind_text(st, 3, url);
    detail::bind_text(st, 4, session_id);
    detail::bind_text(st, 5, task_id);
    if (detail::execute_changes(st) != 1) return fail(std::string(texts::kBindThreadCasMissed));
    if (auto s = append_task_event(*connection, task_id, event_type::kThreadBound, task_status::kRunning,
                                   task_status::kRunning, texts::kEventThreadBound,
                                   payload({{"clientUserMessageId", client_message_id}, {"threadId", thread_id}}));
        !s) {
      return s;
    }
    tx.commit();
    return {};
  });
}

Status bind_task_execution(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                           std::string_view thread_id, std::string_view turn_id) {
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  if (text::is_blank(task_id) || text::is_blank(session_id) || text::is_blank(thread_id) || text::is_blank(turn_id)) {
    return fail(std::string(texts::kBindExecutionIdsBlank));
  }
  return guarded([&]() -> Status {
    auto& db = connection->db();
    Transaction tx(db, Transaction::Kind::immediate);
    SQLite::Statement st(db,
                         "UPDATE session SET external_turn_id = ?1, external_status = 'inProgress', updated_at = "
                         "CURRENT_TIMESTAMP WHERE id = ?2 AND task_id = ?3 AND external_thread_id = ?4 AND "
                         "external_client_message_id <> '' AND external_turn_id = '' AND status = 'running'");
    detail::bind_text(st, 1, turn_id);
    detail::bind_text(st, 2, session_id);
    detail::bind_text(st, 3, task_id);
    detail::bind_text(st, 4, thread_id);
    if (detail::execute_changes(st) != 1) return fail(std::string(texts::kBindExecutionCasMissed));
    if (auto s = append_task_event(*connection, task_id, event_type::kExecutionBound, task_status::kRunning,
                                   task_status::kRunning, texts::kEventExecutionBound,
                                   payload({{"threadId", thread_id}, {"turnId", turn_id}}));
        !s) {
      return s;
    }
    tx.commit();
    return {};
  });
}

Status finish_task_execution(const StoreLocation& where, const RunningTaskRecord& record, std::string_view turn_status,
                             std::string_view result_json, std::string_view error) {
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  if (result_json.size() > kTaskResultMaxBytes) {
    return fail(limit_message(texts::kResultTooLargeBefore, kTaskResultMaxBytes, texts::kResultTooLargeAfter));
  }
  // The size cap bounds the nesting; nlohmann's parser and destructor do not recurse.
  nlohmann::json result = nlohmann::json::parse(result_json, nullptr, false);
  if (result.is_discarded()) return fail(std::string(texts::kResultInvalid));
  bool final_text = false;
  if (result.is_object()) {
    auto it = result.find("finalText");
    final_text = it != result.end() && it->is_string() && !text::is_blank(it->get_ref<const std::string&>());
  }

  std::string_view new_status;
  std::string_view message;
  if (turn_status == "completed") {
    new_status = task_status::kWaitingAcceptance;
    message = texts::kEventTurnCompleted;
  } else if (turn_status == "interrupted" && final_text) {
    new_status = task_status::kWaitingAcceptance;
    message = texts::kEventTurnInterruptedAcceptable;
  } else if (turn_status == "interrupted" || turn_status == "failed") {
    new_status = task_status::kFailed;
    message = texts::kEventTurnFailed;
  } else {
    return fail(std::string(texts::kTurnStatusBefore) + std::string(turn_status) + std::string(texts::kTurnStatusAfter));
  }

  std::string cut = cut_chars(error, kTerminalErrorMaxChars);
  std::string stored_result = new_status == task_status::kWaitingAcceptance ? std::string(result_json) : "{}";
  return guarded([&]() -> Status {
    auto& db = connection->db();
    Transaction tx(db, Transaction::Kind::immediate);
    SQLite::Statement session(db,
                              "UPDATE session SET status = ?1, external_status = ?2, last_error = ?3, result_json = ?4, "
                              "updated_at = CURRENT_TIMESTAMP WHERE id = ?5 AND task_id = ?6 AND external_thread_id = "
                              "?7 AND external_turn_id = ?8 AND status = 'running'");
    detail::bind_text(session, 1, new_status);
    detail::bind_text(session, 2, turn_status);
    detail::bind_text(session, 3, cut);
    detail::bind_text(session, 4, stored_result);
    detail::bind_text(session, 5, record.session_id);
    detail::bind_text(session, 6, record.task_id);
    detail::bind_text(session, 7, record.external_thread_id);
    detail::bind_text(session, 8, record.external_turn_id);
    int session_changes = detail::execute_changes(session);
    SQLite::Statement task(db,
                           "UPDATE task SET status = ?1, last_error = ?2, result_json = ?3, finished_at = "
                           "CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = ?4 AND current_session_id = "
                           "?5 AND status = 'running'");
    detail::bind_text(task, 1, new_status);
    detail::bind_text(task, 2, cut);
    detail::bind_text(task, 3, stored_result);
    detail::bind_text(task, 4, record.task_id);
    detail::bind_text(task, 5, record.session_id);
    int task_changes = detail::execute_changes(task);
    if (session_changes != 1 || task_changes != 1) return fail(std::string(texts::kFinishCasMissed));
    if (auto s = append_task_event(*connection, record.task_id, event_type::kTurnTerminal, task_status::kRunning,
                                   new_status, message,
                                   payload({{"threadId", record.external_thread_id},
                                            {"turnId", record.external_turn_id},
                                            {"turnStatus", turn_status}}));
        !s) {
      return s;
    }
    tx.commit();
    return {};
  });
}

Status mark_task_failed(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                        std::string_view error) {
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  std::string cut = cut_chars(error, kFailedErrorMaxChars);
  return guarded([&]() -> Status {
    auto& db = connection->db();
    Transaction tx(db, Transaction::Kind::immediate);
    // Once the watermark is stored the prompt may have reached Codex, so a failure of that run is
    // a send whose outcome is unknown: the session says "sendUncertain" and is never queued again.
    SQLite::Statement session(db,
                              "UPDATE session SET status = 'failed', external_status = CASE WHEN external_status = '' "
                              "THEN 'localFailure' WHEN external_status = 'cdpSubmitStarted' THEN 'sendUncertain' "
                              "ELSE external_status END, last_error = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2 "
                              "AND task_id = ?3 AND status = 'running'");
    detail::bind_text(session, 1, cut);
    detail::bind_text(session, 2, session_id);
    detail::bind_text(session, 3, task_id);
    int session_changes = detail::execute_changes(session);
    SQLite::Statement task(db,
                           "UPDATE task SET status = 'failed', last_error = ?1, result_json = '{}', finished_at = "
                           "CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND current_session_id = "
                           "?3 AND status = 'running'");
    detail::bind_text(task, 1, cut);
    detail::bind_text(task, 2, task_id);
    detail::bind_text(task, 3, session_id);
    int task_changes = detail::execute_changes(task);
    if (session_changes != 1 || task_changes != 1) return fail(std::string(texts::kFailedCasMissed));
    if (auto s = append_task_event(*connection, task_id, event_type::kExecutionFailed, task_status::kRunning,
                                   task_status::kFailed, texts::kEventFailed, payload({{"error", cut}}));
        !s) {
      return s;
    }
    tx.commit();
    return {};
  });
}

}  // namespace tw::task_store
