// Execution records: one run of a task leaves its trail here, each step one compare-and-set
// transaction with its event, guarded by the state the previous step left.

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "desktop/task_store/detail/store_internal.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {

using detail::guarded;
using detail::Transaction;

namespace {

// The limit counts characters, not bytes, so the cut cannot split a multi-byte character: 600
// three-byte characters cut to 500 leave 1500 bytes of valid text.
std::string cut_chars(std::string_view text, std::size_t limit) { return std::string(text::take_chars(text, limit)); }

// Compact JSON of a payload whose members are given in ascending byte order of their names.
std::string payload(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // OrderedJson keeps members in the order they are inserted, so the order at the call site is the
  // order in the stored event. That is why callers have to list the names already sorted.
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, v] : members) out[std::string(k)] = std::string(v);
  return dump_json(out);
}

}  // namespace

// ---- the submission watermark -----------------------------------------------------------------

std::string serialize_pending_submission_state(const PendingSubmissionState& state) {
  // The insertion order fixes the stored text, for example
  // {"version":1,"submittedAtMs":5,"knownThreadIds":[]}. parse_pending_submission_state looks
  // members up by name, so reading does not depend on this order.
  OrderedJson out = OrderedJson::object();
  out["version"] = state.version;
  out["submittedAtMs"] = state.submitted_at_ms;
  out["knownThreadIds"] = state.known_thread_ids;
  return out.dump();  // strict: throws on text that is not UTF-8
}

// The strict counterpart of serialize_pending_submission_state. It checks shape, types and numeric
// ranges only; whether the version is supported, the time is positive and the ids are not blank is
// decided by load_pending_submission, which has separate error texts for those cases.
Result<PendingSubmissionState> parse_pending_submission_state(std::string_view text) {
  // Refusing duplicate keys keeps the member count below meaningful: a text that named "version"
  // twice could otherwise collapse to three members and pass.
  auto value = parse_json(text, JsonLimits{.max_depth = 8, .reject_duplicate_keys = true});
  // Exactly three members here, together with the three lookups below, means that no unknown
  // member can be present. A watermark with an extra field is refused instead of being half
  // understood.
  if (!value || !value->is_object() || value->size() != 3) return fail(std::string(texts::kPendingStateInvalid));
  const auto* version = find_member(*value, "version");
  const auto* submitted = find_member(*value, "submittedAtMs");
  const auto* known = find_member(*value, "knownThreadIds");
  if (version == nullptr || submitted == nullptr || known == nullptr) {
    return fail(std::string(texts::kPendingStateInvalid));
  }
  PendingSubmissionState out;
  // The range is checked before the narrowing cast. Without it a stored 257 would wrap to 1 in
  // eight bits and pass as version 1.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 255) {
    return fail(std::string(texts::kPendingStateInvalid));
  }
  out.version = static_cast<std::uint8_t>(version->get<std::uint64_t>());
  // The JSON library holds a parsed non-negative integer as unsigned and a negative one as signed,
  // so both kinds need a branch to cover the range of int64.
  if (submitted->is_number_unsigned()) {
    // An unsigned value may reach 2^64 - 1. Anything above INT64_MAX, such as 9223372036854775808,
    // would turn negative in the cast, so it is refused first.
    if (submitted->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(std::string(texts::kPendingStateInvalid));
    }
    out.submitted_at_ms = static_cast<std::int64_t>(submitted->get<std::uint64_t>());
  } else if (submitted->is_number_integer()) {
    // Parsed negative values arrive here. They are accepted as well-formed and refused later by
    // the positive-time check in load_pending_submission.
    out.submitted_at_ms = submitted->get<std::int64_t>();
  } else {
    // Fractions and exponents parse as floating point, so 5.0 is refused just like a string or
    // null.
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
  // The lease has to stay alive for the whole function, because the connection used inside the
  // lambda is a reference obtained from it.
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  return guarded([&]() -> Result<std::vector<QueuedTaskRecord>> {
    // One read transaction: the rows and their attachments come from one state of the database, so
    // a project deleted or a task edited meanwhile shows either wholly or not at all.
    Transaction snapshot(connection, Transaction::Kind::deferred);
    // Ordered by the latest queueing: the newest status change into "queued". An edit of a queued
    // task (its "task_updated" event also ends in "queued") keeps the task's place.
    detail::Query st(connection,
                     "SELECT " + std::string(detail::kQueuedTaskColumns) +
                         " FROM task t JOIN project p ON p.id = t.project_id "
                         "WHERE t.status = 'queued' AND p.deleted_at IS NULL "
                         "ORDER BY (SELECT MAX(e.rowid) FROM task_event e WHERE e.task_id = t.id AND e.to_status = "
                         "'queued' AND e.event_type = 'status_changed') ASC, t.created_at ASC, t.id ASC");
    std::vector<QueuedTaskRecord> out;
    while (st->executeStep()) {
      auto record = detail::read_queued_task_row(connection, *st);
      // One row that cannot be read fails the whole list; no partial list is returned.
      if (!record) return fail(std::move(record).error());
      out.push_back(std::move(*record));
    }
    snapshot.commit();
    return out;
  });
}

// A task is listed only when it and its current session are both running, which is the pair
// finish_task_execution later has to find. Thread and turn ids are empty text for a run that has
// not been bound yet, so callers must expect blanks.
Result<std::vector<RunningTaskRecord>> list_running_tasks(const StoreLocation& where) {
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  return guarded([&]() -> Result<std::vector<RunningTaskRecord>> {
    detail::Query st(connection,
                     "SELECT t.id, t.project_id, s.id, s.external_thread_id, s.external_turn_id FROM task t JOIN "
                     "session s ON s.id = t.current_session_id WHERE t.status = 'running' AND s.status = "
                     "'running'");
    std::vector<RunningTaskRecord> out;
    while (st->executeStep()) {
      out.push_back({detail::text_column(*st, 0), detail::text_column(*st, 1), detail::text_column(*st, 2),
                     detail::text_column(*st, 3), detail::text_column(*st, 4)});
    }
    return out;
  });
}

// Broader than list_running_tasks: a running task or a running session is enough on its own. A
// session left running under a task that has already failed therefore still answers true although
// the list is empty.
Result<bool> has_running_task(const StoreLocation& where) {
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  return guarded([&]() -> Result<bool> {
    detail::Query st(connection,
                     "SELECT EXISTS(SELECT 1 FROM task WHERE status = 'running' UNION ALL SELECT 1 FROM session "
                     "WHERE status = 'running' LIMIT 1)");
    // SELECT EXISTS yields exactly one row holding 0 or 1, so there is no "no row" case to handle.
    st->executeStep();
    return detail::int_column(*st, 0) != 0;
  });
}

// Takes a connection instead of leasing one, so a caller can combine it with other reads on the
// same lease. The LEFT JOIN keeps a task that has not run yet, whose session columns have nothing
// to match.
Result<std::optional<TaskRecord>> load_task_with_connection(Connection& connection, std::string_view task_id) {
  auto row = guarded([&]() -> Result<std::optional<TaskRecord>> {
    detail::Query st(connection, "SELECT " + std::string(detail::kTaskColumns) +
                                     " FROM task t LEFT JOIN session s ON s.id = t.current_session_id "
                                     "WHERE t.id = ?1 LIMIT 1");
    detail::bind_text(*st, 1, task_id);
    // An unknown id is an empty optional inside a successful result. Callers such as
    // load_task_update_snapshot turn it into their own error text.
    if (!st->executeStep()) return std::optional<TaskRecord>();
    return std::optional<TaskRecord>(detail::read_task_row(*st));
  });
  // Failure and "not found" both leave here unchanged, so the dereferences below always have a
  // record to work on.
  if (!row || !*row) return row;
  auto attachments = detail::row_attachments(connection, (*row)->id);
  if (!attachments) return fail(std::move(attachments).error());
  (*row)->attachments = std::move(*attachments);
  return row;
}

// As with the task loader, an unknown id gives an empty optional and an error is kept for a read
// that failed.
Result<std::optional<SessionRecord>> load_session_with_connection(Connection& connection,
                                                                  std::string_view session_id) {
  return guarded([&]() -> Result<std::optional<SessionRecord>> {
    detail::Query st(connection,
                     "SELECT " + std::string(detail::kSessionColumns) + " FROM session s WHERE s.id = ?1 LIMIT 1");
    detail::bind_text(*st, 1, session_id);
    if (!st->executeStep()) return std::optional<SessionRecord>();
    return std::optional<SessionRecord>(detail::read_session_row(*st));
  });
}

// The checks run in a fixed order, which decides the error a caller sees: task missing, then task
// of another project, then project missing. The project is looked up only after the task is known
// to belong to it.
Result<TaskUpdateSnapshot> load_task_update_snapshot(const StoreLocation& where, std::string_view task_id,
                                                     std::string_view project_id) {
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  auto task = load_task_with_connection(connection, task_id);
  if (!task) return fail(std::move(task).error());
  if (!*task) return fail(texts::kTaskNotFound);
  if ((*task)->project_id != project_id) return fail(texts::kSnapshotProjectMismatch);
  auto project = load_project_with_connection(connection, project_id);
  if (!project) return fail(std::move(project).error());
  if (!*project) return fail(texts::kSnapshotProjectMissing);
  // The task and project are moved out here, so the code below has to read out.task and no longer
  // the moved-from locals.
  TaskUpdateSnapshot out{std::move(**task), std::move(**project), std::nullopt};
  // A task that has not been started has an empty session id, and its snapshot carries no session.
  // That is a normal result and not an error.
  if (!out.task.current_session_id.empty()) {
    auto session = load_session_with_connection(connection, out.task.current_session_id);
    if (!session) return fail(std::move(session).error());
    out.session = std::move(*session);
  }
  return out;
}

// Collects what is needed to resume a run whose submission started but whose thread is still
// unknown. A run in any other state gives an empty optional; a run in this state with an unusable
// watermark gives an error, so the two must not be treated alike.
Result<std::optional<PendingSubmissionRecord>> load_pending_submission(const StoreLocation& where,
                                                                       std::string_view task_id,
                                                                       std::string_view session_id) {
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  // Carries the raw columns out of the guarded query. The prompts and the watermark are only
  // inputs to the checks and the prompt building below and are not returned themselves.
  struct Row {
    PendingSubmissionRecord record;
    std::string task_prompt;
    std::string base_prompt;
    std::string watermark;
  };
  auto row = guarded([&]() -> Result<std::optional<Row>> {
    detail::Query st(connection,
                     "SELECT t.id, t.project_id, s.id, s.workspace_path, t.prompt, p.base_prompt, s.external_url, "
                     "s.external_client_message_id FROM task t JOIN session s ON s.id = t.current_session_id JOIN "
                     "project p ON p.id = t.project_id WHERE t.id = ?1 AND s.id = ?2 AND t.status = 'running' AND "
                     "s.status = 'running' AND s.external_status = 'cdpSubmitStarted' AND s.external_thread_id = "
                     "''");
    detail::bind_text(*st, 1, task_id);
    detail::bind_text(*st, 2, session_id);
    // No row means the run is over, its submission has not started, a thread is already bound, or
    // the session is not the task's current one.
    if (!st->executeStep()) return std::optional<Row>();
    Row r;
    r.record.task_id = detail::text_column(*st, 0);
    r.record.project_id = detail::text_column(*st, 1);
    r.record.session_id = detail::text_column(*st, 2);
    r.record.workspace_path = detail::text_column(*st, 3);
    r.task_prompt = detail::text_column(*st, 4);
    r.base_prompt = detail::text_column(*st, 5);
    // While external_status is 'cdpSubmitStarted', external_url holds the watermark JSON and not a
    // link. bind_task_thread overwrites it with the thread link, which is why the query also
    // demands an empty thread id.
    r.watermark = detail::text_column(*st, 6);
    r.record.client_message_id = detail::text_column(*st, 7);
    return std::optional<Row>(std::move(r));
  });
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<PendingSubmissionRecord>();
  Row& r = **row;
  auto state = parse_pending_submission_state(r.watermark);
  if (!state) return fail(std::move(state).error());
  // Version 1 is what mark_task_submission_started writes. The time rule mirrors that writer too:
  // it refuses anything below 1, so 0 or a negative value cannot have come from it.
  if (state->version != 1 || state->submitted_at_ms <= 0) return fail(std::string(texts::kPendingWatermarkInvalid));
  for (const auto& id : state->known_thread_ids) {
    if (text::is_blank(id)) return fail(std::string(texts::kPendingKnownIdsInvalid));
  }
  if (text::is_blank(r.record.client_message_id)) return fail(std::string(texts::kPendingClientIdMissing));
  r.record.known_thread_ids = std::move(state->known_thread_ids);
  r.record.submitted_at_ms = state->submitted_at_ms;
  // The prompt is rebuilt from the task and project rows as they stand now; the session row has no
  // copy of the submitted text in this query.
  r.record.prompt = build_task_execution_prompt(r.base_prompt, r.task_prompt);
  return std::optional<PendingSubmissionRecord>(std::move(r.record));
}

// ---- writes: each one compare-and-set step --------------------------------------------------------

namespace {

// The end of a run whose prompt may have reached Codex: it may neither run again nor be queued
// again. `missed` is the calling writer's own refusal when the run is no longer running.
Result<detail::StepEvent> send_uncertain_rule(Connection& connection, std::string_view task_id,
                                              std::string_view session_id, std::string_view error,
                                              std::string_view missed) {
  // This path uses the terminal limit of 1000 characters, while an ordinary failure in
  // mark_task_failed is cut to a shorter limit.
  const std::string cut = cut_chars(error, kTerminalErrorMaxChars);
  // Session and task are closed by two updates that each check 'running' and the link between the
  // two ids. Both run before the counts are judged, so the rule succeeds only when the whole pair
  // matched.
  const int session_changes = detail::changed_rows(
      connection,
      "UPDATE session SET status = 'failed', external_status = 'sendUncertain', last_error = ?1, updated_at = "
      "CURRENT_TIMESTAMP WHERE id = ?2 AND task_id = ?3 AND status = 'running'",
      {cut, session_id, task_id});
  const int task_changes = detail::changed_rows(
      connection,
      "UPDATE task SET status = 'failed', last_error = ?1, finished_at = CURRENT_TIMESTAMP, updated_at = "
      "CURRENT_TIMESTAMP WHERE id = ?2 AND current_session_id = ?3 AND status = 'running'",
      {cut, task_id, session_id});
  // Returning an error from inside the step also undoes an update that did match, so a session
  // cannot end up failed while its task stays running.
  if (session_changes != 1 || task_changes != 1) return fail(std::string(missed));
  return detail::StepEvent{event_type::kSendUncertain, std::string(task_status::kRunning),
                           std::string(task_status::kFailed), texts::kEventSendUncertain};
}

// The Codex-side state of a session that is still running for the task; nothing otherwise.
std::optional<std::string> running_session_external_status(Connection& connection, std::string_view task_id,
                                                           std::string_view session_id) {
  // With no running session the result is empty, which compares unequal to any status.
  // mark_task_failed then takes its ordinary path, where its own guarded updates miss and report
  // the refusal.
  detail::Query st(connection,
                   "SELECT external_status FROM session WHERE id = ?1 AND task_id = ?2 AND status = 'running'");
  detail::bind_text(*st, 1, session_id);
  detail::bind_text(*st, 2, task_id);
  if (!st->executeStep()) return std::nullopt;
  return detail::text_column(*st, 0);
}

}  // namespace

// Claims a queued task and opens its session in one step. The passed record only supplies the task
// id; title, prompt, workspace and attachments in the result come from the row read during the
// claim, so callers should submit the returned record and not the one they passed in.
Result<RunningTaskStart> mark_task_running(const StoreLocation& where, const QueuedTaskRecord& record) {
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  // The id is generated before the transaction because the task row is pointed at the new session
  // before the session row is inserted.
  std::string session_id = new_id(kSessionIdPrefix);
  // Declared outside the step so that the context read inside it outlives the lambda and can be
  // returned.
  std::optional<QueuedTaskRecord> context;
  auto taken = detail::compare_and_set_step(connection, record.task_id, [&]() -> Result<detail::StepEvent> {
    // The condition on 'queued' settles a race: the first worker changes one row, and a later one
    // finds 'running' and changes none. The same update clears the finish time, error and result
    // of an earlier run, so a rerun does not show stale outcomes.
    if (detail::changed_rows(connection,
                             "UPDATE task SET status = ?1, current_session_id = ?2, started_at = CURRENT_TIMESTAMP, "
                             "finished_at = NULL, last_error = '', result_json = '{}', updated_at = CURRENT_TIMESTAMP "
                             "WHERE id = ?3 AND status = ?4",
                             {task_status::kRunning, session_id, record.task_id, task_status::kQueued}) != 1) {
      return fail(std::string(texts::kRunningClaimed));
    }
    // The context is read again here, under the write lock, so that an edit made while the worker
    // waited for the gate is what gets submitted. A project deleted meanwhile refuses the start.
    auto found = detail::find_queued_task_context(connection, record.task_id);
    if (!found) return fail(std::move(found).error());
    // The claim above has already changed the task row at this point. Failing here rolls it back,
    // so a task whose project was deleted stays queued and gains no session.
    if (!*found) return fail(std::string(texts::kRunningClaimed));
    context = std::move(*found);
    detail::changed_rows(connection,
                         "INSERT INTO session (id, project_id, task_id, provider, workspace_path, title, status) "
                         "VALUES (?1, ?2, ?3, 'codex', ?4, ?5, ?6)",
                         {session_id, context->project_id, context->task_id, context->workspace_path, context->title,
                          task_status::kRunning});
    return detail::StepEvent{event_type::kStatusChanged, std::string(task_status::kQueued),
                             std::string(task_status::kRunning), texts::kEventRunning};
  });
  if (!taken) return fail(std::move(taken).error());
  // The context is set on the one path that lets the step succeed, so it holds a value here.
  return RunningTaskStart{std::move(session_id), std::move(*context)};
}

// Stores the watermark, which has to be in place before the prompt is sent. From then on a failure
// of this run counts as a send of unknown outcome, and load_pending_submission can find the run
// again.
Status mark_task_submission_started(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                                    std::string_view client_message_id, std::int64_t submitted_at_ms,
                                    const std::vector<std::string>& known_thread_ids) {
  if (text::is_blank(task_id) || text::is_blank(session_id) || text::is_blank(client_message_id) ||
      submitted_at_ms < 1) {
    return fail(std::string(texts::kSubmissionArgsInvalid));
  }
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  // Blank ids are refused before anything is written, because load_pending_submission would reject
  // the whole watermark for one of them and the run could not be resumed.
  for (const auto& id : known_thread_ids) {
    if (text::is_blank(id)) return fail(std::string(texts::kSubmissionKnownIdsInvalid));
  }
  std::string watermark;
  // Serialising throws when a thread id is not valid UTF-8. The exception is turned into an
  // ordinary error here, before the transaction opens.
  try {
    watermark = serialize_pending_submission_state({1, submitted_at_ms, known_thread_ids});
  } catch (const std::exception&) {
    return fail(std::string(texts::kSubmissionSerializeFailed));
  }
  return detail::compare_and_set_step(connection, task_id, [&]() -> Result<detail::StepEvent> {
    // Requiring an empty client message id makes this a one-time step: a second call changes no
    // row and the first watermark survives. Requiring an empty thread id keeps a late call from
    // overwriting the link of a bound thread.
    if (detail::changed_rows(connection,
                             "UPDATE session SET external_client_message_id = ?1, external_status = "
                             "'cdpSubmitStarted', external_url = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?3 AND "
                             "task_id = ?4 AND status = 'running' AND external_thread_id = '' AND "
                             "external_client_message_id = ''",
                             {client_message_id, watermark, session_id, task_id}) != 1) {
      return fail(std::string(texts::kSubmissionCasMissed));
    }
    // Built by hand because payload() writes its values as strings, and the time has to be stored
    // as a number.
    OrderedJson event_payload = OrderedJson::object();
    event_payload["submittedAtMs"] = submitted_at_ms;
    return detail::StepEvent{event_type::kSubmissionStarted, std::string(task_status::kRunning),
                             std::string(task_status::kRunning), texts::kEventSubmissionStarted,
                             event_payload.dump()};
  });
}

// Does not require a stored watermark: any running pair of task and session can be ended this way.
// mark_task_failed reaches the same rule by itself once the watermark exists.
Status mark_task_send_uncertain(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                                std::string_view error) {
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  return detail::compare_and_set_step(connection, task_id, [&]() -> Result<detail::StepEvent> {
    return send_uncertain_rule(connection, task_id, session_id, error, texts::kSendUncertainCasMissed);
  });
}

// Binds the thread and, in the same update, replaces the watermark in external_url with the thread
// link, after which the run no longer counts as a pending submission. The client message id is
// replaced by the one passed in, even if an earlier one was stored.
Status bind_task_thread(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                        std::string_view thread_id, std::string_view client_message_id) {
  if (text::is_blank(thread_id) || text::is_blank(client_message_id)) {
    return fail(std::string(texts::kBindThreadIdsBlank));
  }
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  const std::string url = std::string(texts::kThreadUrlPrefix) + std::string(thread_id);
  return detail::compare_and_set_step(connection, task_id, [&]() -> Result<detail::StepEvent> {
    // The empty thread id in the condition lets a thread be bound once per session. A second call
    // is refused even when it names the same thread.
    if (detail::changed_rows(connection,
                             "UPDATE session SET external_thread_id = ?1, external_client_message_id = ?2, "
                             "external_url = ?3, external_status = 'threadCreated', updated_at = CURRENT_TIMESTAMP "
                             "WHERE id = ?4 AND task_id = ?5 AND status = 'running' AND external_thread_id = ''",
                             {thread_id, client_message_id, url, session_id, task_id}) != 1) {
      return fail(std::string(texts::kBindThreadCasMissed));
    }
    return detail::StepEvent{event_type::kThreadBound, std::string(task_status::kRunning),
                             std::string(task_status::kRunning), texts::kEventThreadBound,
                             payload({{"clientUserMessageId", client_message_id}, {"threadId", thread_id}})};
  });
}

// The step after bind_task_thread: it records the turn on a thread that is already bound. The
// thread id is compared and not written, so a turn that belongs to another thread changes nothing.
Status bind_task_execution(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                           std::string_view thread_id, std::string_view turn_id) {
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  if (text::is_blank(task_id) || text::is_blank(session_id) || text::is_blank(thread_id) || text::is_blank(turn_id)) {
    return fail(std::string(texts::kBindExecutionIdsBlank));
  }
  return detail::compare_and_set_step(connection, task_id, [&]() -> Result<detail::StepEvent> {
    // The three conditions on external fields enforce the order of steps: the same thread must be
    // bound, a client message id must be present, and no turn may be recorded yet.
    if (detail::changed_rows(connection,
                             "UPDATE session SET external_turn_id = ?1, external_status = 'inProgress', updated_at = "
                             "CURRENT_TIMESTAMP WHERE id = ?2 AND task_id = ?3 AND external_thread_id = ?4 AND "
                             "external_client_message_id <> '' AND external_turn_id = '' AND status = 'running'",
                             {turn_id, session_id, task_id, thread_id}) != 1) {
      return fail(std::string(texts::kBindExecutionCasMissed));
    }
    return detail::StepEvent{event_type::kExecutionBound, std::string(task_status::kRunning),
                             std::string(task_status::kRunning), texts::kEventExecutionBound,
                             payload({{"threadId", thread_id}, {"turnId", turn_id}})};
  });
}

// Ends a run from the final status of its turn. Size, JSON and status are all judged before the
// transaction starts, so a refused call leaves the run as it was and still running.
Status finish_task_execution(const StoreLocation& where, const RunningTaskRecord& record, std::string_view turn_status,
                             std::string_view result_json, std::string_view error) {
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  // The size is checked before parsing and counts bytes: a result of exactly 32768 is accepted and
  // 32769 is refused.
  if (result_json.size() > kTaskResultMaxBytes) {
    return fail(limit_error(texts::kResultTooLargeBefore, kTaskResultMaxBytes, texts::kResultTooLargeAfter));
  }
  // The size cap bounds the nesting; nlohmann's parser and destructor do not recurse.
  nlohmann::json result = nlohmann::json::parse(result_json, nullptr, false);
  // Parsing was asked not to throw, so bad text shows up as a discarded value. Any valid JSON
  // passes, including an array such as [1,2], which simply cannot carry a final text.
  if (result.is_discarded()) return fail(texts::kResultInvalid);
  bool final_text = false;
  if (result.is_object()) {
    auto it = result.find("finalText");
    // A final text counts only if it is a string with something other than whitespace in it.
    // {"finalText":3} and {"finalText":" "} both leave the flag false.
    final_text = it != result.end() && it->is_string() && !text::is_blank(it->get_ref<const std::string&>());
  }

  std::string_view new_status;
  std::string_view message;
  if (turn_status == "completed") {
    new_status = task_status::kWaitingAcceptance;
    message = texts::kEventTurnCompleted;
  } else if (turn_status == "interrupted" && final_text) {
    // An interrupted turn with usable text still goes to acceptance. Without such text the same
    // status falls through to the next branch and fails the task, so the order of these two tests
    // matters.
    new_status = task_status::kWaitingAcceptance;
    message = texts::kEventTurnInterruptedAcceptable;
  } else if (turn_status == "interrupted" || turn_status == "failed") {
    new_status = task_status::kFailed;
    message = texts::kEventTurnFailed;
  } else {
    // Statuses are matched exactly, letter case included. "inProgress" or "Completed" is refused
    // here, and the run remains running for a later call with a final status.
    return fail(std::string(texts::kTurnStatusBefore) + std::string(turn_status) + std::string(texts::kTurnStatusAfter));
  }

  const std::string cut = cut_chars(error, kTerminalErrorMaxChars);
  // A failed run stores "{}" even if a valid result came with it, so a stored result other than
  // that belongs to a run awaiting acceptance.
  const std::string stored_result = new_status == task_status::kWaitingAcceptance ? std::string(result_json) : "{}";
  return detail::compare_and_set_step(connection, record.task_id, [&]() -> Result<detail::StepEvent> {
    // Thread and turn must match as well as the session, so a notification about a different turn
    // cannot close this run.
    const int session_changes = detail::changed_rows(
        connection,
        "UPDATE session SET status = ?1, external_status = ?2, last_error = ?3, result_json = ?4, updated_at = "
        "CURRENT_TIMESTAMP WHERE id = ?5 AND task_id = ?6 AND external_thread_id = ?7 AND external_turn_id = ?8 AND "
        "status = 'running'",
        {new_status, turn_status, cut, stored_result, record.session_id, record.task_id, record.external_thread_id,
         record.external_turn_id});
    const int task_changes = detail::changed_rows(
        connection,
        "UPDATE task SET status = ?1, last_error = ?2, result_json = ?3, finished_at = CURRENT_TIMESTAMP, updated_at = "
        "CURRENT_TIMESTAMP WHERE id = ?4 AND current_session_id = ?5 AND status = 'running'",
        {new_status, cut, stored_result, record.task_id, record.session_id});
    // A notice for an earlier run, or a repeated one, fails on at least one of the two counts. The
    // error then discards both updates.
    if (session_changes != 1 || task_changes != 1) return fail(std::string(texts::kFinishCasMissed));
    return detail::StepEvent{event_type::kTurnTerminal, std::string(task_status::kRunning), std::string(new_status),
                             message,
                             payload({{"threadId", record.external_thread_id},
                                      {"turnId", record.external_turn_id},
                                      {"turnStatus", turn_status}})};
  });
}

// Ends a run as failed, choosing between two outcomes by how far the submission got. The choice is
// made inside the step, so the state it is based on and the updates belong to the same
// transaction.
Status mark_task_failed(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                        std::string_view error) {
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  return detail::compare_and_set_step(connection, task_id, [&]() -> Result<detail::StepEvent> {
    // Once the watermark is stored the prompt may have reached Codex, so a failure of that run is a
    // send whose outcome is unknown, written exactly as mark_task_send_uncertain writes it.
    if (running_session_external_status(connection, task_id, session_id) == external_status::kCdpSubmitStarted) {
      // Passing this function's own refusal text keeps its error the same for callers whichever
      // path was taken.
      return send_uncertain_rule(connection, task_id, session_id, error, texts::kFailedCasMissed);
    }
    const std::string cut = cut_chars(error, kFailedErrorMaxChars);
    // The CASE keeps the furthest Codex-side state reached, such as 'threadCreated', and writes
    // 'localFailure' only when there was none, which tells a local failure from one after the
    // thread existed.
    const int session_changes = detail::changed_rows(
        connection,
        "UPDATE session SET status = 'failed', external_status = CASE WHEN external_status = '' THEN 'localFailure' "
        "ELSE external_status END, last_error = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND task_id = ?3 "
        "AND status = 'running'",
        {cut, session_id, task_id});
    const int task_changes = detail::changed_rows(
        connection,
        "UPDATE task SET status = 'failed', last_error = ?1, result_json = '{}', finished_at = CURRENT_TIMESTAMP, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND current_session_id = ?3 AND status = 'running'",
        {cut, task_id, session_id});
    if (session_changes != 1 || task_changes != 1) return fail(std::string(texts::kFailedCasMissed));
    // The event carries the cut error and not the full one, so the event, session and task all
    // show the same text.
    return detail::StepEvent{event_type::kExecutionFailed, std::string(task_status::kRunning),
                             std::string(task_status::kFailed), texts::kEventFailed, payload({{"error", cut}})};
  });
}

}  // namespace tw::task_store
