#pragma once

// The whole application in a test process, as `tidewell --headless` builds it, and what a test
// does to it from outside: wait for its sidecar, find the sidecar's group, get an App access token
// approved through the `hub` window's command.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/environment.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/shell/app.hpp"
#include "sidecar_service/tests/sidecar_harness.hpp"
#include "tests/support/test_support.hpp"

namespace tw::testing {

// Runs on a thread of its own from `start` until `stop` or destruction.
class WholeApp {
 public:
  WholeApp() = default;
  ~WholeApp() { stop(); }
  WholeApp(const WholeApp&) = delete;
  WholeApp& operator=(const WholeApp&) = delete;

  // The data folder is the one the product derives from `env`.
  Status start(const Environment& env);
  // Asks the loop to end and waits for it; a second call does nothing.
  void stop();

  bool running() const { return runner_.joinable(); }
  framework::HeadlessBackend& backend() { return *backend_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // -1 until the loop has ended.
  int exit_code() const { return exit_code_; }

 private:
  std::filesystem::path data_dir_;
  framework::HeadlessBackend* backend_ = nullptr;
  std::optional<shell::HeadlessApplication> app_;
  std::thread runner_;
  int exit_code_ = -1;
};

// The group of the sidecar this process started, once it runs; 0 before.
pid_t sidecar_group();

// Polls `/health` on `port` for up to 30 s; `on_healthy` sees the first healthy reply.
bool wait_healthy(int port, const std::function<void(const sidecar_service::testing::HttpReply&)>& on_healthy = {});

// A client asks on `port` with `headers` and `body`; once the `hub` window has been told,
// `before_approval` sees the event's payload, then the hub's command approves. The client's answer.
sidecar_service::testing::HttpReply request_approved_token(
    framework::HeadlessBackend& backend, int port, const std::vector<std::pair<std::string, std::string>>& headers,
    const std::string& body, const std::function<void(const Json& payload)>& before_approval = {});

}  // namespace tw::testing
