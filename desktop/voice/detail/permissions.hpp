#pragma once
// The three permissions the voice input needs. On Linux the microphone is granted when the sound
// server offers an input to record from; posting keys (Accessibility) and listening to them (Input
// Monitoring) are granted when the X server offers the extensions for them. Nothing here prompts:
// Linux has no prompt to show and no settings pane to open.

#include <string_view>

#include "common/result.hpp"
#include "desktop/voice/detail/feedback.hpp"

namespace tw::voice {

inline constexpr std::string_view kNoAudioMediaType = "当前系统没有可用的音频媒体类型。";
inline constexpr std::string_view kMicrophoneAccessAborted = "请求麦克风授权失败：";

// True when a default input exists; an unreachable sound server offers no audio at all.
Result<bool> request_microphone_access_platform(const VoicePlatform& platform);

// The commands (windows `main` and `hub`).
Result<bool> request_microphone_access(const VoicePlatform& platform, std::string_view window);
Result<bool> request_input_monitoring_access(const VoicePlatform& platform, std::string_view window);

// Plain queries for the diagnostics; a failure answers false.
bool microphone_authorized(const VoicePlatform& platform);
bool accessibility_trusted(const VoicePlatform& platform);
bool input_monitoring_trusted(const VoicePlatform& platform);

// The three settings panes (window `hub` only).
enum class SettingsPane { microphone, accessibility, input_monitoring };
Status open_settings_pane(std::string_view window, SettingsPane pane);

}  // namespace tw::voice
