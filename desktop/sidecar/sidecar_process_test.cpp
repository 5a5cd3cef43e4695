// The real tidewell-ai-sidecar started, fed, watched and stopped by `RuntimeSidecar` on ports of
// the test's choosing, with real lsof and ps, and real leftovers and foreign listeners on the port.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "desktop/sidecar/sidecar_test_support.hpp"

namespace tw::sidecar {
namespace {

using testing::group_members;
using testing::SidecarApp;

// The bootstrap frame and the control-secret peer both hand out this one value, so a child started
// with it accepts a later reload. Sixty-four equal letters are also easy to search for in a log,
// where they must not turn up.
const std::string kSecret(64, 'Q');

// Symlinks and dot parts are resolved, so the result can be compared for equality with the path
// that find_sidecar_executable returns.
fs::path sidecar_binary() { return fs::weakly_canonical(TIDEWELL_SIDECAR_BINARY); }

// Product settings with just the two ports replaced. A second call reserves different ports, so a
// test makes its settings once and reads the ports back from the application.
SidecarSettings test_settings() {
  SidecarSettings s = product_sidecar_settings();
  s.port = tw::testing::reserve_port();
  s.relay_port = tw::testing::reserve_port();
  return s;
}

SidecarPeers running_rpc(const fs::path& socket_path) {
  SidecarPeers peers;
  // The socket path is captured by value because the peers outlive this function and its argument.
  peers.private_rpc_bootstrap = [socket_path](const framework::AppHandle&) {
    return PrivateRpcBootstrap{socket_path.string(), kSecret};
  };
  peers.control_secret = [](const framework::AppHandle&) { return kSecret; };
  return peers;
}

// An application whose RPC server "runs": the sidecar only needs its address and secret.
struct RunningApp : SidecarApp {
  // The adjustment is applied while the base class's arguments are being built, so SidecarApp
  // receives peers that are already final. That is also why make_peers is static: no object exists
  // yet when it runs.
  explicit RunningApp(SidecarSettings s = test_settings(), std::function<void(SidecarPeers&)> adjust = {})
      : SidecarApp(std::move(s), make_peers(adjust)) {}
  static SidecarPeers make_peers(const std::function<void(SidecarPeers&)>& adjust) {
    // This path is absolute, unlike the "relative.sock" of a later test, which makes the child
    // exit. Nothing in these tests listens on it.
    SidecarPeers p = running_rpc(fs::temp_directory_path() / "tidewell-test-none.sock");
    // An empty std::function would throw when called, so it is skipped. Running after the defaults
    // lets an adjustment replace a peer or set it to null.
    if (adjust) adjust(p);
    return p;
  }
  std::uint16_t port() const { return sidecar->settings().port; }
};

http::Response get(std::uint16_t port, const std::string& target) {
  http::Request r;
  r.host = "127.0.0.1";
  r.port = port;
  r.target = target;
  http::Options o;
  o.total_timeout = std::chrono::seconds(5);
  auto answer = http::fetch(r, o);
  // A failed fetch comes back as a default-constructed response instead of an error, so a poll can
  // call this before the server listens and just try again.
  if (!answer) return {};
  return *answer;
}

// ---- start, frame, environment, stop ----------------------------------------------------------

TEST(RuntimeSidecarStart, StartsTheSidecarBesideUsAndStopsItsWholeGroup) {
  RunningApp app;
  auto started = app.sidecar->start(app.handle, "[]");
  ASSERT_OK(started);
  EXPECT_EQ(*started, "");
  EXPECT_EQ(find_sidecar_executable(app.sidecar->settings()).value(), sidecar_binary());

  const pid_t pid = app.sidecar->managed_pid().value();
  // The child leads its own process group, so its pid is also the group id. The group_members(pid)
  // check after the stop depends on that.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(get(app.port(), "/health").body, R"({"ok":true,"name":"tidewell-ai-api"})");
  // The relay port came through the environment.
  EXPECT_EQ(get(*app.sidecar->settings().relay_port, "/health").status, 200u);
  // Its own log names the port it was given: it read the frame and its settings.
  const auto paths = app.paths();
  const std::string log = tw::testing::read_file(paths.log_file);
  EXPECT_NE(log.find("\"sidecar_starting\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"port\":" + std::to_string(app.port())), std::string::npos) << log;
  EXPECT_TRUE(fs::is_directory(paths.data_dir));
  EXPECT_EQ(log.find(kSecret), std::string::npos);

  // A second start while a child is managed is an error and not a silent success, and it must
  // leave the first child in place: the pid stays the same.
  auto again = app.sidecar->start(app.handle, "[]");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "sidecar 已由当前 App 生命周期管理，禁止重复启动");
  EXPECT_EQ(app.sidecar->managed_pid(), pid);
  EXPECT_EQ(app.sidecar->refresh_access_token().value(), "");

  ASSERT_OK(app.sidecar->shutdown());
  // The pid saved before the stop is used here, because managed_pid is empty once shutdown has
  // succeeded.
  EXPECT_TRUE(group_members(pid).empty());
  EXPECT_FALSE(app.sidecar->managed_pid().has_value());
  EXPECT_OK(ensure_port_available(app.sidecar->settings()));
  // The copy of its standard output holds what it printed up to its stop.
  const std::string copied = tw::testing::read_file(paths.process_log);
  EXPECT_NE(copied.find("\"sidecar_stopped\""), std::string::npos) << copied;
  // Stopping twice is allowed: with no child left, shutdown still succeeds.
  EXPECT_OK(app.sidecar->shutdown());
}

// Permission bits of the path itself, since lstat does not follow a symlink. The mask drops the
// file type and keeps the setuid, setgid and sticky bits: a directory with st_mode 040700 gives
// 0700, while one with the sticky bit gives 01700 and fails the comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Of our secrets the child gets the development token settings it reads, never the tunnel's
// token; its folders and our copy of its output are the user's alone; and the voice input sees it
// as our own running child exactly while it is managed.
TEST(RuntimeSidecarStart, TheChildGetsOnlyTheSecretsItReadsAndItsFilesAreTheUsers) {
  // The three variables are set in this process before the start, so the child would inherit them
  // unless the start filters its environment.
  tw::testing::ScopedEnv tunnel("TARVIK_FRP_AUTH_TOKEN", "frp-token-of-the-user");
  tw::testing::ScopedEnv flag("TARVIK_ENABLE_DEV_BEARER_TOKEN", "1");
  tw::testing::ScopedEnv dev("TARVIK_DEV_ACCESS_TOKEN", std::string(40, 'D'));
  RunningApp app;
  // The folder is deliberately opened to others first, so finding 0700 later shows that the start
  // tightens a folder that already exists.
  fs::permissions(app.dir.path(), fs::perms(0755));
  ASSERT_OK(app.sidecar->start(app.handle, "[]"));
  const pid_t pid = app.sidecar->managed_pid().value();
  EXPECT_EQ(app.sidecar->running_child_pid(), pid);
  EXPECT_TRUE(port_listener_is("/proc", app.port(), pid).value());

  // The kernel shows the environment as the child received it at exec, with entries separated by
  // NUL bytes.
  const std::string raw = tw::testing::read_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> env;
  // With "A=1\0B=2\0" the first pass takes 0 to 3 and moves to 4, the second takes 4 to 7 and
  // moves to 8, which is the size, so the loop ends. If the last entry has no NUL, substr takes
  // the rest and the position jumps to the end.
  for (std::size_t at = 0; at < raw.size();) {
    const auto end = raw.find('\0', at);
    env.push_back(raw.substr(at, end - at));
    at = end == std::string::npos ? raw.size() : end + 1;
  }
  const auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("TARVIK_DEV_ACCESS_TOKEN=" + std::string(40, 'D')));
  EXPECT_TRUE(has("TARVIK_ENABLE_DEV_BEARER_TOKEN=1"));
  // The variable's name is matched, not its value, so passing it on empty or with another token
  // would fail too.
  for (const auto& entry : env) EXPECT_FALSE(entry.starts_with("TARVIK_FRP_AUTH_TOKEN=")) << entry;

  const auto paths = app.paths();
  for (const fs::path& folder : {app.dir.path(), paths.data_dir.parent_path(), paths.data_dir, paths.logs_dir}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(paths.process_log), 0600u);

  ASSERT_OK(app.sidecar->shutdown());
  EXPECT_FALSE(app.sidecar->running_child_pid().has_value());
}

TEST(RuntimeSidecarStart, ASecondStartAfterAStopBeginsWithAnEmptyProcessLog) {
  RunningApp app;
  ASSERT_OK(app.sidecar->start(app.handle, "[]"));
  ASSERT_OK(app.sidecar->shutdown());
  const auto paths = app.paths();
  // Both files get known content after the stop, so whatever the second start leaves of them can
  // be recognised. The marker must be gone from the log, and the backup must not exist, which
  // rules out the old log having been moved there.
  tw::testing::write_file(paths.process_log, "marker of the first run\n");
  tw::testing::write_file(process_log_backup_path(paths.process_log), "old backup");
  ASSERT_OK(app.sidecar->start(app.handle, "[]"));
  EXPECT_FALSE(fs::exists(process_log_backup_path(paths.process_log)));
  EXPECT_EQ(tw::testing::read_file(paths.process_log).find("marker"), std::string::npos);
  ASSERT_OK(app.sidecar->shutdown());
}

TEST(RuntimeSidecarStart, FailuresBeforeAChildExists) {
  struct Case {
    std::string name;
    std::function<void(SidecarPeers&)> adjust;
    std::string catalog;
    std::string error_prefix;
  };
  // The first case fails on a missing peer with a valid catalog, the second on the catalog with
  // working peers. Its empty adjustment is skipped by make_peers.
  const std::vector<Case> cases = {
      {"no RPC server", [](SidecarPeers& p) { p.private_rpc_bootstrap = nullptr; }, "[]",
       "私有 RPC 尚未启动，无法启动 sidecar"},
      {"catalog not JSON", {}, "[{", "解析 sidecar 模型注册表失败："},
  };
  for (const auto& c : cases) {
    RunningApp app(test_settings(), c.adjust);
    auto r = app.sidecar->start(app.handle, c.catalog);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Only the fixed beginning is compared, because the parser's own description may follow it.
    EXPECT_TRUE(r.error().text.starts_with(c.error_prefix)) << r.error().text;
    EXPECT_FALSE(app.sidecar->managed_pid().has_value());
    // Nothing was spawned: the prepared copy of its output stays empty.
    EXPECT_EQ(fs::file_size(app.paths().process_log), 0u) << c.name;
  }
}

TEST(RuntimeSidecarStart, AChildThatRejectsItsFrameIsReapedAndBothLogsNamed) {
  RunningApp app(test_settings(), [](SidecarPeers& p) {
    // The start itself lets the relative path through into the frame. The child is what refuses
    // it, by exiting with code 1 before it becomes healthy.
    p.private_rpc_bootstrap = [](const framework::AppHandle&) { return PrivateRpcBootstrap{"relative.sock", kSecret}; };
  });
  auto r = app.sidecar->start(app.handle, "[]");
  ASSERT_FALSE(r.has_value());
  const auto paths = app.paths();
  EXPECT_EQ(r.error().text, "sidecar 在健康检查通过前已退出（退出码 1）；sidecar 进程组已回收，兜底日志已落盘；业务日志：" +
                                paths.log_file.string() + "；启动兜底日志：" + paths.process_log.string());
  EXPECT_FALSE(app.sidecar->managed_pid().has_value());
  // What it said before its own log existed is in our copy only.
  EXPECT_NE(tw::testing::read_file(paths.process_log).find("sidecar_start_failed"), std::string::npos);
}

// ---- the catalog reload -----------------------------------------------------------------------

TEST(RuntimeSidecarReload, OurRunningChildTakesTheCatalogWithTheSecret) {
  RunningApp app;
  ASSERT_OK(app.sidecar->start(app.handle, "[]"));
  // The accepted reload comes first: it shows that address and secret are right, so the 422 below
  // is about the catalog's content.
  EXPECT_OK(reload_sidecar_model_catalog(app.handle, "[]"));
  // A catalog the sidecar refuses: its status and the start of its answer, the old catalog kept.
  auto r = reload_sidecar_model_catalog(app.handle, R"([{"id":"only-an-id"}])");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("sidecar 模型目录热更新失败：422；{\"error\":{\"code\":\"VALIDATION_ERROR\""))
      << r.error().text;
  ASSERT_OK(app.sidecar->shutdown());
}

// ---- the port ---------------------------------------------------------------------------------

process::Child start_leftover(const SidecarSettings& s, const fs::path& dir) {
  // The sidecar is spawned directly, without RuntimeSidecar, so no application manages it. It runs
  // the same binary on the same port, as if an earlier run had left it behind.
  process::SpawnOptions o;
  o.program = sidecar_binary().string();
  o.env_set = sidecar_environment(s, sidecar_paths(dir));
  o.env_set.erase("TARVIK_SIDECAR_RELAY_PORT");
  o.in = process::Stdio::pipe;
  o.out = o.err = process::Stdio::null;
  // A group of its own keeps a signal sent to the leftover's group away from the test process.
  o.new_process_group = true;
  // These folders are made by hand because the start that prepares them for a managed child is
  // bypassed here.
  fs::create_directories(dir / "sidecar" / "data");
  fs::create_directories(dir / "sidecar" / "logs");
  auto child = process::spawn(o);
  EXPECT_TRUE(child.has_value());
  auto frame = build_model_catalog_bootstrap("[]", PrivateRpcBootstrap{"/tmp/leftover.sock", kSecret});
  // The child reads its frame from standard input. Releasing the pipe end hands it to the writer,
  // which closes it after the frame.
  EXPECT_TRUE(write_and_close_bootstrap(child->release_stdin(), *frame).has_value());
  return std::move(*child);
}

// The port's holders found by lsof, and without it from /proc.
class RuntimeSidecarPort : public ::testing::TestWithParam<bool> {
 protected:
  static SidecarSettings settings() {
    SidecarSettings s = test_settings();
    // Clearing the program selects the /proc search. With the parameter true, the product's lsof
    // setting stays as it is.
    if (!GetParam()) s.lsof_program.reset();
    return s;
  }
};

TEST_P(RuntimeSidecarPort, ALeftoverOfThisInstallationIsStoppedAndReplaced) {
  RunningApp app(settings());
  tw::testing::TempDir earlier;
  // The leftover uses a different folder from the application, so it cannot be recognised by a
  // shared data directory.
  auto leftover = start_leftover(app.sidecar->settings(), earlier.path());
  // The leftover must be answering before the start. Otherwise the port could still be free, and
  // the start would not meet a holder at all.
  ASSERT_TRUE(poll_until(system_clock(), system_clock().now() + std::chrono::seconds(30),
                         std::chrono::milliseconds(50),
                         [&] { return get(app.port(), "/health").status == 200; }) == PollOutcome::done);

  ASSERT_OK(app.sidecar->start(app.handle, "[]"));
  // The leftover is a child of this process, so its exit status is collected here through its own
  // handle.
  const auto ended = leftover.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  // It stopped on TERM: its own stop steps ran.
  EXPECT_TRUE(ended->success()) << describe_exit(*ended);
  EXPECT_NE(app.sidecar->managed_pid().value(), leftover.pid());
  EXPECT_EQ(get(app.port(), "/health").status, 200u);
  ASSERT_OK(app.sidecar->shutdown());
}

TEST_P(RuntimeSidecarPort, AForeignListenerIsLeftRunningAndTheStartFails) {
  RunningApp app(settings());
  // A listener whose command line names our sidecar: only its executable tells it apart.
  auto foreign = tw::testing::spawn_named_port_listener(app.port(), sidecar_binary());
  ASSERT_OK(foreign);

  // The start must fail without touching the holder. The message is checked at its fixed beginning
  // and end, and the description of the holder between them is left open.
  auto r = app.sidecar->start(app.handle, "[]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.substr(0, ("sidecar 固定端口 " + std::to_string(app.port()) + " 已被占用：").size()),
            "sidecar 固定端口 " + std::to_string(app.port()) + " 已被占用：");
  EXPECT_TRUE(r.error().text.ends_with("。应用不会终止占用进程，也不会改用其它端口")) << r.error().text;
  EXPECT_FALSE(app.sidecar->managed_pid().has_value());
  // An empty try_wait means that the process has not ended.
  EXPECT_FALSE(foreign->try_wait().has_value()) << "the foreign listener was stopped";
  foreign->signal(SIGKILL);
  const auto ended = foreign->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL) << "it had received another signal before";
}

// Bool() yields false and true, and the name function turns them into the suffixes "proc" and
// "lsof".
INSTANTIATE_TEST_SUITE_P(Holders, RuntimeSidecarPort, ::testing::Bool(),
                         [](const auto& row) { return row.param ? std::string("lsof") : std::string("proc"); });

// ---- the group and the liveness check ---------------------------------------------------------

// A leader that ignores TERM with a member that ignores it too; orphans come back to this test
// process, which reaps the member by its pid.
TEST(SidecarProcessGroup, KillsEveryMemberThatIgnoresTerm) {
  // Without this, the member orphaned by the leader's death would go to another reaper, and
  // waitpid on it here would fail. The setting lasts for the rest of this test process.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  tw::testing::TempDir dir;
  const auto member_file = dir / "member";
  process::SpawnOptions o;
  o.program = "/usr/bin/perl";
  // TERM is ignored before the fork, so the member inherits that. The leader then writes the
  // member's pid to the file named by its argument, and both sleep.
  o.args = {"-e",
            "$SIG{TERM} = 'IGNORE'; my $m = fork(); if ($m == 0) { sleep 60; exit 0 }"
            " open(my $f, '>', $ARGV[0]) or die; print $f $m; close $f; sleep 60;",
            member_file.string()};
  o.out = o.err = process::Stdio::null;
  o.new_process_group = true;
  auto leader = process::spawn(o);
  ASSERT_OK(leader);
  // Opening creates the file before the pid is flushed into it, so the poll waits for content and
  // not just for existence.
  ASSERT_TRUE(poll_until(system_clock(), system_clock().now() + std::chrono::seconds(20),
                         std::chrono::milliseconds(20),
                         [&] { return fs::exists(member_file) && fs::file_size(member_file) > 0; }) == PollOutcome::done);
  const pid_t member = std::stoi(tw::testing::read_file(member_file));
  std::atomic<bool> reaped{false};
  // The reaper has to run alongside the termination. A killed member stays a zombie in the group
  // until it is waited for, so the group would still seem to exist. The loop is limited to 2000
  // rounds of 5 ms, about 10 seconds, so the join cannot hang.
  std::thread reaper([&] {
    for (int i = 0; i < 2000 && !reaped; ++i) {
      // While the leader lives, the member is not our child and waitpid returns -1. The loop just
      // tries again until the orphan has been handed over and has ended.
      if (::waitpid(member, nullptr, WNOHANG) == member) reaped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  SidecarSettings s;
  // Neither process reacts to TERM, so a short grace keeps the test quick.
  s.group_grace = std::chrono::milliseconds(300);
  ASSERT_OK(terminate_sidecar_process_group(*leader, leader->pid(), s));
  reaper.join();
  EXPECT_TRUE(reaped);
  // KILL as the recorded signal shows that TERM did not end the leader.
  EXPECT_EQ(leader->status().value().signal, SIGKILL);
  EXPECT_TRUE(group_members(leader->pid()).empty());
  EXPECT_FALSE(sidecar_process_group_exists(leader->pid()).value());
}

TEST(SidecarProcessGroup, NeverSignalsGroupZeroOrOne) {
  process::Child none;
  // For kill(), a target of 0 means the caller's own group and -1 means every process it may
  // signal, so negating group 0 or 1 would reach far beyond a sidecar. The handle holds no
  // process, so the refusal has to come from the number itself.
  for (const pid_t group : {0, 1, -5}) {
    auto r = terminate_sidecar_process_group(none, group, SidecarSettings{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "sidecar 进程组 ID 无效：" + std::to_string(group));
  }
}

TEST(RuntimeSidecarLiveness, ACrashedChildIsReapedAndNoLongerManaged) {
  RunningApp app;
  ASSERT_OK(app.sidecar->start(app.handle, "[]"));
  const pid_t pid = app.sidecar->managed_pid().value();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Running until the kernel reports the exit, which waits for every thread of it to end.
  Result<std::string> r = std::string();
  ASSERT_TRUE(poll_until(system_clock(), system_clock().now() + std::chrono::seconds(10),
                         std::chrono::milliseconds(10), [&] {
                           // This call doubles as the liveness check: it succeeds while the child
                           // runs, and the call that first sees the exit also reaps the group. Its
                           // error is kept in r because the poll stops at that failure.
                           r = app.sidecar->refresh_access_token();
                           return !r.has_value();
                         }) == PollOutcome::done);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "sidecar 已退出（信号 9），无法确认授权码模式 sidecar 状态；残余进程组已回收");
  EXPECT_FALSE(app.sidecar->managed_pid().has_value());
  EXPECT_TRUE(group_members(pid).empty());
  EXPECT_OK(app.sidecar->shutdown());
  // The catalog and the secret go to nobody now, even if someone answers on the port.
  testing::HttpPeer squatter([](const std::string&) { return testing::HttpPeer::reply(200, "{}"); }, app.port());
  // The squatter would answer 200 to whatever it is sent, so the failure must come from having no
  // managed child, and its empty request list shows that nothing was sent.
  EXPECT_FALSE(reload_sidecar_model_catalog(app.handle, "[]").has_value());
  EXPECT_TRUE(squatter.requests().empty());
}

TEST(RuntimeSidecarLiveness, RefreshingTheHeldTokenWhileTheSidecarRunsFailsAndKeepsIt) {
  RunningApp app;
  ASSERT_OK(app.sidecar->start(app.handle, "[]"));
  **app.token().token.lock() = "held";
  // The argument differs from the held token only by the spaces around it. After the failure the
  // slot must still hold the original text.
  auto r = refresh_public_api_token_if_matches(app.handle, "hub", app.token(), *app.sidecar, "  held ");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().has_code("DESKTOP_OPERATION_FAILED"));
  EXPECT_EQ(**app.token().token.lock(), "held");
  ASSERT_OK(app.sidecar->shutdown());
}

// ---- the starter thread's body ----------------------------------------------------------------

// The private RPC server as it answers before it runs.
void refuse_bootstrap(SidecarPeers& p) {
  // This peer exists but returns an error, unlike a null peer. The starter reports the first and
  // stays silent about the second.
  p.private_rpc_bootstrap = [](const framework::AppHandle&) -> Result<PrivateRpcBootstrap> {
    return fail("私有 RPC 尚未启动，无法启动 sidecar");
  };
}

TEST(SidecarStarter, WithoutAnRpcServerNothingIsStartedOrReported) {
  RunningApp app(test_settings(), [](SidecarPeers& p) { p.private_rpc_bootstrap = nullptr; });
  **app.token().token.lock() = "kept";
  // The thread's body is called directly on this thread, so its effects can be checked as soon as
  // it returns.
  start_sidecar_in_background(app.handle);
  EXPECT_FALSE(app.sidecar->managed_pid().has_value());
  EXPECT_TRUE(app.error_lines().empty());
  EXPECT_EQ(**app.token().token.lock(), "kept");
}

TEST(SidecarStarter, ASuccessfulStartEmptiesTheTokenSlot) {
  RunningApp app;
  **app.token().token.lock() = "set during the start";
  start_sidecar_in_background(app.handle);
  // The slot was filled beforehand, so finding it empty shows that the starter wrote to it.
  EXPECT_EQ(**app.token().token.lock(), "");
  EXPECT_TRUE(app.sidecar->managed_pid().has_value());
  EXPECT_TRUE(app.error_lines().empty());
  ASSERT_OK(app.sidecar->shutdown());
}

TEST(SidecarStarter, FailuresAreRecordedAndShownInTheHub) {
  struct Case {
    std::string name;
    std::function<void(SidecarPeers&)> adjust;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"catalog unreadable",
       [](SidecarPeers& p) { p.catalog_json = [](const framework::AppHandle&) -> Result<ModelCatalogText> { return fail("x"); }; },
       "MODEL_CATALOG_LOAD_FAILED", "读取模型配置失败。"},
      {"start failed", refuse_bootstrap, "SIDECAR_START_FAILED", "本机 AI 服务启动失败。"},
  };
  for (const auto& c : cases) {
    auto notices = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    // The outer lambda may capture by reference because it runs during construction. The notice
    // callback is stored in the peers, so it holds its own share of the vector.
    RunningApp app(test_settings(), [&](SidecarPeers& p) {
      c.adjust(p);
      p.hub_notice = [notices](const framework::AppHandle&, const std::string& m, std::string_view state) {
        // The state arrives as a view, so it is copied into a string that outlives the call.
        notices->emplace_back(m, std::string(state));
      };
    });
    **app.token().token.lock() = "kept";
    start_sidecar_in_background(app.handle);
    ASSERT_EQ(app.error_lines().size(), 1u) << c.name;
    auto line = Json::parse(app.error_lines()[0]);
    EXPECT_EQ(line["code"], c.code);
    EXPECT_EQ(line["operation"], "desktop_operation");
    ASSERT_EQ(notices->size(), 1u);
    EXPECT_EQ(notices->at(0).second, "error");
    // The diagnostic ID and what follows it are left out of the comparison. For the first case the
    // prefix is "读取模型配置失败。（错误码：MODEL_CATALOG_LOAD_FAILED，诊断 ID：".
    EXPECT_TRUE(notices->at(0).first.starts_with(c.message + "（错误码：" + c.code + "，诊断 ID：")) << notices->at(0).first;
    EXPECT_EQ(**app.token().token.lock(), "kept");
  }
}

TEST(SidecarStarter, TheDefaultNoticeReachesTheHub) {
  // The notice peer is left at its default here, so the failure travels to the application's
  // backend as an event instead of into a test's vector.
  RunningApp app(test_settings(), refuse_bootstrap);
  start_sidecar_in_background(app.handle);
  // The event is polled for, so it need not have arrived when the starter returns.
  ASSERT_TRUE(poll_until(system_clock(), system_clock().now() + std::chrono::seconds(5), std::chrono::milliseconds(20),
                         [&] { return !app.backend->events().empty(); }) == PollOutcome::done);
  const auto e = app.backend->events().at(0);
  EXPECT_EQ(e.window, "hub");
  EXPECT_EQ(e.event, "hub-show-notice");
  EXPECT_EQ(e.payload["state"], "error");
  EXPECT_TRUE(e.payload["message"].get<std::string>().starts_with("本机 AI 服务启动失败。（错误码：SIDECAR_START_FAILED"));
}

}  // namespace
}  // namespace tw::sidecar
