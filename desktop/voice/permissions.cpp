/*
 * Answers permission questions from what the platform services report: an input source stands for
 * microphone access, and the input access status covers the other two. The request functions that
 * take a window check it first, while the plain bool helpers skip that check and turn failures
 * into false. Opening a settings pane ends, once the window is accepted, in a failure text for
 * each of the three panes.
 */
#include "desktop/voice/detail/permissions.hpp"

#include "desktop/app_core/app_core.hpp"
#include "desktop/voice/detail/recorder.hpp"

namespace tw::voice {

namespace {

// What the system answers where it has no privacy pane of that kind.
constexpr std::string_view kNoSuchPane = "本系统没有对应的隐私设置面板";

// Without an input access service the result is a success holding a default-constructed status,
// not an error.
Result<platform::InputAccessStatus> input_status(const VoicePlatform& platform) {
  if (!platform.input_access) return platform::InputAccessStatus{};
  return platform.input_access->query();
}

}  // namespace

// An absent sound service and a failed query give the same error. A successful false means that
// the query worked and found no input source.
Result<bool> request_microphone_access_platform(const VoicePlatform& platform) {
  if (!platform.sound) return fail(kNoAudioMediaType);
  auto source = platform.sound->has_input_source();
  if (!source) return fail(kNoAudioMediaType);
  return *source;
}

Result<bool> request_microphone_access(const VoicePlatform& platform, std::string_view window) {
  if (auto r = require_voice_window(window); !r) return fail(r.error());
  return request_microphone_access_platform(platform);
}

Result<bool> request_input_monitoring_access(const VoicePlatform& platform, std::string_view window) {
  if (auto r = require_voice_window(window); !r) return fail(r.error());
  // There is nothing to request: the answer is what the display server offers.
  auto status = input_status(platform);
  // A failed query becomes false, so a refused window is the one error this function returns.
  return status && status->input_monitoring_trusted();
}

bool microphone_authorized(const VoicePlatform& platform) {
  auto r = request_microphone_access_platform(platform);
  return r && *r;
}

bool accessibility_trusted(const VoicePlatform& platform) {
  auto status = input_status(platform);
  return status && status->accessibility_trusted();
}

bool input_monitoring_trusted(const VoicePlatform& platform) {
  auto status = input_status(platform);
  return status && status->input_monitoring_trusted();
}

Status open_settings_pane(std::string_view window, SettingsPane pane) {
  // The result window opens the Accessibility pane from its own button.
  auto allowed = pane == SettingsPane::accessibility ? app_core::require_retry_window(window) : app_core::require_hub(window);
  if (!allowed) return allowed;
  switch (pane) {
    case SettingsPane::microphone:
      return fail("打开麦克风设置失败：" + std::string(kNoSuchPane));
    case SettingsPane::accessibility:
      return fail("打开辅助功能设置失败：" + std::string(kNoSuchPane));
    case SettingsPane::input_monitoring:
      return fail("打开输入监控设置失败：" + std::string(kNoSuchPane));
  }
  return {};
}

}  // namespace tw::voice
