#pragma once
// The task, project and open-thread cores that the private RPC calls on its worker threads. Each
// store core runs one store operation and decides what a client may read of a failure: refusals
// that carry a public task contract code pass unchanged, everything else becomes the desktop error
// log's user text with its diagnostic ID. Every failure of a store core is recorded.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/codex_reader/codex_reader.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::private_rpc {

using task_store::CreateProjectRequest;
using task_store::CreateTaskRequest;
using task_store::CreateTaskResponse;
using task_store::UpdateProjectRequest;
using task_store::UpdateTaskRequest;
using task_store::WorkspaceDataResponse;

// Codes a client may see in a store core's failure, in the order they are tried.
inline constexpr std::array<std::string_view, 27> kPublicTaskContractCodes = {
    "TASK_ATTACHMENT_COUNT_TOO_LONG",
    "TASK_ATTACHMENT_DATA_TOO_LONG",
    "TASK_ATTACHMENT_DATA_URL_INVALID",
    "TASK_ATTACHMENT_MIME_UNSUPPORTED",
    "TASK_ATTACHMENT_NAME_REQUIRED",
    "TASK_ATTACHMENT_NAME_TOO_LONG",
    "TASK_TITLE_REQUIRED",
    "TASK_TITLE_TOO_LONG",
    "TASK_PROMPT_REQUIRED",
    "TASK_PROMPT_TOO_LONG",
    "TASK_PROJECT_NAME_REQUIRED",
    "TASK_PROJECT_NAME_EXISTS",
    "TASK_PROJECT_NAME_TOO_LONG",
    "TASK_PROJECT_WORKSPACE_REQUIRED",
    "TASK_PROJECT_WORKSPACE_ABSOLUTE_REQUIRED",
    "TASK_PROJECT_WORKSPACE_UNAVAILABLE",
    "TASK_PROJECT_WORKSPACE_DIR_REQUIRED",
    "TASK_PROJECT_LIMIT_REACHED",
    "TASK_PROJECT_NOT_FOUND",
    "TASK_NOT_FOUND",
    "TASK_UPDATE_STATUS_FORBIDDEN",
    "TASK_DELETE_STATUS_FORBIDDEN",
    "TASK_PROJECT_CAPACITY_INVALID",
    "TASK_WORKSPACE_SERIALIZATION_FAILED",
    "TASK_WORKSPACE_RESPONSE_TOO_LARGE",
    "CODEX_DESKTOP_NOT_CONNECTED",
    "CODEX_SEND_UNCERTAIN",
};

inline constexpr std::string_view kThreadNotBound = "当前任务还没有绑定 CodeX 会话";
inline constexpr std::string_view kOpenThreadFailed = "打开 Codex Desktop 任务失败：";
inline constexpr std::size_t kOpenFailureMaxChars = 500;

// Whether the failure's code is one of the public task contract codes.
bool is_public_task_contract_error(const Error& error);

// Records the failure under (code, operation) and returns what the client may see: the failure
// itself when public, else the recorded user text. The failure's own text is never logged.
Error record_task_ipc_error(const framework::AppHandle& app, app_core::DesktopErrorCode code,
                            app_core::DesktopOperation operation, Error error);

Result<WorkspaceDataResponse> load_session_workspace_data_core(const framework::AppHandle& app,
                                                               std::optional<std::string> project_id);
Result<WorkspaceDataResponse> create_session_project_core(const framework::AppHandle& app,
                                                          CreateProjectRequest request);
Result<WorkspaceDataResponse> update_session_project_core(const framework::AppHandle& app,
                                                          UpdateProjectRequest request);
Result<WorkspaceDataResponse> delete_session_project_core(const framework::AppHandle& app, std::string project_id);
Result<CreateTaskResponse> create_session_task_core(const framework::AppHandle& app, CreateTaskRequest request);
Result<WorkspaceDataResponse> update_session_task_core(const framework::AppHandle& app, UpdateTaskRequest request);
Result<WorkspaceDataResponse> delete_session_task_core(const framework::AppHandle& app, std::string task_id);
Result<WorkspaceDataResponse> complete_session_task_core(const framework::AppHandle& app, std::string task_id);

// The execution-and-restart gate as the queue core holds it: runs the step while no submission or
// restart can start, or refuses without running it.
using WorkspaceStep = std::function<Result<WorkspaceDataResponse>()>;
using ExecutionGate = std::function<Result<WorkspaceDataResponse>(const WorkspaceStep& step)>;
// The gate of the Codex desktop driver registered with the application.
ExecutionGate codex_execution_gate(const framework::AppHandle& app);

Result<WorkspaceDataResponse> queue_session_task_core(const framework::AppHandle& app, std::string task_id);
Result<WorkspaceDataResponse> queue_session_task_core(const framework::AppHandle& app, const ExecutionGate& gate,
                                                      std::string task_id);

// Checks the thread (trimmed, valid, existing and not archived), then asks the system to open
// "codex://threads/<id>" without waiting; returns that address. Records nothing.
Result<std::string> open_session_external_thread_core(const codex::CodexEnvironment& environment, const Clock& clock,
                                                      platform::ProgramRunner& programs, std::string_view thread_id);

}  // namespace tw::private_rpc
