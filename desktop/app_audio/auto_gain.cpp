/*
 * Scales each block of samples by a gain that is smoothed from block to block, so quiet speech
 * comes up without jumps to full gain. A target is measured from the block's peak and rms, and the
 * stored gain moves part of the way there under the state's lock. The samples are scaled in place
 * after the lock is released. Blocks must arrive in recording order, since each gain starts from
 * the previous one.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "desktop/app_audio/app_audio.hpp"

namespace tw::app_audio {

namespace {

constexpr int kSilencePeak = 420;
constexpr double kTargetRms = 1650.0;
constexpr double kTargetPeak = 28000.0;
constexpr double kMinGain = 1.0;
constexpr double kMaxGain = 6.0;
constexpr double kRiseFactor = 0.45;
constexpr double kFallFactor = 0.12;
constexpr double kBypassGain = 1.01;

double target_gain(std::span<const std::int16_t> block) {
  int peak = 0;
  double sum = 0.0;
  for (const std::int16_t s : block) {
    peak = std::max(peak, std::abs(static_cast<int>(s)));
    sum += static_cast<double>(s) * static_cast<double>(s);
  }
  if (peak < kSilencePeak) return 1.0;
  const double mean_square = sum / static_cast<double>(block.size());
  if (!(mean_square > 0.0)) return 1.0;
  const double rms = std::sqrt(mean_square);
  if (rms >= kTargetRms) return 1.0;
  // The smaller ratio wins: an rms of 500 asks for 3.3, but a peak of 14000 allows only 2.0.
  return std::clamp(std::min(kTargetRms / rms, kTargetPeak / static_cast<double>(peak)), kMinGain, kMaxGain);
}

}  // namespace

Status apply_auto_gain(std::span<std::int16_t> block, Guarded<AppAudioProcessingState>& state) {
  if (block.empty()) return {};
  const double target = target_gain(block);
  double gain = 0.0;
  {
    auto locked = state.lock();
    if (!locked) return fail(std::string("更新录音增益状态失败：") + std::string(kPoisonedLockSuffix));
    AppAudioProcessingState& s = **locked;
    // A rise covers 45% of the distance per block, a fall 12%: 1.0 towards 3.3 gives 2.035, 3.0
    // towards 1.0 gives 2.76.
    const double factor = target > s.current_gain ? kRiseFactor : kFallFactor;
    gain = std::clamp(s.current_gain + (target - s.current_gain) * factor, kMinGain, kMaxGain);
    s.current_gain = gain;
    s.max_gain = std::max(s.max_gain, gain);
    s.weighted_gain_sum += gain * static_cast<double>(block.size());
    const std::uint64_t n = block.size();
    s.sample_count = s.sample_count > std::numeric_limits<std::uint64_t>::max() - n
                         ? std::numeric_limits<std::uint64_t>::max()
                         : s.sample_count + n;
  }
  // The state has already counted this block, so a bypassed block still enters the average.
  if (gain <= kBypassGain) return {};
  for (std::int16_t& s : block) {
    // std::round takes halves away from zero; the clip is hard, there is no limiter.
    const double scaled = std::round(static_cast<double>(s) * gain);
    s = static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
  }
  return {};
}

}  // namespace tw::app_audio
