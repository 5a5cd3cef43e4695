#pragma once
// The two model operations of the public API, speech to text and text processing, against the
// user's OpenAI-compatible endpoints of the catalog. A caller names a model only by its opaque id:
// the upstream address, model name and key never leave this service except towards that upstream.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "sidecar_service/app/config.hpp"
#include "sidecar_service/app/errors.hpp"
#include "sidecar_service/app/upstream_client.hpp"

namespace tw::sidecar_service {

inline constexpr std::size_t kTextFidelityFallbackMinChars = 30;
inline constexpr double kTextFidelityMinLengthRatio = 0.55;
inline constexpr std::size_t kMaxDictionaryItemChars = 100;

struct AudioTranscriptionRequest {
  std::string model_id;
  std::string audio_base64;
  std::string content_type;
  std::optional<std::string> language;
};

enum class TextMode { dictate, polish };

struct TextProcessRequest {
  std::string model_id;
  TextMode mode = TextMode::dictate;
  std::string text;
  std::int64_t audio_duration_ms = 0;
  std::vector<std::string> dictionary;
  std::string context_app;
  std::string style_instruction;
  std::optional<std::int64_t> processing_timeout_ms;
};

struct ModelResult {
  std::string text;
  std::int64_t elapsed_ms = 0;
  std::string model_id;
};

// The steps of text processing that decide without the network.
std::string text_process_system_prompt(TextMode mode);
std::string text_process_user_content(std::string_view text, const std::vector<std::string>& dictionary,
                                      std::string_view context_app, std::string_view style_instruction);
std::int64_t max_completion_tokens(std::string_view text);
std::string strip_text_process_metadata_leak(std::string_view text);
std::set<std::string> critical_text_tokens(std::string_view text);
bool should_fallback_to_original_text(std::string_view source, std::string_view result);
// Strict standard Base64 (padding required, nothing but the alphabet): the decoded length, or
// nothing. Nothing is decoded into memory.
std::optional<std::uint64_t> strict_base64_length(std::string_view text);

class ModelService {
 public:
  ModelService(std::shared_ptr<const ModelCatalog> catalog, std::int64_t max_audio_bytes, std::int64_t max_text_chars,
               UpstreamClient& client, const Clock& clock = system_clock());

  std::shared_ptr<const ModelCatalog> list_models() const { return catalog_; }
  // Replaces the catalog in one step; on a failure the old one stays. The count of items, or the
  // reload's answer.
  ApiResult<std::size_t> reload_models(const Json& payload);

  boost::asio::awaitable<ApiResult<ModelResult>> transcribe(AudioTranscriptionRequest request, std::string request_id);
  boost::asio::awaitable<ApiResult<ModelResult>> process_text(TextProcessRequest request, std::string request_id);

 private:
  ApiResult<ModelCatalogItem> resolve_model(std::string_view model_id, std::string_view capability) const;
  boost::asio::awaitable<ApiResult<Json>> chat_completion(ModelCatalogItem model, std::string body,
                                                          std::string request_id,
                                                          std::optional<std::int64_t> overall_timeout_ms);

  std::shared_ptr<const ModelCatalog> catalog_;
  std::int64_t max_audio_bytes_;
  std::int64_t max_text_chars_;
  UpstreamClient& client_;
  const Clock& clock_;
};

// The message text of a chat completion, trimmed, or its failure.
ApiResult<std::string> message_text(const Json& response);

}  // namespace tw::sidecar_service
