// A private text model's whole road through the running application: the hub saves it (the probe
// reaches a loopback endpoint), its key goes into a real Secret Service and never into the file,
// the sidecar child's catalog is reloaded, an outside client holding an approved App access token
// has text processed by it, and the hub deletes it again. Everything this test starts is reaped.

#include <signal.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/context/app_context.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/platform/credential_store.hpp"
#include "desktop/private_models/private_models.hpp"
#include "sidecar_service/tests/sidecar_harness.hpp"
#include "sidecar_service/tests/test_upstream.hpp"
#include "tests/support/secret_service.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/whole_app.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar_service::testing::http_request;
using sidecar_service::testing::HttpReply;
using sidecar_service::testing::TestUpstream;
using sidecar_service::testing::UpstreamAnswer;

constexpr int kPort = 18080;
constexpr const char* kKey = "sk-road-私钥-0123456789";
constexpr const char* kModelName = "road-text-model";
const std::string kPublicOrigin = "https://example.com";

const char* const kDictateSystemPrompt =
    "你是中文文本保真处理助手。你正在处理语音转文字后的口述原文，目标是保真整理。只修正明显错别字、标点、断句和轻微口语连接，"
    "让文字更易读。必须完整保留原文中的事实、对象、动作、时间、地点、数字、数量、版本、否定、条件、因果、转折、限制和强调。"
    "禁止总结、概括、扩写、脑补、删减关键信息、改变立场或把不确定内容改成确定表达。如果某句话不够通顺但含义不明确，宁可保留原句。"
    "输出前逐项自查：是否遗漏数字、否定、条件、因果、转折或关键对象；如有遗漏，必须恢复。只输出最终文本，不解释处理过程；"
    "禁止输出原文、词典、当前输入应用、风格要求等参考标签。";

// Everything left that this process must still answer for: its children (zombies included, since
// an unreaped child is a leak too) and any live member of the sidecar's group.
std::vector<std::string> leftovers(pid_t group) {
  std::vector<std::string> left;
  for (const auto& p : testing::processes()) {
    if (p.ppid == ::getpid() || (group > 0 && p.group == group && p.state != 'Z')) {
      left.push_back(std::to_string(p.pid) + " " + p.state + " " + p.argv0);
    }
  }
  return left;
}

class ModelsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets_.emplace(root_ / "secrets", "com.tidewell.road-test");
    ASSERT_EQ(secrets_->problem(), "");
    const char* path = std::getenv("PATH");
    env_ = Environment({{"HOME", (root_ / "home").string()},
                        {"XDG_DATA_HOME", (root_ / "data").string()},
                        {"PATH", path != nullptr ? path : "/usr/bin:/bin"}});
    fs::create_directories(root_ / "home");
  }

  void start_app() {
    const auto started = app_.start(env_);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    data_dir_ = app_.data_dir();
    backend_ = &app_.backend();
  }

  void TearDown() override {
    app_.stop();
    if (secrets_) secrets_->stop();
  }

  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return http_request(kPort, method, target, {{"Origin", kPublicOrigin}, {"Authorization", "Bearer " + token_}}, body);
  }

  // As a client gets one: it asks, the hub is told, the hub's command approves.
  std::string obtain_token() {
    const HttpReply answer = testing::request_approved_token(*backend_, kPort, {{"Origin", kPublicOrigin}},
                                                             R"({"name":"模型客户端"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    const Json j = answer.json();
    if (!j.is_object() || j["status"] != "approved" || !j["accessToken"].is_string()) return {};
    return j["accessToken"].get<std::string>();
  }

  // The catalog the sidecar lists, polled until it is `expected` (the push runs in the background).
  std::string catalog_once_it_is(const std::string& expected) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto r = call("GET", "/v1/models");
      EXPECT_EQ(r.status, 200) << r.body;
      seen = r.body;
      if (seen == expected || r.status != 200) break;
      std::this_thread::sleep_for(50ms);
    }
    return seen;
  }

  // The files under the application's folders (its logs included) that contain `text`.
  std::vector<std::string> files_holding(const std::string& text) {
    std::vector<std::string> found;
    for (const fs::path& top : {root_ / "data", root_ / "home"}) {
      std::error_code ec;
      for (const auto& entry : fs::recursive_directory_iterator(top, ec)) {
        if (entry.is_regular_file() && testing::read_file(entry.path()).find(text) != std::string::npos) {
          found.push_back(entry.path().string());
        }
      }
    }
    return found;
  }

  std::optional<std::string> stored_key(const std::string& id) {
    auto fresh = platform::make_secret_service_credential_store();
    auto got = fresh->get(std::string(private_models::kCredentialService), id);
    EXPECT_TRUE(got.has_value()) << testing::error_of(got);
    return got ? *got : std::nullopt;
  }

  // First of all, so that the ports are held from before the start to after the stop.
  testing::ProductPortsLock ports_;
  testing::TempDir root_;
  std::optional<testing::SecretService> secrets_;
  TestUpstream upstream_;
  Environment env_;
  fs::path data_dir_;
  testing::WholeApp app_;
  framework::HeadlessBackend* backend_ = nullptr;
  std::string token_;
};

TEST_F(ModelsRoad, ATextModelSavedInTheHubAnswersAnOutsideClientUntilItIsDeleted) {
  ASSERT_NO_FATAL_FAILURE(start_app());
  ASSERT_TRUE(testing::wait_healthy(kPort));
  const pid_t group = testing::sidecar_group();
  ASSERT_GT(group, 0);
  token_ = obtain_token();
  ASSERT_FALSE(token_.empty());
  EXPECT_EQ(catalog_once_it_is("[]"), "[]");

  // ---- the hub saves the model; the probe reaches the endpoint with the new key ----
  const Json request = {{"displayName", " 路测文本 "}, {"capability", "text"},    {"enabled", true},
                        {"isDefault", true},            {"provider", "openai-compatible"},
                        {"baseUrl", "  " + upstream_.base_url() + "/ "},      {"modelName", kModelName},
                        {"apiKey", kKey}};
  auto saved = backend_->invoke("hub", "save_private_model", Json{{"request", request}});
  ASSERT_TRUE(saved.has_value()) << saved.error().dump();
  const std::string id = (*saved)["id"].get<std::string>();
  EXPECT_TRUE(private_models::valid_model_id(id)) << id;
  EXPECT_EQ((*saved)["displayName"], "路测文本");
  EXPECT_EQ((*saved)["hasApiKey"], true);
  EXPECT_FALSE(saved->contains("apiKey"));
  {
    const auto probes = upstream_.received();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].method, "POST");
    EXPECT_EQ(probes[0].target, "/v1/chat/completions");
    EXPECT_EQ(probes[0].headers.at("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(probes[0].body, private_models::build_text_probe_body(kModelName));
  }

  // ---- the key lives in the Secret Service only ----
  EXPECT_EQ(stored_key(id), std::optional<std::string>(kKey));
  const std::string file = testing::read_file(data_dir_ / std::string(private_models::kMetadataFileName));
  EXPECT_EQ(file.find(kKey), std::string::npos) << file;
  EXPECT_EQ(file.find("sk-road"), std::string::npos) << file;
  EXPECT_EQ(file.find("apiKey"), std::string::npos) << file;
  const Json records = Json::parse(file);
  ASSERT_EQ(records.size(), 1u) << file;
  EXPECT_EQ(records[0]["id"], id);
  EXPECT_EQ(records[0]["baseUrl"], upstream_.base_url());
  EXPECT_EQ(records[0]["modelName"], kModelName);
  EXPECT_EQ(records[0]["hasApiKey"], true);
  EXPECT_EQ(files_holding(kKey), std::vector<std::string>());

  // ---- the sidecar was given the new catalog ----
  const std::string listed = R"([{"id":")" + id +
                             R"(","displayName":"路测文本","capability":"text","enabled":true,"isDefault":true}])";
  EXPECT_EQ(catalog_once_it_is(listed), listed);

  // ---- an outside client has text processed by it ----
  upstream_.answer(UpstreamAnswer::chat("  明天上午10点开会。 "));
  const auto processed = call("POST", "/v1/text/process",
                              Json{{"modelId", " " + id + " "}, {"mode", "dictate"}, {"text", " 明天上午10点开会 "},
                                   {"dictionary", Json::array({"路测"})}, {"audioDurationMs", 0}}
                                  .dump());
  ASSERT_EQ(processed.status, 200) << processed.body;
  EXPECT_EQ(processed.json()["processedText"], "明天上午10点开会。");
  EXPECT_EQ(processed.json()["modelId"], id);
  EXPECT_GE(processed.json()["elapsedMs"].get<std::int64_t>(), 0);
  {
    const auto got = upstream_.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, "POST");
    EXPECT_EQ(got[1].target, "/v1/chat/completions");
    EXPECT_EQ(got[1].headers.at("authorization"), std::string("Bearer ") + kKey);
    const std::string expected = std::string(R"({"model":")") + kModelName +
                                 R"(","messages":[{"role":"system","content":")" + kDictateSystemPrompt +
                                 R"("},{"role":"user","content":"原文：明天上午10点开会\n词典：路测"}],)"
                                 R"("temperature":0.1,"max_completion_tokens":256})";
    EXPECT_EQ(got[1].body, expected);
  }
  // Without the token the same call is refused before it reaches the endpoint.
  {
    const auto refused = http_request(kPort, "POST", "/v1/text/process", {{"Origin", kPublicOrigin}},
                                      Json{{"modelId", id}, {"mode", "dictate"}, {"text", "好"}, {"audioDurationMs", 0}}.dump());
    EXPECT_EQ(refused.status, 401) << refused.body;
    EXPECT_EQ(refused.json()["error"]["code"], "UNAUTHORIZED");
    EXPECT_EQ(refused.json()["error"]["message"], "授权码无效或已失效。");
    EXPECT_EQ(upstream_.received().size(), 2u);
  }

  // ---- the hub deletes it: key, record and the sidecar's entry go ----
  auto deleted = backend_->invoke("hub", "delete_private_model", Json{{"modelId", id}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().dump();
  EXPECT_TRUE(deleted->is_null());
  EXPECT_EQ(stored_key(id), std::nullopt);
  EXPECT_EQ(testing::read_file(data_dir_ / std::string(private_models::kMetadataFileName)), "[]");
  EXPECT_EQ(catalog_once_it_is("[]"), "[]");
  {
    const auto gone = call("POST", "/v1/text/process",
                           Json{{"modelId", id}, {"mode", "dictate"}, {"text", "好"}, {"audioDurationMs", 0}}.dump());
    EXPECT_EQ(gone.status, 503) << gone.body;
    EXPECT_EQ(gone.json()["error"]["code"], "MODEL_NOT_CONFIGURED");
    EXPECT_EQ(gone.json()["error"]["message"], "服务尚未配置模型。");
  }
  EXPECT_EQ(upstream_.received().size(), 2u);

  // ---- the end: the application stops, then the Secret Service; nothing is left ----
  app_.stop();
  EXPECT_EQ(app_.exit_code(), 0);
  secrets_->stop();
  std::vector<std::string> left = leftovers(group);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    left = leftovers(group);
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  EXPECT_NE(http_request(kPort, "GET", "/health").status, 200);
  EXPECT_EQ(files_holding(kKey), std::vector<std::string>());
}

// Autostart before the session unlocks its keyring: the model goes to the sidecar disabled, and
// once the keyring is unlocked the sidecar has it enabled, without a restart.
TEST_F(ModelsRoad, AModelWhoseKeyringIsUnlockedAfterStartUpIsEnabledInTheSidecar) {
  auto data_dir = framework::default_app_data_dir(context::kIdentifier, env_);
  ASSERT_TRUE(data_dir.has_value());
  fs::create_directories(*data_dir);
  private_models::PrivateModels models(*data_dir, secrets_->shared_store());
  private_models::SavePrivateModelRequest request;
  request.display_name = "开机文本";
  request.capability = private_models::PrivateModelCapability::text;
  request.enabled = true;
  request.is_default = true;
  request.provider = "openai-compatible";
  request.base_url = upstream_.base_url();
  request.model_name = kModelName;
  request.api_key = kKey;
  auto saved = models.save(request);
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  ASSERT_EQ(saved->size(), 1u);
  const std::string id = saved->at(0).id;
  ASSERT_OK(secrets_->lock());

  ASSERT_NO_FATAL_FAILURE(start_app());
  ASSERT_TRUE(testing::wait_healthy(kPort));
  token_ = obtain_token();
  ASSERT_FALSE(token_.empty());
  const std::string listed_as = R"([{"id":")" + id + R"(","displayName":"开机文本","capability":"text","enabled":)";
  EXPECT_EQ(catalog_once_it_is(listed_as + "false,\"isDefault\":false}]"), listed_as + "false,\"isDefault\":false}]");

  ASSERT_OK(secrets_->unlock());
  EXPECT_EQ(catalog_once_it_is(listed_as + "true,\"isDefault\":true}]"), listed_as + "true,\"isDefault\":true}]");
  upstream_.answer(UpstreamAnswer::chat("开机以后也能用。"));
  const auto processed = call("POST", "/v1/text/process",
                              Json{{"modelId", id}, {"mode", "dictate"}, {"text", "开机以后也能用"}, {"audioDurationMs", 0}}.dump());
  ASSERT_EQ(processed.status, 200) << processed.body;
  EXPECT_EQ(processed.json()["processedText"], "开机以后也能用。");
  const auto got = upstream_.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().headers.at("authorization"), std::string("Bearer ") + kKey);
}

}  // namespace
}  // namespace tw
