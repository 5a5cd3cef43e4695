#pragma once
// A PulseAudio server of a test's own, never the machine's: its socket, runtime folder, home and
// configuration all live in the folder the test gives it, it never exits when idle, and it is ended
// and reaped with the object.
//
// It offers one output, the null sink `sink_name()` (the default sink), and at most one virtual
// microphone: a pipe source (the default source) that records exactly the raw PCM the test feeds
// it, as fast as it is fed. The sink's monitor is a source too, but not a microphone.
//
//   tw::testing::TempDir dir;
//   tw::testing::PulseServer pulse(dir.path());
//   ASSERT_EQ(pulse.problem(), "");
//   settings.server = pulse.address();           // hand the address to the code under test
//   pulse.wait_for_recording(5s);                // a client's record stream is connected
//   pulse.feed(pcm_bytes);                       // becomes that stream's data
//   pulse.remove_source();                       // the microphone is unplugged
//   pulse.pactl({"get-sink-mute", "@DEFAULT_SINK@"});

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace tw::testing {

// The virtual microphone's own format, in PulseAudio's names ("s16le", "float32le", "s32le"...).
// Keep the frame size a power of two (1, 2 or 4 channels of 16 bits): the pipe source of
// PulseAudio 16 aborts the server on reads that split a frame of 6 or 12 bytes.
struct PulseSourceSpec {
  std::string format = "s16le";
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
};

class PulseServer {
 public:
  // With no source spec the server starts without a microphone (`add_source` adds one later).
  explicit PulseServer(const std::filesystem::path& dir, std::optional<PulseSourceSpec> source = PulseSourceSpec{});
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Empty when the server answers (and the requested source exists).
  const std::string& problem() const { return problem_; }
  // "unix:<dir>/pulse/native"; only while `problem()` is empty.
  const std::string& address() const { return address_; }
  static constexpr std::string_view sink_name() { return "tidewell_test_output"; }
  static constexpr std::string_view source_name() { return "tidewell_test_mic"; }

  // pactl of this server with the given arguments: its standard output, or its standard error as
  // the failure when it exits non-zero.
  Result<std::string> pactl(const std::vector<std::string>& args) const;
  // The default sink's mute switch as pactl reports it.
  Result<bool> sink_muted() const;

  // Loads the pipe source and makes it the default source; fails when one is loaded already.
  Status add_source(const PulseSourceSpec& spec);
  // Unloads the source: streams recording from it lose their device.
  Status remove_source();
  bool has_source() const { return source_module_.has_value(); }

  // Writes raw interleaved PCM of the source's format into it; waits until the pipe took it all,
  // failing when it takes nothing for 5 s (the source reads only while someone records).
  Status feed(std::string_view pcm);
  // True once some client records (an uncorked source output exists on any source), polling until
  // `limit`.
  bool wait_for_recording(std::chrono::milliseconds limit) const;

  // Ends and reaps the server; later calls fail.
  void stop();

 private:
  std::filesystem::path dir_;
  std::optional<process::Child> daemon_;
  std::string address_;
  std::string problem_;
  std::optional<std::string> source_module_;
  UniqueFd fifo_fd_;
};

}  // namespace tw::testing
