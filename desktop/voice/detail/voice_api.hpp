#pragma once
// The voice input's client of the two model routes of the local sidecar. Each call waits for the
// sidecar's health route, then sends one blocking JSON request to loopback with the web view's own
// origin (no token: the sidecar counts the desktop as an internal caller), and turns the answer
// into a typed result or the user's text.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "desktop/sidecar/sidecar.hpp"

namespace tw::voice {

// The origin the embedded interface is served under.
inline constexpr std::string_view kWebViewOrigin = "tidewell://localhost";
inline constexpr std::chrono::seconds kTranscriptionTimeout{125};

inline constexpr std::string_view kHttpClientFailed = "创建本机 HTTP 客户端失败：";
inline constexpr std::string_view kHttpUnavailable = "Tidewell HTTP 服务暂时不可用：";
inline constexpr std::string_view kHttpReadFailed = "读取 Tidewell HTTP 响应失败：";
inline constexpr std::string_view kHttpFormatInvalid = "Tidewell HTTP 响应格式无效：";

struct TranscriptionRequest {
  std::string model_id;
  std::string wav_bytes;
  std::string content_type = "audio/wav";
};

struct TextProcessRequest {
  std::string model_id;
  std::string text;
  std::uint64_t audio_duration_ms = 0;
  std::vector<std::string> dictionary;
  std::string context_app;
  std::string style_instruction;
  std::uint64_t processing_timeout_ms = 0;
};

struct AppVoiceTranscribeResponse {
  std::string text;
};
struct AppVoiceProcessResponse {
  std::string processed_text;
};

// The request bodies as sent: compact JSON, keys in ascending order.
std::string transcription_body(const TranscriptionRequest& request);
std::string text_process_body(const TextProcessRequest& request);

// The recording, the text and the dictionary go only to the desktop's own running sidecar
// (`own_child`): while another process holds the port, or there is no child, the health wait sends
// nothing and the call fails with its "not ready" text.
// POST "/v1/audio/transcriptions", 125 s for the whole request.
Result<AppVoiceTranscribeResponse> request_public_api_json(const sidecar::SidecarSettings& sidecar,
                                                           const sidecar::OwnSidecarPid& own_child,
                                                           const TranscriptionRequest& request);
// POST "/v1/text/process" within `timeout`.
Result<AppVoiceProcessResponse> request_public_api_json_with_timeout(const sidecar::SidecarSettings& sidecar,
                                                                     const sidecar::OwnSidecarPid& own_child,
                                                                     const TextProcessRequest& request,
                                                                     std::chrono::milliseconds timeout);

struct TextProcessTimeouts {
  std::uint64_t processing_ms = 0;
  std::chrono::milliseconds http{0};
};
// 12 s plus one second per 120 characters of the trimmed text, at most 90 s; the HTTP limit is 3 s
// longer so that the sidecar's own limit answers first.
TextProcessTimeouts resolve_app_voice_text_process_timeouts(std::string_view text);

// The dictionary words as sent: trimmed, blank ones left out, order kept.
std::vector<std::string> dictionary_words_for_request(const std::vector<std::string>& words);

}  // namespace tw::voice
