// Pasting and reading the selection against a real GTK text field of another program, on a
// private X server with a window manager, through the real X11 clipboard and XTest.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "desktop/voice/detail/ctrl_monitor.hpp"
#include "desktop/voice/detail/paste.hpp"
#include "desktop/voice/detail/selection.hpp"
#include "tests/support/field_probe.hpp"
#include "tests/support/xvfb_display.hpp"

namespace tw::voice {
namespace {

using namespace std::chrono_literals;
using Targets = tw::testing::ClipboardTargets;
using tw::testing::FieldProbe;

// The signature literal holds no NUL byte, so the string starts with all eight of its bytes. The
// loop then appends a repeating pattern of the values 0 to 250: i = 0, 1, 2 give 0, 138, 25. The
// NUL bytes in it would expose a transfer that treats the data as C text. A size below eight
// returns the bare signature.
std::string fake_png(std::size_t size) {
  std::string png = "\x89PNG\r\n\x1a\n";
  for (std::size_t i = 0; png.size() < size; ++i) png += static_cast<char>((i * 7919) % 251);
  return png;
}

class DesktopFixture : public ::testing::Test {
 protected:
  // The steps depend on each other: the probe needs the display, the desktop input needs the same
  // display, and the focus check needs the input. A failed ASSERT leaves only this function, so a
  // derived set-up has to test for it.
  void SetUp() override {
    ASSERT_TRUE(xvfb.ready()) << xvfb.problem();
    probe.emplace(TIDEWELL_GTK_TEXT_FIELD, xvfb.display());
    ASSERT_TRUE(probe->started());
    ASSERT_EQ(probe->line(), "READY");
    auto made = platform::make_x11_desktop_input(xvfb.display(), system_clock());
    ASSERT_TRUE(made) << made.error().text;
    env.input = *made;
    env.clock = &system_clock();
    // Blanks around a window name are dropped, and this program's own name becomes the empty
    // string, so it does not count as a foreign application.
    env.normalize_app = [](std::string_view n) {
      auto t = text::trim(n);
      return t == "Tidewell" ? std::string() : std::string(t);
    };
    // The hooks count calls instead of touching windows, which lets a test check how often a paste
    // asks for hiding.
    env.hide_voice_windows = [this] { ++hidden; };
    env.show_main_window = [this] { ++shown; };
    // The window manager hands the new window the focus a moment after it maps.
    for (int i = 0; i < 100 && front() != "Fieldprobe"; ++i) system_clock().sleep_for(50ms);
    // The loop above gives up quietly after 100 waits of 50 ms, about 5 s, so this assertion is
    // what detects a field that did not get the focus.
    ASSERT_EQ(front(), "Fieldprobe");
  }

  // A failed query comes back as its error text in angle brackets. It cannot equal a plain window
  // name and still shows up readably in the assertion output.
  std::string front() {
    auto n = env.input.front->name();
    return n ? *n : "<" + n.error().text + ">";
  }

  // Members are destroyed in reverse order, so the input and the probe let go of the display
  // before the X server ends.
  testing::XvfbDisplay xvfb;
  std::optional<FieldProbe> probe;
  PasteEnvironment env;
  int hidden = 0;
  int shown = 0;
};

// An empty set of targets means that the test offers nothing and expects an empty clipboard
// afterwards.
struct ClipboardCase {
  const char* name;
  Targets before;
};

// The list is built once, on the first call. The private target gives its length of 10 explicitly
// (three control bytes and seven letters), because its leading NUL would otherwise end the string
// at once.
const std::vector<ClipboardCase>& clipboard_cases() {
  static const std::vector<ClipboardCase> cases{
      {"empty", {}},
      {"text", {{"UTF8_STRING", "用户原来的剪贴板"}}},
      // Larger than one request allows: it travels in increments both ways.
      {"image", {{"image/png", fake_png(300 * 1024)}}},
      {"several", {{"UTF8_STRING", "plain"}, {"text/html", "<b>rich</b>"}, {"image/png", fake_png(2048)},
                   {"application/x-tidewell-private", std::string("\0\1\2private", 10)}}},
  };
  return cases;
}

class PasteIntoField : public DesktopFixture, public ::testing::WithParamInterface<ClipboardCase> {};

TEST_P(PasteIntoField, TextLandsInTheFieldAndTheClipboardComesBack) {
  const auto& c = GetParam();
  if (!c.before.empty()) {
    ASSERT_TRUE(probe->offer(c.before).has_value());
  }
  RuntimePasteFocusTarget saved;
  // The two blanks on each side are part of the test: the field must receive the trimmed text.
  auto r = paste_text_core(env, saved, "  你好，paste 1  ", "Fieldprobe");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->message, "已向当前焦点发送一次粘贴指令，并已恢复原剪贴板。当前前台：Fieldprobe。");
  EXPECT_TRUE(r->command_sent);
  EXPECT_TRUE(r->clipboard_restored);
  EXPECT_EQ(r->paste_method, "XTest -> 直接向当前焦点发送，不激活目标 App");
  EXPECT_EQ(r->frontmost_after_paste, "Fieldprobe");
  // One paste asks for hiding twice. The count keeps running, so it is checked before the second
  // paste adds to it.
  EXPECT_EQ(hidden, 2);
  EXPECT_EQ(probe->text(), "你好，paste 1");
  // The comparison covers every target with its bytes, so a restore that kept only the text would
  // fail the image and mixed cases.
  EXPECT_EQ(probe->clipboard(), c.before);

  // Now this process serves the saved clipboard itself: the next paste saves and restores that.
  auto again = paste_text_core(env, saved, "second", "Fieldprobe");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->clipboard_restored);
  // The field is not cleared in between, so the second paste lands behind the first: "你好，paste 1"
  // plus "second".
  EXPECT_EQ(probe->text(), "你好，paste 1second");
  EXPECT_EQ(probe->clipboard(), c.before);
}

TEST_F(DesktopFixture, AReceiverThatFetchesLateGetsTheTextAndTheClipboardComesBackAfterwards) {
  const Targets before{{"UTF8_STRING", "用户原来的剪贴板"}};
  ASSERT_TRUE(probe->offer(before).has_value());
  // The field now waits 300 ms before it fetches the clipboard. A restore on a shorter fixed delay
  // would hand it the old text.
  ASSERT_TRUE(probe->fetch_late(300ms).has_value());
  RuntimePasteFocusTarget saved;
  const auto started = std::chrono::steady_clock::now();
  auto r = paste_text_core(env, saved, "晚到的粘贴", "Fieldprobe");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->clipboard_restored);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "the clipboard came back before the fetch";
  // The paste may return before the field has inserted what it fetched, so the text gets up to 40
  // waits of 50 ms, 2 s in all.
  for (int i = 0; i < 40 && probe->text().empty(); ++i) system_clock().sleep_for(50ms);
  EXPECT_EQ(probe->text(), "晚到的粘贴");
  EXPECT_EQ(probe->clipboard(), before);
}

INSTANTIATE_TEST_SUITE_P(Clipboards, PasteIntoField, ::testing::ValuesIn(clipboard_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct SelectionCase {
  const char* name;
  std::string field_text;
  bool select;
  // The selected text on success, else the failure text.
  std::string expected;
  bool ok;
};

class ReadSelection : public DesktopFixture, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(ReadSelection, CopiesTheSelectionAndRestoresTheClipboard) {
  const auto& c = GetParam();
  ASSERT_TRUE(probe->set_text(c.field_text).has_value());
  ASSERT_EQ(probe->ask(c.select ? "select" : "unselect"), "OK");
  // The empty clipboard has to come first: nothing clears the clipboard between the passes, and
  // the first one relies on the fresh display having no content.
  for (const auto& before : {Targets{}, Targets{{"UTF8_STRING", "保存的"}, {"image/png", fake_png(4096)}}}) {
    if (!before.empty()) {
      ASSERT_TRUE(probe->offer(before).has_value());
    }
    auto r = read_selected_text(env, 4242);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text;
      // Outer blanks and line breaks are trimmed while the inner line break stays, as the
      // "selected" case shows.
      EXPECT_EQ(r->text, c.expected);
      EXPECT_EQ(r->target_app, "Fieldprobe");
      EXPECT_EQ(r->copy_method, "XTest");
      EXPECT_TRUE(r->clipboard_restored);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.expected);
    }
    // Checked after success and failure alike: a read that finds no text must still give the
    // clipboard back.
    EXPECT_EQ(probe->clipboard(), before);
    EXPECT_EQ(probe->text(), c.field_text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ReadSelection,
    ::testing::Values(SelectionCase{"selected", "\n  选中的 text\n第二行  \n", true, "选中的 text\n第二行", true},
                      SelectionCase{"nothing_selected", "没有选中", false,
                                    "没有读到选中文本，请先在外部应用中框选一段文字。已恢复用户原剪贴板。", false},
                      SelectionCase{"blanks_selected", "   ", true,
                                    "没有读到选中文本，请先在外部应用中框选一段文字。已恢复用户原剪贴板。", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The monitor listens while xdotool types into the field of the other program.
class CtrlOnlyMonitor : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    // A fatal failure in the base set-up returns only from that function. Without this check the
    // listener would start on a display that may not be ready.
    if (HasFatalFailure()) return;
    // The listener thread calls the hooks while the test thread changes the profile and reads the
    // logs, so each hook that touches shared data takes the mutex.
    hooks.profile = [this]() -> std::optional<ShortcutProfile> {
      std::lock_guard lock(mutex);
      return profile;
    };
    hooks.diagnostic = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      diagnostics.emplace_back(line);
    };
    hooks.trigger = [this](const std::string& mode) {
      std::lock_guard lock(mutex);
      modes.push_back(mode);
    };
    hooks.input_monitoring = [] { return true; };
    hooks.report = [this](std::string_view code, const std::string& text) {
      std::lock_guard lock(mutex);
      reports.emplace_back(std::string(code) + " " + text);
    };
    monitor = platform::make_x11_key_monitor(xvfb.display());
    // The thread uses the monitor and the hooks of this fixture, so it must be joined before they
    // are destroyed. The 2 is the attempt number that the ended-listener test relies on.
    listener = std::thread([this] { run_ctrl_only_monitor_attempt(*monitor, hooks, 2); });
    // The listener is up once a press reaches it.
    for (int i = 0; i < 20 && trigger_count() == 0; ++i) {
      // No shortcut has been set yet, so this relies on ctrl+p being bound in a
      // default-constructed profile. A press sent too early is lost, hence up to 20 tries of about
      // 1 s each.
      type("ctrl+p");
      wait_for_triggers(1, 1s);
    }
    ASSERT_GE(trigger_count(), 1u) << "the monitor never saw ctrl+p";
    // A press typed before the listener was up may still be on its way to the field.
    system_clock().sleep_for(500ms);
    std::lock_guard lock(mutex);
    modes.clear();
    diagnostics.clear();
    // Reading the keys here discards the warm-up presses, which would otherwise precede the exact
    // key strings the tests expect.
    probe->keys();
  }
  // Destroying a joinable std::thread ends the process, and a join without the stop could wait
  // forever. The check covers a set-up that failed early and a test that has joined already.
  void TearDown() override {
    if (listener.joinable()) {
      monitor->stop();
      listener.join();
    }
  }

  // Returns once xdotool has exited, which does not mean that the monitor has handled the press. A
  // failed ASSERT here ends only this helper, not the calling test.
  void type(const std::string& combo) {
    process::SpawnOptions o;
    o.program = "/usr/bin/xdotool";
    o.args = {"key", combo};
    o.env_set = {{"DISPLAY", xvfb.display()}};
    process::RunOptions limits;
    limits.time_limit = 10s;
    auto r = process::run(o, limits);
    ASSERT_TRUE(r && r->status.success()) << combo;
  }
  std::size_t trigger_count() {
    std::lock_guard lock(mutex);
    return modes.size();
  }
  // Running out of time is not reported, so callers check the count themselves. Each step takes
  // the mutex, which is not recursive: calling this with the lock held would deadlock.
  void wait_for_triggers(std::size_t n, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; trigger_count() < n && waited < limit; waited += 10ms) system_clock().sleep_for(10ms);
  }
  void set_dictate(const std::string& shortcut) {
    std::lock_guard lock(mutex);
    profile.dictate = shortcut;
  }
  std::string received_keys() { return probe->keys(); }

  // Guards the profile and the three logs below, which the test and listener threads share.
  std::mutex mutex;
  ShortcutProfile profile;
  std::vector<std::string> modes, diagnostics, reports;
  CtrlOnlyMonitorHooks hooks;
  std::shared_ptr<platform::KeyMonitor> monitor;
  std::thread listener;
};

TEST_F(CtrlOnlyMonitor, EachOfTheKeysStartsTheModeItIsBoundToAndStillReachesTheWindow) {
  const std::string keys = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string expected_keys, expected_log;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string combo = "ctrl+" + keys.substr(i, 1);
    set_dictate(combo);
    type(combo);
    // The count is a running total. Waiting before the next round also keeps the binding from
    // changing while this press is still on its way.
    wait_for_triggers(i + 1, 3s);
    ASSERT_EQ(trigger_count(), i + 1) << combo;
    expected_keys += (i ? " " : "") + combo;
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(modes, std::vector<std::string>(keys.size(), "dictate"));
  // The bounds-checked at() turns a log that is too short into a test failure instead of an
  // invalid read.
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(diagnostics.at(i), "ctrl-only matched ctrl+" + keys.substr(i, 1) + " dictate");
  EXPECT_EQ(diagnostics.size(), keys.size());
  EXPECT_EQ(received_keys(), expected_keys);
}

TEST_F(CtrlOnlyMonitor, OtherCombinationsAreIgnoredWithoutATrace) {
  {
    std::lock_guard lock(mutex);
    // Both ctrl+p and ctrl+o are bound now, so the ignored list tries bound letters with extra,
    // different or no modifiers.
    profile.polish = "ctrl+o";
  }
  const std::vector<std::string> ignored{"ctrl+shift+p", "ctrl+alt+p", "super+p", "ctrl+Return", "p", "ctrl+minus",
                                         "shift+o", "ctrl+F5"};
  for (const auto& combo : ignored) type(combo);
  // Presses are handled in order: once this one is seen, every earlier one has been.
  type("ctrl+o");
  wait_for_triggers(1, 3s);
  std::lock_guard lock(mutex);
  EXPECT_EQ(modes, std::vector<std::string>{"polish"});
  EXPECT_EQ(diagnostics, std::vector<std::string>{"ctrl-only matched ctrl+o polish"});
  // Ignored presses must still reach the window, in the order they were typed.
  EXPECT_EQ(received_keys(), "ctrl+shift+p ctrl+alt+p super+p ctrl+Return p ctrl+minus shift+o ctrl+F5 ctrl+o");
}

TEST_F(CtrlOnlyMonitor, AnEndedListenerIsNotedAndReportedOnReportAttempts) {
  monitor->stop();
  // The join makes sure the attempt has written its last diagnostic before the logs are read.
  listener.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(diagnostics, std::vector<std::string>{"Ctrl-only 快捷键兜底监听已停止，正在尝试重新启动。"});
  // Attempt 2 is no report attempt.
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace tw::voice
