// The model routes, each one declaration. The handlers turn the validated body into the service's
// request record and its result into the answer record; every decision is the service's.

#include "sidecar_service/app/model_routes.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "sidecar_service/app/model_service.hpp"
#include "sidecar_service/app/service.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {

namespace asio = boost::asio;

namespace records {

namespace {
// Longer items are the service's own refusal (400), so the record sets only the lower bound.
const FieldSpec& dictionary_item() {
  // array_of keeps only the address of its item, so the item must outlive every record that refers
  // to it. The function-local static is built once, on first use, and stays at one address;
  // returning a temporary here would leave the dictionary field with a dangling pointer.
  static const FieldSpec f = [] {
    FieldSpec item = FieldSpec::text("item");
    item.min_length = 1;
    return item;
  }();
  return f;
}

// Sets no upper bound, so the record itself refuses only missing or empty text. Request text is
// trimmed before its rules, so "   " counts as length 0 and fails as well.
FieldSpec non_empty_text(std::string name) {
  FieldSpec f = FieldSpec::text(std::move(name)).req();
  f.min_length = 1;
  return f;
}
}  // namespace

// Describes one item, not the list; the route wraps it with many(). The names must stay in step
// with the keys list_models writes, since answers are checked against this record and undeclared
// keys are dropped.
const ModelSpec& model_catalog_response() {
  static const ModelSpec m{"ModelCatalogResponse",
                           {FieldSpec::text("id").req(), FieldSpec::text("displayName").req(),
                            FieldSpec::text("capability").req().one_of({"asr", "text"}),
                            FieldSpec::boolean("enabled").req(), FieldSpec::boolean("isDefault").req()},
                           "模型目录中的一项；不含上游地址、模型名或密钥。"};
  return m;
}

// For language, an absent key and an explicit null differ: the absent key is filled with "auto",
// while null is allowed through and reaches the service as an empty optional. audioBase64 has no
// length rule here; a size refusal is listed among the route's error codes as 413.
const ModelSpec& audio_transcription_request() {
  static const ModelSpec m{
      "AudioTranscriptionRequest",
      {FieldSpec::text("modelId").req().length(1, 128),
       FieldSpec::text("audioBase64").req().about("音频的标准 base64，不带 data URL 前缀。"),
       FieldSpec::text("contentType").req().about("audio/mpeg、audio/mp4、audio/wav、audio/webm 或 audio/ogg。"),
       FieldSpec::text("language").null_ok().max_len(32).otherwise("auto")},
      "语音转文字请求。"};
  return m;
}

const ModelSpec& audio_transcription_response() {
  static const ModelSpec m{"AudioTranscriptionResponse",
                           {FieldSpec::text("text").req(), FieldSpec::integer("elapsedMs").req().at_least(0),
                            FieldSpec::text("modelId").req()},
                           "转写结果。"};
  return m;
}

// The fallbacks let process_text read each optional key without testing for it: an absent
// dictionary arrives as an empty array, the two texts as "" and the timeout as null. The
// dictionary's 100 counts items, not characters. The duration's upper bound is 24 hours in
// milliseconds (24 × 3600 × 1000 = 86400000).
const ModelSpec& text_process_request() {
  static const ModelSpec m{
      "TextProcessRequest",
      {FieldSpec::text("modelId").req().length(1, 128), FieldSpec::text("mode").req().one_of({"dictate", "polish"}),
       non_empty_text("text"),
       FieldSpec::integer("audioDurationMs").req().range(0, 86400000).about("非语音来源的文本填 0。"),
       FieldSpec::array_of("dictionary", dictionary_item()).max_len(100).otherwise(OrderedJson::array()),
       FieldSpec::text("contextApp").max_len(200).otherwise(""),
       FieldSpec::text("styleInstruction").max_len(2000).otherwise(""),
       FieldSpec::integer("processingTimeoutMs").null_ok().range(1000, 120000).otherwise(nullptr)},
      "文本处理请求：dictate 整理口述，polish 润色文本。"};
  return m;
}

const ModelSpec& text_process_response() {
  static const ModelSpec m{"TextProcessResponse",
                           {FieldSpec::text("processedText").req(), FieldSpec::integer("elapsedMs").req().at_least(0),
                            FieldSpec::text("modelId").req()},
                           "处理结果。"};
  return m;
}

const ModelSpec& model_catalog_reload_response() {
  // Only true fits, because a failed reload is answered as an error and not as a record with
  // false.
  static const ModelSpec m{"ModelCatalogReloadResponse", {FieldSpec::boolean("ok").req().must_be(true)}, ""};
  return m;
}

}  // namespace records

namespace {

// Treats an absent key and null alike. Any other value must be a string, since get throws on
// another kind; the record's validation ensures that.
std::optional<std::string> optional_text(const OrderedJson& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

asio::awaitable<ApiResult<Json>> list_models(RouteContext& ctx) {
  // The shared pointer keeps this catalog alive while it is read, even if a reload puts another in
  // its place.
  const auto catalog = ctx.service.models->list_models();
  // Starts as an array so that an empty catalog is answered as [] and not as null. The fields are
  // then picked one by one, so whatever else a catalog item holds stays out of the answer.
  Json out = Json::array();
  for (const auto& item : *catalog) {
    out.push_back(Json{{"id", item.id},
                       {"displayName", item.display_name},
                       {"capability", item.capability},
                       {"enabled", item.enabled},
                       {"isDefault", item.is_default}});
  }
  co_return out;
}

asio::awaitable<ApiResult<Json>> reload_catalog(RouteContext& ctx) {
  // The route declares no body record, so the raw body is parsed here. Malformed JSON ends with
  // 422 before the service is called, which leaves the current catalog in force.
  auto payload = parse_json_bounded(ctx.request.body());
  if (!payload) co_return api_fail(ApiError{422, "VALIDATION_ERROR", "模型目录结构无效。"});
  auto reloaded = ctx.service.models->reload_models(*payload);
  if (!reloaded) co_return api_fail(std::move(reloaded.error()));
  co_return Json{{"ok", true}};
}

asio::awaitable<ApiResult<Json>> transcribe(RouteContext& ctx) {
  AudioTranscriptionRequest req;
  req.model_id = ctx.body["modelId"].get<std::string>();
  // Moves the audio text out of the parsed body, as a copy would hold a large recording in memory
  // twice. The body's own value is unspecified afterwards and must not be read again.
  req.audio_base64 = std::move(ctx.body["audioBase64"].get_ref<std::string&>());
  req.content_type = ctx.body["contentType"].get<std::string>();
  req.language = optional_text(ctx.body, "language");
  // A copy, because the state's id is still needed for the answer's header and the access line.
  std::string request_id = ctx.state.request_id;
  auto r = co_await ctx.service.models->transcribe(std::move(req), std::move(request_id));
  if (!r) co_return api_fail(std::move(r.error()));
  co_return Json{{"text", std::move(r->text)}, {"elapsedMs", r->elapsed_ms}, {"modelId", std::move(r->model_id)}};
}

asio::awaitable<ApiResult<Json>> process_text(RouteContext& ctx) {
  TextProcessRequest req;
  req.model_id = ctx.body["modelId"].get<std::string>();
  // Any text other than "polish" would become dictate; the record's choices keep other values from
  // getting this far.
  req.mode = ctx.body["mode"].get<std::string>() == "polish" ? TextMode::polish : TextMode::dictate;
  req.text = std::move(ctx.body["text"].get_ref<std::string&>());
  req.audio_duration_ms = ctx.body["audioDurationMs"].get<std::int64_t>();
  for (const auto& item : ctx.body["dictionary"]) req.dictionary.push_back(item.get<std::string>());
  req.context_app = ctx.body["contextApp"].get<std::string>();
  req.style_instruction = ctx.body["styleInstruction"].get<std::string>();
  const auto& timeout = ctx.body["processingTimeoutMs"];
  // With null the optional stays empty, which tells the service that the caller set no timeout of
  // its own.
  if (!timeout.is_null()) req.processing_timeout_ms = timeout.get<std::int64_t>();
  std::string request_id = ctx.state.request_id;
  auto r = co_await ctx.service.models->process_text(std::move(req), std::move(request_id));
  if (!r) co_return api_fail(std::move(r.error()));
  co_return Json{{"processedText", std::move(r->text)}, {"elapsedMs", r->elapsed_ms}, {"modelId", std::move(r->model_id)}};
}

// Both helpers store the record's address, so they may be given only records that live as long as
// the routes, such as the static ones above.
FieldSpec one(const ModelSpec& m) { return FieldSpec::object("body", m).req(); }
FieldSpec many(const ModelSpec& m) { return FieldSpec::array_of("body", m).req(); }

// These lists document the failures for the API description and do not produce them. A code added
// to or renamed in the service has to be changed here by hand. Two entries share 409, so a client
// must tell them apart by code, not by status.
std::vector<ErrorCodeDoc> resolution_codes() {
  return {{404, "MODEL_NOT_FOUND", "在模型列表中确认模型 ID。"},
          {409, "MODEL_DISABLED", "在桌面端启用该模型，或换用其他模型。"},
          {409, "MODEL_CAPABILITY_MISMATCH", "换用能力与接口相符的模型。"},
          {503, "MODEL_NOT_CONFIGURED", "先在桌面端添加模型。"}};
}

std::vector<ErrorCodeDoc> upstream_codes() {
  return {{502, "UPSTREAM_UNAVAILABLE", "稍后重试；仍失败时检查网络和模型服务地址。"},
          {502, "UPSTREAM_REJECTED", "检查模型服务的密钥、模型名和额度。"},
          {502, "UPSTREAM_INVALID_RESPONSE", "确认模型服务兼容 OpenAI Chat Completions 接口。"},
          {502, "UPSTREAM_EMPTY_RESULT", "换用其他模型或调整输入后重试。"},
          {504, "UPSTREAM_TIMEOUT", "稍后重试。"}};
}

// Belongs to the routes that set .limits; a route without limits should not list these.
std::vector<ErrorCodeDoc> limit_codes() {
  return {{429, "RATE_LIMIT", "按 Retry-After 等待后重试。"},
          {429, "DAILY_QUOTA_EXCEEDED", "UTC 次日再试。"},
          {429, "CONCURRENCY_LIMIT", "按 Retry-After 等待后重试。"},
          {503, "QUOTA_STORE_UNAVAILABLE", "稍后重试。"}};
}

// Keeps the order of the groups and of the entries within each, and does not remove duplicates.
std::vector<ErrorCodeDoc> concat(std::vector<std::vector<ErrorCodeDoc>> groups) {
  std::vector<ErrorCodeDoc> out;
  for (auto& g : groups) out.insert(out.end(), g.begin(), g.end());
  return out;
}

}  // namespace

void append_model_routes(std::vector<Route>& r) {
  using http::verb;
  const std::string tag = "AI";
  // The designated initializers must follow the order in which Route declares its members, or the
  // code does not compile. In the example, array() wraps a single object, matching the list shape
  // that many() declares.
  r.push_back({.method = verb::get, .path = "/v1/models", .access = Access::api_access,
               .response = many(records::model_catalog_response()), .tag = tag, .summary = "模型列表",
               .description = "按目录顺序列出可用的模型；未配置模型时返回空数组。", .handler = list_models,
               .example = OrderedJson::array({{{"id", "qwen-asr"}, {"displayName", "通义语音识别"}, {"capability", "asr"},
                                               {"enabled", true}, {"isDefault", true}}})});
  // Takes the control secret instead of API access, and .described is false. With no .body set,
  // checking the input is left to reload_catalog.
  r.push_back({.method = verb::post, .path = "/internal/model-catalog/reload", .access = Access::control_secret,
               .response = one(records::model_catalog_reload_response()), .described = false,
               .handler = reload_catalog});
  // .body is what makes the handler's unchecked reads of ctx.body sound: transcribe expects the
  // required keys to be present with the declared kinds. In the example, nested braces of name and
  // value pairs become a JSON object.
  r.push_back({.method = verb::post, .path = "/v1/audio/transcriptions", .access = Access::api_access, .limits = true,
               .body = &records::audio_transcription_request(),
               .response = one(records::audio_transcription_response()), .tag = tag, .summary = "语音转文字",
               .description = "把一段 base64 音频交给所选的语音模型转写为文字。",
               .error_codes = concat({resolution_codes(), upstream_codes(), limit_codes(),
                                      {{400, "UNSUPPORTED_AUDIO_TYPE", "改用支持的音频类型。"},
                                       {400, "INVALID_AUDIO_BASE64", "使用带填充、不含换行的标准 base64。"},
                                       {400, "EMPTY_AUDIO", "录制后再提交。"},
                                       {413, "AUDIO_TOO_LARGE", "缩短音频后重试。"}}}),
               .handler = transcribe,
               .example = {{"text", "明天上午十点开会。"}, {"elapsedMs", 812}, {"modelId", "qwen-asr"}}});
  // INVALID_DICTIONARY covers an item of more than 100 characters, which the record lets through
  // on purpose: an item of 101 characters passes validation and is refused by the service with
  // 400.
  r.push_back({.method = verb::post, .path = "/v1/text/process", .access = Access::api_access, .limits = true,
               .body = &records::text_process_request(), .response = one(records::text_process_response()),
               .tag = tag, .summary = "文本整理与润色",
               .description = "dictate 保真整理口述文字，polish 保真润色文本；结果丢失数字或明显过短时返回原文。",
               .error_codes = concat({resolution_codes(), upstream_codes(), limit_codes(),
                                      {{400, "INVALID_DICTIONARY", "每个词典项不超过 100 个字符。"},
                                       {413, "TEXT_TOO_LARGE", "分段后再提交。"}}}),
               .handler = process_text,
               .example = {{"processedText", "明天上午十点开会。"}, {"elapsedMs", 640}, {"modelId", "qwen-text"}}});
}

}  // namespace tw::sidecar_service
