// The real program on a desktop without lsof: a private mount namespace hides the program, and the
// headless run still starts its sidecar, replaces a leftover sidecar of its own and leaves any
// other holder of the port alone. And the real program on a data folder an earlier version left
// open to everybody, with the tunnel's token in its environment.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "common/process.hpp"
#include "desktop/sidecar/detail/sidecar_process.hpp"
#include "tests/support/test_support.hpp"

namespace tw::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The installation's fixed port.
const std::uint16_t kPort = SidecarSettings{}.port;

fs::path sidecar_binary() { return fs::weakly_canonical(TIDEWELL_SIDECAR_BINARY); }

bool healthy() {
  http::Request r;
  r.host = "127.0.0.1";
  r.port = kPort;
  r.target = "/health";
  http::Options o;
  o.total_timeout = 2s;
  auto answer = http::fetch(r, o);
  return answer && answer->status == 200;
}

bool eventually(const std::function<bool()>& check) {
  return poll_until(system_clock(), system_clock().now() + 30s, 50ms, check) == PollOutcome::done;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `tidewell --headless` where /usr/bin/lsof cannot be run.
process::Child start_without_lsof(const fs::path& data) {
  process::SpawnOptions o;
  o.program = "/usr/bin/unshare";
  o.args = {"-m", "/bin/sh", "-c", "mount --bind /dev/null /usr/bin/lsof && exec \"$0\" --headless", TIDEWELL_BINARY};
  o.env_set = {{"XDG_DATA_HOME", data.string()}};
  o.out = process::Stdio::null;
  o.err = process::Stdio::null;
  auto child = process::spawn(o);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  return std::move(*child);
}

void stop(process::Child& tidewell) {
  ASSERT_TRUE(tidewell.signal(SIGTERM));
  const auto status = tidewell.wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << describe_exit(*status);
}

TEST(HeadlessWithoutLsof, ReplacesALeftoverSidecarOfItsOwn) {
  tw::testing::ProductPortsLock ports;
  ASSERT_EQ(::access("/usr/bin/lsof", X_OK), 0) << "the test hides an installed lsof";
  tw::testing::TempDir earlier;
  tw::testing::TempDir data;
  process::SpawnOptions o;
  o.program = sidecar_binary().string();
  o.env_set = sidecar_environment(product_sidecar_settings(), sidecar_paths(earlier.path()));
  o.env_set.erase("TARVIK_SIDECAR_RELAY_PORT");
  o.in = process::Stdio::pipe;
  o.out = o.err = process::Stdio::null;
  o.new_process_group = true;
  fs::create_directories(earlier.path() / "sidecar" / "data");
  fs::create_directories(earlier.path() / "sidecar" / "logs");
  auto leftover = process::spawn(o);
  ASSERT_OK(leftover);
  auto frame = build_model_catalog_bootstrap("[]", PrivateRpcBootstrap{"/tmp/leftover.sock", std::string(64, 'L')});
  ASSERT_OK(frame);
  ASSERT_OK(write_and_close_bootstrap(leftover->release_stdin(), *frame));
  ASSERT_TRUE(eventually(healthy));

  auto tidewell = start_without_lsof(data.path());
  const auto ended = leftover->wait_for(30s);
  if (!ended) leftover->signal(SIGKILL);
  ASSERT_TRUE(ended.has_value()) << "the leftover was not stopped";
  EXPECT_TRUE(ended->success()) << describe_exit(*ended);
  // Its replacement answers.
  EXPECT_TRUE(eventually(healthy));
  stop(tidewell);
  EXPECT_FALSE(fs::exists(data.path() / "com.tidewell.desktop" / "logs" / "desktop-errors.log"))
      << read_text(data.path() / "com.tidewell.desktop" / "logs" / "desktop-errors.log");
}

TEST(HeadlessWithoutLsof, LeavesAForeignHolderOfThePortAlone) {
  tw::testing::ProductPortsLock ports;
  tw::testing::TempDir data;
  // A listener whose command line names our sidecar: only its executable tells it apart.
  auto foreign = tw::testing::spawn_named_port_listener(kPort, sidecar_binary());
  ASSERT_OK(foreign);

  auto tidewell = start_without_lsof(data.path());
  const fs::path log = data.path() / "com.tidewell.desktop" / "logs" / "desktop-errors.log";
  EXPECT_TRUE(eventually([&] { return read_text(log).find("SIDECAR_START_FAILED") != std::string::npos; }));
  stop(tidewell);
  EXPECT_FALSE(foreign->try_wait().has_value()) << "the foreign listener was stopped";
  foreign->signal(SIGKILL);
  const auto ended = foreign->wait_for(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL) << "it had received another signal before";
}

// `tidewell --headless` with the data folder in `data` and these variables of its own.
process::Child start_headless(const fs::path& data, const std::map<std::string, std::string>& env) {
  process::SpawnOptions o;
  o.program = TIDEWELL_BINARY;
  o.args = {"--headless"};
  o.env_set = env;
  o.env_set["XDG_DATA_HOME"] = data.string();
  o.out = process::Stdio::null;
  o.err = process::Stdio::null;
  auto child = process::spawn(o);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  return std::move(*child);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The direct children of `parent` whose executable is `program`.
std::vector<pid_t> children_running(pid_t parent, const fs::path& program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(it->path() / "exe", link_ec) != program) continue;
    const std::string stat = read_text(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The variables of a process, one "NAME=value" each.
std::vector<std::string> environment_of(pid_t pid) {
  const std::string raw = read_text("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  for (std::size_t at = 0; at < raw.size();) {
    const auto end = raw.find('\0', at);
    out.push_back(raw.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

TEST(HeadlessRun, TheUsersDataStaysTheirsAndTheTunnelTokenStaysWithUs) {
  tw::testing::ProductPortsLock ports;
  tw::testing::TempDir data;
  const fs::path app = data.path() / "com.tidewell.desktop";
  // What an earlier version left: every folder and log readable by everybody.
  const std::vector<fs::path> folders = {app, app / "logs", app / "sidecar", app / "sidecar" / "data",
                                         app / "sidecar" / "logs"};
  const std::vector<fs::path> logs = {app / "logs" / "desktop-errors.log",
                                      app / "sidecar" / "logs" / "tarvik-sidecar-process.log"};
  for (const auto& f : folders) {
    fs::create_directories(f);
    fs::permissions(f, fs::perms(0755));
  }
  for (const auto& l : logs) {
    tw::testing::write_file(l, "");
    fs::permissions(l, fs::perms(0644));
  }
  const std::string dev_token(40, 'D');
  const std::map<std::string, std::string> env = {{"TARVIK_FRP_AUTH_TOKEN", "frp-token-of-the-user"},
                                                  {"TARVIK_ENABLE_DEV_BEARER_TOKEN", "1"},
                                                  {"TARVIK_DEV_ACCESS_TOKEN", dev_token}};

  // A first run finds the port taken and records that; a second one starts its sidecar.
  {
    auto foreign = tw::testing::spawn_named_port_listener(kPort, "somebody-else");
    ASSERT_OK(foreign);
    auto tidewell = start_headless(data.path(), env);
    EXPECT_TRUE(eventually([&] { return read_text(logs[0]).find("SIDECAR_START_FAILED") != std::string::npos; }));
    stop(tidewell);
    foreign->signal(SIGKILL);
    ASSERT_TRUE(foreign->wait_for(10s).has_value());
  }
  auto tidewell = start_headless(data.path(), env);
  ASSERT_TRUE(eventually(healthy));
  const auto sidecars = children_running(tidewell.pid(), sidecar_binary());
  ASSERT_EQ(sidecars.size(), 1u);
  const auto sidecar_env = environment_of(sidecars[0]);
  const auto has = [&](const std::string& entry) {
    return std::find(sidecar_env.begin(), sidecar_env.end(), entry) != sidecar_env.end();
  };
  EXPECT_TRUE(has("TARVIK_DEV_ACCESS_TOKEN=" + dev_token)) << "the one program that reads it";
  EXPECT_TRUE(has("TARVIK_ENABLE_DEV_BEARER_TOKEN=1"));
  for (const auto& entry : sidecar_env) EXPECT_FALSE(entry.starts_with("TARVIK_FRP_AUTH_TOKEN=")) << entry;
  // It wrote its output copy by now: it printed its start.
  EXPECT_TRUE(eventually([&] { return !read_text(logs[1]).empty(); }));
  stop(tidewell);

  for (const auto& f : folders) EXPECT_EQ(mode_of(f), 0700u) << f;
  for (const auto& l : logs) EXPECT_EQ(mode_of(l), 0600u) << l;
  // Nothing it made there is open to others.
  for (const auto& entry : fs::recursive_directory_iterator(app)) {
    EXPECT_EQ(mode_of(entry.path()) & 077, 0u) << entry.path() << " " << std::oct << mode_of(entry.path());
  }
}

}  // namespace
}  // namespace tw::sidecar
