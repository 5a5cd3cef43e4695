/*
 * Turns captured 16-bit samples into little-endian bytes at the target rate by linear
 * interpolation between neighbours. `to_mono` comes first, then `push` queues a chunk and
 * `drain_available` emits what can be computed, keeping the unread samples and the fractional read
 * position for the next chunk.
 */
#include "desktop/realtime_asr/detail/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tw::realtime_asr {

void Pcm16kResampler::push(std::span<const std::int16_t> samples, std::uint32_t source_rate) {
  if (samples.empty() || source_rate == 0) return;
  // Waiting samples are spaced by the old rate and cannot be joined to the new ones.
  if (source_rate != source_rate_) {
    pending_.clear();
    position_ = 0.0;
    source_rate_ = source_rate;
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
}

std::string Pcm16kResampler::drain_available(bool final) {
  std::string out;
  if (source_rate_ == 0 || pending_.size() < 2) return out;
  const std::size_t n = pending_.size();
  // With 480 samples and a step of 3 the limit is 478, so positions 0 to 477 give 160 samples. The
  // position ends at 480, but the erase below stops at 479: one sample stays and the position
  // becomes 1.
  const double limit = static_cast<double>(final ? n - 1 : n - 2);
  const double step = static_cast<double>(source_rate_) / static_cast<double>(kTargetRate);
  out.reserve(static_cast<std::size_t>((limit - position_) / step + 2) * 2);
  while (position_ < limit) {
    const auto i = static_cast<std::size_t>(std::floor(position_));
    const std::size_t j = std::min(i + 1, n - 1);
    const double a = pending_[i];
    const double b = pending_[j];
    const double v = std::clamp(std::round(a + (position_ - static_cast<double>(i)) * (b - a)), -32768.0, 32767.0);
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out.push_back(static_cast<char>(sample & 0xFF));
    out.push_back(static_cast<char>(sample >> 8));
    position_ += step;
  }
  auto k = static_cast<std::size_t>(std::floor(position_));
  if (k > 0) {
    k = std::min(k, n - 1);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
    position_ -= static_cast<double>(k);
  }
  return out;
}

std::vector<std::int16_t> to_mono(std::span<const std::int16_t> interleaved, std::uint16_t channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  std::vector<std::int16_t> out;
  out.reserve(interleaved.size() / channels);
  for (std::size_t f = 0; f + channels <= interleaved.size(); f += channels) {
    std::int16_t best = interleaved[f];
    for (std::size_t c = 1; c < channels; ++c) {
      const std::int16_t s = interleaved[f + c];
      // Widened to int because the magnitude of -32768 does not fit 16 bits; a tie keeps the
      // earlier channel.
      if (std::abs(static_cast<int>(s)) > std::abs(static_cast<int>(best))) best = s;
    }
    out.push_back(best);
  }
  return out;
}

}  // namespace tw::realtime_asr
