#include "desktop/public_api_tunnel/public_api_tunnel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "desktop/app_core/app_core.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/frp_tunnel/frp_tunnel_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace tw::public_api_tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using frp_tunnel::children_of_this_process;

PublicApiTunnelConfig stand_in_config(std::optional<std::uint16_t> relay_port = 18081) {
  PublicApiTunnelConfig c;
  c.frp.server_addr = "127.0.0.1";
  c.frp.auth_token = "token-1";
  c.frp.base_domain = "tunnel.example";
  c.frp.frpc_path_override = FAKE_FRPC;
  c.frp.connect_wait = 4000ms;
  c.relay_port = relay_port;
  return c;
}

// The application on the headless backend, with the tunnel's state object and its data folder.
struct TunnelApp {
  // Declared first and so destroyed last: the application, and with it any client it still owns,
  // ends before its folder goes away.
  testing::TempDir dir;
  framework::HeadlessBackend* backend = nullptr;
  std::optional<framework::App> app;
  framework::AppHandle handle;
  explicit TunnelApp(PublicApiTunnelConfig config = stand_in_config()) {
    auto b = std::make_unique<framework::HeadlessBackend>(dir.path());
    // Taken before the move; the builder, and later the application, owns the backend.
    backend = b.get();
    framework::AppBuilder builder(std::move(b));
    builder.manage_new<RuntimePublicApiTunnel>(std::move(config));
    framework::AppContext ctx;
    ctx.identifier = "test";
    ctx.windows = {framework::WindowConfig{.label = "hub"}};
    app.emplace(std::move(*builder.build(ctx)));
    handle = app->handle();
  }
  RuntimePublicApiTunnel& tunnel() { return handle.state<RuntimePublicApiTunnel>(); }
  // Replaces the whole settings member, not single entries, so a test controls exactly what is
  // stored. A failed assertion here returns only from this helper, and the calling test goes on.
  void write_settings(const Json& settings) {
    auto r = app_core::update_local_config(handle, [&](Json& items) -> Status {
      items[std::string(app_core::kSettingsKey)] = settings;
      return {};
    });
    ASSERT_OK(r);
  }
  // Gives null when no settings are stored. It returns a value, so it can only use the expecting
  // form of the check, not the one that returns early.
  Json settings() {
    auto doc = app_core::read_local_config_document(handle);
    EXPECT_OK(doc);
    return doc->items.value(std::string(app_core::kSettingsKey), Json(nullptr));
  }
  fs::path frpc() const { return dir / "frpc"; }
};

// Parsing the text again turns the ordered object into a plain one, so comparisons do not depend
// on member order; that order has a test of its own.
Json status_json(const PublicApiTunnelStatus& s) { return Json::parse(s.to_json().dump()); }

TEST(PublicApiSubdomain, Validation) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  Alice-01 ", "alice-01"},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), "HTTP API 公网二级域名最长支持 32 位。"},
      {"   ", "HTTP API 公网二级域名不能为空。"},
      {"a_b", "HTTP API 公网二级域名仅支持小写字母、数字和短横线。"},
      {"a.b.", "HTTP API 公网二级域名仅支持小写字母、数字和短横线。"},
      {"-ab", "HTTP API 公网二级域名不能以短横线开头或结尾。"},
      {"ab-", "HTTP API 公网二级域名不能以短横线开头或结尾。"},
      // The character test comes first here.
      {"-a_b", "HTTP API 公网二级域名仅支持小写字母、数字和短横线。"},
  };
  // The expected string is either the normalised subdomain or the error text, depending on which
  // the call returned.
  for (const auto& [input, expected] : cases) {
    auto r = validate_public_api_subdomain(input);
    EXPECT_EQ(r ? *r : r.error().text, expected) << input;
  }
}

TEST(PublicApiSubdomain, GeneratedSixCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto s = generate_public_api_subdomain();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 6u);
    EXPECT_EQ(s->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << *s;
    seen.insert(*s);
  }
  // Six characters from 36 allow about 2.2 billion names, so 200 draws hardly ever repeat. The
  // margin of nine repeats leaves chance some room while still catching a generator that is stuck.
  EXPECT_GT(seen.size(), 190u);
}

// The first line is caught by the check for the router text and the second by the tunnel library's
// own rule. The third holds words from both but is no conflict.
TEST(PublicApiConflict, RouterConflictInAnyCaseAndTheHostedRule) {
  EXPECT_TRUE(is_frpc_public_subdomain_conflict_output("start error: Router Config Conflict"));
  EXPECT_TRUE(is_frpc_public_subdomain_conflict_output("proxy [x] already exists"));
  EXPECT_FALSE(is_frpc_public_subdomain_conflict_output("router config ok, already connected"));
  EXPECT_FALSE(is_frpc_public_subdomain_conflict_output("start proxy success"));
}

TEST(PublicApiStatus, JsonInDeclaredOrder) {
  EXPECT_EQ((PublicApiTunnelStatus{true, "abc", "https://abc.d", true}).to_json().dump(),
            R"({"enabled":true,"subdomain":"abc","publicUrl":"https://abc.d","running":true})");
  EXPECT_EQ(PublicApiTunnelStatus{}.to_json().dump(),
            R"({"enabled":false,"subdomain":null,"publicUrl":null,"running":false})");
}

TEST(PublicApiSettings, ReadsTheEffectiveSubdomain) {
  struct Case {
    Json settings;
    bool enabled;
    std::optional<std::string> subdomain;
  };
  // The rows cover missing settings, a switch stored as text (which counts as off), the English
  // name winning over the stored subdomain, an invalid name falling back to it, and both being
  // unusable.
  const std::vector<Case> cases{
      {Json(nullptr), false, std::nullopt},
      {Json::object(), false, std::nullopt},
      {Json{{"publicApiExternalAccessEnabled", "true"}, {"publicApiSubdomain", "bob"}}, false, "bob"},
      {Json{{"publicApiExternalAccessEnabled", true}, {"userEnglishName", "  AlIce "}, {"publicApiSubdomain", "bob"}},
       true, "alice"},
      {Json{{"userEnglishName", "Al ice"}, {"publicApiSubdomain", " Bob "}}, false, "bob"},
      {Json{{"userEnglishName", 7}, {"publicApiSubdomain", "-bob"}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new application for each case, so no settings carry over. For the null case nothing is
    // written at all.
    TunnelApp t;
    if (!c.settings.is_null()) t.write_settings(c.settings);
    auto s = read_public_api_tunnel_settings(t.handle);
    ASSERT_OK(s);
    EXPECT_EQ(s->enabled, c.enabled) << c.settings.dump();
    EXPECT_EQ(s->subdomain, c.subdomain) << c.settings.dump();
  }
}

TEST(PublicApiSettings, WritingKeepsOtherMembersAndAnnounces) {
  TunnelApp t;
  t.write_settings(Json{{"userEnglishName", "x y"}, {"taskConcurrencyLimit", 3}});
  // Counted after the first write because that write goes through the same update call; only the
  // two writes below are measured.
  const auto before = t.backend->events().size();
  ASSERT_OK(write_public_api_tunnel_settings(t.handle, true, "abc"));
  EXPECT_EQ(t.settings(), (Json{{"userEnglishName", "x y"},
                                {"taskConcurrencyLimit", 3},
                                {"publicApiExternalAccessEnabled", true},
                                {"publicApiSubdomain", "abc"}}));
  ASSERT_OK(write_public_api_tunnel_settings(t.handle, false, std::nullopt));
  // Clearing the subdomain stores an explicit null under the member.
  EXPECT_EQ(t.settings()["publicApiSubdomain"], Json(nullptr));
  const auto events = t.backend->events();
  EXPECT_EQ(events.size(), before + 2);
  EXPECT_EQ(events.back().event, app_core::kLocalConfigChangedEvent);
}

// Both commands must refuse before doing anything, so afterwards there is no configuration file,
// no client folder and no child process.
TEST(PublicApiTunnelCommands, OnlyTheHubWindow) {
  TunnelApp t;
  for (const char* window : {"main", "toast", ""}) {
    auto get = get_public_api_tunnel_status(t.handle, window);
    auto set = set_public_api_tunnel_enabled(t.handle, window, true);
    ASSERT_FALSE(get);
    ASSERT_FALSE(set);
    EXPECT_EQ(get.error().text, app_core::kSensitiveManagementForbidden.text());
    EXPECT_EQ(set.error().text, app_core::kSensitiveManagementForbidden.text());
    EXPECT_TRUE(set.error().has_code("SENSITIVE_MANAGEMENT_FORBIDDEN"));
  }
  EXPECT_FALSE(fs::exists(t.dir / std::string(app_core::kLocalConfigFileName)));
  EXPECT_FALSE(fs::exists(t.frpc()));
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST(PublicApiTunnelCommands, SwitchOnAndOff) {
  TunnelApp t;
  // No name and no subdomain are stored, so switching on has to generate one; the unrelated member
  // shows that saving keeps the rest.
  t.write_settings(Json{{"theme", "dark"}});

  auto on = set_public_api_tunnel_enabled(t.handle, "hub", true);
  ASSERT_OK(on);
  ASSERT_TRUE(on->subdomain);
  const std::string sub = *on->subdomain;
  EXPECT_EQ(sub.size(), 6u);
  EXPECT_EQ(status_json(*on), (Json{{"enabled", true}, {"subdomain", sub},
                                    {"publicUrl", "https://" + sub + ".tunnel.example"}, {"running", true}}));
  // The generated name is saved with the switch, which is why the later calls find the same
  // subdomain.
  EXPECT_EQ(t.settings(), (Json{{"theme", "dark"}, {"publicApiExternalAccessEnabled", true}, {"publicApiSubdomain", sub}}));

  // The client relays to the sidecar's relay port, never to its own port.
  const fs::path config = t.frpc() / "configs/public-api.toml";
  const std::string toml = testing::read_file(config);
  EXPECT_NE(toml.find("name = \"tidewell-public-api\"\n"), std::string::npos);
  EXPECT_NE(toml.find("localPort = 18081\n"), std::string::npos);
  EXPECT_NE(toml.find("subdomain = \"" + sub + "\"\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: the owner may read and write,
  // nobody else may do either.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing::read_file(t.frpc() / "logs/public-api-stdout.log").find("start proxy success"), std::string::npos);

  const auto children = children_of_this_process();
  ASSERT_EQ(children.size(), 1u);
  // On again for the same subdomain: the running client stays.
  auto again = set_public_api_tunnel_enabled(t.handle, "hub", true);
  ASSERT_OK(again);
  EXPECT_TRUE(again->running);
  // The same process ID as before shows that the client was kept, not stopped and started again.
  EXPECT_EQ(children_of_this_process(), children);
  auto status = get_public_api_tunnel_status(t.handle, "hub");
  ASSERT_OK(status);
  EXPECT_TRUE(status->enabled);
  EXPECT_TRUE(status->running);

  // Switching off ends the process but still reports the subdomain and its URL, so the address is
  // known for the next time.
  auto off = set_public_api_tunnel_enabled(t.handle, "hub", false);
  ASSERT_OK(off);
  EXPECT_EQ(status_json(*off), (Json{{"enabled", false}, {"subdomain", sub},
                                     {"publicUrl", "https://" + sub + ".tunnel.example"}, {"running", false}}));
  EXPECT_EQ(t.settings()["publicApiExternalAccessEnabled"], false);
  EXPECT_EQ(t.settings()["publicApiSubdomain"], sub);
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST(PublicApiTunnelCommands, SwitchedOffWhileAClientStillServesTheSubdomain) {
  TunnelApp t;
  t.write_settings(Json{{"publicApiSubdomain", "blue"}});
  // Started directly on the state object and not through the command, so the stored switch stays
  // off while a client runs.
  ASSERT_OK(t.tunnel().start(t.handle, "blue"));
  auto status = get_public_api_tunnel_status(t.handle, "hub");
  ASSERT_OK(status);
  EXPECT_FALSE(status->enabled);
  EXPECT_TRUE(status->running);
  // A new English name takes over: the client for the old subdomain is stopped.
  t.write_settings(Json{{"publicApiSubdomain", "blue"}, {"userEnglishName", "Green"}});
  // Asking for the status is enough to end the old client. It does not start one for the new name,
  // so the answer is not running.
  status = get_public_api_tunnel_status(t.handle, "hub");
  ASSERT_OK(status);
  EXPECT_EQ(status->subdomain, "green");
  EXPECT_FALSE(status->running);
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST(PublicApiTunnelCommands, AClientThatDiedIsReportedAndReplaced) {
  TunnelApp t;
  auto first = t.tunnel().start(t.handle, "blue");
  ASSERT_OK(first);
  // The process ID is needed to kill the client from outside, behind the state object's back. The
  // signal takes effect in its own time, so the status is polled for up to five seconds.
  const auto children = children_of_this_process();
  ASSERT_EQ(children.size(), 1u);
  ::kill(children[0], SIGKILL);
  // The status call notices the death (it is reaped there), and a start brings up a new client.
  EXPECT_EQ(poll_until(system_clock(), system_clock().now() + 5s, 20ms,
                       [&] { return !t.tunnel().status(true, "blue")->running; }),
            PollOutcome::done);
  EXPECT_TRUE(children_of_this_process().empty());
  // The status call has already emptied the slot, so this start finds no client to reuse and
  // launches a new one.
  ASSERT_OK(t.tunnel().start(t.handle, "blue"));
  EXPECT_EQ(children_of_this_process().size(), 1u);
  ASSERT_OK(t.tunnel().stop());
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST(PublicApiTunnelCommands, FailedStartsLeaveNoClientAndNoSettings) {
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases{
      {"taken-x", "HTTP API 公网域名 https://taken-x.tunnel.example 已被占用，请更换用户英文名后重试。"},
      {"router-x", "HTTP API 公网域名 https://router-x.tunnel.example 已被占用，请更换用户英文名后重试。"},
      {"takenexit-x", "HTTP API 公网域名 https://takenexit-x.tunnel.example 已被占用，请更换用户英文名后重试。"},
      {"crash-x",
       "HTTP API 公网访问客户端启动后退出，2026-01-01 00:00:00.000 [E] login to server failed: dial tcp: connection "
       "refused。"},
      {"exitquiet-x", "HTTP API 公网访问客户端启动后退出，状态码：1。"},
      {"mute-x", std::string(kNotConnected)},
  };
  for (const auto& c : cases) {
    TunnelApp t;
    // Given as the English name, so the command takes it as the subdomain and generates none.
    const Json before{{"userEnglishName", c.name}};
    t.write_settings(before);
    auto r = set_public_api_tunnel_enabled(t.handle, "hub", true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error);
    // Neither the switch nor the subdomain may be saved when the start fails.
    EXPECT_EQ(t.settings(), before) << c.name;
    EXPECT_TRUE(children_of_this_process().empty()) << c.name;
    auto status = get_public_api_tunnel_status(t.handle, "hub");
    ASSERT_OK(status);
    EXPECT_FALSE(status->running) << c.name;
  }
}

TEST(PublicApiTunnel, RefusesWithoutARelayPortAndOnAPoisonedLock) {
  {
    // The name is valid, so the refusal comes from the missing port alone, and it must come before
    // the configuration file is written.
    TunnelApp t(stand_in_config(std::nullopt));
    auto r = t.tunnel().start(t.handle, "blue");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kNoRelayPort);
    EXPECT_FALSE(fs::exists(t.frpc() / "configs/public-api.toml"));
  }
  {
    TunnelApp t;
    ASSERT_OK(t.tunnel().start(t.handle, "blue"));
    // Poisoned while a client is running, so all three calls fail at their first lock and none can
    // take the client out. The child counted below is therefore still alive.
    t.tunnel().client.poison();
    EXPECT_EQ(t.tunnel().start(t.handle, "blue").error().text, kLockPoisoned);
    EXPECT_EQ(t.tunnel().stop().error().text, kLockPoisoned);
    EXPECT_EQ(t.tunnel().status(true, "blue").error().text, kLockPoisoned);
    EXPECT_EQ(children_of_this_process().size(), 1u);
  }
  // The state object still owns its client: ending the application ends it too.
  EXPECT_TRUE(children_of_this_process().empty());
}

}  // namespace
}  // namespace tw::public_api_tunnel
