#pragma once
// The vocabulary the task store shares with its callers: records as they leave the store, the
// status texts, identifiers, limits and their messages, and the pure checks every write path runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tw::task_store {

// ---- status vocabularies ----------------------------------------------------------------------

namespace task_status {
inline constexpr std::string_view kCreated = "created";
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kWaitingAcceptance = "waiting_acceptance";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
}  // namespace task_status

// Session statuses share the task status texts "running", "waiting_acceptance", "completed" and
// "failed".

namespace external_status {
inline constexpr std::string_view kNone = "";
inline constexpr std::string_view kCdpSubmitStarted = "cdpSubmitStarted";
inline constexpr std::string_view kThreadCreated = "threadCreated";
inline constexpr std::string_view kInProgress = "inProgress";
inline constexpr std::string_view kLocalFailure = "localFailure";
inline constexpr std::string_view kSendUncertain = "sendUncertain";
}  // namespace external_status

namespace event_type {
inline constexpr std::string_view kCreated = "created";
inline constexpr std::string_view kTaskUpdated = "task_updated";
inline constexpr std::string_view kStatusChanged = "status_changed";
inline constexpr std::string_view kSubmissionStarted = "codex_submission_started";
inline constexpr std::string_view kThreadBound = "codex_thread_bound";
inline constexpr std::string_view kExecutionBound = "codex_execution_bound";
inline constexpr std::string_view kTurnTerminal = "codex_turn_terminal";
inline constexpr std::string_view kExecutionFailed = "execution_failed";
inline constexpr std::string_view kSendUncertain = "codex_send_uncertain";
}  // namespace event_type

// The message of a "status_changed" event, chosen by the new status.
std::string_view status_change_message(std::string_view new_status);

// ---- limits -----------------------------------------------------------------------------------

inline constexpr std::size_t kTaskTitleMaxChars = 200;
inline constexpr std::size_t kTaskPromptMaxChars = 50000;
inline constexpr std::size_t kTaskAttachmentsMax = 4;
inline constexpr std::size_t kAttachmentNameMaxChars = 120;
inline constexpr std::size_t kAttachmentDataUrlMaxChars = 200000;
inline constexpr std::size_t kProjectNameMaxChars = 100;
inline constexpr std::size_t kProjectBasePromptMaxChars = 20000;
inline constexpr std::int64_t kLiveProjectsMax = 200;
inline constexpr std::size_t kTaskResultMaxBytes = 32768;
inline constexpr std::size_t kWorkspaceResponseMaxBytes = 7340032;
inline constexpr std::size_t kFailedErrorMaxChars = 500;
inline constexpr std::size_t kTerminalErrorMaxChars = 1000;

// ---- records ----------------------------------------------------------------------------------

struct TaskAttachmentRecord {
  std::string id;
  std::string name;
  std::string mime_type;
  std::string data_url;
  bool operator==(const TaskAttachmentRecord&) const = default;
};

struct ProjectRecord {
  std::string id;
  std::string name;
  std::string workspace_path;
  std::string base_prompt;
  std::int64_t task_count = 0;
  std::int64_t session_count = 0;
  std::string created_at;
  std::string updated_at;
};

struct TaskRecord {
  std::string id;
  std::string project_id;
  std::string title;
  std::string prompt;
  std::vector<TaskAttachmentRecord> attachments;
  std::string status;
  std::string current_session_id;
  std::string external_thread_id;
  std::string last_error;
  std::string result_json;
  std::string created_at;
  std::string updated_at;
};

struct SessionRecord {
  std::string id;
  std::string project_id;
  std::string task_id;
  std::string provider;
  std::string workspace_path;
  std::string title;
  std::string status;
  std::string external_thread_id;
  std::string created_at;
  std::string updated_at;
};

struct WorkspaceDataResponse {
  std::vector<ProjectRecord> projects;
  std::vector<TaskRecord> tasks;
  std::vector<SessionRecord> sessions;
};

struct CreateTaskResponse {
  std::string created_task_id;
  WorkspaceDataResponse workspace;
};

struct TaskUpdateSnapshot {
  TaskRecord task;
  ProjectRecord project;
  std::optional<SessionRecord> session;
};

struct CreateProjectRequest {
  std::string name;
  std::string workspace_path;
  std::string base_prompt;
};

struct UpdateProjectRequest {
  std::string id;
  std::string name;
  std::string workspace_path;
  std::string base_prompt;
};

struct CreateTaskRequest {
  std::string project_id;
  std::string title;
  std::string prompt;
  std::vector<TaskAttachmentRecord> attachments;
};

struct UpdateTaskRequest {
  std::string task_id;
  std::string title;
  std::string prompt;
  std::vector<TaskAttachmentRecord> attachments;
};

// What a queued task needs to be executed; `prompt` is the execution prompt.
struct QueuedTaskRecord {
  std::string task_id;
  std::string project_id;
  std::string title;
  std::string prompt;
  std::vector<TaskAttachmentRecord> attachments;
  std::string workspace_path;
};

// One running task with its current session.
struct RunningTaskRecord {
  std::string task_id;
  std::string project_id;
  std::string session_id;
  std::string external_thread_id;
  std::string external_turn_id;
};

// The submission of an interrupted send, as the recovery pass needs it.
struct PendingSubmissionRecord {
  std::string task_id;
  std::string project_id;
  std::string session_id;
  std::string workspace_path;
  std::string prompt;
  std::string client_message_id;
  std::vector<std::string> known_thread_ids;
  std::int64_t submitted_at_ms = 0;
};

// ---- JSON -------------------------------------------------------------------------------------
// Values for the private RPC replies and the task events; members under the names of the wire.

Json to_json(const TaskAttachmentRecord& r);
Json to_json(const ProjectRecord& r);
Json to_json(const TaskRecord& r);
Json to_json(const SessionRecord& r);
Json to_json(const WorkspaceDataResponse& r);
Json to_json(const CreateTaskResponse& r);
// The very text `to_json(r).dump()` writes (members by name, compact, invalid UTF-8 replaced),
// without building the value first: the private RPC answers the aggregates this way.
std::string to_json_text(const WorkspaceDataResponse& r);
std::string to_json_text(const CreateTaskResponse& r);
Json to_json(const TaskUpdateSnapshot& r);

// Reads an attachment list: an array whose elements are objects with the four string members (other
// members ignored) or arrays of exactly four strings. No trimming or validation happens here.
Result<std::vector<TaskAttachmentRecord>> attachments_from_json(const Json& value);

// ---- identifiers ------------------------------------------------------------------------------

inline constexpr std::string_view kProjectIdPrefix = "proj";
inline constexpr std::string_view kTaskIdPrefix = "task";
inline constexpr std::string_view kSessionIdPrefix = "sess";
inline constexpr std::string_view kEventIdPrefix = "evt";

// prefix + "_" + a lower-case hyphenated version-4 UUID.
std::string new_id(std::string_view prefix);
bool is_store_id(std::string_view id, std::string_view prefix);

// ---- checks and texts -------------------------------------------------------------------------

// Callers pass the trimmed title and prompt.
Status validate_task_content(std::string_view title, std::string_view prompt);
// The validated, trimmed copy; blank ids become "attachment-<position>".
Result<std::vector<TaskAttachmentRecord>> validate_task_attachments(std::vector<TaskAttachmentRecord> list);
// {"attachments":[...]} compact, as stored in the event payload.
Result<std::string> serialize_task_attachments_payload(const std::vector<TaskAttachmentRecord>& list);
// The real folder path behind a trimmed absolute path, as text (invalid UTF-8 replaced).
Result<std::string> canonical_workspace_path(std::string_view path);
std::string build_task_execution_prompt(std::string_view base_prompt, std::string_view task_prompt);

// A limit refusal: the limit written in decimal between two pieces, then the code of `after`.
Error limit_error(std::string_view before, std::uint64_t limit, CodedText after);

}  // namespace tw::task_store
