#pragma once
// Recording from the system's default input device: the device, its own configuration, and an
// input stream that hands every buffer the audio layer delivers to a callback on the layer's audio
// thread. The Linux implementation records from the sound server's default source (a sink's
// monitor is not a microphone and never counts as one).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "desktop/platform/sound.hpp"

namespace tw::platform {

// Sample formats a device may report. Streams are built only for f32, i16 and u16.
enum class SampleFormat { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

constexpr std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::i8:
      return "I8";
    case SampleFormat::i16:
      return "I16";
    case SampleFormat::i32:
      return "I32";
    case SampleFormat::i64:
      return "I64";
    case SampleFormat::u8:
      return "U8";
    case SampleFormat::u16:
      return "U16";
    case SampleFormat::u32:
      return "U32";
    case SampleFormat::u64:
      return "U64";
    case SampleFormat::f32:
      return "F32";
    case SampleFormat::f64:
      return "F64";
  }
  return "?";
}

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::i16;
};

// One buffer: interleaved samples in host byte order, valid only during the data callback.
using InputSamples =
    std::variant<std::span<const float>, std::span<const std::int16_t>, std::span<const std::uint16_t>>;

// The stream error reported when the device goes away while it is recorded from.
inline constexpr std::string_view kInputDeviceLostText =
    "The requested device is no longer available. For example, it has been unplugged.";

struct InputCallbacks {
  std::function<void(const InputSamples&)> data;
  // Stream errors, the lost device included; the stream delivers nothing after one.
  std::function<void(std::string)> error;
};

class InputStream {
 public:
  // Stops the stream: no callback runs once the destructor has returned. Never destroy a stream
  // from inside one of its callbacks.
  virtual ~InputStream() = default;
  // Buffers flow from here on; the error text is the layer's.
  virtual Status start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<std::string> name() = 0;
  virtual Result<InputConfig> default_input_config() = 0;
  // A stopped stream with the configuration's channel count and rate in the configuration's format
  // and the layer's default buffer size. Callbacks run on the layer's audio thread.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                  InputCallbacks callbacks) = 0;
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // The default input device as it is now; nothing when there is none (or no sound server).
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

std::shared_ptr<AudioCapture> make_pulse_audio_capture(SoundServerSettings settings);

}  // namespace tw::platform
