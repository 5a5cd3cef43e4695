// The voice input's two model calls against the real sidecar binary and a loopback model endpoint:
// what the user reads for each answer, the health wait while the sidecar is late or silent, and
// the exact request the desktop sends.

#include "desktop/voice/detail/voice_api.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "desktop/sidecar/sidecar.hpp"
#include "desktop/sidecar/sidecar_test_support.hpp"
#include "sidecar_service/tests/sidecar_harness.hpp"
#include "sidecar_service/tests/test_upstream.hpp"

namespace tw::voice {
namespace {

using namespace std::chrono_literals;
using sidecar_service::testing::Sidecar;
using sidecar_service::testing::SidecarOptions;
using sidecar_service::testing::TestUpstream;
using sidecar_service::testing::UpstreamAnswer;
using Kind = UpstreamAnswer::Kind;

const Json kRpc = Json{{"socketPath", "/tmp/none.sock"}, {"secret", sidecar_service::testing::kSecret}};
constexpr const char* kHealthBody = R"({"ok":true,"name":"tidewell-ai-api"})";

// `base_url` points at the test's own endpoint, so the sidecar's model calls end there.
Json model(const std::string& id, const std::string& capability, bool enabled, const TestUpstream& up) {
  return Json{{"id", id},
              {"displayName", id},
              {"capability", capability},
              {"enabled", enabled},
              {"isDefault", true},
              {"provider", "openai-compatible"},
              {"baseUrl", up.base_url()},
              {"modelName", id + "-name"},
              {"apiKey", "sk-voice-test-0123456789"}};
}

// The three models feed the refusal rows: `asr-off` is disabled, and `text-1` has the wrong
// capability for a transcription.
std::string frame_for(const TestUpstream& up) {
  return Sidecar::frame(Json::array({model("asr-1", "asr", true, up), model("asr-off", "asr", false, up),
                                     model("text-1", "text", true, up)}),
                        kRpc);
}

// The settings keep only a pointer to the clock, so a clock passed in must outlive them. A
// ManualClock here makes the health wait pass without real time.
sidecar::SidecarSettings settings_for(int port, const Clock& clock = system_clock()) {
  sidecar::SidecarSettings s = sidecar::product_sidecar_settings();
  s.port = static_cast<std::uint16_t>(port);
  s.clock = &clock;
  return s;
}

// The process that counts as the desktop's own sidecar.
sidecar::OwnSidecarPid own(pid_t pid) {
  // The pid is captured by value, so the answer stays the same even after that process has ended.
  return [pid] { return std::optional<pid_t>(pid); };
}
// The stand-ins below listen in this very process.
const sidecar::OwnSidecarPid kThisProcess = [] { return std::optional<pid_t>(::getpid()); };

TranscriptionRequest wav(const std::string& model_id = "asr-1") {
  // The length is given because the literal holds zero bytes; without it the string would end
  // after its fifth byte.
  return TranscriptionRequest{model_id, std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "audio/wav"};
}

// The dictionary and the style instruction are padded on purpose: the words must go out trimmed,
// the instruction unchanged. Each call builds an equal request, so a test can call it again to
// work out the body it expects.
TextProcessRequest text(const std::string& model_id = "text-1") {
  TextProcessRequest r;
  r.model_id = model_id;
  r.text = "明天十点开会";
  r.audio_duration_ms = 1500;
  r.dictionary = {" 潮汐 ", "", "   ", "Tidewell"};
  r.context_app = "Notes";
  r.style_instruction = "  简洁  ";
  r.processing_timeout_ms = 12000;
  return r;
}

class VoiceApiAgainstSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sidecar gives up on a model after 1.5 s, so the silent-model row gets the sidecar's
    // UPSTREAM_TIMEOUT long before the client's 15 s run out.
    sidecar_.emplace(SidecarOptions{.frame = frame_for(upstream_), .env = {{"TARVIK_REQUEST_TIMEOUT_SECONDS", "1.5"}}});
    // A fatal failure in SetUp keeps the test body from running against a sidecar that is not up.
    ASSERT_TRUE(sidecar_->healthy()) << sidecar_->stderr_text();
    settings_ = settings_for(sidecar_->port());
    own_ = own(sidecar_->pid());
  }
  TestUpstream upstream_;
  // Optional because it can start only in SetUp, when the endpoint's address is known. Declared
  // after `upstream_`, it is destroyed first, so the endpoint outlives the sidecar that calls it.
  std::optional<Sidecar> sidecar_;
  sidecar::SidecarSettings settings_;
  sidecar::OwnSidecarPid own_;
};

TEST_F(VoiceApiAgainstSidecar, BothCallsAnswerWithTheModelsText) {
  // The client takes the string as it comes, so the missing spaces in the result show that the
  // sidecar trims the model's answer.
  upstream_.answer(UpstreamAnswer::chat("  明天上午十点开会。 "));
  auto heard = request_public_api_json(settings_, own_, wav());
  ASSERT_TRUE(heard.has_value()) << heard.error();
  EXPECT_EQ(heard->text, "明天上午十点开会。");
  auto got = upstream_.received();
  ASSERT_EQ(got.size(), 1u);
  // The recording reached the model as the Base64 of its bytes.
  EXPECT_NE(got[0].body.find("data:audio/wav;base64," + crypto::base64_encode(wav().wav_bytes)), std::string::npos)
      << got[0].body;

  upstream_.answer(UpstreamAnswer::chat("明天上午十点开会。"));
  auto polished = request_public_api_json_with_timeout(settings_, own_, text(), 15s);
  ASSERT_TRUE(polished.has_value()) << polished.error();
  EXPECT_EQ(polished->processed_text, "明天上午十点开会。");
  // The endpoint collects requests over the whole test, so the second call's request is at index
  // 1.
  got = upstream_.received();
  ASSERT_EQ(got.size(), 2u);
  // The words go out trimmed, blank ones left out.
  EXPECT_NE(got[1].body.find("潮汐"), std::string::npos) << got[1].body;
  // The search above would also match a padded word; this one rules the padding out.
  EXPECT_EQ(got[1].body.find(" 潮汐 "), std::string::npos) << got[1].body;
}

TEST_F(VoiceApiAgainstSidecar, EachRefusalBecomesItsUserTextWithCodeAndRequestId) {
  struct Row {
    const char* what;
    UpstreamAnswer answer;
    bool transcribe;
    std::string model_id;
    std::string code;
    std::string message;
  };
  // The last three rows give the endpoint a good answer, so their refusals must come from the
  // sidecar's own check of the model.
  const Row rows[] = {
      {"blank polish", UpstreamAnswer::chat("  "), false, "text-1", "UPSTREAM_EMPTY_RESULT", "模型服务返回空结果。"},
      {"blank transcript", UpstreamAnswer::chat(" "), true, "asr-1", "UPSTREAM_EMPTY_RESULT", "模型服务返回空结果。"},
      {"model says 500", UpstreamAnswer::raw(500, "oops"), true, "asr-1", "UPSTREAM_REJECTED", "模型服务请求失败。"},
      {"model silent", UpstreamAnswer::of(Kind::stall_head), false, "text-1", "UPSTREAM_TIMEOUT", "模型服务响应超时。"},
      {"disabled", UpstreamAnswer::chat("x"), true, "asr-off", "MODEL_DISABLED", "模型已禁用。"},
      {"unknown", UpstreamAnswer::chat("x"), false, "nope", "MODEL_NOT_FOUND", "模型不存在。"},
      {"wrong kind", UpstreamAnswer::chat("x"), true, "text-1", "MODEL_CAPABILITY_MISMATCH", "模型能力与当前接口不匹配。"},
  };
  for (const auto& row : rows) {
    upstream_.answer(row.answer);
    Error e = row.transcribe ? request_public_api_json(settings_, own_, wav(row.model_id)).error()
                             : request_public_api_json_with_timeout(settings_, own_, text(row.model_id), 15s).error();
    EXPECT_EQ(e.code, row.code) << row.what;
    // The request id differs from run to run, so the text is checked by its head and its closing
    // bracket. The length check below then proves that something stands between the two.
    const std::string head = row.message + "（错误码：" + row.code + "，请求 ID：";
    EXPECT_TRUE(e.text.starts_with(head)) << row.what << ": " << e.text;
    EXPECT_TRUE(e.text.ends_with("）")) << row.what << ": " << e.text;
    EXPECT_GT(e.text.size(), head.size() + std::string("）").size()) << row.what << ": a request id is named";
    // Only the empty-result code may count as an empty result: the two blank rows are true, the
    // others false.
    EXPECT_EQ(sidecar::is_public_api_empty_result_error(e), row.code == "UPSTREAM_EMPTY_RESULT") << row.what;
  }
}

TEST(VoiceApiHealthWait, ASidecarThatStartsLateIsWaitedFor) {
  const int port = tw::testing::reserve_port();
  TestUpstream upstream;
  upstream.answer(UpstreamAnswer::chat("好的。"));
  // Written on the caller's thread and read here only after the join, so it needs no lock.
  Result<AppVoiceProcessResponse> answer = fail("not called");
  // Our own child exists once it is started.
  std::atomic<pid_t> child{0};
  // Called on the caller's thread while the test thread stores the pid, hence the atomic.
  const sidecar::OwnSidecarPid own_child = [&child]() -> std::optional<pid_t> {
    if (const pid_t pid = child.load(); pid > 0) return pid;
    return std::nullopt;
  };
  std::thread caller([&] { answer = request_public_api_json_with_timeout(settings_for(port), own_child, text(), 15s); });
  // Gives the caller time to begin its health wait while nobody listens on the port. The 15 s
  // limit is not running yet, as it starts with the POST.
  std::this_thread::sleep_for(1500ms);
  // The harness watches a port of its own choosing; the caller's wait is what is tested here.
  Sidecar late(SidecarOptions{
      .frame = frame_for(upstream), .env = {{"TARVIK_SIDECAR_PORT", std::to_string(port)}}, .wait_healthy = false});
  child = late.pid();
  // `late` is still in scope here, so the sidecar runs until the caller has its answer.
  caller.join();
  ASSERT_TRUE(answer.has_value()) << answer.error() << late.stderr_text();
  EXPECT_EQ(answer->processed_text, "好的。");
}

TEST(VoiceApiHealthWait, ASidecarThatNeverAnswersEndsTheCallWithoutAModelRequest) {
  // Nobody on the port, and a listener that is not our sidecar.
  sidecar::testing::HttpPeer stranger([](const std::string&) { return sidecar::testing::HttpPeer::reply(503, "{}"); });
  for (const int port : {static_cast<int>(tw::testing::reserve_port()), static_cast<int>(stranger.port())}) {
    // The wait sleeps on this clock, so 12 s per call cost the test no such real time.
    ManualClock clock;
    const auto settings = settings_for(port, clock);
    auto polished = request_public_api_json_with_timeout(settings, kThisProcess, text(), 15s);
    ASSERT_FALSE(polished.has_value());
    EXPECT_EQ(polished.error().text, "Tidewell 本机服务仍在启动，请稍后再试。");
    auto heard = request_public_api_json(settings, kThisProcess, wav());
    ASSERT_FALSE(heard.has_value());
    EXPECT_EQ(heard.error().text, "Tidewell 本机服务仍在启动，请稍后再试。");
    // Two calls of 12 s, each with 250 ms of slack for the last pause: at least 23.5 s must have
    // been slept.
    EXPECT_GE(clock.slept(), 2 * 12s - 2 * 250ms) << "waited the whole 12 s each time, on the clock";
  }
  // The stranger's log holds nothing but health queries, so neither call went on to its POST.
  for (const auto& r : stranger.requests()) EXPECT_TRUE(r.starts_with("GET /health HTTP/1.1\r\n")) << r;
}

// A stand-in sidecar that answers health and then whatever the row says, to see the desktop's
// own side of the exchange.
struct StandIn {
  explicit StandIn(std::function<std::string(const std::string&)> answer)
      : peer([answer = std::move(answer)](const std::string& request) {
          if (request.starts_with("GET /health ")) return sidecar::testing::HttpPeer::reply(200, kHealthBody);
          return answer(request);
        }) {}
  sidecar::testing::HttpPeer peer;
};

TEST(VoiceApiRequests, TheRequestCarriesTheWebViewOriginAndNoToken) {
  StandIn sidecar([](const std::string&) { return sidecar::testing::HttpPeer::reply(200, R"({"processedText":"好"})"); });
  ASSERT_TRUE(request_public_api_json_with_timeout(settings_for(sidecar.peer.port()), kThisProcess, text(), 15s).has_value());
  const auto requests = sidecar.peer.requests();
  // One health query, then one POST; the indexes below rely on that order.
  ASSERT_EQ(requests.size(), 2u);
  // Header names ignore case, so both requests are lowered before the search. The cast matters for
  // the Chinese text in the body: `std::tolower` is undefined for negative char values.
  auto lower = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  const std::string health = lower(requests[0]);
  EXPECT_TRUE(health.starts_with("get /health http/1.1\r\n")) << health;
  // The line breaks on both sides pin the whole header line, so a longer value or a name that
  // merely ends alike would not match.
  EXPECT_NE(health.find("\r\naccept: application/json\r\n"), std::string::npos) << health;
  // Only the POST names an origin; the health query goes out without one.
  EXPECT_EQ(health.find("origin:"), std::string::npos) << health;
  const std::string post = lower(requests[1]);
  EXPECT_TRUE(post.starts_with("post /v1/text/process http/1.1\r\n")) << post;
  EXPECT_NE(post.find("\r\norigin: tidewell://localhost\r\n"), std::string::npos) << post;
  EXPECT_NE(post.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << post;
  EXPECT_NE(post.find("\r\naccept: application/json\r\n"), std::string::npos) << post;
  EXPECT_EQ(post.find("authorization:"), std::string::npos) << post;
  // Compared with the untouched request, since lowering would change keys such as
  // `audioDurationMs`. The blank line before the body shows that it is the entire body.
  EXPECT_TRUE(requests[1].ends_with("\r\n\r\n" + text_process_body(text()))) << requests[1];
}

TEST(VoiceApiRequests, AnswersOutsideTheEnvelopeAndMalformedBodies) {
  struct Row {
    const char* what;
    std::string reply;
    bool transcribe;
    // Holds either the text or the error the user should read, so one table covers both outcomes.
    Result<std::string> expected;
  };
  using sidecar::testing::HttpPeer;
  // A refusal that is not JSON is named by its status, 401, and JSON without an error object by
  // HTTP_ERROR; a full envelope keeps its own message, code and request id. In a 200 answer extra
  // keys do no harm, but the expected field must be there and be a string.
  const Row rows[] = {
      {"401 not json", HttpPeer::reply(401, "nope"), true, fail("Tidewell HTTP 服务请求失败。（错误码：401）")},
      {"502 empty result", HttpPeer::reply(502, R"({"error":{"code":"UPSTREAM_EMPTY_RESULT","message":"空","requestId":"r-1"}})"),
       false, fail("空（错误码：UPSTREAM_EMPTY_RESULT，请求 ID：r-1）")},
      {"500 no envelope", HttpPeer::reply(500, R"({"detail":"x"})"), false, fail("Tidewell HTTP 服务请求失败。（错误码：HTTP_ERROR）")},
      {"extra keys", HttpPeer::reply(200, R"({"text":"你好","elapsedMs":3,"modelId":"asr-1"})"), true, std::string("你好")},
      {"no processedText", HttpPeer::reply(200, R"({"text":"你好"})"), false,
       fail("Tidewell HTTP 响应格式无效：missing field `processedText`")},
      {"text not a string", HttpPeer::reply(200, R"({"text":7})"), true,
       fail("Tidewell HTTP 响应格式无效：invalid type for `text`: expected a string")},
  };
  for (const auto& row : rows) {
    StandIn sidecar([&](const std::string&) { return row.reply; });
    const auto settings = settings_for(sidecar.peer.port());
    // The two calls return different types; both are brought to one Result so that the checks
    // below serve every row.
    Result<std::string> got = fail("not called");
    if (row.transcribe) {
      auto r = request_public_api_json(settings, kThisProcess, wav());
      got = r ? Result<std::string>(r->text) : Result<std::string>(fail(r.error()));
    } else {
      auto r = request_public_api_json_with_timeout(settings, kThisProcess, text(), 15s);
      got = r ? Result<std::string>(r->processed_text) : Result<std::string>(fail(r.error()));
    }
    ASSERT_EQ(got.has_value(), row.expected.has_value()) << row.what << ": " << (got ? *got : got.error().text);
    if (got) {
      EXPECT_EQ(*got, *row.expected) << row.what;
    } else {
      EXPECT_EQ(got.error().text, row.expected.error().text) << row.what;
    }
  }
  // A request that outlives its limit fails with the transport text, which names the time-out.
  StandIn slow([](const std::string&) {
    std::this_thread::sleep_for(1500ms);
    return sidecar::testing::HttpPeer::reply(200, R"({"processedText":"迟到"})");
  });
  auto late = request_public_api_json_with_timeout(settings_for(slow.peer.port()), kThisProcess, text(), 300ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().text.starts_with("Tidewell HTTP 服务暂时不可用：")) << late.error().text;
  EXPECT_NE(late.error().text.find("time"), std::string::npos) << late.error().text;
}

TEST(VoiceApiBodies, KeysInOrderWordsTrimmedTimeoutsByLength) {
  // Comparing whole strings pins the order of the keys and the absence of spaces between them, as
  // well as the values.
  EXPECT_EQ(transcription_body(TranscriptionRequest{"asr-1", "abc", "audio/wav"}),
            R"({"audioBase64":"YWJj","contentType":"audio/wav","language":"auto","modelId":"asr-1"})");
  EXPECT_EQ(text_process_body(text()),
            R"({"audioDurationMs":1500,"contextApp":"Notes","dictionary":["潮汐","Tidewell"],"mode":"dictate",)"
            R"("modelId":"text-1","processingTimeoutMs":12000,"styleInstruction":"  简洁  ","text":"明天十点开会"})");
  struct Row {
    std::size_t chars;
    std::uint64_t processing_ms;
    std::chrono::milliseconds http;
  };
  // The rows sit on both sides of each step. 119 / 120 adds nothing and 120 / 120 adds one second;
  // 9479 gives 12 + 78 = 90 s exactly, while 9480 would give 91 s and is cut to 90.
  const Row rows[] = {{0, 12000, 15s},  {119, 12000, 15s}, {120, 13000, 16s},
                      {240, 14000, 17s}, {9479, 90000, 93s}, {9480, 90000, 93s}, {20000, 90000, 93s}};
  for (const auto& row : rows) {
    // The five blanks around the text must not count: with them 119 characters would become 124
    // and earn an extra second.
    std::string s = "  \n";
    // This character takes three bytes in UTF-8, so counting bytes would turn 119 characters into
    // 357 and give 14 s instead of 12.
    for (std::size_t i = 0; i < row.chars; ++i) s += "字";
    s += " \t";
    const auto t = resolve_app_voice_text_process_timeouts(s);
    EXPECT_EQ(t.processing_ms, row.processing_ms) << row.chars;
    EXPECT_EQ(t.http, row.http) << row.chars;
  }
}

}  // namespace
}  // namespace tw::voice
