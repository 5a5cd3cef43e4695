#pragma once
// The method table of the private RPC: each method with its parameter record, its core, its own
// code and fixed message. The cores come in as one value so that the dispatch runs the same with
// the application's cores and with a test's.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "desktop/codex_reader/codex_reader.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/my_apps/my_apps.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/private_rpc/detail/rpc_protocol.hpp"

namespace tw::codex_desktop {
struct RuntimeCodexDesktop;
}
namespace tw::my_apps {
class RuntimeMyApps;
}

namespace tw::private_rpc {

class RuntimeAccessTokenApproval;

// The 23 names on the wire.
inline constexpr std::array<std::string_view, 23> kMethodNames = {
    "loadWorkspaceData", "createProject", "updateProject", "deleteProject",
    "createTask", "updateTask", "deleteTask", "queueTask", "completeTask",
    "listCodexThreads", "readCodexThreadMessages", "openCodexThread", "listCodexWorkspaces",
    "getCodexConnection", "restartCodex",
    "listMyApps", "allocateMyAppPort", "createMyApp", "updateMyApp", "deleteMyApp", "restartMyApp", "openMyApp",
    "requestAccessTokenApproval",
};
bool is_allowed_method(std::string_view method);

// One function per core, each answering the method's `result` value or the core's failure. A core
// left empty fails without a text, so the method answers with its own code and fixed message.
struct RpcCores {
  std::function<CoreOutcome(std::optional<std::string> project_id)> load_workspace_data;
  std::function<CoreOutcome(CreateProjectParams)> create_project;
  std::function<CoreOutcome(UpdateProjectParams)> update_project;
  std::function<CoreOutcome(std::string project_id)> delete_project;
  std::function<CoreOutcome(CreateTaskParams)> create_task;
  std::function<CoreOutcome(UpdateTaskParams)> update_task;
  std::function<CoreOutcome(std::string task_id)> delete_task;
  std::function<CoreOutcome(std::string task_id)> queue_task;
  std::function<CoreOutcome(std::string task_id)> complete_task;
  std::function<CoreOutcome(ListCodexThreadsParams)> list_codex_threads;
  std::function<CoreOutcome(ThreadIdParams)> read_codex_thread_messages;
  std::function<CoreOutcome(std::string thread_id)> open_codex_thread;
  std::function<CoreOutcome()> list_codex_workspaces;
  std::function<CoreOutcome()> get_codex_connection;
  std::function<CoreOutcome()> restart_codex;
  std::function<CoreOutcome()> list_my_apps;
  std::function<CoreOutcome()> allocate_my_app_port;
  std::function<CoreOutcome(my_apps::CreateMyAppParams)> create_my_app;
  std::function<CoreOutcome(my_apps::UpdateMyAppParams)> update_my_app;
  std::function<CoreOutcome(std::string app_id)> delete_my_app;
  std::function<CoreOutcome(std::string app_id)> restart_my_app;
  std::function<CoreOutcome(my_apps::OpenMyAppParams)> open_my_app;
  std::function<CoreOutcome(AccessTokenApprovalParams)> request_access_token_approval;
};

// What the application's cores need beyond the application handle, built at start-up.
struct RpcCoreServices {
  // Codex's home and app-server as the reader uses them; null: the Codex reading methods fail with
  // their own code.
  std::shared_ptr<const codex::CodexEnvironment> codex_environment;
  // Starts "open" for "openCodexThread"; null: that method fails with its own code.
  std::shared_ptr<platform::ProgramRunner> programs;
  // Paces the Codex reader's app-server deadlines.
  const Clock* clock = &system_clock();
  // The Codex desktop driver's state for "getCodexConnection" and "restartCodex"; null: those
  // methods fail with their own code.
  std::shared_ptr<codex_desktop::RuntimeCodexDesktop> codex_desktop;
  // The user's apps for "listMyApps" to "openMyApp"; null: those methods fail with their own code.
  std::shared_ptr<my_apps::RuntimeMyApps> my_apps;
  // The one pending approval the hub answers; null: "requestAccessTokenApproval" answers that the
  // approval state cannot be read.
  std::shared_ptr<RuntimeAccessTokenApproval> access_token_approval;
};

// The cores of the running application.
RpcCores application_cores(const framework::AppHandle& app, const RpcCoreServices& services);

// Runs one method: decodes its parameters, calls its core and applies the business error rule.
// A name outside the table answers ("RPC_METHOD_NOT_ALLOWED", "私有 RPC 方法未开放").
RpcOutcome dispatch_method(const RpcCores& cores, std::string_view method, Json params);

}  // namespace tw::private_rpc
