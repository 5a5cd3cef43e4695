/*
 * Turns a pressed shortcut into either opening a bound application or a voice run, and shows how a
 * failed run ended. trigger_voice_shortcut looks the text up in the runtime profile and passes a
 * mode to trigger_voice_mode, which drops repeats, stops a recording in progress or starts a run
 * on its own thread, where finish_voice_shortcut_run then handles the outcome. The ctrl-only
 * monitor enters at trigger_voice_mode from another thread. Debounce, profile and paste target are
 * therefore shared through locks.
 */
#include "desktop/voice/detail/triggers.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/text.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/voice/detail/ctrl_monitor.hpp"
#include "desktop/voice/detail/detail_text.hpp"
#include "desktop/voice/detail/permissions.hpp"
#include "desktop/voice/detail/recorder.hpp"
#include "desktop/voice/detail/shortcuts.hpp"

namespace tw::voice {

namespace {

namespace fs = std::filesystem;
using framework::AppHandle;
using Services = std::shared_ptr<const VoiceRunServices>;

// A failed query counts as hidden, so the trigger then takes a new focus snapshot and handles the
// window itself.
bool main_is_visible(const AppHandle& app) {
  if (!app.backend().has_window("main")) return false;
  auto visible = app.backend().is_visible("main");
  return visible && *visible;
}

// Where the user's input is now, for the paste to click back into if the focus is lost meanwhile.
std::optional<PasteFocusTarget> focus_snapshot(const VoiceRunServices& s, const std::string& target) {
  if (target.empty() || !s.input.front) return std::nullopt;
  const auto focus = s.input.front->focus();
  if (!focus.editable) return std::nullopt;
  const auto point = s.input.front->focus_point();
  if (!point) return std::nullopt;
  return PasteFocusTarget{normalize_target(s, target), focus.summary, *point};
}

// True when the trigger is dropped as a repeat of the last accepted one.
bool debounced(const VoiceRunServices& s, const std::string& mode) {
  if (!s.debounce) return false;
  auto lock = s.debounce->last.lock();
  if (!lock) return false;
  const auto now = s.clock->now();
  auto& last = **lock;
  // The comparison is strict, and a dropped press leaves last untouched: with 800 ms, presses at
  // 0, 500 and 900 are accepted, dropped and accepted, since 900 is measured from 0. One entry
  // serves all modes, so another mode in between makes the first acceptable again. Check and
  // update share one lock, or two threads could both pass.
  if (last && last->mode == mode && now - last->at < kVoiceTriggerDebounce) return true;
  last = RuntimeVoiceShortcutDebounce::Last{mode, now};
  return false;
}

void run_shortcut_thread(const AppHandle& app, const Services& services, const std::string& mode,
                         const std::string& target) {
  // Captured by value, since the body can outlive this call and its reference parameters.
  auto body = [app, services, mode, target] {
    auto outcome = run_app_voice_polish_core(app, *services, mode, target);
    finish_voice_shortcut_run(app, *services, outcome);
  };
  const bool started = services->shell.start_thread && services->shell.start_thread(body);
  if (!started) {
    // No thread, no run: the user sees it end rather than a floating window that never moves.
    append_shortcut_diagnostic(app, "voice pipeline thread start failed");
    hide_if_present(app, "main");
  }
}

}  // namespace

VoiceTriggerContext resolve_voice_trigger_context(std::string_view frontmost_app) {
  // The shell's normalisation and this one agree: trimmed, the application's own names empty.
  const auto trimmed = text::trim(frontmost_app);
  const bool own = trimmed == "Tidewell" || trimmed == "Tarvik" || trimmed == "tarvik";
  if (!trimmed.empty() && !own) return VoiceTriggerContext{std::string(trimmed), true, false};
  // An unknown front application, seen as an empty name, still gets the floating window but no
  // target; the application's own names get neither. The names are compared with case, so TIDEWELL
  // would count as foreign.
  return VoiceTriggerContext{"", !own, own};
}

Status open_bound_application(platform::ProgramRunner& programs, std::string_view app_path) {
  const fs::path path{std::string(text::trim(app_path))};
  std::error_code ec;
  const bool readable = fs::exists(path, ec) && !ec;
  // The ending is compared with case, so Notes.APP is refused. So is a path with a trailing slash,
  // as it has no file name and hence no extension.
  if (path.extension() != ".app" || !readable) return fail(kBoundAppInvalid);
  // An absolute path is never read as an option of the opener.
  platform::ProgramRequest request;
  request.program = "open";
  request.args = {fs::absolute(path, ec).string()};
  request.time_limit = std::chrono::seconds(120);
  if (auto r = programs.start_detached(request); !r) return fail(std::string(kBoundAppOpenFailed) + r.error().text);
  return {};
}

void trigger_voice_shortcut(const AppHandle& app, const Services& services, const std::string& shortcut_text) {
  const std::string pressed = normalize_shortcut(shortcut_text);
  RuntimeShortcuts* runtime = services->shortcuts.get();

  std::optional<AppShortcutBinding> binding;
  if (runtime != nullptr) {
    if (auto lock = runtime->profile.lock()) {
      for (const auto& b : (*lock)->app_bindings) {
        if (normalize_shortcut(b.shortcut) == pressed) {
          // Copied so that the profile lock is released before the application is opened. The
          // first match in list order wins.
          binding = b;
          break;
        }
      }
    }
  }
  if (binding) {
    Status opened = services->platform.programs ? open_bound_application(*services->platform.programs, binding->app_path)
                                                : Status(fail(std::string(kBoundAppOpenFailed) + "no program runner"));
    if (!opened) {
      const std::string line =
          "打开快捷键绑定应用失败：" + cut_detail(opened.error().text) + "，目标：" + binding->app_name + "\n";
      std::fputs(line.c_str(), stderr);
    }
    // A bound shortcut is used up here even if the opening failed; it does not fall through to a
    // voice mode with the same keys.
    return;
  }

  ShortcutProfile profile = ShortcutProfile::default_profile();
  if (runtime != nullptr) {
    if (auto lock = runtime->profile.lock()) profile = **lock;
  }
  std::string mode;
  // The order matters if two modes share a shortcut: asr comes before polish and polish before
  // dictate. No match leaves mode empty, which trigger_voice_mode ignores.
  if (pressed == normalize_shortcut(profile.asr)) mode = "asr";
  else if (pressed == normalize_shortcut(profile.polish)) mode = "polish";
  else if (pressed == normalize_shortcut(profile.dictate)) mode = "dictate";
  trigger_voice_mode(app, services, mode);
}

void trigger_voice_mode(const AppHandle& app, const Services& services, const std::string& mode) {
  const VoiceRunServices& s = *services;
  const std::string trimmed(text::trim(mode));
  // Checked before the debounce, so an unmatched shortcut does not replace the last accepted
  // press.
  if (trimmed.empty()) return;

  // This has to come before the stop branch below; otherwise a quick double press would start a
  // recording and end it at once. The trimmed mode is used, so " asr " repeats "asr".
  if (debounced(s, trimmed)) {
    append_shortcut_diagnostic(app, "voice trigger deduplicated " + mode);
    emit_floating_voice_nudge(app);
    return;
  }

  // Handled ahead of the recorder check, so a running recording goes on. The mode is compared
  // untrimmed: " polish " takes the voice path.
  if (mode == "polish") {
    if (s.shell.present_hub_view) s.shell.present_hub_view(app, "textPolish");
    if (s.shell.emit_hub_event) s.shell.emit_hub_event(app, "hub-start-mode", "polish");
    return;
  }

  auto& recorder = app.state<RuntimeAppVoiceRecorder>();
  if (recorder.is_app_voice_running()) {
    // The mode plays no part here: a press of a different voice mode also stops the current
    // recording. A refusal means that the run is past its recording, and the press is then only
    // acknowledged.
    if (recorder.request_app_voice_recording_stop()) {
      append_shortcut_diagnostic(app, "voice recording stop requested " + mode);
      emit_floating_voice_state(app, "stopping", kStoppingRecording);
    } else {
      emit_floating_voice_nudge(app);
      emit_floating_voice_state(app, "processing", kStillProcessing);
    }
    return;
  }

  std::string front;
  if (s.input.front) {
    if (auto name = s.input.front->name()) front = *name;
  }
  const VoiceTriggerContext context = resolve_voice_trigger_context(front);
  const bool main_visible = main_is_visible(app);
  if (!main_visible) {
    // Taken before the windows change below. An empty snapshot is stored too, so the target of an
    // earlier run does not linger; if the floating window is already visible, the earlier target
    // is kept.
    auto snapshot = focus_snapshot(s, context.target_app);
    if (s.paste_focus) {
      if (auto lock = s.paste_focus->target.lock()) **lock = std::move(snapshot);
    }
  }
  hide_if_present(app, "result");
  if (!main_visible) {
    if (context.show_floating_window && s.shell.present_window) {
      (void)s.shell.present_window(app, "main", true);
    } else if (!context.show_floating_window) {
      // Not redundant: main_visible is also false when the visibility query failed.
      hide_if_present(app, "main");
    }
  }
  run_shortcut_thread(app, services, mode, context.target_app);
}

// Blocks its caller for failure_display so that the error can be read before the window is hidden,
// and therefore belongs on the thread of the run. A cancelled run is neither recorded as a failure
// nor kept on display.
void finish_voice_shortcut_run(const AppHandle& app, const VoiceRunServices& s,
                               const Result<AppVoicePolishResponse>& outcome) {
  if (outcome) return;
  const Error& e = outcome.error();
  if (e.has_code(kVoiceCancelledCode)) {
    append_shortcut_diagnostic(app, "voice pipeline cancelled by user");
    emit_hub_notice(app, std::string(kVoiceCancelled), "idle");
    hide_if_present(app, "main");
    return;
  }
  const Error shown = record_app_voice_pipeline_failure(app, app_core::DesktopOperation::app_voice_shortcut, e);
  // These two outcomes keep their own text and the idle state; other failures show the text that
  // came back from recording the error.
  if (e.has_code(kVoiceTooShortCode) || e.has_code(kVoiceNoSpeechCode)) {
    emit_floating_voice_state(app, "error", e.text);
    emit_hub_notice(app, e.text, "idle");
  } else {
    emit_floating_voice_state(app, "error", shown.text);
    emit_hub_notice(app, shown.text, "error");
  }
  s.clock->sleep_for(s.failure_display);
  hide_if_present(app, "main");
}

Result<AppVoicePolishResponse> run_app_voice_polish_for_window(const AppHandle& app, const VoiceRunServices& s,
                                                               std::string_view mode, std::string_view target_app) {
  auto outcome = run_app_voice_polish_core(app, s, mode, target_app);
  // The caller gets the error as recorded, without the floating messages and the wait of a
  // shortcut run.
  if (!outcome) return fail(record_app_voice_pipeline_failure(app, app_core::DesktopOperation::app_voice_ipc, outcome.error()));
  return outcome;
}

void start_macos_ctrl_only_shortcut_monitor(const AppHandle& app, Services services) {
  if (!services || !services->key_monitor) return;
  CtrlOnlyMonitorHooks hooks;
  // Reads the runtime profile at each call instead of keeping a copy, so the monitor gets the one
  // current at that moment.
  hooks.profile = [runtime = services->shortcuts]() -> std::optional<ShortcutProfile> {
    if (!runtime) return std::nullopt;
    auto lock = runtime->profile.lock();
    if (!lock) return std::nullopt;
    return **lock;
  };
  hooks.diagnostic = [app](std::string_view line) { append_shortcut_diagnostic(app, line); };
  hooks.trigger = [app, services](const std::string& mode) {
    // The listener must not wait for the trigger's front-application query.
    const bool started = services->shell.start_thread &&
                         services->shell.start_thread([app, services, mode] { trigger_voice_mode(app, services, mode); });
    if (!started) append_shortcut_diagnostic(app, "ctrl-only trigger thread start failed " + mode);
  };
  hooks.input_monitoring = [services] { return input_monitoring_trusted(services->platform); };
  hooks.report = [app](std::string_view code, const std::string&) {
    const auto desktop_code = code == kCtrlInputMonitoringMissingCode
                                  ? app_core::DesktopErrorCode::MACOS_CTRL_SHORTCUT_INPUT_MONITORING_MISSING
                                  : app_core::DesktopErrorCode::MACOS_CTRL_SHORTCUT_TAP_FAILED;
    const Error shown =
        app_core::record_desktop_error(app, desktop_code, app_core::DesktopOperation::macos_ctrl_only_shortcut_monitor);
    emit_hub_notice(app, shown.text, "error");
  };
  // The monitor runs until the application's orderly end sets its stop flag.
  auto monitor = services->key_monitor;
  const bool started = services->shell.start_thread &&
                       services->shell.start_thread([monitor, hooks = std::move(hooks), services] {
                         // Needs key_monitor_stop to be set whenever key_monitor is. The captured
                         // services keep the clock and the flag alive while the monitor runs.
                         run_ctrl_only_monitor(*monitor, hooks, *services->clock, *services->key_monitor_stop);
                       });
  if (!started) append_shortcut_diagnostic(app, "ctrl-only monitor thread start failed");
}

}  // namespace tw::voice
