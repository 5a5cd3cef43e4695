/*
 * Turns a transcription or text request into one chat-completion POST to the catalog model it
 * names, and the reply into trimmed text with its elapsed time. Both operations resolve the model,
 * check the input, build the JSON body, await chat_completion and read the answer with
 * message_text, in that order. Text processing then strips leaked label lines and returns the
 * source text instead when numbers went missing or too much was cut. These steps are free
 * functions without state. What changes over the service's life is the catalog pointer, replaced
 * whole by a reload while running requests keep their own copy of the model.
 */
#include "sidecar_service/app/model_service.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include <unicode/uchar.h>

#include "common/text.hpp"
#include "sidecar_service/app/logging_config.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {

namespace asio = boost::asio;

namespace {

// Compared with the whole trimmed, lower-cased content type, so "Audio/WAV" passes while a type
// followed by a parameter does not.
constexpr std::array<std::string_view, 5> kAudioContentTypes = {"audio/mpeg", "audio/mp4", "audio/wav", "audio/webm",
                                                                "audio/ogg"};
// The full-width colon belongs to the prefix: a line that merely begins with the word 词典 is
// ordinary text and stays.
constexpr std::array<std::string_view, 3> kMetadataPrefixes = {"词典：", "上下文应用：", "风格要求："};
// No unit here begins with another one, so at most one can match after a number. Adding "m" ahead
// of "ms" would break that: 10ms would become the token "10m".
constexpr std::array<std::string_view, 15> kCriticalUnits = {"%",  "％",   "ms",   "s",  "秒", "分钟", "小时", "天",
                                                             "元", "块", "万", "亿", "GB", "MB", "KB"};

constexpr std::string_view kDictateRule =
    "你正在处理语音转文字后的口述原文，目标是保真整理。只修正明显错别字、标点、断句和轻微口语连接，让文字更易读。"
    "必须完整保留原文中的事实、对象、动作、时间、地点、数字、数量、版本、否定、条件、因果、转折、限制和强调。"
    "禁止总结、概括、扩写、脑补、删减关键信息、改变立场或把不确定内容改成确定表达。如果某句话不够通顺但含义不明确，"
    "宁可保留原句。";
constexpr std::string_view kPolishRule =
    "你正在润色用户已经写好的文本，目标是保真润色。只改善标点、错别字、语序和表达流畅度。"
    "必须完整保留原文中的事实、对象、动作、时间、地点、数字、数量、版本、否定、条件、因果、转折、限制和强调。"
    "禁止总结、概括、扩写、脑补、删减关键信息或改变原意。如果无法确认用户意图，宁可保留原句。";
constexpr std::string_view kPromptHead = "你是中文文本保真处理助手。";
// Follows the rule of either mode. strip_text_process_metadata_leak handles some of the labels
// that come back in spite of this instruction.
constexpr std::string_view kPromptTail =
    "输出前逐项自查：是否遗漏数字、否定、条件、因果、转折或关键对象；如有遗漏，必须恢复。"
    "只输出最终文本，不解释处理过程；禁止输出原文、词典、当前输入应用、风格要求等参考标签。";

ApiError not_configured() { return {503, "MODEL_NOT_CONFIGURED", "服务尚未配置模型。"}; }
ApiError not_found() { return {404, "MODEL_NOT_FOUND", "模型不存在。"}; }
ApiError disabled() { return {409, "MODEL_DISABLED", "模型已禁用。"}; }
ApiError capability_mismatch() { return {409, "MODEL_CAPABILITY_MISMATCH", "模型能力与当前接口不匹配。"}; }
ApiError unsupported_audio() { return {400, "UNSUPPORTED_AUDIO_TYPE", "不支持的音频类型。"}; }
ApiError invalid_base64() { return {400, "INVALID_AUDIO_BASE64", "音频 base64 格式无效。"}; }
ApiError empty_audio() { return {400, "EMPTY_AUDIO", "音频内容为空。"}; }
ApiError audio_too_large() { return {413, "AUDIO_TOO_LARGE", "音频超过服务限制。"}; }
ApiError text_too_large() { return {413, "TEXT_TOO_LARGE", "文本超过服务限制。"}; }
ApiError invalid_dictionary() { return {400, "INVALID_DICTIONARY", "词典单项长度超过限制。"}; }
ApiError upstream_timeout() { return {504, "UPSTREAM_TIMEOUT", "模型服务响应超时。"}; }
ApiError upstream_unavailable() { return {502, "UPSTREAM_UNAVAILABLE", "模型服务暂不可用。"}; }
ApiError upstream_rejected() { return {502, "UPSTREAM_REJECTED", "模型服务请求失败。"}; }
ApiError upstream_bad_format() { return {502, "UPSTREAM_INVALID_RESPONSE", "模型服务返回格式无效。"}; }
// Shares its code with upstream_bad_format; the message alone tells a reply without a usable
// choice from one that is not a JSON object.
ApiError upstream_no_result() { return {502, "UPSTREAM_INVALID_RESPONSE", "模型服务未返回有效结果。"}; }
ApiError upstream_empty() { return {502, "UPSTREAM_EMPTY_RESULT", "模型服务返回空结果。"}; }
ApiError catalog_invalid() { return {422, "VALIDATION_ERROR", "模型目录结构无效。"}; }

constexpr const char* kUpstreamLogger = "tarvik.upstream";

// A decoded character with its place in the source, so that matching works on characters and
// cutting works on the original bytes.
struct CodePoint {
  char32_t cp;
  std::size_t at;    // byte offset
  std::size_t size;  // bytes
};

// The text is valid UTF-8 here: it came out of a JSON parser.
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  // The byte count is an upper bound for the number of characters, so the loop never reallocates.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 1;
    char32_t cp = b;
    // The lead byte gives the length and the top bits, and each following byte adds six more. For
    // 元, bytes E5 85 83: 5, then 0x145, then 0x5143.
    if (b >= 0xF0) {
      n = 4;
      cp = b & 0x07u;
    } else if (b >= 0xE0) {
      n = 3;
      cp = b & 0x0Fu;
    } else if (b >= 0xC0) {
      n = 2;
      cp = b & 0x1Fu;
    }
    // Keeps a sequence cut off at the end of the view from reading past it.
    if (i + n > s.size()) n = s.size() - i;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    out.push_back({cp, i, n});
    i += n;
  }
  return out;
}

// Accepts decimal digits of every script, such as "３" and "٣". The numeral 三 is a letter to
// Unicode and does not count.
bool is_decimal_digit(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }

// Case-insensitive as a Unicode regular expression matches these letters: "ſ" folds to s, the
// Kelvin sign to k.
bool same_letter(char32_t got, char want) {
  // `want` must be lower case already. The range test comes first because tolower is defined just
  // for unsigned char values and EOF, not for arbitrary code points.
  if (got < 0x80) return std::tolower(static_cast<int>(got)) == want;
  return (want == 's' && got == 0x017F) || (want == 'k' && got == 0x212A);
}

// Length in code points of `want` matched at position `i`, or 0.
std::size_t match_unit(const std::vector<CodePoint>& cps, std::size_t i, const std::vector<CodePoint>& want) {
  // A number at the very end of the text leaves no room for a unit, and this test keeps the index
  // below within bounds.
  if (i + want.size() > cps.size()) return 0;
  for (std::size_t k = 0; k < want.size(); ++k) {
    const char32_t w = want[k].cp;
    const char32_t g = cps[i + k].cp;
    // Case is ignored for the ASCII letters of a unit; other characters must be identical, which
    // is why "%" and "％" are separate entries.
    if (w < 0x80 && std::isalpha(static_cast<int>(w))) {
      if (!same_letter(g, static_cast<char>(std::tolower(static_cast<int>(w))))) return 0;
    } else if (w != g) {
      return 0;
    }
  }
  return want.size();
}

bool is_separator(char32_t cp) { return cp == '.' || cp == ',' || cp == ':' || cp == '/' || cp == '-'; }

// Line boundaries as a line splitter of Unicode text sees them.
bool is_line_break(char32_t cp) {
  return cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
         cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// The units decoded once: every number of every text is tried against each of them.
const std::vector<std::vector<CodePoint>>& critical_unit_points() {
  // A function-local static is built on first use, and the language makes that initialization run
  // once even with concurrent callers.
  static const auto units = [] {
    std::vector<std::vector<CodePoint>> out;
    for (const auto unit : kCriticalUnits) out.push_back(code_points(unit));
    return out;
  }();
  return units;
}

// Returns views into `s`, which must outlive them. Empty lines in the middle are kept as empty
// views.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  const auto cps = code_points(s);
  std::size_t start = 0;
  for (std::size_t k = 0; k < cps.size(); ++k) {
    if (!is_line_break(cps[k].cp)) continue;
    lines.push_back(s.substr(start, cps[k].at - start));
    std::size_t next = cps[k].at + cps[k].size;
    // CR followed by LF is one break, so "a\r\nb" gives two lines and not an empty one between
    // them.
    if (cps[k].cp == '\r' && k + 1 < cps.size() && cps[k + 1].cp == '\n') {
      ++k;
      next = cps[k].at + cps[k].size;
    }
    start = next;
  }
  // A break at the very end opens no further line: "a\n" gives just "a", and an empty text gives
  // no lines.
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Drops the fraction, 1.9 ms becoming 1, and turns a negative difference into 0, so a clock that
// steps back never yields a negative elapsed time.
std::int64_t whole_millis(Clock::Duration d) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// ---------------------------------------------------------------- the steps without the network

std::string text_process_system_prompt(TextMode mode) {
  std::string s(kPromptHead);
  s += mode == TextMode::dictate ? kDictateRule : kPolishRule;
  s += kPromptTail;
  return s;
}

// Builds the user message as labelled lines, the source text first and always present. The
// dictionary goes in as given, while a context or style that is blank after trimming adds no line.
std::string text_process_user_content(std::string_view text, const std::vector<std::string>& dictionary,
                                      std::string_view context_app, std::string_view style_instruction) {
  std::vector<std::string> lines;
  lines.push_back("原文：" + std::string(text));
  if (!dictionary.empty()) lines.push_back("词典：" + join(dictionary, "、"));
  const auto app = tw::text::trim(context_app);
  if (!app.empty()) lines.push_back("当前输入应用仅供语境参考，禁止输出：" + std::string(app));
  const auto style = tw::text::trim(style_instruction);
  if (!style.empty()) lines.push_back("风格要求：" + std::string(style));
  return join(lines, "\n");
}

// Allows three tokens for each character, held between 256 and 4096. 85 characters give 255 and
// are raised to 256, 100 give 300, and from 1366 on (4098) the ceiling applies.
std::int64_t max_completion_tokens(std::string_view text) {
  const auto chars = static_cast<std::int64_t>(tw::text::char_count(text));
  return std::min<std::int64_t>(4096, std::max<std::int64_t>(256, 3 * chars));
}

// Removes a label together with the word after it, and keeps what follows the first space. "词典：苹果
// 明天去买苹果。" becomes "明天去买苹果。", since a model may run its answer on behind the label.
std::string strip_text_process_metadata_leak(std::string_view text) {
  std::vector<std::string> kept;
  for (const auto line : split_lines(text)) {
    const auto trimmed = tw::text::trim(line);
    const std::string_view* prefix = nullptr;
    for (const auto& p : kMetadataPrefixes) {
      if (trimmed.starts_with(p)) {
        prefix = &p;
        break;
      }
    }
    // An ordinary line goes in untrimmed, so its indentation survives unless it ends up at the
    // outer edge of the result.
    if (prefix == nullptr) {
      kept.emplace_back(line);
      continue;
    }
    // Trimming before the search matters: in "词典： 苹果" the space after the colon would otherwise
    // count as the separator and 苹果 would be kept as text.
    const auto rest = tw::text::trim(trimmed.substr(prefix->size()));
    const auto space = rest.find(' ');
    // Without a space the line holds nothing but the label and its value, so the whole line is
    // dropped.
    if (space == std::string_view::npos) continue;
    const auto after = tw::text::trim(rest.substr(space + 1));
    if (!after.empty()) kept.emplace_back(after);
  }
  // The result may be empty when each line was a label; should_fallback_to_original_text then
  // picks the source.
  return std::string(tw::text::trim(join(kept, "\n")));
}

// Collects the numbers of a text as written, with an attached unit. The set drops order and
// repetition, so a number that occurs twice counts as present once one copy remains.
std::set<std::string> critical_text_tokens(std::string_view text) {
  std::set<std::string> tokens;
  const auto cps = code_points(text);
  std::size_t i = 0;
  while (i < cps.size()) {
    if (!is_decimal_digit(cps[i].cp)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < cps.size() && is_decimal_digit(cps[i].cp)) ++i;
    // A separator joins the number only when a digit follows. "2026-08-12" is thus one token,
    // while "1.2.3." ends as "1.2.3" and "7-" as "7".
    while (i + 1 < cps.size() && is_separator(cps[i].cp) && is_decimal_digit(cps[i + 1].cp)) {
      ++i;
      while (i < cps.size() && is_decimal_digit(cps[i].cp)) ++i;
    }
    // The unit must touch the last digit: "3.5GB" is one token, but "3.5 GB" gives "3.5". This
    // makes the two differ in the fidelity check.
    for (const auto& unit : critical_unit_points()) {
      const std::size_t n = match_unit(cps, i, unit);
      if (n > 0) {
        i += n;
        break;
      }
    }
    const std::size_t from = cps[start].at;
    // `i` is the first character after the token, or the end of the text, where there is no entry
    // to take an offset from.
    const std::size_t to = i < cps.size() ? cps[i].at : text.size();
    tokens.emplace(text.substr(from, to - from));
  }
  return tokens;
}

// Decides whether the model's answer is to be discarded. Numbers are checked at any length, the
// length ratio just for longer texts. Numbers that the answer adds are not considered.
bool should_fallback_to_original_text(std::string_view source_text, std::string_view result_text) {
  const auto source = tw::text::trim(source_text);
  const auto result = tw::text::trim(result_text);
  if (result.empty()) return true;
  const auto wanted = critical_text_tokens(source);
  if (!wanted.empty()) {
    const auto got = critical_text_tokens(result);
    for (const auto& t : wanted) {
      // Tokens are compared exactly, so a change from "10ms" to "10MS" or from "3" to "三" already
      // counts as a loss.
      if (!got.contains(t)) return true;
    }
  }
  const auto source_chars = tw::text::char_count(source);
  // In a short text, removing a few filler words can shift the ratio a lot, so below 30 characters
  // the length decides nothing.
  if (source_chars < kTextFidelityFallbackMinChars) return false;
  // Rounded down in favour of the answer: 30 characters give 16.5, so 16 are still enough and 15
  // are not.
  const auto floor_chars =
      static_cast<std::size_t>(std::floor(static_cast<double>(source_chars) * kTextFidelityMinLengthRatio));
  return tw::text::char_count(result) < floor_chars;
}

std::optional<std::uint64_t> strict_base64_length(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // Counts at most two padding signs. In "Y===" the third one falls into the loop below and fails
  // there, as does padding in the middle of the text.
  if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  for (std::size_t i = 0; i < s.size() - pad; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  // The division is exact after the first check, and doing it first keeps the product small.
  // "YWI=" gives 4 / 4 * 3 - 1 = 2.
  return static_cast<std::uint64_t>(s.size() / 4 * 3 - pad);
}

// Reads the first choice alone. A missing or malformed choice is an invalid response; a choice
// without usable text, including a null or non-string content, is an empty result.
ApiResult<std::string> message_text(const Json& response) {
  const auto choices = response.find("choices");
  if (choices == response.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return api_fail(upstream_no_result());
  }
  const auto& first = (*choices)[0];
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return api_fail(upstream_empty());
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return api_fail(upstream_empty());
  const auto& text = content->get_ref<const std::string&>();
  if (tw::text::is_blank(text)) return api_fail(upstream_empty());
  return std::string(tw::text::trim(text));
}

// ---------------------------------------------------------------- the service

ModelService::ModelService(std::shared_ptr<const ModelCatalog> catalog, std::int64_t max_audio_bytes,
                           std::int64_t max_text_chars, UpstreamClient& client, const Clock& clock)
    : catalog_(catalog ? std::move(catalog) : std::make_shared<const ModelCatalog>()),
      max_audio_bytes_(max_audio_bytes), max_text_chars_(max_text_chars), client_(client), clock_(clock) {}

ApiResult<std::size_t> ModelService::reload_models(const Json& payload) {
  // The payload must be an object with exactly this one key, so an extra field is refused instead
  // of ignored.
  if (!payload.is_object() || payload.size() != 1 || !payload.contains("modelCatalog")) {
    return api_fail(catalog_invalid());
  }
  auto parsed = parse_model_catalog_payload(payload["modelCatalog"]);
  if (!parsed) return api_fail(catalog_invalid());
  // Read before the move below, which leaves `parsed` in an unspecified state.
  const std::size_t n = parsed->size();
  // A new catalog object is put in place and the old one is not altered, so a holder of the
  // list_models pointer keeps a consistent list.
  catalog_ = std::make_shared<const ModelCatalog>(std::move(*parsed));
  return n;
}

// Returns a copy of the item, which a coroutine can hold across its suspension even if a reload
// drops the catalog. The first item with the id decides, and a disabled model is reported as such
// before its capability is looked at.
ApiResult<ModelCatalogItem> ModelService::resolve_model(std::string_view model_id, std::string_view capability) const {
  const auto catalog = catalog_;
  if (catalog->empty()) return api_fail(not_configured());
  const auto id = tw::text::trim(model_id);
  for (const auto& item : *catalog) {
    if (item.id != id) continue;
    if (!item.enabled) return api_fail(disabled());
    if (item.capability != capability) return api_fail(capability_mismatch());
    return item;
  }
  return api_fail(not_found());
}

// Takes its arguments by value because the coroutine suspends: a reference to a caller's temporary
// could dangle by the time it resumes.
asio::awaitable<ApiResult<Json>> ModelService::chat_completion(ModelCatalogItem model, std::string body,
                                                               std::string request_id,
                                                               std::optional<std::int64_t> overall_timeout_ms) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One fixed point in time, taken before the request starts, on the monotonic clock, so that
  // changes of the wall clock do not move it.
  if (overall_timeout_ms) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*overall_timeout_ms);
  std::string url = model.base_url + "/chat/completions";
  std::string key = std::move(model.api_key);
  auto reply = co_await client_.post_json(std::move(url), std::move(key), std::move(body), deadline);
  if (!reply) {
    const auto& e = reply.error();
    switch (e.kind) {
      // The overall deadline and the client's own timeout give the caller the same error; the log
      // entry of the first also carries the limit that ran out.
      case UpstreamFailure::deadline:
        log_event(LogLevel::warning, kUpstreamLogger, "upstream_timeout",
                  OrderedJson{{"requestId", request_id}, {"timeoutMs", overall_timeout_ms.value_or(0)}});
        co_return api_fail(upstream_timeout());
      case UpstreamFailure::timeout:
        log_event(LogLevel::warning, kUpstreamLogger, "upstream_timeout", OrderedJson{{"requestId", request_id}});
        co_return api_fail(upstream_timeout());
      case UpstreamFailure::network:
      case UpstreamFailure::invalid_address:
        log_event(LogLevel::warning, kUpstreamLogger, "upstream_network_error",
                  OrderedJson{{"requestId", request_id}, {"errorType", e.error_type}});
        co_return api_fail(upstream_unavailable());
    }
    // Reached when the kind matches none of the cases, so that no path goes on to use the missing
    // reply.
    co_return api_fail(upstream_unavailable());
  }
  // Any status outside 2xx, redirects included, is a rejection. The caller gets a fixed error and
  // the status goes to the log, without the upstream's body.
  if (reply->status < 200 || reply->status > 299) {
    log_event(LogLevel::warning, kUpstreamLogger, "upstream_rejected",
              OrderedJson{{"requestId", request_id}, {"statusCode", reply->status}});
    co_return api_fail(upstream_rejected());
  }
  auto parsed = parse_json_bounded(reply->body);
  if (!parsed || !parsed->is_object()) co_return api_fail(upstream_bad_format());
  co_return std::move(*parsed);
}

asio::awaitable<ApiResult<ModelResult>> ModelService::transcribe(AudioTranscriptionRequest request,
                                                                 std::string request_id) {
  auto model = resolve_model(request.model_id, "asr");
  if (!model) co_return api_fail(std::move(model.error()));
  const std::string content_type = tw::text::ascii_lower(tw::text::trim(request.content_type));
  if (std::find(kAudioContentTypes.begin(), kAudioContentTypes.end(), content_type) == kAudioContentTypes.end()) {
    co_return api_fail(unsupported_audio());
  }
  // A view into the request's string, valid until that string is released below.
  const std::string_view audio = tw::text::trim(request.audio_base64);
  const auto bytes = strict_base64_length(audio);
  if (!bytes) co_return api_fail(invalid_base64());
  if (*bytes == 0) co_return api_fail(empty_audio());
  // The limit applies to the decoded size, computed from the text's length, and a recording of
  // exactly the limit passes.
  if (*bytes > static_cast<std::uint64_t>(max_audio_bytes_)) co_return api_fail(audio_too_large());

  std::string data_url = "data:" + content_type + ";base64,";
  data_url += audio;
  // Frees the caller's copy of the recording, which clear() need not do. `audio` dangles from here
  // on, so this has to follow the append above.
  std::string().swap(request.audio_base64);
  OrderedJson body;
  body["model"] = model->model_name;
  OrderedJson part;
  part["type"] = "input_audio";
  part["input_audio"] = OrderedJson{{"data", std::move(data_url)}};
  OrderedJson message;
  message["role"] = "user";
  message["content"] = OrderedJson::array({std::move(part)});
  body["messages"] = OrderedJson::array({std::move(message)});
  std::string language(request.language ? tw::text::trim(*request.language) : std::string_view());
  // A blank language or "auto" leaves the option out altogether. The comparison is case-sensitive.
  if (!language.empty() && language != "auto") body["asr_options"] = OrderedJson{{"language", language}};
  std::string text = dump_compact(body);
  // The recording is now in `text` too; dropping the tree avoids holding it twice during the whole
  // upstream call.
  body = nullptr;

  const auto started = clock_.now();
  // Copied first, because the next statement moves the model away. The result names this id and
  // not the upstream model name.
  std::string id = model->id;
  auto response = co_await chat_completion(std::move(*model), std::move(text), std::move(request_id), std::nullopt);
  if (!response) co_return api_fail(std::move(response.error()));
  auto message_result = message_text(*response);
  if (!message_result) co_return api_fail(std::move(message_result.error()));
  co_return ModelResult{std::move(*message_result), whole_millis(clock_.now() - started), std::move(id)};
}

asio::awaitable<ApiResult<ModelResult>> ModelService::process_text(TextProcessRequest request, std::string request_id) {
  auto model = resolve_model(request.model_id, "text");
  if (!model) co_return api_fail(std::move(model.error()));
  const std::string source(tw::text::trim(request.text));
  // Length is measured after trimming, so surrounding blanks do not use up the limit.
  if (tw::text::char_count(source) > static_cast<std::size_t>(max_text_chars_)) co_return api_fail(text_too_large());
  for (const auto& item : request.dictionary) {
    if (tw::text::char_count(item) > kMaxDictionaryItemChars) co_return api_fail(invalid_dictionary());
  }
  OrderedJson body;
  body["model"] = model->model_name;
  OrderedJson system;
  system["role"] = "system";
  system["content"] = text_process_system_prompt(request.mode);
  OrderedJson user;
  user["role"] = "user";
  user["content"] = text_process_user_content(source, request.dictionary, request.context_app, request.style_instruction);
  body["messages"] = OrderedJson::array({std::move(system), std::move(user)});
  // A low temperature keeps the sampling close to the likeliest wording, in line with prompts that
  // forbid rewriting.
  body["temperature"] = 0.1;
  body["max_completion_tokens"] = max_completion_tokens(source);
  std::string text = dump_compact(body);

  const auto started = clock_.now();
  std::string id = model->id;
  // A copy goes to the call, since the fallback entry below still needs the id.
  std::string rid = request_id;
  auto response = co_await chat_completion(std::move(*model), std::move(text), std::move(rid),
                                           request.processing_timeout_ms);
  if (!response) co_return api_fail(std::move(response.error()));
  auto message_result = message_text(*response);
  if (!message_result) co_return api_fail(std::move(message_result.error()));
  // Stripping comes before the fidelity check; otherwise a number or the length of a leaked label
  // line could make up for text that is missing.
  std::string result = strip_text_process_metadata_leak(*message_result);
  if (should_fallback_to_original_text(source, result)) {
    OrderedJson ctx;
    ctx["requestId"] = request_id;
    ctx["mode"] = request.mode == TextMode::dictate ? "dictate" : "polish";
    // The entry records lengths and not the texts themselves. It must be written before `result`
    // is overwritten, or both counts would be equal.
    ctx["sourceChars"] = tw::text::char_count(source);
    ctx["processedChars"] = tw::text::char_count(result);
    log_event(LogLevel::info, kUpstreamLogger, "text_fidelity_fallback", ctx);
    // The fallback is a success for the caller and returns the trimmed source, not the text
    // exactly as received.
    result = source;
  }
  co_return ModelResult{std::move(result), whole_millis(clock_.now() - started), std::move(id)};
}

}  // namespace tw::sidecar_service
