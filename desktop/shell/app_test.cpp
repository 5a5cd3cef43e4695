/*
 * Runs the application's start-up and exit on a headless backend and checks the order of the
 * service steps, the exit codes, the error-log lines and the messages shown to the user. Recorder
 * notes each replaced service call and can fail it, recording_services lays those recorders over
 * the default services, and Harness builds the application and runs its loop on a second thread.
 * The tests drive the backend from their own thread, drain the loop so that posted work is done,
 * then read the recorder, the managed state or the log. Failures, saved files and replaced
 * services must be in place before the harness is built, because setup runs during its
 * construction. The last two tests start the real binary as a child process and watch its pipes
 * and exit status.
 */
#include "desktop/shell/app.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/http_client.hpp"
#include "common/process.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/platform/fake/fake_desktop_input.hpp"
#include "desktop/sidecar/sidecar.hpp"
#include "desktop/voice/voice.hpp"
#include "tests/support/test_support.hpp"

namespace tw::shell {
namespace {

using framework::HeadlessBackend;
using SortedReplyOf = framework::SortedReply;

// Watches every service step of start-up and exit, and lets a test fail any of them.
struct Recorder {
  // Guards the step list, which the loop thread and the service threads append to while the test
  // thread reads it.
  std::mutex mutex;
  std::vector<std::string> steps;
  // Maps a step's exact text, argument included, to the error it returns: "start_tunnel alpha"
  // fails that step, "start_tunnel" alone would match nothing. Tests fill it without the lock, so
  // it must be complete before the harness starts its loop thread.
  std::map<std::string, std::string> failures;
  void add(const std::string& s) {
    std::lock_guard lk(mutex);
    steps.push_back(s);
  }
  // Records the step before looking for a failure, so a failed step still shows in the list. The
  // call to add comes before the lock because add takes the same non-recursive mutex; calling it
  // with the lock held would deadlock.
  Status step(const std::string& s) {
    add(s);
    std::lock_guard lk(mutex);
    if (auto it = failures.find(s); it != failures.end()) return fail(it->second);
    return {};
  }
  // Returns a copy, so a test can iterate over it while service threads go on recording.
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mutex);
    return steps;
  }
};

// Starts from the default services and replaces some entries. The others, such as start_thread and
// end_process, stay the product's own unless a test adjusts them. Each lambda holds a share of the
// recorder, so late steps still have somewhere to go.
ShellServices recording_services(std::shared_ptr<Recorder> rec, bool tunnel_enabled = false) {
  ShellServices s = default_shell_services(Environment());
  s.start_private_rpc = [rec](const auto&) { return rec->step("start_private_rpc"); };
  s.stop_private_rpc = [rec](const auto&) { return rec->step("stop_private_rpc"); };
  s.start_web_server = [rec](const auto&) { return rec->step("start_web_server"); };
  s.stop_web_server = [rec](const auto&) { return rec->step("stop_web_server"); };
  s.initialize_my_apps = [rec](const auto&) { return rec->step("initialize_my_apps"); };
  s.stop_my_apps = [rec](const auto&) { return rec->step("stop_my_apps"); };
  // Uses add instead of step, so an entry in failures has no effect on this read. The subdomain is
  // set only along with the enabled flag.
  s.read_tunnel_settings = [rec, tunnel_enabled](const auto&) -> Result<public_api_tunnel::PublicApiTunnelSettings> {
    rec->add("read_tunnel_settings");
    public_api_tunnel::PublicApiTunnelSettings settings;
    settings.enabled = tunnel_enabled;
    if (tunnel_enabled) settings.subdomain = "alpha";
    return settings;
  };
  s.start_tunnel = [rec](const auto&, const std::string& sub) { return rec->step("start_tunnel " + sub); };
  s.stop_tunnel = [rec](const auto&) { return rec->step("stop_tunnel"); };
  s.sidecar_starter = [rec](framework::AppHandle) { rec->add("sidecar_thread"); };
  s.stop_sidecar = [rec](const auto&) { return rec->step("stop_sidecar"); };
  s.task_dispatcher = [rec](framework::AppHandle) { rec->add("dispatcher_thread"); };
  s.start_ctrl_only_monitor = [rec](const auto&) { rec->add("ctrl_only_monitor"); };
  // The default is kept before the entry is overwritten, so the wrapper can record the step and
  // still build the real tray that the tests click. An injected failure returns first and leaves
  // no tray behind.
  auto tray = s.configure_tray;
  s.configure_tray = [rec, tray](const framework::AppHandle& app) -> Status {
    if (auto r = rec->step("configure_tray"); !r) return r;
    return tray(app);
  };
  s.trigger_shortcut = [rec](const auto&, const std::string& text) { rec->add("trigger " + text); };
  return s;
}

// One application on the headless backend, its loop on a thread of its own.
class Harness {
 public:
  // `before` prepares the backend (saved files, injected failures) and `adjust` changes the
  // services after the recorders are in place, so it can override them. Both run before the
  // application is built, which is the last moment at which setup can still see their effect.
  explicit Harness(std::shared_ptr<Recorder> rec, bool tunnel = false,
                   std::function<void(HeadlessBackend&)> before = {},
                   std::function<void(ShellServices&)> adjust = {}) : rec_(std::move(rec)) {
    auto backend = std::make_unique<HeadlessBackend>(dir_.path());
    // The raw pointer is taken before the backend is moved into the builder; ownership ends up
    // with the built application, and this pointer is how the tests keep driving it.
    backend_ = backend.get();
    if (before) before(*backend_);
    framework::AppBuilder builder(std::move(backend));
    ShellServices services = recording_services(rec_, tunnel);
    if (adjust) adjust(services);
    services_ = std::make_shared<const ShellServices>(std::move(services));
    configure_builder(builder, services_);
    auto app = builder.build(context::build_app_context());
    EXPECT_TRUE(app.has_value());
    app_ = std::make_unique<framework::App>(std::move(*app));
    handle_ = app_->handle();
    // The loop blocks until the application ends, so it needs a thread of its own. The event
    // callback captures a share of the services and passes each run event to on_run_event, which
    // is how the exit steps come to be recorded.
    thread_ = std::thread([this] {
      exit_code_ = app_->run([s = services_](const auto& a, const auto& e) { on_run_event(a, e, *s); });
    });
    // Setup is the first task of the loop: once the loop is entered, a drain waits for it (or
    // returns when a failed setup ends the loop).
    for (int i = 0; i < 400 && !backend_->loop_started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above gives up after 400 polls of 5 ms, about 2 seconds. After this drain setup has
    // either finished or failed, so tests can look at its results without waiting again.
    backend_->drain();
  }
  // A test that has not joined gets an exit request first, because joining a loop nobody asked to
  // end would block forever. After join() the thread is no longer joinable and nothing is left to
  // do here.
  ~Harness() {
    if (thread_.joinable()) {
      backend_->request_exit(0);
      thread_.join();
    }
  }
  // Call it once, and only when something has made the loop end. The exit code is read after the
  // thread has finished, which makes the plain int safe to share between the two threads.
  int join() {
    thread_.join();
    return exit_code_;
  }
  // Lines of the desktop error log.
  std::vector<Json> log_lines() {
    // A log that was never created reads as an empty list, so tests for "no errors" need no
    // separate check for the file.
    std::vector<Json> out;
    std::ifstream in(dir_.path() / "logs" / "desktop-errors.log");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  HeadlessBackend& backend() { return *backend_; }
  framework::AppHandle& handle() { return handle_; }
  const testing::TempDir& dir() { return dir_; }

 private:
  // Declared first so that it is destroyed last: the application may still use files in the folder
  // while it is being torn down.
  testing::TempDir dir_;
  std::shared_ptr<Recorder> rec_;
  // Not owned; it points at the backend inside app_ and stays usable after the loop has ended, as
  // the tests that look at the tray after join() rely on.
  HeadlessBackend* backend_ = nullptr;
  std::shared_ptr<const ShellServices> services_;
  std::unique_ptr<framework::App> app_;
  framework::AppHandle handle_;
  std::thread thread_;
  // Stays -1 until run returns, so a loop that never finished cannot pass for exit code 0 or 1.
  int exit_code_ = -1;
};

// Works on its own copy and keeps the order of the remaining steps, so the result can be compared
// with an exact list.
std::vector<std::string> without_threads(std::vector<std::string> steps) {
  // The two service threads run beside the loop; their place in the list is not fixed.
  std::erase_if(steps, [](const std::string& s) { return s == "sidecar_thread" || s == "dispatcher_thread"; });
  return steps;
}

// Checks the count and two fixed positions, the first and the ninth (index 8), so an object added,
// removed or moved across those places is noticed.
TEST(StartUp, RegistersFifteenStateObjectsInOrder) {
  framework::AppBuilder builder(std::make_unique<HeadlessBackend>());
  configure_builder(builder, std::make_shared<const ShellServices>(default_shell_services(Environment())));
  auto order = builder.managed_order();
  ASSERT_EQ(order.size(), 15u);
  EXPECT_EQ(order.front(), std::type_index(typeid(voice::RuntimeShortcuts)));
  EXPECT_EQ(order[8], std::type_index(typeid(app_core::RuntimeLocalConfigWatcher)));
}

// The voice triggers reach the shortcuts, the debounce and the paste focus through their run, the
// commands through the application: a profile the hub registers or a focus a trigger keeps is lost
// unless both hold the same objects.
TEST(StartUp, TheVoiceRunAndTheApplicationHoldTheSameVoiceState) {
  testing::TempDir dir;
  const auto services = std::make_shared<const ShellServices>(default_shell_services(Environment()));
  ASSERT_TRUE(services->voice_run);
  framework::AppBuilder builder(std::make_unique<HeadlessBackend>(dir.path()));
  configure_builder(builder, services);
  auto app = builder.build(context::build_app_context());
  ASSERT_TRUE(app.has_value());
  const auto& handle = app->handle();
  const auto& run = *services->voice_run;
  // Compares addresses, not contents: two separate objects with equal values would pass a
  // comparison by value and still lose each other's updates.
  EXPECT_EQ(&handle.state<voice::RuntimeShortcuts>(), run.shortcuts.get());
  EXPECT_EQ(&handle.state<voice::RuntimeVoiceShortcutDebounce>(), run.debounce.get());
  EXPECT_EQ(&handle.state<voice::RuntimePasteFocusTarget>(), run.paste_focus.get());
}

TEST(StartUp, StartsServicesInOrderAndStopsThemTwiceOnTrayQuit) {
  auto rec = std::make_shared<Recorder>();
  Harness h(rec, /*tunnel=*/true);
  ASSERT_TRUE(h.backend().tray().has_value());
  EXPECT_FALSE(h.backend().window_visible("main"));
  auto thread_steps = [&] {
    auto all = rec->snapshot();
    return std::count(all.begin(), all.end(), "sidecar_thread") + std::count(all.begin(), all.end(), "dispatcher_thread");
  };
  // Draining the loop does not wait for the service threads, so their two steps are polled for, at
  // most 200 times 10 ms.
  for (int i = 0; i < 200 && thread_steps() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(thread_steps(), 2);
  auto steps = rec->snapshot();
  EXPECT_EQ(without_threads(steps),
            (std::vector<std::string>{"start_private_rpc", "start_web_server", "initialize_my_apps",
                                      "read_tunnel_settings", "start_tunnel alpha", "ctrl_only_monitor",
                                      "configure_tray"}));
  auto shortcuts = h.backend().shortcuts();
  EXPECT_EQ(shortcuts, (std::set<std::string>{"ctrl+shift+d", "ctrl+p", "ctrl+shift+p"}));
  // The guard is released by the reset below, before the quit is clicked; held longer, it would
  // block any code on the loop that wants the same status.
  auto status = h.handle().state<voice::RuntimeShortcuts>().status.lock();
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)->ready);
  EXPECT_EQ((*status)->message, "快捷键已注册");
  status.reset();

  h.backend().click_menu("quit");
  EXPECT_EQ(h.join(), 0);
  auto all = without_threads(rec->snapshot());
  // Skips the seven start steps checked above, from "start_private_rpc" to "configure_tray"; what
  // remains belongs to the exit.
  std::vector<std::string> stops(all.begin() + 7, all.end());
  const std::vector<std::string> once{"stop_sidecar", "stop_private_rpc", "stop_my_apps", "stop_tunnel", "stop_web_server"};
  // The expected exit is one full round of five stops followed by a second full round, ten entries
  // in all, not each stop doubled in place. A stop function therefore has to cope with being
  // called again after it has already run.
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(stops, twice);
  EXPECT_TRUE(h.log_lines().empty());
}

TEST(StartUp, TunnelStartsOnlyWhenEnabledWithSubdomain) {
  auto rec = std::make_shared<Recorder>();
  Harness h(rec, /*tunnel=*/false);
  auto steps = rec->snapshot();
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](auto& s) { return s.starts_with("start_tunnel"); }), 0);
  EXPECT_TRUE(h.log_lines().empty());
}

// The first service fails, so there is nothing to stop: the list holds the failed start alone, and
// the run ends with 1 before a tray exists. The log carries the code and the operation but not the
// system's error text.
TEST(StartUp, FailingPrivateRpcLeavesNothingRunning) {
  auto rec = std::make_shared<Recorder>();
  rec->failures["start_private_rpc"] = "bind: Address already in use";
  Harness h(rec);
  EXPECT_EQ(h.join(), 1);
  EXPECT_EQ(rec->snapshot(), std::vector<std::string>{"start_private_rpc"});
  EXPECT_FALSE(h.backend().tray().has_value());
  auto lines = h.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["code"], "PRIVATE_RPC_START_FAILED");
  EXPECT_EQ(lines[0]["operation"], "app_setup");
  EXPECT_EQ(lines[0].dump().find("Address already in use"), std::string::npos);
}

// Undoes just what had started: the private RPC is stopped, while the web server that failed gets
// no stop call and the later services are never reached.
TEST(StartUp, FailingWebServerStopsPrivateRpcAgain) {
  auto rec = std::make_shared<Recorder>();
  rec->failures["start_web_server"] = "port 1421 taken";
  Harness h(rec);
  EXPECT_EQ(h.join(), 1);
  EXPECT_EQ(rec->snapshot(), (std::vector<std::string>{"start_private_rpc", "start_web_server", "stop_private_rpc"}));
  auto lines = h.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["code"], "WEB_SERVER_START_FAILED");
}

TEST(StartUp, RecordedFailuresLetStartUpGoOn) {
  auto rec = std::make_shared<Recorder>();
  rec->failures["initialize_my_apps"] = "x";
  // The key includes the subdomain because the recorder names the step "start_tunnel " plus its
  // argument; the harness therefore has to be built with the tunnel enabled.
  rec->failures["start_tunnel alpha"] = "y";
  Harness h(rec, true);
  ASSERT_TRUE(h.backend().tray().has_value());
  auto lines = h.log_lines();
  ASSERT_EQ(lines.size(), 2u);
  // Codes the table lacks are recorded under the fallback.
  EXPECT_EQ(lines[0]["code"], "DESKTOP_OPERATION_FAILED");
  EXPECT_EQ(lines[0]["operation"], "app_setup");
}

TEST(StartUp, TrayFailureRunsTheStopSequenceBeforeEnding) {
  auto rec = std::make_shared<Recorder>();
  rec->failures["configure_tray"] = "no tray";
  Harness h(rec);
  EXPECT_EQ(h.join(), 1);
  auto steps = without_threads(rec->snapshot());
  ASSERT_GE(steps.size(), 5u);
  // Looks at the last five steps. The full sequence runs although the tunnel was disabled here, so
  // stop_tunnel is called without a start before it.
  EXPECT_EQ(std::vector<std::string>(steps.end() - 5, steps.end()),
            (std::vector<std::string>{"stop_sidecar", "stop_private_rpc", "stop_my_apps", "stop_tunnel", "stop_web_server"}));
}

TEST(StartUp, AServiceThreadThatCannotStartStopsTheServicesBeforeTheProcessEnds) {
  for (const std::string refused : {"sidecar", "dispatcher"}) {
    auto rec = std::make_shared<Recorder>();
    Harness h(rec, false, {}, [rec, refused](ShellServices& s) {
      // The counter is shared through a pointer because std::function copies its target; a plain
      // captured int could be counted separately in each copy.
      auto started = std::make_shared<int>(0);
      s.start_thread = [rec, refused, started](std::function<void()> body) {
        // The threads are told apart by call order: call 0 is the sidecar and call 1 the
        // dispatcher. For "dispatcher", the first call runs its body and returns true, and the
        // second is refused.
        const bool refuse = (refused == "sidecar" && *started == 0) || (refused == "dispatcher" && *started == 1);
        ++*started;
        if (refuse) return false;
        // Runs the body at once on the calling thread, which is enough here because the recorder's
        // bodies return immediately.
        body();
        return true;
      };
      // Recorded instead of carried out, since really ending the process would take the test
      // program with it. Status 101 must come after the five stops, so the last six steps are
      // compared.
      s.end_process = [rec](const framework::AppHandle&, int status) { rec->add("end_process " + std::to_string(status)); };
    });
    EXPECT_EQ(h.join(), 1) << refused;
    auto steps = without_threads(rec->snapshot());
    ASSERT_GE(steps.size(), 6u) << refused;
    EXPECT_EQ(std::vector<std::string>(steps.end() - 6, steps.end()),
              (std::vector<std::string>{"stop_sidecar", "stop_private_rpc", "stop_my_apps", "stop_tunnel",
                                        "stop_web_server", "end_process 101"}))
        << refused;
  }
}

TEST(StartUp, StopFailuresAreRecordedAndTheSequenceGoesOn) {
  auto rec = std::make_shared<Recorder>();
  rec->failures["stop_sidecar"] = "a";
  rec->failures["stop_web_server"] = "b";
  Harness h(rec);
  // This exit path runs the stop sequence once: two failing stops give two log lines, where the
  // two rounds of a tray quit would give four. The second failure is in the last step, which shows
  // that the first did not cut the sequence short.
  h.backend().deliver_exit_requested_only();
  EXPECT_EQ(h.join(), 0);
  auto lines = h.log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["code"], "SIDECAR_SHUTDOWN_FAILED");
  EXPECT_EQ(lines[1]["code"], "WEB_SERVER_SHUTDOWN_FAILED");
  EXPECT_EQ(lines[1]["operation"], "app_exit");
}

TEST(StartUp, StopSequenceEmptiesThePublicApiToken) {
  auto rec = std::make_shared<Recorder>();
  Harness h(rec);
  {
    // The inner scope releases the token's lock before the exit is requested; otherwise the stop
    // sequence could not take it to empty the token.
    auto lock = h.handle().state<sidecar::RuntimePublicApiToken>().token.lock();
    **lock = "secret-token";
  }
  h.backend().request_exit(0);
  h.join();
  auto lock = h.handle().state<sidecar::RuntimePublicApiToken>().token.lock();
  EXPECT_TRUE((*lock)->empty());
}

// No failure ends the application: a service thread whose body throws and pool work that throws
// each end alone, each leaves one line in the desktop error log (without the exception's text), and
// the application answers on.
TEST(StartUp, WorkThatThrowsIsRecordedAndTheApplicationGoesOn) {
  auto rec = std::make_shared<Recorder>();
  Harness h(rec, false, {}, [](ShellServices& s) {
    s.task_dispatcher = [](framework::AppHandle) { throw std::runtime_error("dispatcher secret failure"); };
  });
  // Runs beside the throwing dispatcher thread, so the two log lines can arrive in either order;
  // the checks below are the same for both.
  h.handle().spawn_blocking([] { throw std::logic_error("pool secret failure"); });
  // Neither failure signals the test, so the log is polled for up to 30 seconds. The exact count
  // is checked afterwards, because the poll also ends with more than two lines.
  ASSERT_EQ(poll_until(system_clock(), system_clock().now() + std::chrono::seconds(30), std::chrono::milliseconds(10),
                       [&] { return h.log_lines().size() >= 2; }),
            PollOutcome::done);
  auto lines = h.log_lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["code"], "DESKTOP_OPERATION_FAILED");
    EXPECT_EQ(line["operation"], "desktop_operation");
    EXPECT_EQ(line.dump().find("secret failure"), std::string::npos) << line.dump();
  }
  EXPECT_TRUE(h.backend().loop_running());
  // A running loop alone would not prove much; a command that still gets its normal answer, null
  // when there is no result, shows that requests are served too.
  EXPECT_EQ(h.backend().invoke("hub", "get_last_result_window_payload"), SortedReplyOf(Json(nullptr)));
  h.backend().request_exit(0);
  EXPECT_EQ(h.join(), 0);
}

TEST(Windows, ClosingHubHidesItAndReopenShowsIt) {
  auto rec = std::make_shared<Recorder>();
  Harness h(rec);
  h.backend().reopen();
  h.backend().drain();
  EXPECT_TRUE(h.backend().window_visible("hub"));
  // The hub survives its close request as a hidden window, which reopening shows again. The same
  // request really removes the toast window, so keeping a window is the hub's exception and not
  // the rule for both.
  h.backend().window_event("hub", framework::WindowEventKind::close_requested);
  h.backend().drain();
  EXPECT_TRUE(h.backend().has_window("hub"));
  EXPECT_FALSE(h.backend().window_visible("hub"));
  h.backend().window_event("toast", framework::WindowEventKind::close_requested);
  h.backend().drain();
  EXPECT_FALSE(h.backend().has_window("toast"));
  h.backend().reopen();
  h.backend().drain();
  EXPECT_TRUE(h.backend().window_visible("hub"));
}

TEST(Shortcuts, OnlyPressesReachTheVoiceInput) {
  auto rec = std::make_shared<Recorder>();
  Harness h(rec);
  // The release is sent first and the press second; a single trigger after both shows that the
  // release was dropped.
  h.backend().press_shortcut("ctrl+p", framework::ShortcutState::released);
  h.backend().press_shortcut("ctrl+p", framework::ShortcutState::pressed);
  h.backend().drain();
  auto steps = rec->snapshot();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "trigger ctrl+p"), 1);
}

// The six outcomes of the start-up registration, on the real plugin of the headless backend.
struct ShortcutCase {
  const char* name;
  const char* saved;             // the item "tidewell.shortcuts.v1", or nullptr for none, or "!" for a broken file
  // Only the number of entries matters, not their text: {"x", "y"} makes the next two
  // registrations fail, whichever shortcuts they are for.
  std::vector<std::string> busy;  // shortcuts whose registration fails
  bool ready;
  // Compared as a prefix, because the end of a failure message carries the error text of the layer
  // below.
  const char* message_prefix;
  // The asr shortcut in the profile kept afterwards, even when nothing was registered: with "both
  // fail" it is still the saved "alt+a", not the default.
  const char* active_asr;
};

// GoogleTest finds this by name and prints the case's name in failure output in place of the raw
// bytes of the struct.
void PrintTo(const ShortcutCase& c, std::ostream* os) { *os << c.name; }

class StartupShortcuts : public ::testing::TestWithParam<ShortcutCase> {};

TEST_P(StartupShortcuts, Outcome) {
  const auto& c = GetParam();
  auto rec = std::make_shared<Recorder>();
  // The file and the injected failures are prepared in this hook because registration happens in
  // setup, and the harness returns only after setup has had its turn.
  Harness h(rec, false, [&](HeadlessBackend& b) {
    auto dir = *b.app_data_dir("x");
    if (c.saved && std::string(c.saved) == "!") {
      testing::write_file(dir / "tidewell-config.json", "{not json");
    } else if (c.saved) {
      app_core::LocalConfigDocument doc;
      doc.items["tidewell.shortcuts.v1"] = Json::parse(c.saved);
      ASSERT_OK(app_core::write_local_config_document_at(dir / "tidewell-config.json", doc));
    }
    if (!c.busy.empty()) b.inject_failure("register_shortcut", "HotKey already registered", static_cast<int>(c.busy.size()));
  });
  auto& rt = h.handle().state<voice::RuntimeShortcuts>();
  auto status = rt.status.lock();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)->ready, c.ready) << c.name;
  EXPECT_TRUE((*status)->message.starts_with(c.message_prefix)) << c.name << ": " << (*status)->message;
  auto profile = rt.profile.lock();
  EXPECT_EQ((*profile)->asr, c.active_asr) << c.name;
}

// With "saved fails", the one injected failure is used up by "alt+a", so the default then
// registers and the status is ready. With "both fail", the second failure hits the default as
// well. The tests are named case0 to case5 by index, since GoogleTest names may not hold the
// spaces and commas of the case names.
INSTANTIATE_TEST_SUITE_P(
    SixOutcomes, StartupShortcuts,
    ::testing::Values(
        ShortcutCase{"none saved, default free", nullptr, {}, true, "快捷键已注册", "ctrl+shift+d"},
        ShortcutCase{"saved registers", R"({"asr":"alt+a"})", {}, true, "快捷键已注册", "alt+a"},
        ShortcutCase{"unreadable, default registers", "!", {}, true, "读取已保存快捷键失败，已使用默认快捷键：解析本地配置文件失败", "ctrl+shift+d"},
        ShortcutCase{"default fails", nullptr, {"x"}, false, "快捷键注册失败：注册新快捷键失败：", "ctrl+shift+d"},
        ShortcutCase{"saved fails, default registers", R"({"asr":"alt+a"})", {"x"}, true, "已保存快捷键注册失败，已恢复默认快捷键：", "ctrl+shift+d"},
        ShortcutCase{"both fail", R"({"asr":"alt+a"})", {"x", "y"}, false, "已保存快捷键注册失败：注册新快捷键失败：", "alt+a"}),
    [](const auto& row) { return std::string("case") + std::to_string(row.index); });

TEST(StartupShortcutsMessages, BothFailuresAreCutTo500Characters) {
  auto rec = std::make_shared<Recorder>();
  const std::string long_error(700, 'e');
  Harness h(rec, false, [&](HeadlessBackend& b) {
    app_core::LocalConfigDocument doc;
    doc.items["tidewell.shortcuts.v1"] = Json{{"asr", "alt+a"}};
    ASSERT_OK(app_core::write_local_config_document_at(*b.app_data_dir("x") / "tidewell-config.json", doc));
    b.inject_failure("register_shortcut", long_error, 2);
  });
  auto status = h.handle().state<voice::RuntimeShortcuts>().status.lock();
  // The limit counts characters, not bytes: the prefix has 9, so 491 of the 700 letters remain.
  // Each of the two errors is cut on its own, so the whole message is longer than 500.
  const std::string cut = "注册新快捷键失败：" + std::string(500 - 9, 'e');
  EXPECT_EQ((*status)->message, "已保存快捷键注册失败：" + cut + "；默认快捷键注册也失败：" + cut);
}

// The one injected failure hits the default, the first shortcut tried when the saved profile
// cannot be read. The message then reports the failed registration alone, without the read error
// that a working default would have been shown with.
TEST(StartupShortcutsMessages, UnreadableProfileThenFailingDefaultDropsTheReadError) {
  auto rec = std::make_shared<Recorder>();
  Harness h(rec, false, [&](HeadlessBackend& b) {
    testing::write_file(*b.app_data_dir("x") / "tidewell-config.json", "{not json");
    b.inject_failure("register_shortcut", "busy", 1);
  });
  auto status = h.handle().state<voice::RuntimeShortcuts>().status.lock();
  EXPECT_FALSE((*status)->ready);
  EXPECT_EQ((*status)->message, "快捷键注册失败：注册新快捷键失败：busy");
}

// A clipboard whose owner may be taken over by another program between the write and the
// read-back, as a display server's clipboard can be.
struct TakenClipboard final : platform::Clipboard {
  platform::fake::FakeClipboard inner;
  // While set, reads return this text and writes still go to `inner`, so a test can see both what
  // was written and what the read-back was told.
  std::optional<std::string> taken_by;
  Result<platform::ClipboardContents> capture() override { return inner.capture(); }
  Status restore(const platform::ClipboardContents& c) override { return inner.restore(c); }
  Status write_text(const std::string& text) override { return inner.write_text(text); }
  Result<std::string> read_text() override {
    if (taken_by) return *taken_by;
    return inner.read_text();
  }
};

TEST(TrayHistory, ACopiedDictationIsReadBackAndTheBubbleSaysHowItWent) {
  auto rec = std::make_shared<Recorder>();
  auto clipboard = std::make_shared<TakenClipboard>();
  Harness h(rec, false, {}, [clipboard](ShellServices& s) {
    // The voice services are shared as const, so the test copies them, swaps the clipboard in the
    // copy and installs that. Services without a voice run start from an empty set.
    auto run = s.voice_run ? *s.voice_run : voice::VoiceRunServices{};
    run.input.clipboard = clipboard;
    s.voice_run = std::make_shared<const voice::VoiceRunServices>(std::move(run));
  });
  ASSERT_TRUE(h.backend().tray().has_value());
  // The third element of each entry is the text that gets copied, and the number in the menu id is
  // the entry's position from zero: copy_dictation_history_1 puts "再见" on the clipboard.
  auto synced = h.backend().invoke(
      "hub", "sync_tray_dictation_history",
      Json{{"items", Json::array({Json::array({"a", "第一条", "你好，世界"}), Json::array({"b", "第二条", "再见"})})}});
  ASSERT_TRUE(synced.has_value()) << synced.error();

  struct Case {
    const char* name;
    std::string item;
    std::function<void()> arrange;
    std::string bubble;
    std::string on_clipboard;  // what the clipboard holds afterwards
  };
  // The cases build on each other and must keep their order. A refused write leaves "再见" from the
  // case before it; a failed read-back reports an error although "你好，世界" was already written. One
  // trailing line feed still counts as equal, and "+1" is accepted as 1. With two entries, 2 is
  // out of range, while -1 is rejected as no valid number.
  const std::vector<Case> cases{
      {"copied", "copy_dictation_history_1", [] {}, "已复制到剪切板", "再见"},
      {"write refused", "copy_dictation_history_0", [&] { clipboard->inner.write_failure = "无法获得剪贴板"; },
       "复制历史记录失败：无法获得剪贴板", "再见"},
      {"read-back fails", "copy_dictation_history_0",
       [&] {
         clipboard->inner.write_failure.reset();
         clipboard->inner.read_failure = "读取超时";
       },
       "复制历史记录失败：剪贴板读回不一致", "你好，世界"},
      {"taken over", "copy_dictation_history_0",
       [&] {
         clipboard->inner.read_failure.reset();
         clipboard->taken_by = "别的程序";
       },
       "复制历史记录失败：剪贴板读回不一致", "你好，世界"},
      {"read back with a line feed", "copy_dictation_history_+1", [&] { clipboard->taken_by = "再见\n"; },
       "已复制到剪切板", "再见"},
      {"no such entry", "copy_dictation_history_2", [&] { clipboard->taken_by.reset(); },
       "复制历史记录失败：记录已失效", "再见"},
      {"not a number", "copy_dictation_history_-1", [] {}, "复制历史记录失败：菜单项无效", "再见"},
  };
  // The backend's event list keeps the bubbles of earlier cases, so the expected total grows by
  // one per click; this catches a missing bubble as well as a doubled one.
  std::size_t shown = 0;
  for (const auto& c : cases) {
    c.arrange();
    h.backend().click_menu(c.item);
    h.backend().drain();
    std::vector<framework::EmittedEvent> bubbles;
    for (auto& e : h.backend().events())
      if (e.event == "toast-message") bubbles.push_back(e);
    ASSERT_EQ(bubbles.size(), ++shown) << c.name;
    EXPECT_EQ(bubbles.back().payload, Json({{"message", c.bubble}})) << c.name;
    EXPECT_TRUE(h.backend().window_visible("toast")) << c.name;
    ASSERT_FALSE(clipboard->inner.contents.items.empty()) << c.name;
    EXPECT_EQ(clipboard->inner.contents.items[0].representations.at(0).data, c.on_clipboard) << c.name;
  }
}

// The real program: SIGTERM ends it promptly with status 0 and no error-log line.
TEST(Program, HeadlessRunStopsOnSigterm) {
  // The sidecar answers on the fixed port 18080, so the lock is held for the whole test to keep
  // runs of the program apart.
  testing::ProductPortsLock ports;
  testing::TempDir data;
  process::SpawnOptions options;
  options.program = TIDEWELL_BINARY;
  options.args = {"--headless"};
  options.env_set = {{"XDG_DATA_HOME", data.path().string()}};
  options.out = process::Stdio::pipe;
  auto child = process::spawn(options);
  ASSERT_OK(child);
  // Wait for the start-up line.
  std::string out;
  char buf[256];
  // One budget of 20 seconds covers both waits, the start-up line and the health answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    // End of output or a read error means that no line will come; the check after the loop then
    // reports it.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(out.find("Tidewell"), std::string::npos);
  // An orderly run: the sidecar it starts has answered before the stop is asked for, so the stop
  // does not race its start-up.
  bool healthy = false;
  while (!healthy && std::chrono::steady_clock::now() < deadline) {
    http::Request req;
    req.host = "127.0.0.1";
    req.port = 18080;
    req.target = "/health";
    auto res = http::fetch(req, http::Options{});
    // A failed request counts the same as a wrong status: not ready yet, try again after 100 ms.
    healthy = res && res->status == 200;
    if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(healthy);
  ASSERT_TRUE(child->signal(SIGTERM));
  auto status = child->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  // The file must not exist at all, so even an empty log would fail here.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "com.tidewell.desktop" / "logs" / "desktop-errors.log"));
}

// Without windows a second start has nothing to show: it says that Tidewell already runs and
// where, and ends with status 1; the first runs on.
TEST(Program, ASecondHeadlessStartSaysThatTidewellRunsAndWhere) {
  testing::ProductPortsLock ports;
  testing::TempDir data;
  // Both starts share the same data folder and differ only in their error stream: the second one's
  // is piped because its message is read. Removing DISPLAY keeps a desktop session of the test
  // machine out of the result.
  auto start = [&](process::Stdio err) {
    process::SpawnOptions options;
    options.program = TIDEWELL_BINARY;
    options.args = {"--headless"};
    options.env_set = {{"XDG_DATA_HOME", data.path().string()}};
    options.env_unset = {"DISPLAY"};
    options.out = process::Stdio::pipe;
    options.err = err;
    return process::spawn(options);
  };
  auto first = start(process::Stdio::inherit);
  ASSERT_OK(first);
  std::string banner;
  char c = 0;
  while (banner.find('\n') == std::string::npos && ::read(first->stdout_fd(), &c, 1) == 1) banner.push_back(c);
  const std::filesystem::path dir = data.path() / "com.tidewell.desktop";
  // Having the full line also means that the first instance is up before the second is started, so
  // it is clear which of the two has to give way.
  ASSERT_EQ(banner, "Tidewell is running headless; data in " + dir.string() + "\n");

  auto second = start(process::Stdio::pipe);
  ASSERT_OK(second);
  std::string said;
  char buf[256];
  // Reads until the stream closes, which collects the whole message even when it arrives in
  // pieces, and leaves no full pipe to hold up the program's exit.
  for (ssize_t n = 0; (n = ::read(second->stderr_fd(), buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  auto second_status = second->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(second_status.has_value());
  EXPECT_EQ(second_status->code, 1);
  EXPECT_EQ(said, "tidewell: Tidewell is already running headless; data in " + dir.string() + "\n");

  // Checked before the signal is sent: the second start must not have ended or disturbed the
  // first, which then still stops with success.
  EXPECT_TRUE(first->running() && !first->try_wait());
  ASSERT_TRUE(first->signal(SIGTERM));
  auto status = first->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace tw::shell
