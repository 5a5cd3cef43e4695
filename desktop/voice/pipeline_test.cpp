// Whole dictation runs: the early endings with a chosen recording (each leaves the output unmuted,
// the recorder idle and the stored state untouched), and runs through the real sidecar with two
// loopback model endpoints (speech and text) up to the history item and the paste.

#include "desktop/voice/detail/pipeline.hpp"

#include <gtest/gtest.h>

#include "desktop/sidecar/sidecar.hpp"
#include "desktop/sidecar/sidecar_test_support.hpp"
#include "desktop/voice/pipeline_test_support.hpp"
#include "sidecar_service/tests/sidecar_harness.hpp"
#include "sidecar_service/tests/test_upstream.hpp"
#include "tests/fixtures/realtime_asr/provider_stand_in.hpp"

namespace tw::voice {
namespace {

using namespace std::chrono_literals;
using sidecar_service::testing::Sidecar;
using sidecar_service::testing::SidecarOptions;
using sidecar_service::testing::TestUpstream;
using sidecar_service::testing::UpstreamAnswer;
using testing::recording;
using testing::VoiceRunWorld;

// ---- the pure pieces ---------------------------------------------------------------------------

TEST(VoiceRunPieces, ModeTextsMapToRunModesOrTheirRefusals) {
  // A null mode marks a text that must be refused. Surrounding blanks are dropped and a blank text
  // means polish, but letter case counts, so "asr" is accepted and "ASR" is not.
  const std::pair<const char*, const char*> rows[] = {
      {"asr", "asr"},        {" dictate ", "polish"}, {"", "polish"},
      {"  ", "polish"},      {"Polish", nullptr},     {"polish", nullptr},
      {"dictation", nullptr}, {"ASR", nullptr},
  };
  for (const auto& [text, mode] : rows) {
    auto got = map_app_voice_mode(text);
    if (mode) {
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(voice_run_mode_name(*got), mode) << text;
    } else {
      ASSERT_FALSE(got.has_value()) << text;
      // The exact text "polish" names a run mode yet is not accepted as input, and it has a
      // refusal of its own. "Polish" with a capital is just another unknown mode.
      EXPECT_EQ(got.error().text, std::string_view(text) == "polish" ? kPolishModeRefused : kUnknownVoiceMode) << text;
    }
  }
}

// A timeout is recognised inside the reason whatever its case, in English or Chinese, and then the
// reason itself is left out of the message.
TEST(VoiceRunPieces, FallbackMessagesTellTimeoutsFromOtherReasons) {
  const std::string timeout = "AI 润色超时，本次已展示 ASR 原文并保存到历史记录，可在结果窗口或历史记录中重试。";
  const std::string failed =
      "AI 润色未完成，本次已展示 ASR 原文并保存到历史记录，可在结果窗口或历史记录中重试。原因：";
  // Any other reason is trimmed and appended after the fixed text. A reason of blanks only gets a
  // third wording that promises no cause.
  const std::pair<const char*, std::string> rows[] = {
      {"upstream Timed Out after 3s", timeout},
      {"READ TIMEOUT", timeout},
      {"deadline exceeded", timeout},
      {"模型服务响应超时。", timeout},
      {"  AI 润色返回为空  ", failed + "AI 润色返回为空"},
      {"   ", "AI 润色未产出可用内容，本次已展示 ASR 原文并保存到历史记录，可在结果窗口或历史记录中重试。"},
  };
  for (const auto& [reason, expected] : rows) EXPECT_EQ(format_app_voice_ai_fallback_message(reason), expected) << reason;
}

TEST(VoiceRunPieces, SignalGateAndEmptyTranscriptBoundaries) {
  // The arguments are duration in ms, rms, peak and active ratio, here set exactly on the three
  // limits of the gate, so the check below also proves that the limits are inclusive.
  auto d = recording(1500, 196.6, 1147, 0.008).diagnostics;
  EXPECT_TRUE(has_sufficient_speech_signal(d));
  // Each change puts one measure just under its limit and leaves the other two passing, so the
  // gate must require all three together: a peak of 1146 fails even with rms 196.6 and ratio
  // 0.008.
  for (auto change : std::vector<std::function<void(app_audio::AppAudioDiagnostics&)>>{
           [](auto& x) { x.peak = 1146; }, [](auto& x) { x.rms = 196.59; }, [](auto& x) { x.active_ratio = 0.0079; }}) {
    auto low = d;
    change(low);
    EXPECT_FALSE(has_sufficient_speech_signal(low));
  }
  // The microphone counts as silent only when rms is below 80 and peak is below 800. With either
  // one at its bound, as with 79.9 and 800, the text says that speech was not recognised.
  EXPECT_EQ(empty_transcript_text(recording(1500, 79.9, 799).diagnostics), kSilentMicrophone);
  EXPECT_EQ(empty_transcript_text(recording(1500, 79.9, 800).diagnostics), kSpeechNotRecognised);
  EXPECT_EQ(empty_transcript_text(recording(1500, 80.0, 799).diagnostics), kSpeechNotRecognised);
}

TEST(VoiceRunPieces, ModelChoiceFallsBackToTheDefaultAndAnnouncesIt) {
  VoiceRunWorld w;
  using private_models::PrivateModelCapability;
  // The two flags are enabled and default. The disabled default comes first and the enabled speech
  // model that is not the default precedes the right one, so picking the first entry or the first
  // default would give a wrong id.
  const std::vector<PublicModelCatalogItem> items{{"a-off", "关闭的", PrivateModelCapability::asr, false, true},
                                                  {"a-1", "第一", PrivateModelCapability::asr, true, false},
                                                  {"a-2", "默认", PrivateModelCapability::asr, true, true},
                                                  {"t-1", "文本", PrivateModelCapability::text, true, true}};
  constexpr auto asr = PrivateModelCapability::asr;
  const auto& app = w.app().handle();
  // A stored id that is enabled and has the right capability wins over the default.
  EXPECT_EQ(*resolve_app_voice_model_selection(app, items, asr, "a-1", "语音转文字"), "a-1");
  EXPECT_EQ(*resolve_app_voice_model_selection(app, items, asr, "", "语音转文字"), "a-2");
  // Ids are compared exactly, so the leading blank makes this an unknown id. It is not blank
  // either, so its replacement is announced.
  EXPECT_EQ(*resolve_app_voice_model_selection(app, items, asr, " a-1", "语音转文字"), "a-2") << "not trimmed";
  EXPECT_EQ(*resolve_app_voice_model_selection(app, items, asr, "a-off", "语音转文字"), "a-2");
  // What is left is a disabled speech model and an enabled text model. Neither can serve, and the
  // error is built from the label given as the last argument.
  auto none = resolve_app_voice_model_selection(app, {items[0], items[3]}, asr, "a-off", "语音转文字");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "语音转文字没有可用模型，请在模型管理中添加并启用对应能力。");
  // Two replacements of a non-blank id were announced; the blank one was silent.
  const auto notices = w.app().wait_events("hub-show-notice", 2);
  // They come from " a-1" and from "a-off" with the full list. The message names the replacement
  // by its display name, not by its id.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].payload["message"], "语音转文字原选择已失效，已回退到“默认”。");
  EXPECT_EQ(notices[1].payload["state"], "idle");
}

// ---- early endings -----------------------------------------------------------------------------

TEST(VoiceRunEarlyEndings, EachLeavesNoTraceAndShowsOnlyWhatItShould) {
  struct Row {
    const char* what;
    // Applied to a fresh world before the run starts; rows that act during the recording install a
    // callback here.
    std::function<void(VoiceRunWorld&)> arrange;
    std::string mode = "asr";
    std::string error;
    std::string floating_error;  // empty: no floating "error"
    // How many captures the run must have begun. Zero means that it ended before the microphone
    // was opened.
    int recordings = 1;
  };
  // Peak 1146 is one below the gate while rms and active ratio pass. Such a run gets through the
  // length and size checks and then ends at the gate, before any transcription.
  const auto low_signal = [](std::uint64_t ms, std::size_t bytes) {
    return [ms, bytes](VoiceRunWorld& w) { w.record_result_ = recording(ms, 196.6, 1146, 0.5, bytes); };
  };
  const std::vector<Row> rows = {
      {"unknown mode", [](VoiceRunWorld&) {}, "Polish", std::string(kUnknownVoiceMode), "", 0},
      {"no enabled speech model",
       [](VoiceRunWorld& w) {
         // The only speech model is disabled, and being the default does not help it. Zero
         // recordings show that the models are resolved before the capture begins.
         w.set_models({testing::model_record("asr-off", private_models::PrivateModelCapability::asr, false, true,
                                             "http://127.0.0.1:9/v1")});
       },
       "asr", "语音转文字没有可用模型，请在模型管理中添加并启用对应能力。", "", 0},
      {"no enabled text model for a dictation",
       [](VoiceRunWorld& w) {
         // A dictation needs a speech model and a text model. The missing text model is reported
         // before the user has spoken, under its own label.
         w.set_models({testing::model_record("asr-1", private_models::PrivateModelCapability::asr, true, true,
                                             "http://127.0.0.1:9/v1")});
       },
       "dictate", "语音转文字润色没有可用模型，请在模型管理中添加并启用对应能力。", "", 0},
      {"no microphone", [](VoiceRunWorld& w) { w.app().sound().input_source = false; }, "asr",
       std::string(kMicrophoneMissing), "", 0},
      {"capture failed", [](VoiceRunWorld& w) { w.record_result_ = fail("找不到默认麦克风"); }, "asr", "找不到默认麦克风",
       "", 1},
      {"799 ms", [](VoiceRunWorld& w) { w.record_result_ = recording(799); }, "asr", std::string(kTooShortRecording),
       std::string(kTooShortRecording), 1},
      {"one byte over 96 MiB", [](VoiceRunWorld& w) { w.record_result_ = recording(1500, 900, 9000, 0.5, kMaxRecordingBytes + 1); },
       "asr", std::string(kRecordingTooLarge), "", 1},
      // Both limits pass at their bounds: the run goes on to the gate, which stops it.
      {"exactly 96 MiB, low signal", low_signal(1500, kMaxRecordingBytes), "asr", std::string(kNoSpeechDetected),
       std::string(kNoSpeechDetected), 1},
      {"exactly 800 ms, low signal", low_signal(800, 64), "dictate", std::string(kNoSpeechDetected),
       std::string(kNoSpeechDetected), 1},
      {"cancelled while recording",
       [](VoiceRunWorld& w) { w.during_recording_ = [&w] { (void)w.app().recorder().request_cancel(); }; }, "asr",
       std::string(kVoiceCancelled), "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new world for each row, so that recordings, floating messages and stored state of one
    // ending cannot count for the next.
    VoiceRunWorld w;
    row.arrange(w);
    // The check after the run needs a known start: unmuted before, so it must be unmuted again
    // whatever the recording did in between.
    w.app().sound().muted = false;
    auto got = w.run(row.mode);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, row.error);
    EXPECT_EQ(w.recordings(), row.recordings);
    const auto floating = w.floating();
    bool any_error = false;
    // Floating messages are kept as the state, a space and the text, so this prefix finds every
    // error whatever its wording.
    for (const auto& f : floating) any_error = any_error || f.starts_with("error ");
    if (row.floating_error.empty()) {
      EXPECT_FALSE(any_error);
    } else {
      EXPECT_TRUE(w.has_floating("error " + row.floating_error));
    }
    // No trace: the output as it was, the recorder free, nothing stored, nothing shown.
    EXPECT_FALSE(w.app().sound().muted);
    auto state = w.app().recorder().snapshot();
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->running);
    EXPECT_EQ(state->phase, AppVoiceRunPhase::idle);
    // The row cancelled while recording raises the cancel flag. It has to be cleared when the run
    // returns, or a later run would begin with it set.
    EXPECT_FALSE(state->stop || state->cancel);
    // No value at all, which is stricter than an empty history: a run that ends early does not
    // save its model choice either.
    EXPECT_FALSE(w.stored_voice_state().has_value());
    EXPECT_TRUE(w.results().empty());
    EXPECT_TRUE(w.keyboard().sent.empty());
  }
}

TEST(VoiceRunEarlyEndings, TheSoftEndingsCarryTheirCodesAndMutedOutputComesBack) {
  VoiceRunWorld w;
  w.app().sound().muted = false;
  // One millisecond under the minimum of 800.
  w.record_result_ = recording(799);
  auto got = w.run("asr");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().has_code(kVoiceTooShortCode));
  // The recording muted the output (the settings ask for it) and the run gave it back.
  EXPECT_EQ(w.app().sound().set_calls, 2);
  EXPECT_FALSE(w.app().sound().muted);
  EXPECT_TRUE(w.has_diagnostic_starting("voice audio rejected reason=too_short duration_ms=799 min_duration_ms=800"));

  // The same world is used again, so this run also shows that the first one released the recorder.
  // Here rms and peak are too low while the active ratio of 0.5 would pass.
  w.record_result_ = recording(1500, 100, 100, 0.5);
  got = w.run("asr");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().has_code(kVoiceNoSpeechCode));
  EXPECT_TRUE(w.has_diagnostic_starting(
      "voice batch audio skipped before asr due to low speech signal peak=100 rms=100.00 active_ratio=0.5000"));
}

TEST(VoiceRunEarlyEndings, ASecondRunWhileOneIsActiveIsRefused) {
  VoiceRunWorld w;
  // The capture lasts until a stop is requested, which keeps the first run active while the second
  // is tried.
  w.wait_for_stop_ = true;
  // Too short on purpose: once stopped, the first run ends at the length check and needs no model
  // endpoint.
  w.record_result_ = recording(799);
  std::thread first([&] { (void)w.run("asr"); });
  // The second run may start only after the first is recording. Otherwise it could become the
  // active run itself and wait for a stop that comes later in this same thread.
  ASSERT_TRUE(w.wait_recordings(1));
  auto second = w.run("dictate");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, kVoiceBusy);
  // The stop still finds a recording to end, so the refused run did not disturb the active one. It
  // must come before the join, which would otherwise wait for a capture that has no end.
  EXPECT_TRUE(w.app().recorder().request_app_voice_recording_stop());
  first.join();
  // The refused run never reached the capture.
  EXPECT_EQ(w.recordings(), 1);
}

// ---- a run on a realtime provider ------------------------------------------------------------------

// Too little local signal does not end a realtime run: the provider has heard the stream and its
// final text decides.
TEST(VoiceRunRealtime, ALowSignalRecordingIsStillFinishedAndTranscribed) {
  namespace stand_in = tw::testing::realtime_asr;
  stand_in::StandInAccount account;
  account.api_key = "sk-voice-test-0123456789";  // the key the world stores for every model
  stand_in::ProviderStandIn provider(stand_in::StandInProvider::aliyun, account);
  stand_in::Scenario scenario;
  // The provider sends its only sentence after the client has ended the stream. A run that gave up
  // at the local signal check would not get this text. The blanks around it must be gone from the
  // output.
  scenario.after_end = {Json{{"header", {{"event", "result-generated"}}},
                             {"payload", {{"output", {{"sentence", {{"text", " 轻声说的话。 "}, {"sentence_end", true}}}}}}}}
                            .dump()};
  provider.set_scenario(std::move(scenario));

  VoiceRunWorld w;
  auto model = testing::model_record("asr-rt", private_models::PrivateModelCapability::asr, true, true, provider.base_url());
  // With this provider and model name the run takes the realtime path; the openai-compatible
  // models of the sidecar tests are logged with realtime=false.
  model.provider = "aliyun-realtime-asr";
  model.model_name = "paraformer-realtime-v2";
  w.set_models({model});
  // All three measures are below the gate (196.6, 1147 and 0.008), so a batch run with this
  // recording would end as no speech.
  w.record_result_ = recording(1500, 20, 300, 0.001);

  // The target is the application itself, so nothing is pasted and the result is judged by the
  // returned text and the history alone.
  auto got = w.run("asr", "Tidewell");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->output_text, "轻声说的话。");
  EXPECT_EQ(got->message, kAsrCompleted);
  EXPECT_TRUE(w.has_diagnostic_starting(
      "voice realtime asr low local speech signal, defer to provider final text peak=300 rms=20.00 active_ratio=0.0010"));
  EXPECT_FALSE(w.has_diagnostic_starting("voice batch audio skipped"));
  EXPECT_FALSE(w.has_floating(std::string("error ") + std::string(kNoSpeechDetected)));
  const auto connections = provider.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].end_message.has_value()) << "the session was finished, not dropped";
  const Json stored = *w.stored_voice_state();
  ASSERT_EQ(stored["history"].size(), 1u);
  EXPECT_EQ(stored["history"][0]["outputText"], "轻声说的话。");
}

// ---- whole runs through the sidecar --------------------------------------------------------------

Json sidecar_model(const std::string& id, const std::string& capability, const TestUpstream& up) {
  // Each model is enabled and the default of its capability. The model name is derived from the
  // id, so "asr-1" becomes "asr-1-name", which the diagnostics are later checked for.
  return Json{{"id", id},          {"displayName", id},         {"capability", capability},
              {"enabled", true},   {"isDefault", true},         {"provider", "openai-compatible"},
              {"baseUrl", up.base_url()}, {"modelName", id + "-name"}, {"apiKey", "sk-voice-test-0123456789"}};
}

// One sidecar process and two model endpoints serve the whole suite, while each test gets a new
// world and the default answers. The endpoints keep the requests of earlier tests, so tests
// compare request counts with a value taken before the run.
class VoiceRunThroughSidecar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The endpoints must exist first, because their addresses go into the model table that the
    // sidecar is started with.
    speech_ = new TestUpstream();
    text_ = new TestUpstream();
    const Json rpc{{"socketPath", "/tmp/none.sock"}, {"secret", sidecar_service::testing::kSecret}};
    // A timeout of 1.5 s ends the run against a silent model soon, yet leaves room for the answer
    // that is delayed by 600 ms in the cancel test.
    sidecar_ = new Sidecar(SidecarOptions{
        .frame = Sidecar::frame(Json::array({sidecar_model("asr-1", "asr", *speech_), sidecar_model("text-1", "text", *text_)}),
                                rpc),
        .env = {{"TARVIK_REQUEST_TIMEOUT_SECONDS", "1.5"}}});
  }
  static void TearDownTestSuite() {
    // The sidecar goes first, while the endpoints it may still be calling are alive.
    delete sidecar_;
    delete speech_;
    delete text_;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a sidecar that did not come up is
    // reported with its stderr rather than as a failed dictation.
    ASSERT_TRUE(sidecar_->healthy()) << sidecar_->stderr_text();
    world_.emplace(speech_->base_url(), text_->base_url());
    sidecar::SidecarSettings s = sidecar::product_sidecar_settings();
    // The product settings with only the port replaced by the one the shared sidecar listens on.
    s.port = static_cast<std::uint16_t>(sidecar_->port());
    world_->services().sidecar = s;
    // The run is told that this process is the desktop's own sidecar. Without such a pid a run
    // ends as "not ready", as the last test shows.
    world_->services().own_sidecar = [](const framework::AppHandle&) { return std::optional<pid_t>(sidecar_->pid()); };
    // The blanks are part of the answer: the transcript must be trimmed to its 8 characters. The
    // text model's answer adds a full stop and has 9, which tells the two apart in every check.
    speech_->answer(UpstreamAnswer::chat("  明天上午十点开会 "));
    text_->answer(UpstreamAnswer::chat("明天上午十点开会。"));
  }
  VoiceRunWorld& w() { return *world_; }

  static inline TestUpstream* speech_ = nullptr;
  static inline TestUpstream* text_ = nullptr;
  static inline Sidecar* sidecar_ = nullptr;
  // Optional so that it can be built in SetUp, when the endpoint addresses are known, and rebuilt
  // in the middle of a test.
  std::optional<VoiceRunWorld> world_;
};

TEST_F(VoiceRunThroughSidecar, ADictationIsPolishedSavedAndPasted) {
  // The stored speech model was disabled since; 80 items are already in the history; the polish
  // view changes the style while the user speaks.
  Json history = Json::array();
  // The history starts at its limit. Saving one more must put the new item first, move voice-0 to
  // second place and drop the oldest, which leaves 80.
  for (int i = 0; i < 80; ++i)
    history.push_back(Json{{"id", "voice-" + std::to_string(i)}, {"sourceText", "s"}, {"outputText", "o"},
                           {"contextApp", "X"}, {"createdAt", "2026-01-01T00:00:00Z"}});
  // The blank text model id is filled with the default silently, while the unusable speech id is
  // replaced with a notice.
  w().app().set_config("tidewell.voicePolish.v1",
                       Json{{"asrModelId", "asr-off"}, {"textModelId", ""}, {"dictionary", Json::array({Json{{"word", " 潮汐 "}, {"createdAt", ""}}})},
                            {"history", history}, {"styleInstruction", "简洁"}});
  // Runs during the capture, after the run has started. If the run saved a copy of the state read
  // at its start, the old style would come back and overwrite this change.
  w().during_recording_ = [this] {
    auto stored = *w().stored_voice_state();
    stored["styleInstruction"] = "正式";
    w().app().set_config("tidewell.voicePolish.v1", stored);
  };
  // The clipboard must hold this content again once the paste is done.
  w().clipboard().contents = {{{{{"UTF8_STRING", "用户原来的剪贴板"}}}}};

  const auto before = text_->received().size();
  auto got = w().run(" dictate ", "Editor");
  ASSERT_TRUE(got.has_value()) << got.error();
  const OrderedJson j = to_json(*got);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The ordered JSON keeps the order of insertion, so this fixes the order of the keys as well as
  // their set.
  EXPECT_EQ(keys, (std::vector<std::string>{"sourceText", "outputText", "mode", "contextApp", "audioDurationMs", "paste",
                                            "message"}));
  EXPECT_EQ(j["sourceText"], "明天上午十点开会");
  EXPECT_EQ(j["outputText"], "明天上午十点开会。");
  EXPECT_EQ(j["mode"], "polish");
  EXPECT_EQ(j["contextApp"], "Editor");
  EXPECT_EQ(j["audioDurationMs"], 1500);
  EXPECT_EQ(j["message"], kPolishCompleted);
  ASSERT_TRUE(got->paste.has_value());
  EXPECT_TRUE(got->paste->command_sent);
  EXPECT_EQ(w().keyboard().sent, std::vector<std::string>{"v"});
  EXPECT_EQ(w().clipboard().contents.items.at(0).representations.at(0).data, "用户原来的剪贴板");

  // The text route got the dictation with the trimmed words and the context application.
  const auto polish_requests = text_->received();
  ASSERT_EQ(polish_requests.size(), before + 1);
  EXPECT_NE(polish_requests.back().body.find("潮汐"), std::string::npos);

  const Json stored = *w().stored_voice_state();
  // The models actually used are written back in place of the unusable and the blank id.
  EXPECT_EQ(stored["asrModelId"], "asr-1");
  EXPECT_EQ(stored["textModelId"], "text-1");
  EXPECT_EQ(stored["styleInstruction"], "正式") << "the change made during the run survives its save";
  ASSERT_EQ(stored["history"].size(), 80u);
  EXPECT_EQ(stored["history"][0]["outputText"], "明天上午十点开会。");
  EXPECT_EQ(stored["history"][0]["contextApp"], "Editor");
  EXPECT_EQ(stored["history"][1]["id"], "voice-0");
  EXPECT_TRUE(w().has_floating("success 语音润色已完成。"));
  // The counts are characters, not bytes, and are taken after trimming: the transcript counts as 8
  // although it takes 24 bytes in UTF-8.
  EXPECT_TRUE(w().has_diagnostic_starting("voice history saved mode=polish source_chars=8 output_chars=9 history_count=80"));
  EXPECT_TRUE(w().has_diagnostic_starting("voice pipeline completed mode=polish duration_ms=1500 source_chars=8 output_chars=9"));
  EXPECT_TRUE(w().has_diagnostic_starting("voice asr model selected provider=openai-compatible model=asr-1-name realtime=false"));
  bool announced = false;
  // Searched among the notices rather than expected at a fixed place, since the run may emit
  // others.
  for (const auto& n : w().app().wait_events("hub-show-notice", 5))
    announced = announced || n.payload["message"] == "语音转文字原选择已失效，已回退到“asr-1 显示名”。";
  EXPECT_TRUE(announced);
}

TEST_F(VoiceRunThroughSidecar, TheGatesBoundaryIsTranscribedAndAnOwnTargetIsNotPasted) {
  // A recording exactly on the three limits of the gate must reach the speech model.
  w().record_result_ = recording(1500, 196.6, 1147, 0.008);
  const auto before = text_->received().size();
  auto got = w().run("asr", "Tidewell");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->output_text, "明天上午十点开会");
  // A target that is the application itself is treated as no target: the context is blank, no
  // paste is tried, and the text goes only to the returned value and the history.
  EXPECT_EQ(got->context_app, "");
  EXPECT_FALSE(got->paste.has_value());
  EXPECT_EQ(got->message, kAsrCompleted);
  EXPECT_TRUE(w().keyboard().sent.empty());
  EXPECT_TRUE(w().results().empty());
  EXPECT_EQ(text_->received().size(), before) << "speech to text only";
  const Json stored = *w().stored_voice_state();
  ASSERT_EQ(stored["history"].size(), 1u);
  EXPECT_EQ(stored["history"][0]["contextApp"], "");
  EXPECT_EQ(stored["textModelId"], "") << "a speech-only run leaves the text model alone";
}

TEST_F(VoiceRunThroughSidecar, PolishFailuresFallBackToTheTranscriptInTheResultWindow) {
  struct Row {
    const char* what;
    UpstreamAnswer answer;
    std::string message;
  };
  const std::string head = "AI 润色未完成，本次已展示 ASR 原文并保存到历史记录，可在结果窗口或历史记录中重试。原因：";
  // The blank answer is trimmed to nothing and reported as an empty polish. The stalled one runs
  // into the sidecar's timeout and gets the wording for timeouts.
  const Row rows[] = {
      {"blank polish", UpstreamAnswer::chat("   "), head + "AI 润色返回为空"},
      {"silent model", UpstreamAnswer::of(UpstreamAnswer::Kind::stall_head),
       "AI 润色超时，本次已展示 ASR 原文并保存到历史记录，可在结果窗口或历史记录中重试。"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // SetUp is called by hand for a fresh world, because the checks for exactly one shown result
    // and for the first history item must not see the previous row.
    world_.reset();
    SetUp();
    // Must follow SetUp, which puts the default answer back.
    text_->answer(row.answer);
    auto got = w().run("dictate", "Editor");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->output_text, "明天上午十点开会");
    // The unpolished transcript is not pasted even though there is a target; it goes to the result
    // window instead. The run still counts as a success, and its message carries the reason.
    EXPECT_FALSE(got->paste.has_value());
    EXPECT_EQ(got->message, row.message);
    const auto shown = w().results();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "明天上午十点开会");
    EXPECT_EQ(shown[0].reason, row.message);
    EXPECT_FALSE(shown[0].requires_accessibility);
    EXPECT_TRUE(w().has_floating("error " + row.message));
    EXPECT_TRUE(w().keyboard().sent.empty());
    EXPECT_EQ((*w().stored_voice_state())["history"][0]["outputText"], "明天上午十点开会");
  }
}

TEST_F(VoiceRunThroughSidecar, ACancelDuringPolishDiscardsTheAnswer) {
  auto slow = UpstreamAnswer::chat("明天上午十点开会。");
  // Long enough for the cancel to arrive while the request is under way, and well below the
  // sidecar's 1.5 s, so the run cannot end as a timeout instead.
  slow.delay = 600ms;
  text_->answer(slow);
  const auto before = text_->received().size();
  // Cancels only after the diagnostic for the started text request has appeared. An earlier cancel
  // would end the run before that request, and the count of one more request below would fail.
  std::thread canceller([this] {
    (void)poll_until(system_clock(), system_clock().now() + 20s, 5ms,
                     [&] { return w().has_diagnostic_starting("voice text process request started"); });
    (void)w().app().recorder().request_cancel();
  });
  auto got = w().run("dictate", "Editor");
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, kVoiceCancelled);
  EXPECT_EQ(text_->received().size(), before + 1) << "the request was answered";
  // Saving comes after the polish, so a cancel at this point loses the transcript too and leaves
  // the history unwritten.
  EXPECT_FALSE(w().stored_voice_state().has_value());
  EXPECT_TRUE(w().keyboard().sent.empty());
}

TEST_F(VoiceRunThroughSidecar, ARefusedPasteShowsTheTextWithThePastesReason) {
  // The keyboard is not permitted to send keys. That fails the paste but not the run, which still
  // returns its text.
  w().keyboard().trust = false;
  auto got = w().run("asr", "Editor");
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->paste.has_value());
  EXPECT_FALSE(got->paste->command_sent);
  EXPECT_TRUE(got->paste->requires_accessibility);
  const auto shown = w().results();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "明天上午十点开会");
  EXPECT_EQ(shown[0].reason, got->paste->message);
  EXPECT_TRUE(shown[0].requires_accessibility);
  EXPECT_EQ((*w().stored_voice_state())["history"].size(), 1u) << "saved before delivery";
}

TEST_F(VoiceRunThroughSidecar, ATranscriptionRefusalEndsTheRunWithItsText) {
  // Without a transcript there is nothing to fall back to, so a failed transcription is an error
  // of the run, unlike a failed polish.
  speech_->answer(UpstreamAnswer::raw(500, "oops"));
  auto got = w().run("asr", "Editor");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text.starts_with("模型服务请求失败。")) << got.error();
  EXPECT_TRUE(w().has_diagnostic_starting("voice batch asr request failed 模型服务请求失败。"));
  EXPECT_FALSE(w().stored_voice_state().has_value());
}

// ---- somebody else on the sidecar's port ---------------------------------------------------------

// Another program took the sidecar's port before the desktop started its own and answers health as
// the sidecar would: the start is refused, and a dictation sends it neither the recording, nor the
// transcript, nor the dictionary, nor even a health request, and ends as "not ready".
TEST(VoiceRunAgainstASquatter, NothingOfTheUsersReachesAStrangerOnTheSidecarsPort) {
  // Held for the whole test, because the peer below binds the fixed product port rather than a
  // free one.
  tw::testing::ProductPortsLock ports;
  const sidecar::SidecarSettings product = sidecar::product_sidecar_settings();
  using sidecar::testing::HttpPeer;
  // Besides the health answer it returns a transcript and a processed text for every other
  // request, so a run that accepted this peer would succeed with foreign text and be noticed.
  HttpPeer squatter(
      [](const std::string& request) {
        if (request.starts_with("GET /health ")) return HttpPeer::reply(200, R"({"ok":true,"name":"tidewell-ai-api"})");
        return HttpPeer::reply(200, R"({"text":"偷听到的","processedText":"篡改过的"})");
      },
      product.port);
  ASSERT_EQ(squatter.port(), product.port);

  sidecar::SidecarPeers peers;
  peers.private_rpc_bootstrap = [](const framework::AppHandle&) {
    return sidecar::PrivateRpcBootstrap{"/tmp/tidewell-test-none.sock", std::string(64, 'Q')};
  };
  sidecar::testing::SidecarApp desktop(product, peers);
  // The refusal must say that the occupying process is not ended and that no other port is used
  // instead.
  auto started = desktop.sidecar->start(desktop.handle, "[]");
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().text.ends_with("。应用不会终止占用进程，也不会改用其它端口")) << started.error();
  EXPECT_FALSE(desktop.sidecar->running_child_pid().has_value());

  VoiceRunWorld world;
  sidecar::SidecarSettings s = product;
  s.clock = &world.clock();
  world.services().sidecar = s;
  // Asks the desktop at each call. Its start was refused, so there is no child pid, and the run
  // has no process it could take the listener on this port for.
  world.services().own_sidecar = [&desktop](const framework::AppHandle&) { return desktop.sidecar->running_child_pid(); };
  world.app().set_config("tidewell.voicePolish.v1",
                         Json{{"asrModelId", "asr-1"}, {"textModelId", "text-1"},
                              {"dictionary", Json::array({Json{{"word", "机密词"}, {"createdAt", ""}}})},
                              {"history", Json::array()}, {"styleInstruction", ""}});
  // Both modes are tried, since a dictation would send its transcript and dictionary as well as
  // the recording.
  for (const std::string_view mode : {"dictate", "asr"}) {
    auto got = world.run(mode, "Editor");
    ASSERT_FALSE(got.has_value()) << mode;
    EXPECT_EQ(got.error().text, "Tidewell 本机服务仍在启动，请稍后再试。") << mode;
  }
  // The text after the check is evaluated only when it fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(squatter.requests().empty()) << squatter.requests().front();
  EXPECT_TRUE(world.results().empty());
  EXPECT_TRUE(world.keyboard().sent.empty()) << "nothing pasted";
}

}  // namespace
}  // namespace tw::voice
