// The voice triggers on a manual clock: the debounce per mode, stop while recording, the shortcut's
// choice between a bound application and a voice mode, the text-polish mode, the trigger context
// and how a failed shortcut run is shown.

#include "desktop/voice/detail/triggers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "desktop/voice/pipeline_test_support.hpp"

namespace tw::voice {
namespace {

using namespace std::chrono_literals;
using testing::recording;
using testing::VoiceRunWorld;

// A world whose runs record until they are stopped, then end as too short (no sidecar needed).
struct TriggerWorld : VoiceRunWorld {
  // Recordings last until a stop is requested, which lets a test press again while one is in
  // progress. A test that leaves one running must stop it before join_threads.
  TriggerWorld() {
    wait_for_stop_ = true;
    record_result_ = recording(300);
    // The floating window starts hidden, as the shell leaves it after start-up.
    (void)app().backend().hide_window("main");
    app().programs().on_output("open", "");
    // The previous start_thread is copied into the wrapper before the member is overwritten, so
    // the wrapper does not call itself. It holds this, so a world must stay in place until its
    // threads are joined. Bodies from the ctrl-only monitor are counted too.
    services().shell.start_thread = [this, start = services().shell.start_thread](std::function<void()> body) {
      ++threads_started;
      return start(std::move(body));
    };
  }
  void press(const std::string& mode) { trigger_voice_mode(app().handle(), shared_services(), mode); }
  void shortcut(const std::string& text) { trigger_voice_shortcut(app().handle(), shared_services(), text); }
  // Stored without normalisation, so tests can set up raw spellings and clashes that registration
  // would refuse.
  void set_profile(ShortcutProfile p) {
    auto lock = app().handle().state<RuntimeShortcuts>().profile.lock();
    **lock = std::move(p);
  }
  // Also false when no run is registered or its stop signal has been taken away.
  bool stop_set() {
    auto s = app().recorder().snapshot();
    return s && s->stop && s->stop->load();
  }
  bool running() { return app().recorder().is_app_voice_running(); }
  std::size_t nudges() { return app().events_named("floating-voice-nudge").size(); }
  // Atomic because a run may be started from a thread other than the test's, as with the ctrl-only
  // monitor.
  std::atomic<int> threads_started{0};
};

// In the first row the dropped press at 500 does not restart the 800 ms: 900 is accepted because
// it is measured from 0, where a sliding window would see only 400. The second row puts the edge
// at 800 itself.
TEST(VoiceTriggers, DebounceIsPerModeAndCountsFromTheLastAcceptedPress) {
  struct Press {
    int at_ms;
    const char* mode;
    const char* expect;  // "start", "drop" (nudge only), "stop"
  };
  struct Row {
    const char* what;
    std::vector<Press> presses;
  };
  const Row rows[] = {
      {"twice within 800 ms, then after", {{0, "asr", "start"}, {500, "asr", "drop"}, {900, "asr", "stop"}}},
      {"the bound itself", {{0, "asr", "start"}, {799, "asr", "drop"}, {800, "asr", "stop"}}},
      {"another mode is not a repeat", {{0, "asr", "start"}, {300, "dictate", "stop"}}},
      {"surrounding blanks are the same mode", {{0, "asr", "start"}, {100, " asr ", "drop"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TriggerWorld w;
    int now = 0;
    for (const auto& p : row.presses) {
      // at_ms counts from the start of the row, so the manual clock moves by the difference: 500,
      // then 400 to reach 900.
      w.clock().advance(std::chrono::milliseconds(p.at_ms - now));
      now = p.at_ms;
      const auto nudges = w.nudges();
      const int threads = w.threads_started;
      w.press(p.mode);
      const std::string expect = p.expect;
      if (expect == "start") {
        EXPECT_EQ(w.threads_started, threads + 1) << p.at_ms;
        // Without this wait the next press could come before the run has a recording to stop.
        ASSERT_TRUE(w.wait_recordings(1));
      } else if (expect == "drop") {
        EXPECT_EQ(w.nudges(), nudges + 1) << p.at_ms;
        EXPECT_FALSE(w.stop_set()) << p.at_ms;
        EXPECT_EQ(w.threads_started, threads) << p.at_ms;
      } else {
        // Read from the floating messages and not from stop_set, since a run told to stop may
        // already have ended and left the recorder.
        EXPECT_TRUE(w.has_floating("stopping 正在停止录音并准备转文字。")) << p.at_ms;
        EXPECT_EQ(w.threads_started, threads) << p.at_ms;
      }
    }
    (void)w.app().recorder().request_app_voice_recording_stop();
    w.join_threads();
    EXPECT_FALSE(w.running());
  }
}

TEST(VoiceTriggers, APressAfterTheRecordingOnlyNudgesAndSaysItIsStillProcessing) {
  TriggerWorld w;
  w.press("asr");
  ASSERT_TRUE(w.wait_recordings(1));
  // The run is past its recording: its stop signal is gone, its registration is not.
  auto& recorder = w.app().recorder();
  auto snap = recorder.snapshot();
  // Puts the run into the phase after its recording: it still counts as running, but a stop
  // request finds no signal. snap keeps the signal itself alive.
  recorder.clear_app_voice_recording_stop(snap->stop);
  w.clock().advance(1s);
  w.press("dictate");
  // The mode differs from the last accepted one, so this nudge comes from the processing branch
  // and not from the debounce.
  EXPECT_EQ(w.nudges(), 1u);
  EXPECT_TRUE(w.has_floating("processing 上一段语音正在处理中，请稍候。"));
  // The recorder no longer knows the signal, so the test ends the waiting recording through its
  // kept pointer.
  snap->stop->store(true);
  w.join_threads();
}

TEST(VoiceTriggers, ShortcutsPickABindingFirstThenAsrPolishDictate) {
  tw::testing::TempDir dir;
  const auto bundle = dir.path() / "Notes.app";
  std::filesystem::create_directories(bundle);
  std::filesystem::create_directories(dir.path() / "Upper.APP");

  // Registration would refuse this profile, as asr and dictate are the same keys and two bindings
  // repeat those of polish. set_profile stores it directly, so that the order of the lookups
  // shows.
  ShortcutProfile p;
  p.asr = "ctrl+shift+d";
  p.dictate = "Shift+Control+D";  // the same shortcut as asr
  p.polish = "ctrl+shift+p";
  // b3 exists but ends in .APP, and b4 has the right ending but does not exist: two causes, one
  // message. The action type of b3 plays no part, as the trigger does not read it.
  p.app_bindings = {{"b1", "ctrl+shift+p", "openApp", "Notes", bundle.string(), ""},
                    {"b2", "ctrl+shift+p", "openApp", "Second", bundle.string(), ""},
                    {"b3", "alt+1", "ignored", "Upper", (dir.path() / "Upper.APP").string(), ""},
                    {"b4", "alt+2", "openApp", "Gone", (dir.path() / "Gone.app").string(), ""}};

  {
    TriggerWorld w;
    w.set_profile(p);
    w.shortcut("Control+Shift+KeyP");
    const auto opened = w.app().programs().detached_calls();
    ASSERT_EQ(opened.size(), 1u) << "the first binding in list order";
    EXPECT_EQ(opened[0].program, "open");
    EXPECT_EQ(opened[0].args, std::vector<std::string>{bundle.string()});
    EXPECT_EQ(w.threads_started, 0);
    EXPECT_TRUE(w.shell_calls().empty()) << "no voice mode, not even text polishing";
  }
  for (const char* key : {"alt+1", "alt+2"}) {
    SCOPED_TRACE(key);
    TriggerWorld w;
    w.set_profile(p);
    ::testing::internal::CaptureStderr();
    w.shortcut(key);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(w.app().programs().detached_calls().empty());
    EXPECT_NE(err.find("打开快捷键绑定应用失败：目标 APP 不存在或不是有效的 .app 应用，目标："), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    // The failed binding has used up the press, so no voice run starts in its place.
    EXPECT_EQ(w.threads_started, 0);
  }
  {
    TriggerWorld w;
    p.app_bindings.clear();
    w.set_profile(p);
    // asr and dictate share these keys, and the diagnostic below shows that asr is tried first.
    w.shortcut("ctrl+shift+d");
    ASSERT_TRUE(w.wait_recordings(1));
    EXPECT_TRUE(w.has_diagnostic_starting("voice pipeline started mode=asr target_app=Editor"));
    w.app().recorder().request_app_voice_recording_stop();
    w.join_threads();
    // A shortcut that names nothing does nothing.
    w.clock().advance(1s);
    w.shortcut("ctrl+alt+z");
    EXPECT_EQ(w.threads_started, 1);
  }
}

TEST(VoiceTriggers, PolishOpensTheHubViewAndLeavesTheRecordingAlone) {
  TriggerWorld w;
  w.press("asr");
  ASSERT_TRUE(w.wait_recordings(1));
  // No time has passed since the asr press, but the debounce compares modes, so polish is
  // accepted.
  w.press("polish");
  EXPECT_FALSE(w.stop_set());
  const auto calls = w.shell_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "hub view textPolish"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "hub event hub-start-mode polish"), calls.end());
  // Only the mode as given is text polishing: with blanks it is a trigger like any other.
  w.clock().advance(1s);
  // One second is beyond the debounce, which would otherwise drop this as a repeat of polish. The
  // stop it requests is also what lets the join return.
  w.press(" polish ");
  EXPECT_TRUE(w.has_floating("stopping 正在停止录音并准备转文字。"));
  w.join_threads();
}

TEST(VoiceTriggers, TheApplicationInFrontDecidesTargetWindowAndFocusSnapshot) {
  EXPECT_EQ(resolve_voice_trigger_context(" Editor "), (VoiceTriggerContext{"Editor", true, false}));
  EXPECT_EQ(resolve_voice_trigger_context("Tidewell"), (VoiceTriggerContext{"", false, true}));
  EXPECT_EQ(resolve_voice_trigger_context(" tarvik "), (VoiceTriggerContext{"", false, true}));
  EXPECT_EQ(resolve_voice_trigger_context(""), (VoiceTriggerContext{"", true, false}));

  struct Row {
    const char* what;
    // A failure here stands for an unknown application: the floating window is shown, without
    // target or snapshot.
    Result<std::string> front;
    bool editable;
    bool main_shown;
    bool snapshot;
    std::string target;
  };
  const Row rows[] = {
      {"an editor with a text field", std::string("Editor"), true, true, true, "Editor"},
      {"an editor without one", std::string("Editor"), false, true, false, "Editor"},
      {"this application", std::string("Tidewell"), true, false, false, ""},
      {"nobody knows", fail("no display"), true, true, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TriggerWorld w;
    // Shown first so that the press has something to hide.
    w.app().backend().show_window("result");
    w.front().names = {row.front};
    w.front().focuses = {platform::FocusStatus{"role=text", row.editable}};
    w.press("asr");
    ASSERT_TRUE(w.wait_recordings(1));
    EXPECT_FALSE(w.app().backend().window_visible("result"));
    EXPECT_EQ(w.app().backend().window_visible("main"), row.main_shown);
    auto snapshot = **w.app().handle().state<RuntimePasteFocusTarget>().target.lock();
    EXPECT_EQ(snapshot.has_value(), row.snapshot);
    if (snapshot) {
      EXPECT_EQ(snapshot->app_name, "Editor");
      EXPECT_EQ(snapshot->point.x, 40);
    }
    const auto diagnostics = w.app().diagnostics();
    // The whole line is compared, because for an empty target a prefix check would also accept a
    // line that names an application.
    EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(), "voice pipeline started mode=asr target_app=" + row.target),
              diagnostics.end());
    w.app().recorder().request_app_voice_recording_stop();
    w.join_threads();
  }
}

TEST(VoiceTriggers, AVisibleFloatingWindowKeepsTheSnapshotAndIsNotMoved) {
  TriggerWorld w;
  {
    // Held in a block of its own, so that the lock is released before the press.
    auto lock = w.app().handle().state<RuntimePasteFocusTarget>().target.lock();
    **lock = PasteFocusTarget{"Earlier", "role=text", {1, 2}};
  }
  // With the window visible the trigger skips both the focus snapshot and the presenting; a new
  // snapshot would name Editor and not Earlier.
  w.app().backend().show_window("main");
  w.press("asr");
  ASSERT_TRUE(w.wait_recordings(1));
  auto snapshot = **w.app().handle().state<RuntimePasteFocusTarget>().target.lock();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->app_name, "Earlier");
  EXPECT_TRUE(w.shell_calls().empty());
  w.app().recorder().request_app_voice_recording_stop();
  w.join_threads();
}

TEST(VoiceTriggers, AFailedShortcutRunKeepsItsErrorFiveSecondsThenHidesTheBar) {
  struct Row {
    const char* what;
    std::function<void(TriggerWorld&)> arrange;
    std::string floating;  // the floating error, empty for none
    std::string notice_state;
    bool recorded;         // in the desktop error log
    bool waited;
  };
  const Row rows[] = {
      {"too short", [](TriggerWorld&) {}, std::string(kTooShortRecording), "idle", false, true},
      {"cancelled",
       [](TriggerWorld& w) { w.during_recording_ = [&w] { (void)w.app().recorder().request_cancel(); }; }, "", "idle",
       false, false},
      {"capture failed", [](TriggerWorld& w) { w.record_result_ = fail("找不到默认麦克风"); }, "recorded", "error", true,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TriggerWorld w;
    // The recording now returns record_result_ by itself, too short as the constructor set it
    // unless arrange changes that. arrange must come before the press, as the run starts at once
    // on its own thread.
    w.wait_for_stop_ = false;
    row.arrange(w);
    w.press("asr");
    w.join_threads();
    EXPECT_FALSE(w.app().backend().window_visible("main"));
    // The failure display sleeps on the manual clock, so five seconds cost no real time; a
    // cancelled run skips it.
    EXPECT_EQ(w.clock().slept() >= 5s, row.waited);
    EXPECT_EQ(!w.app().error_log().empty(), row.recorded);
    const auto floating = w.floating();
    // The word is a marker, not an expected text: the shown message carries a diagnostic ID, so it
    // is checked by its parts.
    if (row.floating == "recorded") {
      ASSERT_FALSE(floating.empty());
      EXPECT_TRUE(floating.back().starts_with("error ")) << floating.back();
      // The desktop error log's answer with its diagnostic ID, not the capture's own text.
      EXPECT_NE(floating.back().find("诊断 ID："), std::string::npos) << floating.back();
      EXPECT_EQ(floating.back().find("找不到默认麦克风"), std::string::npos) << floating.back();
    } else if (!row.floating.empty()) {
      EXPECT_TRUE(w.has_floating("error " + row.floating));
    } else {
      for (const auto& f : floating) EXPECT_FALSE(f.starts_with("error ")) << f;
    }
    // The run's own notices say "running"; the ending's says how it ended.
    const auto notices = w.app().wait_events("hub-show-notice", 2);
    int endings = 0;
    for (const auto& n : notices) endings += n.payload["state"] == row.notice_state ? 1 : 0;
    EXPECT_EQ(endings, 1);
  }
}

}  // namespace
}  // namespace tw::voice

namespace tw::voice {
namespace {

// Presses Control+P once per listening, then listens until stopped.
class OnePressMonitor final : public platform::KeyMonitor {
 public:
  // Blocks until stop is called, so it needs a thread of its own; on_press runs on that thread.
  Status run(const std::function<void(const platform::KeyPress&)>& on_press) override {
    ++runs;
    on_press(platform::KeyPress{.key = "p", .control = true});
    while (!stopped.load()) std::this_thread::sleep_for(1ms);
    return {};
  }
  void stop() override { stopped = true; }
  std::atomic<bool> stopped{false};
  std::atomic<int> runs{0};
};

TEST(CtrlOnlyMonitor, AMatchedPressStartsItsModeAndTheMonitorEndsWhenAsked) {
  TriggerWorld w;
  auto monitor = std::make_shared<OnePressMonitor>();
  w.services().key_monitor = monitor;
  w.app().input().status.xinput2 = true;
  // One press takes three threads: the monitor, the trigger that it starts, and the run started by
  // the trigger.
  start_macos_ctrl_only_shortcut_monitor(w.app().handle(), w.shared_services());
  ASSERT_TRUE(w.wait_recordings(1));
  EXPECT_TRUE(w.has_diagnostic_starting("ctrl-only matched ctrl+p dictate"));
  // The matched mode is dictate, which the pipeline logs as mode=polish. A trigger with the mode
  // polish would have opened the hub view and started no recording.
  EXPECT_TRUE(w.has_diagnostic_starting("voice pipeline started mode=polish"));
  // The flag is raised before the listening is ended, so it is already set when run returns; the
  // count of one run below relies on no second listening.
  w.services().key_monitor_stop->store(true);
  monitor->stop();
  (void)w.app().recorder().request_app_voice_recording_stop();
  w.join_threads();
  EXPECT_EQ(monitor->runs.load(), 1);

  // Without a key monitor (no display) nothing is started.
  TriggerWorld none;
  start_macos_ctrl_only_shortcut_monitor(none.app().handle(), none.shared_services());
  EXPECT_EQ(none.threads_started.load(), 0);
}

}  // namespace
}  // namespace tw::voice
