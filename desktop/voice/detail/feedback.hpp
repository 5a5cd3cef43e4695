#pragma once
// How a dictation run talks to the user: events for the floating bar in `main`, notices for the
// hub, the start and stop sounds, muting of the output while the user speaks, the record of a
// failed run in the desktop error log, and the plain diagnostic log. None of these can fail a run:
// each drops its own failures or only writes them to the diagnostic log.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/platform/input_access.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/platform/sound.hpp"
#include "desktop/voice/detail/polish_state.hpp"

namespace tw::voice {

inline constexpr std::string_view kDiagnosticLogName = "shortcut-diagnostics.log";
inline constexpr std::string_view kRecordingMessage = "正在录音，再按一次快捷键停止。";
inline constexpr std::string_view kSoundFailedPrefix = "播放交互提示音失败：";
inline constexpr std::string_view kTooShortRecording = "录音太短了，请说完一句话后再停止。";
inline constexpr std::string_view kNoSpeechDetected = "没有检测到有效语音，本次不会转文字。";

// The two sounds: the freedesktop sound theme's short device pair, played by the sound server's
// own player.
struct VoiceSoundSettings {
  std::string player = "/usr/bin/paplay";
  std::string start_sound = "/usr/share/sounds/freedesktop/stereo/device-added.oga";
  std::string stop_sound = "/usr/share/sounds/freedesktop/stereo/device-removed.oga";
  std::chrono::milliseconds time_limit{10000};
};

// What the voice input uses of the machine: a value built once at start-up and handed to the calls
// that need it.
struct VoicePlatform {
  std::shared_ptr<platform::ProgramRunner> programs;
  std::shared_ptr<platform::SoundServer> sound;
  std::shared_ptr<platform::InputAccess> input_access;
  VoiceSoundSettings sounds;
  // The tray's copy of the newest dictations, refreshed after each save.
  DictationTraySync dictation_tray;
};

// ---- events and notices ----------------------------------------------------------------------

void emit_floating_voice_state(const framework::AppHandle& app, std::string_view phase, std::string_view message);
void emit_floating_voice_nudge(const framework::AppHandle& app);
// Each level limited to 0..1 first.
void emit_floating_voice_level(const framework::AppHandle& app, double rms, double peak);
// "hub-show-notice" to `hub` alone, 180 ms later, from a short-lived thread.
void emit_hub_notice(const framework::AppHandle& app, std::string message, std::string_view state);
void hide_transient_voice_windows(const framework::AppHandle& app);
// A window that is not there, or does not hide, is no failure of the voice input.
void hide_if_present(const framework::AppHandle& app, const char* label);

// ---- the diagnostic log ----------------------------------------------------------------------

// One entry: a fixed English text, then " key=value" per value.
class DiagnosticLine {
 public:
  explicit DiagnosticLine(std::string_view text) : text_(text) {}
  DiagnosticLine& add(std::string_view key, std::string_view value);
  DiagnosticLine& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
  DiagnosticLine& add(std::string_view key, bool value);
  DiagnosticLine& add(std::string_view key, std::uint64_t value);
  // The value with a fixed number of decimals.
  DiagnosticLine& add_fixed(std::string_view key, double value, int decimals);
  // The value without a key, after one space; an error detail is cut to 500 characters.
  DiagnosticLine& detail(std::string_view error);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Appends "<epoch ms> <text>\n" with one write; every failure is dropped.
void append_shortcut_diagnostic(const framework::AppHandle& app, std::string_view text);
inline void append_shortcut_diagnostic(const framework::AppHandle& app, const DiagnosticLine& line) {
  append_shortcut_diagnostic(app, line.text());
}

// ---- sounds ----------------------------------------------------------------------------------

// Starts the player with the kind's file and does not wait: "stop" is the stop sound, every other
// kind the start sound.
Status play_native_interaction_sound_core(const VoicePlatform& platform, std::string_view kind);
// The same unless the settings silence the sounds; a failure goes to the diagnostic log.
void play_app_voice_interaction_sound(const framework::AppHandle& app, const VoicePlatform& platform,
                                      std::string_view kind);

// ---- muting the output -----------------------------------------------------------------------

// The output's mute state before the change.
Result<bool> set_system_output_muted_core(platform::SoundServer& sound, bool muted);
// The command (window `hub` only).
Result<bool> set_system_output_muted(const VoicePlatform& platform, std::string_view window, bool muted);

// Present: this run muted the output, and the value is the state it had before.
struct MuteRecord {
  Guarded<std::optional<bool>> previous;
};

// The moment the user may start speaking (called once by the capture): the start sound, the mute
// when the settings ask for it, and the recording state in the floating bar.
void on_app_voice_audio_ready(const framework::AppHandle& app, const VoicePlatform& platform, MuteRecord& record);
// Puts back the state the output had before this run muted it; empties the record.
void restore_app_voice_system_output(const framework::AppHandle& app, const VoicePlatform& platform,
                                     MuteRecord& record);

// Restores the output when the run leaves its scope by any way, an exception included; the run's
// own restore right after recording empties the record, so this one then does nothing.
class SystemOutputRestoreGuard {
 public:
  SystemOutputRestoreGuard(framework::AppHandle app, const VoicePlatform& platform, MuteRecord& record)
      : app_(std::move(app)), platform_(&platform), record_(&record) {}
  SystemOutputRestoreGuard(const SystemOutputRestoreGuard&) = delete;
  SystemOutputRestoreGuard& operator=(const SystemOutputRestoreGuard&) = delete;
  ~SystemOutputRestoreGuard() { restore_app_voice_system_output(app_, *platform_, *record_); }

 private:
  framework::AppHandle app_;
  const VoicePlatform* platform_;
  MuteRecord* record_;
};

// ---- failure records -------------------------------------------------------------------------

// The text to show for a failed run: the three soft endings come back unchanged and unrecorded,
// every other failure is recorded with APP_VOICE_PIPELINE_FAILED and answered with the sink's text.
Error record_app_voice_pipeline_failure(const framework::AppHandle& app, app_core::DesktopOperation operation,
                                        const Error& error);

}  // namespace tw::voice
