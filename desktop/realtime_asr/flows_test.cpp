// The three providers' flows end to end: a session fed with PCM, a stand-in provider on loopback
// (plain and TLS with a CA made for the test) checking the signed address and the frames.

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/process.hpp"
#include "desktop/realtime_asr/realtime_asr.hpp"
#include "tests/fixtures/realtime_asr/provider_stand_in.hpp"
#include "tests/support/test_support.hpp"

namespace tw::realtime_asr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::realtime_asr::ProviderStandIn;
using testing::realtime_asr::ReceivedConnection;
using testing::realtime_asr::Scenario;
using testing::realtime_asr::StandInAccount;
using testing::realtime_asr::StandInCertificates;
using testing::realtime_asr::StandInProvider;

const char* provider_id(StandInProvider p) {
  switch (p) {
    case StandInProvider::aliyun:
      return "aliyun-realtime-asr";
    case StandInProvider::iflytek:
      return "iflytek-realtime-asr";
    case StandInProvider::tencent:
      return "tencent-realtime-asr";
  }
  return "";
}

std::string flow_name(const std::tuple<StandInProvider, bool>& row) {
  static const char* const kNames[] = {"Aliyun", "Iflytek", "Tencent"};
  return std::string(kNames[static_cast<int>(std::get<0>(row))]) + (std::get<1>(row) ? "Tls" : "Plain");
}

StandInAccount account() {
  StandInAccount a;
  a.api_key = "sk-aliyun-0123456789";
  a.app_id = "1259228442";
  a.signing_key = "ifly-secret-4567";
  a.secret_id = "AKIDstandin";
  a.secret_key = "tencent-secret-k3y";
  return a;
}

// The credential text as a user stores it for the stand-in's account.
std::string credential(StandInProvider p) {
  switch (p) {
    case StandInProvider::aliyun:
      return "  sk-aliyun-0123456789 ";
    case StandInProvider::iflytek:
      return "app_id = 1259228442\napiKey=ifly-key-0000\nAPI-Secret=ifly-secret-4567";
    case StandInProvider::tencent:
      return R"({"AppId":"1259228442","secret_id":"AKIDstandin","secretKey":"tencent-secret-k3y"})";
  }
  return "";
}

// Texts that must never reach a diagnostic line or an error text.
std::vector<std::string> secrets() {
  return {"sk-aliyun-0123456789",
          "ifly-secret-4567",
          "ifly-key-0000",
          "tencent-secret-k3y",
          "signa",
          "signature",
          "Bearer"};
}

std::string partial(StandInProvider p, const std::string& text) {
  switch (p) {
    case StandInProvider::aliyun:
      return Json{{"header", {{"event", "result-generated"}}},
                  {"payload", {{"output", {{"sentence", {{"text", text}, {"sentence_end", false}}}}}}}}
          .dump();
    case StandInProvider::iflytek: {
      Json inner = {{"cn", {{"st", {{"type", "1"}, {"rt", {{{"ws", {{{"cw", {{{"w", text}}}}}}}}}}}}}}};
      return Json{{"action", "result"}, {"code", "0"}, {"data", inner.dump()}}.dump();
    }
    case StandInProvider::tencent:
      return Json{{"code", 0}, {"final", 0}, {"result", {{"slice_type", 1}, {"voice_text_str", text}}}}.dump();
  }
  return "";
}

std::string final_result(StandInProvider p, const std::string& text) {
  switch (p) {
    case StandInProvider::aliyun:
      return Json{{"header", {{"event", "result-generated"}}},
                  {"payload", {{"output", {{"sentence", {{"text", text}, {"sentence_end", true}}}}}}}}
          .dump();
    case StandInProvider::iflytek: {
      Json inner = {{"cn", {{"st", {{"type", "0"}, {"rt", {{{"ws", {{{"cw", {{{"w", text}}}}}}}}}}}}}}};
      return Json{{"action", "result"}, {"code", "0"}, {"data", inner.dump()}}.dump();
    }
    case StandInProvider::tencent:
      return Json{{"code", 0}, {"final", 0}, {"result", {{"slice_type", 2}, {"voice_text_str", text}}}}.dump();
  }
  return "";
}

// Advances a manual clock by a second every few milliseconds once started, so that waits of ten
// seconds pass at once.
class Ticker {
 public:
  explicit Ticker(const ManualClock& clock)
      : clock_(clock), thread_([this] {
          while (!stop_) {
            if (on_) clock_.advance(1s);
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }
  void start() { on_ = true; }

 private:
  const ManualClock& clock_;
  std::atomic<bool> on_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct RunOutcome {
  Result<RealtimeAsrResult> result = fail("not run");
  std::vector<std::string> live;
  std::vector<std::string> diagnostics;
};

// 48 kHz chunks of 480 samples of a ramp (sample n is n): the 16 kHz stream is every third value.
PcmChunk ramp_chunk(int index) {
  PcmChunk c;
  c.sample_rate = 48000;
  for (int i = 0; i < 480; ++i) c.samples.push_back(static_cast<std::int16_t>(index * 480 + i));
  return c;
}

constexpr int kChunks = 10;

// Set once, waited for with a limit.
struct Signal {
  std::mutex lock;
  std::condition_variable changed;
  bool set = false;
  void raise() {
    {
      std::lock_guard g(lock);
      set = true;
    }
    changed.notify_all();
  }
  void wait() {
    std::unique_lock g(lock);
    changed.wait_for(g, 20s, [this] { return set; });
  }
};

// Feeds the first chunk, waits until a stand-in has answered it (or the worker has ended), then
// the rest: the messages sent after frame 1 are read by the drain after frame 8. `peer` is a
// second stand-in that may serve the audio instead (after a redirect).
RunOutcome run_session(StandInProvider p, const std::string& base_url, ProviderStandIn& stand_in, Scenario scenario,
                       const RealtimeAsrSettings& settings, std::string credential_text = {},
                       ProviderStandIn* peer = nullptr, Scenario peer_scenario = {}) {
  auto answered = std::make_shared<Signal>();
  const auto hook = [answered](int) { answered->raise(); };
  scenario.after_audio = hook;
  stand_in.set_scenario(std::move(scenario));
  if (peer != nullptr) {
    peer_scenario.after_audio = hook;
    peer->set_scenario(std::move(peer_scenario));
  }
  auto live = std::make_shared<std::vector<std::string>>();
  auto diagnostics = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  private_models::PrivateModelRuntimeRecord record;
  record.provider = provider_id(p);
  record.base_url = base_url;
  record.model_name = " 16k_zh ";
  record.api_key = credential_text.empty() ? credential(p) : credential_text;
  auto session = start_realtime_asr_session(
      record,
      [live, mutex](const std::string& t) {
        std::lock_guard g(*mutex);
        live->push_back(t);
      },
      [diagnostics, mutex, answered](const std::string& t) {
        {
          std::lock_guard g(*mutex);
          diagnostics->push_back(t);
        }
        if (t.starts_with("realtime asr worker f")) answered->raise();  // finished or failed
      },
      settings);
  RunOutcome run;
  if (!session) {
    run.result = fail(session.error());
    return run;
  }
  {
    auto sink = session->pcm_callback();
    (*sink)(ramp_chunk(0));
    answered->wait();
    for (int i = 1; i < kChunks; ++i) (*sink)(ramp_chunk(i));
  }
  run.result = std::move(*session).finish();
  std::lock_guard g(*mutex);
  run.live = *live;
  run.diagnostics = *diagnostics;
  return run;
}

void expect_no_secrets(const RunOutcome& run) {
  for (const auto& s : secrets()) {
    for (const auto& line : run.diagnostics) EXPECT_EQ(line.find(s), std::string::npos) << line;
    if (!run.result) {
      EXPECT_EQ(run.result.error().text.find(s), std::string::npos) << run.result.error().text;
    }
  }
}

std::vector<std::int16_t> samples_of(const std::string& bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(
        static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8))));
  }
  return out;
}

std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    const std::string piece = rest.substr(start, end - start);
    const auto eq = piece.find('=');
    out[piece.substr(0, eq)] = eq == std::string::npos ? "" : piece.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

class Certificates {
 public:
  static const StandInCertificates& good() {
    static Certificates c("DNS:localhost,IP:127.0.0.1");
    return c.certs_;
  }
  static const StandInCertificates& other_name() {
    static Certificates c("DNS:other.example");
    return c.certs_;
  }

 private:
  explicit Certificates(const std::string& names)
      : certs_(testing::realtime_asr::make_stand_in_certificates(dir_.path(), names)) {}
  tw::testing::TempDir dir_;
  StandInCertificates certs_;
};

RealtimeAsrSettings settings_for(bool tls, const Clock& clock = system_clock()) {
  RealtimeAsrSettings s;
  s.clock = &clock;
  if (tls) s.connection.trust_anchors = Certificates::good().ca_file;
  s.connection.connect_timeout = 5s;
  s.connection.handshake_timeout = 5s;
  return s;
}

std::vector<std::string> masked_elapsed(std::vector<std::string> lines) {
  for (auto& line : lines) {
    if (const auto at = line.find(" elapsed_ms="); at != std::string::npos) line = line.substr(0, at) + " elapsed_ms=N";
  }
  return lines;
}

// Every step of a run that streams ten chunks and ends at the first final message after the end.
std::vector<std::string> expected_diagnostics(StandInProvider p) {
  const std::string name = p == StandInProvider::aliyun    ? "aliyun"
                           : p == StandInProvider::iflytek ? "iflytek"
                                                           : "tencent";
  const std::string shown = p == StandInProvider::aliyun    ? "阿里实时 ASR"
                            : p == StandInProvider::iflytek ? "讯飞实时转写"
                                                            : "腾讯云实时 ASR";
  std::vector<std::string> lines = {std::string("realtime asr worker started provider=") + provider_id(p) +
                                    " model= 16k_zh "};
  const std::string prefix = name + " realtime asr ";
  if (p == StandInProvider::aliyun) {
    lines.push_back(prefix + "url normalizing");
  } else {
    lines.push_back(prefix + "credential parsing");
  }
  lines.push_back(prefix + "websocket connecting");
  lines.push_back(prefix + "websocket connected");
  if (p == StandInProvider::aliyun) {
    lines.insert(lines.end(), {prefix + "run-task sending", prefix + "run-task sent", prefix + "waiting task-started",
                               prefix + "startup event=task-started"});
  }
  lines.insert(lines.end(), {"realtime asr pcm stream started",
                             "realtime asr pcm frame sent frames=1 bytes=320 source_sample_rate=48000",
                             "realtime asr pcm stream finished chunks=10 frames=10 bytes=3200 source_sample_rate=48000 "
                             "elapsed_ms=N"});
  const std::string end = p == StandInProvider::aliyun ? "finish-task" : "end frame";
  lines.insert(lines.end(), {prefix + end + " sending", prefix + end + " sent",
                             "realtime asr final result waiting provider=" + shown,
                             "realtime asr final message received provider=" + shown + " text_chars=8",
                             "realtime asr worker finished text_chars=8"});
  return lines;
}

// ---------------------------------------------------------------- the main road of each provider

class ProviderFlow : public ::testing::TestWithParam<std::tuple<StandInProvider, bool>> {};

TEST_P(ProviderFlow, StreamsResampledAudioAndReturnsTheSegmentsRunTogether) {
  const auto [p, tls] = GetParam();
  ProviderStandIn stand_in(p, account(), tls ? &Certificates::good() : nullptr);
  Scenario scenario;
  scenario.during_audio = {{1, partial(p, "第一")}, {1, final_result(p, "第一句。")}};
  scenario.after_end = {partial(p, "第二"), final_result(p, "第二句。"), final_result(p, "不再读取")};
  const RunOutcome run = run_session(p, stand_in.base_url(), stand_in, scenario, settings_for(tls));

  ASSERT_OK(run.result);
  EXPECT_EQ(run.result->text, "第一句。第二句。");
  EXPECT_EQ(run.live, (std::vector<std::string>{"第一", "第一句。第二"}));
  expect_no_secrets(run);
  EXPECT_EQ(masked_elapsed(run.diagnostics), expected_diagnostics(p));

  const auto connections = stand_in.connections();
  ASSERT_EQ(connections.size(), 1u);
  const ReceivedConnection& c = connections[0];
  EXPECT_EQ(c.refusal, "");
  // One frame per chunk, as the capture paces them, each the chunk's 160 samples at 16 kHz.
  ASSERT_EQ(c.audio.size(), static_cast<std::size_t>(kChunks));
  std::vector<std::int16_t> all;
  for (const auto& frame : c.audio) {
    EXPECT_EQ(frame.size(), 320u);
    const auto s = samples_of(frame);
    all.insert(all.end(), s.begin(), s.end());
  }
  ASSERT_EQ(all.size(), 160u * kChunks);
  for (std::size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], static_cast<std::int16_t>(3 * k)) << k;
  ASSERT_TRUE(c.end_message.has_value());

  const auto query = query_of(c.target);
  switch (p) {
    case StandInProvider::aliyun: {
      EXPECT_EQ(c.target, "/api-ws/v1/inference");
      EXPECT_EQ(c.headers.at("authorization"), "Bearer sk-aliyun-0123456789");
      EXPECT_EQ(c.headers.at("content-type"), "application/json");
      ASSERT_EQ(c.texts.size(), 2u);
      const Json run_task = Json::parse(c.texts[0]);
      const std::string task_id = run_task["header"]["task_id"];
      EXPECT_TRUE(crypto::is_uuid_v4(task_id));
      EXPECT_EQ(c.texts[0],
                R"({"header":{"action":"run-task","streaming":"duplex","task_id":")" + task_id +
                    R"("},"payload":{"function":"recognition","input":{},"model":" 16k_zh ",)"
                    R"("parameters":{"format":"pcm","sample_rate":16000},"task":"asr","task_group":"audio"}})");
      EXPECT_EQ(c.texts[1], R"({"header":{"action":"finish-task","streaming":"duplex","task_id":")" + task_id +
                                R"("},"payload":{"input":{}}})");
      break;
    }
    case StandInProvider::iflytek:
      EXPECT_EQ(c.target.substr(0, c.target.find('?')), "/v1/ws");
      EXPECT_EQ(c.target.find("appid=1259228442&signa="), std::string("/v1/ws?").size());
      EXPECT_EQ(*c.end_message, R"({"end": true})");
      EXPECT_TRUE(c.texts.empty());
      break;
    case StandInProvider::tencent: {
      EXPECT_EQ(c.target.substr(0, c.target.find('?')), "/asr/v2/1259228442");
      EXPECT_EQ(*c.end_message, R"({"type":"end"})");
      EXPECT_EQ(c.end_message->size(), 14u);
      EXPECT_EQ(query.at("engine_model_type"), "16k_zh");
      const long long ts = std::stoll(query.at("timestamp"));
      EXPECT_EQ(std::stoll(query.at("expired")), ts + 86400);
      EXPECT_EQ(query.at("nonce"), query.at("timestamp"));
      EXPECT_TRUE(crypto::is_uuid_v4(query.at("voice_id")));
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, ProviderFlow,
                         ::testing::Combine(::testing::Values(StandInProvider::aliyun, StandInProvider::iflytek,
                                                              StandInProvider::tencent),
                                            ::testing::Bool()),
                         [](const auto& row) { return flow_name(row.param); });

// ---------------------------------------------------------------- how runs end

struct Ending {
  const char* name;
  StandInProvider provider;
  std::function<Scenario(StandInProvider)> scenario;
  std::string text;   // the result when it succeeds
  std::string error;  // the exact failure otherwise
  bool manual_clock = false;
};
void PrintTo(const Ending& row, std::ostream* out) { *out << row.name; }

class RunEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(RunEnding, EndsWithTheTextOrTheExactFailure) {
  const Ending& e = GetParam();
  ManualClock clock;
  Ticker ticker(clock);
  ProviderStandIn stand_in(e.provider, account());
  Scenario scenario = e.scenario(e.provider);
  if (e.manual_clock) {
    scenario.on_end = [&ticker] { ticker.start(); };
    scenario.on_start_request = [&ticker] { ticker.start(); };
  }
  const RunOutcome run = run_session(e.provider, stand_in.base_url(), stand_in, scenario,
                                     e.manual_clock ? settings_for(false, clock) : settings_for(false));
  expect_no_secrets(run);
  if (e.error.empty()) {
    ASSERT_OK(run.result);
    EXPECT_EQ(run.result->text, e.text);
  } else {
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text, e.error);
    // A provider's words never give the failure a code, even words that spell one of ours.
    EXPECT_EQ(run.result.error().code, "");
  }
}

Scenario after_end(std::vector<std::string> messages) {
  Scenario s;
  s.after_end = std::move(messages);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RunEnding,
    ::testing::Values(
        Ending{
            "aliyunTaskFailedAtStart", StandInProvider::aliyun,
            [](StandInProvider) {
              Scenario s;
              s.start_reply =
                  R"({"header":{"event":"task-failed","error_code":"InvalidParameter","error_message":"model not found","status":44}})";
              return s;
            },
            "",
            "阿里实时 ASR 启动任务失败：event=task-failed header_code=InvalidParameter header_message=model not found "
            "status=44"},
        Ending{"aliyunResultsBeforeStartAreNotCollected", StandInProvider::aliyun,
               [](StandInProvider p) {
                 Scenario s = after_end({final_result(p, "正文。")});
                 s.before_started = {final_result(p, "早到的"), "{}"};
                 return s;
               },
               "正文。", ""},
        Ending{"aliyunClosedAtStart", StandInProvider::aliyun,
               [](StandInProvider) {
                 Scenario s;
                 s.start_reply = "<close>";
                 return s;
               },
               "", "阿里实时 ASR 连接在启动阶段关闭。"},
        Ending{"aliyunInvalidStartJson", StandInProvider::aliyun,
               [](StandInProvider) {
                 Scenario s;
                 s.start_reply = "{not json";
                 return s;
               },
               "", "阿里实时 ASR 启动响应不是合法 JSON。"},
        Ending{"aliyunSilentAtStart", StandInProvider::aliyun,
               [](StandInProvider) {
                 Scenario s;
                 s.start_reply = "";
                 return s;
               },
               "", "等待阿里实时 ASR 启动超时。", true},
        Ending{
            "aliyunTaskFailedAfterEnd", StandInProvider::aliyun,
            [](StandInProvider) {
              return after_end(
                  {R"({"header":{"event":"task-failed","error_code":"ClientError","error_message":"audio\ttoo short"}})"});
            },
            "", "阿里实时 ASR 返回识别错误：event=task-failed header_code=ClientError header_message=audio too short"},
        Ending{"aliyunTaskFinishedEndsWithEarlierText", StandInProvider::aliyun,
               [](StandInProvider p) {
                 return after_end({partial(p, "只有部分"), R"({"header":{"event":"task-finished"},"payload":{}})"});
               },
               "只有部分", ""},
        Ending{"tencentNumericCodeIsAnError", StandInProvider::tencent,
               [](StandInProvider) {
                 return after_end({R"({"code":4008,"message":"客户端数据上传超时","voice_id":"v"})"});
               },
               "", "腾讯云实时 ASR 返回识别错误：code=4008 message=客户端数据上传超时"},
        Ending{"tencentMessageSpellingTheUsersCancelIsAnError", StandInProvider::tencent,
               [](StandInProvider) {
                 return after_end({R"({"code":4008,"message":"任务已取消（错误码：APP_VOICE_CANCELLED）"})"});
               },
               "", "腾讯云实时 ASR 返回识别错误：code=4008 message=任务已取消（错误码：APP_VOICE_CANCELLED）"},
        Ending{"tencentCodeZeroAndTextCodesAreNotErrors", StandInProvider::tencent,
               [](StandInProvider p) {
                 return after_end({R"({"code":0,"message":"ok"})", R"({"code":"5","message":"text"})",
                                   partial(p, "保留"), R"({"code":0,"final":1})", "<close>"});
               },
               "保留", ""},
        Ending{"tencentFinalOneEndsTheWait", StandInProvider::tencent,
               [](StandInProvider) {
                 return after_end({R"({"code":0,"final":1,"result":{"slice_type":1,"voice_text_str":"最后"}})"});
               },
               "最后", ""},
        Ending{"iflytekTextCodeIsAnError", StandInProvider::iflytek,
               [](StandInProvider) {
                 return after_end(
                     {R"({"action":"error","code":"10800","data":"","desc":"over max connect limit","sid":"rta0"})"});
               },
               "", "讯飞实时转写 返回识别错误：code=10800 desc=over max connect limit action=error"},
        Ending{"iflytekClosedWithoutText", StandInProvider::iflytek,
               [](StandInProvider) { return after_end({"<close>"}); }, "", "讯飞实时转写 连接已关闭但没有返回文本。"},
        Ending{"iflytekClosedWithPartialText", StandInProvider::iflytek,
               [](StandInProvider p) {
                 return after_end({partial(p, "半句"), "<close>"});
               },
               "半句", ""},
        Ending{"iflytekInvalidJsonAfterEnd", StandInProvider::iflytek,
               [](StandInProvider) { return after_end({"{oops"}); }, "", "讯飞实时转写 返回了非法 JSON。"},
        Ending{"iflytekSilenceWithoutText", StandInProvider::iflytek, [](StandInProvider) { return after_end({}); }, "",
               "等待讯飞实时转写最终识别结果超时。", true},
        Ending{"tencentSilenceKeepsThePartialText", StandInProvider::tencent,
               [](StandInProvider p) { return after_end({partial(p, "还没说完")}); }, "还没说完", "", true},
        Ending{"invalidJsonWhileStreamingIsOnlyNoted", StandInProvider::aliyun,
               [](StandInProvider p) {
                 Scenario s = after_end({final_result(p, "继续")});
                 s.during_audio = {{1, "{bad"}};
                 return s;
               },
               "继续", ""},
        Ending{"closeDuringStreaming", StandInProvider::tencent,
               [](StandInProvider p) {
                 Scenario s;
                 s.during_audio = {{1, final_result(p, "已有文本")}, {1, "<close>"}};
                 return s;
               },
               "", "实时 ASR 连接已关闭。"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- refusals before any audio

struct Refusal {
  const char* name;
  StandInProvider provider;
  std::string credential;  // empty: the right one
  std::string base_url;    // empty: the stand-in's
  std::string error;       // exact, or the start of the text when `prefix`
  bool prefix = false;
};
void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, FailsWithTheFlowsText) {
  const Refusal& r = GetParam();
  ProviderStandIn stand_in(r.provider, account());
  const std::string base = r.base_url.empty() ? stand_in.base_url() : r.base_url;
  const RunOutcome run = run_session(r.provider, base, stand_in, {}, settings_for(false), r.credential);
  ASSERT_FALSE(run.result);
  if (r.prefix) {
    EXPECT_EQ(run.result.error().text.substr(0, r.error.size()), r.error) << run.result.error().text;
  } else {
    EXPECT_EQ(run.result.error().text, r.error);
  }
  // Nothing of the address travels in the text: its query may carry a signature.
  EXPECT_EQ(run.result.error().text.find("?"), std::string::npos);
  EXPECT_EQ(run.result.error().text.find("127.0.0.1"), std::string::npos);
  expect_no_secrets(run);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, Refused,
    ::testing::Values(
        Refusal{"aliyunWrongKey", StandInProvider::aliyun, "sk-wrong", "",
                "连接阿里实时 ASR 失败：websocket handshake failed: The WebSocket handshake was declined by the remote "
                "peer (HTTP 401)"},
        Refusal{"iflytekWrongSecret", StandInProvider::iflytek, "appId=1259228442,apiKey=k,apiSecret=wrong", "",
                "连接讯飞实时转写失败：websocket handshake failed: The WebSocket handshake was declined by the remote "
                "peer (HTTP 401)"},
        Refusal{"iflytekKeyWhenTheProviderSignsWithTheSecret", StandInProvider::iflytek,
                "appId=1259228442,apiKey=ifly-secret-4567x", "", "连接讯飞实时转写失败：websocket handshake failed",
                true},
        Refusal{"tencentWrongSecretKey", StandInProvider::tencent,
                R"({"appId":"1259228442","secretId":"AKIDstandin","secretKey":"nope"})", "",
                "连接腾讯云实时 ASR 失败：websocket handshake failed: The WebSocket handshake was declined by the "
                "remote peer (HTTP 401)"},
        Refusal{"aliyunKeyWithLineFeed", StandInProvider::aliyun, "sk-one\nsk-two", "",
                "阿里实时 ASR API Key 格式无效。"},
        Refusal{"iflytekMissingApiKey", StandInProvider::iflytek, "appId=1,apiSecret=s", "",
                "实时 ASR 凭证缺少 apiKey 字段。"},
        Refusal{"tencentNumericAppId", StandInProvider::tencent,
                R"({"appId":1259228442,"secretId":"a","secretKey":"b"})", "", "实时 ASR 凭证缺少 appId 字段。"},
        Refusal{"tencentHostless", StandInProvider::tencent, "", "wss:/asr", "腾讯云实时 ASR 地址缺少主机。"},
        Refusal{"httpsAddress", StandInProvider::iflytek, "", "https://127.0.0.1/v1",
                "实时 ASR provider 必须使用 ws 或 wss 地址。"},
        Refusal{"plainWsToAnotherMachine", StandInProvider::aliyun, "", "ws://192.0.2.1:9/ws",
                "连接阿里实时 ASR 失败：plain ws:// is only allowed to a loopback address"},
        Refusal{"nobodyListening", StandInProvider::tencent, "", "ws://127.0.0.1:1/",
                "连接腾讯云实时 ASR 失败：Connection refused"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RealtimeAsrSession, RefusesOtherProvidersAtStartAndUnknownSpellingsInTheWorker) {
  private_models::PrivateModelRuntimeRecord record;
  record.provider = "openai-compatible";
  auto refused = start_realtime_asr_session(record, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "当前模型不是实时 ASR provider。");

  EXPECT_TRUE(is_realtime_asr_provider(" tencent-realtime-asr\n"));
  EXPECT_FALSE(is_realtime_asr_provider("Tencent-realtime-asr"));
  // Start trims the id, the worker compares it as stored.
  record.provider = " aliyun-realtime-asr ";
  std::vector<std::string> diagnostics;
  auto session = start_realtime_asr_session(record, nullptr, [&](const std::string& l) { diagnostics.push_back(l); });
  ASSERT_OK(session);
  auto result = std::move(*session).finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "不支持的实时 ASR provider。");
  EXPECT_EQ(diagnostics.back(), "realtime asr worker failed unsupported provider");
}

TEST(PlainSockets, OnlyLoopbackHostsMayBeReachedWithoutTls) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"localhost.example.com", "10.0.0.1", "192.0.2.1", "::ffff:10.0.0.1", "", "example.com"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

// ---------------------------------------------------------------- redirects and certificates

TEST(Redirects, CredentialsStayWithTheirOriginAndAtMostThreeAreFollowed) {
  ProviderStandIn elsewhere(StandInProvider::aliyun, account());
  ProviderStandIn first(StandInProvider::aliyun, account());
  Scenario to_other_host;
  to_other_host.redirect_to = elsewhere.base_url("localhost");
  const RunOutcome moved =
      run_session(StandInProvider::aliyun, first.base_url(), first, to_other_host, settings_for(false));
  ASSERT_FALSE(moved.result);
  // The other host never saw the key, so it refused the handshake as the provider would.
  EXPECT_EQ(moved.result.error().text,
            "连接阿里实时 ASR 失败：websocket handshake failed: The WebSocket handshake was declined by the remote "
            "peer (HTTP 401)");
  ASSERT_EQ(first.connections().size(), 1u);
  EXPECT_EQ(first.connections()[0].headers.count("authorization"), 1u);
  ASSERT_EQ(elsewhere.connections().size(), 1u);
  EXPECT_EQ(elsewhere.connections()[0].headers.count("authorization"), 0u);
  EXPECT_EQ(elsewhere.connections()[0].headers.at("content-type"), "application/json");

  ProviderStandIn looping(StandInProvider::aliyun, account());
  Scenario to_itself;
  to_itself.redirect_to = "/api-ws/v1/again";
  const RunOutcome looped =
      run_session(StandInProvider::aliyun, looping.base_url(), looping, to_itself, settings_for(false));
  ASSERT_FALSE(looped.result);
  EXPECT_EQ(looped.result.error().text, "连接阿里实时 ASR 失败：too many redirects");
  const auto hops = looping.connections();
  ASSERT_EQ(hops.size(), 4u);
  for (const auto& hop : hops) EXPECT_EQ(hop.headers.at("authorization"), "Bearer sk-aliyun-0123456789");
  EXPECT_EQ(hops[1].target, "/api-ws/v1/again");
}

TEST(Redirects, AFollowedRedirectCompletesTheRunOverTls) {
  ProviderStandIn target(StandInProvider::iflytek, account(), &Certificates::good());
  ProviderStandIn first(StandInProvider::iflytek, account(), &Certificates::good());
  Scenario normal;
  normal.after_end = {final_result(StandInProvider::iflytek, "转过来了")};
  // The provider itself moves the signed query to the other server.
  Scenario moved;
  moved.redirect_to = target.base_url("localhost") + "?{query}";
  const RunOutcome run =
      run_session(StandInProvider::iflytek, first.base_url(), first, moved, settings_for(true), {}, &target, normal);
  ASSERT_OK(run.result);
  EXPECT_EQ(run.result->text, "转过来了");
  ASSERT_EQ(first.connections().size(), 1u);
  const auto served = target.connections();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].refusal, "");
  EXPECT_EQ(served[0].audio.size(), static_cast<std::size_t>(kChunks));
}

struct StallCase {
  const char* name;
  testing::realtime_asr::Stall stall;
  std::string error;
};
void PrintTo(const StallCase& row, std::ostream* out) { *out << row.name; }

class Deadlines : public ::testing::TestWithParam<StallCase> {};

TEST_P(Deadlines, ASilentServerFailsTheConnectionAtItsDeadline) {
  ProviderStandIn stand_in(StandInProvider::iflytek, account(), &Certificates::good());
  RealtimeAsrSettings settings = settings_for(true);
  settings.connection.connect_timeout = 300ms;
  settings.connection.handshake_timeout = 300ms;
  Scenario stalled;
  stalled.stall = GetParam().stall;
  const RunOutcome run = run_session(StandInProvider::iflytek, stand_in.base_url(), stand_in, stalled, settings);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Stalls, Deadlines,
                         ::testing::Values(StallCase{"tlsHandshake", testing::realtime_asr::Stall::tls_handshake,
                                                     "连接讯飞实时转写失败：TLS handshake timed out"},
                                           StallCase{"upgrade", testing::realtime_asr::Stall::upgrade,
                                                     "连接讯飞实时转写失败：websocket handshake timed out"}),
                         [](const auto& row) { return std::string(row.param.name); });

struct TlsCase {
  const char* name;
  bool other_name;
  bool trust_test_ca;
};
void PrintTo(const TlsCase& row, std::ostream* out) { *out << row.name; }

class TlsRefusal : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsRefusal, PeerAndNameAreVerified) {
  const TlsCase& t = GetParam();
  ProviderStandIn stand_in(StandInProvider::iflytek, account(),
                           t.other_name ? &Certificates::other_name() : &Certificates::good());
  RealtimeAsrSettings settings = settings_for(false);
  if (t.trust_test_ca) {
    settings.connection.trust_anchors =
        t.other_name ? Certificates::other_name().ca_file : Certificates::good().ca_file;
  }
  const RunOutcome run = run_session(StandInProvider::iflytek, stand_in.base_url(), stand_in, {}, settings);
  ASSERT_FALSE(run.result);
  const std::string expected = "连接讯飞实时转写失败：TLS handshake failed: certificate verify failed";
  EXPECT_EQ(run.result.error().text.substr(0, expected.size()), expected) << run.result.error().text;
  expect_no_secrets(run);
  // The handshake never got as far as the request, so the signed address was never sent.
  for (const auto& c : stand_in.connections()) EXPECT_EQ(c.target, "");
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsRefusal,
                         ::testing::Values(TlsCase{"certificateForAnotherName", true, true},
                                           TlsCase{"unknownAuthority", false, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- a connection that times out

// Inside a network namespace of the test's own, where the loopback device can be made to drop
// every packet and the kernel gives up on unacknowledged data after one retransmission.
constexpr const char* kPrivateNetwork = "TIDEWELL_TEST_PRIVATE_NETWORK";

void run_program(const std::string& program, std::vector<std::string> args) {
  process::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.out = o.err = process::Stdio::inherit;
  auto child = process::spawn(o);
  ASSERT_OK(child);
  const auto status = child->wait_for(20s);
  ASSERT_TRUE(status.has_value() && status->success()) << program;
}

TEST(ConnectionTimedOut, InTheFinalWaitEndsTheWaitWithTheTextCollected) {
  if (std::getenv(kPrivateNetwork) == nullptr) {
    process::SpawnOptions o;
    o.program = "/usr/bin/unshare";
    o.args = {"-n", fs::read_symlink("/proc/self/exe").string(),
              "--gtest_filter=ConnectionTimedOut.InTheFinalWaitEndsTheWaitWithTheTextCollected"};
    o.env_set = {{kPrivateNetwork, "1"}};
    o.out = o.err = process::Stdio::inherit;
    auto inner = process::spawn(o);
    ASSERT_OK(inner);
    const auto status = inner->wait_for(120s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << "the run in the private network failed";
    return;
  }
  run_program("/usr/sbin/ip", {"link", "set", "lo", "up"});
  {
    std::ofstream retries("/proc/sys/net/ipv4/tcp_retries2");
    retries << "1\n";
    ASSERT_TRUE(retries.good());
  }
  const StandInProvider p = StandInProvider::tencent;
  ProviderStandIn stand_in(p, account());
  auto answered = std::make_shared<Signal>();
  auto cut = std::make_shared<Signal>();
  Scenario scenario;
  scenario.during_audio = {{1, partial(p, "第一")}};
  scenario.after_end = {final_result(p, "不会到达")};
  scenario.after_audio = [answered, cut](int frame) {
    if (frame == 1) answered->raise();
    if (frame != kChunks) return;
    // From here on nothing the client sends is acknowledged: its end message times out.
    run_program("/usr/sbin/tc", {"qdisc", "replace", "dev", "lo", "root", "blackhole"});
    cut->raise();
  };
  stand_in.set_scenario(scenario);
  private_models::PrivateModelRuntimeRecord record;
  record.provider = provider_id(p);
  record.base_url = stand_in.base_url();
  record.model_name = "16k_zh";
  record.api_key = credential(p);
  auto diagnostics = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto session = start_realtime_asr_session(
      record, [](const std::string&) {},
      [diagnostics, mutex](const std::string& t) {
        std::lock_guard g(*mutex);
        diagnostics->push_back(t);
      },
      settings_for(false));
  ASSERT_OK(session);
  {
    auto sink = session->pcm_callback();
    (*sink)(ramp_chunk(0));
    answered->wait();
    for (int i = 1; i < kChunks; ++i) (*sink)(ramp_chunk(i));
    cut->wait();
    ASSERT_TRUE(cut->set);
  }
  auto result = std::move(*session).finish();
  ASSERT_OK(result);
  EXPECT_EQ(result->text, "第一");
  std::lock_guard g(*mutex);
  // It ended at the time-out of the connection, not at the end of the ten-second wait.
  for (const auto& line : *diagnostics) EXPECT_EQ(line.find("final result timeout"), std::string::npos) << line;
}

}  // namespace
}  // namespace tw::realtime_asr
