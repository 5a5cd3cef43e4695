// A modelled Codex for the driver tests: the programs (ps, lsof, osascript, open) answer from the
// model through the fake program runner, in the formats the real programs print. The driver waits
// on a manual clock, so its deadlines are the real ones and cost no time; the model notes on that
// clock when Codex was asked to quit and when each signal came.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "common/clock.hpp"
#include "common/process.hpp"
#include "desktop/codex_desktop/codex_desktop.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "tests/support/test_support.hpp"

namespace tw::codex_desktop::test_world {

using platform::CodeSignature;
using platform::FakeCodeSigning;
using platform::FakeProgramRunner;
using platform::ProgramRequest;

inline constexpr const char* kExe = "/Applications/ChatGPT.app/Contents/MacOS/ChatGPT";
inline constexpr const char* kHelper = "/Applications/ChatGPT.app/Contents/Frameworks/ChatGPT Helper.app/Contents/MacOS/ChatGPT Helper";

inline process::CapturedRun output(std::string out, int code = 0) {
  process::CapturedRun r;
  r.status.code = code;
  r.out = std::move(out);
  return r;
}

// A small world of processes, as ps, lsof and the kernel would show it.
struct World {
  // By default a process ignores the quit request and ends at SIGTERM. Setting quits_on_request
  // lets osascript remove it; clearing dies_on_term leaves SIGKILL as the only signal that ends
  // it.
  struct Proc {
    pid_t ppid = 1;
    std::string comm;
    std::string exe;
    std::uint64_t start = 1000;
    bool quits_on_request = false;
    bool dies_on_term = true;
  };
  std::mutex mutex;
  std::map<pid_t, Proc> procs;
  std::vector<pid_t> listeners;
  std::vector<std::pair<pid_t, int>> signals;
  // Runs in step with signals: entry i is the time from quit_at to signal i on the model's clock,
  // so a quit at 10 s and a SIGTERM at 15 s give 5 s. Before a quit request, quit_at is still its
  // zero value and the entry measures no wait.
  std::vector<Clock::Duration> signals_after_quit;
  std::map<pid_t, int> signal_errno;  // a signal to this pid fails with this errno
  // Has to be set before the first send_signal, which reads it without a check; DriverTest does so
  // in its constructor.
  const Clock* clock = nullptr;
  Clock::TimePoint quit_at{};
  int quit_requests = 0;
  std::vector<std::vector<std::string>> launches;
  std::function<void()> on_launch;

  // The caller already holds mutex, which is not recursive, so it is not locked again here. The
  // pid leaves listeners along with procs, or lsof would go on reporting a listener that ps no
  // longer shows.
  void kill_locked(pid_t pid) {
    procs.erase(pid);
    listeners.erase(std::remove(listeners.begin(), listeners.end(), pid), listeners.end());
  }
};

class WorldProcessInfo final : public platform::ProcessInfo {
 public:
  explicit WorldProcessInfo(World& w) : w_(w) {}
  std::optional<platform::ProcessStat> stat(pid_t pid) override {
    std::lock_guard l(w_.mutex);
    auto it = w_.procs.find(pid);
    if (it == w_.procs.end()) return std::nullopt;
    platform::ProcessStat s;
    s.pid = pid;
    s.ppid = it->second.ppid;
    s.start_ticks = it->second.start;
    return s;
  }
  std::vector<pid_t> list_pids() override { return {}; }
  bool alive(pid_t pid) override {
    std::lock_guard l(w_.mutex);
    return w_.procs.contains(pid);
  }
  // Records the attempt before judging it, so signals also holds the ones that fail. An entry in
  // signal_errno wins over the process's state, even when the pid is gone; otherwise an unknown
  // pid gives ESRCH. A signal that does not end the process still returns success, as SIGTERM does
  // with dies_on_term false.
  Status send_signal(pid_t pid, int sig) override {
    std::lock_guard l(w_.mutex);
    w_.signals.emplace_back(pid, sig);
    w_.signals_after_quit.push_back(w_.clock->now() - w_.quit_at);
    if (auto e = w_.signal_errno.find(pid); e != w_.signal_errno.end()) return fail(process::errno_error(e->second));
    auto it = w_.procs.find(pid);
    if (it == w_.procs.end()) return fail(process::errno_error(ESRCH));
    if (sig == SIGKILL || (sig == SIGTERM && it->second.dies_on_term)) w_.kill_locked(pid);
    return {};
  }

 private:
  World& w_;
};

class AnswerTasks final : public RunningTaskSource {
 public:
  // Counts the call before looking at error, so failed checks are counted too. A set error wins
  // over running.
  Result<bool> has_running_task() override {
    ++calls;
    if (error) return fail(*error);
    return running.load();
  }
  std::atomic<bool> running{false};
  std::optional<std::string> error;
  std::atomic<int> calls{0};
};

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    settings_.port = tw::testing::reserve_port();
    world_.clock = &clock_;
    runner_ = std::make_shared<FakeProgramRunner>();
    signing_ = std::make_shared<FakeCodeSigning>();
    signing_->answers[kExe] = CodeSignature{settings_.team_identifier, settings_.bundle_identifier};
    signing_->answers[kHelper] = CodeSignature{settings_.team_identifier, settings_.bundle_identifier + ".helper"};
    tasks_ = std::make_shared<AnswerTasks>();
    wire_programs();
  }

  void wire_programs() {
    runner_->on("ps", [this](const ProgramRequest& r) -> Result<process::CapturedRun> {
      std::lock_guard l(world_.mutex);
      // Three arguments starting with -ww ask for the whole table, one line of pid and comm for
      // each process. Another form is read as a question about the pid in args[1], answered with
      // its parent's pid alone, or with exit code 1 when the pid is unknown.
      if (r.args.size() == 3 && r.args[0] == "-ww") {
        std::string out = ps_override_ ? *ps_override_ : std::string();
        if (!ps_override_) {
          for (auto& [pid, p] : world_.procs) out += "  " + std::to_string(pid) + " " + p.comm + "\n";
        }
        return output(out);
      }
      pid_t pid = std::stoi(r.args.at(1));
      auto it = world_.procs.find(pid);
      if (it == world_.procs.end()) return output("", 1);
      return output("  " + std::to_string(it->second.ppid) + "\n");
    });
    runner_->on("lsof", [this](const ProgramRequest& r) -> Result<process::CapturedRun> {
      std::lock_guard l(world_.mutex);
      // The listener query gives lines such as p600, whatever port follows the colon, and exits 1
      // with no output when nothing listens. The other form asks about the pid in args[3] and gets
      // its executable as the txt entry.
      if (r.args.at(2).starts_with("-iTCP:")) {
        if (lsof_listen_override_) return *lsof_listen_override_;
        if (world_.listeners.empty()) return output("", 1);
        std::string out;
        for (pid_t p : world_.listeners) out += "p" + std::to_string(p) + "\n";
        return output(out);
      }
      pid_t pid = std::stoi(r.args.at(3));
      auto it = world_.procs.find(pid);
      if (it == world_.procs.end()) return output("", 1);
      return output("p" + std::to_string(pid) + "\nftxt\nn" + it->second.exe + "\n");
    });
    runner_->on("osascript", [this](const ProgramRequest&) -> Result<process::CapturedRun> {
      std::lock_guard l(world_.mutex);
      ++world_.quit_requests;
      world_.quit_at = clock_.now();
      // Collected first and removed afterwards, because kill_locked erases from procs and would
      // invalidate the iterator of the loop over it.
      std::vector<pid_t> quitting;
      for (auto& [pid, p] : world_.procs) {
        if (p.quits_on_request) quitting.push_back(pid);
      }
      for (pid_t pid : quitting) world_.kill_locked(pid);
      return output("");
    });
    runner_->on("open", [this](const ProgramRequest& r) -> Result<process::CapturedRun> {
      // Copied under the lock and called after its release, so that on_launch can lock the world
      // itself, for instance to add a relaunched process.
      std::function<void()> hook;
      {
        std::lock_guard l(world_.mutex);
        world_.launches.push_back(r.args);
        hook = world_.on_launch;
      }
      if (hook) hook();
      return output("");
    });
  }

  // The process info holds world_ by reference and the program handlers capture the fixture, so
  // the runtime must not be used after the test ends.
  std::shared_ptr<RuntimeCodexDesktop> make_runtime() {
    auto driver = std::make_shared<CodexDesktopDriver>(settings_, runner_, std::make_shared<WorldProcessInfo>(world_),
                                                       signing_, tasks_, clock_);
    return std::make_shared<RuntimeCodexDesktop>(driver);
  }

  // Start ticks derive from the pid: main 500 starts at 5500, helper 600 at 6600. The helper is a
  // child of main and by default the one that listens; with helper 0 no listener is added.
  void add_codex(pid_t main = 500, pid_t helper = 0, bool helper_listens = true) {
    world_.procs[main] = World::Proc{1, kExe, kExe, 5000 + static_cast<std::uint64_t>(main)};
    if (helper != 0) {
      world_.procs[helper] = World::Proc{main, kHelper, kHelper, 6000 + static_cast<std::uint64_t>(helper)};
      if (helper_listens) world_.listeners.push_back(helper);
    }
  }

  ErrorSink sink() {
    return [this](app_core::DesktopErrorCode code, app_core::DesktopOperation operation) {
      recorded_.emplace_back(std::string(app_core::code_name(code)), std::string(app_core::operation_name(operation)));
      return Error{std::string(app_core::code_name(code)), with_code_and_diagnostic("recorded", app_core::code_name(code), "x")};
    };
  }

  tw::ManualClock clock_;
  CodexDesktopSettings settings_;
  World world_;
  std::optional<std::string> ps_override_;
  std::optional<process::CapturedRun> lsof_listen_override_;
  std::shared_ptr<FakeProgramRunner> runner_;
  std::shared_ptr<FakeCodeSigning> signing_;
  std::shared_ptr<AnswerTasks> tasks_;
  std::vector<std::pair<std::string, std::string>> recorded_;
};

}  // namespace tw::codex_desktop::test_world
