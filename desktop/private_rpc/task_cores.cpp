/*
 * Wraps the task store's operations for the desktop's callers: each task core runs one store
 * operation and passes a success through. A failure is first recorded under the error code and
 * operation that belong to that core, and the caller then gets either the original error, if its
 * code is on the public list, or the recorded one. Completing a task also emits an update event,
 * and queueing runs inside an execution gate that a caller can supply. Opening an external thread
 * stands apart: it validates the id, launches a URL and returns its errors without recording them.
 */
#include "desktop/private_rpc/detail/task_cores.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "desktop/codex_desktop/codex_desktop.hpp"
#include "desktop/codex_reader/codex_reader.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::private_rpc {

namespace ts = task_store;

using app_core::DesktopErrorCode;
using app_core::DesktopOperation;

// Decides by the code alone; the error's text plays no part. An error without a code is not
// public, whatever the list holds.
bool is_public_task_contract_error(const Error& error) {
  if (error.code.empty()) return false;
  return std::find(kPublicTaskContractCodes.begin(), kPublicTaskContractCodes.end(), error.code) !=
         kPublicTaskContractCodes.end();
}

// Recording comes first and happens for public errors too, so those leave a record as well. Only
// the returned value differs: an error with a listed code goes back unchanged, while one with no
// code or an unlisted one is replaced by the recorded error, so its own text does not reach the
// caller.
Error record_task_ipc_error(const framework::AppHandle& app, DesktopErrorCode code, DesktopOperation operation,
                            Error error) {
  Error recorded = app_core::record_desktop_error(app, code, operation);
  if (is_public_task_contract_error(error)) return error;
  return recorded;
}

namespace {

// The outcome is an argument, so the store operation has already finished when this is entered. A
// success is returned untouched and nothing is recorded.
template <class T>
Result<T> recorded(const framework::AppHandle& app, DesktopErrorCode code, DesktopOperation operation,
                   Result<T> outcome) {
  if (outcome) return outcome;
  return fail(record_task_ipc_error(app, code, operation, std::move(outcome).error()));
}

}  // namespace

Result<WorkspaceDataResponse> load_session_workspace_data_core(const framework::AppHandle& app,
                                                               std::optional<std::string> project_id) {
  return recorded(app, DesktopErrorCode::TASK_WORKSPACE_LOAD_FAILED, DesktopOperation::load_session_workspace_data,
                  ts::load_workspace_data(app, project_id));
}

Result<WorkspaceDataResponse> create_session_project_core(const framework::AppHandle& app,
                                                          CreateProjectRequest request) {
  return recorded(app, DesktopErrorCode::TASK_PROJECT_CREATE_FAILED, DesktopOperation::create_session_project,
                  ts::create_project(app, std::move(request)));
}

Result<WorkspaceDataResponse> update_session_project_core(const framework::AppHandle& app,
                                                          UpdateProjectRequest request) {
  return recorded(app, DesktopErrorCode::TASK_PROJECT_UPDATE_FAILED, DesktopOperation::update_session_project,
                  ts::update_project(app, std::move(request)));
}

Result<WorkspaceDataResponse> delete_session_project_core(const framework::AppHandle& app, std::string project_id) {
  return recorded(app, DesktopErrorCode::TASK_PROJECT_DELETE_FAILED, DesktopOperation::delete_session_project,
                  ts::delete_project(app, project_id));
}

Result<CreateTaskResponse> create_session_task_core(const framework::AppHandle& app, CreateTaskRequest request) {
  return recorded(app, DesktopErrorCode::TASK_CREATE_FAILED, DesktopOperation::create_session_task,
                  ts::create_task(app, std::move(request)));
}

Result<WorkspaceDataResponse> update_session_task_core(const framework::AppHandle& app, UpdateTaskRequest request) {
  return recorded(app, DesktopErrorCode::TASK_UPDATE_FAILED, DesktopOperation::update_session_task,
                  ts::update_task(app, std::move(request)));
}

Result<WorkspaceDataResponse> delete_session_task_core(const framework::AppHandle& app, std::string task_id) {
  return recorded(app, DesktopErrorCode::TASK_DELETE_FAILED, DesktopOperation::delete_session_task,
                  ts::delete_task(app, task_id));
}

Result<WorkspaceDataResponse> complete_session_task_core(const framework::AppHandle& app, std::string task_id) {
  auto aggregate = ts::complete_task(app, task_id);
  if (!aggregate) {
    return fail(record_task_ipc_error(app, DesktopErrorCode::TASK_ACCEPTANCE_FAILED,
                                      DesktopOperation::complete_session_task, std::move(aggregate).error()));
  }
  // The event needs the task's project id, which the caller did not pass, so it is looked up in
  // the data returned by the completion.
  const auto it = std::find_if(aggregate->tasks.begin(), aggregate->tasks.end(),
                               [&](const ts::TaskRecord& t) { return t.id == task_id; });
  // If the returned data does not list the task, no event is sent, but the completion still counts
  // as a success.
  if (it != aggregate->tasks.end()) ts::emit_session_task_updated(app, task_id, it->project_id);
  return aggregate;
}

// The returned gate holds its own copy of app, because it may be called after the reference passed
// in here has ended.
ExecutionGate codex_execution_gate(const framework::AppHandle& app) {
  return [app](const WorkspaceStep& step) {
    return codex_desktop::with_execution_start_gate<WorkspaceDataResponse>(app, step);
  };
}

// Uses the real Codex gate; the overload below takes the gate as a parameter, so the queueing
// steps can run under a different one.
Result<WorkspaceDataResponse> queue_session_task_core(const framework::AppHandle& app, std::string task_id) {
  return queue_session_task_core(app, codex_execution_gate(app), std::move(task_id));
}

Result<WorkspaceDataResponse> queue_session_task_core(const framework::AppHandle& app, const ExecutionGate& gate,
                                                      std::string task_id) {
  // Captures by reference, which is fine because it is used only within this call. It gives the
  // three failure paths, a refused retry, the gate and the step inside it, the same code and
  // operation.
  const auto record = [&](Error e) {
    return fail(record_task_ipc_error(app, DesktopErrorCode::TASK_QUEUE_FAILED, DesktopOperation::queue_session_task,
                                      std::move(e)));
  };
  // Checked before the gate is entered, so a task that may not be retried does not start the gate
  // at all.
  if (auto allowed = ts::ensure_task_queue_retry_allowed(app, task_id); !allowed) {
    return record(std::move(allowed).error());
  }
  // Queueing and reloading form one step under the gate. The project id for the reload comes from
  // the queued record, as the caller gives only the task id. If the reload fails, that too is
  // reported as TASK_QUEUE_FAILED.
  auto aggregate = gate([&]() -> Result<WorkspaceDataResponse> {
    auto queued = ts::queue_task(app, task_id);
    if (!queued) return fail(std::move(queued).error());
    return ts::load_workspace_data(app, queued->project_id);
  });
  if (!aggregate) return record(std::move(aggregate).error());
  return aggregate;
}

// The checks run from cheap to costly: empty, then format, then existence in the environment. The
// URL is built only from an id that passed all three.
Result<std::string> open_session_external_thread_core(const codex::CodexEnvironment& environment, const Clock& clock,
                                                      platform::ProgramRunner& programs, std::string_view thread_id) {
  const std::string id(text::trim(thread_id));
  // Tested after trimming, so an id of nothing but white space counts as not bound.
  if (id.empty()) return fail(kThreadNotBound);
  if (auto valid = codex::validate_codex_thread_id(id); !valid) return fail(std::move(valid).error());
  if (auto exists = codex::ensure_codex_thread_exists(environment, clock, id); !exists) {
    return fail(std::move(exists).error());
  }
  std::string url = std::string(ts::texts::kThreadUrlPrefix) + id;
  platform::ProgramRequest request;
  request.program = "open";
  request.args = {url};
  if (auto started = programs.start_detached(request); !started) {
    // The length cap applies to the cause alone; the fixed opening text is added in full on top of
    // it.
    return fail(std::string(kOpenThreadFailed) +
                std::string(text::take_chars(started.error().text, kOpenFailureMaxChars)));
  }
  return url;
}

}  // namespace tw::private_rpc
