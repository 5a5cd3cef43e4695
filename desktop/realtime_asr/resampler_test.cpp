/*
 * Checks the resampler's exact output: sample counts, interpolated values, rounding, byte order
 * and what stays queued between drains. The inputs are mostly ramps, so an expected value can be
 * worked out from its position alone. Each test pushes samples, drains with `false` as during a
 * recording, and where the tail matters drains once more with `true`.
 */
#include "desktop/realtime_asr/detail/resampler.hpp"

#include <gtest/gtest.h>

namespace tw::realtime_asr {
namespace {

// Rebuilds samples from low byte then high byte. The bytes go through uint8_t first, since a
// negative char would otherwise spread its sign into the other half.
std::vector<std::int16_t> samples_of(const std::string& bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<std::uint8_t>(bytes[i]);
    const auto hi = static_cast<std::uint8_t>(bytes[i + 1]);
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
  }
  return out;
}

// A ramp whose interpolated values are exact: x[n] = 100 n - 20000.
std::int16_t ramp(std::size_t n) { return static_cast<std::int16_t>(100 * static_cast<int>(n) - 20000); }

// The expected numbers follow from the step, rate / 16000. At 22050 Hz it is 1.378125 and the
// limit is 220 - 2 = 218, so 159 positions fit. The last is 158 * 1.378125 = 217.74375, where the
// ramp is 1774.375, rounded to 1774. The position then passes 219, which leaves one sample waiting
// and nothing for the final drain.
struct RateCase {
  const char* name;
  std::uint32_t rate;
  std::size_t input;                        // samples per channel in one chunk
  std::size_t first;                        // output samples of the chunk
  std::int16_t first_last;                  // the last of them
  std::size_t pending;                      // input samples left waiting
  std::vector<std::int16_t> final_samples;  // what the final drain adds
};
void PrintTo(const RateCase& row, std::ostream* out) { *out << row.name; }

class ResamplerRates : public ::testing::TestWithParam<std::tuple<RateCase, std::uint16_t>> {};

TEST_P(ResamplerRates, ExactCountsAndEdgeValues) {
  const auto& [c, channels] = GetParam();
  std::vector<std::int16_t> interleaved;
  for (std::size_t n = 0; n < c.input; ++n) {
    // The ramp sits on a different channel every frame, the others quieter: the loudest is kept.
    for (std::uint16_t ch = 0; ch < channels; ++ch) {
      const bool loud = ch == n % channels;
      interleaved.push_back(loud ? ramp(n) : static_cast<std::int16_t>(ramp(n) / 3));
    }
  }
  Pcm16kResampler resampler;
  resampler.push(to_mono(interleaved, channels), c.rate);
  const auto out = samples_of(resampler.drain_available(false));
  ASSERT_EQ(out.size(), c.first);
  EXPECT_EQ(out.front(), ramp(0));
  EXPECT_EQ(out.back(), c.first_last);
  EXPECT_EQ(resampler.pending(), c.pending);
  // At 8000 Hz the two waiting samples still give positions 0 and 0.5, hence -12200 and -12150.
  // With one sample waiting there is no pair to interpolate.
  EXPECT_EQ(samples_of(resampler.drain_available(true)), c.final_samples);
}

// Every rate runs with one and two channels and the same expectations, because `to_mono` must
// restore the plain ramp from the stereo frames.
INSTANTIATE_TEST_SUITE_P(
    Rates, ResamplerRates,
    ::testing::Combine(::testing::Values(RateCase{"r8000", 8000, 80, 156, -12250, 2, {-12200, -12150}},
                                         RateCase{"r16000", 16000, 160, 158, -4300, 2, {-4200}},
                                         RateCase{"r22050", 22050, 220, 159, 1774, 1, {}},
                                         RateCase{"r44100", 44100, 441, 160, 23824, 1, {}},
                                         RateCase{"r48000", 48000, 480, 160, 27700, 1, {}}),
                       ::testing::Values(std::uint16_t{1}, std::uint16_t{2})),
    [](const auto& row) {
      return std::string(std::get<0>(row.param).name) + (std::get<1>(row.param) == 1 ? "Mono" : "Stereo");
    });

// The values count on from chunk to chunk, so a sample lost or repeated at an edge would shift all
// later output.
TEST(Resampler, ChunksOf48kHzGiveEveryThirdSampleAcrossChunkEdges) {
  Pcm16kResampler resampler;
  std::vector<std::int16_t> all;
  for (int chunk = 0; chunk < 5; ++chunk) {
    std::vector<std::int16_t> in;
    for (int i = 0; i < 480; ++i) in.push_back(static_cast<std::int16_t>(chunk * 480 + i));
    resampler.push(in, 48000);
    const std::string bytes = resampler.drain_available(false);
    ASSERT_EQ(bytes.size(), 320u);
    EXPECT_EQ(resampler.pending(), 1u);
    // Sample 479 stays at index 0, so position 1 is the first sample of the next chunk, number
    // 480, the next multiple of 3.
    EXPECT_DOUBLE_EQ(resampler.position(), 1.0);
    const auto out = samples_of(bytes);
    all.insert(all.end(), out.begin(), out.end());
  }
  EXPECT_TRUE(resampler.drain_available(true).empty());
  ASSERT_EQ(all.size(), 800u);
  for (std::size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], static_cast<std::int16_t>(3 * k)) << k;
}

// At 8000 Hz the second output lies halfway between two inputs: -1.5 must become -2 and 1.5 must
// become 2. The third input is there because a drain that is not final stops at n - 2.
TEST(Resampler, HalvesRoundAwayFromZeroAndBytesAreLittleEndian) {
  Pcm16kResampler resampler;
  resampler.push(std::vector<std::int16_t>{-1, -2, -4}, 8000);
  EXPECT_EQ(samples_of(resampler.drain_available(false)), (std::vector<std::int16_t>{-1, -2}));
  Pcm16kResampler up;
  up.push(std::vector<std::int16_t>{1, 2, 4}, 8000);
  EXPECT_EQ(samples_of(up.drain_available(false)), (std::vector<std::int16_t>{1, 2}));
  Pcm16kResampler bytes;
  bytes.push(std::vector<std::int16_t>{0x1234, -2, 0}, 16000);
  EXPECT_EQ(bytes.drain_available(false), std::string("\x34\x12", 2));
}

TEST(Resampler, EmptyChunksAndRateZeroChangeNothingAndANewRateDropsPending) {
  Pcm16kResampler resampler;
  resampler.push(std::vector<std::int16_t>{}, 16000);
  resampler.push(std::vector<std::int16_t>{5, 6, 7}, 0);
  EXPECT_EQ(resampler.source_rate(), 0u);
  EXPECT_TRUE(resampler.drain_available(true).empty());
  resampler.push(std::vector<std::int16_t>{1}, 16000);
  EXPECT_TRUE(resampler.drain_available(false).empty());  // fewer than two samples wait
  resampler.push(std::vector<std::int16_t>{9, 10, 11}, 48000);
  EXPECT_EQ(resampler.pending(), 3u);
  // The 1 pushed at 16000 Hz is gone. With a step of 3 and a limit of 2, only position 0 is read,
  // so 10 and 11 give no output.
  EXPECT_EQ(samples_of(resampler.drain_available(true)), (std::vector<std::int16_t>{9}));
}

// The first row also has an odd sample at the end, an incomplete frame that is dropped. In the
// last row -32768 wins because its magnitude is one more than that of 32767.
TEST(ToMono, KeepsTheLoudestSampleOfEachFrameAndTheFirstOfEquals) {
  EXPECT_EQ(to_mono(std::vector<std::int16_t>{1, -3, 5, 4, -7, 7, 2}, 2), (std::vector<std::int16_t>{-3, 5, -7}));
  EXPECT_EQ(to_mono(std::vector<std::int16_t>{1, 2, -9, 0, 0, 0}, 3), (std::vector<std::int16_t>{-9, 0}));
  EXPECT_EQ(to_mono(std::vector<std::int16_t>{-32768, 32767}, 2), (std::vector<std::int16_t>{-32768}));
}

}  // namespace
}  // namespace tw::realtime_asr
