#pragma once
// The task store: projects, tasks, their execution records and the workspace aggregate, kept in the
// task database. Every operation opens its own connection, verifies the schema, runs its writes in
// one immediate transaction whose changes are compare-and-set conditions, and returns a value or the
// user text of its failure. A missed compare-and-set is reported and never retried.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "desktop/task_store/detail/task_database.hpp"
#include "desktop/task_store/detail/task_events.hpp"
#include "desktop/task_store/detail/task_records.hpp"
#include "desktop/task_store/detail/task_texts.hpp"

namespace tw::task_store {

// ---- projects ---------------------------------------------------------------------------------

Result<WorkspaceDataResponse> create_project(const StoreLocation& where, CreateProjectRequest request);
Result<WorkspaceDataResponse> update_project(const StoreLocation& where, UpdateProjectRequest request);
Result<WorkspaceDataResponse> delete_project(const StoreLocation& where, std::string_view project_id);
Status ensure_project_name_unique(Connection& connection, std::string_view name, std::string_view excluded_id);
Status ensure_project_exists(Connection& connection, std::string_view project_id);
Result<std::optional<ProjectRecord>> load_project_with_connection(Connection& connection, std::string_view project_id);

// ---- task lifecycle ---------------------------------------------------------------------------

Result<CreateTaskResponse> create_task(const StoreLocation& where, CreateTaskRequest request);
Result<WorkspaceDataResponse> update_task(const StoreLocation& where, UpdateTaskRequest request);
Result<WorkspaceDataResponse> delete_task(const StoreLocation& where, std::string_view task_id);
// The pre-check of queueing, run before the execution-and-restart gate; it skips the schema step.
Status ensure_task_queue_retry_allowed(const StoreLocation& where, std::string_view task_id);
// Moves a "created" or "failed" task to "queued"; the record is as read before the change.
Result<QueuedTaskRecord> queue_task(const StoreLocation& where, std::string_view task_id);
Result<WorkspaceDataResponse> complete_task(const StoreLocation& where, std::string_view task_id);

// Inside the caller's transaction.
Status update_task_status(Connection& connection, std::string_view task_id, std::string_view from,
                          std::string_view to);
Status append_task_event(Connection& connection, std::string_view task_id, std::string_view type,
                         std::string_view from, std::string_view to, std::string_view message,
                         std::string_view payload_json);
Result<QueuedTaskRecord> read_queued_task_context(Connection& connection, std::string_view task_id);

// ---- execution records ------------------------------------------------------------------------

// What a worker holds once it took a task: the new session and the task's execution context as it
// stood when the task was taken (read inside the same transaction).
struct RunningTaskStart {
  std::string session_id;
  QueuedTaskRecord record;
};

Result<std::vector<QueuedTaskRecord>> list_queued_tasks(const StoreLocation& where);
Result<RunningTaskStart> mark_task_running(const StoreLocation& where, const QueuedTaskRecord& record);
Status mark_task_submission_started(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                                    std::string_view client_message_id, std::int64_t submitted_at_ms,
                                    const std::vector<std::string>& known_thread_ids);
Result<std::optional<PendingSubmissionRecord>> load_pending_submission(const StoreLocation& where,
                                                                       std::string_view task_id,
                                                                       std::string_view session_id);
Status mark_task_send_uncertain(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                                std::string_view error);
Status bind_task_thread(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                        std::string_view thread_id, std::string_view client_message_id);
Status bind_task_execution(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                           std::string_view thread_id, std::string_view turn_id);
Status finish_task_execution(const StoreLocation& where, const RunningTaskRecord& record, std::string_view turn_status,
                             std::string_view result_json, std::string_view error);
Status mark_task_failed(const StoreLocation& where, std::string_view task_id, std::string_view session_id,
                        std::string_view error);
Result<std::vector<RunningTaskRecord>> list_running_tasks(const StoreLocation& where);
Result<bool> has_running_task(const StoreLocation& where);
Result<TaskUpdateSnapshot> load_task_update_snapshot(const StoreLocation& where, std::string_view task_id,
                                                     std::string_view project_id);
Result<std::optional<TaskRecord>> load_task_with_connection(Connection& connection, std::string_view task_id);
Result<std::optional<SessionRecord>> load_session_with_connection(Connection& connection, std::string_view session_id);

// The stored submission watermark, read strictly: exactly the three members, nothing after the object.
struct PendingSubmissionState {
  std::uint8_t version = 1;
  std::int64_t submitted_at_ms = 0;
  std::vector<std::string> known_thread_ids;
};
std::string serialize_pending_submission_state(const PendingSubmissionState& state);
Result<PendingSubmissionState> parse_pending_submission_state(std::string_view text);

// ---- workspace aggregate ----------------------------------------------------------------------

Result<WorkspaceDataResponse> load_workspace_data(const StoreLocation& where,
                                                  const std::optional<std::string>& project_id);
Result<WorkspaceDataResponse> load_workspace_data_with_connection(Connection& connection,
                                                                  const std::optional<std::string>& project_id);
Result<std::vector<TaskAttachmentRecord>> latest_task_attachments(Connection& connection, std::string_view task_id);

}  // namespace tw::task_store
