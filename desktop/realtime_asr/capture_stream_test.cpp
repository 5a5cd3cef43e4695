// Realtime recognition fed by the real microphone capture: espeak-ng speech, converted by sox to
// the virtual microphone's format, goes into a PulseAudio server of the test's own, is recorded by
// the capture, streamed through its PCM callback into a session, and reaches a provider stand-in
// on loopback as 16 kHz mono 16-bit frames, one per captured buffer.

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "desktop/app_audio/app_audio.hpp"
#include "desktop/realtime_asr/realtime_asr.hpp"
#include "tests/fixtures/realtime_asr/provider_stand_in.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/test_support.hpp"

namespace tw::realtime_asr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::PulseServer;
using testing::PulseSourceSpec;
using testing::realtime_asr::ProviderStandIn;
using testing::realtime_asr::ReceivedConnection;
using testing::realtime_asr::Scenario;
using testing::realtime_asr::StandInAccount;
using testing::realtime_asr::StandInCertificates;
using testing::realtime_asr::StandInProvider;

StandInAccount account() {
  StandInAccount a;
  a.api_key = "sk-aliyun-0123456789";
  a.app_id = "1259228442";
  a.signing_key = "ifly-secret-4567";
  a.secret_id = "AKIDstandin";
  a.secret_key = "tencent-secret-k3y";
  return a;
}

// The provider's own result messages: a partial one, then the final one.
std::string result_message(StandInProvider p, const std::string& text, bool final) {
  switch (p) {
    case StandInProvider::aliyun:
      return Json{{"header", {{"event", "result-generated"}}},
                  {"payload", {{"output", {{"sentence", {{"text", text}, {"sentence_end", final}}}}}}}}
          .dump();
    case StandInProvider::iflytek: {
      Json inner = {{"cn", {{"st", {{"type", final ? "0" : "1"}, {"rt", {{{"ws", {{{"cw", {{{"w", text}}}}}}}}}}}}}}};
      return Json{{"action", "result"}, {"code", "0"}, {"data", inner.dump()}}.dump();
    }
    case StandInProvider::tencent:
      return Json{{"code", 0}, {"final", 0}, {"result", {{"slice_type", final ? 2 : 1}, {"voice_text_str", text}}}}
          .dump();
  }
  return "";
}

// One espeak-ng utterance for the whole program.
const fs::path& speech_wav() {
  static testing::TempDir dir;
  static const fs::path path = [] {
    const fs::path p = dir / "speech.wav";
    process::SpawnOptions o;
    o.program = "/usr/bin/espeak-ng";
    o.args = {"-w", p.string(), "The realtime recognizer hears what the microphone records, as it records it."};
    auto ran = process::run(o);
    if (!ran || !ran->status.success()) ADD_FAILURE() << "espeak-ng failed";
    return p;
  }();
  return path;
}

// The utterance as the virtual microphone's raw interleaved PCM, the same speech on every channel.
std::string speech_pcm(const PulseSourceSpec& spec, const fs::path& dir) {
  const fs::path out = dir / "speech.raw";
  process::SpawnOptions o;
  o.program = "/usr/bin/sox";
  o.args = {speech_wav().string(), "-r", std::to_string(spec.rate), "-c", std::to_string(spec.channels)};
  if (spec.format == "float32le") {
    o.args.insert(o.args.end(), {"-e", "floating-point", "-b", "32"});
  } else {
    o.args.insert(o.args.end(), {"-e", "signed-integer", "-b", "16"});
  }
  o.args.insert(o.args.end(), {"-L", "-t", "raw", out.string()});
  auto ran = process::run(o);
  if (!ran || !ran->status.success()) {
    ADD_FAILURE() << "sox failed: " << (ran ? ran->err : ran.error().text);
    return {};
  }
  return testing::read_file(out);
}

std::vector<std::int16_t> samples_of(std::string_view bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(
        static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8))));
  }
  return out;
}

// Everything the session and the capture report, collected from their threads.
struct Observed {
  std::mutex lock;
  std::vector<std::string> live;
  std::vector<std::string> diagnostics;
  std::vector<std::size_t> chunk_sizes;
  std::vector<std::uint32_t> chunk_rates;
  std::atomic<std::size_t> samples{0};
};

// The capture on its own thread, handed the session's callback and nothing else of it; it is
// stopped and joined on every way out.
class Capture {
 public:
  Capture(const PulseServer& pulse, const fs::path& temp_root, app_audio::AppAudioPcmCallback pcm) {
    platform::SoundServerSettings settings;
    settings.server = pulse.address();
    settings.client_name = "tidewell-realtime-capture-test";
    environment_.capture = platform::make_pulse_audio_capture(settings);
    environment_.temp_root = temp_root;
    thread_ = std::thread([this, pcm = std::move(pcm)]() mutable {
      // Moved into the call, so the capture's hold on the session's audio ends when the call does.
      result_ = app_audio::record_microphone_wav_with_pcm_callback(environment_, 60000, stop_, nullptr, nullptr,
                                                                   std::move(pcm));
    });
  }
  ~Capture() { finish(); }
  const Result<app_audio::AppAudioRecord>& finish() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  app_audio::AppAudioEnvironment environment_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  Result<app_audio::AppAudioRecord> result_ = fail(std::string("not finished"));
  std::thread thread_;
};

// The byte lengths of the frames a session sends for buffers of these sizes at an integral ratio
// `step` to 16 kHz: after T input samples the stream holds the output positions k * step below
// T - 2; once the capture has ended, the tail adds those below T - 1.
struct ExpectedFrames {
  std::vector<std::size_t> streamed;
  std::size_t tail = 0;  // 0: no last frame
};
ExpectedFrames expected_frames(const std::vector<std::size_t>& chunk_sizes, std::size_t step) {
  const auto outputs = [step](std::size_t total, std::size_t held_back) -> std::size_t {
    return total > held_back ? (total - held_back + step - 1) / step : 0;
  };
  ExpectedFrames frames;
  std::size_t total = 0;
  std::size_t sent = 0;
  for (const std::size_t n : chunk_sizes) {
    total += n;
    const std::size_t now = outputs(total, 2);
    if (now > sent) frames.streamed.push_back(2 * (now - sent));
    sent = std::max(sent, now);
  }
  const std::size_t last = outputs(total, 1);
  if (last > sent) frames.tail = 2 * (last - sent);
  return frames;
}

struct CaptureCase {
  const char* name;
  StandInProvider provider;
  const char* provider_id;
  bool tls;
  PulseSourceSpec microphone;
};
void PrintTo(const CaptureCase& row, std::ostream* out) { *out << row.name; }

class RealtimeFromCapture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(RealtimeFromCapture, TheStandInHearsTheRecordingAt16kHzAndTheSessionEndsWithItsFinalText) {
  const CaptureCase& c = GetParam();
  ASSERT_EQ(c.microphone.rate % 16000, 0u) << "the exact checks below need an integral ratio";
  const std::size_t step = c.microphone.rate / 16000;
  testing::TempDir dir;
  const fs::path temp_root = dir / "tmp";
  fs::create_directory(temp_root);

  PulseServer pulse(dir.path(), c.microphone);
  ASSERT_EQ(pulse.problem(), "");
  const std::string pcm = speech_pcm(c.microphone, dir.path());
  ASSERT_FALSE(pcm.empty());
  const std::size_t frame_width = (c.microphone.format == "float32le" ? 4u : 2u) * c.microphone.channels;
  const std::size_t fed_samples = pcm.size() / frame_width;

  std::optional<StandInCertificates> certificates;
  if (c.tls) {
    fs::create_directory(dir / "tls");
    certificates = testing::realtime_asr::make_stand_in_certificates(dir / "tls", "DNS:localhost,IP:127.0.0.1");
  }
  ProviderStandIn stand_in(c.provider, account(), certificates ? &*certificates : nullptr);
  Scenario scenario;
  scenario.after_end = {result_message(c.provider, "实时", false),
                        result_message(c.provider, "实时识别听到了这句话。", true)};
  stand_in.set_scenario(std::move(scenario));

  auto observed = std::make_shared<Observed>();
  private_models::PrivateModelRuntimeRecord record;
  record.provider = c.provider_id;
  record.base_url = stand_in.base_url();
  record.model_name = "16k_zh";
  record.api_key = c.provider == StandInProvider::aliyun    ? "sk-aliyun-0123456789"
                   : c.provider == StandInProvider::iflytek
                       ? "app_id = 1259228442\napiKey=ifly-key-0000\nAPI-Secret=ifly-secret-4567"
                       : R"({"AppId":"1259228442","secret_id":"AKIDstandin","secretKey":"tencent-secret-k3y"})";
  RealtimeAsrSettings settings;
  if (certificates) settings.connection.trust_anchors = certificates->ca_file;
  settings.connection.connect_timeout = 5s;
  settings.connection.handshake_timeout = 5s;
  auto session = start_realtime_asr_session(
      record,
      [observed](const std::string& t) {
        std::lock_guard g(observed->lock);
        observed->live.push_back(t);
      },
      [observed](const std::string& t) {
        std::lock_guard g(observed->lock);
        observed->diagnostics.push_back(t);
      },
      settings);
  ASSERT_OK(session);

  // What the capture hands over is watched on its way into the session's callback.
  Result<app_audio::AppAudioRecord> recorded = fail(std::string("not recorded"));
  {
    app_audio::AppAudioPcmCallback into_session = capture_pcm_callback(session->pcm_callback());
    ASSERT_NE(into_session, nullptr);
    auto watched = std::make_shared<const std::function<void(app_audio::AppAudioPcmChunk)>>(
        [observed, into_session = std::move(into_session)](app_audio::AppAudioPcmChunk chunk) {
          {
            std::lock_guard g(observed->lock);
            observed->chunk_sizes.push_back(chunk.samples.size());
            observed->chunk_rates.push_back(chunk.sample_rate);
          }
          observed->samples += chunk.samples.size();
          (*into_session)(std::move(chunk));
        });
    Capture capture(pulse, temp_root, std::move(watched));
    const bool connected = pulse.wait_for_recording(10s);
    EXPECT_TRUE(connected);
    if (connected) EXPECT_OK(pulse.feed(pcm));
    for (int i = 0; i < 2000 && observed->samples.load() < fed_samples; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(observed->samples.load(), fed_samples);
    recorded = capture.finish();
  }
  ASSERT_OK(recorded);
  const auto result = std::move(*session).finish();
  ASSERT_OK(result);
  EXPECT_EQ(result->text, "实时识别听到了这句话。");

  const app_audio::AppAudioRecord& r = *recorded;
  ASSERT_EQ(r.diagnostics.sample_count, fed_samples);
  EXPECT_EQ(r.diagnostics.sample_rate, c.microphone.rate);
  EXPECT_GT(r.diagnostics.peak, 1146) << "the recording must hold speech for the comparison to mean anything";
  const std::vector<std::int16_t> wav = samples_of(std::string_view(r.wav_bytes).substr(44));
  ASSERT_EQ(wav.size(), fed_samples);

  std::lock_guard g(observed->lock);
  EXPECT_EQ(observed->live, std::vector<std::string>{"实时"});
  for (const auto rate : observed->chunk_rates) EXPECT_EQ(rate, c.microphone.rate);

  const auto connections = stand_in.connections();
  ASSERT_EQ(connections.size(), 1u);
  const ReceivedConnection& received = connections[0];
  EXPECT_EQ(received.refusal, "");
  ASSERT_TRUE(received.end_message.has_value());

  // Paced by the capture: one frame for each captured buffer that yields 16 kHz output, in the
  // order and size the buffers dictate, and the held-back tail as the last frame.
  std::vector<std::size_t> frame_bytes;
  std::vector<std::int16_t> heard;
  for (const auto& frame : received.audio) {
    frame_bytes.push_back(frame.size());
    const auto s = samples_of(frame);
    heard.insert(heard.end(), s.begin(), s.end());
  }
  // Several buffers, or the pacing would have nothing to show.
  EXPECT_GE(observed->chunk_sizes.size(), 8u);
  const ExpectedFrames expected = expected_frames(observed->chunk_sizes, step);
  std::vector<std::size_t> expected_bytes = expected.streamed;
  if (expected.tail > 0) expected_bytes.push_back(expected.tail);
  EXPECT_EQ(frame_bytes, expected_bytes);

  // The recording itself at 16 kHz, mono, 16-bit little-endian: every step-th recorded sample.
  const std::size_t expected_count = (fed_samples - 1 + step - 1) / step;
  ASSERT_EQ(heard.size(), expected_count);
  std::size_t mismatches = 0;
  for (std::size_t k = 0; k < heard.size(); ++k) {
    if (heard[k] != wav[k * step]) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
  // As long as the recording, short of at most the one held-back sample and the recording's own
  // rounding down to whole milliseconds.
  const double heard_ms = static_cast<double>(heard.size()) * 1000.0 / 16000.0;
  EXPECT_NEAR(heard_ms, static_cast<double>(r.duration_ms), 1.0 + 1000.0 / 16000.0);

  // The session's own account of the stream agrees with what the stand-in received.
  std::vector<std::string> frame_lines;
  std::string finished_line;
  for (const auto& line : observed->diagnostics) {
    if (line.starts_with("realtime asr pcm frame sent ")) frame_lines.push_back(line);
    if (line.starts_with("realtime asr pcm stream finished ")) finished_line = line.substr(0, line.find(" elapsed_ms="));
  }
  std::vector<std::string> expected_lines;
  std::size_t bytes = 0;
  for (std::size_t f = 0; f < expected.streamed.size(); ++f) {
    bytes += expected.streamed[f];
    const std::size_t number = f + 1;
    if (number == 1 || number % 25 == 0) {
      expected_lines.push_back("realtime asr pcm frame sent frames=" + std::to_string(number) +
                               " bytes=" + std::to_string(bytes) +
                               " source_sample_rate=" + std::to_string(c.microphone.rate));
    }
  }
  // The tail goes out after the capture has ended, without a progress line of its own.
  bytes += expected.tail;
  EXPECT_EQ(frame_lines, expected_lines);
  EXPECT_EQ(finished_line, "realtime asr pcm stream finished chunks=" + std::to_string(observed->chunk_sizes.size()) +
                               " frames=" + std::to_string(received.audio.size()) + " bytes=" +
                               std::to_string(bytes) + " source_sample_rate=" + std::to_string(c.microphone.rate));
  EXPECT_EQ(observed->diagnostics.back(), "realtime asr worker finished text_chars=11");
}

INSTANTIATE_TEST_SUITE_P(
    Providers, RealtimeFromCapture,
    ::testing::Values(
        CaptureCase{"AliyunStereo48k", StandInProvider::aliyun, "aliyun-realtime-asr", false, {"s16le", 48000, 2}},
        CaptureCase{"IflytekTlsMono16k", StandInProvider::iflytek, "iflytek-realtime-asr", true, {"s16le", 16000, 1}},
        CaptureCase{"TencentFloat32k", StandInProvider::tencent, "tencent-realtime-asr", false,
                    {"float32le", 32000, 1}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tw::realtime_asr
