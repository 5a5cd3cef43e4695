#include "desktop/shell/commands.hpp"

#include <functional>
#include <map>

#include "desktop/shell/app.hpp"
#include "desktop/app_core/local_config.hpp"
#include "desktop/private_rpc/access_token_approval.hpp"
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
      {"get_frontmost_app",
       [](const auto&, const auto&, const auto& services) -> Reply {
         return to_reply(get_frontmost_app(*services.programs));
       }},
  };
  return table;
}

using AsyncHandler = std::function<void(const framework::AppHandle&, const framework::CommandCall&, const ShellServices&,
                                        std::function<void(Reply)> reply)>;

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
