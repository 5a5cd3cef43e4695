// The whole dictation as a user meets it: in somebody else's program a GTK text field has the
// focus; the user presses the voice shortcut (typed by xdotool into a private X server with openbox
// and xcompmgr), the real `tidewell` shows its floating bar and records the private PulseAudio
// microphone while it says an espeak-ng sentence; a second press stops it; the real sidecar has the
// speech transcribed and the text polished by two OpenAI-compatible endpoints on loopback; the
// polished text lands in the field, and the clipboard holds exactly what it held before. The
// history item is stored and the tray, read over D-Bus as a panel reads it, lists it. When the
// polish endpoint fails the transcript is shown in the result window instead. The floating bar is
// photographed in its phases, the result window too (artefacts in the build folder). With a realtime
// speech model the recording streams to a provider's stand-in on ws:// loopback while the user
// speaks, and the provider's final text is what gets polished.
//
// One world serves every test of this file: starting tidewell with its windows is what takes time.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dictation/dictation_suite.hpp"

namespace tw::testing::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar_service::testing::UpstreamAnswer;
using realtime_asr::Scenario;
using windows_app::pump_until;

std::string fake_png(std::size_t size) {
  std::string png = "\x89PNG\r\n\x1a\n";
  for (std::size_t i = 0; png.size() < size; ++i) png += static_cast<char>((i * 7919) % 251);
  return png;
}

class Dictation : public DictationSuite {
 protected:

  void screenshot(const windows_app::TopLevel& t, const std::string& name) {
    const fs::path file = fs::path(TIDEWELL_ARTEFACT_DIR) / (name + ".png");
    EXPECT_TRUE(windows_app::save_png(w().x().capture(t.frame), file)) << file;
  }

  // Waits until window `main` is shown with the look; photographs it as `artefact`.
  void expect_floating(const std::string& look, const std::string& artefact) {
    std::string seen = "<main not shown>";
    const bool shown = pump_until(
        [&] {
          const auto t = w().window("main");
          if (!t || !t->viewable) return false;
          seen = floating_look(w().x().capture(t->client));
          return seen == look;
        },
        10s);
    EXPECT_TRUE(shown) << "the floating bar should look " << look << ", looks " << seen;
    if (const auto t = w().window("main"); t && t->viewable) {
      EXPECT_TRUE(t->above) << "the floating bar stays on top";
      screenshot(*t, artefact);
    }
  }

  struct Press {
    std::string combo;
    std::string trigger_mode;  // the mode the shortcut names ("dictate")
    std::string run_mode;      // the mode the run maps it to ("polish")
  };

  // Starts a run with the shortcut, lets the microphone say the sentence, stops the run with the
  // shortcut again; the diagnostics' index where the run began. With `photos` the bar is checked
  // and photographed while it prepares and while it records.
  std::size_t record_sentence(const Press& press, const std::string& photos) {
    // Presses of one mode closer than 800 ms are one press, also across runs.
    std::this_thread::sleep_until(last_press_ + 900ms);
    const std::size_t mark = w().diagnostics().size();
    const auto pressed = std::chrono::steady_clock::now();
    EXPECT_OK(w().press(press.combo));
    EXPECT_TRUE(w().wait_for_diagnostic("voice pipeline started mode=" + press.run_mode, mark, 20s).has_value())
        << "the shortcut started no run";
    // The bar is up before the microphone has its first frame.
    if (!photos.empty()) expect_floating("busy", photos + "-preparing");
    EXPECT_TRUE(w().pulse().wait_for_recording(20s)) << "nobody records the microphone";
    EXPECT_OK(w().pulse().feed(w().speech_pcm()));
    EXPECT_TRUE(w().wait_for_diagnostic("voice audio first frame ready", mark, 10s).has_value());
    if (!photos.empty()) expect_floating("recording", photos + "-recording");
    std::this_thread::sleep_until(pressed + 900ms);
    EXPECT_OK(w().press(press.combo));
    last_press_ = std::chrono::steady_clock::now();
    EXPECT_TRUE(w().wait_for_diagnostic("voice recording stop requested " + press.trigger_mode, mark, 10s).has_value())
        << "the second press did not stop the recording";
    return mark;
  }

  static std::chrono::steady_clock::time_point last_press_;
};

std::chrono::steady_clock::time_point Dictation::last_press_{};

struct ClipboardCase {
  const char* name;
  Targets before;
  // The shortcut, the mode it names and the run's mode; "asr" runs paste the transcript itself.
  const char* combo;
  const char* trigger_mode;
  const char* run_mode;
  const char* transcript;
  const char* polished;
  // A busy receiver fetches the clipboard this much after the keystroke.
  std::chrono::milliseconds fetch_late{0};
};

TEST_F(Dictation, TheSpokenTextLandsInTheFocusedFieldAndTheClipboardComesBack) {
  const std::vector<ClipboardCase> cases{
      {"text",
       {{"UTF8_STRING", "用户原来的剪贴板"}},
       "ctrl+p",
       "dictate",
       "polish",
       "明天上午十点在小会议室开会讨论计划",
       "明天上午十点在小会议室开会，讨论计划。"},
      // Larger than one X request allows: it travels in increments both ways.
      {"image",
       {{"image/png", fake_png(300 * 1024)}},
       "ctrl+p",
       "dictate",
       "polish",
       "第二段口述内容",
       "第二段口述内容。"},
      {"several",
       {{"UTF8_STRING", "plain"},
        {"text/html", "<b>rich</b>"},
        {"image/png", fake_png(2048)},
        {"application/x-tidewell-private", std::string("\0\1\2private", 10)}},
       "ctrl+shift+d",
       "asr",
       "asr",
       "只转文字不润色",
       nullptr},
      {"late_fetch",
       {{"UTF8_STRING", "慢一步取剪贴板也要拿到口述"}},
       "ctrl+p",
       "dictate",
       "polish",
       "接收方晚三百毫秒才取剪贴板",
       "接收方晚三百毫秒才取剪贴板。",
       300ms},
  };
  std::size_t history_before = 0;
  if (Json state = w().voice_polish_state(); state.is_object()) history_before = state["history"].size();
  std::vector<std::string> tray_expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const bool polish = c.polished != nullptr;
    const std::string output = polish ? c.polished : c.transcript;
    ASSERT_OK(w().focus_field());
    ASSERT_OK(w().field().set_text(""));
    ASSERT_OK(w().field().fetch_late(c.fetch_late));
    ASSERT_OK(w().field().offer(c.before));
    ASSERT_EQ(w().field().clipboard(), c.before) << "the clipboard was not seeded";
    const std::size_t speech_seen = w().speech().received().size();
    const std::size_t text_seen = w().text().received().size();
    // The first run is slow enough at each model call to photograph its phases.
    const bool photos = i == 0;
    const auto pause = photos ? 1500ms : 0ms;
    UpstreamAnswer heard = UpstreamAnswer::chat(std::string("  ") + c.transcript + " ");
    heard.delay = pause;
    w().speech().answer(heard);
    UpstreamAnswer polished = UpstreamAnswer::chat(output);
    polished.delay = pause;
    w().text().answer(polished);

    const std::size_t mark = record_sentence({c.combo, c.trigger_mode, c.run_mode}, photos ? "floating" : "");
    if (photos) {
      ASSERT_TRUE(pump_until([&] { return w().speech().received().size() > speech_seen; }, 20s));
      expect_floating("busy", "floating-transcribing");
      ASSERT_TRUE(pump_until([&] { return w().text().received().size() > text_seen; }, 20s));
      expect_floating("busy", "floating-polishing");
    }

    EXPECT_TRUE(pump_until([&] { return w().field().text() == output; }, 30s))
        << "the field holds '" << w().field().text() << "'";
    const auto completed = w().wait_for_diagnostic("voice pipeline completed", mark, 30s);
    ASSERT_TRUE(completed.has_value()) << "the run did not complete";
    EXPECT_EQ(w().field().keys(), "ctrl+v") << "one paste keystroke reaches the field, and none of the shortcuts";
    EXPECT_EQ(w().field().clipboard(), c.before);
    EXPECT_TRUE(w().field_has_focus()) << "the paste brings nothing else to the front";
    EXPECT_FALSE(w().window("main").value_or(windows_app::TopLevel{}).viewable)
        << "the floating bar is hidden for the paste";
    EXPECT_FALSE(w().window("result").value_or(windows_app::TopLevel{}).viewable);

    // What the models were sent: the recording to the speech model, the transcript to the text one.
    const auto heard_requests = w().speech().received();
    ASSERT_EQ(heard_requests.size(), speech_seen + 1);
    Json asr = heard_requests.back().json();
    EXPECT_EQ(heard_requests.back().target, "/v1/chat/completions");
    EXPECT_EQ(asr["model"], kSpeechModelName);
    const std::string audio = asr["messages"][0]["content"][0]["input_audio"]["data"].get<std::string>();
    EXPECT_TRUE(audio.starts_with("data:audio/wav;base64,UklGR")) << audio.substr(0, 40);
    // Base64 of a WAV at least as long as the sentence (mono, 16 bits).
    EXPECT_GE(audio.size() * 3 / 4, w().speech_pcm().size() / 2) << "the recording is shorter than what was said";
    const auto text_requests = w().text().received();
    if (polish) {
      ASSERT_EQ(text_requests.size(), text_seen + 1);
      Json chat = text_requests.back().json();
      EXPECT_EQ(chat["model"], kTextModelName);
      EXPECT_NE(chat.dump().find(c.transcript), std::string::npos) << chat.dump();
    } else {
      EXPECT_EQ(text_requests.size(), text_seen) << "an asr run polishes nothing";
    }

    // The history item, newest first, and the tray's copy of it.
    Json state = w().voice_polish_state();
    ASSERT_TRUE(state.is_object()) << "no tidewell.voicePolish.v1 in the config document";
    ASSERT_EQ(state["history"].size(), history_before + i + 1);
    Json& item = state["history"][0];
    EXPECT_EQ(item["sourceText"], c.transcript);
    EXPECT_EQ(item["outputText"], output);
    EXPECT_EQ(item["contextApp"], kFieldApp);
    EXPECT_TRUE(item["id"].get<std::string>().starts_with("voice-")) << item.dump();
    EXPECT_EQ(state["asrModelId"], w().speech_model_id());
    if (polish) {
      EXPECT_EQ(state["textModelId"], w().text_model_id());
    }
    // The tray titles are the first 32 characters; these texts are shorter.
    tray_expected.insert(tray_expected.begin(), output);
    std::vector<std::string> tray;
    (void)pump_until(
        [&] {
          tray = w().tray_history();
          return tray.size() >= tray_expected.size() &&
                 std::equal(tray_expected.begin(), tray_expected.end(), tray.begin());
        },
        10s);
    ASSERT_GE(tray.size(), tray_expected.size());
    EXPECT_TRUE(std::equal(tray_expected.begin(), tray_expected.end(), tray.begin()))
        << "the tray's recent dictations: " << ::testing::PrintToString(tray);
    const auto diagnostics = w().diagnostics();
    EXPECT_NE(std::find_if(diagnostics.begin() + static_cast<std::ptrdiff_t>(mark), diagnostics.end(),
                           [](const std::string& l) { return l.starts_with("voice history saved"); }),
              diagnostics.end());
  }
}

TEST_F(Dictation, AFailedTranscriptionShowsItsErrorInTheBarAndLeavesEverythingElseAlone) {
  const Targets before{{"UTF8_STRING", "转写失败也不能动它"}};
  ASSERT_OK(w().field().offer(before));
  const Json state_before = w().voice_polish_state();
  const fs::path errors_log = w().data_dir() / "logs" / "desktop-errors.log";
  const std::string errors_before = fs::exists(errors_log) ? read_file(errors_log) : std::string();
  const std::size_t text_seen = w().text().received().size();
  w().speech().answer(UpstreamAnswer::raw(500, R"({"error":{"message":"recognizer broke"}})"));

  const std::size_t mark = record_sentence({"ctrl+p", "dictate", "polish"}, "");
  ASSERT_TRUE(w().wait_for_diagnostic("voice batch asr request failed", mark, 30s).has_value());
  ASSERT_TRUE(w().wait_for_diagnostic("voice pipeline failed context=app_voice_shortcut", mark, 10s).has_value());
  // The bar keeps the error for five seconds, then goes.
  expect_floating("error", "floating-error-transcription-failed");
  EXPECT_TRUE(pump_until([&] { return !w().window("main").value_or(windows_app::TopLevel{}).viewable; }, 15s))
      << "the floating bar stays after the error";

  EXPECT_EQ(w().text().received().size(), text_seen) << "nothing is polished without a transcript";
  EXPECT_EQ(w().field().text(), "");
  EXPECT_EQ(w().field().keys(), "");
  EXPECT_EQ(w().field().clipboard(), before);
  EXPECT_EQ(w().voice_polish_state(), state_before) << "a failed run stores nothing";
  // One line in the desktop's error log, without the raw error; the sink's table has no entry for the
  // voice input's code and operation, so it records its fallback pair.
  const std::string errors = read_file(errors_log);
  ASSERT_TRUE(errors.starts_with(errors_before));
  const std::string added = errors.substr(errors_before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_NE(added.find(R"("code":"DESKTOP_OPERATION_FAILED")"), std::string::npos) << added;
  EXPECT_NE(added.find(R"("operation":"desktop_operation")"), std::string::npos) << added;
  EXPECT_EQ(added.find("recognizer broke"), std::string::npos) << "the raw error stays out of the log";
}

TEST_F(Dictation, WhenPolishingFailsTheTranscriptIsShownInTheResultWindowAndNothingIsPasted) {
  const Targets before{{"UTF8_STRING", "不要被覆盖"}, {"image/png", fake_png(4096)}};
  ASSERT_OK(w().field().offer(before));
  const std::string transcript = "润色服务这次失败了";
  w().speech().answer(UpstreamAnswer::chat(transcript));
  w().text().answer(UpstreamAnswer::raw(500, R"({"error":{"message":"upstream broke"}})"));

  const std::size_t mark = record_sentence({"ctrl+p", "dictate", "polish"}, "");
  const auto fell_back = w().wait_for_diagnostic("voice text process failed, falling back to transcription", mark, 30s);
  ASSERT_TRUE(fell_back.has_value()) << "the failed polish did not fall back";
  ASSERT_TRUE(w().wait_for_diagnostic("voice history saved", mark, 10s).has_value());

  // The result window takes the floating bar's place, with the focus.
  std::optional<windows_app::TopLevel> result;
  ASSERT_TRUE(pump_until(
      [&] {
        result = w().window("result");
        return result && result->viewable && w().x().active_window() == result->id;
      },
      15s))
      << "the result window is not shown with the focus";
  EXPECT_FALSE(w().window("main").value_or(windows_app::TopLevel{}).viewable);
  EXPECT_TRUE(result->above);
  // Let the page draw the text it was given before the picture is taken.
  (void)pump_until([] { return false; }, 1s);
  screenshot(*result, "result-polish-fallback");

  EXPECT_EQ(w().field().text(), "") << "nothing is pasted after a fallback";
  EXPECT_EQ(w().field().keys(), "");
  EXPECT_EQ(w().field().clipboard(), before) << "the clipboard is never touched";
  Json state = w().voice_polish_state();
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["history"][0]["sourceText"], transcript);
  EXPECT_EQ(state["history"][0]["outputText"], transcript) << "the transcript is kept as the output";
  EXPECT_EQ(w().tray_history().front(), transcript);

  // The window shows the transcript selected: a copy takes exactly it.
  ASSERT_OK(w().press("ctrl+c"));
  Targets copied;
  EXPECT_TRUE(pump_until(
      [&] {
        copied = w().field().clipboard();
        return copied.contains("UTF8_STRING") && copied["UTF8_STRING"] == transcript;
      },
      10s))
      << "the result window's text: " << ::testing::PrintToString(copied);
}

// Alibaba Cloud's result events: a sentence still growing, and a finished one.
std::string aliyun_sentence(const std::string& text, bool end) {
  return Json{{"header", {{"event", "result-generated"}}},
              {"payload", {{"output", {{"sentence", {{"text", text}, {"sentence_end", end}}}}}}}}
      .dump();
}

TEST_F(Dictation, ARealtimeModelHearsTheSpeechWhileItIsSpokenAndItsFinalTextIsPolishedIntoTheField) {
  const std::string heard = "明天上午十点开会";
  const std::string polished = "明天上午十点开会。";
  Scenario scenario;
  scenario.during_audio = {{1, aliyun_sentence("明天", false)}};
  scenario.after_end = {aliyun_sentence(heard, true), R"({"header":{"event":"task-finished"},"payload":{}})"};
  w().realtime().set_scenario(scenario);
  const std::size_t connections_before = w().realtime().connections().size();
  const std::size_t speech_seen = w().speech().received().size();
  const std::size_t text_seen = w().text().received().size();
  std::size_t history_before = 0;
  if (Json state = w().voice_polish_state(); state.is_object()) history_before = state["history"].size();
  w().text().answer(UpstreamAnswer::chat(polished));
  ASSERT_OK(w().choose_speech_model(w().realtime_model_id()));
  // The other tests speak to the batch model, whatever happens here.
  struct Restore {
    DictationWorld& w;
    ~Restore() { EXPECT_OK(w.choose_speech_model(w.speech_model_id())); }
  } restore{w()};

  const std::size_t mark = record_sentence({"ctrl+p", "dictate", "polish"}, "");
  const auto selected = w().wait_for_diagnostic("voice asr model selected", mark, 10s);
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(*selected, std::string("voice asr model selected provider=aliyun-realtime-asr model=") +
                           kRealtimeModelName + " realtime=true");
  EXPECT_TRUE(pump_until([&] { return w().field().text() == polished; }, 30s))
      << "the field holds '" << w().field().text() << "'";
  ASSERT_TRUE(w().wait_for_diagnostic("voice pipeline completed", mark, 30s).has_value());
  const auto diagnostics = w().diagnostics();
  const auto logged = [&](const std::string& prefix) {
    return std::any_of(diagnostics.begin() + static_cast<std::ptrdiff_t>(mark), diagnostics.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(logged("voice realtime asr session ready"));
  EXPECT_TRUE(logged("voice realtime asr finish succeeded text_chars=8")) << ::testing::PrintToString(diagnostics);
  EXPECT_EQ(w().field().keys(), "ctrl+v");

  // One connection with the stored key; the audio came while the sentence was said, as 16 kHz mono
  // (a sixth of the microphone's 48 kHz stereo bytes), and ended with the provider's end message.
  const auto connections = w().realtime().connections();
  ASSERT_EQ(connections.size(), connections_before + 1);
  const auto& c = connections.back();
  EXPECT_EQ(c.refusal, "");
  ASSERT_FALSE(c.texts.empty());
  const Json run_task = Json::parse(c.texts.front(), nullptr, false);
  EXPECT_EQ(run_task["header"]["action"], "run-task") << c.texts.front();
  EXPECT_EQ(run_task["payload"]["model"], kRealtimeModelName) << c.texts.front();
  EXPECT_EQ(run_task["payload"]["parameters"]["sample_rate"], 16000) << c.texts.front();
  std::size_t streamed = 0;
  for (const auto& frame : c.audio) streamed += frame.size();
  EXPECT_GT(c.audio.size(), 1u) << "the audio is streamed, not sent at once";
  EXPECT_GE(streamed, w().speech_pcm().size() / 6) << "less audio than was said";
  EXPECT_LT(streamed, w().speech_pcm().size() / 6 + 16000 * 2 * 10) << "not 16 kHz mono";
  EXPECT_TRUE(c.end_message.has_value());
  EXPECT_EQ(w().speech().received().size(), speech_seen) << "no batch transcription with a realtime model";

  // The provider's final text is what was polished, and what history keeps as the source.
  const auto text_requests = w().text().received();
  ASSERT_EQ(text_requests.size(), text_seen + 1);
  EXPECT_NE(text_requests.back().json().dump().find(heard), std::string::npos);
  Json state = w().voice_polish_state();
  ASSERT_TRUE(state.is_object());
  ASSERT_EQ(state["history"].size(), history_before + 1);
  EXPECT_EQ(state["history"][0]["sourceText"], heard);
  EXPECT_EQ(state["history"][0]["outputText"], polished);
  EXPECT_EQ(state["asrModelId"], w().realtime_model_id());
}

}  // namespace
}  // namespace tw::testing::dictation
