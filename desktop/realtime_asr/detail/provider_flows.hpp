#pragma once
// Inside the worker: the PCM channel, and the three providers' exchanges over one connection.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "desktop/realtime_asr/realtime_asr.hpp"

namespace tw::realtime_asr {

namespace detail {

// Unbounded, many senders and one receiver; closed once every sender is gone.
struct PcmChannel {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<PcmChunk> queue;
  int senders = 0;
  bool receiver_gone = false;

  // The next chunk; nothing once the channel is closed and empty.
  std::optional<PcmChunk> receive();
  // From then on chunks are dropped as they come.
  void close_receiver();
};

struct WorkerOutcome {
  std::optional<Result<RealtimeAsrResult>> result;
};

}  // namespace detail

struct FlowContext {
  const private_models::PrivateModelRuntimeRecord& record;
  detail::PcmChannel& channel;
  RealtimeTextCollector& collector;
  const LiveTextCallback& live;
  const DiagnosticCallback& diagnostic;
  const RealtimeAsrSettings& settings;
};

Status run_aliyun_realtime_asr(const FlowContext& flow);
Status run_iflytek_realtime_asr(const FlowContext& flow);
Status run_tencent_realtime_asr(const FlowContext& flow);

void emit_realtime_diagnostic(const DiagnosticCallback& diagnostic, const std::string& line);

}  // namespace tw::realtime_asr
