// The sidecar host's pure parts and its waits against peers that stand in for the sidecar: the
// bootstrap frame, the reading of lsof's answer, which port holder may be stopped, the health
// answers, the reload's refusals and the sidecar's error answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/process.hpp"
#include "common/unique_fd.hpp"

#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/sidecar/sidecar_test_support.hpp"

namespace tw::sidecar {
namespace {

using testing::HttpPeer;
using testing::SidecarApp;
using testing::TempDir;

// Neither text holds a character that JSON must escape, so each adds exactly its own length to a
// frame; frame_json_size relies on that.
const PrivateRpcBootstrap kRpc{"/run/user/1000/tidewell/private-rpc/tarvik.sock", std::string(64, 'S')};

// ---- bootstrap frame --------------------------------------------------------------------------

TEST(BootstrapFrame, CompactSortedUtf8WithOneLineFeed) {
  // In this raw string the \n is a backslash and an n, the JSON escape. Parsing turns it into a
  // real line feed and the frame has to escape it again. The keys are given out of order to show
  // that the frame sorts them.
  const std::string catalog =
      R"([{"provider":"openai-compatible","modelName":"m","id":"a","displayName":"语音\n模型","apiKey":"k"}])";
  auto frame = build_model_catalog_bootstrap(catalog, kRpc);
  ASSERT_OK(frame);
  EXPECT_EQ(*frame, R"({"modelCatalog":[{"apiKey":"k","displayName":"语音\n模型","id":"a","modelName":"m",)"
                    R"("provider":"openai-compatible"}],"privateRpc":{"secret":")" +
                        kRpc.secret + R"(","socketPath":")" + kRpc.socket_path + "\"}}\n");
  // The line feed inside displayName must stay escaped: the only raw one is the one that ends the
  // frame.
  EXPECT_EQ(std::count(frame->begin(), frame->end(), '\n'), 1);
}

// The JSON text of a frame whose catalog is one string of `pad` bytes.
std::size_t frame_json_size(std::size_t pad) {
  // The skeleton has 64 bytes with all its strings empty, the secret adds 64 and the socket path
  // 47, so a pad of 0 gives 175. This holds for pads of plain characters, which take one byte
  // each.
  return std::string(R"({"modelCatalog":[""],"privateRpc":{"secret":"","socketPath":""}})").size() + pad +
         kRpc.secret.size() + kRpc.socket_path.size();
}

TEST(BootstrapFrame, SizeLimitAndUnparsableCatalog) {
  // The 1 is the closing line feed, which counts towards the limit. With the 175 bytes of an empty
  // frame the longest string that fits is kBootstrapMaxBytes - 176; the first case lands exactly
  // on the limit and the second goes one byte over.
  const std::size_t fits = kBootstrapMaxBytes - 1 - frame_json_size(0);
  struct Case {
    std::string catalog;
    std::optional<std::size_t> frame_bytes;  // none: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[\"" + std::string(fits, 'x') + "\"]", kBootstrapMaxBytes, ""},
      {"[\"" + std::string(fits + 1, 'x') + "\"]", std::nullopt, "sidecar stdin bootstrap 超过 1 MiB 限制"},
      {"[", std::nullopt, "解析 sidecar 模型注册表失败："},
      {"", std::nullopt, "解析 sidecar 模型注册表失败："},
  };
  for (const auto& c : cases) {
    auto frame = build_model_catalog_bootstrap(c.catalog, kRpc);
    if (c.frame_bytes) {
      ASSERT_OK(frame);
      EXPECT_EQ(frame->size(), *c.frame_bytes);
    } else {
      ASSERT_FALSE(frame.has_value());
      // Only the beginning is compared, since the parser's own words may follow the fixed part. An
      // empty catalog is refused like a broken one, not read as an empty list.
      EXPECT_EQ(frame.error().text.substr(0, c.error.size()), c.error);
    }
  }
}

TEST(SidecarEnvironment, FiveVariablesAndTheRelayPort) {
  SidecarSettings s;
  s.port = 23456;
  s.relay_port = 23457;
  const auto paths = sidecar_paths("/data/app");
  // The whole map is compared, so a variable added, dropped or renamed fails here. The host is not
  // set by this test and comes from the default settings.
  const std::map<std::string, std::string> expected{
      {"TARVIK_SIDECAR_HOST", "127.0.0.1"},
      {"TARVIK_SIDECAR_PORT", "23456"},
      {"TARVIK_SIDECAR_RELAY_PORT", "23457"},
      {"TARVIK_ACCESS_TOKEN_DATABASE_FILE", "/data/app/sidecar/data/access-tokens.sqlite3"},
      {"TARVIK_QUOTA_DATABASE_FILE", "/data/app/sidecar/data/quota.sqlite3"},
      {"TARVIK_LOG_FILE", "/data/app/sidecar/logs/tarvik-sidecar.log"},
  };
  EXPECT_EQ(sidecar_environment(s, paths), expected);
  // Without a relay port the variable is left out altogether, not passed as an empty text.
  s.relay_port.reset();
  EXPECT_FALSE(sidecar_environment(s, paths).contains("TARVIK_SIDECAR_RELAY_PORT"));
  EXPECT_EQ(paths.process_log, "/data/app/sidecar/logs/tarvik-sidecar-process.log");
}

TEST(SidecarExecutable, BesideOursThenTheDevelopmentCopy) {
  TempDir dir;
  SidecarSettings s;
  s.executable_dir = dir / "bin";
  s.development_fallback = dir / "dev" / "tidewell-ai-sidecar-x86_64-linux-gnu";
  // Neither place holds a file yet. The error must name the development copy's path and end with
  // the command that builds it.
  auto missing = find_sidecar_executable(s);
  ASSERT_FALSE(missing.has_value());
  const std::string& text = missing.error().text;
  EXPECT_NE(text.find(s.development_fallback.string()), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("；请先执行 npm run build:sidecar")) << text;

  tw::testing::write_file(s.development_fallback, "dev");
  EXPECT_EQ(find_sidecar_executable(s).value(), s.development_fallback);
  // Both files exist from here on, so this shows the order: the one beside our own executable wins
  // over the development copy.
  tw::testing::write_file(dir / "bin" / "tidewell-ai-sidecar", "beside");
  EXPECT_EQ(find_sidecar_executable(s).value(), dir / "bin" / "tidewell-ai-sidecar");
  // A folder of that name is not an executable.
  fs::remove(dir / "bin" / "tidewell-ai-sidecar");
  fs::create_directories(dir / "bin" / "tidewell-ai-sidecar");
  EXPECT_EQ(find_sidecar_executable(s).value(), s.development_fallback);
}

// ---- port holders -----------------------------------------------------------------------------

TEST(PortHolders, LsofOutputLines) {
  struct Case {
    std::string output;
    std::optional<std::vector<pid_t>> pids;
  };
  // No output at all means no holder, while an empty line is an error: in "12\n\n" the first line
  // feed ends the 12 and the second ends an empty line. Blanks around a number, one sign, leading
  // zeros and a carriage return are accepted. 2147483647 is the largest 32-bit value; one more is
  // refused, not wrapped round. A minus passes here, so the parser alone does not promise a
  // positive pid.
  const std::vector<Case> cases = {
      {"", std::vector<pid_t>{}},
      {"123\n", std::vector<pid_t>{123}},
      {"123\r\n456", std::vector<pid_t>{123, 456}},
      {" +7 \n-3\n", std::vector<pid_t>{7, -3}},
      {"2147483647\n", std::vector<pid_t>{2147483647}},
      {"0000000000000000042\n", std::vector<pid_t>{42}},
      {"\n", std::nullopt},
      {"12\n\n", std::nullopt},
      {"abc\n", std::nullopt},
      {"12 34\n", std::nullopt},
      {"+-5\n", std::nullopt},
      {"+\n", std::nullopt},
      {"2147483648\n", std::nullopt},
      {"-2147483649\n", std::nullopt},
      {"99999999999999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_port_holder_pids(c.output);
    if (c.pids) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.pids) << c.output;
    } else {
      EXPECT_FALSE(r.has_value()) << c.output;
    }
  }
}

// lsof and ps are scripted, but process facts come from the real /proc. The runner is shared with
// the settings, so a test can still arrange answers and read the calls after the settings hold it.
struct FakePrograms {
  std::shared_ptr<platform::FakeProgramRunner> runner = std::make_shared<platform::FakeProgramRunner>();
  SidecarSettings settings;
  FakePrograms() {
    settings.port = tw::testing::reserve_port();
    settings.programs = runner;
    settings.processes = platform::make_proc_process_info();
  }
};

TEST(PortHolders, RunsLsofAndPsByPathWithArgumentVectors) {
  FakePrograms f;
  // lsof ends with 1 and prints nothing when it finds no listener. That has to read as a free port
  // and not as a failure, and with no pid to look up ps is not run.
  f.runner->on_output("lsof", "", 1);
  ASSERT_OK(free_port_of_leftover_sidecar(f.settings, "/opt/tidewell/tidewell-ai-sidecar"));
  auto calls = f.runner->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "/usr/bin/lsof");
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"-nP", "-tiTCP:" + std::to_string(f.settings.port), "-sTCP:LISTEN"}));
}

// A TCP socket of this process bound to the loopback port; listening when asked.
struct OwnSocket {
  explicit OwnSocket(int d) : fd(d) {}
  int get() const { return fd.get(); }
  UniqueFd fd;
};

// Returned behind a pointer so that a test can close the socket early with reset(). The checks
// here are EXPECT because ASSERT can only be used in a function that returns void.
std::unique_ptr<OwnSocket> tcp_socket(int family, std::uint16_t port, bool listening) {
  auto fd = std::make_unique<OwnSocket>(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_GE(fd->get(), 0);
  const int on = 1;
  ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd->get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    bound = ::bind(fd->get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  EXPECT_EQ(bound, 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd->get(), 4), 0);
  }
  return fd;
}

TEST(PortHolders, WithoutLsofTheListenersAreReadFromProc) {
  const auto port = tw::testing::reserve_port();
  const pid_t self = ::getpid();
  EXPECT_EQ(proc_port_holder_pids("/proc", port).value(), std::vector<pid_t>{});
  {
    // Bound but not listening: not a holder.
    auto idle = tcp_socket(AF_INET, port, false);
    EXPECT_EQ(proc_port_holder_pids("/proc", port).value(), std::vector<pid_t>{});
  }
  // Both families count as holders of the port. Each listener closes at the end of its round, so
  // the IPv6 round does not see the IPv4 socket. The question about port + 1 shows that the port
  // number itself is matched.
  for (const int family : {AF_INET, AF_INET6}) {
    auto listener = tcp_socket(family, port, true);
    EXPECT_EQ(proc_port_holder_pids("/proc", port).value(), std::vector<pid_t>{self}) << family;
    EXPECT_EQ(proc_port_holder_pids("/proc", static_cast<std::uint16_t>(port + 1)).value(), std::vector<pid_t>{})
        << family;
  }
  // A listener of another process, found through its descriptors.
  process::SpawnOptions o;
  o.program = "/usr/bin/perl";
  o.args = {"-MIO::Socket::INET", "-e",
            "my $s = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => $ARGV[0], Listen => 5, ReuseAddr => 1)"
            " or die; $| = 1; print \"ready\\n\"; sleep 60;",
            std::to_string(port)};
  o.out = process::Stdio::pipe;
  o.err = process::Stdio::null;
  auto other = process::spawn(o);
  ASSERT_OK(other);
  // The script prints its six bytes, "ready" and a line feed, only once the socket listens, with
  // buffering switched off. Reading them first keeps the lookup from racing the child's start.
  char ready[6] = {};
  ASSERT_EQ(::read(other->stdout_fd(), ready, 6), 6);
  EXPECT_EQ(proc_port_holder_pids("/proc", port).value(), std::vector<pid_t>{other->pid()});
  other->signal(SIGKILL);
  ASSERT_TRUE(other->wait_for(std::chrono::seconds(10)).has_value());
  // A tree without the tables cannot answer.
  TempDir empty;
  // This must be an error and not an empty list, which would pass for a free port.
  EXPECT_FALSE(proc_port_holder_pids(empty.path(), port).has_value());
}

TEST(PortHolders, WithoutLsofNoProgramIsRunForAFreePort) {
  FakePrograms f;
  // With no lsof configured the holders come from /proc, and as none is found ps has no pid to be
  // asked about.
  f.settings.lsof_program.reset();
  ASSERT_OK(free_port_of_leftover_sidecar(f.settings, "/opt/tidewell/tidewell-ai-sidecar"));
  EXPECT_TRUE(f.runner->calls().empty());
}

TEST(PortHolders, FailuresOfTheProgramsAndTheirOutput) {
  struct Case {
    std::function<void(platform::FakeProgramRunner&)> arrange;
    std::string error_prefix;  // empty: success
  };
  // The rows follow the order of the steps. With nothing arranged the lsof call itself fails; then
  // its output cannot be parsed; then lsof names a pid but the ps call fails.
  const std::vector<Case> cases = {
      {[](auto&) {}, "检查 sidecar 端口占用失败："},
      {[](auto& r) { r.on_output("lsof", "x\n"); }, "解析 sidecar 端口占用 PID 失败："},
      {[](auto& r) { r.on_output("lsof", "999999\n"); }, "读取 sidecar 进程命令失败："},
      {[](auto& r) {
         // Here ps does run, but it ends with 1 and prints nothing, as it does for a pid that no
         // longer exists. A holder that went away between the two programs is no error.
         r.on_output("lsof", "999999\n");
         r.on_output("ps", "", 1);
       },
       ""},
  };
  for (const auto& c : cases) {
    FakePrograms f;
    c.arrange(*f.runner);
    auto r = free_port_of_leftover_sidecar(f.settings, "/opt/tidewell/tidewell-ai-sidecar");
    if (c.error_prefix.empty()) {
      EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text.starts_with(c.error_prefix)) << r.error().text;
    }
  }
}

// A process whose command line names our sidecar but whose executable is another program: the
// command line is the process's own claim, so it is never signalled.
TEST(PortHolders, ACommandLineNamingOurSidecarIsNotEnough) {
  FakePrograms f;
  process::SpawnOptions o;
  o.program = "/usr/bin/sleep";
  o.args = {"30"};
  o.out = o.err = process::Stdio::null;
  // In a group of its own, the holder could be signalled as a group without the test process being
  // hit too.
  o.new_process_group = true;
  auto holder = process::spawn(o);
  ASSERT_OK(holder);
  const std::string ours = "/opt/tidewell/tidewell-ai-sidecar";
  // The scripted answer names the sleeper, yet nothing really listens on the reserved port. So the
  // call can succeed while leaving the process alone, unlike in the next test, where the port is
  // truly taken.
  f.runner->on_output("lsof", std::to_string(holder->pid()) + "\n");
  f.runner->on_output("ps", ours + " --pretend\n");
  ASSERT_OK(free_port_of_leftover_sidecar(f.settings, ours));
  // No result after 200 ms means that the sleeper is still running.
  EXPECT_FALSE(holder->wait_for(std::chrono::milliseconds(200)).has_value()) << "the holder was signalled";
  ASSERT_EQ(f.runner->calls().size(), 2u);
  EXPECT_EQ(f.runner->calls()[1].program, "/usr/bin/ps");
  EXPECT_EQ(f.runner->calls()[1].args,
            (std::vector<std::string>{"-p", std::to_string(holder->pid()), "-o", "command="}));
  holder->terminate(std::chrono::milliseconds(500));
}

TEST(PortHolders, AListenerThatIsNotOursFailsTheStartUntouched) {
  HttpPeer other([](const std::string&) { return HttpPeer::reply(200, "{}"); });
  FakePrograms f;
  // The peer listens inside this test process, so the port is really in use and our own pid is the
  // honest answer for lsof.
  f.settings.port = other.port();
  f.runner->on_output("lsof", std::to_string(::getpid()) + "\n");
  auto r = free_port_of_leftover_sidecar(f.settings, "/opt/tidewell/tidewell-ai-sidecar");
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().text;
  EXPECT_TRUE(text.starts_with("sidecar 固定端口 " + std::to_string(other.port()) + " 已被占用：")) << text;
  EXPECT_TRUE(text.ends_with("。应用不会终止占用进程，也不会改用其它端口")) << text;
  // Our own pid is never looked at, let alone signalled.
  EXPECT_EQ(f.runner->calls().size(), 1u);
}

// ---- health -----------------------------------------------------------------------------------

TEST(HealthAnswer, OnlyTheSidecarsOwnBody) {
  // Blanks and the order of the members do not matter, but both members must be there with the
  // right values and nothing beside them. The row with "extra" shows that a body which merely
  // contains the right pair is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"ok":true,"name":"tidewell-ai-api"})", true},
      {R"({ "name" : "tidewell-ai-api", "ok" : true })", true},
      {R"({"ok":true})", false},
      {R"({"ok":false,"name":"tidewell-ai-api"})", false},
      {R"({"ok":true,"name":"other"})", false},
      {R"({"ok":true,"name":"tidewell-ai-api","extra":1})", false},
      {"ok", false},
      {"", false},
  };
  for (const auto& [body, healthy] : cases) EXPECT_EQ(is_sidecar_health_answer(body), healthy) << body;
}

// The first element is the program and the rest its arguments, so the vector must not be empty.
process::Child start_child(std::vector<std::string> argv) {
  process::SpawnOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  o.out = o.err = process::Stdio::null;
  return std::move(process::spawn(o).value());
}

// The answer is handed the clock so that it can move time on while a request is under way, which
// is how a late answer is made without real waiting.
struct HealthCase {
  std::string name;
  std::function<std::string(const ManualClock&)> answer;
  bool healthy;
};

TEST(StartupHealth, OnlyTheRightAnswerBeforeTheDeadline) {
  const std::string good = R"({"ok":true,"name":"tidewell-ai-api"})";
  const std::vector<HealthCase> cases = {
      {"good", [&](const ManualClock&) { return HttpPeer::reply(200, good); }, true},
      {"503 until the deadline", [&](const ManualClock&) { return HttpPeer::reply(503, good); }, false},
      {"someone else's 200", [](const ManualClock&) { return HttpPeer::reply(200, R"({"ok":true})"); }, false},
      {"2xx after the deadline",
       [&](const ManualClock& c) {
         // 46 seconds lie just beyond the 45-second deadline. The answer is correct in itself, so
         // the case fails if the deadline is not looked at again after the request.
         c.advance(std::chrono::seconds(46));
         return HttpPeer::reply(200, good);
       },
       false},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    HttpPeer peer([&](const std::string&) { return c.answer(clock); });
    SidecarSettings s;
    s.port = peer.port();
    s.clock = &clock;
    // The child only has to stay alive. It does not listen on the port, and still the good case
    // passes: this wait checks the child's life and the answer, while wait_for_public_api_health
    // also checks who holds the port.
    auto child = start_child({"/usr/bin/sleep", "30"});
    auto r = wait_until_healthy(child, s);
    EXPECT_EQ(r.has_value(), c.healthy) << c.name;
    if (!c.healthy) {
      EXPECT_EQ(r.error().text, "等待 sidecar /health 就绪超时（45 秒）") << c.name;
      // At least one request shows that the wait ran out on the answers it got and not because it
      // never asked.
      EXPECT_GE(peer.requests().size(), 1u) << c.name;
    } else {
      ASSERT_EQ(peer.requests().size(), 1u);
      EXPECT_TRUE(peer.requests()[0].starts_with("GET /health HTTP/1.1\r\n"));
    }
  }
}

TEST(StartupHealth, AChildThatExitedEndsTheWait) {
  ManualClock clock;
  HttpPeer peer([](const std::string&) { return HttpPeer::reply(200, R"({"ok":true,"name":"tidewell-ai-api"})"); });
  SidecarSettings s;
  s.port = peer.port();
  s.clock = &clock;
  auto child = start_child({"/usr/bin/sh", "-c", "exit 3"});
  // Waiting for the exit first makes the order certain: the child is gone before the health wait
  // begins. The exit code must still be known afterwards, as the error text quotes it.
  ASSERT_TRUE(child.wait_for(std::chrono::seconds(10)).has_value());
  auto r = wait_until_healthy(child, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "sidecar 在健康检查通过前已退出（退出码 3）");
  // Someone answered on the port, but not our child: nothing was asked.
  EXPECT_TRUE(peer.requests().empty());
}

TEST(PublicApiHealth, TwelveSecondsOfPollingThenTheUserText) {
  ManualClock clock;
  // Touched only by the handler on the peer's thread, so a plain int is enough.
  int calls = 0;
  HttpPeer peer([&](const std::string&) {
    return ++calls < 4 ? HttpPeer::reply(503, "{}") : HttpPeer::reply(200, R"({"ok":true,"name":"tidewell-ai-api"})");
  });
  SidecarSettings s;
  s.port = peer.port();
  s.clock = &clock;
  // The peer listens in this very process, which stands for our own child here.
  const OwnSidecarPid us = [] { return std::optional<pid_t>(::getpid()); };
  ASSERT_OK(wait_for_public_api_health(s, us));
  // Three answers of 503 are each followed by a pause of 250 ms and the fourth answer ends the
  // wait at once: 3 * 250 = 750. The time is the manual clock's, so the test does not really sleep
  // for it.
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(750));
  EXPECT_NE(peer.requests()[0].find("\r\nAccept: application/json\r\n"), std::string::npos) << peer.requests()[0];

  SidecarSettings nobody;
  // Nothing listens on this port, so the ownership check fails in each round and no request is
  // sent. The wait then lasts its full twelve seconds on the manual clock, 48 pauses of 250 ms.
  nobody.port = tw::testing::reserve_port();
  ManualClock idle;
  nobody.clock = &idle;
  auto r = wait_for_public_api_health(nobody, us);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Tidewell 本机服务仍在启动，请稍后再试。");
  EXPECT_GE(idle.slept(), std::chrono::seconds(12));
}

// Somebody else took the port before our sidecar could: whatever they answer, the wait sends
// them nothing and ends as "not ready".
TEST(PublicApiHealth, AListenerThatIsNotOurOwnChildIsNeverAsked) {
  // The answer is a perfect one, so only the question of who holds the port can turn it down. The
  // squatter listens in the test process, whose pid none of the rows below gives.
  HttpPeer squatter([](const std::string&) { return HttpPeer::reply(200, R"({"ok":true,"name":"tidewell-ai-api"})"); });
  process::SpawnOptions o;
  o.program = "/usr/bin/sleep";
  o.args = {"60"};
  o.out = o.err = process::Stdio::null;
  auto idle_child = process::spawn(o);
  ASSERT_OK(idle_child);
  struct Row {
    const char* what;
    OwnSidecarPid own;
  };
  // Three ways to have no listening child: no function to ask, a function that knows no pid, and
  // the pid of a live process without the port. The first must not be called, as an empty
  // std::function would throw.
  const Row rows[] = {
      {"no own child", {}},
      {"own child none yet", [] { return std::optional<pid_t>(); }},
      {"own child running, not listening", [pid = idle_child->pid()] { return std::optional<pid_t>(pid); }},
  };
  for (const auto& row : rows) {
    ManualClock clock;
    SidecarSettings s;
    s.port = squatter.port();
    s.clock = &clock;
    EXPECT_FALSE(own_sidecar_listens(s, row.own)) << row.what;
    auto r = wait_for_public_api_health(s, row.own);
    ASSERT_FALSE(r.has_value()) << row.what;
    EXPECT_EQ(r.error().text, "Tidewell 本机服务仍在启动，请稍后再试。") << row.what;
    // The bound leaves room for one pause of 250 ms less than the twelve seconds. It shows that a
    // stranger on the port does not end the wait early.
    EXPECT_GE(clock.slept(), std::chrono::seconds(12) - std::chrono::milliseconds(250)) << row.what;
  }
  EXPECT_TRUE(squatter.requests().empty());
  idle_child->signal(SIGKILL);
  ASSERT_TRUE(idle_child->wait_for(std::chrono::seconds(10)).has_value());
}

TEST(PortListener, OnlyAProcessHoldingEveryListenerOnThePortIsItsListener) {
  const auto port = tw::testing::reserve_port();
  const pid_t self = ::getpid();
  EXPECT_FALSE(port_listener_is("/proc", port, self).value()) << "nobody listens";
  process::SpawnOptions o;
  o.program = "/usr/bin/perl";
  // IO::Socket::IP is used because this child has to listen on the IPv6 loopback address. Together
  // with the test's own IPv4 socket that gives one port with two holders.
  o.args = {"-MIO::Socket::IP", "-e",
            "my $s = IO::Socket::IP->new(LocalHost => '::1', LocalPort => $ARGV[0], Listen => 5, ReuseAddr => 1)"
            " or die; $| = 1; print \"ready\\n\"; sleep 60;",
            std::to_string(port)};
  o.out = process::Stdio::pipe;
  o.err = process::Stdio::null;
  {
    auto ours = tcp_socket(AF_INET, port, true);
    EXPECT_TRUE(port_listener_is("/proc", port, self).value());
    auto other = process::spawn(o);
    ASSERT_OK(other);
    // The child may or may not be listening by now, and the answer is false either way, so this
    // line needs no waiting. The lines after the read depend on its "ready".
    EXPECT_FALSE(port_listener_is("/proc", port, other->pid()).value()) << "not listening yet, or not alone";
    char ready[6] = {};
    ASSERT_EQ(::read(other->stdout_fd(), ready, 6), 6);
    // The same port on the other loopback address: neither process holds every listener.
    EXPECT_FALSE(port_listener_is("/proc", port, self).value());
    EXPECT_FALSE(port_listener_is("/proc", port, other->pid()).value());
    // Closing our socket leaves the child as the only holder, and the two answers change places.
    ours.reset();
    EXPECT_TRUE(port_listener_is("/proc", port, other->pid()).value());
    EXPECT_FALSE(port_listener_is("/proc", port, self).value());
    other->signal(SIGKILL);
    ASSERT_TRUE(other->wait_for(std::chrono::seconds(10)).has_value());
  }
  TempDir empty;
  // Tables that cannot be read give an error and not a plain no. own_sidecar_listens treats both
  // alike, so a wait does not ask a port whose holder is unknown.
  EXPECT_FALSE(port_listener_is(empty.path(), port, self).has_value());
}

// ---- catalog reload refusals ------------------------------------------------------------------

TEST(CatalogReload, NothingIsSentWithoutOurOwnLiveChild) {
  // This listener would accept a reload. The empty request list at the end therefore proves that
  // each refusal came before anything was sent.
  HttpPeer listener([](const std::string&) { return HttpPeer::reply(200, R"({"ok":true})"); });
  SidecarSettings s = product_sidecar_settings();
  s.port = listener.port();
  struct Case {
    bool rpc_running;
    std::string catalog;
    std::string error;
  };
  // The rows follow the order of checks in reload_sidecar_model_catalog: the secret, then the
  // catalog, then the running child. Each row passes the checks before its own. The last has a
  // secret and a valid catalog, and fails because this application never started a sidecar.
  const std::vector<Case> cases = {
      {false, "[]", "私有 RPC 尚未启动，无法读取内部控制密钥"},
      {true, "[", "解析 sidecar 模型注册表失败："},
      {true, "[]", "sidecar 模型目录热更新请求失败：sidecar 未运行"},
  };
  for (const auto& c : cases) {
    SidecarPeers peers;
    if (c.rpc_running) peers.control_secret = [](const framework::AppHandle&) { return std::string(64, 's'); };
    SidecarApp app(s, peers);
    auto r = reload_sidecar_model_catalog(app.handle, c.catalog);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
  }
  EXPECT_TRUE(listener.requests().empty());
}

TEST(CatalogReload, AFailedBackgroundReloadIsRecordedOnly) {
  SidecarPeers peers;
  // With the secret at hand and no catalog_json peer, the reload works on the empty list "[]" and
  // gets as far as the check for a running child, which fails.
  peers.control_secret = [](const framework::AppHandle&) { return std::string(64, 's'); };
  SidecarApp app(product_sidecar_settings(), peers);
  refresh_sidecar_model_catalog_in_background(app.handle);
  // The reload runs in the background, so the log is polled: 200 rounds of 10 ms, at most about
  // two seconds of pauses.
  for (int i = 0; i < 200 && app.error_lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(app.error_lines().size(), 1u);
  auto line = Json::parse(app.error_lines()[0]);
  EXPECT_EQ(line["code"], "SIDECAR_MODEL_RELOAD_FAILED");
  EXPECT_EQ(line["operation"], "sidecar_model_catalog_reload");
  // A failed start also sends the hub a notice, but a failed reload must not. The log line is its
  // only trace.
  EXPECT_TRUE(app.backend->events().empty());
}

// ---- the sidecar's error answers --------------------------------------------------------------

TEST(PublicApiErrors, MessageCodeAndRequestId) {
  struct Case {
    unsigned status;
    std::string body;
    std::string code;
    std::string text;
  };
  // 100 characters over the limit of 500. The cut applies to the message alone; the code is added
  // after it and stays whole.
  const std::string long_message(600, 'm');
  // Each member is judged by itself, and one of the wrong type leaves its default in place. In the
  // row with code 7 the code stays HTTP_ERROR and the numeric request id is dropped, but the empty
  // message is a string and replaces the default text. An "error" that is no object counts as no
  // error object, so a 401 keeps its own default code.
  const std::vector<Case> cases = {
      {401, "not json", "401", "Tidewell HTTP 服务请求失败。（错误码：401）"},
      {500, "", "HTTP_ERROR", "Tidewell HTTP 服务请求失败。（错误码：HTTP_ERROR）"},
      {500, R"({"error":{"code":"UPSTREAM_TIMEOUT","message":"模型服务超时。","requestId":"r1","retryable":true}})",
       "UPSTREAM_TIMEOUT", "模型服务超时。（错误码：UPSTREAM_TIMEOUT，请求 ID：r1）"},
      {502, R"({"error":{"code":"X","message":"m","requestId":""}})", "X", "m（错误码：X）"},
      {502, R"({"error":{"code":7,"message":"","requestId":3}})", "HTTP_ERROR", "（错误码：HTTP_ERROR）"},
      {401, R"({"error":"nope"})", "401", "Tidewell HTTP 服务请求失败。（错误码：401）"},
      {500, R"({"error":{"code":"C","message":")" + long_message + R"("}})", "C",
       std::string(500, 'm') + "（错误码：C）"},
  };
  for (const auto& c : cases) {
    const Error e = parse_public_api_error_message(c.status, c.body);
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.text, c.text) << c.body;
  }
}

TEST(PublicApiErrors, EmptyResultIsTheSidecarsCode) {
  // Only the code decides. A body without one falls back to HTTP_ERROR, and the last case carries
  // the name in its message under another code; neither may count as an empty result.
  const auto empty = parse_public_api_error_message(
      502, R"({"error":{"code":"UPSTREAM_EMPTY_RESULT","message":"模型服务返回空结果。","requestId":"q"}})");
  EXPECT_TRUE(is_public_api_empty_result_error(empty));
  EXPECT_FALSE(is_public_api_empty_result_error(parse_public_api_error_message(502, "")));
  EXPECT_FALSE(is_public_api_empty_result_error(
      parse_public_api_error_message(502, R"({"error":{"code":"UPSTREAM_TIMEOUT","message":"UPSTREAM_EMPTY_RESULT"}})")));
}

// ---- a poisoned manager -----------------------------------------------------------------------

TEST(RuntimeSidecarLock, APoisonedLockAnswersEveryOperation) {
  SidecarApp app;
  app.sidecar->poison_for_test();
  // The catalog is valid and no private RPC is wired in, and still the answer is the lock's error.
  // All three operations must report it in the same words and not act on a state that may be half
  // changed.
  EXPECT_EQ(app.sidecar->start(app.handle, "[]").error().text, "sidecar 进程锁已损坏");
  EXPECT_EQ(app.sidecar->shutdown().error().text, "sidecar 进程锁已损坏");
  EXPECT_EQ(app.sidecar->refresh_access_token().error().text, "sidecar 进程锁已损坏");
}

TEST(RuntimeSidecarLock, NothingManagedStopsAtOnce) {
  SidecarApp app;
  // Stopping is already achieved when nothing runs, so it succeeds. Refreshing a token needs a
  // live sidecar and has to fail, with a text that differs from the lock's error.
  EXPECT_OK(app.sidecar->shutdown());
  EXPECT_EQ(app.sidecar->refresh_access_token().error().text, "sidecar 未运行，无法确认授权码模式 sidecar 状态");
}

}  // namespace
}  // namespace tw::sidecar
