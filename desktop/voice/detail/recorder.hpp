#pragma once
// The one process-wide recorder state: it makes dictation runs exclusive and carries the stop and
// cancel signals of the run in progress. Registration and release happen under one lock, and a run
// only ever removes its own signals, so a late release can never clear a newer run's state.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::voice {

inline constexpr std::string_view kVoiceBusy = "已有一次语音输入正在处理中，请稍后再试。";
inline constexpr std::string_view kVoiceStateLockBroken = "读取语音任务状态失败：状态锁已损坏";
inline constexpr std::string_view kVoiceCancelled = "本次语音输入已取消。";
// The codes of a run's soft endings: shown as their bare texts and never recorded as failures.
inline constexpr std::string_view kVoiceCancelledCode = "APP_VOICE_CANCELLED";
inline constexpr std::string_view kVoiceTooShortCode = "APP_VOICE_TOO_SHORT";
inline constexpr std::string_view kVoiceNoSpeechCode = "APP_VOICE_NO_SPEECH";
inline constexpr CodedText kVoiceWindowForbidden{"APP_VOICE_WINDOW_FORBIDDEN", "当前窗口不能发起 App 录音"};
inline constexpr std::string_view kStoppingRecording = "正在停止录音并准备转文字。";
inline constexpr std::string_view kStillProcessing = "上一段语音正在处理中，请稍候。";
inline constexpr std::string_view kNothingRecording = "当前没有正在录音的语音输入。";
inline constexpr std::string_view kNothingRunning = "当前没有正在运行的语音输入。";

// Shared between the run, the capture and the commands; set with a sequentially consistent swap,
// read with acquire ordering.
using VoiceSignal = std::shared_ptr<std::atomic<bool>>;
VoiceSignal make_voice_signal();

enum class AppVoiceRunPhase { idle = 0, recording = 1, processing = 2 };

class AppVoiceRunGuard;

class RuntimeAppVoiceRecorder {
 public:
  struct State {
    bool running = false;
    AppVoiceRunPhase phase = AppVoiceRunPhase::idle;
    VoiceSignal stop;
    VoiceSignal cancel;
  };

  // Registers a run with its two signals; the guard releases it on every way out.
  Result<AppVoiceRunGuard> register_run(VoiceSignal stop, VoiceSignal cancel);

  // A poisoned state counts as running: no second run starts on state nobody can read.
  bool is_app_voice_running();
  void set_app_voice_phase(AppVoiceRunPhase phase);
  // True only when a stop signal is registered and was not yet set; it is then set.
  bool request_app_voice_recording_stop();
  // Removes the stop signal when it is still `own`.
  void clear_app_voice_recording_stop(const VoiceSignal& own);
  // Sets the registered cancel signal; its value before, or nothing when no run has one.
  std::optional<bool> request_cancel();
  // A copy, for tests and diagnostics.
  std::optional<State> snapshot();

  Guarded<State>& guarded() { return state_; }

 private:
  friend class AppVoiceRunGuard;
  void release(const VoiceSignal& stop, const VoiceSignal& cancel);
  Guarded<State> state_;
};

class AppVoiceRunGuard {
 public:
  AppVoiceRunGuard(RuntimeAppVoiceRecorder& recorder, VoiceSignal stop, VoiceSignal cancel)
      : recorder_(&recorder), stop_(std::move(stop)), cancel_(std::move(cancel)) {}
  AppVoiceRunGuard(AppVoiceRunGuard&& o) noexcept
      : recorder_(std::exchange(o.recorder_, nullptr)), stop_(std::move(o.stop_)), cancel_(std::move(o.cancel_)) {}
  AppVoiceRunGuard(const AppVoiceRunGuard&) = delete;
  AppVoiceRunGuard& operator=(const AppVoiceRunGuard&) = delete;
  AppVoiceRunGuard& operator=(AppVoiceRunGuard&&) = delete;
  ~AppVoiceRunGuard() { release(); }
  void release();
  const VoiceSignal& stop_signal() const { return stop_; }
  const VoiceSignal& cancel_signal() const { return cancel_; }

 private:
  RuntimeAppVoiceRecorder* recorder_;
  VoiceSignal stop_;
  VoiceSignal cancel_;
};

// Nothing, or the cancel text once the run's own signal was set.
Status ensure_app_voice_not_cancelled(const VoiceSignal& cancel);

// The two commands of the floating window and the hub: a status text, or the window refusal.
Result<std::string> stop_app_voice_recording(const framework::AppHandle& app, std::string_view window);
Result<std::string> cancel_app_voice_task(const framework::AppHandle& app, std::string_view window);

// Windows `main` and `hub` may drive the voice input.
Status require_voice_window(std::string_view window);

}  // namespace tw::voice
