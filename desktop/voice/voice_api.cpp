/*
 * Turns a recording into text, and a text into its polished form, by two POSTs to the sidecar's
 * loopback port. Both calls build a JSON body, hand it to one shared routine that waits for
 * health, sends and checks the answer, and then take a single string out of the parsed object.
 * Transport, reading and format problems get a fixed prefix, while errors of the health wait and
 * of non-2xx answers pass on as the sidecar module made them. The limits for polishing are
 * computed here from the text's length, but the caller passes them in: one inside the request
 * body, the other as the HTTP limit.
 */
#include "desktop/voice/detail/voice_api.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "desktop/sidecar/sidecar.hpp"

namespace tw::voice {

namespace {

// The cap is reached at 9360 characters: 12 s plus 9360 / 120 = 78 s.
constexpr std::uint64_t kMaxProcessSeconds = 90;
constexpr std::uint64_t kBaseProcessSeconds = 12;
constexpr std::uint64_t kCharsPerExtraSecond = 120;
// Added to the HTTP limit alone, so the sidecar's own time-out can expire first and its error
// answer still arrive.
constexpr std::uint64_t kHttpMarginSeconds = 3;

// The type is checked before the value is taken, so a number or null becomes an error naming the
// field. Other keys are ignored.
Result<std::string> string_field(const Json& answer, const char* name) {
  if (!answer.is_object()) return fail("invalid type: expected an object");
  const Json* v = find_member(answer, name);
  if (v == nullptr) return fail(std::string("missing field `") + name + "`");
  if (!v->is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
  return v->get<std::string>();
}

// One POST to the sidecar after its health wait: the answer body of a 2xx, or the user's text.
Result<Json> post_json(const sidecar::SidecarSettings& sidecar, const sidecar::OwnSidecarPid& own_child,
                       std::string_view path, std::string body, std::chrono::milliseconds timeout) {
  // This wait is not counted in `timeout`, which starts with the POST, so a call can last longer
  // than its limit.
  if (auto healthy = sidecar::wait_for_public_api_health(sidecar, own_child); !healthy) return fail(healthy.error());
  http::Request request;
  request.method = "POST";
  request.host = sidecar.loopback;
  request.port = sidecar.port;
  request.target = std::string(path);
  request.headers = {{"Accept", "application/json"},
                     {"Origin", std::string(kWebViewOrigin)},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  http::Options options;
  // Connecting may not outlast the whole request: with a 300 ms limit it gets 300 ms at most, with
  // a long one the client's default stays.
  options.connect_timeout = std::min<std::chrono::milliseconds>(timeout, options.connect_timeout);
  options.total_timeout = timeout;
  auto answer = http::fetch(request, options);
  if (!answer) {
    if (answer.error().kind == http::ErrorKind::invalid_request) return fail(std::string(kHttpClientFailed) + answer.error().text);
    return fail(std::string(kHttpUnavailable) + answer.error().text);
  }
  // The body state comes before the status, so a cut-off answer is a read failure whatever its
  // status, and partial JSON is never parsed.
  if (answer->body_state == http::BodyState::too_large) return fail(std::string(kHttpReadFailed) + "response body too large");
  if (answer->body_state != http::BodyState::complete) return fail(std::string(kHttpReadFailed) + "response body incomplete");
  if (answer->status < 200 || answer->status > 299) {
    return fail(sidecar::parse_public_api_error_message(answer->status, answer->body));
  }
  auto parsed = parse_json(answer->body);
  if (!parsed) return fail(std::string(kHttpFormatInvalid) + parsed.error().text);
  return std::move(*parsed);
}

}  // namespace

std::string transcription_body(const TranscriptionRequest& r) {
  return dump_json(Json{{"audioBase64", crypto::base64_encode(r.wav_bytes)},
                        {"contentType", r.content_type},
                        {"language", "auto"},
                        {"modelId", r.model_id}});
}

std::string text_process_body(const TextProcessRequest& r) {
  return dump_json(Json{{"audioDurationMs", r.audio_duration_ms},
                        {"contextApp", r.context_app},
                        {"dictionary", dictionary_words_for_request(r.dictionary)},
                        {"mode", "dictate"},
                        {"modelId", r.model_id},
                        {"processingTimeoutMs", r.processing_timeout_ms},
                        {"styleInstruction", r.style_instruction},
                        {"text", r.text}});
}

Result<AppVoiceTranscribeResponse> request_public_api_json(const sidecar::SidecarSettings& sidecar,
                                                           const sidecar::OwnSidecarPid& own_child,
                                                           const TranscriptionRequest& request) {
  auto answer =
      post_json(sidecar, own_child, "/v1/audio/transcriptions", transcription_body(request), kTranscriptionTimeout);
  if (!answer) return fail(answer.error());
  auto text = string_field(*answer, "text");
  if (!text) return fail(std::string(kHttpFormatInvalid) + text.error().text);
  return AppVoiceTranscribeResponse{std::move(*text)};
}

// `timeout` bounds the HTTP exchange; the sidecar's own limit travels in the request as
// `processing_timeout_ms`.
Result<AppVoiceProcessResponse> request_public_api_json_with_timeout(const sidecar::SidecarSettings& sidecar,
                                                                     const sidecar::OwnSidecarPid& own_child,
                                                                     const TextProcessRequest& request,
                                                                     std::chrono::milliseconds timeout) {
  auto answer = post_json(sidecar, own_child, "/v1/text/process", text_process_body(request), timeout);
  if (!answer) return fail(answer.error());
  auto text = string_field(*answer, "processedText");
  if (!text) return fail(std::string(kHttpFormatInvalid) + text.error().text);
  return AppVoiceProcessResponse{std::move(*text)};
}

// Counts characters, not bytes, without the white space around them. 240 characters give 12 + 2 =
// 14 s for the sidecar and 17 s for HTTP; an empty text gets 12 s and 15 s.
TextProcessTimeouts resolve_app_voice_text_process_timeouts(std::string_view text) {
  const std::uint64_t n = text::char_count(text::trim(text));
  const std::uint64_t seconds = std::min(kMaxProcessSeconds, kBaseProcessSeconds + n / kCharsPerExtraSecond);
  return {seconds * 1000, std::chrono::seconds(seconds + kHttpMarginSeconds)};
}

// Order and repeated words are kept; a list of blank words becomes an empty array.
std::vector<std::string> dictionary_words_for_request(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    const auto t = text::trim(w);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace tw::voice
