// Recording the default microphone of a real PulseAudio server of the test's own: speech made by
// espeak-ng and converted by sox is fed into the server's microphone and compared with the WAV.

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "desktop/app_audio/app_audio.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/test_support.hpp"

namespace tw::app_audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tw::testing::PulseServer;
using tw::testing::PulseSourceSpec;

constexpr const char* kDeviceLost =
    "麦克风录音流异常：The requested device is no longer available. For example, it has been unplugged.";
constexpr const char* kNothingRecorded = "没有录到有效音频，请确认麦克风未被静音并允许 Tidewell 访问麦克风。";
constexpr const char* kNoDevice = "没有找到可用麦克风，请检查系统输入设备。";

// One espeak-ng utterance, made once for the whole program.
const fs::path& speech_wav() {
  static tw::testing::TempDir dir;
  static const fs::path path = [] {
    const fs::path p = dir / "speech.wav";
    process::SpawnOptions o;
    o.program = "/usr/bin/espeak-ng";
    o.args = {"-w", p.string(), "Tidewell records the default microphone and writes a wave file."};
    auto ran = process::run(o);
    if (!ran || !ran->status.success()) ADD_FAILURE() << "espeak-ng failed";
    return p;
  }();
  return path;
}

// The utterance as raw interleaved PCM of the source's format; channels after the first are the
// speech scaled by -0.5, so the downmix has a louder channel to find.
std::string speech_pcm(const PulseSourceSpec& spec, const fs::path& dir, const std::vector<std::string>& extra = {}) {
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
  if (spec.channels > 1) {
    o.args.push_back("remix");
    o.args.push_back("1");
    for (std::uint32_t c = 1; c < spec.channels; ++c) o.args.push_back("1v-0.5");
  }
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  auto ran = process::run(o);
  if (!ran || !ran->status.success()) {
    ADD_FAILURE() << "sox failed: " << (ran ? ran->err : ran.error().text);
    return {};
  }
  return tw::testing::read_file(out);
}

// The test's own reading of what the capture must keep of each frame.
std::vector<std::int16_t> expected_mono(const std::string& pcm, const PulseSourceSpec& spec) {
  std::vector<std::int16_t> mono;
  const std::size_t width = spec.format == "float32le" ? 4 : 2;
  const std::size_t frame = width * spec.channels;
  for (std::size_t at = 0; at + frame <= pcm.size(); at += frame) {
    std::int32_t best = 0;
    for (std::uint32_t c = 0; c < spec.channels; ++c) {
      std::int32_t v = 0;
      if (width == 4) {
        float f = 0;
        std::memcpy(&f, pcm.data() + at + c * 4, 4);
        v = std::isnan(f) ? 0 : static_cast<std::int32_t>(std::trunc(std::clamp(f, -1.0f, 1.0f) * 32767.0f));
      } else {
        std::int16_t s = 0;
        std::memcpy(&s, pcm.data() + at + c * 2, 2);
        v = s;
      }
      if (std::abs(v) > std::abs(best)) best = v;
    }
    mono.push_back(static_cast<std::int16_t>(best));
  }
  return mono;
}

std::vector<std::int16_t> wav_samples(const std::string& wav) {
  std::vector<std::int16_t> samples((wav.size() - 44) / 2);
  std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
  return samples;
}

std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// Files left in the per-user folder of recordings, which is all a recording may leave behind.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (!e.is_directory()) names.push_back(e.path().string());
  }
  return names;
}

// Stream errors seen on their way from the sound layer to the recording, which gets each one
// first: a test waits on this instead of guessing how long a loss takes to arrive.
class StreamErrorWatch {
 public:
  void seen() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return count_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class WatchedDevice : public platform::InputDevice {
 public:
  WatchedDevice(std::unique_ptr<platform::InputDevice> inner, std::shared_ptr<StreamErrorWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  Result<std::string> name() override { return inner_->name(); }
  Result<platform::InputConfig> default_input_config() override { return inner_->default_input_config(); }
  Result<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::InputConfig& config,
                                                                    platform::InputCallbacks callbacks) override {
    callbacks.error = [forward = std::move(callbacks.error), watch = watch_](std::string text) {
      if (forward) forward(std::move(text));
      watch->seen();
    };
    return inner_->build_input_stream(config, std::move(callbacks));
  }

 private:
  std::unique_ptr<platform::InputDevice> inner_;
  std::shared_ptr<StreamErrorWatch> watch_;
};

class WatchedCapture : public platform::AudioCapture {
 public:
  WatchedCapture(std::shared_ptr<platform::AudioCapture> inner, std::shared_ptr<StreamErrorWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  std::unique_ptr<platform::InputDevice> default_input_device() override {
    auto device = inner_->default_input_device();
    if (!device) return nullptr;
    return std::make_unique<WatchedDevice>(std::move(device), watch_);
  }

 private:
  std::shared_ptr<platform::AudioCapture> inner_;
  std::shared_ptr<StreamErrorWatch> watch_;
};

// One recording on its own thread, with every callback observed.
class Recording {
 public:
  Recording(const PulseServer& pulse, const fs::path& temp_root, std::uint64_t max_ms, bool stop_at_once = false) {
    platform::SoundServerSettings settings;
    settings.server = pulse.address();
    settings.client_name = "tidewell-capture-test";
    environment_.capture = std::make_shared<WatchedCapture>(platform::make_pulse_audio_capture(settings), errors_);
    environment_.temp_root = temp_root;
    stop_->store(stop_at_once);
    auto level = std::make_shared<const std::function<void(const AppAudioLevel&)>>([this](const AppAudioLevel& l) {
      std::lock_guard lock(mutex_);
      levels_.push_back(l);
    });
    auto ready = std::make_shared<const std::function<void()>>([this] { ++ready_; });
    auto pcm = std::make_shared<const std::function<void(AppAudioPcmChunk)>>([this](AppAudioPcmChunk chunk) {
      std::lock_guard lock(mutex_);
      rates_.push_back(chunk.sample_rate);
      pcm_.insert(pcm_.end(), chunk.samples.begin(), chunk.samples.end());
      ++chunks_;
      pcm_count_.store(pcm_.size());
    });
    thread_ = std::thread([this, max_ms, level, ready, pcm] {
      result_ = record_microphone_wav_with_pcm_callback(environment_, max_ms, stop_, level, ready, pcm);
    });
  }
  // A test that ended early must not wait out the maximum duration.
  ~Recording() {
    stop();
    finish();
  }

  // Waits (up to 20 s) until the PCM callback has seen `n` samples.
  bool wait_for_samples(std::size_t n) const {
    for (int i = 0; i < 2000 && pcm_count_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return pcm_count_.load() >= n;
  }
  // Waits (up to 20 s) until the sound layer has reported a stream error to the recording.
  bool wait_for_stream_error() const { return errors_->wait(20s); }
  void stop() { stop_->store(true); }
  const Result<AppAudioRecord>& finish() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  std::vector<std::int16_t> pcm() {
    std::lock_guard lock(mutex_);
    return pcm_;
  }
  std::vector<AppAudioLevel> levels() {
    std::lock_guard lock(mutex_);
    return levels_;
  }
  std::vector<std::uint32_t> rates() {
    std::lock_guard lock(mutex_);
    return rates_;
  }
  int ready_count() const { return ready_.load(); }
  std::size_t chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }

 private:
  std::shared_ptr<StreamErrorWatch> errors_ = std::make_shared<StreamErrorWatch>();
  AppAudioEnvironment environment_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::vector<AppAudioLevel> levels_;
  std::vector<std::int16_t> pcm_;
  std::vector<std::uint32_t> rates_;
  std::size_t chunks_ = 0;
  std::atomic<std::size_t> pcm_count_{0};
  std::atomic<int> ready_{0};
  Result<AppAudioRecord> result_ = fail(std::string("not finished"));
  std::thread thread_;
};

struct SpeechCase {
  const char* name;
  PulseSourceSpec spec;
  const char* format_name;
  bool silent;  // the speech replaced by zeros of the same length
};
void PrintTo(const SpeechCase& row, std::ostream* out) { *out << row.name; }

class SpeechRecording : public ::testing::TestWithParam<SpeechCase> {};

TEST_P(SpeechRecording, TheWavHoldsTheFedSpeechAtTheDeviceRate) {
  const SpeechCase& c = GetParam();
  tw::testing::TempDir dir;
  PulseServer pulse(dir.path(), c.spec);
  ASSERT_EQ(pulse.problem(), "");
  std::string pcm = speech_pcm(c.spec, dir.path());
  ASSERT_FALSE(pcm.empty());
  if (c.silent) pcm.assign(pcm.size(), '\0');
  const std::vector<std::int16_t> expected = expected_mono(pcm, c.spec);
  const fs::path temp_root = dir / "tmp";
  fs::create_directory(temp_root);

  Recording recording(pulse, temp_root, 60000);
  const bool connected = pulse.wait_for_recording(10s);
  EXPECT_TRUE(connected);
  if (connected) EXPECT_OK(pulse.feed(pcm));
  EXPECT_TRUE(recording.wait_for_samples(expected.size()));
  recording.stop();
  const auto& result = recording.finish();
  ASSERT_OK(result);
  const AppAudioRecord& record = *result;

  // Every fed frame and nothing else, mono 16-bit at the device's own rate.
  const AppAudioDiagnostics& d = record.diagnostics;
  EXPECT_EQ(d.sample_count, expected.size());
  EXPECT_EQ(d.sample_rate, c.spec.rate);
  EXPECT_EQ(d.channels, c.spec.channels);
  EXPECT_EQ(d.sample_format, c.format_name);
  EXPECT_EQ(d.device_name, "TidewellTestMic");
  EXPECT_TRUE(d.stopped_by_request);
  EXPECT_EQ(record.content_type, "audio/wav");
  const double input_ms = static_cast<double>(pcm.size()) / (c.spec.format == "float32le" ? 4.0 : 2.0) /
                          c.spec.channels * 1000.0 / c.spec.rate;
  EXPECT_NEAR(static_cast<double>(record.duration_ms), input_ms, 3.0);
  EXPECT_EQ(record.duration_ms, expected.size() * 1000 / c.spec.rate);

  const std::string& wav = record.wav_bytes;
  ASSERT_EQ(wav.size(), 44 + 2 * expected.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(le32_at(wav, 4), 36 + 2 * expected.size());
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(20, 4), std::string("\x01\x00\x01\x00", 4));
  EXPECT_EQ(le32_at(wav, 24), c.spec.rate);
  EXPECT_EQ(le32_at(wav, 28), c.spec.rate * 2);
  EXPECT_EQ(wav.substr(32, 4), std::string("\x02\x00\x10\x00", 4));
  EXPECT_EQ(le32_at(wav, 40), 2 * expected.size());

  // Sample for sample the input's loudest channel, raised by a gain of 1 to 6 and clipped.
  const std::vector<std::int16_t> recorded = wav_samples(wav);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < recorded.size() && i < expected.size(); ++i) {
    const int e = expected[i];
    const int r = recorded[i];
    const bool same_sign = (e == 0 && r == 0) || (e > 0 && r > 0) || (e < 0 && r < 0);
    const bool bounded = std::abs(r) >= std::abs(e) && std::abs(r) <= 6 * std::abs(e) + 1;
    if (!same_sign || !bounded) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
  // The realtime recognizer would have seen exactly the recording.
  EXPECT_EQ(recording.pcm(), recorded);
  for (const auto rate : recording.rates()) EXPECT_EQ(rate, c.spec.rate);

  const auto levels = recording.levels();
  EXPECT_GE(levels.size(), 1u);
  for (const auto& l : levels) {
    EXPECT_GE(l.rms, 0.0);
    EXPECT_LE(l.rms, 1.0);
    EXPECT_GE(l.peak, 0.0);
    EXPECT_LE(l.peak, 1.0);
  }
  // Every buffer appended here, so the twelfth one at the latest was the moment to speak.
  EXPECT_LE(recording.ready_count(), 1);
  if (recording.chunks() >= 12) {
    EXPECT_EQ(recording.ready_count(), 1);
  }
  if (c.silent) {
    EXPECT_EQ(d.peak, 0);
    EXPECT_EQ(d.rms, 0.0);
    EXPECT_EQ(d.active_ratio, 0.0);
    EXPECT_EQ(d.auto_gain_max, 1.0);
    EXPECT_EQ(d.auto_gain_avg, 1.0);
  } else {
    // Loud enough for the gain and for the voice run's speech gate.
    EXPECT_GT(d.peak, 1146);
    EXPECT_GE(d.rms, 196.6);
    EXPECT_GE(d.active_ratio, 0.008);
    EXPECT_GE(d.auto_gain_max, 1.0);
    EXPECT_LE(d.auto_gain_max, 6.0);
    EXPECT_GE(d.auto_gain_avg, 1.0);
    EXPECT_LE(d.auto_gain_avg, d.auto_gain_max);
  }
  EXPECT_EQ(leftovers(temp_root), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Devices, SpeechRecording,
                         ::testing::Values(SpeechCase{"mono_16k_s16", {"s16le", 16000, 1}, "I16", false},
                                           SpeechCase{"stereo_44k_s16", {"s16le", 44100, 2}, "I16", false},
                                           SpeechCase{"stereo_48k_float", {"float32le", 48000, 2}, "F32", false},
                                           SpeechCase{"four_channels_22k_s16", {"s16le", 22050, 4}, "I16", false},
                                           SpeechCase{"silence_48k_float", {"float32le", 48000, 1}, "F32", true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(MicrophoneRecording, AStopFromAnotherThreadEndsTheRecordingWhileSpeechFlows) {
  tw::testing::TempDir dir;
  const PulseSourceSpec spec{"s16le", 16000, 1};
  PulseServer pulse(dir.path(), spec);
  ASSERT_EQ(pulse.problem(), "");
  const std::string pcm = speech_pcm(spec, dir.path());
  const fs::path temp_root = dir / "tmp";
  fs::create_directory(temp_root);

  Recording recording(pulse, temp_root, 60000);
  ASSERT_TRUE(pulse.wait_for_recording(10s));
  // Fed at about the speed of speech, in 20 ms pieces, until the recording has stopped.
  std::atomic<bool> feeding{true};
  std::atomic<std::size_t> fed{0};
  std::thread feeder([&] {
    for (std::size_t at = 0; feeding.load(); at = (at + 640) % (pcm.size() - pcm.size() % 640)) {
      if (!pulse.feed(std::string_view(pcm).substr(at, 640))) break;
      fed += 320;
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(recording.wait_for_samples(8000));
  recording.stop();  // as the run's stop and cancel commands do
  const auto& result = recording.finish();
  feeding = false;
  feeder.join();
  ASSERT_OK(result);
  EXPECT_TRUE(result->diagnostics.stopped_by_request);
  EXPECT_GE(result->diagnostics.sample_count, 8000u);
  EXPECT_LE(result->diagnostics.sample_count, fed.load());
  EXPECT_EQ(recording.pcm(), wav_samples(result->wav_bytes));
  EXPECT_EQ(leftovers(temp_root), std::vector<std::string>{});
}

TEST(MicrophoneRecording, TheMaximumDurationEndsAFullRecording) {
  tw::testing::TempDir dir;
  const PulseSourceSpec spec{"s16le", 16000, 1};
  PulseServer pulse(dir.path(), spec);
  ASSERT_EQ(pulse.problem(), "");
  const std::string pcm = speech_pcm(spec, dir.path());
  ASSERT_GT(pcm.size(), 2u * 16000);
  const fs::path temp_root = dir / "tmp";
  fs::create_directory(temp_root);

  // More speech than one second arrives at once; only the first second fits.
  Recording recording(pulse, temp_root, 1000);
  if (pulse.wait_for_recording(10s)) EXPECT_OK(pulse.feed(pcm));
  const auto& result = recording.finish();
  ASSERT_OK(result);
  EXPECT_FALSE(result->diagnostics.stopped_by_request);
  EXPECT_EQ(result->diagnostics.sample_count, 16000u);
  EXPECT_EQ(result->duration_ms, 1000u);
  EXPECT_EQ(result->wav_bytes.size(), 32044u);
  EXPECT_EQ(recording.pcm(), wav_samples(result->wav_bytes));
}

TEST(MicrophoneRecording, AMicrophoneUnpluggedDuringTheRecordingFailsItWithNoFileLeft) {
  tw::testing::TempDir dir;
  const PulseSourceSpec spec{"s16le", 48000, 2};
  PulseServer pulse(dir.path(), spec);
  ASSERT_EQ(pulse.problem(), "");
  const std::string pcm = speech_pcm(spec, dir.path());
  const fs::path temp_root = dir / "tmp";
  fs::create_directory(temp_root);

  Recording recording(pulse, temp_root, 60000);
  if (pulse.wait_for_recording(10s)) EXPECT_OK(pulse.feed(pcm));
  EXPECT_TRUE(recording.wait_for_samples(pcm.size() / 4));
  EXPECT_OK(pulse.remove_source());
  // The capture goes on until it is stopped; it is stopped once the loss has reached it.
  EXPECT_TRUE(recording.wait_for_stream_error());
  recording.stop();
  const auto& result = recording.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, kDeviceLost);
  EXPECT_EQ(leftovers(temp_root), std::vector<std::string>{});
}

TEST(MicrophoneRecording, ASoundServerEndingDuringTheRecordingFailsIt) {
  tw::testing::TempDir dir;
  const PulseSourceSpec spec{"s16le", 16000, 1};
  PulseServer pulse(dir.path(), spec);
  ASSERT_EQ(pulse.problem(), "");
  const fs::path temp_root = dir / "tmp";
  fs::create_directory(temp_root);

  Recording recording(pulse, temp_root, 60000);
  if (pulse.wait_for_recording(10s)) EXPECT_OK(pulse.feed(speech_pcm(spec, dir.path())));
  EXPECT_TRUE(recording.wait_for_samples(1000));
  pulse.stop();
  EXPECT_TRUE(recording.wait_for_stream_error());
  recording.stop();
  const auto& result = recording.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "麦克风录音流异常：Connection terminated");
  EXPECT_EQ(leftovers(temp_root), std::vector<std::string>{});
}

struct StartCase {
  const char* name;
  std::optional<PulseSourceSpec> source;
  bool server_running;
  std::uint64_t max_ms;
  std::string expected;
};
void PrintTo(const StartCase& row, std::ostream* out) { *out << row.name; }

class RecordingStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(RecordingStart, FailsWithItsText) {
  const StartCase& c = GetParam();
  tw::testing::TempDir dir;
  PulseServer pulse(dir.path(), c.source);
  ASSERT_EQ(pulse.problem(), "");
  if (!c.server_running) pulse.stop();
  // The stop signal is set before the start: the wait ends at its first check.
  Recording recording(pulse, dir / "tmp", c.max_ms, true);
  const auto& result = recording.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, c.expected);
  EXPECT_EQ(recording.chunks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RecordingStart,
    ::testing::Values(
        // The duration is refused before any device is looked for.
        StartCase{"zero_duration", std::nullopt, false, 0, "录音时长必须在 1 毫秒到 10 分钟之间。"},
        StartCase{"duration_over_ten_minutes", std::nullopt, false, 600001, "录音时长必须在 1 毫秒到 10 分钟之间。"},
        StartCase{"no_sound_server", std::nullopt, false, 1000, kNoDevice},
        // The output's monitor is all there is, and it is no microphone.
        StartCase{"only_a_monitor", std::nullopt, true, 1000, kNoDevice},
        StartCase{"thirty_two_bit_device", PulseSourceSpec{"s32le", 48000, 2}, true, 1000,
                  "当前麦克风采样格式暂不支持：I32"},
        StartCase{"eight_bit_device", PulseSourceSpec{"u8", 8000, 1}, true, 1000, "当前麦克风采样格式暂不支持：U8"},
        // Both ends of the range are accepted; stopped at once, nothing was recorded.
        StartCase{"one_millisecond", PulseSourceSpec{}, true, 1, kNothingRecorded},
        StartCase{"ten_minutes", PulseSourceSpec{}, true, 600000, kNothingRecorded}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tw::app_audio
