// The model routes through the real binary: the catalog from the bootstrap frame and the reload
// route, the exact bodies sent to a loopback model endpoint, and every answer of a failing one.

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "sidecar_service/tests/sidecar_harness.hpp"
#include "sidecar_service/tests/test_upstream.hpp"

namespace tw::sidecar_service::testing {
namespace {

using namespace std::chrono_literals;
using Kind = UpstreamAnswer::Kind;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The default headers of post(). Without an Origin the model list answers 401 ORIGIN_REQUIRED, so
// a test of anything else has to send one.
const Headers kWebView = {{"Origin", "tidewell://localhost"}};
// The secret in here is what the reload route compares its header with. The model routes are
// tested with only this placeholder socket path, since their calls go to the loopback endpoint.
const Json kRpc = Json{{"socketPath", "/tmp/none.sock"}, {"secret", kSecret}};
// Looked for twice: it must arrive in the Authorization header of the upstream call, and it must
// be absent from the log.
constexpr const char* kKey = "sk-upstream-key-0123456789";

// Builds one catalog entry. The API key is wrapped in spaces on purpose: the transcription test
// expects the bearer token without them, so trimming is covered too. Only the id "asr-1" becomes
// the default model, so an item with another id, such as "new-text", is not one.
Json item(const std::string& id, const std::string& capability, bool enabled, const std::string& base_url,
          const std::string& model_name) {
  return Json{{"id", id},           {"displayName", "显示 " + id}, {"capability", capability},
              {"enabled", enabled}, {"isDefault", id == "asr-1"}, {"provider", "openai-compatible"},
              {"baseUrl", base_url}, {"modelName", model_name},   {"apiKey", std::string(" ") + kKey + " "}};
}

// The order matters: the list test compares the whole body, and the reload test spoils the entry
// at index 2. Only asr-1 gets a base URL that ends in a slash; its calls must still go to
// /v1/chat/completions with no doubled slash.
Json catalog_for(const TestUpstream& up) {
  return Json::array({item("asr-1", "asr", true, up.base_url() + "/", "asr-model-name"),
                      item("asr-off", "asr", false, up.base_url(), "asr-model-name"),
                      item("text-1", "text", true, up.base_url(), "text-model-name")});
}

// The body is added to each failure text, so a wrong status shows what was answered. The ASSERT
// ends only this helper; the calling test goes on with its next step.
void expect_error(const HttpReply& r, int status, const std::string& code, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  const Json j = r.json();
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_EQ(j["error"]["code"], code) << r.body;
  EXPECT_EQ(j["error"]["message"], message) << r.body;
}

// Waits for a log line with `message` (lines reach the file within a moment).
std::optional<Json> log_line(Sidecar& s, const std::string& message) {
  // Stays empty when no such line turns up within the 5 seconds, so callers assert has_value()
  // before they read it.
  std::optional<Json> found;
  poll_until(system_clock(), system_clock().now() + 5s, 50ms, [&] {
    for (const auto& line : s.log_lines()) {
      // The first match wins, so when several calls log the same message the caller gets the
      // earliest one. A line without a message counts as an empty text instead of throwing.
      if (line.value("message", "") == message) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Each test calls start() itself instead of relying on SetUp, because the environment of the
// process differs between tests and has to be known before the launch.
class SidecarModelRoutes : public ::testing::Test {
 protected:
  // The default time-out of 1.5 seconds keeps the stalled upstream cases short. The catalog is
  // built here because it needs the address of the already running upstream_.
  void start(std::map<std::string, std::string> env = {{"TARVIK_REQUEST_TIMEOUT_SECONDS", "1.5"}}) {
    sidecar_.emplace(SidecarOptions{.frame = Sidecar::frame(catalog_for(upstream_), kRpc), .env = std::move(env)});
    ASSERT_TRUE(sidecar_->healthy()) << sidecar_->stderr_text();
  }
  HttpReply post(const std::string& path, const Json& body, const Headers& headers = kWebView) {
    return http_request(sidecar_->port(), "POST", path, headers, body.dump());
  }
  // Starts from a valid request and lays `extra` over it. A key given there replaces the default,
  // so {"mode", "polish"} turns the dictate request into a polish one, while a new key such as
  // "dictionary" is added.
  HttpReply text(const std::string& source, const Json& extra = Json::object()) {
    Json body = {{"modelId", "text-1"}, {"mode", "dictate"}, {"text", source}, {"audioDurationMs", 0}};
    body.update(extra);
    return post("/v1/text/process", body);
  }
  // Takes a discarded Json as "leave the language out", because null is a value of its own here
  // and is sent as null. Both cases are tested.
  HttpReply audio(const std::string& model, const std::string& base64, const std::string& type, const Json& language) {
    Json body = {{"modelId", model}, {"audioBase64", base64}, {"contentType", type}};
    if (!language.is_discarded()) body["language"] = language;
    return post("/v1/audio/transcriptions", body);
  }
  // Nothing of the request, the key, the address or the model name reaches the log.
  void expect_log_clean(const std::vector<std::string>& private_texts) {
    // The check is for absence, so there is no line to poll for; a late line has to be given time
    // to arrive first.
    flush_wait();
    std::string log;
    for (const auto& l : sidecar_->log_lines()) log += l.dump() + "\n";
    for (const auto& t : private_texts) EXPECT_EQ(log.find(t), std::string::npos) << t;
  }
  void flush_wait() { std::this_thread::sleep_for(150ms); }

  // Declared before sidecar_, so it is built first and destroyed last: the service never outlives
  // the endpoint its catalog points to.
  TestUpstream upstream_;
  // Optional because the process starts only in start(), once the test has chosen its environment.
  std::optional<Sidecar> sidecar_;
};

// A disabled model is still listed, with enabled false. The provider, base URL, model name and key
// of the catalog entries must not appear.
TEST_F(SidecarModelRoutes, ModelsAreListedInCatalogOrderWithoutTheirPrivateFields) {
  start();
  const auto r = http_request(sidecar_->port(), "GET", "/v1/models", kWebView);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as raw text, not as parsed JSON, so the order of the members and the unescaped UTF-8
  // names are fixed as well, and an added member would fail the test.
  EXPECT_EQ(r.body,
            R"([{"id":"asr-1","displayName":"显示 asr-1","capability":"asr","enabled":true,"isDefault":true},)"
            R"({"id":"asr-off","displayName":"显示 asr-off","capability":"asr","enabled":false,"isDefault":false},)"
            R"({"id":"text-1","displayName":"显示 text-1","capability":"text","enabled":true,"isDefault":false}])");
  // No headers are passed here, so the request has no Origin.
  expect_error(http_request(sidecar_->port(), "GET", "/v1/models"), 401, "ORIGIN_REQUIRED",
               "业务请求缺少 Origin，已拒绝访问。");
}

// A model that cannot serve the request is an error, never a reason to take another one. That
// holds even for asr-off, although the default asr-1 has the same capability and is enabled. The
// id is matched with its case: on the text route "asr-1" is a capability mismatch, but "ASR-1" is
// not found.
TEST_F(SidecarModelRoutes, TheModelAskedForIsTheOnlyOneUsed) {
  start();
  struct Case {
    const char* path;
    const char* model;
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"/v1/audio/transcriptions", "asr-off", 409, "MODEL_DISABLED", "模型已禁用。"},
      {"/v1/audio/transcriptions", "nope", 404, "MODEL_NOT_FOUND", "模型不存在。"},
      {"/v1/audio/transcriptions", "text-1", 409, "MODEL_CAPABILITY_MISMATCH", "模型能力与当前接口不匹配。"},
      {"/v1/text/process", "asr-1", 409, "MODEL_CAPABILITY_MISMATCH", "模型能力与当前接口不匹配。"},
      {"/v1/text/process", "ASR-1", 404, "MODEL_NOT_FOUND", "模型不存在。"},
  };
  for (const auto& c : cases) {
    // The path is made a std::string because comparing two const char* would compare addresses.
    // Each route gets a body that is complete for it, so the model is the only reason to refuse.
    const Json body = std::string(c.path) == "/v1/text/process"
                          ? Json{{"modelId", c.model}, {"mode", "polish"}, {"text", "好"}, {"audioDurationMs", 0}}
                          : Json{{"modelId", c.model}, {"audioBase64", "UklGRg=="}, {"contentType", "audio/wav"}};
    expect_error(post(c.path, body), c.status, c.code, c.message);
  }
  // Checked once after all cases: a single call made by any of them would show up here.
  EXPECT_TRUE(upstream_.received().empty());
}

// Uses no fixture because start() always passes a catalog and a private RPC configuration, and
// both must be null here.
TEST(SidecarModelCatalog, WithoutACatalogBothModelRoutesAnswer503WithoutRetryAfter) {
  Sidecar s({.frame = Sidecar::frame(nullptr, nullptr)});
  ASSERT_TRUE(s.healthy());
  // The request is well formed, so the answer is about the missing catalog and not about a field.
  const auto r = http_request(s.port(), "POST", "/v1/audio/transcriptions", kWebView,
                              R"({"modelId":"a","audioBase64":"UklGRg==","contentType":"audio/wav"})");
  expect_error(r, 503, "MODEL_NOT_CONFIGURED", "服务尚未配置模型。");
  EXPECT_EQ(r.header("retry-after"), "");
  expect_error(http_request(s.port(), "POST", "/v1/text/process", kWebView,
                            R"({"modelId":"a","mode":"dictate","text":"x","audioDurationMs":0})"),
               503, "MODEL_NOT_CONFIGURED", "服务尚未配置模型。");
  const auto list = http_request(s.port(), "GET", "/v1/models", kWebView);
  EXPECT_EQ(list.status, 200);
  // Listing is no error without a catalog; it answers an empty array with 200, unlike the two
  // routes that need a model.
  EXPECT_EQ(list.body, "[]");
  // No private RPC configuration: the reload has no secret to compare with.
  expect_error(http_request(s.port(), "POST", "/internal/model-catalog/reload", {{"X-Tidewell-Internal-Secret", kSecret}},
                            R"({"modelCatalog":[]})"),
               401, "UNAUTHORIZED", "内部控制密钥无效。");
}

// The model id, the base64 and the content type are all sent with spaces around them, and the type
// in capitals. The upstream must get the trimmed data and "audio/wav", and the answer must name
// the model as "asr-1".
TEST_F(SidecarModelRoutes, TranscriptionSendsTheCallersBase64InADataUrl) {
  start();
  // The spaces around the reply must be gone from the text the caller gets.
  upstream_.answer(UpstreamAnswer::chat("  明天上午十点开会。 "));
  struct Case {
    Json language;
    std::string options;
  };
  // Only a real language adds asr_options, and it is trimmed: " zh " is sent as "zh". The values
  // "auto", empty, null and a missing member all leave the options out altogether.
  const Case cases[] = {{" zh ", R"(,"asr_options":{"language":"zh"})"},
                        {"auto", ""},
                        {"", ""},
                        {nullptr, ""},
                        {Json(Json::value_t::discarded), ""}};
  // Counts the calls expected so far. The upstream keeps its requests across the loop, so each
  // round must add exactly one, and back() is then the call of this round.
  std::size_t n = 0;
  for (const auto& c : cases) {
    const auto r = audio(" asr-1 ", " UklGRiQAAABXQVZF ", " AUDIO/WAV ", c.language);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = r.json();
    EXPECT_EQ(j["text"], "明天上午十点开会。");
    EXPECT_EQ(j["modelId"], "asr-1");
    EXPECT_TRUE(j["elapsedMs"].is_number_integer() && j["elapsedMs"].get<std::int64_t>() >= 0);
    const auto got = upstream_.received();
    ASSERT_EQ(got.size(), ++n);
    EXPECT_EQ(got.back().target, "/v1/chat/completions");
    EXPECT_EQ(got.back().headers.at("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(got.back().headers.at("content-type"), "application/json");
    // The options come after the messages and before the closing brace. The whole body is
    // compared, so any further member or another order fails.
    EXPECT_EQ(got.back().body,
              R"({"model":"asr-model-name","messages":[{"role":"user","content":[{"type":"input_audio",)"
              R"("input_audio":{"data":"data:audio/wav;base64,UklGRiQAAABXQVZF"}}]}])" +
                  c.options + "}");
  }
  // The port stands for the upstream address, and the last text is the start of the transcription
  // itself, so the result is kept out of the log as well as the request.
  expect_log_clean({kKey, "UklGRiQAAABXQVZF", "asr-model-name", std::to_string(upstream_.port()), "明天上午"});
}

TEST_F(SidecarModelRoutes, AudioThatCannotBeSentIsRefusedBeforeAnyCall) {
  start();
  struct Case {
    std::string base64;
    std::string type;
    int status;
    const char* code;
    const char* message;
  };
  // Trimming applies to the ends only: a line break inside the base64 is refused. "UklGRg" has 6
  // characters and lacks the padding to reach 8. A data URL is refused too, since the service adds
  // that prefix itself. Empty audio has its own code, apart from malformed base64.
  const Case cases[] = {
      {"UklGRg==", "audio/flac", 400, "UNSUPPORTED_AUDIO_TYPE", "不支持的音频类型。"},
      {"UklGRg==", "audio/wav; codecs=1", 400, "UNSUPPORTED_AUDIO_TYPE", "不支持的音频类型。"},
      {"UklG\nRg==", "audio/wav", 400, "INVALID_AUDIO_BASE64", "音频 base64 格式无效。"},
      {"UklGRg", "audio/ogg", 400, "INVALID_AUDIO_BASE64", "音频 base64 格式无效。"},
      {"data:audio/wav;base64,UklGRg==", "audio/wav", 400, "INVALID_AUDIO_BASE64", "音频 base64 格式无效。"},
      {"", "audio/mpeg", 400, "EMPTY_AUDIO", "音频内容为空。"},
  };
  for (const auto& c : cases) {
    expect_error(audio("asr-1", c.base64, c.type, Json(Json::value_t::discarded)), c.status, c.code, c.message);
  }
  EXPECT_TRUE(upstream_.received().empty());
}

// Must match the system message of the dictate mode byte for byte. It holds no quote, backslash or
// line break, so the test can paste it into the expected JSON without escaping.
const char* const kDictatePrompt =
    "你是中文文本保真处理助手。你正在处理语音转文字后的口述原文，目标是保真整理。只修正明显错别字、标点、断句和轻微口语连接，"
    "让文字更易读。必须完整保留原文中的事实、对象、动作、时间、地点、数字、数量、版本、否定、条件、因果、转折、限制和强调。"
    "禁止总结、概括、扩写、脑补、删减关键信息、改变立场或把不确定内容改成确定表达。如果某句话不够通顺但含义不明确，宁可保留原句。"
    "输出前逐项自查：是否遗漏数字、否定、条件、因果、转折或关键对象；如有遗漏，必须恢复。只输出最终文本，不解释处理过程；"
    "禁止输出原文、词典、当前输入应用、风格要求等参考标签。";

TEST_F(SidecarModelRoutes, TextProcessingSendsTheFixedPromptsAndStripsLeakedLabels) {
  start();
  // The reply repeats two labels of the user message: the dictionary label with its term, and a
  // whole style line. Only the sentence between them may reach the caller.
  upstream_.answer(UpstreamAnswer::chat("词典：Tidewell 明天十点开会。\n风格要求：正式"));
  // Covers the clean-up of the input: the text, the dictionary entry and the app name are trimmed,
  // and context_app is accepted in its snake_case spelling.
  const auto r = text("  明天十点开会  ", {{"dictionary", {"Tidewell", " Codex "}},
                                          {"context_app", " 微信 "},
                                          {"styleInstruction", "正式"},
                                          {"audioDurationMs", 1200}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["processedText"], "明天十点开会。");
  EXPECT_EQ(r.json()["modelId"], "text-1");
  const auto got = upstream_.received();
  ASSERT_EQ(got.size(), 1u);
  // In these raw strings \n is a backslash and an n, which is how JSON writes a line break. The
  // user message puts each part on its own line and joins the dictionary entries with 、.
  const std::string expected = std::string(R"({"model":"text-model-name","messages":[{"role":"system","content":")") +
                               kDictatePrompt +
                               R"("},{"role":"user","content":"原文：明天十点开会\n词典：Tidewell、Codex\n)"
                               R"(当前输入应用仅供语境参考，禁止输出：微信\n风格要求：正式"}],)"
                               R"("temperature":0.1,"max_completion_tokens":256})";
  EXPECT_EQ(got[0].body, expected);
  expect_log_clean({kKey, "明天十点", "text-model-name", "Tidewell"});
}

// The source has 40 characters. An answer of 21 (52.5 %) is dropped and the source returned, while
// one of 22 (55 %) is kept, so the two cases lie on either side of the limit for this length.
TEST_F(SidecarModelRoutes, AResultThatLosesMeaningFallsBackToTheSource) {
  start();
  const std::string source = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  struct Case {
    std::string model_text;
    std::string answered;
  };
  const Case cases[] = {{"一二三四五六七八九十一二三四五六七八九十一", source},
                        {"一二三四五六七八九十一二三四五六七八九十一二", "一二三四五六七八九十一二三四五六七八九十一二"}};
  for (const auto& c : cases) {
    upstream_.answer(UpstreamAnswer::chat(c.model_text));
    const auto r = text(source, {{"mode", "polish"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["processedText"], c.answered);
  }
  const auto line = log_line(*sidecar_, "text_fidelity_fallback");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->at("context")["mode"], "polish");
  // Lengths are counted in characters, not bytes: these 40 characters take 120 bytes in UTF-8. The
  // log has only the lengths, not the texts.
  EXPECT_EQ(line->at("context")["sourceChars"], 40);
  EXPECT_EQ(line->at("context")["processedChars"], 21);
  EXPECT_TRUE(line->at("context").contains("requestId"));
}

// Only the lost connection and the time-outs are marked retryable. An upstream status of 401, 302
// or even 500 is a final 502 for the caller, and so is a 200 whose content cannot be used.
TEST_F(SidecarModelRoutes, EveryUpstreamFailureHasItsAnswer) {
  start();
  struct Case {
    const char* name;
    UpstreamAnswer answer;
    int status;
    const char* code;
    const char* message;
    bool retryable;
    const char* log_message;
  };
  // The redirect must be reported as a rejection and not followed, since following it would send
  // the request and the key to another host.
  auto redirect = UpstreamAnswer::raw(302, "");
  redirect.headers = {{"Location", "https://elsewhere.example/v1/chat/completions"}};
  const Case cases[] = {
      {"401", UpstreamAnswer::raw(401, R"({"error":"bad key"})"), 502, "UPSTREAM_REJECTED", "模型服务请求失败。", false,
       "upstream_rejected"},
      {"500", UpstreamAnswer::raw(500, "oops"), 502, "UPSTREAM_REJECTED", "模型服务请求失败。", false,
       "upstream_rejected"},
      {"redirect", redirect, 502, "UPSTREAM_REJECTED", "模型服务请求失败。", false, "upstream_rejected"},
      {"not json", UpstreamAnswer::raw(200, "{not json"), 502, "UPSTREAM_INVALID_RESPONSE", "模型服务返回格式无效。",
       false, ""},
      {"not an object", UpstreamAnswer::raw(200, "[1]"), 502, "UPSTREAM_INVALID_RESPONSE", "模型服务返回格式无效。",
       false, ""},
      {"no choice", UpstreamAnswer::raw(200, R"({"choices":[]})"), 502, "UPSTREAM_INVALID_RESPONSE",
       "模型服务未返回有效结果。", false, ""},
      {"blank", UpstreamAnswer::chat("  "), 502, "UPSTREAM_EMPTY_RESULT", "模型服务返回空结果。", false, ""},
      {"closed", UpstreamAnswer::of(Kind::close_unanswered), 502, "UPSTREAM_UNAVAILABLE", "模型服务暂不可用。", true,
       "upstream_network_error"},
      {"no answer", UpstreamAnswer::of(Kind::stall_head), 504, "UPSTREAM_TIMEOUT", "模型服务响应超时。", true,
       "upstream_timeout"},
      {"half a body", UpstreamAnswer::of(Kind::stall_body), 504, "UPSTREAM_TIMEOUT", "模型服务响应超时。", true,
       "upstream_timeout"},
  };
  for (const auto& c : cases) {
    upstream_.answer(c.answer);
    const auto r = text("明天开会");
    expect_error(r, c.status, c.code, c.message);
    EXPECT_EQ(r.json()["error"]["retryable"], c.retryable) << c.name;
  }
  // Three cases log this message; log_line returns the earliest, which is the 401 case because it
  // runs first.
  const auto rejected = log_line(*sidecar_, "upstream_rejected");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->at("logger"), "tarvik.upstream");
  EXPECT_EQ(rejected->at("context")["statusCode"], 401);
  const auto network = log_line(*sidecar_, "upstream_network_error");
  ASSERT_TRUE(network.has_value());
  EXPECT_TRUE(network->at("context")["errorType"].is_string());
  const auto timeout = log_line(*sidecar_, "upstream_timeout");
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ(timeout->at("level"), "WARNING");
  // "bad key" and "oops" are bodies of upstream replies: they must stay out of the log just like
  // the request.
  expect_log_clean({kKey, "bad key", "oops", "elsewhere.example", "明天开会", "text-model-name"});
}

TEST_F(SidecarModelRoutes, AProcessingTimeOutEndsTheCallAfterItsTime) {
  start({});  // the default per-phase time-out of 30 seconds
  auto slow = UpstreamAnswer::chat("明天开会。");
  // Longer than the 1000 ms the request allows, so the answer would come only after the deadline.
  slow.delay = 4000ms;
  upstream_.answer(slow);
  const auto started = std::chrono::steady_clock::now();
  const auto r = text("明天开会", {{"processingTimeoutMs", 1000}});
  const auto took = std::chrono::steady_clock::now() - started;
  expect_error(r, 504, "UPSTREAM_TIMEOUT", "模型服务响应超时。");
  // The lower bound shows the call was not cut off at once, with 100 ms of slack. The upper bound
  // is below the 4000 ms delay, so passing it means the service did not wait for the reply.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3500ms);
  const auto line = log_line(*sidecar_, "upstream_timeout");
  ASSERT_TRUE(line.has_value());
  // The logged value is the one from the request, not the default of the process.
  EXPECT_EQ(line->at("context")["timeoutMs"], 1000);
  // Below the range the field is refused.
  expect_error(text("明天开会", {{"processingTimeoutMs", 999}}), 422, "VALIDATION_ERROR", "请求字段校验失败。");
}

// Three limits with three answers: a text of 20001 characters is 413, a dictionary entry of 101
// characters is 400 with its own code, and a blank entry is an ordinary field error, 422.
TEST_F(SidecarModelRoutes, TextAndDictionaryLimitsAreTheServicesOwnAnswers) {
  start();
  std::string long_text;
  for (int i = 0; i < 20001; ++i) long_text += "字";
  expect_error(text(long_text), 413, "TEXT_TOO_LARGE", "文本超过服务限制。");
  expect_error(text("好", {{"dictionary", {std::string(101, 'a')}}}), 400, "INVALID_DICTIONARY",
               "词典单项长度超过限制。");
  expect_error(text("好", {{"dictionary", {" "}}}), 422, "VALIDATION_ERROR", "请求字段校验失败。");
  EXPECT_TRUE(upstream_.received().empty());
}

TEST_F(SidecarModelRoutes, TheReloadTakesTheSecretAndKeepsTheOldCatalogOnAnyFault) {
  start();
  const Headers secret = {{"X-Tidewell-Internal-Secret", kSecret}};
  const Json fresh = Json::array({item("new-text", "text", true, upstream_.base_url(), "m")});
  // The empty header list replaces the default of post(), so there is no Origin either. The route
  // still answers UNAUTHORIZED and not ORIGIN_REQUIRED: it goes by the secret.
  expect_error(post("/internal/model-catalog/reload", {{"modelCatalog", fresh}}, {}), 401, "UNAUTHORIZED",
               "内部控制密钥无效。");
  // The right secret with one more character, so a comparison of only the common prefix would fail
  // this test.
  const auto wrong = post("/internal/model-catalog/reload", {{"modelCatalog", fresh}},
                          {{"X-Tidewell-Internal-Secret", std::string(kSecret) + "x"}});
  expect_error(wrong, 401, "UNAUTHORIZED", "内部控制密钥无效。");
  EXPECT_EQ(wrong.header("www-authenticate"), "");

  // Two of the three items stay valid, so this also shows that a catalog is taken as a whole or
  // not at all.
  Json bad = catalog_for(upstream_);
  bad[2]["baseUrl"] = "http://example.com/v1";  // the third item: plain http off loopback
  // In order: one bad item, a valid catalog beside an undeclared member, an array as the body,
  // broken JSON, and a modelCatalog that is an object because the nested braces build {"id": ...}
  // and not a list.
  const std::string refusals[] = {Json{{"modelCatalog", bad}}.dump(), Json{{"modelCatalog", fresh}, {"x", 1}}.dump(),
                                  "[]", "{not json", Json{{"modelCatalog", {{"id", "only-an-id"}}}}.dump()};
  for (const auto& body : refusals) {
    expect_error(http_request(sidecar_->port(), "POST", "/internal/model-catalog/reload", secret, body), 422,
                 "VALIDATION_ERROR", "模型目录结构无效。");
  }
  auto list = http_request(sidecar_->port(), "GET", "/v1/models", kWebView);
  // Still the three items of the start: the valid `fresh` catalog sent with no secret, a wrong one
  // or an extra member has not been applied.
  EXPECT_EQ(list.json().size(), 3u);

  const auto ok = post("/internal/model-catalog/reload", {{"modelCatalog", fresh}}, secret);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"ok":true})");
  list = http_request(sidecar_->port(), "GET", "/v1/models", kWebView);
  ASSERT_EQ(list.json().size(), 1u);
  EXPECT_EQ(list.json()[0]["id"], "new-text");
  // The reload replaces the catalog and does not merge it: text-1, which text() asks for, is gone.
  // The next call shows that the new model works without a restart.
  expect_error(text("好"), 404, "MODEL_NOT_FOUND", "模型不存在。");
  upstream_.answer(UpstreamAnswer::chat("好的"));
  EXPECT_EQ(post("/v1/text/process", {{"modelId", "new-text"}, {"mode", "dictate"}, {"text", "好"}, {"audioDurationMs", 0}})
                .status,
            200);

  const auto description = http_request(sidecar_->port(), "GET", "/openapi.json");
  EXPECT_EQ(description.body.find("/internal/model-catalog/reload"), std::string::npos);
  // Keeps the check above meaningful: an empty or failed description would not contain the reload
  // route either.
  EXPECT_NE(description.body.find("/v1/text/process"), std::string::npos);
}

}  // namespace
}  // namespace tw::sidecar_service::testing
