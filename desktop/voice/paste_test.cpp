// The paste, the selection reader and the Ctrl-only key handler on fakes of the desktop: every
// refusal, failure and wait of their algorithms. The same steps run against a real X server and a
// real GTK program in paste_x11_test.cpp.
#include <gtest/gtest.h>

#include "desktop/platform/fake/fake_desktop_input.hpp"
#include "desktop/voice/detail/ctrl_monitor.hpp"
#include "desktop/voice/detail/paste.hpp"
#include "desktop/voice/detail/selection.hpp"

namespace tw::voice {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardContents;

// Two formats of one item, so a restore that brought back only the text would fail the comparison.
const ClipboardContents kUserClipboard{{{{{"image/png", "\x89PNG-bytes"}, {"UTF8_STRING", "原来的"}}}}};

// Desktop fakes wired into one PasteEnvironment. The fixture and env share the same fake objects,
// so a test can change a fake after construction and the code under test sees it. The members are
// public because the arrange functions in the case tables reach them from outside the class.
class PasteCore : public ::testing::Test {
 public:
  PasteCore() {
    clipboard->contents = kUserClipboard;
    // A raw pointer: the fixture's shared_ptr keeps the clipboard alive for as long as the
    // keyboard is used.
    keyboard->clipboard = clipboard.get();
    env.input = {front, clipboard, keyboard};
    // Sleeps are added up by this clock, which lets tests assert exact waits through slept().
    env.clock = &clock;
    // The program's own name maps to empty, meaning no paste target; other names pass unchanged.
    env.normalize_app = [](std::string_view n) { return n == "Tidewell" ? std::string() : std::string(n); };
    env.hide_voice_windows = [this] { ++hidden; };
    env.show_main_window = [this] { ++shown; };
  }

  std::shared_ptr<platform::fake::FakeFrontApplication> front = std::make_shared<platform::fake::FakeFrontApplication>();
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::fake::FakeKeyboard> keyboard = std::make_shared<platform::fake::FakeKeyboard>();
  ManualClock clock;
  PasteEnvironment env;
  RuntimePasteFocusTarget saved;
  // Counts of the window callbacks, which show whether and how often a path hid or showed windows.
  int hidden = 0;
  int shown = 0;
};

// One way for the paste to be declined: arrange prepares the fakes, and the rest is the expected
// response. after_paste is filled only when the front changed before the write, and
// clipboard_calls lists the exact clipboard operations allowed.
struct Refusal {
  const char* name;
  std::function<void(PasteCore&)> arrange;
  std::string message, restore_message, verification, target_app, after_paste;
  std::vector<std::string> clipboard_calls;
};

// PasteCore already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PasteRefusals : public PasteCore, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PasteRefusals, LeaveTheClipboardAloneAndSendNothing) {
  const auto& c = GetParam();
  c.arrange(*this);
  auto r = paste_text_core(env, saved, "文字", "Editor");
  // A refusal is a successful Result, so the explanation is read from the response and not from an
  // error.
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->message, c.message);
  EXPECT_EQ(r->clipboard_restore_message, c.restore_message);
  EXPECT_EQ(r->verification_status, c.verification);
  EXPECT_EQ(r->target_app, c.target_app);
  EXPECT_EQ(r->frontmost_after_paste, c.after_paste);
  EXPECT_EQ(r->paste_method, "notSent");
  EXPECT_FALSE(r->command_sent);
  EXPECT_FALSE(r->clipboard_written);
  // The contents alone could not tell an untouched clipboard from one that was written and
  // restored; the call list can.
  EXPECT_EQ(clipboard->calls, c.clipboard_calls);
  EXPECT_EQ(clipboard->contents, kUserClipboard);
  EXPECT_TRUE(keyboard->sent.empty());
}

// The cases follow the order of the checks in paste_text_core. names holds successive reads of the
// front: with Editor then Browser, the first read sets the target and the read before the
// clipboard write finds the change. A front that became unreadable or empty is worded as unknown
// and leaves after_paste empty. The target is empty only where no usable front was found, and the
// failed backup is the one case with a clipboard call, the capture itself.
INSTANTIATE_TEST_SUITE_P(
    Responses, PasteRefusals,
    ::testing::Values(
        Refusal{"own_window_in_front", [](PasteCore& fixture) { fixture.front->names = {std::string("Tidewell")}; },
                "当前前台不是可粘贴的外部应用；已保持原剪贴板不变。", "未写入临时剪贴板，避免覆盖用户原剪贴板。",
                "没有可恢复的目标输入框", "", "", {}},
        Refusal{"front_unreadable", [](PasteCore& fixture) { fixture.front->names = {fail("no display")}; },
                "当前前台不是可粘贴的外部应用；已保持原剪贴板不变。", "未写入临时剪贴板，避免覆盖用户原剪贴板。",
                "没有可恢复的目标输入框", "", "", {}},
        Refusal{"no_synthetic_input", [](PasteCore& fixture) { fixture.keyboard->trust = false; },
                "自动粘贴需要先给 Tidewell 开启辅助功能权限；已保持原剪贴板不变。", "辅助功能未授权，未写入临时剪贴板。",
                "辅助功能未授权，无法发送系统粘贴", "Editor", "", {}},
        Refusal{"front_changed", [](PasteCore& fixture) { fixture.front->names = {std::string("Editor"), std::string("Browser")}; },
                "准备粘贴时的目标是 Editor，但写入剪贴板前当前前台已变为 Browser；已阻止自动粘贴，避免写入错误应用。",
                "未写入临时剪贴板，避免覆盖用户原剪贴板。", "粘贴前目标 App 已变化，未发送 Cmd+V", "Editor", "Browser", {}},
        Refusal{"front_gone", [](PasteCore& fixture) { fixture.front->names = {std::string("Editor"), std::string("")}; },
                "准备粘贴时的目标是 Editor，但写入剪贴板前当前前台已变为 未知应用；已阻止自动粘贴，避免写入错误应用。",
                "未写入临时剪贴板，避免覆盖用户原剪贴板。", "粘贴前目标 App 已变化，未发送 Cmd+V", "Editor", "", {}},
        Refusal{"backup_failed", [](PasteCore& fixture) { fixture.clipboard->capture_failure = "owner silent"; },
                "无法备份原剪贴板，已停止自动粘贴，避免覆盖你的剪贴板内容。", "备份用户原剪贴板失败：owner silent",
                "原剪贴板备份失败，未写入临时剪贴板", "Editor", "", {"capture"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The requested target is Other while the fake front is Editor, so the names do not match and the
// response carries the direct-paste note; the text is still sent to the front.
TEST_F(PasteCore, SendsOnceAndRestoresTheClipboardAfterTheKeystroke) {
  auto r = paste_text_core(env, saved, "\n 你好 \t", "Other");
  ASSERT_TRUE(r) << r.error().text;
  // The write shows the trimmed text, and the restore comes last.
  EXPECT_EQ(clipboard->calls, (std::vector<std::string>{"capture", "write 你好", "restore"}));
  EXPECT_EQ(clipboard->contents, kUserClipboard);
  EXPECT_EQ(keyboard->sent, std::vector<std::string>{"v"});
  // Once before the front is read and once more just before the keystroke.
  EXPECT_EQ(hidden, 2);
  // The fake's wait for a fetch takes no clock time, so the full 45 ms remain to be slept.
  EXPECT_EQ(clock.slept(), 85ms);  // 40 ms before the front is read, 45 ms before the restore
  const auto j = to_json(*r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Comparing an ordered list pins the sequence of the keys as well as their names, so a key
  // added, renamed or moved in to_json fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "commandSent", "insertionVerified", "message", "requiresAccessibility", "targetApp",
                      "clipboardWritten", "clipboardMatchesExpected", "clipboardRestoreAttempted", "clipboardRestored",
                      "clipboardRestoreMessage", "accessibilityTrusted", "pasteMethod", "frontmostBeforePaste",
                      "frontmostAfterActivate", "frontmostAfterPaste", "verificationStatus",
                      "focusedElementBeforePaste", "focusedElementAfterActivate", "focusedElementAfterPaste"}));
  EXPECT_EQ(r->message, "已向当前焦点发送一次粘贴指令，并已恢复原剪贴板。当前前台：Editor。");
  EXPECT_EQ(r->focused_element_after_activate, "直接粘贴模式：没有录音开始时的明确外部目标 App，未执行前台恢复。");
  EXPECT_EQ(r->verification_status,
            "粘贴前已确认目标 App 未变化，并完成输入焦点门禁判断，已发出一次系统粘贴指令；已恢复用户原剪贴板。；快速模式未回读目标输入框正文。");
  EXPECT_TRUE(r->command_sent && r->clipboard_written && r->clipboard_matches_expected && r->clipboard_restored);
}

// The blank check comes before hide_voice_windows, so an empty transcript leaves the windows and
// the clipboard alone.
TEST_F(PasteCore, BlankTextFailsBeforeAnyWindowIsTouched) {
  auto r = paste_text_core(env, saved, " \n\t ", "Editor");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "转写结果为空，无法自动粘贴");
  EXPECT_EQ(hidden, 0);
  EXPECT_TRUE(clipboard->calls.empty());
}

// Two misses and then a hit take two retries, 2 x 75 = 150 ms; the note still names the whole 300
// ms window, as its text is fixed.
TEST_F(PasteCore, AFocusBackOnTheThirdReadCarriesTheRecoveryNote) {
  front->focuses = {{"未检测到当前输入焦点。", false}, {"未检测到当前输入焦点。", false}, {"role=window", true}};
  auto r = paste_text_core(env, saved, "x", "Editor");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->focused_element_before_paste, "role=window；焦点短暂丢失后已恢复，重试窗口约 300ms");
  // Exactly three reads also show that the click and the second round of reads were skipped.
  EXPECT_EQ(front->focus_reads, 3);
}

// The saved target belongs to the front application, so the input area is clicked once. The focus
// stays lost afterwards, and the paste goes ahead with a note saying so.
TEST_F(PasteCore, NoFocusAfterTheClickStillSendsOnceWithTheForcedNote) {
  // A single entry serves all the reads, so the focus never comes back.
  front->focuses = {{"未检测到当前输入焦点。", false}};
  *saved.target.lock().value() = PasteFocusTarget{"Editor", "role=window", {120, -5}};
  auto r = paste_text_core(env, saved, "x", "Editor");
  ASSERT_TRUE(r);
  ASSERT_EQ(keyboard->clicks.size(), 1u);
  EXPECT_EQ(keyboard->clicks[0].x, 120);
  EXPECT_EQ(keyboard->clicks[0].y, -5);
  // Two rounds of one read plus four retries: 5 + 5 = 10.
  EXPECT_EQ(front->focus_reads, 10);
  // Only the ending is compared, since the five joined summaries stand before it.
  EXPECT_TRUE(r->focused_element_before_paste.ends_with(
      "；已重试 4 次；当前前台目标 Editor 未变化，AX 未暴露文本输入角色，改为发送一次系统粘贴指令。"));
  EXPECT_EQ(keyboard->sent, std::vector<std::string>{"v"});
  // The paste works on a copy, so the saved target is still there for the next one.
  EXPECT_TRUE(saved.target.lock().value()->has_value());
}

// The keystroke fails after the text was written, so the path must undo the write. The error joins
// the keystroke failure with the outcome of the restore, and the main window is shown.
TEST_F(PasteCore, AFailedKeystrokeRestoresTheClipboardAndShowsMain) {
  keyboard->send_failure = "系统快捷键失败：无法创建系统按键事件源";
  auto r = paste_text_core(env, saved, "x", "Editor");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "系统快捷键失败：无法创建系统按键事件源；已恢复用户原剪贴板。");
  EXPECT_EQ(clipboard->contents, kUserClipboard);
  EXPECT_EQ(shown, 1);
}

// The shortcut has already gone out when the restore fails, so the result stays a success and the
// failure is told in the response.
TEST_F(PasteCore, AFailedRestoreIsToldInTheMessage) {
  clipboard->restore_failure = "owner refused";
  auto r = paste_text_core(env, saved, "x", "Editor");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->clipboard_restored);
  EXPECT_EQ(r->clipboard_restore_message, "恢复用户原剪贴板失败：owner refused");
  EXPECT_EQ(r->message, "已向当前焦点发送一次粘贴指令，但原剪贴板恢复失败，请留意当前剪贴板内容。当前前台：Editor。");
}

// One path through read_selected_text. With text set, success and that exact text are expected;
// with nullopt, the error must equal failure. clipboard_touched says whether any clipboard call at
// all is expected, a failed capture included.
struct SelectionCase {
  const char* name;
  std::function<void(PasteCore&)> arrange;
  std::optional<std::string> text;  // success: the text; else `failure`
  std::string failure;
  bool clipboard_touched;
};

class SelectionReader : public PasteCore, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionReader, EveryPathRestoresTheClipboard) {
  const auto& c = GetParam();
  c.arrange(*this);
  // The number ends up in the marker text checked below, tidewell-selection-marker-77.
  auto r = read_selected_text(env, 77);
  if (c.text) {
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->text, *c.text);
    EXPECT_EQ(r->copy_method, "XTest");
    EXPECT_EQ(r->clipboard_restore_message, "已恢复用户原剪贴板。");
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.failure);
  }
  // Checked after success and failure alike: whatever the path did, the user's two formats must be
  // back.
  EXPECT_EQ(clipboard->contents, kUserClipboard);
  EXPECT_EQ(!clipboard->calls.empty(), c.clipboard_touched);
  // A failed capture leaves a single call, so there is no second entry to look at; in the longer
  // paths the marker must be written straight after the capture.
  if (c.clipboard_touched && clipboard->calls.size() > 1) {
    EXPECT_EQ(clipboard->calls.at(1), "write tidewell-selection-marker-77");
  }
}

// Outer blanks are cut from the selection while the line break inside it stays. A selection of
// blanks ends in the same error as no selection. The own window in front and the lack of
// permission must be found before the clipboard is used, and failures after the marker was written
// add the restore outcome to their text.
INSTANTIATE_TEST_SUITE_P(
    Paths, SelectionReader,
    ::testing::Values(
        SelectionCase{"selected", [](PasteCore& fixture) { fixture.clipboard->copied_on_shortcut = "\n 第一行\n第二行 \n"; },
                      "第一行\n第二行", "", true},
        SelectionCase{"nothing_selected", [](PasteCore&) {}, std::nullopt,
                      "没有读到选中文本，请先在外部应用中框选一段文字。已恢复用户原剪贴板。", true},
        SelectionCase{"blanks_selected", [](PasteCore& fixture) { fixture.clipboard->copied_on_shortcut = "  \t"; }, std::nullopt,
                      "没有读到选中文本，请先在外部应用中框选一段文字。已恢复用户原剪贴板。", true},
        SelectionCase{"own_window_in_front", [](PasteCore& fixture) { fixture.front->names = {std::string("Tidewell")}; },
                      std::nullopt, "没有检测到可读取选中文本的外部应用。", false},
        SelectionCase{"no_synthetic_input", [](PasteCore& fixture) { fixture.keyboard->trust = false; }, std::nullopt,
                      "读取选中文本需要先给 Tidewell 开启辅助功能权限。", false},
        SelectionCase{"backup_failed", [](PasteCore& fixture) { fixture.clipboard->capture_failure = "silent"; }, std::nullopt,
                      "备份用户原剪贴板失败：silent", true},
        SelectionCase{"keystroke_failed", [](PasteCore& fixture) { fixture.keyboard->send_failure = "系统快捷键失败：x"; },
                      std::nullopt, "系统快捷键失败：x；已恢复用户原剪贴板。", true},
        SelectionCase{"read_failed", [](PasteCore& fixture) { fixture.clipboard->read_failure = "gone"; }, std::nullopt,
                      "读取选中文本失败：gone；已恢复用户原剪贴板。", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// mode is the name of the triggered action, or nullopt when the key must be ignored.
struct KeyCase {
  const char* name;
  platform::KeyPress press;
  std::optional<std::string> mode;
};

// Separate bits, so that states combine with |: kControl | kRepeat is 18, which press() turns into
// control and repeat. kRepeat is not a modifier but marks a key event that comes from holding the
// key down.
enum Held : unsigned { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8, kRepeat = 16 };

// Built by a function, not by designated initialisers in the table: g++ 12's optimiser reports
// the nested string of such a table as used uninitialised.
platform::KeyPress press(std::string key, unsigned held) {
  platform::KeyPress p;
  p.key = std::move(key);
  p.shift = (held & kShift) != 0;
  p.control = (held & kControl) != 0;
  p.alt = (held & kAlt) != 0;
  p.super = (held & kSuper) != 0;
  p.repeat = (held & kRepeat) != 0;
  return p;
}

// The key handler works through its hooks alone, so the desktop fakes are not needed.
class CtrlOnlyKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CtrlOnlyKeys, MatchTheProfileAndLogOnlyMatches) {
  const auto& c = GetParam();
  // Only asr is rebound; the other shortcuts keep their defaults, which is why Ctrl+P still gives
  // dictate.
  ShortcutProfile profile;
  profile.asr = "ctrl+a";
  std::vector<std::string> log, modes;
  CtrlOnlyMonitorHooks hooks;
  hooks.profile = [&] { return std::optional<ShortcutProfile>(profile); };
  hooks.diagnostic = [&](std::string_view l) { log.emplace_back(l); };
  hooks.trigger = [&](const std::string& m) { modes.push_back(m); };
  // The mode is both returned and passed to trigger, and the two must agree.
  EXPECT_EQ(handle_ctrl_only_key(hooks, c.press), c.mode);
  if (c.mode) {
    EXPECT_EQ(modes, std::vector<std::string>{*c.mode});
    // The inner parentheses make a std::string first; without them two string literals would be
    // added, which does not compile. For Ctrl+P the line reads "ctrl-only matched ctrl+p dictate".
    EXPECT_EQ(log, std::vector<std::string>{"ctrl-only matched " + ("ctrl+" + c.press.key) + " " + *c.mode});
  } else {
    EXPECT_TRUE(modes.empty());
    // Keys that match nothing leave no log line, so ordinary typing is not recorded.
    EXPECT_TRUE(log.empty());
  }
}

// Control must be the only modifier: adding Shift or Alt, or holding Super instead, gives no
// match. An empty key name and a key without a binding are ignored too, and a repeat of Ctrl+P
// does not start dictation again.
INSTANTIATE_TEST_SUITE_P(
    Presses, CtrlOnlyKeys,
    ::testing::Values(KeyCase{"ctrl_p_dictates", press("p", kControl), "dictate"},
                      KeyCase{"rebound_asr", press("a", kControl), "asr"},
                      KeyCase{"shift_breaks_the_rule", press("d", kShift | kControl), std::nullopt},
                      KeyCase{"alt_breaks_the_rule", press("p", kControl | kAlt), std::nullopt},
                      KeyCase{"super_alone", press("p", kSuper), std::nullopt},
                      KeyCase{"no_control", press("p", 0), std::nullopt},
                      KeyCase{"return_is_not_counted", press("", kControl), std::nullopt},
                      KeyCase{"unbound_key", press("7", kControl), std::nullopt},
                      KeyCase{"held_keys_start_once", press("p", kControl | kRepeat), std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// When no profile can be had there is no fallback to default bindings: Ctrl+P, which matches a
// default profile, must do nothing.
TEST(CtrlOnlyKeysProfile, APoisonedProfileIgnoresTheKey) {
  std::vector<std::string> modes;
  CtrlOnlyMonitorHooks hooks;
  hooks.profile = [] { return std::optional<ShortcutProfile>(); };
  hooks.diagnostic = [](std::string_view) {};
  hooks.trigger = [&](const std::string& m) { modes.push_back(m); };
  EXPECT_EQ(handle_ctrl_only_key(hooks, {.key = "p", .control = true}), std::nullopt);
  EXPECT_TRUE(modes.empty());
}

// Fails at once without delivering a key, so each attempt in the test below is a failed start and
// stop has nothing to end.
class FailingMonitor final : public platform::KeyMonitor {
 public:
  Status run(const std::function<void(const platform::KeyPress&)>&) override { return fail("X 服务没有提供 XInput 2"); }
  void stop() override {}
};

// Repeated failures must not flood the user with reports. Both permission states are run, as they
// differ in the report code and in what is logged. The profile and trigger hooks stay unset
// because no key ever arrives.
TEST(CtrlOnlyMonitorAttempts, ReportOnTheFirstAndEveryTwelfthAttempt) {
  for (bool monitoring : {false, true}) {
    std::vector<std::string> log, reports;
    CtrlOnlyMonitorHooks hooks;
    hooks.diagnostic = [&](std::string_view l) { log.emplace_back(l); };
    hooks.input_monitoring = [&] { return monitoring; };
    hooks.report = [&](std::string_view code, const std::string& text) { reports.push_back(std::string(code) + " " + text); };
    FailingMonitor monitor;
    for (int attempt = 1; attempt <= 24; ++attempt) run_ctrl_only_monitor_attempt(monitor, hooks, attempt);
    const std::string expected =
        monitoring ? "MACOS_CTRL_SHORTCUT_TAP_FAILED 启动 Ctrl-only 快捷键兜底监听失败，请确认 Tidewell 已获得输入监控权限。"
                   : "MACOS_CTRL_SHORTCUT_INPUT_MONITORING_MISSING Tidewell 尚未获得输入监控权限，已请求系统授权；授权后会自动重试 Ctrl-only 快捷键监听。";
    // Of 24 attempts, numbers 1, 12 and 24 report, which makes three.
    EXPECT_EQ(reports, std::vector<std::string>(3, expected));
    // With the permission granted each attempt logs two lines, 24 x 2 = 48, whether or not it
    // reports; without it nothing is logged.
    EXPECT_EQ(log.size(), monitoring ? 48u : 0u);
  }
}

}  // namespace
}  // namespace tw::voice
