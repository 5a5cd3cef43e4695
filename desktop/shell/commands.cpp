/*
 * Carries a named interface call to the function that does the work and its outcome back to the
 * caller. dispatch_ui_command looks the name up in two static tables, wraps the reply so that it
 * can be given once, and hands the handler a Call of borrowed references. Entries of sync_commands
 * return their Reply on the dispatching thread. Entries of async_commands check arguments and
 * window there, then start a job that owns copies of what it needs and replies later. Arguments
 * are decoded before the window is checked, so a malformed call gets its argument error from
 * whichever window it came. make_command_handler adds the rejection of unknown names.
 */
#include "desktop/shell/commands.hpp"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string_view>

#include "desktop/shell/app.hpp"
#include "desktop/shell/diagnostics.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/private_rpc/private_rpc.hpp"
#include "desktop/private_models/private_models.hpp"
#include "desktop/shell/process_helpers.hpp"
#include "desktop/shell/shell_state.hpp"
#include "desktop/shell/tray_menu.hpp"
#include "desktop/shell/windows.hpp"
#include "desktop/sidecar/sidecar.hpp"
#include "desktop/voice/voice.hpp"

namespace tw::shell {

namespace {

using framework::AppHandle;
using Reply = framework::CommandReply;
using ReplyFn = std::function<void(Reply)>;

// What one command sees: the application, the call as the framework delivered it (the window is
// the one the framework saw post it) and the start-up services.
struct Call {
  // These are borrowed references, good only until dispatch_ui_command returns. A job that runs
  // later must copy out what it uses, as the entries of async_commands do with app, window and
  // args.
  const AppHandle& app;
  const framework::CommandCall& call;
  const ShellServices& services;
  // Built anew on each use from the program runner, the system clock and the front-application
  // source. The arrow on voice_run() needs no null test because that method falls back to an empty
  // set of services.
  WindowServices windows() const { return WindowServices{services.programs, &system_clock(), voice_run()->input.front}; }
  // Services built without the voice input's devices offer none.
  const voice::VoicePlatform& voice() const {
    // Static because the method returns a reference: the fallback has to outlive the call that
    // asked for it.
    static const voice::VoicePlatform none;
    return services.voice ? *services.voice : none;
  }
  std::shared_ptr<const voice::VoiceRunServices> voice_run() const {
    // One shared, default-built object stands in when no services were given, so callers may
    // dereference the result without a test. They still have to test the parts inside it, as
    // read_selected_text and paste_text do with front, clipboard and keyboard.
    static const auto none = std::make_shared<const voice::VoiceRunServices>();
    return services.voice_run ? services.voice_run : none;
  }
};

// The text goes into the error side of the reply as a plain JSON string, not as an object with a
// code. The page therefore receives exactly this text.
Reply error_reply(std::string_view text) { return unexpected<Json>(Json(std::string(text))); }

// The first field of the Error stays empty because the callers here use only its text. For key
// "enabled" and reason "missing field" the text is "invalid args `enabled` for command: missing
// field".
Error argument_error(std::string_view key, std::string_view reason) {
  return Error{{}, "invalid args `" + std::string(key) + "` for command: " + std::string(reason)};
}

// The pointer leads into the call's own args, so it must not be kept beyond the call. A member
// that is present with the value null counts as found: {"key": null} passes here and fails later
// in text_arg with "expected a string". args has to be an object, which dispatch_ui_command checks
// before any handler runs.
Result<const Json*> argument(const Call& c, std::string_view key) {
  auto it = c.call.args.find(key);
  if (it == c.call.args.end()) return fail(argument_error(key, "missing field"));
  return &*it;
}

// Returns a copy, so the string can be moved into a job. Nothing is converted: a modelId of 7 is
// refused, not read as "7".
Result<std::string> text_arg(const Call& c, std::string_view key) {
  auto v = argument(c, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return fail(argument_error(key, "expected a string"));
  return (*v)->get<std::string>();
}

// Accepts only JSON true and false. The string "true" is refused, as is a number.
Result<bool> bool_arg(const Call& c, std::string_view key) {
  auto v = argument(c, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_boolean()) return fail(argument_error(key, "expected a boolean"));
  return (*v)->get<bool>();
}

// One bad entry refuses the whole list, with that entry's own reason inside the argument error, so
// a partly decoded history never reaches the tray. An empty array is valid and gives an empty
// list.
Result<std::vector<TrayHistoryItem>> tray_items_arg(const Call& c, std::string_view key) {
  auto v = argument(c, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_array()) return fail(argument_error(key, "expected a sequence"));
  std::vector<TrayHistoryItem> items;
  for (const auto& entry : **v) {
    auto item = tray_history_item_from_json(entry);
    if (!item) return fail(argument_error(key, item.error().text));
    items.push_back(std::move(*item));
  }
  return items;
}

// Turns the Result of a command into its reply, choosing the JSON form from the value type at
// compile time. An error keeps only its text. Types that need their own to_json are converted in
// their handlers instead.
template <class R>
Reply to_reply(R&& r) {
  if (!r) return error_reply(r.error().text);
  using Value = std::remove_cvref_t<decltype(*r)>;
  // A command without a value answers null, so the page can tell success from an error without a
  // special marker. This branch must come first because a void result has nothing to dereference
  // for the others.
  if constexpr (std::is_same_v<Value, void>) {
    return OrderedJson(nullptr);
  } else if constexpr (std::is_same_v<Value, OrderedJson>) {
    // Passed on as it is: a conversion to Json would lose the member order that OrderedJson keeps.
    return *r;
  } else {
    return Json(*r);
  }
}

// Decodes one argument into `var`, or answers the call with the decoding error.
#define TW_ARG(var, decode)                                   \
  auto var = decode;                                          \
  if (!var) return error_reply(var.error().text)

using SyncCommand = std::function<Reply(const Call&)>;
using AsyncCommand = std::function<void(const Call&, ReplyFn)>;

// Runs `body` on the blocking pool and answers its reply; a body that throws ends abnormally and
// answers `aborted`, followed by the exception's description when the text ends in "：".
void run_blocking(const Call& c, ReplyFn reply, std::string_view aborted, std::function<Reply()> body) {
  // The job keeps `aborted` as a view, not a copy, so callers must pass text that lives as long as
  // the program, such as a literal or a constant. `body` is moved in and must own its data too,
  // since the Call is gone by the time it runs.
  c.app.spawn_blocking([reply, aborted, body = std::move(body)] {
    Reply answer = error_reply(aborted);
    try {
      answer = body();
    } catch (const std::exception& e) {
      answer = error_reply(aborted.ends_with("：") ? std::string(aborted) + e.what() : std::string(aborted));
    } catch (...) {
      answer = error_reply(aborted);
    }
    // Placed after the try block so that a returned answer, a standard exception and any other
    // throw all meet here, with one reply for each run of the body.
    reply(std::move(answer));
  });
}

// Used as a gate, and it reads backwards: a reply holding a value (null) means the window was
// admitted, and an error means it was refused. Callers therefore test `!refused` and, when that is
// true, send the held error as their answer.
Reply management_refusal(const Call& c) {
  if (auto w = app_core::require_hub(c.call.window); !w) return error_reply(w.error().text);
  return Json(nullptr);
}

// Built on the first call and shared from then on; the handlers capture nothing, so all they know
// comes from the Call. std::less<> allows a lookup by string view without building a string. A
// handler here holds up the dispatching thread until it returns, so slow work belongs in
// async_commands.
const std::map<std::string, SyncCommand, std::less<>>& sync_commands() {
  static const std::map<std::string, SyncCommand, std::less<>> table = {
      // ---- windows and the result window ----
      {"show_hub_window", [](const Call& c) { return to_reply(present_window(c.app, c.windows(), "hub", false)); }},
      {"hide_hub_window", [](const Call& c) { return to_reply(hide_hub_window(c.app)); }},
      {"show_main_window", [](const Call& c) { return to_reply(show_main_window(c.app, c.windows())); }},
      {"hide_main_window", [](const Call& c) { return to_reply(hide_main_window(c.app)); }},
      {"show_error_bubble",
       [](const Call& c) -> Reply {
         TW_ARG(message, text_arg(c, "message"));
         return to_reply(show_error_bubble(c.app, c.windows(), *message));
       }},
      {"hide_toast_window", [](const Call& c) { return to_reply(hide_toast_window(c.app)); }},
      {"show_result_window",
       [](const Call& c) -> Reply {
         TW_ARG(text, text_arg(c, "text"));
         TW_ARG(reason, text_arg(c, "reason"));
         TW_ARG(requires_accessibility, bool_arg(c, "requiresAccessibility"));
         return to_reply(show_result_window_core(c.app, c.windows(), c.app.state<RuntimeResult>(), *text, *reason,
                                                 *requires_accessibility));
       }},
      {"hide_result_window", [](const Call& c) { return to_reply(hide_result_window(c.app)); }},
      {"get_last_result_window_payload",
       [](const Call& c) -> Reply {
         // Three outcomes have to stay apart: a failure to read the state, no result so far
         // (null), and a payload. That is why both the Result and the optional inside it are
         // tested.
         auto last = get_last_result_window_payload(c.app.state<RuntimeResult>());
         if (!last) return error_reply(last.error().text);
         if (!*last) return Json(nullptr);
         return to_json(**last);
       }},

      // ---- the local config document ----
      {"read_local_config_value",
       [](const Call& c) -> Reply {
         TW_ARG(key, text_arg(c, "key"));
         return to_reply(app_core::read_local_config_value(c.app, c.call.window, *key));
       }},
      {"write_local_config_value",
       [](const Call& c) -> Reply {
         TW_ARG(key, text_arg(c, "key"));
         // Taken with argument, not text_arg, because any JSON value may be stored, null included;
         // only a missing member is an error. The double dereference below goes through the Result
         // and then through the pointer.
         TW_ARG(value, argument(c, "value"));
         return to_reply(app_core::write_local_config_value(c.app, c.call.window, *key, **value));
       }},
      {"remove_local_config_value",
       [](const Call& c) -> Reply {
         TW_ARG(key, text_arg(c, "key"));
         return to_reply(app_core::remove_local_config_value(c.app, c.call.window, *key));
       }},
      {"read_local_config_snapshot",
       [](const Call& c) -> Reply {
         auto doc = app_core::read_local_config_snapshot(c.app, c.call.window);
         if (!doc) return error_reply(doc.error().text);
         return doc->to_json();
       }},
      {"start_local_config_watch",
       [](const Call& c) { return to_reply(app_core::start_local_config_watch(c.app, c.call.window)); }},

      // ---- applications and files ----
      {"get_frontmost_app", [](const Call& c) { return to_reply(get_frontmost_app(c.voice_run()->input.front.get())); }},
      {"list_installed_applications",
       [](const Call& c) -> Reply {
         auto apps = list_installed_applications(c.call.window, c.services.home_dir);
         if (!apps) return error_reply(apps.error().text);
         // Starts as an array so that an empty list answers [] and not null.
         Json out = Json::array();
         for (const auto& a : *apps) out.push_back(Json{{"name", a.name}, {"path", a.path}});
         return out;
       }},
      {"open_local_file_with_default_app",
       [](const Call& c) -> Reply {
         TW_ARG(path, text_arg(c, "filePath"));
         return to_reply(open_local_file_with_default_app(*c.services.programs, c.call.window, *path));
       }},

      // ---- launch at login, the task bar, the browser extension and diagnostics ----
      {"get_login_launch",
       [](const Call& c) {
         return to_reply(get_login_launch(c.call.window, desktop_integration_or_none(c.services.desktop_integration).login));
       }},
      {"set_login_launch",
       [](const Call& c) -> Reply {
         TW_ARG(enabled, bool_arg(c, "enabled"));
         return to_reply(set_login_launch(c.call.window, desktop_integration_or_none(c.services.desktop_integration).login,
                                          *enabled));
       }},
      {"set_dock_visible",
       [](const Call& c) -> Reply {
         TW_ARG(visible, bool_arg(c, "visible"));
         return to_reply(set_dock_visible(c.app, c.call.window, *visible));
       }},
      {"download_browser_extension_zip",
       [](const Call& c) -> Reply {
         auto saved = download_browser_extension_zip(c.app, c.call.window,
                                                     desktop_integration_or_none(c.services.desktop_integration).downloads);
         if (!saved) return error_reply(saved.error().text);
         return to_json(*saved);
       }},
      {"get_runtime_diagnostics",
       [](const Call& c) -> Reply {
         // The same checks the voice input makes before it records, pastes or listens.
         const voice::VoicePlatform& platform = c.voice();
         // The queries are handed over as callables, so building this struct asks the system
         // nothing. Capturing `platform` by reference holds because it names either the services'
         // object or the static fallback in Call::voice, and both outlast this call.
         const PermissionQueries permissions{[&] { return voice::microphone_authorized(platform); },
                                             [&] { return voice::accessibility_trusted(platform); },
                                             [&] { return voice::input_monitoring_trusted(platform); }};
         auto diagnostics = get_runtime_diagnostics(c.call.window, c.app.state<voice::RuntimeShortcuts>(), permissions);
         if (!diagnostics) return error_reply(diagnostics.error().text);
         return to_json(*diagnostics);
       }},

      // ---- private models ----
      {"list_private_models",
       [](const Call& c) { return to_reply(private_models::list_private_models_command(c.app, c.services.private_models, c.call.window)); }},
      {"list_public_model_catalog",
       [](const Call& c) { return to_reply(private_models::list_public_model_catalog_command(c.app, c.services.private_models, c.call.window)); }},

      // ---- the public API tunnel ----
      {"get_public_api_tunnel_status",
       [](const Call& c) -> Reply {
         auto status = public_api_tunnel::get_public_api_tunnel_status(c.app, c.call.window);
         if (!status) return error_reply(status.error().text);
         return status->to_json();
       }},
      {"set_public_api_tunnel_enabled",
       [](const Call& c) -> Reply {
         TW_ARG(enabled, bool_arg(c, "enabled"));
         auto status = public_api_tunnel::set_public_api_tunnel_enabled(c.app, c.call.window, *enabled);
         if (!status) return error_reply(status.error().text);
         return status->to_json();
       }},

      // ---- the public API token and access approval ----
      {"get_public_api_token",
       [](const Call& c) {
         return to_reply(sidecar::get_public_api_token(c.call.window, c.app.state<sidecar::RuntimePublicApiToken>()));
       }},
      {"set_public_api_token",
       [](const Call& c) -> Reply {
         // Handed on exactly as received. The trimming that the tests show, "  abc \n" read back
         // as "abc", happens behind set_public_api_token, whereas an expectedToken of "abc " does
         // not match a stored "abc".
         TW_ARG(token, text_arg(c, "token"));
         return to_reply(
             sidecar::set_public_api_token(c.call.window, c.app.state<sidecar::RuntimePublicApiToken>(), *token));
       }},
      {"clear_public_api_token_if_matches",
       [](const Call& c) -> Reply {
         TW_ARG(expected, text_arg(c, "expectedToken"));
         return to_reply(sidecar::clear_public_api_token_if_matches(
             c.app, c.call.window, c.app.state<sidecar::RuntimePublicApiToken>(), *expected));
       }},
      {"refresh_public_api_token_if_matches",
       [](const Call& c) -> Reply {
         TW_ARG(expected, text_arg(c, "expectedToken"));
         return to_reply(sidecar::refresh_public_api_token_if_matches(
             c.app, c.call.window, c.app.state<sidecar::RuntimePublicApiToken>(),
             c.app.state<sidecar::RuntimeSidecar>(), *expected));
       }},
      {"respond_public_api_access_token_request",
       [](const Call& c) -> Reply {
         TW_ARG(request_id, text_arg(c, "requestId"));
         TW_ARG(approved, bool_arg(c, "approved"));
         return to_reply(
             private_rpc::respond_public_api_access_token_request(
                 c.app.state<private_rpc::RuntimeAccessTokenApproval>(), c.call.window, *request_id, *approved));
       }},

      // ---- voice input: recorder, permissions, sounds and the output ----
      {"stop_app_voice_recording",
       [](const Call& c) { return to_reply(voice::stop_app_voice_recording(c.app, c.call.window)); }},
      {"cancel_app_voice_task", [](const Call& c) { return to_reply(voice::cancel_app_voice_task(c.app, c.call.window)); }},
      {"request_input_monitoring_access",
       [](const Call& c) {
         return to_reply(
             voice::request_input_monitoring_access(c.voice(), c.call.window));
       }},
      {"open_microphone_settings",
       [](const Call& c) { return to_reply(voice::open_settings_pane(c.call.window, voice::SettingsPane::microphone)); }},
      {"open_accessibility_settings",
       [](const Call& c) { return to_reply(voice::open_settings_pane(c.call.window, voice::SettingsPane::accessibility)); }},
      {"open_input_monitoring_settings",
       [](const Call& c) {
         return to_reply(voice::open_settings_pane(c.call.window, voice::SettingsPane::input_monitoring));
       }},
      {"set_system_output_muted",
       [](const Call& c) -> Reply {
         TW_ARG(muted, bool_arg(c, "muted"));
         return to_reply(voice::set_system_output_muted(c.voice(), c.call.window, *muted));
       }},
      {"read_selected_text",
       [](const Call& c) -> Reply {
         // The local shared pointer keeps the services alive for the whole read. All of front,
         // clipboard and keyboard must be there, because the environment built from them is used
         // without another test here; otherwise the call answers that there is no desktop input.
         const auto run = c.voice_run();
         if (!run->input.front || !run->input.clipboard || !run->input.keyboard) return error_reply(voice::kNoDesktopInput);
         auto selected = voice::read_selected_text(voice::paste_environment_of(c.app, *run), ::getpid());
         if (!selected) return error_reply(selected.error().text);
         return voice::to_json(*selected);
       }},
      {"play_native_interaction_sound",
       [](const Call& c) -> Reply {
         TW_ARG(kind, text_arg(c, "kind"));
         return to_reply(voice::play_native_interaction_sound_core(c.voice(), *kind));
       }},

      // ---- voice input: global shortcuts ----
      {"register_shortcuts",
       [](const Call& c) -> Reply {
         TW_ARG(value, argument(c, "shortcuts"));
         // The profile may arrive in more than one JSON shape, so it is decoded by its own parser
         // and its error is then wrapped as an argument error. {"asr": 1} gives "invalid args
         // `shortcuts` for command: invalid type for `asr`, expected a string".
         auto shortcuts = voice::shortcut_profile_from_json(**value);
         if (!shortcuts) return error_reply(argument_error("shortcuts", shortcuts.error().text).text);
         auto registered =
             voice::register_shortcuts(c.app, c.call.window, c.app.state<voice::RuntimeShortcuts>(), *shortcuts);
         if (!registered) return error_reply(registered.error().text);
         return voice::to_json(*registered);
       }},
      {"suspend_shortcuts_for_recording",
       [](const Call& c) { return to_reply(voice::suspend_shortcuts_for_recording(c.app, c.call.window)); }},

      // ---- tray history ----
      {"sync_tray_dictation_history",
       [](const Call& c) -> Reply {
         TW_ARG(items, tray_items_arg(c, "items"));
         return to_reply(sync_tray_dictation_history(c.app, c.app.state<RuntimeDictationHistory>(), *items));
       }},
  };
  return table;
}

// Each handler owns its `reply` and must see that it is called on every way out, directly for a
// refusal or from the job it starts. The checks run on the dispatching thread before the job is
// queued, so a refused call takes no worker.
const std::map<std::string, AsyncCommand, std::less<>>& async_commands() {
  static const std::map<std::string, AsyncCommand, std::less<>> table = {
      {"save_private_model",
       [](const Call& c, ReplyFn reply) {
         if (auto request = argument(c, "request"); !request) return reply(error_reply(request.error().text));
         // The parsed request is thrown away; the job gets the raw args. Parsing here only puts a
         // malformed request ahead of the window check. Indexing relies on the line above, which
         // has shown that the member exists, since the const args cannot gain one.
         if (auto request = private_models::parse_save_request(c.call.args["request"]); !request) {
           return reply(error_reply(request.error().text));
         }
         if (auto refused = management_refusal(c); !refused) return reply(std::move(refused));
         run_blocking(c, std::move(reply), private_models::kSaveTaskAborted,
                      [app = c.app, models = c.services.private_models, window = c.call.window, args = c.call.args]() -> Reply {
                        auto saved = private_models::save_private_model_command(app, models, window, args);
                        // The answer does not wait for the running sidecar to take the change.
                        if (saved) sidecar::refresh_sidecar_model_catalog_in_background(app);
                        return to_reply(saved);
                      });
       }},
      {"delete_private_model",
       [](const Call& c, ReplyFn reply) {
         if (auto id = text_arg(c, "modelId"); !id) return reply(error_reply(id.error().text));
         if (auto refused = management_refusal(c); !refused) return reply(std::move(refused));
         run_blocking(c, std::move(reply), private_models::kDeleteTaskAborted,
                      [app = c.app, models = c.services.private_models, window = c.call.window, args = c.call.args]() -> Reply {
                        auto deleted = private_models::delete_private_model_command(app, models, window, args);
                        // Only a successful deletion changes the catalog, so a failed one starts
                        // no refresh. The reply does not depend on how the refresh ends.
                        if (deleted) sidecar::refresh_sidecar_model_catalog_in_background(app);
                        return to_reply(deleted);
                      });
       }},
      {"test_private_model",
       [](const Call& c, ReplyFn reply) {
         if (auto request = argument(c, "request"); !request) return reply(error_reply(request.error().text));
         if (auto request = private_models::parse_save_request(c.call.args["request"]); !request) {
           return reply(error_reply(request.error().text));
         }
         if (auto refused = management_refusal(c); !refused) return reply(std::move(refused));
         run_blocking(c, std::move(reply), private_models::kTestTaskAborted,
                      [app = c.app, models = c.services.private_models, window = c.call.window, args = c.call.args]() -> Reply {
                        return to_reply(private_models::test_private_model_command(app, models, window, args));
                      });
       }},
      {"request_microphone_access",
       [](const Call& c, ReplyFn reply) {
         if (auto w = voice::require_voice_window(c.call.window); !w) return reply(error_reply(w.error().text));
         run_blocking(c, std::move(reply), voice::kMicrophoneAccessAborted, [devices = c.services.voice]() -> Reply {
           if (!devices) return error_reply(voice::kNoAudioMediaType);
           return to_reply(voice::request_microphone_access_platform(*devices));
         });
       }},
      {"run_app_voice_polish",
       [](const Call& c, ReplyFn reply) {
         auto mode = text_arg(c, "mode");
         if (!mode) return reply(error_reply(mode.error().text));
         // Both texts are decoded before the window is checked. A call from "toast" without
         // targetApp therefore hears about the missing field, not about the forbidden window.
         auto target = text_arg(c, "targetApp");
         if (!target) return reply(error_reply(target.error().text));
         if (auto w = voice::require_voice_window(c.call.window); !w) return reply(error_reply(w.error().text));
         run_blocking(c, std::move(reply), voice::kVoiceTaskAborted,
                      [app = c.app, run = c.voice_run(), mode = std::move(*mode), target = std::move(*target)]() -> Reply {
                        auto response = voice::run_app_voice_polish_for_window(app, *run, mode, target);
                        if (!response) return error_reply(response.error().text);
                        return voice::to_json(*response);
                      });
       }},
      {"paste_text",
       [](const Call& c, ReplyFn reply) {
         auto text = text_arg(c, "text");
         if (!text) return reply(error_reply(text.error().text));
         auto target = text_arg(c, "targetApp");
         if (!target) return reply(error_reply(target.error().text));
         // The paste's waits and key presses occupy one runtime worker until they end.
         c.app.spawn([reply, app = c.app, run = c.voice_run(), text = std::move(*text), target = std::move(*target)] {
           // Starts as the "no desktop input" error, so the answer is already right when a part is
           // missing and the paste is skipped.
           Reply answer = error_reply(voice::kNoDesktopInput);
           try {
             if (run->input.front && run->input.clipboard && run->input.keyboard) {
               voice::RuntimePasteFocusTarget none;
               // The focus target is optional state: when the application holds none, the
               // default-built `none` is passed in its place. It is declared outside the
               // conditional so that it lives through the paste.
               auto* focus = app.try_state<voice::RuntimePasteFocusTarget>();
               auto pasted =
                   voice::paste_text_core(voice::paste_environment_of(app, *run), focus ? *focus : none, text, target);
               answer = pasted ? Reply(voice::to_json(*pasted)) : error_reply(pasted.error().text);
             }
           } catch (const std::exception& e) {
             answer = error_reply(std::string("命令执行失败：") + e.what());
           }
           reply(std::move(answer));
         });
       }},
      {"approve_public_api_device",
       [](const Call& c, ReplyFn reply) {
         auto user_code = text_arg(c, "userCode");
         if (!user_code) return reply(error_reply(user_code.error().text));
         // An exact, case-sensitive comparison, so "Hub" is refused. It comes after the argument
         // check to keep the common order of errors, and before the job so that a refusal is
         // immediate.
         if (c.call.window != app_core::kHubWindow)
           return reply(error_reply(private_rpc::approval_texts::kDeviceForbidden.text()));
         // The text ends in "：", so run_blocking appends the exception's description: a body
         // throwing "x" answers "设备授权批准后台任务失败：x".
         run_blocking(c, std::move(reply), "设备授权批准后台任务失败：",
                      [window = c.call.window, code = std::move(*user_code)]() -> Reply {
                        return to_reply(private_rpc::approve_public_api_device(window, code));
                      });
       }},
  };
  return table;
}

// A reply that reaches the caller once, whatever path gives it.
ReplyFn reply_once(ReplyFn reply) {
  // The flag is shared because std::function copies its target, and every copy must see the same
  // state. exchange returns the old value: the first call gets false and forwards its reply, a
  // later one gets true and is dropped. It is atomic because a job's reply on another thread can
  // meet the one from dispatch_ui_command's catch blocks.
  auto given = std::make_shared<std::atomic<bool>>(false);
  return [given, reply = std::move(reply)](Reply r) {
    if (!given->exchange(true)) reply(std::move(r));
  };
}

}  // namespace

// `call` is taken by value so that it stays alive for the handler's references. The order matters:
// look up the name, wrap the reply, check the shape of args, then run.
bool dispatch_ui_command(const AppHandle& app, const ShellServices& services, framework::CommandCall call,
                         std::function<void(framework::CommandReply)> reply) {
  const auto& sync = sync_commands();
  const auto& async = async_commands();
  auto sync_it = sync.find(call.name);
  auto async_it = async.find(call.name);
  // Returns before `reply` is touched, which lets make_command_handler give its own answer for an
  // unknown name.
  if (sync_it == sync.end() && async_it == async.end()) return false;

  ReplyFn once = reply_once(std::move(reply));
  if (!call.args.is_object()) {
    once(error_reply("命令参数必须是 JSON 对象"));
    return true;
  }
  // Binds to the parameter above, so it lasts for this function and no longer.
  const Call c{app, call, services};
  // A core that throws still answers its caller; nothing it left behind is retried.
  try {
    if (async_it != async.end()) {
      // A copy of `once` goes to the handler and this function keeps its own. If the handler
      // throws after it has replied or queued a job, the catch blocks below still cannot cause a
      // second answer.
      async_it->second(c, once);
    } else {
      once(sync_it->second(c));
    }
  } catch (const std::exception& e) {
    once(error_reply(std::string("命令执行失败：") + e.what()));
  } catch (...) {
    once(error_reply("命令执行失败"));
  }
  return true;
}

framework::CommandHandler make_command_handler(std::shared_ptr<const ShellServices> services) {
  return [services](const AppHandle& app, framework::CommandCall call, std::function<void(framework::CommandReply)> reply) {
    // Copied first because `call` is moved into the dispatch and its name is needed afterwards for
    // the error text. `reply` is passed by copy for the same reason.
    const std::string name = call.name;
    if (!dispatch_ui_command(app, *services, std::move(call), reply)) reply(error_reply("未知命令：" + name));
  };
}

}  // namespace tw::shell
