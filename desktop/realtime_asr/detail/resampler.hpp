#pragma once
// Captured audio to what the providers take: 16 kHz mono signed 16-bit little-endian PCM, by
// linear interpolation, chunk after chunk. Between chunks at most two input samples wait.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tw::realtime_asr {

inline constexpr std::uint32_t kTargetRate = 16000;

class Pcm16kResampler {
 public:
  // A new source rate drops what waited at the old one.
  void push(std::span<const std::int16_t> samples, std::uint32_t source_rate);
  // Every output sample that the pending input allows; when `final`, all but the last pending one.
  // Little-endian bytes, two per sample.
  std::string drain_available(bool final);

  std::uint32_t source_rate() const { return source_rate_; }
  std::size_t pending() const { return pending_.size(); }
  double position() const { return position_; }

 private:
  std::vector<std::int16_t> pending_;
  double position_ = 0.0;
  std::uint32_t source_rate_ = 0;
};

// Interleaved frames of `channels` samples to one channel, keeping in each frame the sample of
// largest magnitude (the first of equals), as the capture does; one channel passes unchanged.
std::vector<std::int16_t> to_mono(std::span<const std::int16_t> interleaved, std::uint16_t channels);

}  // namespace tw::realtime_asr
