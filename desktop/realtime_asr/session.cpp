/*
 * Runs one streaming recognition on its own thread and hands the text back to the caller. Audio
 * chunks go from PcmSink into the queue of the shared PcmChannel, where receive takes them out;
 * the flow's texts gather in a RealtimeTextCollector, and the worker leaves a single result in
 * WorkerOutcome. The number of living sinks is the end signal: when it is zero and the queue is
 * drained, receive reports the end. finish releases the session's sinks and then joins, while
 * destroying the session detaches the worker and gives up its result.
 */
#include <exception>
#include <system_error>

#include "common/text.hpp"
#include "desktop/realtime_asr/detail/provider_flows.hpp"

namespace tw::realtime_asr {

namespace detail {

std::optional<PcmChunk> PcmChannel::receive() {
  std::unique_lock guard(lock);
  // Queued chunks are still delivered after the last sender has gone; only an empty queue with no
  // sender ends the stream.
  changed.wait(guard, [this] { return !queue.empty() || senders == 0; });
  if (queue.empty()) return std::nullopt;
  PcmChunk chunk = std::move(queue.front());
  queue.pop_front();
  return chunk;
}

void PcmChannel::close_receiver() {
  std::lock_guard guard(lock);
  // From here on PcmSink drops its chunks, so nothing piles up for a worker that has ended.
  receiver_gone = true;
  queue.clear();
}

}  // namespace detail

namespace {

std::string text_chars(const std::string& t) { return std::to_string(text::char_count(t)); }

void run_provider_worker(const private_models::PrivateModelRuntimeRecord& record, detail::PcmChannel& channel,
                         const LiveTextCallback& live, const DiagnosticCallback& diagnostic,
                         const RealtimeAsrSettings& settings, detail::WorkerOutcome& outcome) {
  emit_realtime_diagnostic(diagnostic,
                           "realtime asr worker started provider=" + record.provider + " model=" + record.model_name);
  RealtimeTextCollector collector;
  const FlowContext flow{record, channel, collector, live, diagnostic, settings};
  Status status;
  if (record.provider == kAliyunProvider) {
    status = run_aliyun_realtime_asr(flow);
  } else if (record.provider == kIflytekProvider) {
    status = run_iflytek_realtime_asr(flow);
  } else if (record.provider == kTencentProvider) {
    status = run_tencent_realtime_asr(flow);
  } else {
    emit_realtime_diagnostic(diagnostic, "realtime asr worker failed unsupported provider");
    outcome.result = fail("不支持的实时 ASR provider。");
    return;
  }
  if (!status) {
    emit_realtime_diagnostic(
        diagnostic, "realtime asr worker failed provider=" + record.provider + " error=" + status.error().text);
    outcome.result = fail(status.error());
    return;
  }
  // A flow that succeeds without usable text is still a failure for the caller.
  const std::string t(text::trim(collector.final_text()));
  if (t.empty()) {
    emit_realtime_diagnostic(diagnostic, "realtime asr worker finished with empty text");
    outcome.result = fail("实时 ASR 没有返回有效文本。");
    return;
  }
  // Logs the length only, not the spoken words.
  emit_realtime_diagnostic(diagnostic, "realtime asr worker finished text_chars=" + text_chars(t));
  outcome.result = RealtimeAsrResult{t};
}

}  // namespace

void emit_realtime_diagnostic(const DiagnosticCallback& diagnostic, const std::string& line) {
  if (diagnostic) diagnostic(line);
}

bool is_realtime_asr_provider(std::string_view provider_id) {
  const std::string_view id = text::trim(provider_id);
  return id == kAliyunProvider || id == kIflytekProvider || id == kTencentProvider;
}

PcmSink::PcmSink(std::shared_ptr<detail::PcmChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard guard(channel_->lock);
  ++channel_->senders;
}

PcmSink::~PcmSink() {
  {
    std::lock_guard guard(channel_->lock);
    --channel_->senders;
  }
  // The receiver may be asleep on an empty queue and has to wake to see that no sender is left.
  channel_->changed.notify_all();
}

void PcmSink::operator()(PcmChunk chunk) const {
  {
    std::lock_guard guard(channel_->lock);
    if (channel_->receiver_gone) return;
    channel_->queue.push_back(std::move(chunk));
  }
  channel_->changed.notify_one();
}

RealtimeAsrSession::RealtimeAsrSession(RealtimeAsrSession&&) noexcept = default;
RealtimeAsrSession& RealtimeAsrSession::operator=(RealtimeAsrSession&& other) noexcept {
  if (this != &other) {
    // Assigning to a joinable std::thread terminates the process. The detached worker goes on with
    // its own shares of the channel and the outcome.
    if (worker_.joinable()) worker_.detach();
    callback_ = std::move(other.callback_);
    own_sender_ = std::move(other.own_sender_);
    outcome_ = std::move(other.outcome_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

RealtimeAsrSession::~RealtimeAsrSession() {
  callback_.reset();
  own_sender_.reset();
  if (worker_.joinable()) worker_.detach();
}

Result<RealtimeAsrResult> RealtimeAsrSession::finish() && {
  // The sinks have to go before the join: while one lives, receive keeps waiting for audio. That
  // also holds for a share of the sink kept elsewhere.
  callback_.reset();
  own_sender_.reset();
  if (worker_.joinable()) worker_.join();
  // The join makes the worker's write visible, so no lock is needed. The result is absent if the
  // worker threw.
  if (!outcome_ || !outcome_->result) return fail("实时 ASR worker 异常退出。");
  return std::move(*outcome_->result);
}

Result<RealtimeAsrSession> start_realtime_asr_session(private_models::PrivateModelRuntimeRecord record,
                                                      LiveTextCallback live_text, DiagnosticCallback diagnostic,
                                                      const RealtimeAsrSettings& settings) {
  if (!is_realtime_asr_provider(record.provider)) return fail("当前模型不是实时 ASR provider。");
  auto channel = std::make_shared<detail::PcmChannel>();
  auto outcome = std::make_shared<detail::WorkerOutcome>();
  RealtimeAsrSession session;
  // Both sinks are counted before the thread starts, so senders is already 2 and the worker cannot
  // take a fresh channel for a finished one.
  session.callback_ = std::make_shared<PcmSink>(channel);
  session.own_sender_ = std::make_shared<PcmSink>(channel);
  session.outcome_ = outcome;
  try {
    session.worker_ = std::thread([record = std::move(record), channel, live = std::move(live_text),
                                   diagnostic = std::move(diagnostic), settings, outcome]() {
      try {
        run_provider_worker(record, *channel, live, diagnostic, settings, *outcome);
      } catch (...) {
        // Left without a result: finish reports the abnormal end.
      }
      // Reached after a throw as well, so chunks sent later are dropped.
      channel->close_receiver();
    });
  } catch (const std::system_error&) {
    // No text exists for a thread that cannot start; the worker's own failure text stands in.
    return fail("实时 ASR worker 异常退出。");
  }
  return session;
}

}  // namespace tw::realtime_asr
