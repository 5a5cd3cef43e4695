/*
 * Carries what happens in a voice run to the user and the log: events for the `main` window,
 * notices for the hub, the start and stop sounds, the mute of the system output and the diagnostic
 * lines. Once audio arrives, on_app_voice_audio_ready mutes the output and keeps the earlier mute
 * state in the run's MuteRecord; restore_app_voice_system_output takes that state out and sets it
 * again. Sound and mute failures inside a run end as log lines and let it go on, while the command
 * paths return them as errors.
 */
#include "desktop/voice/detail/feedback.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/sidecar/sidecar.hpp"
#include "common/unique_fd.hpp"
#include "desktop/voice/detail/detail_text.hpp"
#include "desktop/voice/detail/recorder.hpp"

namespace tw::voice {

namespace {

// A missing window and a failed emit are both ignored, so callers can report progress without a
// result to check.
void emit_to_main(const framework::AppHandle& app, const std::string& event, const OrderedJson& payload) {
  if (!app.backend().has_window("main")) return;
  (void)app.emit_to("main", event, payload);
}

// The settings member as a JSON value when the document reads and holds it.
std::optional<Json> voice_setting(const Result<app_core::LocalConfigDocument>& doc, std::string_view member) {
  // An unreadable document and a missing member give the same empty answer, which leaves each
  // caller on its default: sounds on, muting off.
  if (!doc) return std::nullopt;
  const Json* settings = find_member(doc->items, app_core::kSettingsKey);
  if (settings == nullptr || !settings->is_object()) return std::nullopt;
  const Json* value = find_member(*settings, member);
  if (value == nullptr) return std::nullopt;
  // Returned as a copy, because the pointer leads into the caller's document.
  return *value;
}

void play_interaction_sound_with(const framework::AppHandle& app, const VoicePlatform& platform, std::string_view kind,
                                 const Result<app_core::LocalConfigDocument>& config) {
  // Only the boolean false silences the sound; a missing member or the text "false" leaves it on.
  if (auto v = voice_setting(config, "interactionSounds"); v && v->is_boolean() && !v->get<bool>()) return;
  if (auto r = play_native_interaction_sound_core(platform, kind); !r) {
    append_shortcut_diagnostic(app, "voice interaction sound failed kind=" + std::string(kind) + " " +
                                        cut_detail(r.error().text));
  }
}

}  // namespace

// Bounds an error text to 500 characters: of 600, the last 100 are dropped.
std::string cut_detail(std::string_view detail) { return std::string(text::take_chars(detail, 500)); }

void emit_floating_voice_state(const framework::AppHandle& app, std::string_view phase, std::string_view message) {
  emit_to_main(app, "floating-voice-state", OrderedJson{{"phase", std::string(phase)}, {"message", std::string(message)}});
}

void emit_floating_voice_nudge(const framework::AppHandle& app) { emit_to_main(app, "floating-voice-nudge", OrderedJson()); }

void emit_floating_voice_level(const framework::AppHandle& app, double rms, double peak) {
  // NaN needs its own branch because std::clamp would hand it back unchanged; otherwise -1 becomes
  // 0 and 3 becomes 1.
  auto unit = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
  emit_to_main(app, "floating-voice-level", OrderedJson{{"rmsLevel", unit(rms)}, {"peakLevel", unit(peak)}});
}

void emit_hub_notice(const framework::AppHandle& app, std::string message, std::string_view state) {
  sidecar::default_hub_notice(app, message, state);
}

void hide_transient_voice_windows(const framework::AppHandle& app) {
  for (const char* label : {"main", "result"}) hide_if_present(app, label);
}

void hide_if_present(const framework::AppHandle& app, const char* label) {
  if (app.backend().has_window(label)) (void)app.backend().hide_window(label);
}

// The value goes in unquoted and at full length; long error texts belong in detail(), which cuts
// them.
DiagnosticLine& DiagnosticLine::add(std::string_view key, std::string_view value) {
  text_ += ' ';
  text_ += key;
  text_ += '=';
  text_ += value;
  return *this;
}

DiagnosticLine& DiagnosticLine::add(std::string_view key, bool value) { return add(key, value ? "true" : "false"); }

DiagnosticLine& DiagnosticLine::add(std::string_view key, std::uint64_t value) {
  return add(key, std::string_view(std::to_string(value)));
}

// 196.6 with two decimals is written as 196.60; snprintf ends a longer number after 63 characters.
DiagnosticLine& DiagnosticLine::add_fixed(std::string_view key, double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return add(key, std::string_view(buf));
}

DiagnosticLine& DiagnosticLine::detail(std::string_view error) {
  text_ += ' ';
  text_ += cut_detail(error);
  return *this;
}

// Each failure on the way drops the entry silently, so logging can't break the run that reports
// something.
void append_shortcut_diagnostic(const framework::AppHandle& app, std::string_view entry) {
  auto dir = app.app_data_dir();
  if (!dir) return;
  // Diagnostics stay the user's own and are never written through a planted link.
  if (!files::ensure_private_dirs(*dir, "logs")) return;
  auto opened = files::open_private_log(*dir / "logs" / kDiagnosticLogName);
  if (!opened) return;
  const UniqueFd fd = std::move(*opened);
  // The line is built whole and handed to a single write, so that entries from several threads
  // don't mix within a line.
  std::string line = std::to_string(time::now_epoch_millis());
  line += ' ';
  line += entry;
  line += '\n';
  (void)!::write(fd.get(), line.data(), line.size());
}

// Only the exact text "stop" selects the stop sound; other kinds, "STOP" and the empty one
// included, play the start sound. How the player ends is not looked at.
Status play_native_interaction_sound_core(const VoicePlatform& platform, std::string_view kind) {
  platform::ProgramRequest request;
  request.program = platform.sounds.player;
  request.args = {kind == "stop" ? platform.sounds.stop_sound : platform.sounds.start_sound};
  request.time_limit = platform.sounds.time_limit;
  if (!platform.programs) return fail(std::string(kSoundFailedPrefix) + "no program runner");
  if (auto r = platform.programs->start_detached(request); !r) return fail(std::string(kSoundFailedPrefix) + r.error().text);
  return {};
}

void play_app_voice_interaction_sound(const framework::AppHandle& app, const VoicePlatform& platform,
                                      std::string_view kind) {
  play_interaction_sound_with(app, platform, kind, app_core::read_local_config_document(app));
}

// The state is read before it is changed, because the answer is what a caller needs to go back;
// when the read fails, the output is left untouched.
Result<bool> set_system_output_muted_core(platform::SoundServer& sound, bool muted) {
  auto previous = sound.output_muted();
  if (!previous) return fail(previous.error());
  if (auto r = sound.set_output_muted(muted); !r) return fail(r.error());
  return *previous;
}

Result<bool> set_system_output_muted(const VoicePlatform& platform, std::string_view window, bool muted) {
  if (auto w = app_core::require_hub(window); !w) return fail(w.error());
  if (!platform.sound) return fail("没有可用的声音服务");
  return set_system_output_muted_core(*platform.sound, muted);
}

void on_app_voice_audio_ready(const framework::AppHandle& app, const VoicePlatform& platform, MuteRecord& record) {
  append_shortcut_diagnostic(app, "voice audio first frame ready");
  // This runs on the capture's thread: the settings are read once for both the sound and the mute.
  const auto config = app_core::read_local_config_document(app);
  play_interaction_sound_with(app, platform, "start", config);
  if (auto v = voice_setting(config, "muteWhileDictating"); v && v->is_boolean() && v->get<bool>()) {
    // The lock is held across the sound server calls, so a restore can't slip in between the mute
    // and its record. A record that already holds a state is left alone: a second query would
    // answer "muted" and the restore would then keep the output silent.
    auto lock = record.previous.lock();
    if (!lock) {
      append_shortcut_diagnostic(app, "voice mute skipped because state lock is poisoned");
    } else if (!**lock) {
      auto previous = platform.sound ? set_system_output_muted_core(*platform.sound, true)
                                     : Result<bool>(fail("没有可用的声音服务"));
      if (previous) {
        **lock = *previous;
        append_shortcut_diagnostic(app, "voice system output muted during recording");
      } else {
        append_shortcut_diagnostic(app, "voice system mute failed " + cut_detail(previous.error().text));
      }
    }
  }
  // Sent on every path, including a failed mute or a poisoned record.
  emit_floating_voice_state(app, "recording", kRecordingMessage);
}

void restore_app_voice_system_output(const framework::AppHandle& app, const VoicePlatform& platform,
                                     MuteRecord& record) {
  std::optional<bool> previous;
  {
    auto lock = record.previous.lock();
    if (!lock) {
      append_shortcut_diagnostic(app, "voice mute restore skipped because state lock is poisoned");
      return;
    }
    // Emptying the record makes the restore happen at most once per mute: a later call finds
    // nothing and returns. It also means that a failed restore isn't tried again.
    previous = std::exchange(**lock, std::nullopt);
  }
  if (!previous || !platform.sound) return;
  if (auto r = set_system_output_muted_core(*platform.sound, *previous); !r) {
    append_shortcut_diagnostic(app, "voice system mute restore failed " + cut_detail(r.error().text));
  }
}

// The error's own text goes to the diagnostic log alone; record_desktop_error receives just a code
// and the operation.
Error record_app_voice_pipeline_failure(const framework::AppHandle& app, app_core::DesktopOperation operation,
                                        const Error& error) {
  append_shortcut_diagnostic(app, "voice pipeline failed context=" + std::string(app_core::operation_name(operation)) +
                                      " error=" + cut_detail(error.text));
  // Soft endings are recognised by their code and never by their words, and go back to the caller
  // unchanged.
  if (error.has_code(kVoiceCancelledCode) || error.has_code(kVoiceTooShortCode) || error.has_code(kVoiceNoSpeechCode)) {
    return error;
  }
  return app_core::record_desktop_error(app, app_core::DesktopErrorCode::APP_VOICE_PIPELINE_FAILED, operation);
}

}  // namespace tw::voice
