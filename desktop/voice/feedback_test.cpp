// The feedback channels: the output's mute switch around a run on every way out, the two sounds,
// the floating bar's events and the hub's notices, the record of a failed run and the diagnostic
// log.

#include "desktop/voice/detail/feedback.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>

#include "desktop/voice/voice_test_support.hpp"

namespace tw::voice {
namespace {

using testing::VoiceApp;

// Success and failure both pass the explicit restore and differ only in the outcome text; an
// exception leaves before it, so the guard alone has to restore.
enum class Ending { success, failure, exception };

// `during` is sampled once the ready callback has finished, `after` once the guard is gone.
struct MuteTrace {
  bool during = false;
  bool after = false;
  std::optional<std::string> outcome;
};

// A run's skeleton as the pipeline shapes it: the guard first, the ready callback on the capture's
// own thread, the restore right after recording, then the run's end.
MuteTrace run_once(VoiceApp& app, Ending ending) {
  // Filled by the run thread and read after its join, so it needs no lock.
  MuteTrace trace;
  std::thread run([&] {
    try {
      // Declared before the guard and therefore destroyed after it: the guard still finds the
      // record when it restores during unwinding.
      MuteRecord record;
      SystemOutputRestoreGuard guard(app.handle(), app.platform(), record);
      std::thread audio([&] { on_app_voice_audio_ready(app.handle(), app.platform(), record); });
      audio.join();
      // The join above makes sure the mute has been attempted before the state is read.
      trace.during = app.sound().muted;
      // Thrown inside the try block, because an exception that leaves a thread's function ends the
      // process.
      if (ending == Ending::exception) throw std::runtime_error("capture thread lost");
      restore_app_voice_system_output(app.handle(), app.platform(), record);
      trace.outcome = ending == Ending::success ? "ok" : "failed";
    } catch (const std::exception& e) {
      trace.outcome = e.what();
    }
    // Read outside the try block, when the guard has already been destroyed on every ending.
    trace.after = app.sound().muted;
  });
  run.join();
  return trace;
}

// Walks the mute setting, the state before the run and the ending through run_once. For an output
// that was on, the query answers false, the first set call mutes and the second sets false again.
TEST(OutputMuting, TheOutputIsMutedWhileSpeakingAndRestoredOnEveryWayOut) {
  struct Row {
    const char* what;
    std::optional<Json> mute_setting;
    bool muted_before;
    Ending ending;
    bool during;
    // Two calls are one mute and one restore; zero means the sound server was never told to change
    // anything.
    int set_calls;
  };
  // In the rows that start muted, the record holds true, so both set calls write true and the
  // output stays muted. The rows with the number and the text show that muting needs a real
  // boolean true, unlike the sounds, which only a real false turns off.
  const Row rows[] = {
      {"muting on, success", Json(true), false, Ending::success, true, 2},
      {"muting on, failed run", Json(true), false, Ending::failure, true, 2},
      {"muting on, crash", Json(true), false, Ending::exception, true, 2},
      {"already muted stays muted", Json(true), true, Ending::success, true, 2},
      {"already muted, crash", Json(true), true, Ending::exception, true, 2},
      {"muting off", Json(false), false, Ending::success, false, 0},
      {"muting off, crash", Json(false), false, Ending::exception, false, 0},
      {"the number one is not true", Json(1), false, Ending::success, false, 0},
      {"the text true is not true", Json("true"), false, Ending::failure, false, 0},
      {"no setting", std::nullopt, false, Ending::success, false, 0},
  };
  for (const auto& row : rows) {
    VoiceApp app;
    // Lets the fake runner start the player; without it the start sound would add a failure line
    // of its own.
    app.programs().on_output("paplay", "");
    // The row without a setting leaves the document without the item, which must count as muting
    // off.
    if (row.mute_setting) app.set_config("tidewell.settings.v1", Json{{"muteWhileDictating", *row.mute_setting}});
    app.sound().muted = row.muted_before;
    const auto trace = run_once(app, row.ending);
    EXPECT_EQ(trace.during, row.during) << row.what;
    EXPECT_EQ(trace.after, row.muted_before) << row.what << ": the output is as it was before the run";
    // The exact count also shows that the guard adds no third call after the explicit restore,
    // since the record is empty by then.
    EXPECT_EQ(app.sound().set_calls, row.set_calls) << row.what;
    EXPECT_EQ(trace.outcome, row.ending == Ending::exception ? "capture thread lost"
                             : row.ending == Ending::success ? "ok"
                                                             : "failed")
        << row.what;
    const auto lines = app.diagnostics();
    // The line follows a successful set call and not a change of state, so it is expected for an
    // output that was muted before, too.
    const bool muted_line = std::find(lines.begin(), lines.end(), "voice system output muted during recording") != lines.end();
    EXPECT_EQ(muted_line, row.set_calls > 0) << row.what;
    // The bar shows the recording state once the first frame is there, whatever the muting did.
    const auto states = app.events_named("floating-voice-state");
    ASSERT_EQ(states.size(), 1u) << row.what;
    EXPECT_EQ(states[0].payload, (Json{{"phase", "recording"}, {"message", "正在录音，再按一次快捷键停止。"}})) << row.what;
  }
}

// Three failures at different points: the query, the set call of the restore, and the lock around
// the record.
TEST(OutputMuting, ASoundServerThatFailsLeavesTheRunGoingAndTheLogTellsWhy) {
  VoiceApp app;
  app.set_config("tidewell.settings.v1", Json{{"muteWhileDictating", true}});
  // The query comes before the set call, so its failure leaves the record empty and the later
  // restores have nothing to do.
  app.sound().fail_query = "连接声音服务失败";
  const auto trace = run_once(app, Ending::success);
  EXPECT_EQ(trace.outcome, "ok");
  EXPECT_FALSE(trace.during);
  EXPECT_EQ(app.sound().set_calls, 0);
  const auto lines = app.diagnostics();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "voice system mute failed 连接声音服务失败"), lines.end());

  // Muted, but the way back fails: the failure is logged and nothing else happens.
  VoiceApp second;
  second.set_config("tidewell.settings.v1", Json{{"muteWhileDictating", true}});
  MuteRecord record;
  on_app_voice_audio_ready(second.handle(), second.platform(), record);
  EXPECT_TRUE(second.sound().muted);
  // Set only after the mute has worked, so that the restore is the first call to meet the failure.
  second.sound().fail_set = "设置静音失败";
  restore_app_voice_system_output(second.handle(), second.platform(), record);
  // The second call must stay silent: the first took the state out of the record before its set
  // call failed.
  restore_app_voice_system_output(second.handle(), second.platform(), record);
  const auto second_lines = second.diagnostics();
  EXPECT_EQ(std::count(second_lines.begin(), second_lines.end(), "voice system mute restore failed 设置静音失败"), 1)
      << "the record is emptied by the first restore";

  // A poisoned record is skipped with its own line.
  VoiceApp third;
  third.set_config("tidewell.settings.v1", Json{{"muteWhileDictating", true}});
  MuteRecord broken;
  // With a poisoned lock neither side may trust the record, so the callback doesn't mute and the
  // restore changes nothing.
  broken.previous.poison();
  on_app_voice_audio_ready(third.handle(), third.platform(), broken);
  restore_app_voice_system_output(third.handle(), third.platform(), broken);
  EXPECT_FALSE(third.sound().muted);
  const auto third_lines = third.diagnostics();
  EXPECT_NE(std::find(third_lines.begin(), third_lines.end(), "voice mute skipped because state lock is poisoned"),
            third_lines.end());
  EXPECT_NE(std::find(third_lines.begin(), third_lines.end(), "voice mute restore skipped because state lock is poisoned"),
            third_lines.end());
}

// The command goes through the same core as the run but keeps no record: the caller gets the
// earlier state as its answer.
TEST(OutputMuting, TheCommandAnswersTheStateBeforeAndAdmitsOnlyTheHub) {
  VoiceApp app;
  // The steps build on each other: the output goes from off to muted, stays muted, then goes back
  // to off, so the answers are false, true and true.
  for (const auto& [muted, before] : {std::pair{true, false}, {true, true}, {false, true}}) {
    auto r = set_system_output_muted(app.platform(), "hub", muted);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, before);
  }
  EXPECT_FALSE(app.sound().muted);
  // "HUB" is in the list because the window label has to match in exact case.
  for (const std::string window : {"main", "toast", "result", "HUB"}) {
    auto r = set_system_output_muted(app.platform(), window, true);
    ASSERT_FALSE(r.has_value()) << window;
    EXPECT_EQ(r.error().text, "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）");
  }
  EXPECT_FALSE(app.sound().muted);
}

TEST(InteractionSounds, EachKindPlaysItsFileUnlessTheSettingsSilenceThem) {
  struct Row {
    const char* what;
    std::optional<Json> setting;
    std::string kind;
    // Empty when no player may be started at all.
    std::optional<std::string> file;
  };
  // The default settings supply the expected paths, so the rows hold no file names of their own.
  const VoiceSoundSettings sounds;
  // The unknown kinds check the fallback to the start sound; the text "false" checks that only a
  // boolean can silence it.
  const Row rows[] = {
      {"stop", std::nullopt, "stop", sounds.stop_sound},
      {"start", std::nullopt, "start", sounds.start_sound},
      {"capitals", std::nullopt, "STOP", sounds.start_sound},
      {"empty kind", std::nullopt, "", sounds.start_sound},
      {"silenced", Json(false), "stop", std::nullopt},
      {"the text false", Json("false"), "start", sounds.start_sound},
      {"on", Json(true), "stop", sounds.stop_sound},
  };
  for (const auto& row : rows) {
    VoiceApp app;
    app.programs().on_output("paplay", "");
    if (row.setting) app.set_config("tidewell.settings.v1", Json{{"interactionSounds", *row.setting}});
    play_app_voice_interaction_sound(app.handle(), app.platform(), row.kind);
    const auto calls = app.programs().detached_calls();
    // An assertion that ends the test, because the lines below index the first call.
    ASSERT_EQ(calls.size(), row.file ? 1u : 0u) << row.what;
    if (!row.file) continue;
    EXPECT_EQ(calls[0].program, "/usr/bin/paplay") << row.what;
    EXPECT_EQ(calls[0].args, std::vector<std::string>{*row.file}) << row.what;
    EXPECT_TRUE(calls[0].time_limit.has_value()) << row.what;
    // A sound that starts leaves no trace in the log; only failures are written.
    EXPECT_TRUE(app.diagnostics().empty()) << row.what;
  }
  // The files named are the sound theme's, by absolute path.
  EXPECT_TRUE(sounds.start_sound.starts_with("/usr/share/sounds/"));
  EXPECT_TRUE(sounds.stop_sound.starts_with("/usr/share/sounds/"));
  EXPECT_NE(sounds.start_sound, sounds.stop_sound);
}

TEST(InteractionSounds, APlayerThatCannotStartIsAnErrorForTheCommandAndALineForTheRun) {
  VoiceApp app;  // no paplay known to the fake runner
  // The core only returns the error and logs nothing, so the single line expected at the end must
  // come from the second call.
  auto r = play_native_interaction_sound_core(app.platform(), "start");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "播放交互提示音失败：No such file or directory");
  play_app_voice_interaction_sound(app.handle(), app.platform(), "stop");
  EXPECT_EQ(app.diagnostics(),
            std::vector<std::string>{"voice interaction sound failed kind=stop 播放交互提示音失败：No such file or directory"});
}

TEST(FloatingBar, EventsGoToMainOnlyWhenItExists) {
  VoiceApp app;
  emit_floating_voice_state(app.handle(), "transcribing", "正在转文字。");
  emit_floating_voice_nudge(app.handle());
  struct Level {
    double rms, peak, rms_out, peak_out;
  };
  // Covers values in range, values beyond both ends and NaN, which has to come out as 0 because it
  // has no place on a level bar.
  const Level levels[] = {{0.25, 0.5, 0.25, 0.5}, {-1, 3, 0, 1}, {std::nan(""), 1, 0, 1}};
  for (const auto& l : levels) emit_floating_voice_level(app.handle(), l.rms, l.peak);
  const auto events = app.backend().events();
  // One state, one nudge and three levels, in the order they were sent; the indexes below rely on
  // it.
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) EXPECT_EQ(e.window, "main") << e.event;
  EXPECT_EQ(events[0].payload, (Json{{"phase", "transcribing"}, {"message", "正在转文字。"}}));
  // As the bar receives them: the members in their declared order.
  EXPECT_EQ(events[0].payload_text, R"({"phase":"transcribing","message":"正在转文字。"})");
  // The text is compared as well, because comparing parsed objects would not notice a changed
  // member order.
  EXPECT_EQ(events[2].payload_text, R"({"rmsLevel":0.25,"peakLevel":0.5})");
  EXPECT_EQ(events[1].event, "floating-voice-nudge");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[2 + i].event, "floating-voice-level");
    EXPECT_EQ(events[2 + i].payload, (Json{{"rmsLevel", levels[i].rms_out}, {"peakLevel", levels[i].peak_out}}));
  }

  // Other windows exist here, which shows that the events are dropped and not sent to one of them
  // instead.
  VoiceApp without_main({.windows = {"hub", "result"}, .sound = nullptr});
  emit_floating_voice_state(without_main.handle(), "error", "x");
  emit_floating_voice_nudge(without_main.handle());
  emit_floating_voice_level(without_main.handle(), 0.1, 0.1);
  EXPECT_TRUE(without_main.backend().events().empty());
}

TEST(HubNotices, ANoticeReachesTheHubAloneAfterItsDelay) {
  VoiceApp app;
  // Taken before the call, so that the measured time covers the whole delay. Only a lower bound is
  // checked, and a slow machine can't fail it.
  const auto start = std::chrono::steady_clock::now();
  emit_hub_notice(app.handle(), "正在识别语音。", "running");
  EXPECT_TRUE(app.events_named("hub-show-notice").empty()) << "not before its delay";
  const auto got = app.wait_events("hub-show-notice", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(180));
  // `main` exists in this app too, so the window name shows that the notice was addressed to the
  // hub.
  EXPECT_EQ(got[0].window, "hub");
  EXPECT_EQ(got[0].payload, (Json{{"message", "正在识别语音。"}, {"state", "running"}}));
}

// Checks both outputs of a failure: the error handed back, and what lands in the error log and the
// diagnostic log.
TEST(FailureRecords, SoftEndingsComeBackUnrecordedAndEverythingElseIsRecordedOnce) {
  struct Row {
    Error error;
    bool recorded;
  };
  // The cancel text appears with and without its code, and the code appears inside an ordinary
  // text: only the error's code member may decide.
  const Row rows[] = {
      {silent_code_error(kVoiceCancelledCode, "本次语音输入已取消。"), false},
      {silent_code_error(kVoiceTooShortCode, "录音太短了，请说完一句话后再停止。"), false},
      {silent_code_error(kVoiceNoSpeechCode, "没有检测到有效语音，本次不会转文字。"), false},
      // The same words without the code are an ordinary failure.
      {plain_error("本次语音输入已取消。"), true},
      {plain_error("Tidewell HTTP 服务暂时不可用：connection refused sk-secret"), true},
      // A provider's words that spell the cancel code are not the user's cancel.
      {fail(std::string("实时 ASR 服务返回错误：任务已取消（错误码：APP_VOICE_CANCELLED）")).error(), true},
  };
  // Both entry points of a voice run are tried, since the operation name ends up in the diagnostic
  // line.
  for (const auto op : {app_core::DesktopOperation::app_voice_ipc, app_core::DesktopOperation::app_voice_shortcut}) {
    for (const auto& row : rows) {
      VoiceApp app;
      const Error shown = record_app_voice_pipeline_failure(app.handle(), op, row.error);
      const auto log = app.error_log();
      ASSERT_EQ(log.size(), row.recorded ? 1u : 0u) << row.error.text;
      if (row.recorded) {
        EXPECT_TRUE(shown.text.starts_with("桌面操作失败，请稍后重试。（错误码：DESKTOP_OPERATION_FAILED，诊断 ID："))
            << shown.text;
        const Json line = Json::parse(log[0]);
        // The stored record carries the general code and operation, not the ones passed in; the
        // operation's own name survives only in the diagnostic line checked below.
        EXPECT_EQ(line["code"], "DESKTOP_OPERATION_FAILED");
        EXPECT_EQ(line["operation"], "desktop_operation");
        EXPECT_EQ(log[0].find("sk-secret"), std::string::npos) << "the raw text stays out of the log";
      } else {
        // A soft ending keeps text and code, so the caller can still tell which one it was.
        EXPECT_EQ(shown.text, row.error.text);
        EXPECT_EQ(shown.code, row.error.code);
      }
      const std::string context(app_core::operation_name(op));
      // Written for soft endings as well; the texts here are all shorter than the cut, so they
      // appear in full.
      EXPECT_EQ(app.diagnostics(),
                std::vector<std::string>{"voice pipeline failed context=" + context + " error=" + row.error.text});
    }
  }
}

TEST(DiagnosticLog, OneLinePerEntryWithItsTimeKeysAndCutDetails) {
  VoiceApp app;
  // Milliseconds since the epoch, the same unit as the stamp at the start of each log line.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  append_shortcut_diagnostic(app.handle(), DiagnosticLine("voice audio captured")
                                               .add("device", "默认麦克风")
                                               .add("bytes", std::uint64_t{96044})
                                               .add_fixed("rms", 196.6, 2)
                                               .add_fixed("active_ratio", 0.0081234, 4)
                                               .add("stopped_by_request", true));
  append_shortcut_diagnostic(app.handle(), DiagnosticLine("voice batch asr request failed").detail(std::string(600, 'x')));
  const auto raw = app.lines("shortcut-diagnostics.log");
  ASSERT_EQ(raw.size(), 2u);
  // The stamp ends at the first space; app.diagnostics() gives the entries without it.
  const auto stamp = std::stoull(raw[0].substr(0, raw[0].find(' ')));
  EXPECT_GE(stamp, before);
  EXPECT_EQ(app.diagnostics()[0],
            "voice audio captured device=默认麦克风 bytes=96044 rms=196.60 active_ratio=0.0081 stopped_by_request=true");
  // Of the 600 characters passed to detail(), 500 remain; the entry's own words in front are not
  // counted.
  EXPECT_EQ(app.diagnostics()[1], "voice batch asr request failed " + std::string(500, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat((app.dir() / "logs" / "shortcut-diagnostics.log").c_str(), &st), 0);
  // Only the owner may read or write the log, which can hold raw error texts.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DiagnosticLog, ManyWritersLeaveWholeLinesAndAPlantedLinkIsNotFollowed) {
  VoiceApp app;
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; `app` is shared
    // by reference and outlives them through the joins below.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) append_shortcut_diagnostic(app.handle(), "entry t=" + std::to_string(t) + " i=" + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  const auto lines = app.diagnostics();
  // Six writers with 50 entries each. A torn or merged line would change this count or break the
  // prefix checked next.
  ASSERT_EQ(lines.size(), 300u);
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("entry t=")) << l;

  VoiceApp planted;
  std::filesystem::create_directories(planted.dir() / "logs");
  // The link's target exists and is empty, so a write that followed the link would show up in it.
  tw::testing::write_file(planted.dir() / "elsewhere.txt", "");
  std::filesystem::create_symlink(planted.dir() / "elsewhere.txt", planted.dir() / "logs" / "shortcut-diagnostics.log");
  append_shortcut_diagnostic(planted.handle(), "voice pipeline started");
  EXPECT_EQ(tw::testing::read_file(planted.dir() / "elsewhere.txt"), "");
}

// An earlier version left the data folder, the logs folder and the log open to everybody: the next
// line narrows all three before it is written.
TEST(DiagnosticLog, AnEarlierLogOpenToAllIsNarrowedBeforeTheNextLine) {
  VoiceApp app;
  const auto logs = app.dir() / "logs";
  std::filesystem::create_directories(logs);
  // The leading 1 stands in the place of the time stamp, so the old line reads like any other
  // entry.
  tw::testing::write_file(logs / "shortcut-diagnostics.log", "1 voice pipeline started\n");
  // The modes are set explicitly after creation, because the process's umask could already have
  // narrowed them and the test would prove nothing.
  std::filesystem::permissions(app.dir(), std::filesystem::perms(0755));
  std::filesystem::permissions(logs, std::filesystem::perms(0755));
  std::filesystem::permissions(logs / "shortcut-diagnostics.log", std::filesystem::perms(0644));
  append_shortcut_diagnostic(app.handle(), "voice pipeline completed");
  const auto mode = [](const std::filesystem::path& p) {
    // lstat looks at the path itself, so a link in its place would not pass with the mode of its
    // target.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The mask includes the set-id and sticky bits, so those have to be clear too.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(app.dir()), 0700u);
  EXPECT_EQ(mode(logs), 0700u);
  EXPECT_EQ(mode(logs / "shortcut-diagnostics.log"), 0600u);
  // Narrowing must keep the contents: the old line stays first and the new one is appended.
  EXPECT_EQ(app.diagnostics(), (std::vector<std::string>{"voice pipeline started", "voice pipeline completed"}));
}

}  // namespace
}  // namespace tw::voice
