#pragma once
// Recording speech for one voice run: the default microphone in its own configuration, every
// buffer turned into mono signed 16-bit samples and raised by the automatic gain, levels, a
// one-time ready moment and PCM chunks handed out from the audio thread, and the result as a mono
// 16-bit WAV file with its diagnostics.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/lock.hpp"
#include "common/result.hpp"
#include "desktop/platform/audio_capture.hpp"

namespace tw::app_audio {

struct AppAudioDiagnostics {
  std::string device_name;
  std::string sample_format;  // "F32", "I16" or "U16"
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t sample_count = 0;
  std::int16_t peak = 0;
  double rms = 0;           // in sample units
  double active_ratio = 0;  // 0..1
  double auto_gain_max = 1.0;
  double auto_gain_avg = 1.0;
  bool stopped_by_request = false;
};

struct AppAudioRecord {
  std::string wav_bytes;
  std::string content_type;
  AppAudioDiagnostics diagnostics;
  std::uint64_t duration_ms = 0;
};

// Both in 0..1.
struct AppAudioLevel {
  double rms = 0;
  double peak = 0;
};

// What one device buffer contributed, after gain; the chunk owns its samples.
struct AppAudioPcmChunk {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 0;
};

// Optional (null), shared, and called on the audio thread: each must return quickly.
using AppAudioLevelCallback = std::shared_ptr<const std::function<void(const AppAudioLevel&)>>;
using AppAudioReadyCallback = std::shared_ptr<const std::function<void()>>;
using AppAudioPcmCallback = std::shared_ptr<const std::function<void(AppAudioPcmChunk)>>;
// Owned by the caller, only read here.
using AppAudioStopSignal = std::shared_ptr<const std::atomic<bool>>;

// The automatic gain's state for one recording.
struct AppAudioProcessingState {
  double current_gain = 1.0;
  double max_gain = 1.0;
  double weighted_gain_sum = 0.0;  // sum of gain x block length
  std::uint64_t sample_count = 0;  // saturating
};

// What a recording needs of the program, built at start-up.
struct AppAudioEnvironment {
  std::shared_ptr<platform::AudioCapture> capture;
  const Clock* clock = &system_clock();
  // The system's temporary folder; the WAV passes through a per-user folder inside it.
  std::filesystem::path temp_root;
};

inline constexpr std::uint64_t kMaxRecordingMs = 600000;

// Raises a quiet block in place and moves the state's gain towards the block's target.
Status apply_auto_gain(std::span<std::int16_t> block, Guarded<AppAudioProcessingState>& state);

// The bytes of a mono 16-bit PCM WAV file of the samples, written through a temporary file that is
// owner-only, never follows a link, and is gone again on every way out.
Result<std::string> write_wav_bytes(std::uint32_t sample_rate, std::span<const std::int16_t> samples,
                                    const std::filesystem::path& temp_root);

// Records the default input device until the stop signal is set or `max_duration_ms` has passed.
// Blocks the calling thread.
Result<AppAudioRecord> record_microphone_wav_with_pcm_callback(const AppAudioEnvironment& environment,
                                                               std::uint64_t max_duration_ms,
                                                               const AppAudioStopSignal& stop,
                                                               AppAudioLevelCallback level, AppAudioReadyCallback ready,
                                                               AppAudioPcmCallback pcm);

}  // namespace tw::app_audio
