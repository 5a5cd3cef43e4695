// What the audio thread does with each buffer: conversion and downmix of every device format, the
// gain, the bounded sample buffer, and the ready, level and PCM callbacks, with a manual clock.

#include "desktop/app_audio/detail/capture_pipeline.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace tw::app_audio {
namespace {

using namespace std::chrono_literals;
using platform::InputSamples;

struct MonoCase {
  const char* name;
  // A view, not a copy: the samples behind it must outlive the test run, which is why the vectors
  // below are at namespace scope.
  InputSamples buffer;
  std::uint16_t channels;
  std::vector<std::int16_t> expected;
};
void PrintTo(const MonoCase& row, std::ostream* out) { *out << row.name; }

const std::vector<float> kFloatFrames = {0.25f, -0.5f, 0.5f, -0.5f,     2.0f,     -3.0f,    NAN,
                                         0.0f,  0.0f,  0.0f, -0.00002f, 0.00002f, 0.99999f, -1.0f};
// Converted, these are -32768, 32767, 0, -1 and 1. As stereo, -32768 beats 32767 by one in
// magnitude and -1 beats 0.
const std::vector<std::uint16_t> kUnsigned = {0, 65535, 32768, 32767, 32769};
// On three channels the frames are (-32768, 32767, 7), (-7, 100, -300) and a lone 2. On eight
// channels everything is one incomplete frame.
const std::vector<std::int16_t> kSigned = {-32768, 32767, 7, -7, 100, -300, 2};
const std::vector<float> kNanOnly = {std::numeric_limits<float>::quiet_NaN()};

class ToMono : public ::testing::TestWithParam<MonoCase> {};

TEST_P(ToMono, KeepsTheLoudestChannelOfEachFrame) {
  EXPECT_EQ(to_mono(GetParam().buffer, GetParam().channels), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ToMono,
    ::testing::Values(
        // (0.25, -0.5) keeps -16383; (0.5, -0.5) ties and keeps the earlier channel, as do 2.0 and
        // -3.0 once clamped; NaN is 0; an all-zero frame is 0; tiny values truncate to 0; 0.99999
        // gives 32766, below -1.0's -32767.
        MonoCase{"float_stereo", std::span<const float>(kFloatFrames), 2, {-16383, 16383, 32767, 0, 0, 0, -32767}},
        MonoCase{"float_mono",
                 std::span<const float>(kFloatFrames).first(6),
                 1,
                 {8191, -16383, 16383, -16383, 32767, -32767}},
        MonoCase{"nan", std::span<const float>(kNanOnly), 1, {0}},
        MonoCase{"unsigned_mono", std::span<const std::uint16_t>(kUnsigned), 1, {-32768, 32767, 0, -1, 1}},
        // Five samples on two channels: the last frame is the one remaining sample.
        MonoCase{"unsigned_odd_stereo", std::span<const std::uint16_t>(kUnsigned), 2, {-32768, -1, 1}},
        MonoCase{"signed_three_channels", std::span<const std::int16_t>(kSigned), 3, {-32768, -300, 2}},
        MonoCase{"signed_wider_than_the_buffer", std::span<const std::int16_t>(kSigned), 8, {-32768}},
        MonoCase{"no_channels", std::span<const std::int16_t>(kSigned), 0, {}},
        MonoCase{"empty", std::span<const std::int16_t>(), 2, {}}),
    [](const auto& row) { return std::string(row.param.name); });

// Counts every callback and keeps what they were given.
struct Observed {
  std::vector<AppAudioLevel> levels;
  int ready = 0;
  std::vector<AppAudioPcmChunk> chunks;
};

// Runs the real pipeline on the test's own thread, with a clock that moves only when told and
// callbacks that record what they receive. The callbacks capture this, so a harness must stay
// where it was built.
struct Harness {
  explicit Harness(std::uint64_t max_samples, bool with_callbacks = true)
      : shared(clock, max_samples,
               with_callbacks ? std::make_shared<const std::function<void(const AppAudioLevel&)>>(
                                    [this](const AppAudioLevel& l) { seen.levels.push_back(l); })
                              : nullptr,
               with_callbacks ? std::make_shared<const std::function<void()>>([this] { ++seen.ready; }) : nullptr,
               with_callbacks ? std::make_shared<const std::function<void(AppAudioPcmChunk)>>(
                                    [this](AppAudioPcmChunk c) { seen.chunks.push_back(std::move(c)); })
                              : nullptr) {
    // As the capture does when it builds the stream.
    (*shared.throttle.lock())->last = clock.now() - 120ms;
  }
  // Signed 16-bit input needs no conversion, so the expected values show only the downmix and the
  // gain.
  void push(const std::vector<std::int16_t>& interleaved, std::uint16_t channels = 1, std::uint32_t rate = 48000) {
    push_mono_samples(shared, InputSamples(std::span<const std::int16_t>(interleaved)), channels, rate);
  }
  // Returns a copy taken under the lock; with the lock poisoned there would be nothing to
  // dereference.
  std::vector<std::int16_t> stored() { return **shared.samples.lock(); }
  std::optional<std::string> error() { return **shared.error.lock(); }

  // Declared before the shared state, which keeps a reference to the clock and already reads it in
  // its constructor.
  ManualClock clock;
  Observed seen;
  CaptureShared shared;
};

TEST(PushMonoSamples, AppendsTheGainedBlockAndHandsTheSameSamplesToThePcmCallback) {
  Harness h(48000);
  // The target is 1650 / 500 = 3.3, so the gain moves to 1 + 2.3 x 0.45 = 2.035, and 1017.5 rounds
  // to 1018.
  h.push(std::vector<std::int16_t>(480, 500));  // gain 2.035: 1018
  // The frames (-2, 3) and (0, -1) keep 3 and -1. The rate differs from the first push to show
  // that each chunk carries the rate given with its own buffer.
  h.push({-2, 3, 0, -1}, 2, 44100);             // quiet: gain falls to 2.035 - 1.035 x 0.12
  ASSERT_EQ(h.seen.chunks.size(), 2u);
  EXPECT_EQ(h.seen.chunks[0].samples, std::vector<std::int16_t>(480, 1018));
  EXPECT_EQ(h.seen.chunks[0].sample_rate, 48000u);
  // 3 x 1.9108 = 5.73 and -1 x 1.9108 = -1.91.
  EXPECT_EQ(h.seen.chunks[1].samples, (std::vector<std::int16_t>{6, -2}));
  EXPECT_EQ(h.seen.chunks[1].sample_rate, 44100u);
  std::vector<std::int16_t> expected(480, 1018);
  expected.insert(expected.end(), {6, -2});
  EXPECT_EQ(h.stored(), expected);
  EXPECT_EQ(h.error(), std::nullopt);
}

// The clock stands still for the first twelve buffers, so only the count can fire. The later jump
// of 5 s meets the time condition as well and must not fire a second time.
TEST(PushMonoSamples, ReadyFiresOnTheTwelfthAppendingBufferAndNeverAgain) {
  Harness h(48000);
  for (int i = 0; i < 11; ++i) h.push({1, 2});
  EXPECT_EQ(h.seen.ready, 0);
  h.push({1, 2});
  EXPECT_EQ(h.seen.ready, 1);
  h.clock.advance(5s);
  for (int i = 0; i < 30; ++i) h.push({1, 2});
  EXPECT_EQ(h.seen.ready, 1);
}

// Only a few buffers are appended, far from twelve, so time alone decides. One millisecond short
// does nothing; exactly 1600 ms is enough.
TEST(PushMonoSamples, ReadyFiresOnTheFirstAppendingBufferAfterWarmUp) {
  Harness h(48000);
  // An empty buffer leaves the pipeline right after the downmix.
  h.push({});  // appends nothing, counts nothing
  h.clock.advance(1599ms);
  h.push({1});
  EXPECT_EQ(h.seen.ready, 0);
  h.clock.advance(1ms);
  h.push({1});
  EXPECT_EQ(h.seen.ready, 1);
  h.push({1});
  EXPECT_EQ(h.seen.ready, 1);
}

TEST(PushMonoSamples, LevelsComeAtMostEverySixtyMilliseconds) {
  Harness h(48000);
  h.push({-32768, 0});  // the first buffer shows a level at once
  ASSERT_EQ(h.seen.levels.size(), 1u);
  // 32768 / 32767 is capped at 1.0, while the rms of about 0.707 needs no cap.
  EXPECT_EQ(h.seen.levels[0].peak, 1.0);
  EXPECT_NEAR(h.seen.levels[0].rms, std::sqrt(32768.0 * 32768 / 2) / 32767, 1e-12);
  h.clock.advance(40ms);
  h.push({100});
  EXPECT_EQ(h.seen.levels.size(), 1u);
  // Now exactly 60 ms after the first level. The skipped buffer at 40 ms did not restart the
  // interval, or this one would be skipped too.
  h.clock.advance(20ms);
  h.push({3000, -4000});  // loud: the gain stays at 1
  ASSERT_EQ(h.seen.levels.size(), 2u);
  EXPECT_NEAR(h.seen.levels[1].rms, std::sqrt((3000.0 * 3000 + 4000.0 * 4000) / 2) / 32767, 1e-12);
  EXPECT_NEAR(h.seen.levels[1].peak, 4000.0 / 32767, 1e-12);
}

// The first 2 s put the clock past the warm-up, so ready fires on the first buffer and its count
// must still be 1 at the end. The small samples stay under the silence peak, which keeps the gain
// at 1.0 and the stored values unchanged.
TEST(PushMonoSamples, AFullBufferStillMovesTheGainButEmitsNothing) {
  Harness h(5);
  h.clock.advance(2s);
  h.push({10, 20, 30});
  h.push({40, 50, 60, 70});  // only the first two fit
  ASSERT_EQ(h.seen.chunks.size(), 2u);
  EXPECT_EQ(h.seen.chunks[1].samples, (std::vector<std::int16_t>{40, 50}));
  EXPECT_EQ(h.stored(), (std::vector<std::int16_t>{10, 20, 30, 40, 50}));
  const auto levels = h.seen.levels.size();
  // With 1 s gone a level would be due again, so its absence comes from the full recording and not
  // from the throttle.
  h.clock.advance(1s);
  h.push({-5000, 5000, 600});
  EXPECT_EQ(h.seen.chunks.size(), 2u);
  EXPECT_EQ(h.seen.levels.size(), levels);
  EXPECT_EQ(h.seen.ready, 1);
  // All 3 + 4 + 3 samples went through the gain, although only 5 were stored.
  EXPECT_EQ((*h.shared.processing.lock())->sample_count, 10u);
  EXPECT_EQ(h.stored().size(), 5u);
}

// Null callbacks are skipped without leaving an error.
TEST(PushMonoSamples, WithoutCallbacksOnlyTheSamplesAreKept) {
  Harness h(100, false);
  h.push({1, 2, 3});
  EXPECT_EQ(h.stored(), (std::vector<std::int16_t>{1, 2, 3}));
  EXPECT_EQ(h.error(), std::nullopt);
}

struct PoisonCase {
  const char* name;
  // Breaks one lock of an otherwise working state before the buffer is pushed.
  std::function<void(CaptureShared&)> poison;
  std::string expected;
};
void PrintTo(const PoisonCase& row, std::ostream* out) { *out << row.name; }

class PoisonedLocks : public ::testing::TestWithParam<PoisonCase> {};

// The gain, sample, ready and level steps all come before the PCM chunk, so whichever lock is
// broken, no chunk may go out.
TEST_P(PoisonedLocks, EndTheBufferWithTheirText) {
  Harness h(100);
  GetParam().poison(h.shared);
  h.push({1, 2, 3});
  EXPECT_EQ(h.error(), GetParam().expected);
  EXPECT_TRUE(h.seen.chunks.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Locks, PoisonedLocks,
    ::testing::Values(
        PoisonCase{"gain", [](CaptureShared& s) { s.processing.poison(); }, "更新录音增益状态失败：状态锁已损坏"},
        PoisonCase{"samples", [](CaptureShared& s) { s.samples.poison(); }, "写入录音缓存失败：状态锁已损坏"},
        PoisonCase{"ready", [](CaptureShared& s) { s.ready_state.poison(); }, "更新录音预热状态失败：状态锁已损坏"},
        PoisonCase{"level", [](CaptureShared& s) { s.throttle.poison(); }, "更新实时音量状态失败：状态锁已损坏"}),
    [](const auto& row) { return std::string(row.param.name); });

// Each error replaces the one before it. After the poisoning, the harness's own reader can no
// longer be used, so the slot is read past the poison to show that the earlier text is still
// there.
TEST(StreamErrors, TheLastTextWinsAndAPoisonedSlotDropsIt) {
  Harness h(100);
  record_stream_error(h.shared, "first");
  record_stream_error(h.shared, std::string(platform::kInputDeviceLostText));
  EXPECT_EQ(h.error(),
            "麦克风录音流异常：The requested device is no longer available. For example, it has been unplugged.");
  h.shared.error.poison();
  record_stream_error(h.shared, "later");
  EXPECT_EQ(**h.shared.error.lock_ignoring_poison(),
            "麦克风录音流异常：The requested device is no longer available. For example, it has been unplugged.");
}

TEST(AudioDiagnostics, PeakRmsAndActiveRatio) {
  const std::vector<std::int16_t> zeros(1000, 0);
  const AppAudioDiagnostics silent = build_audio_diagnostics(zeros);
  EXPECT_EQ(silent.peak, 0);
  EXPECT_EQ(silent.rms, 0.0);
  EXPECT_EQ(silent.active_ratio, 0.0);
  EXPECT_EQ(silent.sample_count, 1000u);

  // 1147 and -32768 are active, -1146 sits exactly on the threshold and is not: 2 of 4 gives 0.5.
  // The peak is capped to 32767, but the rms uses the full 32768.
  const std::vector<std::int16_t> mixed = {1147, -1146, -32768, 0};
  const AppAudioDiagnostics d = build_audio_diagnostics(mixed);
  EXPECT_EQ(d.peak, 32767);
  EXPECT_DOUBLE_EQ(d.rms, std::sqrt((1147.0 * 1147 + 1146.0 * 1146 + 32768.0 * 32768) / 4));
  EXPECT_DOUBLE_EQ(d.active_ratio, 0.5);

  // No samples at all must give zeros, not the NaN of a division by zero.
  const AppAudioDiagnostics none = build_audio_diagnostics({});
  EXPECT_EQ(none.rms, 0.0);
  EXPECT_EQ(none.active_ratio, 0.0);
}

}  // namespace
}  // namespace tw::app_audio
