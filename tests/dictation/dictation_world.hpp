#pragma once
// The world of a whole dictation, as a user's desktop holds it: a private X server with openbox and
// xcompmgr; one private session bus with a keyring on it (the model keys) and this process as the
// panel's status-notifier watcher (the tray); a private PulseAudio server whose microphone says
// what espeak-ng said; two OpenAI-compatible model endpoints on loopback, one for speech and one
// for text, and a realtime speech provider's stand-in on plain ws:// loopback; the real `tidewell`
// with its windows and its sidecar on the product's ports; and somebody else's program with a GTK
// text field that has the focus. Used by the dictation test and the dictation benchmark.
// Everything started here is ended and reaped with the world.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "sidecar_service/tests/test_upstream.hpp"
#include "tests/fixtures/realtime_asr/provider_stand_in.hpp"
#include "tests/support/field_probe.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/secret_service.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb_display.hpp"
#include "tests/windows_app/windows_app_world.hpp"

namespace tw::testing::dictation {

using Targets = ClipboardTargets;

inline constexpr const char* kSpeechModelName = "dictation-asr-model";
inline constexpr const char* kTextModelName = "dictation-text-model";
inline constexpr const char* kRealtimeModelName = "dictation-realtime-model";
// The realtime model's credential as stored, and the key its provider's stand-in expects.
inline constexpr const char* kRealtimeApiKey = "sk-dictation-realtime";
// What the other program is called once the product normalises its name.
inline constexpr const char* kFieldApp = "Fieldprobe";

struct DictationWorldOptions {
  std::filesystem::path tidewell;
  std::filesystem::path text_field;
  // UBSan's suppression file for the window libraries' own faults, if any.
  std::string ubsan_suppressions;
  // What the microphone hears (espeak-ng's English voice).
  std::string sentence = "Tomorrow at ten we meet in the small room and talk about the plan.";
};

class DictationWorld {
 public:
  // Everything up to the first shortcut press: tidewell runs with its tray registered, its
  // sidecar answers /health, both models are in its catalog and the field has the focus.
  static Result<std::unique_ptr<DictationWorld>> start(const DictationWorldOptions& options);
  ~DictationWorld();
  DictationWorld(const DictationWorld&) = delete;
  DictationWorld& operator=(const DictationWorld&) = delete;

  windows_app::XScreen& x() { return *x_; }
  windows_app::TrayWatcher& watcher() { return *watcher_; }
  const windows_app::TrayWatcher::Item& tray() const { return tray_; }
  PulseServer& pulse() { return *pulse_; }
  sidecar_service::testing::TestUpstream& speech() { return *speech_; }
  sidecar_service::testing::TestUpstream& text() { return *text_; }
  // Alibaba Cloud's realtime recogniser on ws://127.0.0.1, behind the third speech model (not the
  // default one: a run uses it only once it is the chosen speech model).
  realtime_asr::ProviderStandIn& realtime() { return *realtime_; }
  windows_app::DesktopRun& app() { return *app_; }
  FieldProbe& field() { return *field_; }
  const std::string& display() const { return display_->display(); }
  // The application's data folder (its config document, its logs).
  std::filesystem::path data_dir() const;
  const std::string& speech_model_id() const { return speech_model_id_; }
  const std::string& text_model_id() const { return text_model_id_; }
  const std::string& realtime_model_id() const { return realtime_model_id_; }
  // Makes `id` the chosen speech model of the next run, as the model picker stores it
  // ("asrModelId" of "tidewell.voicePolish.v1" in the config document).
  Status choose_speech_model(const std::string& id);

  // The spoken sentence as the microphone's raw PCM (48 kHz, two channels, s16le), and as the
  // mono WAV the capture makes of it.
  const std::string& speech_pcm() const { return speech_pcm_; }
  std::string speech_wav_mono() const;
  std::chrono::milliseconds speech_duration() const;

  // One key combination as xdotool types it ("ctrl+p").
  Status press(const std::string& combo);
  // A left click at a point of the screen (root coordinates), as xdotool moves and clicks.
  Status click(int x, int y);
  // Gives the field's window the focus and waits until the window manager says it has it.
  Status focus_field();
  bool field_has_focus();

  // The application's window shown as `label` ("main", "result"), if X knows it.
  std::optional<windows_app::TopLevel> window(const std::string& label);

  // The lines of "shortcut-diagnostics.log" without their time stamps.
  std::vector<std::string> diagnostics() const;
  // The same lines with their time stamps (milliseconds since the epoch).
  std::vector<std::pair<std::int64_t, std::string>> timed_diagnostics() const;
  // Waits (serving the bus meanwhile) until a line from index `from` on starts with `prefix`; the
  // line, or nothing.
  std::optional<std::string> wait_for_diagnostic(const std::string& prefix, std::size_t from,
                                                 std::chrono::milliseconds limit);
  // "tidewell.voicePolish.v1" of the local config document, or null when missing.
  Json voice_polish_state() const;
  // The tray's dictation history submenu as a panel draws it, one line per entry.
  std::vector<std::string> tray_history();

 private:
  DictationWorld() = default;
  Status start_all(const DictationWorldOptions& options);

  ProductPortsLock ports_;
  TempDir dir_;
  std::unique_ptr<XvfbDisplay> display_;
  std::unique_ptr<SecretService> secrets_;
  std::unique_ptr<windows_app::TrayWatcher> watcher_;
  std::unique_ptr<windows_app::XScreen> x_;
  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<ScopedEnv> pulse_env_;
  std::unique_ptr<sidecar_service::testing::TestUpstream> speech_;
  std::unique_ptr<sidecar_service::testing::TestUpstream> text_;
  std::unique_ptr<realtime_asr::ProviderStandIn> realtime_;
  std::unique_ptr<FieldProbe> field_;
  std::unique_ptr<windows_app::DesktopRun> app_;
  windows_app::TrayWatcher::Item tray_;
  std::string speech_model_id_;
  std::string text_model_id_;
  std::string realtime_model_id_;
  std::string speech_pcm_;
};

// Which of the floating bar's looks a picture of window `main` shows, by its colours: "recording"
// (the green ring), "busy" (amber), "error" (red) or "plain".
std::string floating_look(const windows_app::Image& shot);

}  // namespace tw::testing::dictation
