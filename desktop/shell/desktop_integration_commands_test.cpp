// The rows of the command table for launch at login, the task bar, the browser extension and the
// diagnostics, called through the command channel of a running headless application.

#include <gtest/gtest.h>

#include <regex>

#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/extension_download.hpp"
#include "desktop/shell/shell_test_support.hpp"
#include "desktop/voice/voice.hpp"
#include "tests/support/test_support.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

// The length 6 is given explicitly because the literal holds zero bytes, at which a plain
// conversion from a C string would stop. With the 18 appended zeros the archive is 24 bytes,
// compared byte for byte after the download.
const std::string kArchive = std::string("PK\x05\x06\0\0", 6) + std::string(18, '\0');

// Each test runs a whole application with HOME and the configuration folder inside its own
// temporary folder, so the autostart entry and the downloads land there and not in the real
// session. `dir_` is declared before `running_`, so it is destroyed after it.
class DesktopIntegrationCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer is taken before the move, since the builder owns the backend afterwards and the
    // tests still call commands through it.
    auto backend = std::make_unique<framework::HeadlessBackend>(dir_ / "data");
    backend_ = backend.get();
    framework::AppBuilder builder(std::move(backend));
    // No test here registers shortcuts, so the diagnostics report this default state: the built-in
    // profile and a registration that is not ready.
    builder.manage_new<voice::RuntimeShortcuts>();
    // Both paths are absolute, as relative ones would be ignored. With XDG_CONFIG_HOME set,
    // autostart goes to cfg/autostart and not to .config under HOME.
    const Environment env({{"HOME", dir_.path().string()}, {"XDG_CONFIG_HOME", (dir_ / "cfg").string()}});
    ShellServices services = default_shell_services(env);
    // No sound server and no display of the machine's: the permissions asked find neither.
    auto voice_platform = services.voice ? *services.voice : voice::VoicePlatform{};
    voice_platform.sound = nullptr;
    voice_platform.input_access = nullptr;
    // The shared platform is const, so the altered copy replaces it whole, before the services are
    // handed to the command handler.
    services.voice = std::make_shared<const voice::VoicePlatform>(std::move(voice_platform));
    builder.invoke_handler(make_command_handler(std::make_shared<const ShellServices>(std::move(services))));
    framework::AppContext ctx;
    ctx.assets[std::string(kExtensionArchiveAssetKey)] = {"application/zip", kArchive};
    ASSERT_TRUE(running_.start(builder, backend_, ctx));
  }
  void TearDown() override { running_.stop(); }

  testing::TempDir dir_;
  framework::HeadlessBackend* backend_ = nullptr;
  RunningTestApp running_;
};

TEST_F(DesktopIntegrationCommands, OtherWindowsAreRefused) {
  const Json forbidden = "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）";
  // The download answers a refusal with a general message and a diagnostic ID the test cannot
  // predict, so only the shape is matched: 36 hexadecimal digits and dashes.
  const std::regex recorded(R"(桌面操作失败，请稍后重试。（错误码：DESKTOP_OPERATION_FAILED，诊断 ID：[0-9a-f-]{36}）)");
  // One object carries the arguments of both setters, so decoding succeeds and the window check is
  // what refuses the call.
  const Json args{{"enabled", true}, {"visible", false}};
  for (const std::string window : {"main", "toast", "result", "my-app-x"}) {
    for (const std::string name : {"get_login_launch", "set_login_launch", "set_dock_visible", "get_runtime_diagnostics"}) {
      auto reply = backend_->invoke(window, name, args);
      ASSERT_FALSE(reply.has_value()) << name;
      EXPECT_EQ(reply.error(), forbidden) << name << " from " << window;
    }
    auto download = backend_->invoke(window, "download_browser_extension_zip");
    ASSERT_FALSE(download.has_value());
    EXPECT_TRUE(std::regex_match(download.error().get<std::string>(), recorded)) << download.error();
  }
  // A refused call must leave nothing behind, not even an empty folder.
  EXPECT_FALSE(fs::exists(dir_ / "cfg" / "autostart"));
  EXPECT_FALSE(fs::exists(dir_ / "Downloads"));
}

TEST_F(DesktopIntegrationCommands, ArgumentsAreDecodedBeforeAnythingIsTouched) {
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  // Each setter gets its argument once missing and once of the wrong type; the string "true" and
  // the number 1 are not converted to booleans.
  const std::vector<Case> cases = {
      {"set_login_launch", Json::object(), "invalid args `enabled` for command: missing field"},
      {"set_login_launch", Json{{"enabled", "true"}}, "invalid args `enabled` for command: expected a boolean"},
      {"set_dock_visible", Json::object(), "invalid args `visible` for command: missing field"},
      {"set_dock_visible", Json{{"visible", 1}}, "invalid args `visible` for command: expected a boolean"},
  };
  for (const auto& c : cases) {
    // The argument error comes first, even for a window the check would refuse.
    for (const std::string window : {"hub", "main"}) {
      auto reply = backend_->invoke(window, c.name, c.args);
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), Json(c.error)) << c.name << " " << c.args.dump();
    }
  }
}

TEST_F(DesktopIntegrationCommands, TheHubSwitchesLoginLaunchAndTheTaskBar) {
  // The file name is the login label, which is the application identifier plus ".login", followed
  // by the ".desktop" ending.
  const fs::path entry = dir_ / "cfg" / "autostart" / "com.tidewell.desktop.login.desktop";
  EXPECT_EQ(backend_->invoke("hub", "get_login_launch").value(), Json(false));
  EXPECT_EQ(backend_->invoke("hub", "set_login_launch", Json{{"enabled", true}}).value(), Json(nullptr));
  EXPECT_TRUE(fs::is_regular_file(entry));
  EXPECT_EQ(backend_->invoke("hub", "get_login_launch").value(), Json(true));
  EXPECT_EQ(backend_->invoke("hub", "set_login_launch", Json{{"enabled", false}}).value(), Json(nullptr));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(backend_->invoke("hub", "get_login_launch").value(), Json(false));

  EXPECT_EQ(backend_->invoke("hub", "set_dock_visible", Json{{"visible", false}}).value(), Json(nullptr));
  // Injected only after one call has succeeded, so the next one shows the backend's message coming
  // back behind the command's own prefix.
  backend_->inject_failure("set_dock_visible", "任务栏不可用", 1);
  EXPECT_EQ(backend_->invoke("hub", "set_dock_visible", Json{{"visible", true}}).error(),
            Json("切换 Dock 显示失败：任务栏不可用"));
}

TEST_F(DesktopIntegrationCommands, TheHubDownloadsTheExtensionAndReadsTheDiagnostics) {
  auto first = backend_->invoke("hub", "download_browser_extension_zip");
  ASSERT_TRUE(first.has_value()) << first.error();
  const fs::path expected = dir_ / "Downloads" / "quorlink-extension.zip";
  EXPECT_EQ(*first, (Json{{"filePath", expected.string()}}));
  EXPECT_EQ(testing::read_file(expected), kArchive);
  // The first file is not overwritten: the second download puts "-1" before the ending and reports
  // that path.
  EXPECT_EQ(backend_->invoke("hub", "download_browser_extension_zip").value(),
            (Json{{"filePath", (dir_ / "Downloads" / "quorlink-extension-1.zip").string()}}));

  // The reply as the page receives it, members in their declared order.
  EXPECT_EQ(backend_->invoke_text("hub", "get_runtime_diagnostics", Json{{"ignored", true}}),
            R"({"microphoneAuthorized":false,"accessibilityTrusted":false,"inputMonitoringTrusted":false,)"
            R"("shortcuts":{"asr":"ctrl+shift+d","dictate":"ctrl+p","polish":"ctrl+shift+p","appBindings":[]},)"
            R"("shortcutRegistrationReady":false,"shortcutRegistrationMessage":"快捷键尚未注册"})");
}

}  // namespace
}  // namespace tw::shell
