// The automatic gain on blocks whose targets and products are known exactly.

#include <vector>

#include <gtest/gtest.h>

#include "desktop/app_audio/app_audio.hpp"
#include "tests/support/test_support.hpp"

namespace tw::app_audio {
namespace {

std::vector<std::int16_t> constant(std::size_t n, std::int16_t v) { return std::vector<std::int16_t>(n, v); }

// One loud sample among zeros: the peak decides the target, the rms stays low.
std::vector<std::int16_t> spike(std::size_t n, std::vector<std::int16_t> head) {
  head.resize(n, 0);
  return head;
}

struct GainCase {
  const char* name;
  double start_gain;
  std::vector<std::int16_t> block;
  double expected_gain;
  std::vector<std::int16_t> expected_head;  // the first samples after the gain
};
void PrintTo(const GainCase& row, std::ostream* out) { *out << row.name; }

class AutoGainTable : public ::testing::TestWithParam<GainCase> {};

TEST_P(AutoGainTable, MovesTheGainAndScalesTheBlock) {
  const GainCase& c = GetParam();
  Guarded<AppAudioProcessingState> state;
  (*state.lock())->current_gain = c.start_gain;
  std::vector<std::int16_t> block = c.block;
  ASSERT_OK(apply_auto_gain(block, state));
  const AppAudioProcessingState after = **state.lock();
  EXPECT_NEAR(after.current_gain, c.expected_gain, 1e-12);
  EXPECT_NEAR(after.max_gain, std::max(1.0, c.expected_gain), 1e-12);
  EXPECT_NEAR(after.weighted_gain_sum, c.expected_gain * static_cast<double>(c.block.size()), 1e-9);
  EXPECT_EQ(after.sample_count, c.block.size());
  ASSERT_GE(block.size(), c.expected_head.size());
  EXPECT_EQ(
      std::vector<std::int16_t>(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(c.expected_head.size())),
      c.expected_head);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, AutoGainTable,
    ::testing::Values(
        // Target min(1650 / 500, 28000 / 500) = 3.3; 500 x 2.035 = 1017.5 rounds away from zero.
        GainCase{"quiet_speech_rises", 1.0, constant(480, 500), 2.035, {1018, 1018, 1018}},
        GainCase{"quiet_speech_rises_again", 2.035, constant(480, 500), 2.60425, {1302, 1302}},
        // Below the silence peak the target is 1.0 and the gain falls slowly, still applied.
        GainCase{"silence_falls", 3.0, constant(256, 419), 2.76, {1156, 1156}},
        GainCase{"true_silence_from_unity", 1.0, constant(256, 0), 1.0, {0, 0}},
        // Loud enough already: the target is 1.0.
        GainCase{"loud_block_stays", 1.0, constant(100, 2000), 1.0, {2000, 2000}},
        GainCase{"loud_block_falls", 3.0, constant(100, 2000), 2.76, {5520}},
        // The peak limits the target to 28000 / 27500; the gain 1.00818 is at or below the bypass.
        GainCase{"bypass_keeps_the_block",
                 1.0,
                 spike(1000, {27500, -3, 7}),
                 1.0 + (28000.0 / 27500.0 - 1.0) * 0.45,
                 {27500, -3, 7}},
        // Target 28000 / 11200 = 2.5 exactly: halves round away from zero.
        GainCase{"halves_away_from_zero", 2.5, spike(1000, {11200, 1, -1, 3, -3}), 2.5, {28000, 3, -3, 8, -8}},
        // The first loud block after quiet speech clips hard before the gain has fallen; the peak
        // of -32768 is 32768, so this block aims at 1.0.
        GainCase{"clipping", 2.0, spike(1000, {-20000, 20000, -32768, 100}), 1.88, {-32768, 32767, -32768, 188}},
        GainCase{"odd_sized_block_at_the_limit", 1.0, {-32768, 5, 32767}, 1.0, {-32768, 5, 32767}},
        GainCase{"one_sample_block", 1.0, {610}, 1.0 + (1650.0 / 610.0 - 1.0) * 0.45, {1078}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AutoGain, KeepsTheLargestGainAndTheWeightedSumOverManyBlocks) {
  Guarded<AppAudioProcessingState> state;
  std::vector<std::int16_t> quiet = constant(480, 500);
  ASSERT_OK(apply_auto_gain(quiet, state));  // 2.035
  std::vector<std::int16_t> second = constant(480, 500);
  ASSERT_OK(apply_auto_gain(second, state));  // 2.60425
  std::vector<std::int16_t> silence = constant(160, 0);
  ASSERT_OK(apply_auto_gain(silence, state));  // falls to 2.60425 - 1.60425 x 0.12
  const AppAudioProcessingState s = **state.lock();
  const double third = 2.60425 - 1.60425 * 0.12;
  EXPECT_NEAR(s.current_gain, third, 1e-12);
  EXPECT_NEAR(s.max_gain, 2.60425, 1e-12);
  EXPECT_NEAR(s.weighted_gain_sum, 2.035 * 480 + 2.60425 * 480 + third * 160, 1e-9);
  EXPECT_EQ(s.sample_count, 1120u);
  EXPECT_EQ(silence, constant(160, 0));
}

TEST(AutoGain, AnEmptyBlockLeavesTheStateUntouched) {
  Guarded<AppAudioProcessingState> state;
  (*state.lock())->current_gain = 4.0;
  std::vector<std::int16_t> empty;
  ASSERT_OK(apply_auto_gain(empty, state));
  const AppAudioProcessingState s = **state.lock();
  EXPECT_EQ(s.current_gain, 4.0);
  EXPECT_EQ(s.sample_count, 0u);
  EXPECT_EQ(s.weighted_gain_sum, 0.0);
}

TEST(AutoGain, SampleCountSaturates) {
  Guarded<AppAudioProcessingState> state;
  (*state.lock())->sample_count = std::numeric_limits<std::uint64_t>::max() - 1;
  std::vector<std::int16_t> block = constant(10, 0);
  ASSERT_OK(apply_auto_gain(block, state));
  EXPECT_EQ((*state.lock())->sample_count, std::numeric_limits<std::uint64_t>::max());
}

TEST(AutoGain, APoisonedStateFailsAndLeavesTheBlockUnscaled) {
  Guarded<AppAudioProcessingState> state;
  state.poison();
  std::vector<std::int16_t> block = constant(480, 500);
  const auto r = apply_auto_gain(block, state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "更新录音增益状态失败：状态锁已损坏");
  EXPECT_EQ(block, constant(480, 500));
}

}  // namespace
}  // namespace tw::app_audio
