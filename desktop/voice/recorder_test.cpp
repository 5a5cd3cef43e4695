// The recorder state: one run at a time, a release that removes only its own run, and the stop and
// cancel commands of the floating window and the hub.

#include "desktop/voice/detail/recorder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/voice/voice_test_support.hpp"

namespace tw::voice {
namespace {

using testing::VoiceApp;

TEST(RecorderState, OneRunAtATimeAndTheGuardClearsEverything) {
  RuntimeAppVoiceRecorder recorder;
  EXPECT_FALSE(recorder.is_app_voice_running());
  EXPECT_FALSE(recorder.request_app_voice_recording_stop()) << "no run, no stop signal";
  {
    auto stop = make_voice_signal(), cancel = make_voice_signal();
    auto guard = recorder.register_run(stop, cancel);
    ASSERT_TRUE(guard.has_value());
    auto s = recorder.snapshot();
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->running);
    EXPECT_EQ(s->phase, AppVoiceRunPhase::recording);
    EXPECT_EQ(s->stop, stop);
    EXPECT_EQ(s->cancel, cancel);
    auto second = recorder.register_run(make_voice_signal(), make_voice_signal());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text, "已有一次语音输入正在处理中，请稍后再试。");
    EXPECT_EQ(recorder.snapshot()->stop, stop) << "a refused run leaves the registered one alone";

    // The first request turns the flag from false to true and reports it; the second finds it
    // already true and returns false.
    EXPECT_TRUE(recorder.request_app_voice_recording_stop());
    EXPECT_FALSE(recorder.request_app_voice_recording_stop()) << "already set";
    EXPECT_TRUE(stop->load());
    recorder.set_app_voice_phase(AppVoiceRunPhase::processing);
    recorder.clear_app_voice_recording_stop(stop);
    // Clearing the stop signal leaves the phase and the running mark alone; those stay until the
    // guard goes.
    EXPECT_FALSE(recorder.snapshot()->stop);
    EXPECT_EQ(recorder.snapshot()->phase, AppVoiceRunPhase::processing);
    EXPECT_TRUE(recorder.is_app_voice_running());
  }
  // The inner scope has ended here, and the guard's destruction alone has reset the state.
  const auto s = recorder.snapshot();
  EXPECT_FALSE(s->running);
  EXPECT_EQ(s->phase, AppVoiceRunPhase::idle);
  EXPECT_FALSE(s->stop);
  EXPECT_FALSE(s->cancel);
}

TEST(RecorderState, AReleaseRemovesOnlyItsOwnRun) {
  RuntimeAppVoiceRecorder recorder;
  auto first_stop = make_voice_signal(), first_cancel = make_voice_signal();
  auto first = recorder.register_run(first_stop, first_cancel);
  ASSERT_TRUE(first.has_value());
  first->release();
  auto second_stop = make_voice_signal(), second_cancel = make_voice_signal();
  auto second = recorder.register_run(second_stop, second_cancel);
  ASSERT_TRUE(second.has_value());
  // The first run's late steps: its stop clear, a second release, its guard's destruction.
  recorder.clear_app_voice_recording_stop(first_stop);
  // The first guard gave up its recorder pointer at the earlier release, so this call and the
  // destruction below have nothing to release. The stop clear above fails its comparison, since
  // the registered signal is second_stop.
  first->release();
  { AppVoiceRunGuard dying = std::move(*first); }
  auto s = recorder.snapshot();
  EXPECT_TRUE(s->running);
  EXPECT_EQ(s->stop, second_stop);
  EXPECT_EQ(s->cancel, second_cancel);
  second->release();
  EXPECT_FALSE(recorder.is_app_voice_running());
}

// Eight threads each try 300 times, 2400 attempts in all, and a refused attempt just moves on. How
// many get in depends on scheduling, so the test asks for at least one admission and for a peak of
// exactly one run inside.
TEST(RecorderState, RacingRunsNeverOverlap) {
  RuntimeAppVoiceRecorder recorder;
  std::atomic<int> inside{0}, most{0}, admitted{0};
  std::vector<std::thread> runs;
  for (int t = 0; t < 8; ++t) {
    runs.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto guard = recorder.register_run(make_voice_signal(), make_voice_signal());
        if (!guard) continue;
        ++admitted;
        const int now = ++inside;
        int seen = most.load();
        // Raises the peak without a lock: a failed exchange reloads seen, and the loop ends once
        // the peak is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The count drops before the guard is destroyed at the end of the iteration, so a run
        // admitted next cannot see this one still inside.
        --inside;
      }
    });
  }
  for (auto& r : runs) r.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(admitted.load(), 0);
  EXPECT_FALSE(recorder.is_app_voice_running());
}

// A poisoned state makes lock() fail, and the methods part ways from there: registration reports
// an error, the running query says yes, and stop and cancel find no signal to set.
TEST(RecorderState, APoisonedStateRefusesRunsAndCountsAsRunning) {
  RuntimeAppVoiceRecorder recorder;
  recorder.guarded().poison();
  auto r = recorder.register_run(make_voice_signal(), make_voice_signal());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "读取语音任务状态失败：状态锁已损坏");
  EXPECT_TRUE(recorder.is_app_voice_running());
  EXPECT_FALSE(recorder.request_app_voice_recording_stop());
  EXPECT_FALSE(recorder.request_cancel().has_value());
}

TEST(RecorderState, TheCancelCheckReadsOnlyTheRunsOwnSignal) {
  auto cancel = make_voice_signal();
  EXPECT_TRUE(ensure_app_voice_not_cancelled(cancel).has_value());
  cancel->store(true);
  auto r = ensure_app_voice_not_cancelled(cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "本次语音输入已取消。");
  EXPECT_TRUE(r.error().has_code(kVoiceCancelledCode));
  // A fresh signal passes although another one is set, because the check reads nothing but its
  // argument.
  EXPECT_TRUE(ensure_app_voice_not_cancelled(make_voice_signal()).has_value());
}

TEST(RecorderCommands, StopAndCancelAnswerWhatHappened) {
  VoiceApp app;
  ASSERT_TRUE(app.backend().show_window("main").has_value());
  const std::string forbidden = "当前窗口不能发起 App 录音（错误码：APP_VOICE_WINDOW_FORBIDDEN）";
  // "Main" shows that the match is case-sensitive, and the empty name is refused like the others.
  for (const std::string window : {"toast", "result", "Main", "my-app-1", ""}) {
    EXPECT_EQ(stop_app_voice_recording(app.handle(), window).error().text, forbidden) << window;
    EXPECT_EQ(cancel_app_voice_task(app.handle(), window).error().text, forbidden) << window;
  }
  // With no run, stop finds neither a signal nor the running mark, and cancel gets an empty
  // answer, so no floating state is emitted.
  EXPECT_EQ(*stop_app_voice_recording(app.handle(), "main"), "当前没有正在录音的语音输入。");
  EXPECT_EQ(*cancel_app_voice_task(app.handle(), "hub"), "当前没有正在运行的语音输入。");
  EXPECT_TRUE(app.events_named("floating-voice-state").empty());

  auto stop = make_voice_signal(), cancel = make_voice_signal();
  // The guard lives to the end of the test, so the run stays registered through the commands
  // below.
  auto guard = app.recorder().register_run(stop, cancel);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(*stop_app_voice_recording(app.handle(), "hub"), "正在停止录音并准备转文字。");
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(*stop_app_voice_recording(app.handle(), "main"), "上一段语音正在处理中，请稍候。");
  const auto states = app.events_named("floating-voice-state");
  ASSERT_EQ(states.size(), 2u);
  // The state goes to the floating window although the hub issued the stop.
  EXPECT_EQ(states[0].window, "main");
  EXPECT_EQ(states[0].payload, (Json{{"phase", "stopping"}, {"message", "正在停止录音并准备转文字。"}}));
  EXPECT_EQ(states[1].payload, (Json{{"phase", "processing"}, {"message", "上一段语音正在处理中，请稍候。"}}));

  EXPECT_EQ(*cancel_app_voice_task(app.handle(), "main"), "本次语音输入已取消。");
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(app.backend().window_visible("main"));
  // The run still holds its cancel signal, so this second cancel sees the old value true and
  // answers as if nothing ran.
  EXPECT_EQ(*cancel_app_voice_task(app.handle(), "main"), "当前没有正在运行的语音输入。");
  const auto notices = app.wait_events("hub-show-notice", 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].window, "hub");
  EXPECT_EQ(notices[0].payload, (Json{{"message", "本次语音输入已取消。"}, {"state", "idle"}}));
}

TEST(RecorderCommands, CancelEndsARecordingAtOnce) {
  VoiceApp app;
  auto stop = make_voice_signal(), cancel = make_voice_signal();
  auto guard = app.recorder().register_run(stop, cancel);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(*cancel_app_voice_task(app.handle(), "hub"), "本次语音输入已取消。");
  EXPECT_TRUE(stop->load()) << "the capture stops without waiting for the user";
  // After the release the running mark is gone as well, so stop answers that nothing is recording
  // instead of that processing goes on.
  guard->release();
  EXPECT_EQ(*stop_app_voice_recording(app.handle(), "hub"), "当前没有正在录音的语音输入。");
  EXPECT_EQ(app.wait_events("hub-show-notice", 1).size(), 1u);
}

}  // namespace
}  // namespace tw::voice
