/*
 * Carries one live speech-recognition session over a WebSocket, with a separate entry function for
 * each of three providers. Each entry checks its credentials and address, connects, sets the
 * socket timeouts, streams audio, sends the provider's end marker and then reads until a final
 * result, so those steps must stay in that order. Aliyun has one more step: it waits for the
 * server's start event before any audio goes out. Transcripts gather in flow.collector during both
 * the streaming and the final phase, and the returned Status tells only success or failure, so the
 * text itself is taken from the collector.
 */
#include "desktop/realtime_asr/detail/provider_flows.hpp"

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "desktop/realtime_asr/detail/credentials.hpp"
#include "desktop/realtime_asr/detail/resampler.hpp"

namespace tw::realtime_asr {

namespace {

using namespace std::chrono_literals;

// Used while audio is being sent: when nothing has arrived, a drain between two frames holds up
// the audio for about this long. The longer receive timeout applies before and after streaming,
// where there is nothing to send meanwhile.
constexpr auto kStreamReceiveTimeout = 2ms;
constexpr auto kReceiveTimeout = 260ms;
constexpr auto kSendTimeout = 12s;
constexpr auto kFinalWait = 10s;
constexpr auto kStartupWait = 10s;

// These labels appear both in the error texts and in the diagnostics of the final phase, so
// changing one changes both.
constexpr std::string_view kAliyunLabel = "阿里实时 ASR";
constexpr std::string_view kIflytekLabel = "讯飞实时转写";
constexpr std::string_view kTencentLabel = "腾讯云实时 ASR";

std::string str(std::string_view s) { return std::string(s); }
// Diagnostics log how long a transcript is, counted in characters and not bytes, and never the
// transcript itself.
std::string chars_of(const std::string& t) { return std::to_string(text::char_count(t)); }

std::string elapsed_ms(const Clock& clock, Clock::TimePoint since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
  // A clock that steps backwards is shown as 0 instead of a negative time.
  return std::to_string(ms < 0 ? 0 : ms);
}

void diag(const FlowContext& flow, const std::string& line) { emit_realtime_diagnostic(flow.diagnostic, line); }

void configure_tcp_timeout(RealtimeSocket& socket) {
  socket.set_receive_timeout(kReceiveTimeout);
  socket.set_send_timeout(kSendTimeout);
}

// Reads whatever has arrived, without waiting for more than the short streaming timeout.
Status drain_incoming(RealtimeSocket& socket, const FlowContext& flow) {
  // Relies on the receive timeout that stream_pcm_frames sets beforehand. The loop goes on while
  // text messages keep coming and ends at the first read that yields anything else.
  for (;;) {
    ReadOutcome r = socket.read();
    switch (r.kind) {
      case ReadKind::text: {
        auto message = parse_json(r.data);
        if (!message) {
          diag(flow, "realtime asr partial invalid json text_bytes=" + std::to_string(r.data.size()));
          // A malformed partial ends this drain but not the session; messages still queued are
          // picked up by the next drain. The final phase is stricter and fails on invalid JSON.
          return {};
        }
        flow.collector.accept(*message, &flow.live);
        continue;
      }
      // A close while audio is still being sent is a failure even if some text was collected,
      // unlike a close in read_json_until_final.
      case ReadKind::close:
        return fail("实时 ASR 连接已关闭。");
      case ReadKind::binary:
      case ReadKind::timeout:
      case ReadKind::timed_out:
        return {};
      case ReadKind::error:
        return fail("读取实时 ASR 消息失败：" + r.data);
    }
  }
}

// Sends captured audio until the channel yields no more chunks, converting it to 16 kHz PCM and
// reading partial results in between on the same thread. It leaves the receive timeout at the
// short value, which is why read_json_until_final sets it again.
Status stream_pcm_frames(RealtimeSocket& socket, const FlowContext& flow) {
  const Clock& clock = *flow.settings.clock;
  socket.set_receive_timeout(kStreamReceiveTimeout);
  std::uint64_t chunks = 0;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint32_t source_rate = 0;
  // One resampler lives for the whole stream, so audio left over from one chunk can be carried
  // into the next.
  Pcm16kResampler resampler;
  const auto started = clock.now();
  diag(flow, "realtime asr pcm stream started");
  while (auto chunk = flow.channel.receive()) {
    ++chunks;
    source_rate = chunk->sample_rate;
    std::string out;
    // An empty chunk or one with rate 0 is counted in chunks but adds no audio, so out stays empty
    // and nothing is sent for it.
    if (!chunk->samples.empty() && chunk->sample_rate != 0) {
      // The capture hands over mono already; only other feeds need mixing down.
      if (chunk->channels <= 1) {
        resampler.push(chunk->samples, chunk->sample_rate);
      } else {
        resampler.push(to_mono(chunk->samples, chunk->channels), chunk->sample_rate);
      }
      out = resampler.drain_available(false);
    }
    if (!out.empty()) {
      // frames counts sends, not chunks: a chunk that yields no output leaves it unchanged.
      ++frames;
      bytes += out.size();
      if (auto sent = socket.send_binary(out); !sent) {
        diag(flow, "realtime asr pcm frame send failed frames=" + std::to_string(frames) +
                       " bytes=" + std::to_string(bytes) + " error=" + sanitize_diagnostic_value(sent.error().text));
        return fail("发送实时 ASR 音频帧失败：" + sent.error().text);
      }
      // Logs frames 1, 25, 50 and so on, which keeps a long session from flooding the diagnostics.
      if (frames == 1 || frames % 25 == 0) {
        diag(flow, "realtime asr pcm frame sent frames=" + std::to_string(frames) + " bytes=" + std::to_string(bytes) +
                       " source_sample_rate=" + std::to_string(source_rate));
      }
    }
    // Reads replies after frames 1, 8, 16 and so on. Since 0 % 8 is also 0, it reads after each
    // chunk before the first frame too, and a chunk without output repeats the check with the same
    // count.
    if (frames == 1 || frames % 8 == 0) {
      if (auto drained = drain_incoming(socket, flow); !drained) return drained;
    }
  }
  // The true flag asks for the remainder that the calls with false may have held back; without
  // this step the end of the speech could be lost.
  const std::string last = resampler.drain_available(true);
  if (!last.empty()) {
    ++frames;
    bytes += last.size();
    if (auto sent = socket.send_binary(last); !sent) {
      diag(flow, "realtime asr final pcm frame send failed frames=" + std::to_string(frames) +
                     " bytes=" + std::to_string(bytes) + " error=" + sanitize_diagnostic_value(sent.error().text));
      return fail("发送实时 ASR 最后一段音频失败：" + sent.error().text);
    }
  }
  diag(flow, "realtime asr pcm stream finished chunks=" + std::to_string(chunks) + " frames=" + std::to_string(frames) +
                 " bytes=" + std::to_string(bytes) + " source_sample_rate=" + std::to_string(source_rate) +
                 " elapsed_ms=" + elapsed_ms(clock, started));
  return {};
}

// iFlytek writes its `code` as a text and says "error" in `action`.
bool is_text_coded_error(const Json& message) {
  const Json* code = json_at(message, "/code");
  if (code != nullptr && code->is_string() && code->get_ref<const std::string&>() != "0") return true;
  const Json* action = json_at(message, "/action");
  return action != nullptr && action->is_string() && *action == "error";
}

// Selects which error forms read_json_until_final looks for. Numeric codes and the task-failed
// event are checked in both modes; the text form is checked only when asked for.
enum class ErrorCodes { numeric, numeric_and_text };

// Ends with success only when the collector holds some text, whether a final message, a close or
// the time limit stops the wait. Without text, those last two are failures.
Status read_json_until_final(RealtimeSocket& socket, const FlowContext& flow, std::string_view label,
                             ErrorCodes codes = ErrorCodes::numeric) {
  const Clock& clock = *flow.settings.clock;
  socket.set_receive_timeout(kReceiveTimeout);
  const std::string provider = str(label);
  diag(flow, "realtime asr final result waiting provider=" + provider);
  const auto started = clock.now();
  for (;;) {
    // Checked before each read, so steady messages that are never final cannot stretch the wait.
    // It can overrun by about one receive timeout: a read begun at 9.9 s may return near 10.16 s.
    if (clock.now() - started >= kFinalWait) {
      const std::string t = flow.collector.final_text();
      if (!t.empty()) {
        diag(flow, "realtime asr final result timeout with text provider=" + provider + " text_chars=" + chars_of(t) +
                       " elapsed_ms=" + elapsed_ms(clock, started));
        return {};
      }
      diag(flow, "realtime asr final result timeout empty provider=" + provider +
                     " elapsed_ms=" + elapsed_ms(clock, started));
      return fail("等待" + provider + "最终识别结果超时。");
    }
    ReadOutcome r = socket.read();
    switch (r.kind) {
      case ReadKind::text: {
        auto message = parse_json(r.data);
        if (!message) {
          diag(flow, "realtime asr invalid json provider=" + provider + " text_bytes=" + std::to_string(r.data.size()));
          return fail(provider + " 返回了非法 JSON。");
        }
        // The message must reach the collector before the final check, because its own text may be
        // the only text there is.
        flow.collector.accept(*message, &flow.live);
        // A final message with text wins over any error code it also carries. One without text
        // falls through to the error check, and if that finds nothing the wait goes on.
        if (is_final_message(*message)) {
          const std::string t = flow.collector.final_text();
          if (!t.empty()) {
            diag(flow, "realtime asr final message received provider=" + provider + " text_chars=" + chars_of(t));
            return {};
          }
        }
        const Json* event = json_at(*message, "/header/event");
        const auto code = json_integer(json_at(*message, "/code"));
        const bool failed = (event != nullptr && event->is_string() && *event == "task-failed") ||
                            (code && *code != 0) ||
                            (codes == ErrorCodes::numeric_and_text && is_text_coded_error(*message));
        if (failed) {
          const std::string summary = summarize_provider_error_message(*message);
          diag(flow, "realtime asr provider error message provider=" + provider + " " + summary);
          return fail(provider + " 返回识别错误：" + summary);
        }
        continue;
      }
      case ReadKind::close: {
        const std::string t = flow.collector.final_text();
        if (!t.empty()) {
          diag(flow, "realtime asr socket closed with text provider=" + provider + " text_chars=" + chars_of(t));
          return {};
        }
        diag(flow, "realtime asr socket closed without text provider=" + provider);
        return fail(provider + " 连接已关闭但没有返回文本。");
      }
      case ReadKind::binary:
      case ReadKind::timeout:
        continue;
      case ReadKind::timed_out:
        // The connection is gone: what was collected is the result.
        if (!flow.collector.final_text().empty()) return {};
        continue;
      case ReadKind::error:
        return fail("读取" + provider + "识别结果失败：" + r.data);
    }
  }
}

// Blocks until the server reports task-started, and fails on task-failed, a close, invalid JSON or
// the time limit. It sets no receive timeout of its own, so configure_tcp_timeout must run first,
// or a silent read could outlast the limit.
Status wait_for_aliyun_started(RealtimeSocket& socket, const FlowContext& flow) {
  const Clock& clock = *flow.settings.clock;
  diag(flow, "aliyun realtime asr waiting task-started");
  const auto started = clock.now();
  while (clock.now() - started < kStartupWait) {
    ReadOutcome r = socket.read();
    switch (r.kind) {
      case ReadKind::close:
        return fail("阿里实时 ASR 连接在启动阶段关闭。");
      case ReadKind::text: {
        auto message = parse_json(r.data);
        if (!message) {
          diag(flow, "aliyun realtime asr startup invalid json text_bytes=" + std::to_string(r.data.size()));
          return fail("阿里实时 ASR 启动响应不是合法 JSON。");
        }
        const Json* event = json_at(*message, "/header/event");
        // Messages without a named event are skipped, and the wait continues under the same
        // deadline.
        if (event == nullptr || !event->is_string() || event->get_ref<const std::string&>().empty()) continue;
        // Refers into message, so it is valid only within this case block.
        const std::string& name = event->get_ref<const std::string&>();
        diag(flow, "aliyun realtime asr startup event=" + name);
        if (name == "task-failed") {
          const std::string summary = summarize_provider_error_message(*message);
          diag(flow, "aliyun realtime asr startup failed task-failed " + summary);
          return fail("阿里实时 ASR 启动任务失败：" + summary);
        }
        if (name == "task-started") return {};
        continue;
      }
      case ReadKind::binary:
      case ReadKind::timeout:
      case ReadKind::timed_out:
        continue;
      case ReadKind::error:
        return fail("读取阿里实时 ASR 启动响应失败：" + r.data);
    }
  }
  return fail("等待阿里实时 ASR 启动超时。");
}

// Builds both control messages. For "finish-task" the payload is just an empty input object and
// model goes unused; "run-task" adds the model and the audio format, whose sample rate must match
// what the resampler produces.
Json aliyun_task_message(std::string_view action, const std::string& task_id, const std::string& model) {
  Json header = {{"action", action}, {"streaming", "duplex"}, {"task_id", task_id}};
  Json payload = {{"input", Json::object()}};
  if (action == "run-task") {
    payload["function"] = "recognition";
    payload["model"] = model;
    payload["parameters"] = {{"format", "pcm"}, {"sample_rate", kTargetRate}};
    payload["task"] = "asr";
    payload["task_group"] = "audio";
  }
  return {{"header", std::move(header)}, {"payload", std::move(payload)}};
}

// True for control bytes other than tab: 9 passes, while 10 (line feed), 13 (carriage return) and
// 127 do not. The unsigned char matters, because UTF-8 bytes above 127 would be negative as signed
// char and wrongly match c <= 8.
bool has_control_byte(std::string_view s) {
  for (unsigned char c : s) {
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return true;
  }
  return false;
}

}  // namespace

Status run_aliyun_realtime_asr(const FlowContext& flow) {
  diag(flow, "aliyun realtime asr url normalizing");
  auto address = normalize_ws_url(flow.record.base_url);
  if (!address) return fail(address.error());
  diag(flow, "aliyun realtime asr websocket connecting");
  // One id serves the whole session: finish-task must name the same task that run-task opened.
  const std::string task_id = crypto::uuid_v4();
  if (address->host().empty()) return fail("创建阿里实时 ASR WebSocket 请求失败：websocket address has no host");
  const std::string bearer = "Bearer " + std::string(text::trim(flow.record.api_key));
  // A line break inside the key would split the HTTP header, so such a key is refused before
  // connecting.
  if (has_control_byte(bearer)) return fail("阿里实时 ASR API Key 格式无效。");
  HandshakeHeaders headers;
  headers.credential.push_back({"Authorization", bearer});
  headers.plain.push_back({"Content-Type", "application/json"});
  auto socket = RealtimeSocket::connect(*address, headers, flow.settings.connection);
  if (!socket) return fail("连接阿里实时 ASR 失败：" + socket.error().text);
  diag(flow, "aliyun realtime asr websocket connected");
  configure_tcp_timeout(*socket);

  diag(flow, "aliyun realtime asr run-task sending");
  if (auto s = socket->send_text(dump_json(aliyun_task_message("run-task", task_id, flow.record.model_name))); !s) {
    return fail("启动阿里实时 ASR 任务失败：" + s.error().text);
  }
  diag(flow, "aliyun realtime asr run-task sent");
  // No audio is sent until the task has started; a failed start returns here with its own error
  // text.
  if (auto s = wait_for_aliyun_started(*socket, flow); !s) return s;
  if (auto s = stream_pcm_frames(*socket, flow); !s) return s;
  diag(flow, "aliyun realtime asr finish-task sending");
  if (auto s = socket->send_text(dump_json(aliyun_task_message("finish-task", task_id, flow.record.model_name))); !s) {
    return fail("结束阿里实时 ASR 任务失败：" + s.error().text);
  }
  diag(flow, "aliyun realtime asr finish-task sent");
  return read_json_until_final(*socket, flow, kAliyunLabel);
}

Status run_iflytek_realtime_asr(const FlowContext& flow) {
  diag(flow, "iflytek realtime asr credential parsing");
  auto credential = RealtimeCredential::parse(flow.record.api_key);
  if (!credential) return fail(credential.error());
  // Checks the needed fields up front, so a missing one is reported by itself before any signing
  // or connecting.
  for (const char* name : {"appId", "apiKey"}) {
    if (auto v = credential->required(name); !v) return fail(v.error());
  }
  auto address = normalize_ws_url(flow.record.base_url);
  if (!address) return fail(address.error());
  // Signing takes wall-clock time in Unix seconds, whereas waits and elapsed times use now().
  auto signed_address = iflytek_signed_address(*credential, *address, unix_seconds(flow.settings.clock->wall_now()));
  if (!signed_address) return fail(signed_address.error());
  diag(flow, "iflytek realtime asr websocket connecting");
  // The extra headers are empty because the signed address carries the authentication.
  auto socket = RealtimeSocket::connect(*signed_address, {}, flow.settings.connection);
  if (!socket) return fail("连接讯飞实时转写失败：" + socket.error().text);
  diag(flow, "iflytek realtime asr websocket connected");
  configure_tcp_timeout(*socket);
  // There is no start event to wait for here: audio follows the connection at once, and early
  // server messages are read by the drains during streaming.
  if (auto s = stream_pcm_frames(*socket, flow); !s) return s;
  diag(flow, "iflytek realtime asr end frame sending");
  // The end marker is JSON text but travels as a binary message, unlike Tencent's, which is sent
  // as text.
  if (auto s = socket->send_binary(R"({"end": true})"); !s) return fail("结束讯飞实时转写失败：" + s.error().text);
  diag(flow, "iflytek realtime asr end frame sent");
  // This provider can report its error code as a string, so the text check is switched on as well.
  return read_json_until_final(*socket, flow, kIflytekLabel, ErrorCodes::numeric_and_text);
}

Status run_tencent_realtime_asr(const FlowContext& flow) {
  diag(flow, "tencent realtime asr credential parsing");
  auto credential = RealtimeCredential::parse(flow.record.api_key);
  if (!credential) return fail(credential.error());
  for (const char* name : {"appId", "secretId", "secretKey"}) {
    if (auto v = credential->required(name); !v) return fail(v.error());
  }
  auto address = normalize_ws_url(flow.record.base_url);
  if (!address) return fail(address.error());
  TencentSigning signing;
  signing.timestamp = unix_seconds(flow.settings.clock->wall_now());
  // A fresh id and timestamp go into each signature, so a signed address belongs to one session
  // and is not kept for another.
  signing.voice_id = crypto::uuid_v4();
  signing.model_name = flow.record.model_name;
  auto signed_address = tencent_signed_address(*credential, *address, signing);
  if (!signed_address) return fail(signed_address.error());
  diag(flow, "tencent realtime asr websocket connecting");
  auto socket = RealtimeSocket::connect(*signed_address, {}, flow.settings.connection);
  if (!socket) return fail("连接腾讯云实时 ASR 失败：" + socket.error().text);
  diag(flow, "tencent realtime asr websocket connected");
  configure_tcp_timeout(*socket);
  if (auto s = stream_pcm_frames(*socket, flow); !s) return s;
  diag(flow, "tencent realtime asr end frame sending");
  if (auto s = socket->send_text(R"({"type":"end"})"); !s) return fail("结束腾讯云实时 ASR 失败：" + s.error().text);
  diag(flow, "tencent realtime asr end frame sent");
  return read_json_until_final(*socket, flow, kTencentLabel);
}

}  // namespace tw::realtime_asr
