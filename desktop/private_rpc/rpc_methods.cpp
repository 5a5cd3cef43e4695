/*
 * Turns a method name and its JSON parameters into one core call and one RPC outcome.
 * `dispatch_method` finds the row in `kMethods`; the row's runner decodes the parameters, calls
 * one member of `RpcCores` and hands the result, with the row's code and message, to
 * `serialize_business_result`. `application_cores` fills those members from the app handle and the
 * services. A missing Codex or my-apps service leaves its members empty, and `call` turns an empty
 * member into that method's own failure. Parameters that do not decode are answered before a core
 * is reached.
 */
#include "desktop/private_rpc/detail/rpc_methods.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/text.hpp"
#include "desktop/codex_desktop/codex_desktop.hpp"
#include "desktop/codex_reader/codex_reader.hpp"
#include "desktop/my_apps/my_apps.hpp"
#include "desktop/private_rpc/detail/access_token_approval.hpp"
#include "desktop/private_rpc/detail/task_cores.hpp"

namespace tw::private_rpc {

// The match is exact, including case: "createTask" is found, "createtask" is not.
bool is_allowed_method(std::string_view method) {
  return std::find(kMethodNames.begin(), kMethodNames.end(), method) != kMethodNames.end();
}

namespace {

// Declared ahead because a runner takes a row and a row holds a runner.
struct MethodRow;
using Runner = RpcOutcome (*)(const RpcCores& cores, const Json& params, const MethodRow& row);

// The views point at string literals in `kMethods`, so a row can be passed by reference without
// anyone owning its text.
struct MethodRow {
  std::string_view name;
  std::string_view code;
  std::string_view fixed_message;
  Runner run;
};

RpcOutcome not_allowed() {
  return unexpected<RpcError>(rpc_error(codes::kMethodNotAllowed, messages::kMethodNotAllowed));
}

// A missing core and a core that throws both end in the method's own code and fixed message; the
// exception's text is not something a client should read.
template <class Core, class... Args>
CoreOutcome call(const Core& core, Args&&... args) {
  // Tested before the call, so a core that was not set up takes the same path as one that threw,
  // without an exception.
  if (!core) return core_failed();
  try {
    return core(std::forward<Args>(args)...);
  } catch (const std::exception&) {
    return core_failed();
  }
}

// Only core results pass through here. Parameter errors return earlier, so they keep their own
// code and never take on the row's.
RpcOutcome finish(CoreOutcome outcome, const MethodRow& row) {
  return serialize_business_result(std::move(outcome), row.code, row.fixed_message);
}

// A method whose core takes the decoded record whole.
template <class Record, auto Core>
RpcOutcome with_record(const RpcCores& cores, const Json& params, const MethodRow& row) {
  // The member pointer is a template argument, so each pair of record and core becomes a plain
  // function whose address fits in the table.
  auto record = decode_params<Record>(params);
  if (!record) return unexpected<RpcError>(std::move(record).error());
  return finish(call(cores.*Core, std::move(*record)), row);
}

template <auto Core>
RpcOutcome with_task_id(const RpcCores& cores, const Json& params, const MethodRow& row) {
  // These cores take a bare id, so the record is opened here and only its string is moved on.
  auto record = decode_params<TaskIdParams>(params);
  if (!record) return unexpected<RpcError>(std::move(record).error());
  return finish(call(cores.*Core, std::move(record->task_id)), row);
}

template <auto Core>
RpcOutcome without_params(const RpcCores& cores, const Json& params, const MethodRow& row) {
  // Only an empty object passes: `{}` reaches the core, while null, `[]` and `{"a":1}` are
  // refused.
  if (auto empty = ensure_empty_params(params); !empty) return unexpected<RpcError>(std::move(empty).error());
  return finish(call(cores.*Core), row);
}

RpcOutcome load_workspace_data(const RpcCores& cores, const Json& params, const MethodRow& row) {
  auto record = decode_params<ProjectIdParams>(params);
  if (!record) return unexpected<RpcError>(std::move(record).error());
  // The id stays optional here: a request without one is valid and the core receives the empty
  // optional.
  return finish(call(cores.load_workspace_data, std::move(record->project_id)), row);
}

RpcOutcome delete_project(const RpcCores& cores, const Json& params, const MethodRow& row) {
  auto record = decode_params<ProjectIdParams>(params);
  if (!record) return unexpected<RpcError>(std::move(record).error());
  // The record is shared with loadWorkspaceData, where the id may be absent, so decoding alone
  // does not prove it is there, and the dereference below needs it. The test sees only absence;
  // what the id contains is left to the core.
  if (!record->project_id) return unexpected<RpcError>(rpc_error(codes::kInvalidParams, messages::kProjectIdRequired));
  return finish(call(cores.delete_project, std::move(*record->project_id)), row);
}

RpcOutcome open_codex_thread(const RpcCores& cores, const Json& params, const MethodRow& row) {
  auto record = decode_params<ThreadIdParams>(params);
  if (!record) return unexpected<RpcError>(std::move(record).error());
  // This core takes the bare id, whereas readCodexThreadMessages takes the same record whole
  // through `with_record`.
  return finish(call(cores.open_codex_thread, std::move(record->thread_id)), row);
}

RpcOutcome invalid_params() {
  return unexpected<RpcError>(rpc_error(codes::kInvalidParams, messages::kInvalidParams));
}

// The my-app records are the apps' own; only their decoding failure is the bridge's.
template <auto Decode, auto Core>
RpcOutcome with_my_app_record(const RpcCores& cores, const Json& params, const MethodRow& row) {
  auto record = Decode(params);
  // The decoder's own error is dropped, so a client reads the same parameter error here as for a
  // malformed task record.
  if (!record) return invalid_params();
  return finish(call(cores.*Core, std::move(*record)), row);
}

template <auto Core>
RpcOutcome with_app_id(const RpcCores& cores, const Json& params, const MethodRow& row) {
  auto record = my_apps::decode_app_id_params(params);
  if (!record) return invalid_params();
  return finish(call(cores.*Core, std::move(record->app_id)), row);
}

// A new method needs a row here, the same name at the same position in `kMethodNames`, and a
// larger array size. The code alone does not identify the method: four Codex rows share
// CODEX_UNAVAILABLE, and the message is what sets readCodexThreadMessages apart from the other
// three.
constexpr std::array<MethodRow, 23> kMethods = {{
    {"loadWorkspaceData", "TASK_WORKSPACE_LOAD_FAILED", "读取任务工作区失败。", &load_workspace_data},
    {"createProject", "TASK_PROJECT_CREATE_FAILED", "创建任务项目失败。",
     &with_record<CreateProjectParams, &RpcCores::create_project>},
    {"updateProject", "TASK_PROJECT_UPDATE_FAILED", "更新任务项目失败。",
     &with_record<UpdateProjectParams, &RpcCores::update_project>},
    {"deleteProject", "TASK_PROJECT_DELETE_FAILED", "删除任务项目失败。", &delete_project},
    {"createTask", "TASK_CREATE_FAILED", "创建任务失败。", &with_record<CreateTaskParams, &RpcCores::create_task>},
    {"updateTask", "TASK_UPDATE_FAILED", "更新任务失败。", &with_record<UpdateTaskParams, &RpcCores::update_task>},
    {"deleteTask", "TASK_DELETE_FAILED", "删除任务失败。", &with_task_id<&RpcCores::delete_task>},
    {"queueTask", "TASK_QUEUE_FAILED", "任务入队失败。", &with_task_id<&RpcCores::queue_task>},
    {"completeTask", "TASK_ACCEPTANCE_FAILED", "更新任务验收状态失败。", &with_task_id<&RpcCores::complete_task>},
    {"listCodexThreads", "CODEX_UNAVAILABLE", "Codex 会话服务暂不可用。",
     &with_record<ListCodexThreadsParams, &RpcCores::list_codex_threads>},
    {"readCodexThreadMessages", "CODEX_UNAVAILABLE", "Codex 会话详情暂不可用。",
     &with_record<ThreadIdParams, &RpcCores::read_codex_thread_messages>},
    {"openCodexThread", "CODEX_UNAVAILABLE", "Codex 会话服务暂不可用。", &open_codex_thread},
    {"listCodexWorkspaces", "CODEX_UNAVAILABLE", "Codex 会话服务暂不可用。",
     &without_params<&RpcCores::list_codex_workspaces>},
    {"getCodexConnection", "CODEX_CONNECTION_CHECK_FAILED", "读取 Codex Desktop 连接状态失败。",
     &without_params<&RpcCores::get_codex_connection>},
    {"restartCodex", "CODEX_RESTART_FAILED", "Codex Desktop 重启请求失败。", &without_params<&RpcCores::restart_codex>},
    {"listMyApps", "MY_APP_LIST_FAILED", "读取我的应用列表失败。", &without_params<&RpcCores::list_my_apps>},
    {"allocateMyAppPort", "MY_APP_PORT_ALLOCATE_FAILED", "自动分配应用端口失败。",
     &without_params<&RpcCores::allocate_my_app_port>},
    {"createMyApp", "MY_APP_CREATE_FAILED", "创建我的应用失败。",
     &with_my_app_record<&my_apps::decode_create_params, &RpcCores::create_my_app>},
    {"updateMyApp", "MY_APP_UPDATE_FAILED", "更新我的应用失败。",
     &with_my_app_record<&my_apps::decode_update_params, &RpcCores::update_my_app>},
    {"deleteMyApp", "MY_APP_DELETE_FAILED", "删除我的应用失败。", &with_app_id<&RpcCores::delete_my_app>},
    {"restartMyApp", "MY_APP_RESTART_FAILED", "启动或重启我的应用失败。", &with_app_id<&RpcCores::restart_my_app>},
    {"openMyApp", "MY_APP_OPEN_FAILED", "打开我的应用失败。",
     &with_my_app_record<&my_apps::decode_open_params, &RpcCores::open_my_app>},
    {"requestAccessTokenApproval", "ACCESS_TOKEN_APPROVAL_FAILED", "App 授权确认失败。",
     &with_record<AccessTokenApprovalParams, &RpcCores::request_access_token_approval>},
}};

// The table and the names the transport admits are one list.
constexpr bool table_matches_names() {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    // Compares by position, so swapping two rows without swapping their names stops the build.
    // During constant evaluation an index past the end of `kMethodNames` is a compile error too,
    // so a row without a matching name cannot slip through.
    if (kMethods[i].name != kMethodNames[i]) return false;
  }
  return true;
}
static_assert(table_matches_names());

// ---- the application's cores ------------------------------------------------------------------

template <class T>
CoreOutcome generic(Result<T> outcome) {
  // The error goes on whole; which part of it a client reads is decided later, in `finish`.
  if (!outcome) return core_failed(std::move(outcome).error());
  // The branch is chosen at compile time from the result type: text if `task_store` can write it
  // directly, else an ordered value converted to `Json`, else the value that `to_json` returns.
  if constexpr (requires { task_store::to_json_text(*outcome); }) {
    // An aggregate is written out at once: as a value it would be a tree of maps built only to be
    // written, most of what the call cost.
    return WrittenResult{task_store::to_json_text(*outcome)};
  } else if constexpr (std::is_same_v<decltype(to_json(*outcome)), OrderedJson>) {
    // The ordered value is a different type from `Json`, so it is converted before it can be the
    // outcome.
    return to_generic(to_json(*outcome));
  } else {
    return to_json(*outcome);
  }
}

// For results that carry `to_json` as a member, which the free-function lookup in `generic` does
// not find.
template <class T>
CoreOutcome generic_record(Result<T> outcome) {
  if (!outcome) return core_failed(std::move(outcome).error());
  return to_generic(outcome->to_json());
}

// The reader refuses a blank id or one with characters it does not allow before it reads anything;
// the dispatch tells those apart from its other failures by this check, not by their texts.
bool thread_id_refused(std::string_view thread_id, bool blank_is_refused) {
  const std::string_view id = text::trim(thread_id);
  // Blank is judged after trimming, so "  " counts as empty. The reading method passes true and
  // refuses it here; the opening method passes false and lets its core answer.
  if (id.empty()) return blank_is_refused;
  // Validation sees the trimmed id, so surrounding spaces alone do not get an id refused.
  return !codex::validate_codex_thread_id(id).has_value();
}

unexpected<CoreFailure> refused_thread_id() {
  CoreFailure f;
  // The flag is the whole message: no error text is set, and the serializer can recognise the case
  // without comparing strings.
  f.thread_id_refused = true;
  return core_failed(std::move(f));
}

}  // namespace

RpcOutcome dispatch_method(const RpcCores& cores, std::string_view method, Json params) {
  const auto row = std::find_if(kMethods.begin(), kMethods.end(), [&](const MethodRow& r) { return r.name == method; });
  // An unknown name is answered here as well, so `row` is never dereferenced at the end of the
  // table whoever calls this function.
  if (row == kMethods.end()) return not_allowed();
  // The row goes to its own runner because one template serves several methods and learns the code
  // and message only from this argument.
  return row->run(cores, params, *row);
}

RpcCores application_cores(const framework::AppHandle& app, const RpcCoreServices& services) {
  RpcCores c;
  // The cores are kept after this function returns, so each lambda holds its own copy of the app
  // handle rather than a reference to the parameter.
  c.load_workspace_data = [app](std::optional<std::string> id) {
    return generic(load_session_workspace_data_core(app, std::move(id)));
  };
  c.create_project = [app](CreateProjectParams r) {
    return generic(create_session_project_core(app, std::move(r)));
  };
  c.update_project = [app](UpdateProjectParams r) {
    return generic(update_session_project_core(app, std::move(r)));
  };
  c.delete_project = [app](std::string id) {
    return generic(delete_session_project_core(app, std::move(id)));
  };
  c.create_task = [app](CreateTaskParams r) { return generic(create_session_task_core(app, std::move(r))); };
  c.update_task = [app](UpdateTaskParams r) { return generic(update_session_task_core(app, std::move(r))); };
  c.delete_task = [app](std::string id) { return generic(delete_session_task_core(app, std::move(id))); };
  c.queue_task = [app](std::string id) { return generic(queue_session_task_core(app, std::move(id))); };
  c.complete_task = [app](std::string id) {
    return generic(complete_session_task_core(app, std::move(id)));
  };

  // Captured as a plain pointer by the Codex cores, so a clock given in the services must live as
  // long as they do.
  const Clock* clock = services.clock != nullptr ? services.clock : &system_clock();
  // Without an environment the four thread and workspace members stay empty, and their methods
  // answer CODEX_UNAVAILABLE with the row's message.
  if (auto env = services.codex_environment) {
    c.list_codex_threads = [env, clock](ListCodexThreadsParams p) {
      return generic(codex::list_codex_threads_core(*env, *clock, p));
    };
    c.read_codex_thread_messages = [env, clock](ThreadIdParams p) -> CoreOutcome {
      // Checked before the reader runs, because afterwards a refused id would look like any other
      // reader failure.
      if (thread_id_refused(p.thread_id, true)) return refused_thread_id();
      return generic(codex::read_codex_thread_messages_core(*env, *clock, p));
    };
    c.list_codex_workspaces = [env, clock]() { return generic(codex::list_codex_workspaces_core(*env, *clock)); };
    // Opening a thread needs both the environment, to check the thread, and the program runner, to
    // open the address. With the environment alone, listing and reading still work.
    if (auto programs = services.programs) {
      c.open_codex_thread = [env, clock, programs](std::string id) -> CoreOutcome {
        // A blank id passes this check on purpose and gets the core's own error, while one with
        // disallowed characters is refused here.
        if (thread_id_refused(id, false)) return refused_thread_id();
        auto url = open_session_external_thread_core(*env, *clock, *programs, id);
        if (!url) return core_failed(std::move(url).error());
        // The client receives the opened address as a plain JSON string, not as an object.
        return Json(std::move(*url));
      };
    }
  }

  // Connection state and restart depend on this service alone, so they can be present while the
  // thread cores are not, and the other way round.
  if (auto runtime = services.codex_desktop) {
    c.get_codex_connection = [runtime, app]() {
      return generic_record(codex_desktop::get_codex_connection_core(*runtime, codex_desktop::app_error_sink(app)));
    };
    c.restart_codex = [runtime, app]() {
      return generic_record(codex_desktop::restart_codex_core(*runtime, codex_desktop::app_error_sink(app),
                                                              std::make_shared<framework::AppHandle>(app)));
    };
  }

  if (auto apps = services.my_apps) {
    c.list_my_apps = [apps, app]() -> CoreOutcome {
      auto listed = apps->list(app);
      if (!listed) return core_failed(std::move(listed).error());
      // Started as an array, so having no apps gives `[]` rather than null. The entries keep the
      // order in which `list` returned them.
      Json out = Json::array();
      for (const auto& r : *listed) out.push_back(to_generic(r.to_json()));
      return out;
    };
    c.allocate_my_app_port = [apps, app]() { return generic_record(apps->allocate_port(app)); };
    c.create_my_app = [apps, app](my_apps::CreateMyAppParams p) {
      return generic_record(apps->create(app, std::move(p)));
    };
    c.update_my_app = [apps, app](my_apps::UpdateMyAppParams p) {
      return generic_record(apps->update(app, std::move(p)));
    };
    c.delete_my_app = [apps, app](std::string id) { return generic_record(apps->remove(app, id)); };
    c.restart_my_app = [apps, app](std::string id) { return generic_record(apps->restart(app, id)); };
    c.open_my_app = [apps, app](my_apps::OpenMyAppParams p) { return generic_record(apps->open(app, p)); };
  }

  // Set even without an approval service, unlike the cores above, so the failure carries its own
  // text instead of the bare one that `call` makes for an empty member.
  c.request_access_token_approval = [approval = services.access_token_approval,
                                     app](AccessTokenApprovalParams p) -> CoreOutcome {
    if (approval == nullptr) return core_failed(fail(approval_texts::kStateUnavailable).error());
    // The record belongs to this call, so its strings are moved out, and `p` must not be read
    // after this.
    auto answer = request_access_token_approval_core(*approval, app, std::move(p.request_id), std::move(p.name),
                                                     std::move(p.expires_at), std::move(p.origin));
    if (!answer) return core_failed(std::move(answer).error());
    return answer->to_json();
  };
  return c;
}

}  // namespace tw::private_rpc
