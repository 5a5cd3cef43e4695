#include "tests/main_road/main_road_world.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "common/http_client.hpp"
#include "tests/fixtures/codex_home/codex_home_fixture.hpp"

#if !defined(TIDEWELL_BINARY) || !defined(TIDEWELL_CODEX_APP_DOUBLE)
#error "TIDEWELL_BINARY and TIDEWELL_CODEX_APP_DOUBLE must name the executables"
#endif

namespace tw::testing::main_road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The port is fixed, so a sidecar left by a crashed run can answer here as well;
// `start_application` rules that out before it accepts a reply.
constexpr std::uint16_t kMainPort = 18080;
// Held by the harness's front proxy or by the Codex application double, depending on the
// `CodexApp` mode.
constexpr std::uint16_t kCodexDevtoolsPort = 9333;

// Gives an empty string when the process is gone or its link cannot be read, so a comparison with
// a program name simply fails. Linux adds " (deleted)" to the link of a binary removed while
// running, and such a process no longer matches its name either.
std::string exe_name(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.filename().string();
}

// A shell word for a path: single quotes, each quote inside closed and escaped.
std::string shell_word(const std::string& text) {
  std::string out = "'";
  // Nothing is special inside single quotes except the quote itself, so `it's` becomes
  // `'it'\''s'`: close, escaped quote, reopen.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The two macOS tools the application's Codex check runs, as they answer there, for this test
// process standing in for the signed Codex application (it holds the DevTools front proxy on the
// port): `ps -axo pid=,comm=` names each process by its executable's full path, and `codesign`
// verifies only this executable and describes it with Codex's identifier and team. Anything else
// is unsigned. `ps -p PID -o ppid=` and lsof work on Linux as they do there.
void write_macos_tool_fakes(const fs::path& dir, const std::string& codex_executable) {
  const fs::path ps = dir / "ps";
  // `find` prints the folder and the link target, such as `/proc/123 /usr/bin/foo`, and `sed` cuts
  // the prefix to leave `123 /usr/bin/foo`. Links that cannot be read only produce errors, which
  // are discarded. Other calls go to the real `ps` by absolute path, so the script cannot end up
  // calling itself through PATH.
  write_file(ps,
             "#!/bin/sh\n"
             "if [ \"$1\" = -ww ] && [ \"$2\" = -axo ] && [ \"$3\" = pid=,comm= ]; then\n"
             "  /usr/bin/find /proc/[0-9]*/exe -maxdepth 0 -printf '%h %l\\n' 2>/dev/null | /usr/bin/sed 's|^/proc/||'\n"
             "  exit 0\n"
             "fi\n"
             "exec /usr/bin/ps \"$@\"\n");
  const fs::path codesign = dir / "codesign";
  write_file(codesign,
             "#!/bin/sh\n"
             "signed=" + shell_word(codex_executable) + "\n"
             "for last in \"$@\"; do :; done\n"
             "if [ \"$last\" != \"$signed\" ]; then echo \"$last: code object is not signed at all\" >&2; exit 1; fi\n"
             "case \"$1\" in\n"
             "  --verify) echo \"$last: valid on disk\" >&2; echo \"$last: satisfies its Designated Requirement\" >&2 ;;\n"
             "  -dv) printf 'Executable=%s\\nIdentifier=com.openai.codex\\nFormat=app bundle with Mach-O thin (arm64)\\n"
             "TeamIdentifier=2DC432GLL2\\n' \"$last\" >&2 ;;\n"
             "  *) exit 1 ;;\n"
             "esac\n");
  // Sets the mode to 0700; without the execute bit the application could not run the scripts.
  for (const auto& f : {ps, codesign}) fs::permissions(f, fs::perms::owner_all);
}

// AppleScript's quit request and `open`, as the restart runs them, for the Codex application
// double: each records its arguments (one a line, an empty line after each call); the quit request
// for Codex's bundle identifier asks the running double to quit (SIGUSR1, see codex_app_double),
// and `open -na /Applications/ChatGPT.app --args ...` starts `codex_app` (a shell command) with
// those arguments and returns at once, as `open` returns once the application is launched.
void write_quit_and_open_fakes(const fs::path& dir, const std::string& codex_app) {
  const std::string pid_file = shell_word((dir / "codex-app.pid").string());
  // This is the format `calls_in` reads back: `open -na X` leaves the lines `-na`, `X` and an
  // empty one. An empty argument would also write an empty line and so split one call in two.
  const std::string record = "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo; } >> ";
  const fs::path osascript = dir / "osascript";
  // The request is recorded and answered with success even when no pid file exists; there is just
  // nothing to signal then.
  write_file(osascript,
             "#!/bin/sh\n" + record + shell_word((dir / "osascript.calls").string()) + "\n"
             "if [ \"$1\" = -e ] && [ \"$2\" = 'tell application id \"com.openai.codex\" to quit' ] && [ -f " + pid_file + " ]; then\n"
             "  kill -USR1 \"$(cat " + pid_file + ")\"\n"
             "fi\n"
             "exit 0\n");
  const fs::path open = dir / "open";
  // `codex_app` goes in unquoted because it is already a series of quoted words. After `shift 3`,
  // `"$@"` holds what followed `--args` and is appended to it. The double's streams are redirected
  // so that it does not keep the caller's pipes open after `open` has exited.
  write_file(open,
             "#!/bin/sh\n" + record + shell_word((dir / "open.calls").string()) + "\n"
             "[ \"$1\" = -na ] && [ \"$2\" = /Applications/ChatGPT.app ] && [ \"$3\" = --args ] || exit 1\n"
             "shift 3\n" + codex_app + " \"$@\" </dev/null >/dev/null 2>&1 &\n"
             "exit 0\n");
  for (const auto& f : {osascript, open}) fs::permissions(f, fs::perms::owner_all);
}

// A missing file reads as no calls. A last call without its closing empty line, as when the script
// is still writing, is left out.
std::vector<std::vector<std::string>> calls_in(const fs::path& file) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(file);
  std::vector<std::string> call;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      calls.push_back(std::move(call));
      // A moved-from vector has an unspecified content, so it is cleared before it collects the
      // next call.
      call.clear();
    } else {
      call.push_back(line);
    }
  }
  return calls;
}

// Tells that something answers on the port with status 200, not which process it is; the caller
// has to establish that.
bool main_port_answers() {
  http::Request req;
  req.host = "127.0.0.1";
  req.port = kMainPort;
  req.target = "/health";
  auto res = http::fetch(req, http::Options{500ms, 2000ms});
  return res && res->status == 200;
}

}  // namespace

// Failures are stored rather than thrown, so the destructor still runs and cleans up what had been
// started. After an early return later members such as `harness_` are still null, which is why
// `page()` and `proxy()` need `ready()` first.
MainRoadWorld::MainRoadWorld(CodexApp codex) {
  // Taken before anything here uses the fixed ports. Being declared before `harness_` and `app_`,
  // it is also destroyed after them.
  ports_ = std::make_unique<ProductPortsLock>();
  // A crashed application's children become ours, so that they can be waited for here.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (!codex_page::chromium_available()) {
    problem_ = "the whole-application tests need Chromium at /usr/bin/chromium";
    return;
  }
  if (::access("/bin/zsh", X_OK) != 0) {
    problem_ = "the application starts `codex app-server` through /bin/zsh (scripts/setup installs zsh)";
    return;
  }
  auto server = fixtures::codex_peer_app_server();
  if (!server) {
    problem_ = server.error().text;
    return;
  }
  root_ = std::make_unique<TempDir>();
  // Links in the temporary path are resolved once, so the folders below are handed out without
  // them.
  const fs::path root = fs::canonical(root_->path());
  home_ = root / "home";
  xdg_data_ = root / "data";
  codex_home_ = root / "codex";
  workspace_ = root / "workspace";
  bin_ = root / "bin";
  fakes_ = root / "macos-tools";
  for (const auto& d : {home_, xdg_data_, codex_home_, workspace_, bin_, fakes_}) fs::create_directories(d);
  if (codex == CodexApp::this_process) {
    std::error_code ec;
    codex_executable_ = fs::read_symlink("/proc/self/exe", ec).string();
  } else {
    // The path the process table shows for it, links resolved.
    std::error_code ec;
    codex_executable_ = fs::canonical(TIDEWELL_CODEX_APP_DOUBLE, ec).string();
    if (ec) {
      problem_ = std::string("the Codex application double is not built: ") + TIDEWELL_CODEX_APP_DOUBLE;
      return;
    }
    // Set in this mode alone; `start_application` adds these entries to the application's
    // environment.
    environment_ = {{"TIDEWELL_OSASCRIPT_PROGRAM", (fakes_ / "osascript").string()},
                    {"TIDEWELL_OPEN_PROGRAM", (fakes_ / "open").string()}};
  }
  write_macos_tool_fakes(fakes_, codex_executable_);
  // The login shell finds `codex` on the PATH, as on a machine where the command-line program is
  // installed.
  fs::create_symlink(server->program, bin_ / "codex");
  write_file(codex_home_ / "config.toml",
             "[features]\nplugins = false\nremote_plugin = false\napps = false\nin_app_updates = false\n");
  if (auto made = codex_page::create_codex_state_database(codex_home_, server->program); !made) {
    problem_ = made.error().text;
    return;
  }
  codex_page::HarnessOptions options;
  options.proxy_port = kCodexDevtoolsPort;
  // In the other mode the double itself is told to listen on this port, and a proxy here would
  // compete with it for the address.
  options.front_proxy = codex == CodexApp::this_process;
  harness_ = std::make_unique<codex_page::CodexPageHarness>(codex_home_, "", std::vector<codex_page::Project>{},
                                                            options);
  if (!harness_->ready()) {
    problem_ = "the Codex page double did not come up";
    return;
  }
  // Comes last because the double's arguments need the ports of the running page backend and
  // Chromium.
  if (codex == CodexApp::own_process) {
    if (auto started = start_codex_app_double(); !started) problem_ = started.error().text;
  }
}

Status MainRoadWorld::start_codex_app_double() {
  // Where the page double is, known once Chromium runs; the rest is what the application is
  // started with.
  const std::vector<std::string> page_args = {
      "--page-backend-port=" + std::to_string(harness_->backend.port()),
      "--chromium-port=" + std::to_string(harness_->chromium()->devtools_port()),
      "--pid-file=" + (fakes_ / "codex-app.pid").string()};
  std::string command = shell_word(codex_executable_);
  for (const auto& a : page_args) command += " " + shell_word(a);
  write_quit_and_open_fakes(fakes_, command);
  // Started as a user starts Codex with remote debugging: the arguments the relaunch passes too.
  process::SpawnOptions options;
  options.program = codex_executable_;
  options.args = page_args;
  options.args.insert(options.args.end(),
                 {"--remote-debugging-address=127.0.0.1",
                  "--remote-debugging-port=" + std::to_string(kCodexDevtoolsPort),
                  "--remote-allow-origins=http://127.0.0.1:" + std::to_string(kCodexDevtoolsPort)});
  options.out = process::Stdio::null;
  options.err = process::Stdio::inherit;
  auto child = process::spawn(options);
  if (!child) return fail("starting the Codex application double failed: " + child.error().text);
  first_codex_app_ = std::move(*child);
  const pid_t pid = first_codex_app_->pid();
  first_codex_app_waiter_ = std::thread([this, pid] {
    // Seen ended first, reaped under the lock: the destructor never signals a pid already reaped.
    siginfo_t info{};
    // `WNOWAIT` leaves the ended child a zombie, which keeps its pid from being reused until
    // `wait()` below reaps it. The loop repeats only when a signal interrupts the call.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(codex_app_mutex_);
    auto status = first_codex_app_->wait();
    // A failed wait still stores a default status, so the start-up loop and the destructor see the
    // double as ended.
    first_codex_app_exit_ = status ? *status : process::ExitStatus{};
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The double counts as up once the pid file names this very child; a file naming another
    // process does not satisfy the check.
    if (codex_app_pid() == pid) return {};
    if (first_codex_app_exit()) return fail("the Codex application double ended while starting");
    std::this_thread::sleep_for(20ms);
  }
  return fail("the Codex application double did not listen in time");
}

// Entries are applied in the order they were added, after the built-in ones, so the last value for
// a name wins. A running application is not affected.
void MainRoadWorld::set_environment(const std::string& name, const std::string& value) {
  environment_.emplace_back(name, value);
}

std::optional<pid_t> MainRoadWorld::codex_app_pid() const {
  std::ifstream in(fakes_ / "codex-app.pid");
  pid_t pid = 0;
  // Zero and negative numbers are refused because the destructor passes this pid to `kill`, where
  // they would address whole process groups. The value comes from the file and does not prove that
  // the process is still alive.
  if (in >> pid && pid > 0) return pid;
  return std::nullopt;
}

std::vector<std::vector<std::string>> MainRoadWorld::open_calls() const { return calls_in(fakes_ / "open.calls"); }
std::vector<std::vector<std::string>> MainRoadWorld::osascript_calls() const {
  return calls_in(fakes_ / "osascript.calls");
}

std::optional<process::ExitStatus> MainRoadWorld::first_codex_app_exit() const {
  // The waiter thread writes the status under the same lock.
  std::lock_guard lock(codex_app_mutex_);
  return first_codex_app_exit_;
}

MainRoadWorld::~MainRoadWorld() {
  // The application goes first, so it cannot relaunch the double while the processes below are
  // being ended.
  stop_application();
  if (first_codex_app_waiter_.joinable()) {
    {
      std::lock_guard lock(codex_app_mutex_);
      if (!first_codex_app_exit_) ::kill(first_codex_app_->pid(), SIGKILL);
    }
    // Joined after the lock is released: the waiter needs that lock to reap the child, and joining
    // while holding it would deadlock.
    first_codex_app_waiter_.join();
  }
  // A relaunched double was started by `open` and became ours when that ended.
  if (auto pid = codex_app_pid(); pid && (!first_codex_app_ || *pid != first_codex_app_->pid())) adopted_.insert(*pid);
  // Drops the pids that have already ended, so the kill below is not sent to them.
  reap_adopted();
  for (pid_t pid : adopted_) ::kill(pid, SIGKILL);
  // Waits at most about 5 seconds (200 rounds of 25 ms), so a process that does not go away cannot
  // hang the test run.
  for (int i = 0; i < 200 && !adopted_.empty(); ++i) {
    reap_adopted();
    if (!adopted_.empty()) std::this_thread::sleep_for(25ms);
  }
  // The page double outlasts the processes that were connected to it.
  harness_.reset();
}

fs::path MainRoadWorld::data_dir() const { return xdg_data_ / "com.tidewell.desktop"; }

void MainRoadWorld::write_concurrency_limit(std::optional<int> limit) const {
  const fs::path file = data_dir() / "tidewell-config.json";
  if (!limit) {
    std::error_code ec;
    // The error code form makes removing a document that does not exist a success rather than an
    // exception.
    fs::remove(file, ec);
    return;
  }
  // A limit of 3 gives `"items": {"tidewell.settings.v1": {"taskConcurrencyLimit": 3}}`. The
  // number is written as given, without a range check, so tests can also try unusual values.
  Json doc = {{"version", 1},
              {"updatedAt", "2026-01-01T00:00:00Z"},
              {"items", {{"tidewell.settings.v1", {{"taskConcurrencyLimit", *limit}}}}}};
  write_file(file, doc.dump());
}

// Both waiting phases share one deadline: if the sidecar takes 50 of 60 seconds, 10 are left for
// the Codex connection. When a wait fails the child is kept in `app_`, so it must be stopped
// before another start if it is still running.
Status MainRoadWorld::start_application(std::chrono::seconds limit) {
  if (application_running()) return fail("the application is already running");
  process::SpawnOptions options;
  options.program = TIDEWELL_BINARY;
  options.args = {"--headless"};
  const char* path = std::getenv("PATH");
  options.env_set = {{"HOME", home_.string()},
                     {"XDG_DATA_HOME", xdg_data_.string()},
                     {"CODEX_HOME", codex_home_.string()},
                     {"PATH", bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                     {"TIDEWELL_CODEX_EXECUTABLE", codex_executable_},
                     {"TIDEWELL_PS_PROGRAM", (fakes_ / "ps").string()},
                     {"TIDEWELL_CODESIGN_PROGRAM", (fakes_ / "codesign").string()},
                     {"TARVIK_ENABLE_DEV_BEARER_TOKEN", "1"},
                     {"TARVIK_DEV_ACCESS_TOKEN", kDevToken}};
  // Assigned after the built-in values, so an entry with the same name replaces one of them.
  for (const auto& [name, value] : environment_) options.env_set[name] = value;
  options.out = process::Stdio::null;
  options.err = process::Stdio::inherit;
  auto child = process::spawn(options);
  if (!child) return fail("starting the application failed: " + child.error().text);
  app_ = std::move(*child);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reaping on each round is what lets `leftover` below turn false once an old sidecar has
    // ended.
    reap_adopted();
    if (!app_->running() || app_->try_wait()) return fail("the application ended while starting");
    // Its own sidecar, not one left over by a crashed run, must be the one answering.
    bool leftover = false;
    for (pid_t pid : adopted_) leftover = leftover || exe_name(pid) == "tidewell-ai-sidecar";
    // The parent check in `sidecar_pid` ties the sidecar to this application; the HTTP request is
    // left for last, made when the cheaper conditions hold.
    if (!leftover && sidecar_pid() && main_port_answers()) break;
    std::this_thread::sleep_for(100ms);
  }
  if (std::chrono::steady_clock::now() >= deadline) return fail("the application's sidecar did not answer in time");
  // As a user would, the client waits for the application to report Codex connected.
  ApiAnswer connection;
  while (std::chrono::steady_clock::now() < deadline) {
    connection = api_get("/v1/codex/connection");
    // `value` throws on anything but an object, and a failed request carries a string as its body,
    // so the type is checked first. The last answer is kept outside the loop for the failure
    // message.
    if (connection.status == 200 && connection.body.is_object() && connection.body.value("connected", false)) return {};
    std::this_thread::sleep_for(200ms);
  }
  return fail("the application did not report Codex connected: " + connection.body.dump());
}

std::optional<pid_t> MainRoadWorld::sidecar_pid() const {
  if (!application_running()) return std::nullopt;
  for (const auto& p : processes()) {
    // Matching on the parent leaves out a sidecar from a crashed run, whose parent is no longer
    // this application. A zombie keeps its table entry, so its state is checked too.
    if (p.ppid == app_->pid() && p.state != 'Z' && exe_name(p.pid) == "tidewell-ai-sidecar") return p.pid;
  }
  return std::nullopt;
}

void MainRoadWorld::crash_application() {
  if (!application_running()) return;
  // Copied because `app_` is reset before the sweep of the process table.
  const pid_t pid = app_->pid();
  // What it started outlives it and becomes ours; taken before the kill, and once more after it
  // for anything started in between (those are ours by then, or already gone).
  for (pid_t d : descendants_of(pid)) adopted_.insert(d);
  ::kill(pid, SIGKILL);
  (void)app_->wait();
  app_.reset();
  for (const auto& p : processes()) {
    // The first Codex application double is waited for by its own thread.
    if (first_codex_app_ && p.pid == first_codex_app_->pid()) continue;
    // Orphans show up with this process as parent because the constructor made it a subreaper.
    // Chromium is skipped since the harness still uses it, and an adopted pid is killed by the
    // destructor.
    if (p.ppid == ::getpid() && exe_name(p.pid) != "chromium") adopted_.insert(p.pid);
  }
}

std::optional<process::ExitStatus> MainRoadWorld::stop_application() {
  // An application that ended by itself before this call also gives nothing; its exit status is
  // not reported here.
  if (!application_running()) {
    app_.reset();
    return std::nullopt;
  }
  const auto status = app_->terminate(15000ms);
  app_.reset();
  return status;
}

bool MainRoadWorld::alive(pid_t pid) {
  auto e = proc_entry(pid);
  // A zombie is still listed until its parent waits for it, so an entry alone does not mean the
  // process runs.
  return e && e->state != 'Z';
}

// Does not block. A pid leaves the set when it has been reaped, or when it is not our child and no
// longer exists. One that is still someone else's child stays, since it can become ours when its
// parent ends.
void MainRoadWorld::reap_adopted() {
  for (auto it = adopted_.begin(); it != adopted_.end();) {
    const pid_t pid = *it;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      it = adopted_.erase(it);
      continue;
    }
    // Not (or no longer) our child: still someone else's, or gone.
    if (r < 0 && errno == ECHILD && !proc_entry(pid)) {
      it = adopted_.erase(it);
      continue;
    }
    ++it;
  }
}

namespace {

// One request to the main port with the development token, its answer's body read as JSON.
ApiAnswer call_main_port(http::Request req) {
  req.host = "127.0.0.1";
  req.port = kMainPort;
  req.headers.emplace_back("Authorization", std::string("Bearer ") + kDevToken);
  auto res = http::fetch(req, http::Options{2000ms, 30000ms});
  // Status 0 marks a request that got no HTTP answer; the body is then the error text as a JSON
  // string.
  if (!res) return ApiAnswer{0, Json(res.error().text)};
  // With exceptions off, a malformed body becomes a discarded value, for which `is_object()` is
  // false, so callers take their failure path.
  return ApiAnswer{res->status, Json::parse(res->body, nullptr, false)};
}

}  // namespace

ApiAnswer MainRoadWorld::api_get(const std::string& path) const {
  http::Request req;
  req.target = path;
  return call_main_port(std::move(req));
}

// Without a body argument an empty object is posted, as the queue and complete requests do.
ApiAnswer MainRoadWorld::api(const std::string& path, const Json& body) const {
  http::Request req;
  req.method = "POST";
  req.target = path;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump();
  return call_main_port(std::move(req));
}

// Accepts two shapes of answer: a list under `projects`, searched by name, or an object with its
// own `id`. If several projects share the name, the first one listed is returned, so tests should
// use distinct names. Each project gets the same workspace folder.
Result<std::string> MainRoadWorld::create_project(const std::string& name) {

  auto a = api("/v1/projects", {{"name", name}, {"workspacePath", workspace_.string()}});
  if (a.status != 200 || !a.body.is_object()) return fail("creating the project answered " + std::to_string(a.status) + " " + a.body.dump());
  for (const auto& p : a.body.value("projects", Json::array())) {
    if (p.value("name", "") == name) return p.value("id", "");
  }
  if (a.body.contains("id")) return a.body.value("id", "");
  return fail("the created project is not in the answer: " + a.body.dump());
}

Result<std::string> MainRoadWorld::create_task(const std::string& project_id, const std::string& title,
                                               const std::string& prompt) {

  auto a = api("/v1/tasks", {{"projectId", project_id}, {"title", title}, {"prompt", prompt}});
  // The id is required even with status 200, since the later queue and complete requests build
  // their path from it.
  if (a.status != 200 || !a.body.is_object() || !a.body.contains("createdTaskId")) {
    return fail("creating the task answered " + std::to_string(a.status) + " " + a.body.dump());
  }
  return a.body.value("createdTaskId", "");
}

// A refusal is returned as data, so a test can assert on it: `code` comes from the body's
// `error.code` and `text` is the whole body. When no HTTP answer came, `code` is empty and `text`
// holds the transport error.
Outcome MainRoadWorld::queue_task(const std::string& task_id) const {

  auto a = api("/v1/tasks/" + task_id + "/queue");
  if (a.status == 200) return {true, "", ""};
  const Json error = a.body.is_object() ? a.body.value("error", Json::object()) : Json::object();
  return {false, error.value("code", ""), a.body.dump()};
}

// Failures are mapped as in `queue_task`.
Outcome MainRoadWorld::complete_task(const std::string& task_id) const {

  auto a = api("/v1/tasks/" + task_id + "/complete");
  if (a.status == 200) return {true, "", ""};
  const Json error = a.body.is_object() ? a.body.value("error", Json::object()) : Json::object();
  return {false, error.value("code", ""), a.body.dump()};
}

std::string MainRoadWorld::desktop_error_log() const {
  std::error_code ec;
  const fs::path log = data_dir() / "logs" / "desktop-errors.log";
  // A log that does not exist yet reads as empty.
  return fs::exists(log, ec) ? read_file(log) : std::string();
}

// Opens a fresh read-only connection for each snapshot, so nothing is held open while the
// application restarts or crashes.
std::vector<TaskState> MainRoadWorld::tasks() const {
  std::vector<TaskState> out;
  try {
    SQLite::Database db((data_dir() / "data" / "tarvik.sqlite").string(), SQLite::OPEN_READONLY);
    // The application may be writing at the same moment; a locked database is retried for up to 5
    // seconds before it counts as an error.
    db.setBusyTimeout(5000);
    // The left join keeps tasks that have no session yet, with empty session fields. Ordering by
    // id after the creation time keeps the order stable between polls when times are equal. The
    // column numbers below follow this select list, so the two must change together.
    SQLite::Statement q(db,
                        "SELECT t.id, t.prompt, t.status, t.last_error, t.result_json, COALESCE(s.status, ''), "
                        "COALESCE(s.external_status, ''), COALESCE(s.external_thread_id, ''), "
                        "COALESCE(s.external_turn_id, '') FROM task t LEFT JOIN session s ON s.id = "
                        "t.current_session_id ORDER BY t.created_at, t.id");
    while (q.executeStep()) {
      TaskState t;
      t.id = q.getColumn(0).getString();
      t.prompt = q.getColumn(1).getString();
      t.status = q.getColumn(2).getString();
      t.last_error = q.getColumn(3).getString();
      t.result_json = q.getColumn(4).getString();
      t.session_status = q.getColumn(5).getString();
      t.external_status = q.getColumn(6).getString();
      t.thread_id = q.getColumn(7).getString();
      t.turn_id = q.getColumn(8).getString();
      out.push_back(std::move(t));
    }
  } catch (const std::exception&) {
    // A database that does not exist yet and a failed read both look like an empty list, and rows
    // already read are dropped. A condition that an empty list satisfies therefore holds in these
    // cases too.
    return {};
  }
  return out;
}

// Reads the whole list for one task; nothing is returned for an unknown id and equally when the
// read failed.
std::optional<TaskState> MainRoadWorld::task(const std::string& id) const {
  for (auto& t : tasks()) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

// Both callbacks get the same snapshot, `each` before `done`, so `each` also sees the one that
// ends the wait. Snapshots are at least 50 ms apart, so a state that lasts less can go unseen.
// With a limit of zero neither callback runs and the result is false.
bool MainRoadWorld::wait_for(const std::function<bool(const std::vector<TaskState>&)>& done, std::chrono::seconds limit,
                             const std::function<void(const std::vector<TaskState>&)>& each) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Keeps processes adopted after a crash from lingering as zombies during a long wait.
    reap_adopted();
    const auto now = tasks();
    if (each) each(now);
    if (done(now)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace tw::testing::main_road
