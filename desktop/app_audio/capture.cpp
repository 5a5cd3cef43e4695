/*
 * Records the default microphone into one mono 16-bit take and returns it as WAV bytes with
 * diagnostics. Device callbacks push each buffer through downmix, gain, bounded storage and then
 * the ready, level and PCM callbacks, while the recording thread sleeps and polls the clock and
 * the stop signal. Both sides share one CaptureShared, whose changing parts sit behind separate
 * locks. A failure in a callback is parked in its error slot and reported after the stream has
 * been destroyed, and only then are the samples moved out and measured.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "desktop/app_audio/app_audio.hpp"
#include "desktop/app_audio/detail/capture_pipeline.hpp"

namespace tw::app_audio {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBadDuration = "录音时长必须在 1 毫秒到 10 分钟之间。";
constexpr std::string_view kNoDevice = "没有找到可用麦克风，请检查系统输入设备。";
constexpr std::string_view kConfigUnreadable = "读取默认麦克风配置失败：";
constexpr std::string_view kUnknownDevice = "未知麦克风";
constexpr std::string_view kInvalidConfig = "麦克风返回了无效的采样配置。";
constexpr std::string_view kUnsupportedFormat = "当前麦克风采样格式暂不支持：";
constexpr std::string_view kBuildFailed = "创建麦克风录音流失败：";
constexpr std::string_view kStartFailed = "启动麦克风录音失败，请确认 Tidewell 已获得麦克风权限：";
constexpr std::string_view kStreamFailed = "麦克风录音流异常：";
constexpr std::string_view kNothingRecorded = "没有录到有效音频，请确认麦克风未被静音并允许 Tidewell 访问麦克风。";

constexpr std::uint64_t kReadyBuffers = 12;
constexpr auto kReadyAfter = 1600ms;
constexpr auto kLevelEvery = 60ms;
constexpr auto kWaitStep = 30ms;
constexpr int kActiveMagnitude = 1146;

std::string poisoned(std::string_view what) { return std::string(what) + std::string(kPoisonedLockSuffix); }

// Widened to int first, because the magnitude of -32768 is 32768, which does not fit in 16 bits.
int magnitude(std::int16_t s) { return std::abs(static_cast<int>(s)); }

// Full scale is symmetric here: 1.0 gives 32767 and -1.0 gives -32767. NaN is caught first because
// clamp would pass it through and casting it to an integer is undefined.
std::int16_t to_i16(float v) {
  if (std::isnan(v)) return 0;
  // The cast truncates toward zero.
  return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
}
std::int16_t to_i16(std::int16_t v) { return v; }
// Moves the unsigned midpoint to zero: 0 becomes -32768, 32768 becomes 0 and 65535 becomes 32767.
std::int16_t to_i16(std::uint16_t v) { return static_cast<std::int16_t>(static_cast<int>(v) - 32768); }

// A later text replaces an earlier one, so the recording reports the last failure stored.
void store_error(CaptureShared& shared, std::string text) {
  // With the slot's lock poisoned the text has nowhere to go.
  if (auto slot = shared.error.lock()) **slot = std::move(text);
}

// Fires once, at whichever comes first: the twelfth buffer that stored samples, or the first such
// buffer at least 1600 ms after the shared state was built. Without a ready callback nothing is
// counted.
Status maybe_emit_recording_ready(CaptureShared& shared, std::size_t appended) {
  if (appended == 0 || !shared.ready) return {};
  bool fire = false;
  {
    auto state = shared.ready_state.lock();
    if (!state) return fail(poisoned("更新录音预热状态失败："));
    AppAudioReadyState& s = **state;
    if (s.fired) return {};
    if (s.appended_buffers < std::numeric_limits<std::uint64_t>::max()) ++s.appended_buffers;
    if (s.appended_buffers >= kReadyBuffers || shared.clock.now() - s.start >= kReadyAfter) {
      s.fired = true;
      fire = true;
    }
  }
  // Called after the lock is released, so a slow callback does not hold the state. The fired flag
  // was set under the lock, which keeps this to a single call.
  if (fire) (*shared.ready)();
  return {};
}

// Reports the level of the current buffer alone, at most once per 60 ms. Buffers that fall inside
// the interval are skipped, not accumulated into the next level.
Status maybe_emit_audio_level(CaptureShared& shared, std::span<const std::int16_t> appended) {
  if (!shared.level || appended.empty()) return {};
  {
    auto throttle = shared.throttle.lock();
    if (!throttle) return fail(poisoned("更新实时音量状态失败："));
    const auto now = shared.clock.now();
    if (now - (*throttle)->last < kLevelEvery) return {};
    (*throttle)->last = now;
  }
  double sum = 0.0;
  int peak = 0;
  for (const std::int16_t s : appended) {
    sum += static_cast<double>(s) * static_cast<double>(s);
    peak = std::max(peak, magnitude(s));
  }
  AppAudioLevel level;
  // The clamp matters at the negative extreme: a buffer of nothing but -32768 gives 32768 / 32767,
  // slightly above 1.
  level.rms = std::clamp(std::sqrt(sum / static_cast<double>(appended.size())) / 32767.0, 0.0, 1.0);
  level.peak = std::min(static_cast<double>(peak) / 32767.0, 1.0);
  (*shared.level)(level);
  return {};
}

// Hands the buffer's own samples on: what no longer fitted into the recording is not sent either.
void maybe_emit_pcm_chunk(CaptureShared& shared, std::vector<std::int16_t>&& mono, std::size_t appended,
                          std::uint32_t sample_rate) {
  if (!shared.pcm || appended == 0 || sample_rate == 0) return;
  mono.resize(appended);
  AppAudioPcmChunk chunk;
  // The chunk takes over the vector, so the samples are not copied here; the caller must be
  // finished with them.
  chunk.samples = std::move(mono);
  chunk.sample_rate = sample_rate;
  (*shared.pcm)(std::move(chunk));
}

}  // namespace

CaptureShared::CaptureShared(const Clock& clock_in, std::uint64_t max_samples_in, AppAudioLevelCallback level_in,
                             AppAudioReadyCallback ready_in, AppAudioPcmCallback pcm_in)
    : clock(clock_in),
      max_samples(max_samples_in),
      level(std::move(level_in)),
      ready(std::move(ready_in)),
      pcm(std::move(pcm_in)) {
  // Room for the whole recording is reserved up front, so appending on the audio thread does not
  // have to reallocate. Ten minutes at 48000 Hz is 28,800,000 samples, or 57.6 MB.
  if (auto buffer = samples.lock()) (*buffer)->reserve(static_cast<std::size_t>(max_samples));
  // The ready moment's waiting time starts here, before the stream is built or started.
  if (auto state = ready_state.lock()) (*state)->start = clock.now();
}

// Keeps the loudest channel of each frame instead of averaging. A voice present on one channel
// keeps its level, and channels in opposite phase do not cancel. Zero channels or an empty buffer
// give an empty result.
std::vector<std::int16_t> to_mono(const platform::InputSamples& buffer, std::uint16_t channels) {
  return std::visit(
      [channels](const auto& interleaved) {
        std::vector<std::int16_t> mono;
        if (interleaved.empty() || channels == 0) return mono;
        // Rounded up for an incomplete last frame: 5 samples on 2 channels need room for 3.
        mono.reserve((interleaved.size() + channels - 1) / channels);
        // A trailing incomplete frame is one last frame of what remains.
        for (std::size_t frame = 0; frame < interleaved.size(); frame += channels) {
          const std::size_t end = std::min(interleaved.size(), frame + channels);
          std::int16_t kept = to_i16(interleaved[frame]);
          for (std::size_t i = frame + 1; i < end; ++i) {
            const std::int16_t s = to_i16(interleaved[i]);
            if (magnitude(s) > magnitude(kept)) kept = s;  // the earlier channel wins a tie
          }
          mono.push_back(kept);
        }
        return mono;
      },
      buffer);
}

// Runs for each device buffer. The gain comes before storage, so the recording, the level and the
// PCM chunk all carry the same raised samples. A failing step stores its text and ends this
// buffer, but samples appended before that step stay in the recording.
void push_mono_samples(CaptureShared& shared, const platform::InputSamples& buffer, std::uint16_t channels,
                       std::uint32_t sample_rate) {
  std::vector<std::int16_t> mono = to_mono(buffer, channels);
  if (mono.empty()) return;
  // The gain follows every buffer, also those that no longer fit.
  if (auto gained = apply_auto_gain(mono, shared.processing); !gained) {
    store_error(shared, gained.error().text);
    return;
  }
  std::size_t appended = 0;
  {
    auto stored = shared.samples.lock();
    if (!stored) {
      store_error(shared, poisoned("写入录音缓存失败："));
      return;
    }
    std::vector<std::int16_t>& all = **stored;
    // A full recording is not an error; later buffers just end here, without ready, level or PCM
    // calls. The check also keeps the subtraction below from wrapping.
    if (all.size() >= shared.max_samples) return;
    // With a limit of 5 and 3 samples stored, a buffer of 4 contributes its first 2.
    appended = static_cast<std::size_t>(std::min<std::uint64_t>(mono.size(), shared.max_samples - all.size()));
    all.insert(all.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(appended));
  }
  // A view into mono, so it must be used before mono is moved into the PCM chunk at the end.
  const std::span<const std::int16_t> fresh(mono.data(), appended);
  if (auto r = maybe_emit_recording_ready(shared, appended); !r) {
    store_error(shared, r.error().text);
    return;
  }
  if (auto r = maybe_emit_audio_level(shared, fresh); !r) {
    store_error(shared, r.error().text);
    return;
  }
  maybe_emit_pcm_chunk(shared, std::move(mono), appended, sample_rate);
}

void record_stream_error(CaptureShared& shared, const std::string& layer_text) {
  store_error(shared, std::string(kStreamFailed) + layer_text);
}

AppAudioDiagnostics build_audio_diagnostics(std::span<const std::int16_t> samples) {
  AppAudioDiagnostics d;
  int peak = 0;
  double sum = 0.0;
  std::uint64_t active = 0;
  for (const std::int16_t s : samples) {
    peak = std::max(peak, magnitude(s));
    sum += static_cast<double>(s) * static_cast<double>(s);
    // The comparison is strict: a magnitude of 1146 is not active, 1147 is.
    if (magnitude(s) > kActiveMagnitude) ++active;
  }
  // At least 1, so an empty recording yields zeros instead of dividing by zero.
  const double n = static_cast<double>(std::max<std::size_t>(samples.size(), 1));
  d.sample_count = samples.size();
  // A sample of -32768 has magnitude 32768, which is capped to fit the 16-bit field.
  d.peak = static_cast<std::int16_t>(std::min(peak, 32767));
  d.rms = std::sqrt(sum / n);
  d.active_ratio = static_cast<double>(active) / n;
  return d;
}

// Checks the duration, device, configuration and format before building the stream, each with its
// own message. Once the stream has run, a stored error outranks the samples: the take is dropped
// even if audio was captured.
Result<AppAudioRecord> record_microphone_wav_with_pcm_callback(const AppAudioEnvironment& environment,
                                                               std::uint64_t max_duration_ms,
                                                               const AppAudioStopSignal& stop,
                                                               AppAudioLevelCallback level, AppAudioReadyCallback ready,
                                                               AppAudioPcmCallback pcm) {
  if (max_duration_ms < 1 || max_duration_ms > kMaxRecordingMs) return fail(std::string(kBadDuration));
  const Clock& clock = *environment.clock;
  // An environment without a capture object is reported the same way as a missing device.
  std::unique_ptr<platform::InputDevice> device =
      environment.capture ? environment.capture->default_input_device() : nullptr;
  if (!device) return fail(std::string(kNoDevice));
  auto config = device->default_input_config();
  if (!config) return fail(std::string(kConfigUnreadable) + config.error().text);
  // An unreadable name does not stop the recording; the fallback text only ends up in the
  // diagnostics.
  auto named = device->name();
  const std::string device_name = named ? *named : std::string(kUnknownDevice);
  // The duration at the end divides by the sample rate, and zero channels would leave every buffer
  // empty.
  if (config->sample_rate == 0 || config->channels == 0) return fail(std::string(kInvalidConfig));

  // The duration limit keeps this product far inside 64 bits. The division rounds down: 1 ms at
  // 44100 Hz allows 44 samples.
  const std::uint64_t max_samples = max_duration_ms * config->sample_rate / 1000;
  auto shared = std::make_shared<CaptureShared>(clock, max_samples, std::move(level), std::move(ready), std::move(pcm));

  const platform::SampleFormat format = config->format;
  if (format != platform::SampleFormat::f32 && format != platform::SampleFormat::i16 &&
      format != platform::SampleFormat::u16) {
    return fail(std::string(kUnsupportedFormat) + std::string(platform::sample_format_name(format)));
  }
  const std::uint16_t channels = config->channels;
  const std::uint32_t sample_rate = config->sample_rate;
  platform::InputCallbacks callbacks;
  // Both callbacks own a share of the state, so it lives as long as the stream can still call
  // them.
  callbacks.data = [shared, channels, sample_rate](const platform::InputSamples& buffer) {
    push_mono_samples(*shared, buffer, channels, sample_rate);
  };
  callbacks.error = [shared](std::string text) { record_stream_error(*shared, text); };
  // Set back so that the first buffer shows a level at once.
  if (auto throttle = shared->throttle.lock()) (*throttle)->last = clock.now() - 120ms;
  auto built = device->build_input_stream(*config, std::move(callbacks));
  if (!built) return fail(std::string(kBuildFailed) + built.error().text);
  std::unique_ptr<platform::InputStream> stream = std::move(*built);
  if (auto started = stream->start(); !started) return fail(std::string(kStartFailed) + started.error().text);

  bool stopped_by_request = false;
  const auto t0 = clock.now();
  const auto limit = std::chrono::milliseconds(max_duration_ms);
  while (true) {
    // The limit is tested before the stop signal, so a stop first seen after the limit has passed
    // is not recorded as requested. The 30 ms sleep sets how late a stop is noticed.
    if (clock.now() - t0 >= limit) break;
    if (stop && stop->load(std::memory_order_acquire)) {
      stopped_by_request = true;
      break;
    }
    clock.sleep_for(kWaitStep);
  }

  // No callback runs once the stream is gone, so what follows reads settled state.
  stream.reset();
  {
    auto slot = shared->error.lock();
    if (!slot) return fail(poisoned("读取录音错误状态失败："));
    // The three dereferences go through the lock result, the guard and the optional text.
    if (**slot) return fail(std::move(***slot));
  }
  std::vector<std::int16_t> samples;
  {
    auto stored = shared->samples.lock();
    if (!stored) return fail(poisoned("读取录音缓存失败："));
    // Moved out, since a long recording is large and the callbacks no longer need the buffer.
    samples = std::move(**stored);
  }
  if (samples.empty()) return fail(std::string(kNothingRecorded));
  AppAudioProcessingState gain;
  {
    auto processing = shared->processing.lock();
    if (!processing) return fail(poisoned("读取录音处理状态失败："));
    gain = **processing;
  }

  AppAudioRecord record;
  record.diagnostics = build_audio_diagnostics(samples);
  record.diagnostics.device_name = device_name;
  record.diagnostics.sample_format = std::string(platform::sample_format_name(format));
  record.diagnostics.channels = channels;
  record.diagnostics.sample_rate = sample_rate;
  record.diagnostics.auto_gain_max = gain.max_gain;
  // Weighted by block length: gain 2.0 over 480 samples and 1.0 over 160 average 1.75. Buffers
  // that no longer fitted into the recording count here too.
  record.diagnostics.auto_gain_avg =
      gain.sample_count > 0 ? gain.weighted_gain_sum / static_cast<double>(gain.sample_count) : 1.0;
  record.diagnostics.stopped_by_request = stopped_by_request;
  auto wav = write_wav_bytes(sample_rate, samples, environment.temp_root);
  if (!wav) return fail(wav.error());
  record.wav_bytes = std::move(*wav);
  record.content_type = "audio/wav";
  // Taken from the stored samples, not from the clock: 72000 samples at 48000 Hz are 1500 ms.
  record.duration_ms = static_cast<std::uint64_t>(samples.size()) * 1000 / sample_rate;
  return record;
}

}  // namespace tw::app_audio
