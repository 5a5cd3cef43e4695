#pragma once
// One dictation run from the key press to the pasted text: permission, the user's voice settings,
// the model choice, the recording (with a realtime recogniser fed while the user speaks, or the
// sidecar's transcription afterwards), the polish of a dictation, the history item, and the paste
// into the application in front or the result window. The run blocks the thread that calls it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/app_audio/app_audio.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/platform/desktop_input.hpp"
#include "desktop/private_models/private_models.hpp"
#include "desktop/realtime_asr/realtime_asr.hpp"
#include "desktop/sidecar/sidecar.hpp"
#include "desktop/voice/detail/feedback.hpp"
#include "desktop/voice/detail/paste.hpp"
#include "desktop/voice/detail/shortcuts.hpp"

namespace tw::voice {

inline constexpr std::string_view kPolishModeRefused = "文本润色快捷键不需要录音，请使用选中文本润色流程。";
inline constexpr std::string_view kUnknownVoiceMode = "未知语音输入模式。";
inline constexpr std::string_view kMicrophoneMissing =
    "Tidewell 没有麦克风权限，请在 macOS 系统设置中允许 Tidewell 使用麦克风。";
inline constexpr std::string_view kNoModelSuffix = "没有可用模型，请在模型管理中添加并启用对应能力。";
inline constexpr std::string_view kRecordingTooLarge = "录音文件超过 96MB，请缩短单次语音输入。";
inline constexpr std::string_view kSilentMicrophone =
    "Tidewell 已开始录音，但麦克风几乎没有收到声音。请确认系统输入设备、麦克风音量和当前麦克风开关后重试。";
inline constexpr std::string_view kSpeechNotRecognised = "没有识别到有效语音内容，请靠近麦克风后重试。";
inline constexpr std::string_view kEmptyVoiceOutput = "语音处理结果为空，请调整模型配置后重试。";
inline constexpr std::string_view kEmptyPolishReason = "AI 润色返回为空";
inline constexpr std::string_view kAsrCompleted = "语音转文字已完成。";
inline constexpr std::string_view kPolishCompleted = "语音润色已完成。";
inline constexpr std::string_view kNoDesktopInput = "没有可用的桌面输入会话，无法自动粘贴。";

inline constexpr std::uint64_t kMaxRecordingBytes = 100663296;
inline constexpr std::uint64_t kMinRecordingMs = 800;

// What the shell lends the voice input (voice/ never includes shell/): each is called with the
// application the run belongs to.
struct VoiceShellHooks {
  // Trimmed; the application's own names become empty.
  std::function<std::string(std::string_view)> normalize_target_app_name;
  std::function<Status(const framework::AppHandle&, std::string_view text, std::string_view reason,
                       bool requires_accessibility)>
      show_result_window;
  std::function<void(const framework::AppHandle&, const std::string& view)> present_hub_view;
  std::function<void(const framework::AppHandle&, const std::string& event, const std::string& payload)> emit_hub_event;
  std::function<Status(const framework::AppHandle&, const std::string& label, bool always_on_top)> present_window;
  // Starts a detached thread the way the shell starts its own; false when none could be had.
  std::function<bool(std::function<void()> body)> start_thread;
};

// Records until the stop signal or the time limit.
using VoiceRecorderFn = std::function<Result<app_audio::AppAudioRecord>(
    const app_audio::AppAudioStopSignal& stop, app_audio::AppAudioLevelCallback level,
    app_audio::AppAudioReadyCallback ready, app_audio::AppAudioPcmCallback pcm)>;

// The microphone of `audio`, up to the longest recording a run takes.
VoiceRecorderFn microphone_recorder(app_audio::AppAudioEnvironment audio);

// Everything a run and its triggers use of the machine and of the shell, built once at start-up.
struct VoiceRunServices {
  VoicePlatform platform;
  // The shell's is the sound server's microphone.
  VoiceRecorderFn record = microphone_recorder({});
  // The application in front, the clipboard and the keyboard (empty without a display).
  platform::DesktopInput input;
  const Clock* clock = &system_clock();
  // The sidecar the model calls go to, as the shell starts it.
  sidecar::SidecarSettings sidecar;
  // Which process is the desktop's own running sidecar (the shell asks `RuntimeSidecar`): the
  // calls go to the port only while that process holds it. None: no call is ever sent.
  std::function<std::optional<pid_t>(const framework::AppHandle&)> own_sidecar;
  // The private models' key store and probe settings, as the shell's model commands use them.
  private_models::PrivateModelServices private_models;
  realtime_asr::RealtimeAsrSettings realtime;
  VoiceShellHooks shell;
  // The state the triggers and the run share with the shell's commands, which the shell registers
  // with the application as these same objects. Without one there is nothing to share: no debounce,
  // the default shortcuts and no bound applications, no focus kept for the paste.
  std::shared_ptr<RuntimeShortcuts> shortcuts;
  std::shared_ptr<RuntimeVoiceShortcutDebounce> debounce;
  std::shared_ptr<RuntimePasteFocusTarget> paste_focus;
  // The listen-only key monitor of the display; none without a display.
  std::shared_ptr<platform::KeyMonitor> key_monitor;
  // Set by the shell's orderly end: the Ctrl-only monitor then stops retrying.
  std::shared_ptr<std::atomic<bool>> key_monitor_stop = std::make_shared<std::atomic<bool>>(false);
  // How long a failed shortcut run keeps its error in the floating window.
  std::chrono::milliseconds failure_display{5000};
};

// What a run does with the speech: transcribe it only, or transcribe and polish it (a dictation).
enum class VoiceRunMode { asr, polish };
// The mode as the response and the diagnostics name it: "asr" or "polish".
std::string_view voice_run_mode_name(VoiceRunMode mode);

struct PublicModelCatalogItem {
  std::string id;
  std::string display_name;
  private_models::PrivateModelCapability capability = private_models::PrivateModelCapability::asr;
  bool enabled = false;
  bool is_default = false;
  bool operator==(const PublicModelCatalogItem&) const = default;
};

struct AppVoicePolishResponse {
  std::string source_text;
  std::string output_text;
  VoiceRunMode mode = VoiceRunMode::polish;
  std::string context_app;
  std::uint64_t audio_duration_ms = 0;
  std::optional<PasteResponse> paste;
  std::string message;
};
OrderedJson to_json(const AppVoicePolishResponse& response);

// The run mode of a mode text, or the refusal.
Result<VoiceRunMode> map_app_voice_mode(std::string_view mode_text);

Result<std::vector<PublicModelCatalogItem>> list_app_voice_public_model_catalog(
    const framework::AppHandle& app, const private_models::PrivateModelServices& models);
// The stored id when it names an enabled model of the capability, else the first enabled default
// one (else the first enabled one), announced to the hub when the stored id was not blank.
Result<std::string> resolve_app_voice_model_selection(const framework::AppHandle& app,
                                                      const std::vector<PublicModelCatalogItem>& items,
                                                      private_models::PrivateModelCapability capability,
                                                      std::string_view stored_id,
                                                      std::string_view label);
std::string format_app_voice_ai_fallback_message(std::string_view reason);

// The speech signal gate on the recording's diagnostics.
bool has_sufficient_speech_signal(const app_audio::AppAudioDiagnostics& d);
// Why a transcript came back empty: a silent microphone, or speech that was not recognised.
std::string_view empty_transcript_text(const app_audio::AppAudioDiagnostics& d);

Result<AppVoicePolishResponse> run_app_voice_polish_core(const framework::AppHandle& app,
                                                         const VoiceRunServices& services, std::string_view mode_text,
                                                         std::string_view target_app);

// An application name as the shell normalises it; without the shell's hook, only trimmed.
std::string normalize_target(const VoiceRunServices& services, std::string_view name);

// The paste's view of the desktop for one run.
PasteEnvironment paste_environment_of(const framework::AppHandle& app, const VoiceRunServices& services);

}  // namespace tw::voice
