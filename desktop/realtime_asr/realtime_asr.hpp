#pragma once
// Realtime speech recognition: a session started before recording, fed with the captured PCM while
// the user speaks, and asked for the final text afterwards. One worker thread per session connects
// to the provider, streams 16 kHz mono audio, reads the provider's results and waits a bounded time
// for the last one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "desktop/app_audio/app_audio.hpp"
#include "desktop/private_models/private_models.hpp"
#include "desktop/realtime_asr/detail/realtime_socket.hpp"
#include "desktop/realtime_asr/detail/result_messages.hpp"

namespace tw::realtime_asr {

inline constexpr std::string_view kAliyunProvider = private_models::kAliyunRealtimeAsr;
inline constexpr std::string_view kIflytekProvider = private_models::kIflytekRealtimeAsr;
inline constexpr std::string_view kTencentProvider = private_models::kTencentRealtimeAsr;

// True for the three realtime provider ids, surrounding white space ignored.
bool is_realtime_asr_provider(std::string_view provider_id);

// Captured audio as the capture hands it over: interleaved signed 16-bit samples.
struct PcmChunk {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
};

struct RealtimeAsrResult {
  std::string text;  // trimmed, never empty
};

using DiagnosticCallback = std::function<void(const std::string&)>;

struct RealtimeAsrSettings {
  // Must outlive every worker, which may run on after its session is dropped.
  const Clock* clock = &system_clock();
  ConnectionSettings connection;
};

namespace detail {
struct PcmChannel;
struct WorkerOutcome;
}  // namespace detail

// Thread-safe and never blocking: the capture calls it from its audio thread. Chunks given after
// the worker has ended are dropped.
class PcmSink {
 public:
  explicit PcmSink(std::shared_ptr<detail::PcmChannel> channel);
  ~PcmSink();
  PcmSink(const PcmSink&) = delete;
  PcmSink& operator=(const PcmSink&) = delete;
  void operator()(PcmChunk chunk) const;

 private:
  std::shared_ptr<detail::PcmChannel> channel_;
};

class RealtimeAsrSession {
 public:
  RealtimeAsrSession(RealtimeAsrSession&&) noexcept;
  RealtimeAsrSession& operator=(RealtimeAsrSession&&) noexcept;
  // Without `finish` the worker is left to complete its exchange alone.
  ~RealtimeAsrSession();

  std::shared_ptr<PcmSink> pcm_callback() const { return callback_; }
  // Ends the session's part of the audio (the stream ends once the capture has let go of the
  // callback too), waits for the worker and returns its text or its failure.
  Result<RealtimeAsrResult> finish() &&;

 private:
  friend Result<RealtimeAsrSession> start_realtime_asr_session(private_models::PrivateModelRuntimeRecord,
                                                               LiveTextCallback, DiagnosticCallback,
                                                               const RealtimeAsrSettings&);
  RealtimeAsrSession() = default;
  std::shared_ptr<PcmSink> callback_;
  std::shared_ptr<PcmSink> own_sender_;
  std::shared_ptr<detail::WorkerOutcome> outcome_;
  std::thread worker_;
};

// Starts the worker and returns at once; nothing is connected yet.
Result<RealtimeAsrSession> start_realtime_asr_session(private_models::PrivateModelRuntimeRecord record,
                                                      LiveTextCallback live_text, DiagnosticCallback diagnostic,
                                                      const RealtimeAsrSettings& settings = {});

// The session's PCM callback in the shape the microphone capture calls: the voice run hands the
// capture this while a realtime session is running. Each captured chunk moves into the session as
// mono audio at the device's rate. The callback keeps the sink alive, so the session's audio ends
// only once the capture has let go of it. A null sink gives a null callback (no realtime session,
// nothing to feed).
app_audio::AppAudioPcmCallback capture_pcm_callback(std::shared_ptr<PcmSink> sink);

}  // namespace tw::realtime_asr
