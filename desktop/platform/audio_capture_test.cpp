// Capture from the default source of a real PulseAudio server of the test's own.

#include "desktop/platform/audio_capture.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/pulse_server.hpp"
#include "tests/support/test_support.hpp"

namespace tw::platform {
namespace {

using namespace std::chrono_literals;
using tw::testing::PulseServer;
using tw::testing::PulseSourceSpec;

// Runs the capture code against a private sound server and checks what it reports and delivers.
// Each test starts a server with a chosen source, or none, builds a capture on its address and
// asks for the default device. The stream tests then build a stream whose callbacks write into a
// shared collector, start it, wait until the server sees the recording and only then feed known
// bytes. The collector is filled on the audio thread and read on the test thread, so its
// containers are guarded by a mutex and its counters are atomic.
std::shared_ptr<AudioCapture> capture_of(const PulseServer& pulse) {
  SoundServerSettings s;
  s.server = pulse.address();
  s.client_name = "tidewell-capture-test";
  return make_pulse_audio_capture(s);
}

// Every byte the data callback saw, in order, with the threads it ran on.
struct Collected {
  // Guards bytes, errors and threads; the atomics below are read without it.
  std::mutex mutex;
  std::string bytes;
  std::vector<std::string> errors;
  std::set<std::thread::id> threads;
  // Mirrors bytes.size() so that waiting needs no lock. It is stored after the append, so a reader
  // that sees n finds at least n bytes once it takes the mutex.
  std::atomic<std::size_t> size{0};
  std::atomic<bool> stream_gone{false};
  std::atomic<int> after_drop{0};

  // The callbacks hold a plain pointer to this object, so it must outlive the stream. The tests
  // declare it before the stream, which is therefore destroyed first.
  InputCallbacks callbacks() {
    InputCallbacks c;
    c.data = [this](const InputSamples& samples) {
      if (stream_gone.load()) ++after_drop;
      std::lock_guard lock(mutex);
      // Whatever the sample type, the raw bytes are kept, so float data is compared bit for bit
      // and a NaN pattern cannot upset equality.
      std::visit(
          [this](const auto& span) { bytes.append(reinterpret_cast<const char*>(span.data()), span.size_bytes()); },
          samples);
      threads.insert(std::this_thread::get_id());
      size.store(bytes.size());
    };
    c.error = [this](std::string text) {
      if (stream_gone.load()) ++after_drop;
      std::lock_guard lock(mutex);
      errors.push_back(std::move(text));
    };
    return c;
  }
  // Polls for about 10 s at most (1000 rounds of 10 ms), then reports whether n bytes have
  // arrived.
  bool wait_for(std::size_t n) const {
    for (int i = 0; i < 1000 && size.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return size.load() >= n;
  }
};

std::string pattern(std::size_t bytes) {
  std::string s(bytes, '\0');
  // Bytes 0, 1, 2 and 7 are 0, 131, 6 and 150. Without i / 7 the pattern would repeat every 256
  // bytes; with it byte 256 is 36, not 0, so a lost or doubled block of 256 bytes shows up.
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

struct DeviceCase {
  const char* name;
  PulseSourceSpec spec;
  InputConfig expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of its bytes.
void PrintTo(const DeviceCase& row, std::ostream* out) { *out << row.name; }

class DefaultDevice : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DefaultDevice, ReportsTheSourceOwnConfiguration) {
  const DeviceCase& c = GetParam();
  tw::testing::TempDir dir;
  PulseServer pulse(dir.path(), c.spec);
  ASSERT_EQ(pulse.problem(), "");
  // The capture is a temporary that dies at the end of this statement, so the device has to work
  // without it.
  auto device = capture_of(pulse)->default_input_device();
  ASSERT_NE(device, nullptr);
  auto name = device->name();
  ASSERT_OK(name);
  EXPECT_EQ(*name, "TidewellTestMic");
  auto config = device->default_input_config();
  ASSERT_OK(config);
  EXPECT_EQ(config->sample_rate, c.expected.sample_rate);
  EXPECT_EQ(config->channels, c.expected.channels);
  EXPECT_EQ(config->format, c.expected.format);
}

// Byte order is not part of SampleFormat, so the big-endian source is expected as plain i16. The
// s32 and u8 rows are reported here although no stream can be built in those formats.
INSTANTIATE_TEST_SUITE_P(
    Sources, DefaultDevice,
    ::testing::Values(DeviceCase{"s16_stereo", {"s16le", 44100, 2}, {44100, 2, SampleFormat::i16}},
                      DeviceCase{"s16_big_endian", {"s16be", 8000, 1}, {8000, 1, SampleFormat::i16}},
                      DeviceCase{"float_mono", {"float32le", 48000, 1}, {48000, 1, SampleFormat::f32}},
                      DeviceCase{"s32", {"s32le", 96000, 2}, {96000, 2, SampleFormat::i32}},
                      DeviceCase{"u8", {"u8", 11025, 1}, {11025, 1, SampleFormat::u8}}),
    [](const auto& row) { return std::string(row.param.name); });

struct StreamCase {
  const char* name;
  PulseSourceSpec spec;
  SampleFormat format;
};
void PrintTo(const StreamCase& row, std::ostream* out) { *out << row.name; }

class InputStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(InputStreams, DeliverExactlyTheFedSamplesOnTheAudioThreadAndNothingAfterTheDrop) {
  const StreamCase& c = GetParam();
  tw::testing::TempDir dir;
  PulseServer pulse(dir.path(), c.spec);
  ASSERT_EQ(pulse.problem(), "");
  auto device = capture_of(pulse)->default_input_device();
  ASSERT_NE(device, nullptr);
  auto config = device->default_input_config();
  ASSERT_OK(config);
  EXPECT_EQ(config->format, c.format);
  Collected seen;
  auto stream = device->build_input_stream(*config, seen.callbacks());
  ASSERT_OK(stream);
  ASSERT_OK((*stream)->start());
  // Feeding earlier could lose the first bytes, and the exact comparison below would fail.
  ASSERT_TRUE(pulse.wait_for_recording(10s));

  // Both rows use 4-byte frames, so this is 24000 whole frames: half a second at 48000 Hz, one and
  // a half at 16000 Hz.
  const std::string fed = pattern(96000);
  ASSERT_OK(pulse.feed(fed));
  EXPECT_TRUE(seen.wait_for(fed.size()));
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.bytes == fed) << "got " << seen.bytes.size() << " bytes";
    EXPECT_TRUE(seen.errors.empty());
    EXPECT_EQ(seen.threads.count(std::this_thread::get_id()), 0u);
  }

  // Feeding goes on while the stream is dropped; once the drop returned nothing may arrive.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding.load() && pulse.feed(fed.substr(0, 4096))) std::this_thread::sleep_for(2ms);
  });
  // Two more 4096-byte chunks prove that data is flowing at the moment of the drop. This must not
  // be an ASSERT: returning early would destroy a joinable thread and terminate the process.
  EXPECT_TRUE(seen.wait_for(fed.size() + 8192));
  stream->reset();
  // Set only after reset() has returned, because callbacks that run while the destructor is still
  // working are allowed.
  seen.stream_gone = true;
  feeding = false;
  feeder.join();
  // Leaves time for a late callback to show itself before the count is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen.after_drop.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, InputStreams,
                         ::testing::Values(StreamCase{"s16_stereo", {"s16le", 48000, 2}, SampleFormat::i16},
                                           StreamCase{"float_mono", {"float32le", 16000, 1}, SampleFormat::f32}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(InputStreams, AnUnpluggedSourceReportsTheLostDeviceOnceAndDeliversNothingMore) {
  tw::testing::TempDir dir;
  PulseServer pulse(dir.path(), PulseSourceSpec{"s16le", 16000, 1});
  ASSERT_EQ(pulse.problem(), "");
  auto device = capture_of(pulse)->default_input_device();
  ASSERT_NE(device, nullptr);
  Collected seen;
  auto stream = device->build_input_stream(*device->default_input_config(), seen.callbacks());
  ASSERT_OK(stream);
  ASSERT_OK((*stream)->start());
  ASSERT_TRUE(pulse.wait_for_recording(10s));
  ASSERT_OK(pulse.feed(pattern(3200)));
  EXPECT_TRUE(seen.wait_for(3200));
  ASSERT_OK(pulse.remove_source());
  // Waits up to 5 s for the error. A timeout does not fail here; the comparison of errors at the
  // end does.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(seen.mutex);
      if (!seen.errors.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Another source of the same name does not bring the stream back.
  ASSERT_OK(pulse.add_source(PulseSourceSpec{"s16le", 16000, 1}));
  ASSERT_OK(pulse.feed(pattern(3200)));
  std::this_thread::sleep_for(200ms);
  stream->reset();
  std::lock_guard lock(seen.mutex);
  // Comparing the whole list catches a missing error as well as a second one.
  EXPECT_EQ(seen.errors, std::vector<std::string>{std::string(kInputDeviceLostText)});
  // Still the first 3200 bytes; 6400 would mean the new source's data had reached the old stream.
  EXPECT_EQ(seen.bytes.size(), 3200u);
}

TEST(InputStreams, OnlyFloatAndSigned16BitStreamsAreBuilt) {
  tw::testing::TempDir dir;
  PulseServer pulse(dir.path(), PulseSourceSpec{"s32le", 48000, 2});
  ASSERT_EQ(pulse.problem(), "");
  auto device = capture_of(pulse)->default_input_device();
  ASSERT_NE(device, nullptr);
  // i32 is refused even though it is the source's own format: the requested format decides, not
  // the device's.
  for (const SampleFormat f : {SampleFormat::i32, SampleFormat::u8, SampleFormat::u16, SampleFormat::f64}) {
    Collected seen;
    auto stream = device->build_input_stream(InputConfig{48000, 2, f}, seen.callbacks());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().text, "the sound server cannot record " + std::string(sample_format_name(f)) + " samples");
  }
  // The server converts: a 32-bit device is recorded from as 16-bit when asked to.
  Collected seen;
  auto stream = device->build_input_stream(InputConfig{48000, 2, SampleFormat::i16}, seen.callbacks());
  ASSERT_OK(stream);
  ASSERT_OK((*stream)->start());
}

TEST(DefaultDevice, NoneWithoutAMicrophoneOrWithoutAServer) {
  tw::testing::TempDir dir;
  PulseServer pulse(dir.path(), std::nullopt);
  ASSERT_EQ(pulse.problem(), "");
  auto capture = capture_of(pulse);
  // The same capture object is asked three times, so each call has to look at the server afresh
  // instead of remembering an earlier answer.
  EXPECT_EQ(capture->default_input_device(), nullptr);  // the monitor is no microphone
  ASSERT_OK(pulse.add_source(PulseSourceSpec{}));
  EXPECT_NE(capture->default_input_device(), nullptr);
  pulse.stop();
  EXPECT_EQ(capture->default_input_device(), nullptr);
}

}  // namespace
}  // namespace tw::platform
