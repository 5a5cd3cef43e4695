/*
 * Tracks the one voice run that may be active at a time and answers the stop and cancel commands
 * for it. Registering a run stores its two signals and a phase behind one lock and hands back a
 * guard, whose release returns the state to idle. Stop and cancel requests only set shared atomic
 * flags, which the run has to check for itself. The commands check the calling window before they
 * touch the recorder or emit events.
 */
#include "desktop/voice/detail/recorder.hpp"

#include "desktop/app_core/app_core.hpp"
#include "desktop/voice/detail/feedback.hpp"

namespace tw::voice {

VoiceSignal make_voice_signal() { return std::make_shared<std::atomic<bool>>(false); }

// Both refusals return before the first write, so the run already registered keeps its signals and
// phase. The state takes copies because the guard receives the moved originals in the last
// statement.
Result<AppVoiceRunGuard> RuntimeAppVoiceRecorder::register_run(VoiceSignal stop, VoiceSignal cancel) {
  auto lock = state_.lock();
  if (!lock) return fail(kVoiceStateLockBroken);
  auto& s = **lock;
  if (s.running) return fail(kVoiceBusy);
  s.running = true;
  s.phase = AppVoiceRunPhase::recording;
  s.stop = stop;
  s.cancel = cancel;
  return AppVoiceRunGuard(*this, std::move(stop), std::move(cancel));
}

// A broken lock counts as running: a state that cannot be read is not reported as idle.
bool RuntimeAppVoiceRecorder::is_app_voice_running() {
  auto lock = state_.lock();
  return !lock || (*lock)->running;
}

void RuntimeAppVoiceRecorder::set_app_voice_phase(AppVoiceRunPhase phase) {
  if (auto lock = state_.lock()) (*lock)->phase = phase;
}

bool RuntimeAppVoiceRecorder::request_app_voice_recording_stop() {
  VoiceSignal stop;
  if (auto lock = state_.lock()) stop = (*lock)->stop;
  // The exchange returns the old value, so only the first request on a signal yields true. The
  // copied pointer keeps the flag alive after the lock is dropped.
  return stop && !stop->exchange(true);
}

void RuntimeAppVoiceRecorder::clear_app_voice_recording_stop(const VoiceSignal& own) {
  auto lock = state_.lock();
  if (lock && (*lock)->stop == own) (*lock)->stop.reset();
}

// Empty means no registered signal or a broken lock; false means this call cancelled the run, and
// true that it was cancelled before.
std::optional<bool> RuntimeAppVoiceRecorder::request_cancel() {
  auto lock = state_.lock();
  if (!lock || !(*lock)->cancel) return std::nullopt;
  return (*lock)->cancel->exchange(true);
}

std::optional<RuntimeAppVoiceRecorder::State> RuntimeAppVoiceRecorder::snapshot() {
  auto lock = state_.lock();
  if (!lock) return std::nullopt;
  return **lock;
}

void RuntimeAppVoiceRecorder::release(const VoiceSignal& stop, const VoiceSignal& cancel) {
  auto lock = state_.lock();
  if (!lock) return;
  auto& s = **lock;
  // The registration is ours while our cancel signal is the registered one: it stays registered
  // from the start of the run to its end.
  if (s.cancel != cancel) return;
  s.running = false;
  s.phase = AppVoiceRunPhase::idle;
  s.cancel.reset();
  if (s.stop == stop) s.stop.reset();
}

void AppVoiceRunGuard::release() {
  // Emptying the pointer first makes a second release do nothing.
  if (auto* r = std::exchange(recorder_, nullptr)) r->release(stop_, cancel_);
}

Status ensure_app_voice_not_cancelled(const VoiceSignal& cancel) {
  if (cancel && cancel->load(std::memory_order_acquire)) return fail(silent_code_error(kVoiceCancelledCode, std::string(kVoiceCancelled)));
  return {};
}

Status require_voice_window(std::string_view window) {
  if (window != app_core::kMainWindow && window != app_core::kHubWindow) return fail(kVoiceWindowForbidden);
  return {};
}

Result<std::string> stop_app_voice_recording(const framework::AppHandle& app, std::string_view window) {
  if (auto r = require_voice_window(window); !r) return fail(r.error());
  auto& recorder = app.state<RuntimeAppVoiceRecorder>();
  if (recorder.request_app_voice_recording_stop()) {
    emit_floating_voice_state(app, "stopping", kStoppingRecording);
    return std::string(kStoppingRecording);
  }
  if (recorder.is_app_voice_running()) {
    emit_floating_voice_state(app, "processing", kStillProcessing);
    return std::string(kStillProcessing);
  }
  return std::string(kNothingRecording);
}

Result<std::string> cancel_app_voice_task(const framework::AppHandle& app, std::string_view window) {
  if (auto r = require_voice_window(window); !r) return fail(r.error());
  auto& recorder = app.state<RuntimeAppVoiceRecorder>();
  const auto before = recorder.request_cancel();
  if (!before) return std::string(kNothingRunning);
  // A recording in progress ends at once rather than at the user's next key press.
  (void)recorder.request_app_voice_recording_stop();
  // A repeated cancel gets the same answer as no run, and neither the notice nor the hiding
  // happens twice.
  if (*before) return std::string(kNothingRunning);
  emit_hub_notice(app, std::string(kVoiceCancelled), "idle");
  hide_if_present(app, "main");
  return std::string(kVoiceCancelled);
}

}  // namespace tw::voice
