#pragma once
// Internal to the task store: row mappings, error forms and the compare-and-set step shared by its
// operation files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/task_store/detail/sql_support.hpp"
#include "desktop/task_store/detail/task_records.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store::detail {

// The failure of a read that expected one row and found none.
inline std::string no_rows_error() { return database_error(texts::kQueryReturnedNoRows); }

// The columns of a task row, in the order the task reads select them.
inline constexpr std::string_view kTaskColumns =
    "t.id, t.project_id, t.title, t.prompt, t.status, COALESCE(t.current_session_id, ''), "
    "COALESCE(s.external_thread_id, ''), t.last_error, t.result_json, t.created_at, t.updated_at";

inline constexpr std::string_view kSessionColumns =
    "s.id, s.project_id, COALESCE(s.task_id, ''), s.provider, s.workspace_path, s.title, s.status, "
    "s.external_thread_id, s.created_at, s.updated_at";

inline constexpr std::string_view kProjectColumns =
    "p.id, p.name, p.workspace_path, p.base_prompt, "
    "(SELECT COUNT(*) FROM task t WHERE t.project_id = p.id), "
    "(SELECT COUNT(*) FROM session s WHERE s.project_id = p.id), p.created_at, p.updated_at";

// The length of the aggregate's compact JSON, to_json(data).dump().size(), counted without writing
// it; a text that is not UTF-8 throws, as the strict serializer does.
std::size_t aggregate_json_size(const WorkspaceDataResponse& data);

// Maps a row selected with kTaskColumns; attachments are read by the caller.
TaskRecord read_task_row(const SQLite::Statement& st);
SessionRecord read_session_row(const SQLite::Statement& st);
ProjectRecord read_project_row(const SQLite::Statement& st);

// The payload of the task's newest "created" or "task_updated" event; nothing when it has none. Its
// failure is a database failure.
Result<std::optional<std::string>> latest_attachment_payload(Connection& connection, std::string_view task_id);
// The attachments a stored payload holds; its failures are the payload's own texts.
Result<std::vector<TaskAttachmentRecord>> decode_attachment_payload(const std::optional<std::string>& payload);
Result<std::vector<TaskAttachmentRecord>> decode_attachment_payload_text(std::string_view payload);
// A task's attachments for a row reading, where a fault of the payload counts as a database failure.
Result<std::vector<TaskAttachmentRecord>> row_attachments(Connection& connection, std::string_view task_id);

// The columns of a queued-task row, in the order the queued-task reads select them.
inline constexpr std::string_view kQueuedTaskColumns =
    "t.id, t.project_id, t.title, t.prompt, p.workspace_path, p.base_prompt";
// Maps a row selected with kQueuedTaskColumns, attachments included.
Result<QueuedTaskRecord> read_queued_task_row(Connection& connection, const SQLite::Statement& st);
// The queued-task record of a task of a live project; nothing when there is no such task.
Result<std::optional<QueuedTaskRecord>> find_queued_task_context(Connection& connection, std::string_view task_id);

// ---- the compare-and-set step -------------------------------------------------------------------

// The task_event row that records a step's change.
struct StepEvent {
  std::string_view type;
  std::string from;
  std::string to;
  std::string_view message;
  std::string payload = "{}";
};

// The frame every writer of a task's state shares: one immediate transaction on the operation's
// connection, the writer's rule (its checks of the current state and its compare-and-set changes,
// which either name the event that records them or refuse), the event row, the commit. A refusal
// or any failure rolls the whole step back; nothing is retried.
template <class Rule>
Status compare_and_set_step(Connection& connection, std::string_view task_id, Rule&& rule) {
  return guarded([&]() -> Status {
    Transaction tx(connection, Transaction::Kind::immediate);
    Result<StepEvent> event = rule();
    if (!event) return fail(std::move(event).error());
    if (auto st = append_task_event(connection, task_id, event->type, event->from, event->to, event->message,
                                    event->payload);
        !st) {
      return st;
    }
    tx.commit();
    return {};
  });
}

// The compare-and-set of task.status with the event that records it, for a step's rule.
Result<StepEvent> set_task_status(Connection& connection, std::string_view task_id, std::string_view from,
                                  std::string_view to);

}  // namespace tw::task_store::detail
