#pragma once
// News of the task machinery for the user interface and the desktop error log: the update of one
// task with a fresh snapshot ("session-task-updated") and the recording of a background failure
// ("session-task-reconcile-error"). Both are sent to all windows and never fail toward the caller.

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::task_store {

// Loads the task's snapshot and announces it; a failed read is recorded and announced with a null
// snapshot.
void emit_session_task_updated(const framework::AppHandle& app, std::string_view task_id,
                               std::string_view project_id);

// Records the failure under the operation "codex_task" and announces it; returns the user text the
// caller stores as the task's error. The failure text only selects the stage of a protocol failure;
// it is neither logged nor shown.
std::string record_desktop_task_error(const framework::AppHandle& app, std::string_view task_id,
                                      std::string_view code, std::string_view failure_text);

// The payloads, for callers and tests that need them without a running application.
Json session_task_reconcile_error_payload(std::string_view code, std::string_view message, std::string_view task_id);
// A task id cut to 100 characters or a code to 80, with line breaks and tabs as spaces.
std::string clean_event_text(std::string_view text, std::size_t limit);
// The stage named after "阶段：" in a protocol failure, when it is short ASCII letters, digits and
// spaces; otherwise nothing.
std::string protocol_failure_stage(std::string_view failure_text);

}  // namespace tw::task_store
