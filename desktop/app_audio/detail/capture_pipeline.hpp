#pragma once
// The inside of one recording: the state the caller's thread and the audio thread share, and what
// the audio thread does with each buffer. Apart from the entry function so that buffers of every
// format and shape can be pushed through it directly.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_audio/app_audio.hpp"

namespace tw::app_audio {

struct AppAudioReadyState {
  Clock::TimePoint start{};
  std::uint64_t appended_buffers = 0;  // saturating
  bool fired = false;
};

struct AppAudioLevelThrottle {
  Clock::TimePoint last{};
};

// Every item has its own lock and no path holds two of them.
struct CaptureShared {
  CaptureShared(const Clock& clock_in, std::uint64_t max_samples_in, AppAudioLevelCallback level_in,
                AppAudioReadyCallback ready_in, AppAudioPcmCallback pcm_in);

  const Clock& clock;
  const std::uint64_t max_samples;
  const AppAudioLevelCallback level;
  const AppAudioReadyCallback ready;
  const AppAudioPcmCallback pcm;
  Guarded<std::vector<std::int16_t>> samples;  // reserved in full: appending never reallocates
  Guarded<std::optional<std::string>> error;
  Guarded<AppAudioReadyState> ready_state;
  Guarded<AppAudioProcessingState> processing;
  Guarded<AppAudioLevelThrottle> throttle;
};

// One mono signed 16-bit sample per frame: the channel sample of largest magnitude.
std::vector<std::int16_t> to_mono(const platform::InputSamples& buffer, std::uint16_t channels);

// The data callback's body for one buffer.
void push_mono_samples(CaptureShared& shared, const platform::InputSamples& buffer, std::uint16_t channels,
                       std::uint32_t sample_rate);

// The error callback's body.
void record_stream_error(CaptureShared& shared, const std::string& layer_text);

AppAudioDiagnostics build_audio_diagnostics(std::span<const std::int16_t> samples);

}  // namespace tw::app_audio
