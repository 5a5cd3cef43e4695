#include "desktop/frp_tunnel/frp_tunnel.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/frp_tunnel/frp_tunnel_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace tw::frp_tunnel {
namespace {

using namespace std::chrono_literals;

FrpSettings stand_in_settings() {
  FrpSettings s;
  s.server_addr = "127.0.0.1";
  s.auth_token = "token-1";
  s.base_domain = "tunnel.example";
  s.frpc_path_override = FAKE_FRPC;
  s.connect_wait = 5000ms;
  s.trial_wait = 900ms;
  s.programs = platform::make_program_runner(platform::ProgramPaths{});
  return s;
}

// The mask drops the file type bits that `st_mode` also carries, so a regular owner-only file
// compares equal to plain 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// With the error code overload a folder that does not exist gives an empty list instead of an
// exception, so an empty result does not prove the folder is there. The order of entries is
// unspecified, which is fine while callers expect at most one.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

TEST(FrpSettingsFromEnvironment, ReadsTheDeploymentAndTheSearchPath) {
  const Environment env({{"TARVIK_FRP_SERVER_ADDR", "frp.example"},
                         {"TARVIK_FRP_AUTH_TOKEN", "t0k"},
                         {"TARVIK_FRP_BASE_DOMAIN", "apps.example"},
                         {"TARVIK_FRPC_ARCHIVE_URL", "https://dl.example/frp.tar.gz"},
                         {"TARVIK_FRPC_ARCHIVE_SHA256", " " + std::string(64, 'A') + " "},
                         {"TARVIK_FRPC_PATH", "/opt/frpc"},
                         {"PATH", "/a::/b"}});
  const FrpSettings s = frp_settings_from(env);
  EXPECT_EQ(s.server_addr, "frp.example");
  EXPECT_EQ(s.auth_token, "t0k");
  EXPECT_EQ(public_url_for_subdomain(s, "blue"), "https://blue.apps.example");
  EXPECT_EQ(s.archive_url, "https://dl.example/frp.tar.gz");
  // The digest came in upper case with a space on either side; it is kept trimmed and in lower
  // case.
  EXPECT_EQ(s.archive_sha256, std::string(64, 'a'));
  EXPECT_EQ(s.frpc_path_override, "/opt/frpc");
  // The empty entry between the two colons of `/a::/b` is dropped. By shell custom it would mean
  // the current folder.
  EXPECT_EQ(s.search_path, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(s.programs);
  // An empty environment still yields settings: the address stays an empty string, while the
  // override stays unset rather than empty.
  const FrpSettings empty = frp_settings_from(Environment());
  EXPECT_TRUE(empty.archive_url.empty());
  EXPECT_FALSE(empty.frpc_path_override);
}

TEST(FrpcConfig, IsTheTwelveLineFormatOwnerOnly) {
  testing::TempDir dir;
  auto settings = stand_in_settings();
  // An earlier, readable file is replaced by an owner-only one.
  testing::write_file(dir / "configs/app_1.toml", "old");
  ::chmod((dir / "configs/app_1.toml").c_str(), 0644);
  // The bare tunnel name becomes the file name, while the proxy name inside gets the prefix:
  // `app_1` gives `app_1.toml` and `tidewell-app_1`.
  auto path = write_frpc_config(settings, dir.path(), "app_1", "blue", 4321);
  ASSERT_OK(path);
  EXPECT_EQ(*path, dir / "configs/app_1.toml");
  EXPECT_EQ(testing::read_file(*path),
            "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n\nauth.method = \"token\"\nauth.token = \"token-1\"\n\n"
            "[[proxies]]\nname = \"tidewell-app_1\"\ntype = \"http\"\nlocalIP = \"127.0.0.1\"\nlocalPort = 4321\n"
            "subdomain = \"blue\"\n");
  EXPECT_EQ(mode_of(*path), 0600u);
  // One entry only: replacing the earlier file leaves no second file beside it.
  EXPECT_EQ(files_in(dir / "configs"), std::vector<std::string>{"app_1.toml"});
}

TEST(FrpcConfig, TunnelNamesNeverLeaveTheConfigFolder) {
  testing::TempDir dir;
  // An empty name, a step to the parent, a separator and a leading dot are each refused, because
  // the name is used directly as a file name under `configs`.
  for (const char* name : {"", "../x", "a/b", ".hidden"}) {
    auto r = write_frpc_config(stand_in_settings(), dir.path(), name, "blue", 1);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().text.starts_with("写入公网访问配置失败：")) << name;
  }
}

// Readable test names from a case's text.
std::string name_of(std::string_view text) {
  std::string out;
  // Test names may hold only letters, digits and underscores, so other bytes turn into
  // underscores: `taken-blue` becomes `taken_blue`. The cast matters because `isalnum` is
  // undefined for negative values, which bytes above 0x7F can be as plain `char`.
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out.empty() ? "empty" : out;
}

struct EscapeCase {
  std::string raw;
  std::string escaped;
};

// The test framework finds this by argument-dependent lookup. Printing through `PrintToString`
// keeps raw control characters out of the test log.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.raw); }

class TomlEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(TomlEscape, Escapes) { EXPECT_EQ(toml_escape(GetParam().raw), GetParam().escaped); }

// Explicit lengths keep the embedded NUL, where a plain literal would end: `nul`, the NUL and `x`
// make 5 bytes. DEL (0x7F) is escaped like the controls below 0x20, valid UTF-8 passes unchanged,
// and the lone byte 0xFF becomes U+FFFD, since a TOML document must be valid UTF-8.
INSTANTIATE_TEST_SUITE_P(Values, TomlEscape,
                         ::testing::Values(EscapeCase{"plain", "plain"}, EscapeCase{"a\"b", "a\\\"b"},
                                           EscapeCase{"a\\b", "a\\\\b"}, EscapeCase{"l1\nl2\r", "l1\\nl2\\r"},
                                           EscapeCase{"\t\b\f", "\\t\\b\\f"},
                                           EscapeCase{std::string("\x01\x1f\x7f", 3), "\\u0001\\u001F\\u007F"},
                                           EscapeCase{std::string("nul\0x", 5), "nul\\u0000x"},
                                           EscapeCase{"中文", "中文"}, EscapeCase{"\xff", "\xef\xbf\xbd"}));

TEST(FrpcConfig, HostileValuesStayInsideTheirStrings) {
  testing::TempDir dir;
  auto settings = stand_in_settings();
  // The token tries to close its string and open a second proxy table, and its final backslash
  // would swallow the closing quote if left as it is. The address below tries to set another port
  // in the same way.
  settings.auth_token = "x\"\n[[proxies]]\nname = \"evil\"\ntype = \"tcp\"\\";
  settings.server_addr = "host\"\nserverPort = 1";
  auto path = write_frpc_config(settings, dir.path(), "app_2", "ok-hostile", 80);
  ASSERT_OK(path);
  const std::string text = testing::read_file(*path);
  // The format has twelve lines, blank ones included, so a single raw line break getting through
  // from a value would raise the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
  EXPECT_NE(text.find("auth.token = \"x\\\"\\n[[proxies]]\\nname = \\\"evil\\\"\\ntype = \\\"tcp\\\"\\\\\"\n"),
            std::string::npos);
  // The stand-in parses it as the same twelve lines and starts.
  auto client = FrpcClient::start(FAKE_FRPC, *path);
  ASSERT_OK(client);
  auto report = (*client)->wait_connected(system_clock(), 5s, 20ms, is_frpc_public_subdomain_conflict_output);
  EXPECT_EQ(report.outcome, FrpcOutcome::connected) << report.output;
  EXPECT_OK((*client)->kill_and_wait());
}

TEST(FrpcBinary, FirstExistingCandidateWins) {
  testing::TempDir dir;
  auto settings = stand_in_settings();
  // Places are added from the lowest priority to the highest: search path, bundled resource,
  // installed release, override. Each new file has to win over those already there, which proves
  // the whole order with one growing folder.
  const fs::path frpc_dir = dir / "frpc";
  const fs::path installed = frpc_dir / "frp_0.61.0_linux_amd64/frpc";
  const fs::path bundled = dir / "resources/frpc";
  const fs::path on_path = dir / "bin/frpc";
  testing::write_file(on_path, "x");
  settings.search_path = {(dir / "missing").string(), (dir / "bin").string()};
  settings.frpc_path_override = (dir / "nothing-here").string();
  // A missing override is passed over silently; each later place is found in turn.
  EXPECT_EQ(resolve_existing_frpc_binary(settings, frpc_dir).value(), on_path);
  settings.resource_dir = dir / "resources";
  testing::write_file(bundled, "x");
  EXPECT_EQ(resolve_existing_frpc_binary(settings, frpc_dir).value(), bundled);
  testing::write_file(installed, "x");
  EXPECT_EQ(resolve_existing_frpc_binary(settings, frpc_dir).value(), installed);
  settings.frpc_path_override = FAKE_FRPC;
  EXPECT_EQ(resolve_existing_frpc_binary(settings, frpc_dir).value(), fs::path(FAKE_FRPC));
  // A folder named frpc is no executable.
  FrpSettings bare;
  // With default settings only the search path can supply a candidate, and the one entry it finds
  // is a folder, so the lookup has to end in the missing-client error.
  fs::create_directories(dir / "dirs/frpc");
  bare.search_path = {(dir / "dirs").string()};
  EXPECT_EQ(resolve_existing_frpc_binary(bare, dir / "empty").error().text, kFrpcMissing);
}

struct SubdomainCase {
  // An unset input and an unset result both mean that no public address is wanted. An empty
  // `error` marks a case that must succeed, and only then is `normalized` compared.
  std::optional<std::string> input;
  std::optional<std::string> normalized;
  std::string error;
};

void PrintTo(const SubdomainCase& c, std::ostream* os) { *os << c.input.value_or("(none)"); }

class Subdomains : public ::testing::TestWithParam<SubdomainCase> {};

TEST_P(Subdomains, Normalize) {
  const auto& c = GetParam();
  auto r = normalize_public_subdomain(c.input);
  if (c.error.empty()) {
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.normalized);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
}

// Spaces and trailing dots are removed before judging, so `...` ends up empty and counts as no
// subdomain. The bound is the 63 characters of a DNS label: 63 pass and 64 fail. `-my_app` breaks
// two rules and shows that the hyphen rule is reported before the character rule. The index in the
// test name keeps names distinct when different inputs reduce to the same underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Subdomains,
    ::testing::Values(SubdomainCase{std::nullopt, std::nullopt, ""}, SubdomainCase{"  ", std::nullopt, ""},
                      SubdomainCase{"...", std::nullopt, ""}, SubdomainCase{"  My-App. ", "my-app", ""},
                      SubdomainCase{std::string(63, 'a'), std::string(63, 'a'), ""},
                      SubdomainCase{std::string(64, 'a'), std::nullopt, "公网二级域名前缀最多 63 个字符。"},
                      SubdomainCase{"-app", std::nullopt, "公网二级域名前缀不能以短横线开头或结尾。"},
                      SubdomainCase{"app-", std::nullopt, "公网二级域名前缀不能以短横线开头或结尾。"},
                      SubdomainCase{"my_app", std::nullopt, "公网二级域名仅支持小写字母、数字和短横线。"},
                      SubdomainCase{"-my_app", std::nullopt, "公网二级域名前缀不能以短横线开头或结尾。"},
                      SubdomainCase{"a.b", std::nullopt, "公网二级域名仅支持小写字母、数字和短横线。"}),
    [](const auto& param_info) { return std::to_string(param_info.index) + "_" + name_of(param_info.param.input.value_or("none")); });

TEST(Subdomains, UniqueAmongOtherApps) {
  const std::vector<SubdomainClaim> claims{{"app_a", "blue"}, {"app_b", std::nullopt}};
  EXPECT_OK(ensure_unique_public_subdomain(claims, std::nullopt, std::nullopt));
  EXPECT_OK(ensure_unique_public_subdomain(claims, std::nullopt, "green"));
  // The skipped app is the one being edited, so keeping its own subdomain is no clash. Skipping
  // `app_b` below does not hide the claim of `app_a`.
  EXPECT_OK(ensure_unique_public_subdomain(claims, "app_a", "blue"));
  EXPECT_EQ(ensure_unique_public_subdomain(claims, std::nullopt, "blue").error().text, kSubdomainTakenByOtherApp);
  EXPECT_EQ(ensure_unique_public_subdomain(claims, "app_b", "blue").error().text, kSubdomainTakenByOtherApp);
  // Comparison is exact, so `Blue` does not clash with `blue`; a caller has to normalize the value
  // first.
  EXPECT_OK(ensure_unique_public_subdomain(claims, std::nullopt, "Blue"));
}

TEST(ConflictOutput, NeedsAWordOfEachGroup) {
  // One group names the subject (proxy, domain, router) and the other the clash (exists,
  // duplicate, repeated, conflict). `already connected` has no subject and `start proxy success`
  // no clash, so neither counts. The upper-case entry shows that letter case is ignored.
  const std::vector<std::pair<std::string, bool>> cases{
      {"start error: PROXY [x] ALREADY EXISTS", true},
      {"subdomain is duplicate", true},
      {"custom domain repeated", true},
      {"router config conflict for domain", true},
      {"already connected", false},
      {"start proxy success", false},
      {"", false},
  };
  for (const auto& [text, conflict] : cases) EXPECT_EQ(is_frpc_public_subdomain_conflict_output(text), conflict) << text;
}

TEST(FirstMeaningfulLine, SkipsBlankLinesAndCutsAt180) {
  EXPECT_EQ(first_meaningful_line("\n  \r\n  first line \r\nsecond"), "first line");
  EXPECT_EQ(first_meaningful_line(" \n\t\n"), std::nullopt);
  // The limit counts characters: the mixed text below has 181 and keeps 180, which take 179 + 3 =
  // 182 bytes.
  const std::string long_line(200, 'x');
  EXPECT_EQ(first_meaningful_line(long_line)->size(), 180u);
  // Characters, not bytes.
  EXPECT_EQ(first_meaningful_line(std::string(179, 'y') + "中文"), std::string(179, 'y') + "中");
}

// ---- an app's client -----------------------------------------------------------------------------

struct StartCase {
  std::string subdomain;
  std::string error;  // empty: connected
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.subdomain; }

class AppClientStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(AppClientStart, ConnectsOnlyOnTheSuccessLine) {
  const auto& c = GetParam();
  testing::TempDir dir;
  auto settings = stand_in_settings();
  // The silent case uses up this whole wait, so the limit also sets how long that case takes.
  settings.connect_wait = 4000ms;
  auto started = start_app_frpc_client(settings, system_clock(), dir.path(), "app_0123", c.subdomain, 5173);
  if (c.error.empty()) {
    ASSERT_OK(started);
    EXPECT_EQ(started->subdomain, c.subdomain);
    const pid_t pid = started->client->pid();
    // Exactly one child is expected: the client itself, with no helper process left over from
    // starting it.
    EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{pid});
    EXPECT_FALSE(started->client->poll());
    EXPECT_OK(stop_app_frpc_client(*started));
    EXPECT_EQ(started->client, nullptr);
    // The first stop clears the pointer, and stopping an entry without a client is a success, so
    // callers may stop twice.
    EXPECT_OK(stop_app_frpc_client(*started));
  } else {
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, c.error);
  }
  EXPECT_TRUE(children_of_this_process().empty());
  // The configuration stays for the next start and holds the app's port.
  const std::string config = testing::read_file(dir / "configs/app_0123.toml");
  EXPECT_NE(config.find("localPort = 5173\n"), std::string::npos);
  EXPECT_EQ(mode_of(dir / "configs/app_0123.toml"), 0600u);
}

// A conflict outranks an exit: `takenexit-blue` reports the taken address although its client has
// ended. `crash-blue` and `exitquiet-blue` give the same text because a start reports only the
// exit status, not what the client printed. Silence is a failure here, unlike in the trial.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AppClientStart,
    ::testing::Values(StartCase{"blue", ""}, StartCase{"slow-blue", ""},
                      StartCase{"taken-blue", "公网二级域名 https://taken-blue.tunnel.example 已被占用，请更换后再保存。"},
                      StartCase{"takenexit-blue",
                                "公网二级域名 https://takenexit-blue.tunnel.example 已被占用，请更换后再保存。"},
                      StartCase{"crash-blue", "公网访问客户端启动后退出，状态码：1。"},
                      StartCase{"exitquiet-blue", "公网访问客户端启动后退出，状态码：1。"},
                      StartCase{"mute-blue", std::string(kAppTunnelNotConnected)}),
    [](const auto& param_info) { return name_of(param_info.param.subdomain); });

TEST(AppClient, AClientKilledFromOutsideIsStillReapedOnStop) {
  testing::TempDir dir;
  auto started = start_app_frpc_client(stand_in_settings(), system_clock(), dir.path(), "app_1", "blue", 1);
  ASSERT_OK(started);
  ::kill(started->client->pid(), SIGKILL);
  // The killed child stays a zombie until someone waits for it, so stopping still has to collect
  // it and must not treat an already dead client as an error.
  EXPECT_OK(stop_app_frpc_client(*started));
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST(AppClient, DestroyingAClientReapsIt) {
  testing::TempDir dir;
  {
    auto started = start_app_frpc_client(stand_in_settings(), system_clock(), dir.path(), "app_1", "blue", 1);
    ASSERT_OK(started);
  }
  // Nothing called stop; leaving the inner scope destroyed the client, and its destructor did the
  // killing and reaping.
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST(AppClient, NoExecutableAnywhereAndNothingToDownload) {
  testing::TempDir dir;
  FrpSettings settings = stand_in_settings();
  // Without the override no place holds a client, and the settings name no archive location. The
  // start therefore tries to install and reports the failed download, not the missing client.
  settings.frpc_path_override.reset();
  auto started = start_app_frpc_client(settings, system_clock(), dir / "frpc", "app_1", "blue", 1);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, kDownloadFailed);
}

// The apps' clients by id, in an application whose data folder is a temporary one.
struct AppsWithTunnels {
  // Members are destroyed in reverse order, so `tunnels` goes first and ends its clients while the
  // application and the temporary folder still exist. Keep `dir` first and `tunnels` last.
  testing::TempDir dir;
  std::optional<framework::App> app;
  framework::AppHandle handle;
  AppTunnelClients tunnels{stand_in_settings()};
  AppsWithTunnels() {
    framework::AppBuilder builder(std::make_unique<framework::HeadlessBackend>(dir.path()));
    framework::AppContext ctx;
    ctx.identifier = "test";
    app.emplace(std::move(*builder.build(ctx)));
    handle = app->handle();
  }
  std::optional<pid_t> pid_of(const std::string& id) {
    // The first dereference unwraps the lock result and the second reaches the map. A poisoned map
    // gives no guard to unwrap, so do not call this after `poison()`.
    auto lock = tunnels.clients.lock();
    auto it = (**lock).find(id);
    if (it == (**lock).end()) return std::nullopt;
    return it->second.client->pid();
  }
};

TEST(AppTunnelClients, OneClientPerAppAndSubdomain) {
  AppsWithTunnels t;
  EXPECT_EQ(t.tunnels.start(t.handle, "app_a", std::nullopt, 1).value(), false);
  EXPECT_TRUE(children_of_this_process().empty());

  ASSERT_EQ(t.tunnels.start(t.handle, "app_a", "blue", 4000).value(), true);
  const auto first = t.pid_of("app_a");
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(t.dir / "frpc/configs/app_a.toml"));
  // The same subdomain again: the recorded client counts, even once it has died.
  ::kill(*first, SIGKILL);
  ASSERT_EQ(t.tunnels.start(t.handle, "app_a", "blue", 4000).value(), true);
  // The same pid shows that the dead client's entry was kept and no new one was started, although
  // the call returned true.
  EXPECT_EQ(t.pid_of("app_a"), first);
  // Another subdomain replaces it; the old client is reaped.
  ASSERT_EQ(t.tunnels.start(t.handle, "app_a", "green", 4000).value(), true);
  const auto second = t.pid_of("app_a");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  ASSERT_EQ(t.tunnels.start(t.handle, "app_b", "red", 4001).value(), true);
  // The two are the `green` client of `app_a` and the `red` one of `app_b`; the replaced `blue`
  // client no longer counts.
  EXPECT_EQ(children_of_this_process().size(), 2u);
  // No subdomain leaves a running client alone.
  EXPECT_EQ(t.tunnels.start(t.handle, "app_b", std::nullopt, 4001).value(), false);
  EXPECT_TRUE(t.pid_of("app_b"));

  EXPECT_OK(t.tunnels.stop("app_a"));
  // Stopping an app that has no entry succeeds, so the apps' runtime need not track whether a
  // tunnel was ever started.
  EXPECT_OK(t.tunnels.stop("app_a"));
  EXPECT_FALSE(t.pid_of("app_a"));
  EXPECT_EQ(children_of_this_process().size(), 1u);
  EXPECT_OK(t.tunnels.stop_all());
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST(AppTunnelClients, AFailedStartKeepsNothingAndThePoisonedMapRefuses) {
  AppsWithTunnels t;
  auto r = t.tunnels.start(t.handle, "app_a", "crash-blue", 4000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "公网访问客户端启动后退出，状态码：1。");
  EXPECT_FALSE(t.pid_of("app_a"));
  // The trial runs a client of its own and records nothing in the map, so it works without a
  // started app.
  EXPECT_OK(t.tunnels.ensure_available(t.handle, "blue"));
  EXPECT_EQ(t.tunnels.ensure_available(t.handle, "taken-blue").error().text,
            "公网二级域名 https://taken-blue.tunnel.example 已被占用，请更换后再保存。");
  EXPECT_EQ(t.tunnels.public_url("blue"), "https://blue.tunnel.example");
  // Without a base domain there is no public address, rather than one that ends in a dot.
  EXPECT_EQ(AppTunnelClients(FrpSettings{}).public_url("blue"), "");
  // Both calls must fail on the lock itself. The empty child list at the end shows that the
  // refused start launched nothing.
  t.tunnels.clients.poison();
  EXPECT_EQ(t.tunnels.start(t.handle, "app_a", "blue", 4000).error().text, kAppTunnelsLockPoisoned);
  EXPECT_EQ(t.tunnels.stop("app_a").error().text, kAppTunnelsLockPoisoned);
  EXPECT_TRUE(children_of_this_process().empty());
}

// ---- the availability trial --------------------------------------------------------------------

class Trial : public ::testing::TestWithParam<StartCase> {};

TEST_P(Trial, Outcome) {
  const auto& c = GetParam();
  testing::TempDir dir;
  // Long enough for a loaded machine to start the stand-in and see it end.
  FrpSettings settings = stand_in_settings();
  // A client that keeps running uses up this whole time, while one that ends or reports a conflict
  // can be judged earlier.
  settings.trial_wait = 3000ms;
  auto r = ensure_remote_public_subdomain_available(settings, system_clock(), dir.path(), c.subdomain);
  if (c.error.empty()) {
    EXPECT_OK(r);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
  EXPECT_TRUE(children_of_this_process().empty());
  // The trial's configuration is gone once it has been decided.
  EXPECT_TRUE(files_in(dir / "configs").empty());
}

// The trial looks only for an objection, so `mute-blue` passes here although a real start would
// fail. When the client exits, its first meaningful line is quoted, as for `crash-blue`;
// `exitquiet-blue` prints nothing usable, so the exit status is given instead.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Trial,
    ::testing::Values(
        StartCase{"blue", ""}, StartCase{"mute-blue", ""},
        StartCase{"taken-blue", "公网二级域名 https://taken-blue.tunnel.example 已被占用，请更换后再保存。"},
        StartCase{"takenexit-blue", "公网二级域名 https://takenexit-blue.tunnel.example 已被占用，请更换后再保存。"},
        StartCase{"exitquiet-blue", "检测公网二级域名可用性失败：frpc 退出状态码 1。"},
        StartCase{"crash-blue",
                  "检测公网二级域名可用性失败：2026-01-01 00:00:00.000 [E] login to server failed: dial tcp: "
                  "connection refused。"}),
    [](const auto& param_info) { return name_of(param_info.param.subdomain); });

TEST(TrialRun, WithoutSubdomainRunsNothingAndWithoutClientFails) {
  testing::TempDir dir;
  EXPECT_OK(ensure_remote_public_subdomain_available(stand_in_settings(), system_clock(), dir.path(), std::nullopt));
  // Without a subdomain the trial returns before writing anything, so not even the `configs`
  // folder appears.
  EXPECT_FALSE(fs::exists(dir / "configs"));
  FrpSettings settings = stand_in_settings();
  settings.frpc_path_override.reset();
  // The same settings make a start report a failed download; the trial reports the missing client
  // and tells the user how to supply one.
  auto r = ensure_remote_public_subdomain_available(settings, system_clock(), dir.path(), "blue");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "检测公网二级域名可用性失败：本机缺少公网访问客户端 frpc。请安装内置 frpc 的新版 Tidewell，或配置 "
            "TARVIK_FRPC_PATH 后重试。");
}

// ---- installation from an HTTPS archive server -------------------------------------------------

// A one-thread HTTPS server on a port the system picks, with a self-signed certificate for
// 127.0.0.1, answering GET /frpc.tar.gz with the archive and /redirect with a move to plain http.
class HttpsArchiveServer {
 public:
  HttpsArchiveServer(const fs::path& dir, std::string archive) : archive_(std::move(archive)) {
    cert_ = dir / "cert.pem";
    const fs::path key = dir / "key.pem";
    process::SpawnOptions gen;
    gen.program = "/usr/bin/openssl";
    // `-nodes` leaves the key unencrypted, so nothing prompts for a passphrase. The alternative
    // name must list the IP address, because a client connecting to an address checks it there and
    // not in the common name.
    gen.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                key.string(), "-out", cert_.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                "subjectAltName=IP:127.0.0.1"};
    process::RunOptions limit;
    limit.time_limit = std::chrono::milliseconds(30000);
    auto made = process::run(gen, limit);
    if (!made || !made->status.success()) {
      ADD_FAILURE() << "openssl req failed";
      // Leaving here keeps the context null, the socket unset and the thread unstarted. The
      // destructor copes with that: it joins only a joinable thread, and `SSL_CTX_free` accepts
      // null.
      return;
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "certificate not loaded";
    }
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, so `bind` picks a free one; `getsockname` then overwrites `addr` with
    // the real port, which is read after it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen failed";
    }
    port_ = ntohs(addr.sin_port);
    // Started last, since the thread uses the context and the listening socket. A client
    // connecting before the first accept simply waits in the listen queue.
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpsArchiveServer() {
    // The order matters: the flag is set, the shutdown wakes a blocked accept, and the join waits
    // for the thread. Only then are the socket and the context released, because the thread uses
    // both until it ends.
    stopping_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    fd_.reset();
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const fs::path& cert() const { return cert_; }
  std::vector<std::string> requests() const {
    // Returns a copy made under the lock, as the server thread may append at the same time.
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) {
        // An interrupted accept is retried. Any other failure ends the loop, which is also how the
        // destructor's shutdown stops a thread waiting here.
        if (errno == EINTR) continue;
        return;
      }
      // Five seconds bound each socket read and write, so a stalled client cannot hold this single
      // thread, and the join in the destructor, forever.
      timeval tv{5, 0};
      ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c.get());
      // Requests are recorded only after a completed handshake, so a client that rejects the
      // certificate leaves no trace in the list.
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_free(ssl);
      c.reset();
    }
  }
  void answer(SSL* ssl) {
    std::string request;
    char buf[2048];
    // A request may arrive in pieces, so reading goes on until the blank line that ends the
    // headers. The 16384-byte bound stops a request that never ends.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // For `GET /frpc.tar.gz HTTP/1.1` the spaces are at 3 and 16, so the path is the 12 characters
    // from position 4.
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    const std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    {
      std::lock_guard<std::mutex> g(lock_);
      // Recorded before the response is sent, so by the time a download has finished its request
      // is already in the list.
      requests_.push_back(path);
    }
    std::string response;
    if (path == "/frpc.tar.gz") {
      response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive_.size()) +
                 "\r\nConnection: close\r\n\r\n" + archive_;
    } else if (path == "/redirect") {
      response = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port_) +
                 "/frpc.tar.gz\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    // Each round drops what was written, so the loop is right whether a write takes the whole
    // response or only a part.
    std::string_view rest = response;
    while (!rest.empty()) {
      const int n = SSL_write(ssl, rest.data(), static_cast<int>(rest.size()));
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Sends the TLS close notice, so the client sees an orderly end and not a cut connection.
    SSL_shutdown(ssl);
  }

  std::string archive_;
  fs::path cert_;
  SSL_CTX* ctx_ = nullptr;
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Guards `requests_` alone; it is mutable so that the const accessor can take it.
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
};

// The release archive as the tunnel's publisher lays it out, holding the stand-in as its client.
std::string release_archive(const fs::path& dir) {
  const fs::path staging = dir / "staging";
  const fs::path release = staging / std::string(kFrpcRelease);
  fs::create_directories(release);
  // `copy_file` carries the permissions over and tar stores them, so the unpacked client is still
  // executable.
  fs::copy_file(FAKE_FRPC, release / "frpc");
  process::SpawnOptions pack;
  pack.program = "/usr/bin/tar";
  // `-C` makes entry names start at the release folder and not at the temporary path, so unpacking
  // in the client folder gives `<release>/frpc` there.
  pack.args = {"-czf", (dir / "release.tar.gz").string(), "-C", staging.string(), std::string(kFrpcRelease)};
  process::RunOptions limit;
  limit.time_limit = std::chrono::milliseconds(30000);
  auto packed = process::run(pack, limit);
  EXPECT_TRUE(packed && packed->status.success());
  return testing::read_file(dir / "release.tar.gz");
}

struct Installation : ::testing::Test {
  // The initializers run in declaration order and build on each other: the archive needs the
  // folder, the server needs both, and the settings need the server's port and certificate and the
  // archive's digest. Reordering these members would read unconstructed ones.
  testing::TempDir dir;
  std::string archive = release_archive(dir.path());
  HttpsArchiveServer server{dir.path(), archive};
  fs::path frpc_dir = dir / "data/frpc";
  FrpSettings settings = [this] {
    FrpSettings s = stand_in_settings();
    s.frpc_path_override.reset();
    s.archive_url = server.url("/frpc.tar.gz");
    s.archive_sha256 = crypto::sha256_hex(archive);
    // The certificate is self-signed, so curl accepts the server only when told to trust this very
    // file.
    s.curl_extra_args = {"--cacert", server.cert().string()};
    return s;
  }();
  fs::path installed() const { return frpc_dir / std::string(kFrpcRelease) / "frpc"; }
  fs::path archive_path() const { return frpc_dir / (std::string(kFrpcRelease) + ".tar.gz"); }
};

TEST_F(Installation, DownloadsChecksAndUnpacksOnce) {
  auto path = resolve_frpc_binary(settings, frpc_dir);
  ASSERT_OK(path);
  EXPECT_EQ(*path, installed());
  EXPECT_EQ(testing::read_file(archive_path()), archive);
  // Installed once; later starts find it without asking the server again.
  auto started = start_app_frpc_client(settings, system_clock(), frpc_dir, "app_1", "blue", 8080);
  ASSERT_OK(started);
  EXPECT_OK(stop_app_frpc_client(*started));
  // One request for two lookups: the start found the installed client before any download was
  // considered.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/frpc.tar.gz"});
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST_F(Installation, RefusedDownloadsUnpackNothing) {
  struct Case {
    const char* what;
    std::function<void(FrpSettings&)> change;
    // The paths the server must have seen for this case. An empty list means the download was
    // refused before a request was sent; the redirect case lists only its first hop, as the move
    // to plain http is not followed.
    std::vector<std::string> requests;
  };
  const std::string right_digest = settings.archive_sha256;
  const std::vector<Case> cases{
      {"wrong digest", [](FrpSettings& s) { s.archive_sha256 = std::string(64, '0'); }, {"/frpc.tar.gz"}},
      {"no digest", [](FrpSettings& s) { s.archive_sha256.clear(); }, {}},
      {"plain http", [this](FrpSettings& s) { s.archive_url = "http" + server.url("/frpc.tar.gz").substr(5); }, {}},
      {"redirect to http", [this](FrpSettings& s) { s.archive_url = server.url("/redirect"); }, {"/redirect"}},
      {"untrusted certificate", [](FrpSettings& s) { s.curl_extra_args.clear(); }, {}},
      {"missing archive", [this](FrpSettings& s) { s.archive_url = server.url("/nothing"); }, {"/nothing"}},
  };
  // The server's list grows across the cases, so each case compares only the entries added since
  // the previous one.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    FrpSettings s = settings;
    s.archive_sha256 = right_digest;
    c.change(s);
    auto r = resolve_frpc_binary(s, frpc_dir);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, kDownloadFailed) << c.what;
    EXPECT_FALSE(fs::exists(frpc_dir / std::string(kFrpcRelease))) << c.what;
    // All cases share one client folder, so a rejected archive left behind would show here and
    // could also mislead the next case.
    EXPECT_FALSE(fs::exists(archive_path())) << c.what;
    auto requests = server.requests();
    // A refused certificate ends the handshake before any request.
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(seen), requests.end()),
              c.requests)
        << c.what;
    seen = requests.size();
  }
  EXPECT_TRUE(children_of_this_process().empty());
}

}  // namespace
}  // namespace tw::frp_tunnel
