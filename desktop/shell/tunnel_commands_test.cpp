// The public API tunnel's rows of the command table, called through the command channel of a
// running headless application whose tunnel is configured from the environment as at start-up.

#include <gtest/gtest.h>
#include <unistd.h>


#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/frp_tunnel/frp_tunnel_test_support.hpp"
#include "desktop/public_api_tunnel/public_api_tunnel.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/shell_test_support.hpp"
#include "desktop/sidecar/sidecar.hpp"
#include "tests/support/test_support.hpp"

namespace tw::shell {
namespace {

using frp_tunnel::children_of_this_process;

// Runs an application holding just the tunnel state and the command handler. After each test it
// checks that no child process outlived the application.
class TunnelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings come from this explicit environment and not from the process's own. The tunnel
    // program is a fake, and the home directory is temporary.
    const Environment env({{"TARVIK_FRPC_PATH", FAKE_FRPC},
                           {"TARVIK_FRP_SERVER_ADDR", "127.0.0.1"},
                           {"TARVIK_FRP_AUTH_TOKEN", "token-1"},
                           {"TARVIK_FRP_BASE_DOMAIN", "tunnel.example"},
                           {"HOME", dir_.path().string()}});
    auto services = std::make_shared<const ShellServices>(default_shell_services(env));
    // The optional is dereferenced below, so a configuration that was not accepted must stop the
    // set-up here.
    ASSERT_TRUE(services->public_api_tunnel);
    auto backend = std::make_unique<framework::HeadlessBackend>(dir_.path());
    // The pointer has to be taken before the move, since the builder owns the backend afterwards.
    backend_ = backend.get();
    framework::AppBuilder builder(std::move(backend));
    builder.manage_new<public_api_tunnel::RuntimePublicApiTunnel>(*services->public_api_tunnel);
    builder.invoke_handler(make_command_handler(services));
    ASSERT_TRUE(running_.start(builder, backend_));
  }
  void TearDown() override {
    // Stopping drops the application and what it owns, so the count below must come after it.
    running_.stop();
    EXPECT_EQ(children_of_this_process().size(), 0u);
  }

  // Declared before the running application and so destroyed after it; the directory is there for
  // as long as the application may use it.
  testing::TempDir dir_;
  framework::HeadlessBackend* backend_ = nullptr;
  RunningTestApp running_;
};

TEST_F(TunnelCommands, OnlyTheHubWindowReachesThem) {
  const Json forbidden = "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）";
  for (const std::string name : {"get_public_api_tunnel_status", "set_public_api_tunnel_enabled"}) {
    for (const std::string window : {"main", "toast", "result"}) {
      // The same arguments serve both commands, so the window is what decides the refusal.
      auto reply = backend_->invoke(window, name, Json{{"enabled", true}});
      ASSERT_FALSE(reply.has_value()) << name << " from " << window;
      EXPECT_EQ(reply.error(), forbidden);
    }
  }
  // The refusal has to come before any work: no tunnel directory was created and no child process
  // started.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "frpc"));
  EXPECT_EQ(children_of_this_process().size(), 0u);
}

TEST_F(TunnelCommands, SwitchedOnRelaysToTheSidecarsRelayPortAndOffAgain) {
  auto off = backend_->invoke("hub", "get_public_api_tunnel_status", Json::object());
  ASSERT_TRUE(off.has_value()) << off.error();
  // The subdomain and the address are null until the tunnel is first switched on.
  EXPECT_EQ(*off, (Json{{"enabled", false}, {"subdomain", nullptr}, {"publicUrl", nullptr}, {"running", false}}));

  auto on = backend_->invoke("hub", "set_public_api_tunnel_enabled", Json{{"enabled", true}});
  ASSERT_TRUE(on.has_value()) << on.error();
  // The subdomain is not known in advance, so it is read from the reply, and the address is then
  // checked against it.
  const std::string sub = (*on)["subdomain"];
  EXPECT_EQ(*on, (Json{{"enabled", true}, {"subdomain", sub}, {"publicUrl", "https://" + sub + ".tunnel.example"},
                       {"running", true}}));
  const auto relay = sidecar::product_sidecar_settings().relay_port;
  ASSERT_TRUE(relay);
  // The two ports have to differ, or the check of the written configuration could not tell which
  // one was used.
  EXPECT_NE(*relay, sidecar::product_sidecar_settings().port);
  const std::string toml = testing::read_file(dir_ / "frpc/configs/public-api.toml");
  // The newline in the search ends the number; without it, port 1234 would also be found in 12345.
  EXPECT_NE(toml.find("localPort = " + std::to_string(*relay) + "\n"), std::string::npos) << toml;
  EXPECT_EQ(children_of_this_process().size(), 1u);

  auto status = backend_->invoke("hub", "get_public_api_tunnel_status", Json::object());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, *on);

  // A string is refused rather than converted to a boolean.
  auto bad = backend_->invoke("hub", "set_public_api_tunnel_enabled", Json{{"enabled", "yes"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid args `enabled` for command: expected a boolean");

  auto switched_off = backend_->invoke("hub", "set_public_api_tunnel_enabled", Json{{"enabled", false}});
  ASSERT_TRUE(switched_off.has_value()) << switched_off.error();
  // Switching off clears only `enabled` and `running`; the subdomain and its address stay as they
  // were.
  EXPECT_EQ(*switched_off, (Json{{"enabled", false}, {"subdomain", sub},
                                 {"publicUrl", "https://" + sub + ".tunnel.example"}, {"running", false}}));
  // The child process must be gone by the time the reply has arrived, not merely once the
  // application ends.
  EXPECT_EQ(children_of_this_process().size(), 0u);
}

}  // namespace
}  // namespace tw::shell
