#pragma once
// The front door of voice input: a pressed global shortcut opens the application bound to it or
// names a voice mode; a mode is debounced per mode, sends text polishing to the hub, stops the run
// in progress, or starts a dictation run on a thread of its own. Also the long-lived Ctrl-only key
// monitor and the UI command that runs a dictation for a window.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/voice/detail/pipeline.hpp"

namespace tw::voice {

inline constexpr std::string_view kBoundAppInvalid = "目标 APP 不存在或不是有效的 .app 应用";
inline constexpr std::string_view kBoundAppOpenFailed = "打开 APP 失败：";
inline constexpr std::string_view kVoiceTaskAborted = "执行 App 语音任务失败：";
inline constexpr auto kVoiceTriggerDebounce = std::chrono::milliseconds(800);

struct VoiceTriggerContext {
  std::string target_app;
  bool show_floating_window = false;
  bool own_app_in_front = false;
  bool operator==(const VoiceTriggerContext&) const = default;
};

VoiceTriggerContext resolve_voice_trigger_context(std::string_view frontmost_app);

// Opens a bound application: an existing path whose extension is exactly "app", handed to the
// program runner's "open" without waiting.
Status open_bound_application(platform::ProgramRunner& programs, std::string_view app_path);

// The services are shared with the run thread, which may outlive the caller's frame.
void trigger_voice_shortcut(const framework::AppHandle& app, const std::shared_ptr<const VoiceRunServices>& services,
                            const std::string& shortcut_text);
void trigger_voice_mode(const framework::AppHandle& app, const std::shared_ptr<const VoiceRunServices>& services,
                        const std::string& mode);

// What the shortcut run does with its outcome: a failure stays in the floating window for the
// display time, then `main` is hidden.
void finish_voice_shortcut_run(const framework::AppHandle& app, const VoiceRunServices& services,
                               const Result<AppVoicePolishResponse>& outcome);

// The command body (window `main` or `hub`), on the calling thread: the response, or the text the
// failure record gives.
Result<AppVoicePolishResponse> run_app_voice_polish_for_window(const framework::AppHandle& app,
                                                               const VoiceRunServices& services,
                                                               std::string_view mode, std::string_view target_app);

// The Ctrl-only monitor on a thread of its own for the rest of the process, when the display offers
// a key monitor; nothing otherwise.
void start_macos_ctrl_only_shortcut_monitor(const framework::AppHandle& app,
                                            std::shared_ptr<const VoiceRunServices> services);

}  // namespace tw::voice
