// The private-model rows of the command table, called through the command channel of a running
// headless application.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/platform/fake/fake_credential_store.hpp"
#include "desktop/private_models/private_models.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/shell_test_support.hpp"
#include "desktop/sidecar/sidecar.hpp"
#include "tests/support/test_support.hpp"

namespace tw::shell {
namespace {

using namespace std::chrono_literals;

// Runs the real command table in a headless application, with a fresh folder and a fake credential
// store for each test. The store is shared between the fixture and the services, so tests can look
// at what a command wrote. dir_ is declared first and therefore destroyed last, after the
// application that uses it.
class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<framework::HeadlessBackend>(dir_.path());
    backend_ = backend.get();
    framework::AppBuilder builder(std::move(backend));
    // No sidecar runs: the push after a change fails at its first step and is only recorded.
    builder.manage_new<sidecar::RuntimeSidecar>(sidecar::product_sidecar_settings());
    // The defaults are built from an empty environment, then the credential store is swapped for
    // the fake before the handler takes the services over; from there on they are const.
    auto services = default_shell_services(Environment());
    services.private_models = {store_, {}};
    builder.invoke_handler(make_command_handler(std::make_shared<const ShellServices>(std::move(services))));
    // A fatal failure in SetUp makes the test framework skip the test body, so backend_ is not
    // used without a running application.
    ASSERT_TRUE(running_.start(builder, backend_));
  }
  void TearDown() override { running_.stop(); }
  // Opens and reads the whole log anew on each call, because the application may still be
  // appending to it. A log that does not exist yet gives an empty string.
  std::string error_log() {
    std::ifstream in(dir_ / "logs" / "desktop-errors.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_;
  std::shared_ptr<platform::FakeCredentialStore> store_ = std::make_shared<platform::FakeCredentialStore>();
  // Not owned: SetUp moves the backend itself into the builder and keeps this pointer to send
  // commands through.
  framework::HeadlessBackend* backend_ = nullptr;
  RunningTestApp running_;
};

// One complete request for both testing and saving. Its apiKey text is what the tests later look
// for in the credential store.
Json realtime_request() {
  return Json{{"displayName", "实时识别"}, {"capability", "asr"}, {"enabled", true}, {"isDefault", true},
              {"provider", "iflytek-realtime-asr"}, {"baseUrl", "wss://asr.example.com/ws"}, {"modelName", "iat"},
              {"apiKey", "appid=1;apikey=2"}};
}

TEST_F(ModelCommands, OnlyTheHubWindowReachesThem) {
  const Json forbidden = "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）";
  for (const std::string name : {"save_private_model", "delete_private_model", "test_private_model",
                                  "list_private_models", "list_public_model_catalog"}) {
    for (const std::string window : {"main", "toast", "result", "my-app-x"}) {
      // Both argument shapes are sent to each command, so a refusal cannot be put down to a
      // missing request or modelId.
      auto reply = backend_->invoke(window, name, Json{{"request", realtime_request()}, {"modelId", "model_x"}});
      // The secret-free catalog is lent to the result window's retry.
      if (window == "result" && name == "list_public_model_catalog") {
        EXPECT_TRUE(reply.has_value()) << reply.error();
        continue;
      }
      ASSERT_FALSE(reply.has_value()) << name << " from " << window;
      EXPECT_EQ(reply.error(), forbidden);
    }
  }
  // No model file and no credential write: the refusal comes before a command has changed
  // anything.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "private-models.json"));
  EXPECT_EQ(store_->writes(), 0);
}

TEST_F(ModelCommands, SaveTestAndDeleteFromTheHubPushTheCatalog) {
  auto tested = backend_->invoke("hub", "test_private_model", Json{{"request", realtime_request()}});
  ASSERT_TRUE(tested.has_value()) << tested.error();
  EXPECT_EQ((*tested)["success"], true);

  auto saved = backend_->invoke("hub", "save_private_model", Json{{"request", realtime_request()}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ((*saved)["isDefault"], true);
  // The secret goes to the credential store under the new model's id. Replies carry no copy of it,
  // and the list only tells that a key exists.
  EXPECT_FALSE(saved->contains("apiKey"));
  const std::string id = (*saved)["id"];
  EXPECT_EQ(store_->peek(std::string(private_models::kCredentialService), id), "appid=1;apikey=2");

  auto listed = backend_->invoke("hub", "list_private_models");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["hasApiKey"], true);
  auto catalog = backend_->invoke("hub", "list_public_model_catalog");
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  // Compared as a whole object, so one additional field in the public catalog, such as the address
  // or the model name, fails here.
  EXPECT_EQ(*catalog, Json::parse(R"([{"id":")" + id +
                                  R"(","displayName":"实时识别","capability":"asr","enabled":true,"isDefault":true}])"));

  auto deleted = backend_->invoke("hub", "delete_private_model", Json{{"modelId", id}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
  // Deleting a model has to take its secret along, or the key would stay in the store with no
  // model to reach it.
  EXPECT_FALSE(store_->peek(std::string(private_models::kCredentialService), id).has_value());

  // Both changes tried to reach the sidecar; with none running each push is one log line.
  auto pushes = [this] {
    const std::string log = error_log();
    std::size_t count = 0;
    for (auto at = log.find("sidecar_model_catalog_reload"); at != std::string::npos;
         at = log.find("sidecar_model_catalog_reload", at + 1)) {
      ++count;
    }
    return count;
  };
  // The push may be logged after the command has answered, so the log is polled for up to 200
  // times 25 ms, which is 5 seconds.
  for (int i = 0; i < 200 && pushes() < 2; ++i) std::this_thread::sleep_for(25ms);
  // Saving and deleting account for one line each; testing a model and listing add none.
  EXPECT_EQ(pushes(), 2u);
  EXPECT_NE(error_log().find("SIDECAR_MODEL_RELOAD_FAILED"), std::string::npos);

  // A file that cannot be read answers with the error log's text, never the reader's.
  testing::write_file(dir_ / "private-models.json", "{");
  auto unreadable = backend_->invoke("hub", "list_private_models");
  ASSERT_FALSE(unreadable.has_value());
  // Only the beginning is compared, since a diagnostic id follows it.
  EXPECT_TRUE(unreadable.error().get<std::string>().starts_with("读取模型配置失败。（错误码：MODEL_LIST_FAILED，诊断 ID："));
  auto unreadable_catalog = backend_->invoke("hub", "list_public_model_catalog");
  ASSERT_FALSE(unreadable_catalog.has_value());
  EXPECT_TRUE(unreadable_catalog.error().get<std::string>().starts_with("桌面操作失败，请稍后重试。（错误码：DESKTOP_OPERATION_FAILED"));
  // With the broken file gone, the next delete fails because the model is missing, not because the
  // file cannot be parsed.
  std::filesystem::remove(dir_ / "private-models.json");

  // The id was deleted above, so deleting it a second time is reported as a failure rather than
  // passed over.
  auto missing = backend_->invoke("hub", "delete_private_model", Json{{"modelId", id}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().get<std::string>().starts_with("删除模型配置失败。（错误码：MODEL_DELETE_FAILED，诊断 ID："));
}

}  // namespace
}  // namespace tw::shell
