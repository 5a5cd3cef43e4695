// The command handler: which window may call what, the argument errors, the answers, and one reply
// per call on every path.

#include "desktop/shell/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "desktop/shell/shell_ui_fixture.hpp"
#include "desktop/shell/tray_menu.hpp"
#include "desktop/voice/voice.hpp"

namespace tw::shell {
namespace {

using framework::CommandReply;

// The refusal texts are compared whole, error code included, so a change of wording in the
// commands has to be made here too. Each group of commands has its own code, which shows which
// check refused the call.
const std::string kManagement = "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）";
const std::string kToken = "当前窗口无权访问公共 API Token（错误码：PUBLIC_API_TOKEN_FORBIDDEN）";
const std::string kApproval = "当前窗口无权确认 App 授权（错误码：ACCESS_TOKEN_APPROVAL_FORBIDDEN）";
const std::string kDevice = "当前窗口无权批准设备码（错误码：DEVICE_APPROVAL_FORBIDDEN）";

// Every reply a call received, collected from whichever thread gave it.
struct Replies {
  // Guards `got`, since a reply may come from the loop thread or from a worker while the test
  // thread counts.
  std::mutex mutex;
  std::vector<CommandReply> got;
  std::size_t count() {
    std::lock_guard lk(mutex);
    return got.size();
  }
};

// Dispatches on the loop thread, waits for the first reply, then lets any late second reply land
// before the count is read.
struct Dispatched {
  bool handled = false;
  std::vector<CommandReply> replies;
};
// Runs a call the way the interface would, on the loop thread, and brings the outcome back to the
// test thread. The collected replies and the flag are held by shared pointers, so a reply that
// comes after this function has returned still finds its target.
Dispatched dispatch(ShellUiApp& app, const std::string& window, const std::string& name, Json args) {
  auto replies = std::make_shared<Replies>();
  auto handled = std::make_shared<std::atomic<bool>>(false);
  app.backend().post_to_main([&app, replies, handled, call = framework::CommandCall{name, std::move(args), window}] {
    *handled = dispatch_ui_command(app.handle(), app.services(), call, [replies](CommandReply r) {
      std::lock_guard lk(replies->mutex);
      replies->got.push_back(std::move(r));
    });
  });
  // The flag is meaningful only once the posted task has run, so the queue is drained before it is
  // read.
  app.backend().drain();
  // An unhandled call gets no reply, so waiting for one would use up the full 30 seconds. For a
  // handled call that limit is only reached when the reply is lost, and the caller then sees a
  // count of 0.
  if (*handled) {
    (void)poll_until(system_clock(), system_clock().now() + std::chrono::seconds(30), std::chrono::milliseconds(5),
                     [&] { return replies->count() > 0; });
    app.backend().drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Taken again for the copy, because a late reply could still be writing to the list at this
  // moment.
  std::lock_guard lk(replies->mutex);
  return {*handled, replies->got};
}

// One call and the answer it must give. Error rows are normally compared in full.
struct Row {
  std::string window;
  std::string name;
  Json args;
  // The answer: a value, or the error text; `prefix` compares only the start of an error text
  // (the desktop error sink adds a fresh diagnostic ID).
  CommandReply expected;
  bool prefix = false;
};

// A request that decodes without error. It has to, because save_private_model and
// test_private_model report a malformed request before they look at the window, and the refusal
// rows would then see the wrong text.
Json model_request() {
  return Json{{"displayName", "实时识别"}, {"capability", "asr"}, {"enabled", true}, {"isDefault", true},
              {"provider", "iflytek-realtime-asr"}, {"baseUrl", "wss://asr.example.com/ws"}, {"modelName", "iat"},
              {"apiKey", "appid=1;apikey=2"}};
}

CommandReply err(const std::string& text) { return unexpected<Json>(Json(text)); }

std::string describe(const Row& row) { return row.name + " from " + row.window + " " + row.args.dump(); }

// Rows run in order against the same application, so a row may rely on what an earlier one stored.
// A failed ASSERT leaves only this function: the remaining rows are skipped, but the calling test
// goes on.
void expect_rows(ShellUiApp& app, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    auto d = dispatch(app, row.window, row.name, row.args);
    ASSERT_TRUE(d.handled) << describe(row);
    // Exactly one reply: 0 would mean a lost answer and 2 a path that answered twice.
    ASSERT_EQ(d.replies.size(), 1u) << describe(row);
    const auto& reply = d.replies[0];
    // Has to stop here on a mismatch, because the branches below read the value or the error of
    // both sides.
    ASSERT_EQ(reply.has_value(), row.expected.has_value()) << describe(row) << " -> " << (reply ? Json(*reply) : reply.error());
    if (reply.has_value()) {
      // As values: the members' order is the business of the tests that read the bytes.
      EXPECT_EQ(Json(*reply), Json(*row.expected)) << describe(row);
    } else if (row.prefix) {
      EXPECT_TRUE(reply.error().get<std::string>().starts_with(row.expected.error().get<std::string>()))
          << describe(row) << " -> " << reply.error();
    } else {
      EXPECT_EQ(reply.error(), row.expected.error()) << describe(row);
    }
  }
}

// Tries each management command from windows that are not the hub and expects the refusal that
// belongs to its group. Valid arguments are used throughout, so that the window check is what
// answers.
TEST(Commands, ManagementCommandsAdmitOnlyTheHub) {
  ShellUiApp app;
  const std::vector<std::pair<std::string, Json>> calls{
      {"read_local_config_value", {{"key", "tidewell.a"}}},
      {"write_local_config_value", {{"key", "tidewell.a"}, {"value", 1}}},
      {"remove_local_config_value", {{"key", "tidewell.a"}}},
      {"read_local_config_snapshot", Json::object()},
      {"start_local_config_watch", Json::object()},
      {"list_installed_applications", Json::object()},
      {"open_local_file_with_default_app", {{"filePath", "/etc/hostname"}}},
      {"list_private_models", Json::object()},
      {"list_public_model_catalog", Json::object()},
      {"save_private_model", {{"request", model_request()}}},
      {"test_private_model", {{"request", model_request()}}},
      {"delete_private_model", {{"modelId", "m"}}},
      {"get_public_api_tunnel_status", Json::object()},
      {"set_public_api_tunnel_enabled", {{"enabled", true}}},
  };
  std::vector<Row> rows;
  // "Hub" stands among the refused windows to show that the name is compared with its case; only
  // "hub" is admitted.
  for (const std::string window : {"main", "toast", "result", "my-app-1", "Hub"}) {
    for (const auto& [name, args] : calls) {
      // The result window may read this catalog, so the pair is left out here and expected to
      // succeed further down.
      if (window == "result" && name == "list_public_model_catalog") continue;
      rows.push_back({window, name, args, err(kManagement)});
    }
    // Reading the token is open to the result window, but setting it is not: the next row has no
    // such exception.
    if (window != "result") rows.push_back({window, "get_public_api_token", Json::object(), err(kToken)});
    rows.push_back({window, "set_public_api_token", {{"token", "t"}}, err(kToken)});
    rows.push_back({window, "respond_public_api_access_token_request", {{"requestId", "r"}, {"approved", true}},
                    err(kApproval)});
    rows.push_back({window, "approve_public_api_device", {{"userCode", "u"}}, err(kDevice)});
    // Refusals that are logged: the answer is the error sink's text.
    for (const std::string name : {"clear_public_api_token_if_matches", "refresh_public_api_token_if_matches"}) {
      // Compared by prefix up to "诊断 ID：", since the rest is an ID made fresh for each incident.
      // The code is the fallback one.
      rows.push_back({window, name, {{"expectedToken", "t"}},
                      err("桌面操作失败，请稍后重试。（错误码：DESKTOP_OPERATION_FAILED，诊断 ID："), true});
    }
  }
  // What the result window's retry needs, and nothing more: the voice settings, the secret-free
  // catalog and the API session.
  rows.push_back({"result", "list_public_model_catalog", Json::object(), Json::array()});
  // The empty answer also shows that the refused set_public_api_token rows before it, which all
  // carried the token "t", stored nothing.
  rows.push_back({"result", "get_public_api_token", Json::object(), Json("")});
  rows.push_back({"result", "read_local_config_value", {{"key", "tidewell.voicePolish.v1"}}, Json(nullptr)});
  // The same key as in the row above: the result window may read this entry but not remove it.
  rows.push_back({"result", "remove_local_config_value", {{"key", "tidewell.voicePolish.v1"}}, err(kManagement)});
  expect_rows(app, rows);
  // Nothing was written by any refused call.
  EXPECT_FALSE(std::filesystem::exists(app.dir().path() / "tidewell-config.json"));
  // The save rows carried a complete model request, so a check made after the write would leave
  // this file behind.
  EXPECT_FALSE(std::filesystem::exists(app.dir().path() / "private-models.json"));
}

// Many rows pair a bad argument with a window that would be refused, such as
// read_local_config_value from "main". They expect the argument's text, which holds only while
// decoding comes first. The last row sends an array for args and is refused before any argument is
// looked up.
TEST(Commands, ArgumentErrorsComeBeforeTheWindowCheck) {
  ShellUiApp app;
  const std::vector<Row> rows{
      {"main", "read_local_config_value", Json::object(), err("invalid args `key` for command: missing field")},
      {"hub", "read_local_config_value", {{"key", nullptr}}, err("invalid args `key` for command: expected a string")},
      {"toast", "write_local_config_value", {{"key", "tidewell.a"}},
       err("invalid args `value` for command: missing field")},
      {"main", "set_public_api_tunnel_enabled", {{"enabled", "true"}},
       err("invalid args `enabled` for command: expected a boolean")},
      {"main", "respond_public_api_access_token_request", {{"requestId", "r"}},
       err("invalid args `approved` for command: missing field")},
      {"main", "delete_private_model", {{"modelId", 7}}, err("invalid args `modelId` for command: expected a string")},
      {"main", "save_private_model", Json::object(), err("invalid args `request` for command: missing field")},
      {"toast", "test_private_model", Json::object(), err("invalid args `request` for command: missing field")},
      {"main", "approve_public_api_device", Json::object(), err("invalid args `userCode` for command: missing field")},
      {"main", "set_public_api_token", {{"token", false}}, err("invalid args `token` for command: expected a string")},
      {"result", "show_result_window", {{"text", "t"}, {"reason", "r"}},
       err("invalid args `requiresAccessibility` for command: missing field")},
      {"result", "show_result_window", {{"text", "t"}, {"reason", "r"}, {"requiresAccessibility", "yes"}},
       err("invalid args `requiresAccessibility` for command: expected a boolean")},
      {"toast", "show_error_bubble", {{"message", 1}}, err("invalid args `message` for command: expected a string")},
      {"hub", "sync_tray_dictation_history", {{"items", Json{{"id", "a"}}}},
       err("invalid args `items` for command: expected a sequence")},
      {"hub", "sync_tray_dictation_history", {{"items", Json::array({"abc"})}},
       err("invalid args `items` for command: invalid type: expected an object or an array of 3 strings")},
      {"hub", "sync_tray_dictation_history", {{"items", Json::array({Json::array({"a", "b"})})}},
       err("invalid args `items` for command: invalid length 2, expected 3 strings")},
      {"hub", "list_private_models", Json::array(), err("命令参数必须是 JSON 对象")},
  };
  expect_rows(app, rows);
}

// Follows the state from row to row, so the order counts. The token is stored trimmed as "abc";
// clearing with "abc " answers false and with "abc" true. After a blank token is set, clearing
// with "" still answers false, so an empty expected value does not match an empty store.
TEST(Commands, AnswersFromTheHub) {
  ShellUiApp app;
  // The tray has to exist before the rows run, because the history sent by one of them is read
  // back from its menu at the end.
  ASSERT_TRUE(configure_tray(app.handle()).has_value());
  const std::vector<Row> rows{
      {"hub", "get_public_api_token", Json::object(), Json("")},
      {"hub", "set_public_api_token", {{"token", "  abc \n"}}, Json(nullptr)},
      {"hub", "get_public_api_token", {{"ignored", 1}}, Json("abc")},
      {"hub", "clear_public_api_token_if_matches", {{"expectedToken", "abc "}}, Json(false)},
      {"hub", "clear_public_api_token_if_matches", {{"expectedToken", "abc"}}, Json(true)},
      {"hub", "set_public_api_token", {{"token", "   "}}, Json(nullptr)},
      {"hub", "clear_public_api_token_if_matches", {{"expectedToken", ""}}, Json(false)},
      {"hub", "respond_public_api_access_token_request", {{"requestId", "r-1"}, {"approved", true}},
       err("授权申请已失效，请重新发起。")},
      {"hub", "approve_public_api_device", {{"userCode", "ABCD"}},
       err("设备码授权已下线，请在系统设置中创建或申请 App 授权码。")},
      {"hub", "read_local_config_value", {{"key", "tidewell.absent"}}, Json(nullptr)},
      {"hub", "write_local_config_value", {{"key", "tidewell.nothing"}, {"value", nullptr}}, Json(nullptr)},
      {"hub", "read_local_config_value", {{"key", "tidewell.nothing"}}, Json(nullptr)},
      {"hub", "write_local_config_value", {{"key", "tidewell.n"}, {"value", {{"a", 1}}}}, Json(nullptr)},
      {"hub", "read_local_config_value", {{"key", "tidewell.n"}}, Json({{"a", 1}})},
      {"hub", "list_private_models", Json::object(), Json::array()},
      {"toast", "get_last_result_window_payload", Json::object(), Json(nullptr)},
      {"main", "show_result_window", {{"text", "  你好  "}, {"reason", "r"}, {"requiresAccessibility", false}},
       Json(nullptr)},
      {"toast", "get_last_result_window_payload", Json::object(),
       Json({{"text", "你好"}, {"reason", "r"}, {"requiresAccessibility", false}})},
      {"result", "show_result_window", {{"text", " "}, {"reason", ""}, {"requiresAccessibility", true}},
       err("没有可展示的转写结果")},
      {"my-app-1", "show_hub_window", Json::object(), Json(nullptr)},
      {"toast", "hide_hub_window", Json::object(), Json(nullptr)},
      {"main", "hide_result_window", Json::object(), Json(nullptr)},
      {"main", "show_error_bubble", {{"message", "出错了"}}, Json(nullptr)},
      {"toast", "hide_toast_window", Json::object(), Json(nullptr)},
      {"result", "sync_tray_dictation_history",
       {{"items", Json::array({Json::array({"1", "", "第一条"}), Json{{"id", "2"}, {"title", "二"}, {"text", " "}}})}},
       Json(nullptr)},
  };
  // An absent config key and a stored null both read as null, so the rows around
  // "tidewell.nothing" cannot tell them apart by the answer. The result text "  你好  " comes back
  // trimmed, and a blank one is refused.
  expect_rows(app, rows);
  const auto tray = app.backend().tray();
  ASSERT_TRUE(tray.has_value());
  const auto& history = tray->menu.at(2).children;
  // Two items were sent and one remains: the entry whose text is a single space is dropped. The
  // array form ["1", "", "第一条"] is kept, and with an empty title its text becomes the label. The
  // size is asserted first because the next line indexes the list.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "第一条");
}

// Covers two different window checks: recording commands admit main and hub, while the settings
// panes and the mute need the hub, apart from the Accessibility pane, which the result window may
// open too.
TEST(Commands, VoiceCommandsCheckTheirWindowsAndAnswer) {
  ShellUiApp app;
  const std::string voice_window = "当前窗口不能发起 App 录音（错误码：APP_VOICE_WINDOW_FORBIDDEN）";
  std::vector<Row> rows;
  for (const std::string window : {"toast", "result", "my-app-1", "Main"}) {
    for (const std::string name :
         {"stop_app_voice_recording", "cancel_app_voice_task", "request_microphone_access", "request_input_monitoring_access"}) {
      rows.push_back({window, name, Json::object(), err(voice_window)});
    }
  }
  for (const std::string window : {"main", "toast", "result", "Hub"}) {
    for (const std::string name : {"open_microphone_settings", "open_accessibility_settings", "open_input_monitoring_settings"}) {
      // The result window's own button opens the Accessibility pane.
      if (window == "result" && name == "open_accessibility_settings") continue;
      rows.push_back({window, name, Json::object(), err(kManagement)});
    }
    rows.push_back({window, "set_system_output_muted", {{"muted", true}}, err(kManagement)});
  }
  // The mute rows show that the answer is the state before the call: muting gives false, muting
  // again gives true, and unmuting gives true. The privacy panes answer an error even to an
  // admitted window, since this system has none.
  const std::vector<Row> answers{
      {"main", "stop_app_voice_recording", Json::object(), Json("当前没有正在录音的语音输入。")},
      {"hub", "cancel_app_voice_task", {{"ignored", 1}}, Json("当前没有正在运行的语音输入。")},
      {"main", "request_microphone_access", Json::object(), Json(true)},
      {"hub", "request_input_monitoring_access", Json::object(), Json(false)},
      {"hub", "open_microphone_settings", Json::object(), err("打开麦克风设置失败：本系统没有对应的隐私设置面板")},
      {"hub", "open_accessibility_settings", Json::object(), err("打开辅助功能设置失败：本系统没有对应的隐私设置面板")},
      {"result", "open_accessibility_settings", Json::object(), err("打开辅助功能设置失败：本系统没有对应的隐私设置面板")},
      {"hub", "open_input_monitoring_settings", Json::object(), err("打开输入监控设置失败：本系统没有对应的隐私设置面板")},
      {"hub", "set_system_output_muted", {{"muted", "yes"}}, err("invalid args `muted` for command: expected a boolean")},
      {"hub", "set_system_output_muted", {{"muted", true}}, Json(false)},
      {"hub", "set_system_output_muted", {{"muted", true}}, Json(true)},
      {"hub", "set_system_output_muted", {{"muted", false}}, Json(true)},
      {"toast", "play_native_interaction_sound", Json::object(), err("invalid args `kind` for command: missing field")},
      {"toast", "play_native_interaction_sound", {{"kind", "stop"}}, err("播放交互提示音失败：No such file or directory")},
  };
  // Refusals go first, so the device counts checked afterwards also show that no refused call got
  // through.
  rows.insert(rows.end(), answers.begin(), answers.end());
  expect_rows(app, rows);
  EXPECT_FALSE(app.sound().muted);
  // Three calls for the three valid mute rows; neither the refused windows nor the "yes" argument
  // reached the sound device.
  EXPECT_EQ(app.sound().set_calls, 3);

  // Granted where the sound server and the display offer them.
  app.sound().input_source = false;
  app.input().status.xinput2 = true;
  app.programs().on_output("paplay", "");
  expect_rows(app, {{"hub", "request_microphone_access", Json::object(), Json(false)},
                    {"main", "request_input_monitoring_access", Json::object(), Json(true)},
                    {"result", "play_native_interaction_sound", {{"kind", "STOP"}}, Json(nullptr)},
                    {"main", "play_native_interaction_sound", {{"kind", "stop"}}, Json(nullptr)}});
  const auto sounds = app.programs().detached_calls();
  // The first pass already tried to play one sound and failed, and that attempt is recorded too: 1
  // + 2 = 3. The successful plays are therefore at indexes 1 and 2.
  ASSERT_EQ(sounds.size(), 3u);
  EXPECT_EQ(sounds[1].program, "/usr/bin/paplay");
  // The kind "STOP" gave the start sound: only the exact lower-case "stop" selects the other one.
  EXPECT_EQ(sounds[1].args, std::vector<std::string>{voice::VoiceSoundSettings{}.start_sound});
  EXPECT_EQ(sounds[2].args, std::vector<std::string>{voice::VoiceSoundSettings{}.stop_sound});
}

// run_app_voice_polish checks its window, while paste_text and read_selected_text do not: calls
// from "my-app-1" and "result" get as far as the missing input session. Arguments still come
// first, as the "toast" rows without targetApp show.
TEST(Commands, DictationAndPasteCommandsCheckTheirWindowsAndAnswer) {
  ShellUiApp app;
  const std::string voice_window = "当前窗口不能发起 App 录音（错误码：APP_VOICE_WINDOW_FORBIDDEN）";
  // The test has no display: the paste and the selection say so, from any window.
  const std::string no_input = "没有可用的桌面输入会话，无法自动粘贴。";
  const std::vector<Row> rows{
      {"toast", "run_app_voice_polish", {{"mode", "asr"}, {"targetApp", ""}}, err(voice_window)},
      {"Main", "run_app_voice_polish", {{"mode", "asr"}, {"targetApp", ""}}, err(voice_window)},
      {"toast", "run_app_voice_polish", {{"mode", "asr"}}, err("invalid args `targetApp` for command: missing field")},
      {"main", "run_app_voice_polish", {{"mode", 1}, {"targetApp", ""}},
       err("invalid args `mode` for command: expected a string")},
      // A refused mode is a run failure: recorded, and answered with the record's text.
      {"hub", "run_app_voice_polish", {{"mode", "Polish"}, {"targetApp", ""}},
       err("桌面操作失败，请稍后重试。（错误码：DESKTOP_OPERATION_FAILED，诊断 ID："), true},
      {"toast", "paste_text", {{"text", "你好"}}, err("invalid args `targetApp` for command: missing field")},
      {"my-app-1", "paste_text", {{"text", "你好"}, {"targetApp", "Editor"}}, err(no_input)},
      {"result", "read_selected_text", Json::object(), err(no_input)},
  };
  expect_rows(app, rows);
  // The mode "Polish" was refused after the run command had been entered, so this makes sure that
  // the failure left no run marked as active.
  EXPECT_FALSE(app.handle().state<voice::RuntimeAppVoiceRecorder>().is_app_voice_running());
}

TEST(Commands, ShortcutCommandsAdmitOnlyTheHubAndAnswerTheNormalisedProfile) {
  ShellUiApp app;
  // What the profile {"asr": " Alt+KeyA "} becomes: trimmed, in lower case, "KeyA" reduced to "a",
  // and the two shortcuts not given filled with their defaults. The unknown member "extra" is
  // ignored.
  const Json normalised{{"asr", "alt+a"}, {"dictate", "ctrl+p"}, {"polish", "ctrl+shift+p"}, {"appBindings", Json::array()}};
  std::vector<Row> rows;
  for (const std::string window : {"main", "toast", "result", "my-app-1", "Hub"}) {
    rows.push_back({window, "register_shortcuts", {{"shortcuts", {{"asr", "alt+a"}}}}, err(kManagement)});
    rows.push_back({window, "suspend_shortcuts_for_recording", Json::object(), err(kManagement)});
  }
  // The conflict row sets only dictate, to "ctrl+shift+p". It fails because polish keeps that same
  // combination as its default, so duplicates are looked for after the defaults are filled in.
  const std::vector<Row> answers{
      {"main", "register_shortcuts", Json::object(), err("invalid args `shortcuts` for command: missing field")},
      {"hub", "register_shortcuts", {{"shortcuts", {{"asr", 1}}}},
       err("invalid args `shortcuts` for command: invalid type for `asr`, expected a string")},
      {"hub", "register_shortcuts", {{"shortcuts", {{"dictate", "ctrl+shift+p"}}}},
       err("语音转文字、语音润色和文本润色不能使用同一个快捷键")},
      {"hub", "register_shortcuts", {{"shortcuts", {{"asr", " Alt+KeyA "}, {"extra", true}}}}, normalised},
  };
  rows.insert(rows.end(), answers.begin(), answers.end());
  expect_rows(app, rows);
  // Compared as a complete set, so a shortcut left over from one of the refused profiles would
  // show up here.
  EXPECT_EQ(app.backend().shortcuts(), (std::set<std::string>{"alt+a", "ctrl+p", "ctrl+shift+p"}));

  expect_rows(app, {{"hub", "suspend_shortcuts_for_recording", Json::object(), Json(nullptr)}});
  EXPECT_TRUE(app.backend().shortcuts().empty());
  // A refused profile brings the previous one back, from the runtime the suspension left alone.
  app.backend().inject_failure("register_shortcut", "HotKey already registered", 1);
  expect_rows(app, {{"hub", "register_shortcuts", {{"shortcuts", Json::array({"alt+b"})}},
                     err("注册新快捷键失败：HotKey already registered")}});
  EXPECT_EQ(app.backend().shortcuts(), (std::set<std::string>{"alt+a", "ctrl+p", "ctrl+shift+p"}));
  auto status = app.handle().state<voice::RuntimeShortcuts>().status.lock();
  ASSERT_TRUE(status);
  // Still ready, because the earlier profile works again; the message carries the reason why the
  // new one was refused.
  EXPECT_TRUE((*status)->ready);
  EXPECT_EQ((*status)->message, "新快捷键注册失败，已保留原快捷键：注册新快捷键失败：HotKey already registered");
}

// show_main_window answers the name of the application that was in front. When that is "Tidewell",
// the answer is empty, so the desktop's own name is not offered as a target.
TEST(Commands, FloatingBarFollowsTheFrontApplication) {
  ShellUiApp app;
  app.front().names = {std::string("Safari")};
  expect_rows(app, {{"main", "get_frontmost_app", Json::object(), Json("Safari")},
                    {"main", "show_main_window", Json::object(), Json("Safari")}});
  EXPECT_TRUE(app.backend().window_visible("main"));
  app.front().names = {std::string("Tidewell")};
  expect_rows(app, {{"main", "show_main_window", Json::object(), Json("")},
                    {"hub", "hide_main_window", Json::object(), Json(nullptr)}});
  EXPECT_FALSE(app.backend().window_visible("main"));
}

// Replies reach the page with their members in the order the document is written.
TEST(Commands, TheConfigSnapshotKeepsItsMembersInOrder) {
  // Compared as text, because the JSON comparison in expect_rows does not look at member order.
  // Before the first write updatedAt is empty, so the whole document can be compared.
  ShellUiApp app;
  EXPECT_EQ(app.backend().invoke_text("hub", "read_local_config_snapshot"), R"({"version":1,"updatedAt":"","items":{}})");
  ASSERT_EQ(app.backend().invoke_text("hub", "write_local_config_value", {{"key", "tidewell.a"}, {"value", 1}}), "null");
  const std::string text = app.backend().invoke_text("hub", "read_local_config_snapshot");
  // After a write updatedAt holds a value the test cannot know, so only the text before and after
  // it is checked.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"updatedAt":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(","items":{"tidewell.a":1}})")) << text;
}

// Near misses: another case, a trailing space, the empty name. The lookup is exact, so none of
// them is taken for a command.
TEST(Commands, UnknownNamesAreLeftToTheFramework) {
  ShellUiApp app;
  for (const std::string name : {"Paste_text", "show_hub_window ", "", "SHOW_HUB_WINDOW", "unknown"}) {
    auto d = dispatch(app, "hub", name, Json::object());
    EXPECT_FALSE(d.handled) << name;
    EXPECT_TRUE(d.replies.empty()) << name;
    // The same name now goes through the registered handler, which has to turn the unhandled call
    // into an error. The text ends in the name exactly as sent, trailing space included.
    auto reply = app.backend().invoke("hub", name);
    ASSERT_FALSE(reply.has_value()) << name;
    EXPECT_EQ(reply.error(), "未知命令：" + name);
  }
}

// show_main_window is a synchronous command, so the exception travels up to the catch in
// dispatch_ui_command, which must turn it into the single reply.
TEST(Commands, ACoreThatThrowsStillAnswersOnce) {
  ShellUiApp app;
  // Throws instead of returning a failed Result, since an ordinary failure would be answered by
  // to_reply and never reach the catch.
  app.programs().on("osascript", [](const platform::ProgramRequest&) -> Result<process::CapturedRun> {
    throw std::runtime_error("runner broke");
  });
  auto d = dispatch(app, "main", "show_main_window", Json::object());
  ASSERT_TRUE(d.handled);
  ASSERT_EQ(d.replies.size(), 1u);
  ASSERT_FALSE(d.replies[0].has_value());
  EXPECT_EQ(d.replies[0].error(), "命令执行失败：runner broke");
}

}  // namespace
}  // namespace tw::shell
