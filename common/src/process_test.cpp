#include "common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tw::process {
namespace {

using namespace std::chrono_literals;

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// 'Z' for a zombie, 0 when the process is gone. Killed orphans are not reaped on every machine, so a
// zombie counts as ended.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return 0;
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

void fs_permissions_0644(const std::filesystem::path& p) {
  std::filesystem::permissions(p, std::filesystem::perms(0644));
}

TEST(Run, ExitCodesAndSignals) {
  struct Row {
    std::string script;
    int code, signal;
  };
  const Row rows[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -KILL $$", -1, SIGKILL},
  };
  for (const auto& row : rows) {
    auto r = run(sh(row.script));
    ASSERT_OK(r);
    EXPECT_EQ(r->status.code, row.code) << row.script;
    EXPECT_EQ(r->status.signal, row.signal) << row.script;
    EXPECT_EQ(r->status.success(), row.code == 0 && row.signal == 0);
    EXPECT_EQ(r->status.exited(), row.signal == 0);
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(Run, ChildStartsWithDefaultSignalsEvenWhenWeIgnoreSigpipe) {
  ignore_sigpipe();
  // A shell cannot undo a signal ignored at its start, so this dies only if the disposition was reset.
  auto r = run(sh("kill -PIPE $$; exit 7"));
  ASSERT_OK(r);
  EXPECT_EQ(r->status.signal, SIGPIPE);
}

TEST(Run, CapturesBothStreamsConcurrently) {
  auto r = run(sh("printf out; printf err >&2"));
  ASSERT_OK(r);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");

  // Far more than a pipe holds, on both streams, interleaved: a reader that drained one stream
  // at a time would deadlock here.
  r = run(sh("i=0; while [ $i -lt 40 ]; do head -c 50000 /dev/zero; head -c 50000 /dev/zero >&2; i=$((i+1)); done"));
  ASSERT_OK(r);
  EXPECT_EQ(r->out.size(), 2'000'000u);
  EXPECT_EQ(r->err.size(), 2'000'000u);
}

TEST(Run, OutputBeyondTheLimitIsDroppedButStillDrained) {
  RunOptions ro;
  ro.max_output = 1000;
  auto r = run(sh("head -c 300000 /dev/zero; echo done >&2"), ro);
  ASSERT_OK(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_TRUE(r->status.success());
}

TEST(Run, WritesInputToStdin) {
  SpawnOptions o;
  o.program = "cat";  // looked up through PATH
  o.in = Stdio::pipe;
  RunOptions ro;
  ro.input = std::string(1'000'000, 'x') + "end";
  auto r = run(o, ro);
  ASSERT_OK(r);
  EXPECT_EQ(r->out, ro.input);

  // A child that never reads: the rest of the input is dropped, nothing breaks.
  SpawnOptions quits = sh("exit 4");
  quits.in = Stdio::pipe;
  r = run(quits, ro);
  ASSERT_OK(r);
  EXPECT_EQ(r->status.code, 4);

  // Without a pipe, stdin is /dev/null.
  r = run(sh("cat; echo eof"));
  ASSERT_OK(r);
  EXPECT_EQ(r->out, "eof\n");
}

TEST(Run, TimeLimitKillsTheWholeGroupEvenWhenAGrandchildHoldsThePipes) {
  SpawnOptions o = sh("sleep 30 & echo $!; sleep 30");
  o.new_process_group = true;
  RunOptions ro;
  ro.time_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(o, ro);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_OK(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_LT(took, 10s);
  const pid_t grandchild = std::stoi(r->out);
  // SIGKILL delivery to the group is asynchronous; give it a moment to land.
  for (int i = 0; i < 200 && process_state(grandchild) != 0 && process_state(grandchild) != 'Z'; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const char state = process_state(grandchild);
  EXPECT_TRUE(state == 0 || state == 'Z') << state;
}

TEST(Run, TimeLimitWithoutGroupKillsTheChild) {
  RunOptions ro;
  ro.time_limit = 200ms;
  auto r = run(sh("exec sleep 30"), ro);
  ASSERT_OK(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);

  // A quick child under a generous limit is not marked.
  ro.time_limit = 20s;
  r = run(sh("echo hi"), ro);
  ASSERT_OK(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "hi\n");
}

TEST(Spawn, NoDescriptorLeaksIntoTheChild) {
  // One descriptor opened without close-on-exec, as a careless library might.
  tw::UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  auto r = run(sh("ls /proc/$$/fd"));
  stray.reset();
  ASSERT_OK(r);
  EXPECT_EQ(r->out, "0\n1\n2\n") << r->out;
}

TEST(Spawn, MissingProgramGivesTheSystemText) {
  for (const char* program : {"/nonexistent/tidewell-nothing", "tidewell-no-such-program-xyz"}) {
    SpawnOptions o;
    o.program = program;
    auto c = spawn(o);
    ASSERT_FALSE(c) << program;
    EXPECT_EQ(c.error().text, "No such file or directory");
    auto r = run(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "No such file or directory");
  }
  testing::TempDir dir;
  testing::write_file(dir / "plain.txt", "not a program");
  fs_permissions_0644(dir / "plain.txt");
  SpawnOptions o;
  o.program = (dir / "plain.txt").string();  // exists, not executable
  auto c = spawn(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "Permission denied");
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
}

TEST(Spawn, WorkingFolderAndEnvironment) {
  testing::TempDir dir;
  SpawnOptions o;
  o.program = "/bin/pwd";
  o.cwd = dir.path().string();
  auto r = run(o);
  ASSERT_OK(r);
  EXPECT_EQ(r->out, dir.path().string() + "\n");

  SpawnOptions e;
  e.program = "/usr/bin/env";
  e.env = std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}};
  r = run(e);
  ASSERT_OK(r);
  EXPECT_EQ(r->out, "A=1\nB=two words\n");

  testing::ScopedEnv keep("TIDEWELL_TEST_KEEP", "kept");
  testing::ScopedEnv drop("TIDEWELL_TEST_DROP", "dropped");
  SpawnOptions s = sh("echo \"$TIDEWELL_TEST_KEEP/${TIDEWELL_TEST_DROP-unset}/$TIDEWELL_TEST_NEW/$HOME\"");
  s.env_set = {{"TIDEWELL_TEST_NEW", "new"}, {"HOME", "/elsewhere"}};
  s.env_unset = {"TIDEWELL_TEST_DROP"};
  r = run(s);
  ASSERT_OK(r);
  EXPECT_EQ(r->out, "kept/unset/new//elsewhere\n");

  // Arguments reach the program as they are, with no shell in between.
  SpawnOptions a;
  a.program = "/bin/echo";
  a.args = {"$HOME", "a b", ";", "`x`"};
  r = run(a);
  ASSERT_OK(r);
  EXPECT_EQ(r->out, "$HOME a b ; `x`\n");
}

TEST(Spawn, OurSecretsReachOnlyTheChildThatNamesThem) {
  testing::ScopedEnv tunnel("TARVIK_FRP_AUTH_TOKEN", "frp-secret");
  testing::ScopedEnv flag("TARVIK_ENABLE_DEV_BEARER_TOKEN", "1");
  testing::ScopedEnv dev("TARVIK_DEV_ACCESS_TOKEN", "dev-secret");
  testing::ScopedEnv older("TARVIK_DEV_BEARER_TOKEN", "older-secret");
  testing::ScopedEnv setting("TARVIK_SIDECAR_PORT", "18080");
  struct Row {
    const char* what;
    std::vector<std::string> pass;
    std::map<std::string, std::string> set;
    std::string seen;
  };
  const Row rows[] = {
      {"any child", {}, {}, "TARVIK_SIDECAR_PORT=18080\n"},
      {"the reader of the development token",
       {"TARVIK_ENABLE_DEV_BEARER_TOKEN", "TARVIK_DEV_ACCESS_TOKEN", "TARVIK_DEV_BEARER_TOKEN"},
       {},
       "TARVIK_DEV_ACCESS_TOKEN=dev-secret\nTARVIK_DEV_BEARER_TOKEN=older-secret\nTARVIK_ENABLE_DEV_BEARER_TOKEN=1\n"
       "TARVIK_SIDECAR_PORT=18080\n"},
      {"a value the spawn sets itself", {}, {{"TARVIK_DEV_ACCESS_TOKEN", "given"}},
       "TARVIK_DEV_ACCESS_TOKEN=given\nTARVIK_SIDECAR_PORT=18080\n"},
  };
  for (const auto& row : rows) {
    SpawnOptions o = sh("env | grep '^TARVIK_' | LC_ALL=C sort");
    o.pass_secrets = row.pass;
    o.env_set = row.set;
    auto r = run(o);
    ASSERT_OK(r);
    EXPECT_EQ(r->out, row.seen) << row.what;
  }
}

TEST(Child, DestructorKillsAndReapsARunningChild) {
  pid_t pid = -1;
  {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    auto c = spawn(o);
    ASSERT_OK(c);
    pid = c->pid();
    EXPECT_TRUE(c->running());
    Child moved = std::move(*c);
    EXPECT_FALSE(c->running());
    EXPECT_EQ(moved.pid(), pid);
  }
  // Reaped by us: not even a zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Child, WaitForTerminateAndPipes) {
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  o.new_process_group = true;
  auto c = spawn(o);
  ASSERT_OK(c);
  EXPECT_EQ(::getpgid(c->pid()), c->pid());
  EXPECT_FALSE(c->wait_for(50ms));
  EXPECT_FALSE(c->try_wait());
  const ExitStatus s = c->terminate(2s);
  EXPECT_EQ(s.signal, SIGTERM);
  EXPECT_FALSE(c->running());
  EXPECT_FALSE(c->signal(SIGTERM));  // never signals a reaped pid

  // A group that ignores TERM is killed after the grace period.
  SpawnOptions stubborn = sh("trap '' TERM; echo ready; sleep 30 & wait; sleep 30");
  stubborn.new_process_group = true;
  stubborn.out = Stdio::pipe;
  auto d = spawn(stubborn);
  ASSERT_OK(d);
  char ready[6];
  // Only once the shell says so is the trap in place; a busy machine can take long to get there.
  ASSERT_TRUE(tw::testing::read_exact(d->stdout_fd(), ready, sizeof ready));
  EXPECT_EQ(d->terminate(200ms).signal, SIGKILL);

  // Pipes handed to the caller stay open after the Child is gone.
  SpawnOptions echo = sh("read line; echo got:$line");
  echo.in = Stdio::pipe;
  auto e = spawn(echo);
  ASSERT_OK(e);
  ASSERT_EQ(::write(e->stdin_fd(), "hi\n", 3), 3);
  e->close_stdin();
  EXPECT_EQ(e->stdin_fd(), -1);
  auto w = e->wait();
  ASSERT_OK(w);
  EXPECT_TRUE(w->success());
  tw::UniqueFd out = e->release_stdout();
  ASSERT_TRUE(out);
  EXPECT_EQ(e->stdout_fd(), -1);
  char buf[64];
  const ssize_t n = ::read(out.get(), buf, sizeof buf);
  out.reset();
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "got:hi\n");
  EXPECT_TRUE(e->wait()->success());  // the status is kept
}

}  // namespace
}  // namespace tw::process
