#include "desktop/shell/commands.hpp"

#include <functional>
#include <map>

#include "desktop/shell/app.hpp"
#include "desktop/app_core/local_config.hpp"
#include "desktop/private_rpc/access_token_approval.hpp"
#include "desktop/private_models/private_models.hpp"
#include "desktop/shell/process_helpers.hpp"
#include "desktop/sidecar/sidecar_state.hpp"

namespace tw::shell {

namespace {

using Reply = framework::CommandReply;
using Handler = std::function<Reply(const framework::AppHandle&, const framework::CommandCall&, const ShellServices&)>;

Reply error_reply(const std::string& text) { return unexpected<Json>(Json(text)); }

Result<std::string> string_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return fail(std::string("invalid args `") + name + "` for command: missing field");
  if (!it->is_string()) return fail(std::string("invalid args `") + name + "` for command: expected a string");
  return it->get<std::string>();
}

Result<bool> bool_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return fail(std::string("invalid args `") + name + "` for command: missing field");
  if (!it->is_boolean()) return fail(std::string("invalid args `") + name + "` for command: expected a boolean");
  return it->get<bool>();
}

template <class R>
Reply to_reply(R&& r) {
  if (!r) return error_reply(r.error().text);
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*r)>, void>) {
    return Json(nullptr);
  } else {
    return Json(*r);
  }
}

const std::map<std::string, Handler>& command_table() {
  static const std::map<std::string, Handler> table = {
      {"read_local_config_value",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         auto key = string_arg(call.args, "key");
         if (!key) return error_reply(key.error().text);
         return to_reply(app_core::read_local_config_value(app, call.window, *key));
       }},
      {"write_local_config_value",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         auto key = string_arg(call.args, "key");
         if (!key) return error_reply(key.error().text);
         auto it = call.args.find("value");
         Json value = it == call.args.end() ? Json(nullptr) : *it;
         return to_reply(app_core::write_local_config_value(app, call.window, *key, std::move(value)));
       }},
      {"remove_local_config_value",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         auto key = string_arg(call.args, "key");
         if (!key) return error_reply(key.error().text);
         return to_reply(app_core::remove_local_config_value(app, call.window, *key));
       }},
      {"read_local_config_snapshot",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         auto doc = app_core::read_local_config_snapshot(app, call.window);
         if (!doc) return error_reply(doc.error().text);
         return doc->to_payload();
       }},
      {"start_local_config_watch",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         return to_reply(app_core::start_local_config_watch(app, call.window));
       }},
      {"open_local_file_with_default_app",
       [](const auto&, const auto& call, const auto& services) -> Reply {
         auto path = string_arg(call.args, "filePath");
         if (!path) return error_reply(path.error().text);
         return to_reply(open_local_file_with_default_app(*services.programs, call.window, *path));
       }},
      {"list_installed_applications",
       [](const auto&, const auto& call, const auto& services) -> Reply {
         auto apps = list_installed_applications(call.window, services.home_dir);
         if (!apps) return error_reply(apps.error().text);
         Json out = Json::array();
         for (const auto& a : *apps) out.push_back(Json{{"name", a.name}, {"path", a.path}});
         return out;
       }},
      {"get_public_api_token",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         return to_reply(sidecar::get_public_api_token(call.window, app.template state<sidecar::RuntimePublicApiToken>()));
       }},
      {"set_public_api_token",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         auto token = string_arg(call.args, "token");
         if (!token) return error_reply(token.error().text);
         return to_reply(
             sidecar::set_public_api_token(call.window, app.template state<sidecar::RuntimePublicApiToken>(), *token));
       }},
      {"clear_public_api_token_if_matches",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         auto expected = string_arg(call.args, "expectedToken");
         if (!expected) return error_reply(expected.error().text);
         return to_reply(sidecar::clear_public_api_token_if_matches(
             app, call.window, app.template state<sidecar::RuntimePublicApiToken>(), *expected));
       }},
      {"refresh_public_api_token_if_matches",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         auto expected = string_arg(call.args, "expectedToken");
         if (!expected) return error_reply(expected.error().text);
         return to_reply(sidecar::refresh_public_api_token_if_matches(
             app, call.window, app.template state<sidecar::RuntimePublicApiToken>(),
             app.template state<sidecar::RuntimeSidecar>(), *expected));
       }},
      {"respond_public_api_access_token_request",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         auto request_id = string_arg(call.args, "requestId");
         if (!request_id) return error_reply(request_id.error().text);
         auto approved = bool_arg(call.args, "approved");
         if (!approved) return error_reply(approved.error().text);
         return to_reply(private_rpc::respond_public_api_access_token_request(app, call.window, *request_id, *approved));
       }},
      {"get_public_api_tunnel_status",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         auto status = public_api_tunnel::get_public_api_tunnel_status(app, call.window);
         if (!status) return error_reply(status.error().text);
         return Json(status->to_json());
       }},
      {"set_public_api_tunnel_enabled",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         auto enabled = bool_arg(call.args, "enabled");
         if (!enabled) return error_reply(enabled.error().text);
         auto status = public_api_tunnel::set_public_api_tunnel_enabled(app, call.window, *enabled);
         if (!status) return error_reply(status.error().text);
         return Json(status->to_json());
       }},
      {"get_frontmost_app",
       [](const auto&, const auto&, const auto& services) -> Reply {
         return to_reply(get_frontmost_app(*services.programs));
       }},
      {"list_private_models",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         return to_reply(private_models::list_private_models_command(app, call.window));
       }},
      {"list_public_model_catalog",
       [](const auto& app, const auto& call, const auto&) -> Reply {
         return to_reply(private_models::list_public_model_catalog_command(app, call.window));
       }},
  };
  return table;
}

using AsyncHandler = std::function<void(const framework::AppHandle&, const framework::CommandCall&, const ShellServices&,
                                        std::function<void(Reply)> reply)>;

// A private-model command: refused outside `hub` before it reaches the pool; on the pool a body
// that ends abnormally answers its own text; a change is pushed to the running sidecar.
void run_model_command(const framework::AppHandle& app, const framework::CommandCall& call,
                       std::function<void(Reply)> reply, std::string_view aborted,
                       Result<Json> (*body)(const framework::AppHandle&, std::string_view, const Json&),
                       bool pushes_catalog) {
  if (auto w = private_models::require_hub_window(call.window); !w) return reply(error_reply(w.error().text));
  app.spawn_blocking([app, window = call.window, args = call.args, reply = std::move(reply), aborted, body,
                      pushes_catalog] {
    Result<Json> r = fail(std::string(aborted));
    try {
      r = body(app, window, args);
    } catch (const std::exception&) {
      r = fail(std::string(aborted));
    }
    if (r && pushes_catalog) sidecar::refresh_sidecar_model_catalog_in_background(app);
    reply(to_reply(r));
  });
}

// Commands whose work runs on the blocking pool; the caller's reply comes from there.
const std::map<std::string, AsyncHandler>& async_command_table() {
  static const std::map<std::string, AsyncHandler> table = {
      {"approve_public_api_device",
       [](const auto& app, const auto& call, const auto&, std::function<void(Reply)> reply) {
         auto user_code = string_arg(call.args, "userCode");
         if (!user_code) return reply(error_reply(user_code.error().text));
         app.spawn_blocking([window = call.window, code = *user_code, reply = std::move(reply)] {
           reply(to_reply(private_rpc::approve_public_api_device(window, code)));
         });
       }},
      {"save_private_model",
       [](const auto& app, const auto& call, const auto&, std::function<void(Reply)> reply) {
         run_model_command(app, call, std::move(reply), private_models::kSaveTaskAborted,
                           private_models::save_private_model_command, true);
       }},
      {"delete_private_model",
       [](const auto& app, const auto& call, const auto&, std::function<void(Reply)> reply) {
         run_model_command(
             app, call, std::move(reply), private_models::kDeleteTaskAborted,
             [](const framework::AppHandle& a, std::string_view w, const Json& args) -> Result<Json> {
               auto r = private_models::delete_private_model_command(a, w, args);
               if (!r) return fail(r.error());
               return Json(nullptr);
             },
             true);
       }},
      {"test_private_model",
       [](const auto& app, const auto& call, const auto&, std::function<void(Reply)> reply) {
         run_model_command(app, call, std::move(reply), private_models::kTestTaskAborted,
                           private_models::test_private_model_command, false);
       }},
  };
  return table;
}

}  // namespace

framework::CommandHandler make_command_handler(std::shared_ptr<const ShellServices> services) {
  return [services](const framework::AppHandle& app, framework::CommandCall call,
                    std::function<void(framework::CommandReply)> reply) {
    const auto& table = command_table();
    auto it = table.find(call.name);
    const auto& async_table = async_command_table();
    auto async_it = async_table.find(call.name);
    if (it == table.end() && async_it == async_table.end()) {
      reply(error_reply("未知命令：" + call.name));
      return;
    }
    if (!call.args.is_object()) {
      reply(error_reply("命令参数必须是 JSON 对象"));
      return;
    }
    if (async_it != async_table.end()) {
      try {
        async_it->second(app, call, *services, reply);
      } catch (const std::exception& e) {
        reply(error_reply(std::string("命令执行失败：") + e.what()));
      }
      return;
    }
    try {
      reply(it->second(app, call, *services));
    } catch (const std::exception& e) {
      reply(error_reply(std::string("命令执行失败：") + e.what()));
    }
  };
}

}  // namespace tw::shell
