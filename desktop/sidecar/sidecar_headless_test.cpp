// The real program on a desktop without lsof: a private mount namespace hides the program, and the
// headless run still starts its sidecar, replaces a leftover sidecar of its own and leaves any
// other holder of the port alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace tw::sidecar
