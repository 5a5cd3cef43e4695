/*
 * Carries one voice run from the microphone to the target application: choose the models, record,
 * transcribe, polish if the mode asks for it, save the history, deliver. run_app_voice_polish_core
 * drives these stages in order and stops at the first failed result. They share a bundle of
 * references to the application, services and signals, and pass along an optional realtime
 * session, which the stage that collects it also empties. The cancel signal is read at fixed
 * points, so a cancel takes effect at the next check. Saving comes before delivery, so a failed
 * paste does not cost the user the text.
 */
#include "desktop/voice/detail/pipeline.hpp"

#include <utility>

#include "common/text.hpp"
#include "desktop/private_models/private_models.hpp"
#include "desktop/realtime_asr/realtime_asr.hpp"
#include "desktop/sidecar/sidecar.hpp"
#include "desktop/voice/detail/detail_text.hpp"
#include "desktop/voice/detail/permissions.hpp"
#include "desktop/voice/detail/polish_state.hpp"
#include "desktop/voice/detail/recorder.hpp"
#include "desktop/voice/detail/voice_api.hpp"

namespace tw::voice {

namespace {

using app_audio::AppAudioRecord;
using private_models::PrivateModelCapability;

std::uint64_t chars(std::string_view s) { return text::char_count(s); }

// Returns the line it was given, so a caller can append further fields to the same entry, as
// accept_recording does with the gain values.
DiagnosticLine& signal_values(DiagnosticLine& line, const app_audio::AppAudioDiagnostics& d) {
  return line.add("peak", std::string_view(std::to_string(d.peak)))
      .add_fixed("rms", d.rms, 2)
      .add_fixed("active_ratio", d.active_ratio, 4);
}

// Collects a realtime session whose text is no longer wanted, waiting for its worker.
void discard_session(std::optional<realtime_asr::RealtimeAsrSession>& session) {
  if (!session) return;
  // The session leaves the optional before finish() consumes it, so the caller already sees it as
  // empty. The final text and any error are dropped on purpose.
  auto s = std::move(*session);
  session.reset();
  (void)std::move(s).finish();
}

Status show_result(const framework::AppHandle& app, const VoiceRunServices& s, std::string_view text,
                   std::string_view reason, bool requires_accessibility) {
  // The window hook is optional. Without it the caller gets an error, because the text would
  // otherwise vanish unseen.
  if (!s.shell.show_result_window) return fail("未找到结果窗口");
  return s.shell.show_result_window(app, text, reason, requires_accessibility);
}

}  // namespace

// The returned function owns the audio environment and can outlive this call. Every recording it
// makes is given the same limit, kMaxRecordingMs, besides the stop signal.
VoiceRecorderFn microphone_recorder(app_audio::AppAudioEnvironment audio) {
  return [audio = std::move(audio)](const app_audio::AppAudioStopSignal& stop, app_audio::AppAudioLevelCallback level,
                                    app_audio::AppAudioReadyCallback ready, app_audio::AppAudioPcmCallback pcm) {
    return app_audio::record_microphone_wav_with_pcm_callback(audio, app_audio::kMaxRecordingMs, stop, std::move(level),
                                                              std::move(ready), std::move(pcm));
  };
}

std::string normalize_target(const VoiceRunServices& s, std::string_view name) {
  // The shell's rule replaces the trimming entirely, so blanks are handled by the shell when it
  // supplies one.
  if (s.shell.normalize_target_app_name) return s.shell.normalize_target_app_name(name);
  return std::string(text::trim(name));
}

OrderedJson to_json(const AppVoicePolishResponse& r) {
  return OrderedJson{{"sourceText", r.source_text},
                     {"outputText", r.output_text},
                     {"mode", std::string(voice_run_mode_name(r.mode))},
                     {"contextApp", r.context_app},
                     {"audioDurationMs", r.audio_duration_ms},
                     {"paste", r.paste ? to_json(*r.paste) : OrderedJson(nullptr)},
                     {"message", r.message}};
}

// A run requested as "dictate" is named "polish" here, so this name cannot be passed back to
// map_app_voice_mode, which refuses that word.
std::string_view voice_run_mode_name(VoiceRunMode mode) { return mode == VoiceRunMode::asr ? "asr" : "polish"; }

// Blanks are trimmed but case counts: " asr " is accepted and "ASR" is unknown. An empty mode
// means dictation. The word "polish" gets its own refusal, although the dictation mode is called
// polish internally.
Result<VoiceRunMode> map_app_voice_mode(std::string_view mode_text) {
  const auto m = text::trim(mode_text);
  if (m == "asr") return VoiceRunMode::asr;
  if (m == "dictate" || m.empty()) return VoiceRunMode::polish;
  if (m == "polish") return fail(kPolishModeRefused);
  return fail(kUnknownVoiceMode);
}

Result<std::vector<PublicModelCatalogItem>> list_app_voice_public_model_catalog(
    const framework::AppHandle& app, const private_models::PrivateModelServices& models) {
  // Only these five fields are copied from each record, so nothing else a record holds passes into
  // the catalog handed out here.
  auto records = private_models::private_models_of(app, models).public_catalog();
  if (!records) return fail(records.error());
  std::vector<PublicModelCatalogItem> items;
  items.reserve(records->size());
  for (const auto& r : *records) {
    items.push_back({r.id, r.display_name, r.capability, r.enabled, r.is_default});
  }
  return items;
}

// Picks among enabled models of the capability: the stored id if it is there, else the first
// default, else the first in catalog order. With candidates a, b (default) and c (default) and a
// stored id x, the result is b.
Result<std::string> resolve_app_voice_model_selection(const framework::AppHandle& app,
                                                      const std::vector<PublicModelCatalogItem>& items,
                                                      PrivateModelCapability capability, std::string_view stored_id,
                                                      std::string_view label) {
  // The pointers refer into the caller's list, so they hold only during this call. The chosen id
  // is returned as a copy.
  std::vector<const PublicModelCatalogItem*> candidates;
  for (const auto& item : items)
    if (item.capability == capability && item.enabled) candidates.push_back(&item);
  for (const auto* c : candidates)
    if (c->id == stored_id) return c->id;
  // This has to precede front(), which is undefined on an empty vector.
  if (candidates.empty()) return fail(std::string(label) + std::string(kNoModelSuffix));
  const PublicModelCatalogItem* chosen = candidates.front();
  for (const auto* c : candidates) {
    if (c->is_default) {
      chosen = c;
      break;
    }
  }
  // The notice is for a user whose earlier choice is gone. A blank stored id means that nothing
  // was chosen, so the fallback stays quiet.
  if (!text::trim(stored_id).empty()) {
    emit_hub_notice(app, std::string(label) + "原选择已失效，已回退到“" + chosen->display_name + "”。", "idle");
  }
  return chosen->id;
}

std::string format_app_voice_ai_fallback_message(std::string_view reason) {
  const std::string r(text::trim(reason));
  // Lower-casing serves the English words, so "Request Timed Out" matches "timed out". The Chinese
  // word is looked up in the unchanged text.
  const std::string lower = text::ascii_lower(r);
  if (lower.find("timeout") != std::string::npos || lower.find("timed out") != std::string::npos ||
      lower.find("deadline") != std::string::npos || r.find("超时") != std::string::npos) {
    return "AI 润色超时，本次已展示 ASR 原文并保存到历史记录，可在结果窗口或历史记录中重试。";
  }
  // Timeouts were handled above without quoting the reason. Any other reason that is not blank is
  // appended, and a blank one gets the general sentence below.
  if (!r.empty()) {
    return "AI 润色未完成，本次已展示 ASR 原文并保存到历史记录，可在结果窗口或历史记录中重试。原因：" + r;
  }
  return "AI 润色未产出可用内容，本次已展示 ASR 原文并保存到历史记录，可在结果窗口或历史记录中重试。";
}

// All three limits must hold, and the peak has to exceed its limit: with enough level and
// activity, a peak of 1146 fails and 1147 passes. Failing here stops a batch run but not a
// realtime one.
bool has_sufficient_speech_signal(const app_audio::AppAudioDiagnostics& d) {
  return d.rms >= 196.6 && d.peak > 1146 && d.active_ratio >= 0.008;
}

// Both values must be low to blame the microphone. A peak of 799 with an rms of 79.9 counts as
// silent, while a peak of 800 with the same rms counts as speech that was not recognised.
std::string_view empty_transcript_text(const app_audio::AppAudioDiagnostics& d) {
  return d.peak <= 799 && d.rms < 80.0 ? kSilentMicrophone : kSpeechNotRecognised;
}

PasteEnvironment paste_environment_of(const framework::AppHandle& app, const VoiceRunServices& s) {
  PasteEnvironment env;
  env.input = s.input;
  env.clock = s.clock;
  // The services are held by reference, so they must outlive the environment. The application
  // handle is copied into the other hooks.
  env.normalize_app = [&s](std::string_view name) { return normalize_target(s, name); };
  env.hide_voice_windows = [app] { hide_transient_voice_windows(app); };
  // The hook is copied and may be empty, in which case nothing happens. A failure to show the
  // window is ignored.
  env.show_main_window = [app, present = s.shell.present_window] {
    if (present) (void)present(app, "main", true);
  };
  return env;
}

namespace {

// What every stage of one run reads: the application, its services and the run as registered.
struct VoiceRun {
  // The references point at arguments and locals of run_app_voice_polish_core, so a VoiceRun must
  // not outlive that call. The target is an owned string because it is computed for the run.
  const framework::AppHandle& app;
  const VoiceRunServices& services;
  VoiceRunMode mode;
  // The application the output is pasted into, as the shell names it; empty: none.
  std::string target;
  RuntimeAppVoiceRecorder& recorder;
  const VoiceSignal& stop;
  const VoiceSignal& cancel;
};

// The run's question for the desktop's own running sidecar, asked before each model call.
sidecar::OwnSidecarPid own_sidecar_of(const VoiceRun& run) {
  // Captures the run by reference, so the callable must not be kept after the run ends. Without a
  // hook it answers that there is no own sidecar.
  return [&run]() -> std::optional<pid_t> {
    if (!run.services.own_sidecar) return std::nullopt;
    return run.services.own_sidecar(run.app);
  };
}

// The user's voice settings and the models they choose.
struct RunModels {
  VoicePolishPersistedState state;
  std::string asr_id;
  // Dictation runs only.
  std::optional<std::string> text_id;
  private_models::PrivateModelRuntimeRecord speech;
  // Decides whether a session is connected before recording. Later stages look at the session
  // itself.
  bool realtime = false;
};

// What the polish made of the transcript; with a reason, the run falls back to the transcript.
struct PolishOutcome {
  std::string output;
  // Set for a failed or empty polish. The output then holds the transcript, so it can be saved and
  // shown like any other.
  std::optional<std::string> fallback_reason;
};

// The microphone permission, the user's voice settings and the models, before any recording.
Result<RunModels> prepare_run(const VoiceRun& run) {
  const auto& app = run.app;
  emit_floating_voice_state(app, "preparing", "正在准备录音，出现录音状态后再开始说话。");
  emit_hub_notice(app, "正在录音，请稍后。", "running");
  append_shortcut_diagnostic(app, "voice microphone permission checking");
  if (!microphone_authorized(run.services.platform)) {
    // The first check folds an error and a plain no into false. Asking again separates them, so
    // the user gets the right message, and a source that has appeared in between lets the run go
    // on.
    auto granted = request_microphone_access_platform(run.services.platform);
    if (!granted) return fail(granted.error());
    if (!*granted) return fail(kMicrophoneMissing);
  }
  append_shortcut_diagnostic(app, "voice microphone permission ready");

  emit_floating_voice_state(app, "preparing", "正在检查模型配置。");
  append_shortcut_diagnostic(app, "voice native model catalog loading");
  auto state = read_voice_polish_persisted_state(app);
  if (!state) return fail(state.error());

  auto items = list_app_voice_public_model_catalog(app, run.services.private_models);
  if (!items) return fail(items.error());
  append_shortcut_diagnostic(app,
                             DiagnosticLine("voice native model catalog loaded").add("count", std::uint64_t{items->size()}));
  // The models are resolved before recording, so an unusable configuration is reported before the
  // user has spoken.
  auto asr_id =
      resolve_app_voice_model_selection(app, *items, PrivateModelCapability::asr, state->asr_model_id, "语音转文字");
  if (!asr_id) return fail(asr_id.error());
  std::optional<std::string> text_id;
  // A plain transcription skips the text model, so it still works when none is enabled.
  if (run.mode == VoiceRunMode::polish) {
    auto chosen = resolve_app_voice_model_selection(app, *items, PrivateModelCapability::text, state->text_model_id,
                                                    "语音转文字润色");
    if (!chosen) return fail(chosen.error());
    text_id = *chosen;
  }

  // The runtime record is looked up for the resolved id, which may differ from the stored one
  // after a fallback. It supplies the provider that decides between realtime and batch.
  auto speech =
      private_models::private_models_of(app, run.services.private_models).runtime(*asr_id, PrivateModelCapability::asr);
  if (!speech) return fail(speech.error());
  const bool realtime = realtime_asr::is_realtime_asr_provider(speech->provider);
  append_shortcut_diagnostic(app, DiagnosticLine("voice asr model selected")
                                      .add("provider", speech->provider)
                                      .add("model", speech->model_name)
                                      .add("realtime", realtime));
  return RunModels{std::move(*state), std::move(*asr_id), std::move(text_id), std::move(*speech), realtime};
}

// A realtime recogniser is connected before the user speaks; the live text shows in the floating
// window.
Result<realtime_asr::RealtimeAsrSession> connect_recogniser(const VoiceRun& run, const RunModels& models) {
  const auto& app = run.app;
  emit_floating_voice_state(app, "preparing", "正在连接实时语音识别服务。");
  append_shortcut_diagnostic(app, DiagnosticLine("voice realtime asr session starting")
                                      .add("provider", models.speech.provider)
                                      .add("model", models.speech.model_name));
  // The callbacks stay with the session after this function returns, so they hold copies of the
  // application handle and no references to locals.
  auto started = realtime_asr::start_realtime_asr_session(
      models.speech,
      [app](const std::string& live) {
        const auto t = text::trim(live);
        // A blank interim text is skipped, so it does not wipe the words already on display.
        if (!t.empty()) emit_floating_voice_state(app, "recording", "正在识别：" + std::string(t));
      },
      [app](const std::string& line) { append_shortcut_diagnostic(app, line); }, run.services.realtime);
  if (!started) return fail(started.error());
  append_shortcut_diagnostic(app, "voice realtime asr session ready");
  return started;
}

// Records until the user's stop; the microphone and the system output are handed back whatever
// the outcome, and a failed recording collects the realtime session.
Result<AppAudioRecord> record_speech(const VoiceRun& run, MuteRecord& mute,
                                     std::optional<realtime_asr::RealtimeAsrSession>& session,
                                     app_audio::AppAudioPcmCallback pcm) {
  const auto& app = run.app;
  const VoiceRunServices& s = run.services;
  emit_floating_voice_state(app, "preparing", "正在预热麦克风，出现录音状态后再开始说话。");
  auto level = std::make_shared<const std::function<void(const app_audio::AppAudioLevel&)>>(
      [app](const app_audio::AppAudioLevel& l) { emit_floating_voice_level(app, l.rms, l.peak); });
  // The services and the mute record are captured by reference. Both belong to the caller and
  // outlive the recording, and the mute record is the one the restore below reads.
  auto ready = std::make_shared<const std::function<void()>>(
      [app, &s, &mute] { on_app_voice_audio_ready(app, s.platform, mute); });
  // The callback is passed as a copy, so this function still holds one of its own when the
  // recording returns.
  Result<AppAudioRecord> recorded = s.record(run.stop, level, ready, pcm);
  // The session's stream ends once nothing but the session holds its sender.
  pcm.reset();

  // The stop signal is withdrawn and the output restored before the outcome is examined, so the
  // error path below needs no clean-up for either.
  run.recorder.clear_app_voice_recording_stop(run.stop);
  restore_app_voice_system_output(app, s.platform, mute);

  if (!recorded) {
    // The recording error is copied first because it stays the answer: a failed session clean-up
    // is only logged and does not replace it.
    const Error e = recorded.error();
    append_shortcut_diagnostic(app, DiagnosticLine("voice audio recording failed").detail(e.text));
    if (session) {
      append_shortcut_diagnostic(
          app, DiagnosticLine("voice audio recording failed, realtime asr cleanup starting").detail(e.text));
      auto own = std::move(*session);
      session.reset();
      // This waits for the session to end, and its text is counted for the log and then dropped.
      auto cleaned = std::move(own).finish();
      if (!cleaned) {
        append_shortcut_diagnostic(app, DiagnosticLine("voice realtime asr cleanup failed").detail(cleaned.error().text));
      } else {
        append_shortcut_diagnostic(
            app, DiagnosticLine("voice realtime asr cleanup finished").add("text_chars", chars(cleaned->text)));
      }
    }
    return fail(e);
  }
  return recorded;
}

// Whether the recording is worth transcribing: not cancelled, not too large, not too short, and
// (for a batch request) with enough speech in it. A cancelled run drops its session without waiting
// for it; the other refusals wait for it.
Status accept_recording(const VoiceRun& run, const AppAudioRecord& audio,
                        std::optional<realtime_asr::RealtimeAsrSession>& session) {
  const auto& app = run.app;
  const auto& d = audio.diagnostics;
  // record_speech has restored the system output by now, so the sound is not played while the run
  // still has it muted.
  play_app_voice_interaction_sound(app, run.services.platform, "stop");
  if (auto c = ensure_app_voice_not_cancelled(run.cancel); !c) return fail(c.error());

  // Logged before the size, length and signal checks, so a refused recording leaves its
  // measurements in the diagnostics too.
  DiagnosticLine captured("voice audio captured");
  captured.add("device", d.device_name)
      .add("sample_rate", std::uint64_t{d.sample_rate})
      .add("channels", std::uint64_t{d.channels})
      .add("format", d.sample_format)
      .add("duration_ms", audio.duration_ms)
      .add("bytes", std::uint64_t{audio.wav_bytes.size()})
      .add("samples", d.sample_count);
  signal_values(captured, d)
      .add_fixed("auto_gain_max", d.auto_gain_max, 2)
      .add_fixed("auto_gain_avg", d.auto_gain_avg, 2)
      .add("stopped_by_request", d.stopped_by_request);
  append_shortcut_diagnostic(app, captured);

  // Exactly kMaxRecordingBytes is still accepted. Size is checked before length, so it decides the
  // message if both limits are broken.
  if (audio.wav_bytes.size() > kMaxRecordingBytes) {
    discard_session(session);
    append_shortcut_diagnostic(app, DiagnosticLine("voice audio rejected reason=file_too_large")
                                        .add("bytes", std::uint64_t{audio.wav_bytes.size()})
                                        .add("max_bytes", kMaxRecordingBytes));
    return fail(kRecordingTooLarge);
  }
  // A recording of exactly kMinRecordingMs passes. The limit applies to realtime runs too, even if
  // their provider has already heard the audio.
  if (audio.duration_ms < kMinRecordingMs) {
    discard_session(session);
    append_shortcut_diagnostic(app, DiagnosticLine("voice audio rejected reason=too_short")
                                        .add("duration_ms", audio.duration_ms)
                                        .add("min_duration_ms", kMinRecordingMs));
    emit_floating_voice_state(app, "error", kTooShortRecording);
    // The floating window has just shown this text. The returned error carries a code along with
    // it, unlike the plain error for a recording that is too large.
    return fail(silent_code_error(kVoiceTooShortCode, std::string(kTooShortRecording)));
  }
  // A batch request is not worth sending; a realtime provider has heard it all.
  if (!has_sufficient_speech_signal(d)) {
    // With an rms of 150, for example, a batch run ends here, while a realtime run goes on and
    // lets the provider's final text decide.
    if (!session) {
      DiagnosticLine line("voice batch audio skipped before asr due to low speech signal");
      append_shortcut_diagnostic(app, signal_values(line, d));
      emit_floating_voice_state(app, "error", kNoSpeechDetected);
      return fail(silent_code_error(kVoiceNoSpeechCode, std::string(kNoSpeechDetected)));
    }
    DiagnosticLine line("voice realtime asr low local speech signal, defer to provider final text");
    append_shortcut_diagnostic(app, signal_values(line, d));
  }
  return {};
}

// The trimmed transcript: the sidecar's transcription of the recording, or the realtime session's
// final text. The recording's bytes (up to 96 MB) move into the request: nothing reads them after it.
Result<std::string> transcribe(const VoiceRun& run, const RunModels& models, AppAudioRecord& audio,
                               std::optional<realtime_asr::RealtimeAsrSession>& session) {
  const auto& app = run.app;
  // The phase changes before the cancel check, so the recorder already reads as processing when a
  // cancel ends the run here.
  run.recorder.set_app_voice_phase(AppVoiceRunPhase::processing);
  if (auto c = ensure_app_voice_not_cancelled(run.cancel); !c) return fail(c.error());
  emit_floating_voice_state(app, "transcribing", "正在转文字。");
  emit_hub_notice(app, "正在识别语音。", "running");

  std::string heard;
  // The session itself selects the path, so a realtime run must arrive with its session not yet
  // collected.
  if (!session) {
    append_shortcut_diagnostic(app, DiagnosticLine("voice batch asr request started")
                                        .add("model_id", models.asr_id)
                                        .add("content_type", audio.content_type)
                                        .add("audio_bytes", std::uint64_t{audio.wav_bytes.size()}));
    // The audio bytes are moved out here, so their size is logged beforehand. The duration and
    // diagnostics stay usable for the polish and for the empty-text message.
    auto answer = request_public_api_json(run.services.sidecar, own_sidecar_of(run),
                                          TranscriptionRequest{models.asr_id, std::move(audio.wav_bytes), audio.content_type});
    if (!answer) {
      append_shortcut_diagnostic(app, DiagnosticLine("voice batch asr request failed").detail(answer.error().text));
      return fail(answer.error());
    }
    heard = answer->text;
    append_shortcut_diagnostic(
        app, DiagnosticLine("voice batch asr request succeeded").add("text_chars", chars(text::trim(heard))));
  } else {
    append_shortcut_diagnostic(app, "voice realtime asr finish requested");
    auto own = std::move(*session);
    // Emptied before the wait, so no later stage can finish the same session twice.
    session.reset();
    auto finished = std::move(own).finish();
    if (!finished) {
      append_shortcut_diagnostic(app, DiagnosticLine("voice realtime asr finish failed").detail(finished.error().text));
      return fail(finished.error());
    }
    heard = finished->text;
    append_shortcut_diagnostic(app,
                               DiagnosticLine("voice realtime asr finish succeeded").add("text_chars", chars(heard)));
  }

  // The cancel is checked before the text, so a cancelled run with an empty answer ends as
  // cancelled and not as speech that was not recognised.
  if (auto c = ensure_app_voice_not_cancelled(run.cancel); !c) return fail(c.error());
  std::string transcript(text::trim(heard));
  if (transcript.empty()) {
    DiagnosticLine line("voice asr returned empty text");
    append_shortcut_diagnostic(app, signal_values(line, audio.diagnostics));
    // A batch recording got past the signal check, so the silent-microphone message can come up
    // here only for a realtime run.
    return fail(empty_transcript_text(audio.diagnostics));
  }
  return transcript;
}

// The dictation's polish of the transcript; a failed or empty polish falls back to the transcript
// and never fails the run (only a cancel does).
Result<PolishOutcome> polish_transcript(const VoiceRun& run, const RunModels& models, const std::string& transcript,
                                        std::uint64_t duration_ms) {
  const auto& app = run.app;
  emit_floating_voice_state(app, "polishing", "正在整理文字。");
  emit_hub_notice(app, "正在润色文本。", "running");
  // Both time limits are worked out from the transcript: one goes to the server inside the
  // request, the other bounds the HTTP call on this side.
  const auto timeouts = resolve_app_voice_text_process_timeouts(transcript);
  append_shortcut_diagnostic(app, DiagnosticLine("voice text process request started")
                                      .add("text_chars", chars(transcript))
                                      .add("server_timeout_ms", timeouts.processing_ms)
                                      .add("http_timeout_ms", static_cast<std::uint64_t>(timeouts.http.count())));
  TextProcessRequest request;
  // Needs a run in polish mode: prepare_run fills the text model only then, and dereferencing an
  // empty optional is undefined.
  request.model_id = *models.text_id;
  request.text = transcript;
  request.audio_duration_ms = duration_ms;
  // The dictionary and the style come from the settings read before recording, so edits made while
  // the user spoke do not affect this polish.
  request.dictionary = dictionary_words(models.state);
  request.context_app = run.target;
  request.style_instruction = models.state.style_instruction;
  request.processing_timeout_ms = timeouts.processing_ms;
  auto processed = request_public_api_json_with_timeout(run.services.sidecar, own_sidecar_of(run), request, timeouts.http);
  // This has to precede the failure check. Otherwise a cancelled run whose request failed would
  // look like an ordinary fallback, and its text would be saved and shown.
  if (auto c = ensure_app_voice_not_cancelled(run.cancel); !c) return fail(c.error());
  if (!processed) {
    const Error& e = processed.error();
    append_shortcut_diagnostic(app,
                               DiagnosticLine("voice text process failed, falling back to transcription").detail(e.text));
    // An empty-result error gets the same fixed reason as a blank answer below, so both read alike
    // to the user. Other errors are shortened by cut_detail, while the diagnostic gets the full
    // text.
    return PolishOutcome{transcript,
                         sidecar::is_public_api_empty_result_error(e) ? std::string(kEmptyPolishReason) : cut_detail(e.text)};
  }
  std::string polished(text::trim(processed->processed_text));
  // An answer of nothing but blanks trims to empty and counts as no polish.
  if (polished.empty()) {
    append_shortcut_diagnostic(app, "voice text process returned empty text, falling back to transcription");
    return PolishOutcome{transcript, std::string(kEmptyPolishReason)};
  }
  append_shortcut_diagnostic(app, DiagnosticLine("voice text process succeeded").add("text_chars", chars(polished)));
  return PolishOutcome{std::move(polished), std::nullopt};
}

// The output goes to the result window with the reason when the polish fell back, else is pasted
// into the target application (the result window when the paste was not sent), and the run ends
// with its completion notice.
Result<AppVoicePolishResponse> deliver(const VoiceRun& run, AppVoicePolishResponse response,
                                       const std::optional<std::string>& fallback_reason) {
  const auto& app = run.app;
  const VoiceRunServices& s = run.services;
  // An unpolished text is shown and not pasted, even with a target, so response.paste stays empty.
  // The call still succeeds, although the notices use the error state.
  if (fallback_reason) {
    response.message = format_app_voice_ai_fallback_message(*fallback_reason);
    if (auto shown = show_result(app, s, response.output_text, response.message, false); !shown) return fail(shown.error());
    emit_floating_voice_state(app, "error", response.message);
    emit_hub_notice(app, response.message, "error");
    return response;
  }
  if (!run.target.empty()) {
    // The input services are required only when there is something to paste into, so a run without
    // a target works without them.
    if (!s.input.front || !s.input.clipboard || !s.input.keyboard) return fail(kNoDesktopInput);
    const PasteEnvironment env = paste_environment_of(app, s);
    // Takes the place of the remembered focus when the services hold none, and lasts only for this
    // delivery.
    RuntimePasteFocusTarget none;
    auto pasted = paste_text_core(env, s.paste_focus ? *s.paste_focus : none, response.output_text, run.target);
    if (!pasted) return fail(pasted.error());
    // An unsent paste is not a failure: the result window shows the text with the paste's own
    // message, and the run still ends with the success notice. Only an error from the paste or the
    // window fails the run.
    if (!pasted->command_sent) {
      if (auto shown = show_result(app, s, response.output_text, pasted->message, pasted->requires_accessibility);
          !shown) {
        return fail(shown.error());
      }
    }
    // The paste result is moved last, because the check above still reads its message and
    // accessibility flag.
    response.paste = std::move(*pasted);
  }

  response.message = std::string(run.mode == VoiceRunMode::polish ? kPolishCompleted : kAsrCompleted);
  emit_floating_voice_state(app, "success", response.message);
  emit_hub_notice(app, response.message, "success");
  append_shortcut_diagnostic(app, DiagnosticLine("voice pipeline completed")
                                      .add("mode", voice_run_mode_name(run.mode))
                                      .add("duration_ms", response.audio_duration_ms)
                                      .add("source_chars", chars(response.source_text))
                                      .add("output_chars", chars(response.output_text)));
  return response;
}

}  // namespace

Result<AppVoicePolishResponse> run_app_voice_polish_core(const framework::AppHandle& app, const VoiceRunServices& s,
                                                         std::string_view mode_text, std::string_view target_app) {
  // The mode, before anything else happens.
  auto mode = map_app_voice_mode(mode_text);
  if (!mode) return fail(mode.error());

  // Registration: the guard clears the recorder state on every way out, after everything
  // below (declared first, destroyed last).
  auto& recorder = app.state<RuntimeAppVoiceRecorder>();
  // The two signals are separate because they end differently: a stop ends the recording and lets
  // the rest of the run continue, while a cancel makes the next check fail.
  const VoiceSignal stop = make_voice_signal();
  const VoiceSignal cancel = make_voice_signal();
  auto guard = recorder.register_run(stop, cancel);
  if (!guard) return fail(guard.error());
  // Declared before the restore guard and so destroyed after it, because the guard refers to this
  // record. Muting, the normal restore and the guard all share it.
  MuteRecord mute;
  // An exception on the way still gives the user the output back.
  SystemOutputRestoreGuard restore_guard(app, s.platform, mute);

  // The target is normalised once, so the polish request, the history, the paste and the response
  // all name the same application.
  const VoiceRun run{app, s, *mode, normalize_target(s, target_app), recorder, stop, cancel};
  append_shortcut_diagnostic(
      app, DiagnosticLine("voice pipeline started").add("mode", voice_run_mode_name(run.mode)).add("target_app", run.target));

  auto models = prepare_run(run);
  if (!models) return fail(models.error());

  // Lives until the run ends unless a stage collects it: a run that ends early drops it.
  std::optional<realtime_asr::RealtimeAsrSession> session;
  // Stays empty for a batch run, where the recording is the only source of audio.
  app_audio::AppAudioPcmCallback pcm;
  if (models->realtime) {
    auto connected = connect_recogniser(run, *models);
    if (!connected) return fail(connected.error());
    // The session is put in its lasting place first, and the callback is taken from there and not
    // from the temporary result.
    session.emplace(std::move(*connected));
    pcm = realtime_asr::capture_pcm_callback(session->pcm_callback());
  }

  // The callback is moved and not copied. A copy left in this frame would keep the sender alive
  // after record_speech has released its own, and the session's stream would not end.
  auto recorded = record_speech(run, mute, session, std::move(pcm));
  if (!recorded) return fail(recorded.error());
  // Refers into the recorded result, whose bytes a batch transcription moves away. After that only
  // the other fields are meaningful.
  AppAudioRecord& audio = *recorded;
  if (auto accepted = accept_recording(run, audio, session); !accepted) return fail(accepted.error());

  auto transcript = transcribe(run, *models, audio, session);
  if (!transcript) return fail(transcript.error());

  // A plain transcription delivers the transcript as it is, and a dictation overwrites this with
  // the outcome of the polish.
  PolishOutcome polished{*transcript, std::nullopt};
  if (run.mode == VoiceRunMode::polish) {
    auto outcome = polish_transcript(run, *models, *transcript, audio.duration_ms);
    if (!outcome) return fail(outcome.error());
    polished = std::move(*outcome);
  }

  if (auto c = ensure_app_voice_not_cancelled(cancel); !c) return fail(c.error());
  if (polished.output.empty()) return fail(kEmptyVoiceOutput);
  // Neither this function nor deliver checks the signal after this, so a later cancel takes back
  // neither the history entry nor the paste.
  if (auto c = ensure_app_voice_not_cancelled(cancel); !c) return fail(c.error());

  // The history, saved over the state as it is stored now: what the polish view changed while
  // the user spoke is kept.
  auto saved = save_dictation(app, DictationSave{models->asr_id, models->text_id, *transcript, polished.output, run.target},
                              *s.clock, s.platform.dictation_tray);
  // A failed save ends the run before delivery, so no text is pasted without a history entry.
  if (!saved) return fail(saved.error());
  append_shortcut_diagnostic(app, DiagnosticLine("voice history saved")
                                      .add("mode", voice_run_mode_name(run.mode))
                                      .add("source_chars", chars(*transcript))
                                      .add("output_chars", chars(polished.output))
                                      .add("history_count", std::uint64_t{saved->history.size()}));

  // The saved entry is not rolled back if the delivery fails. The caller gets the error, and the
  // text can still be found in the history.
  return deliver(run,
                 AppVoicePolishResponse{*transcript, polished.output, run.mode, run.target, audio.duration_ms,
                                        std::nullopt, {}},
                 polished.fallback_reason);
}

}  // namespace tw::voice
