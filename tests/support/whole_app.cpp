/*
 * Runs the headless application on a second thread of the test process and drives it from the
 * test's own thread, through its backend and over HTTP as a client would. A test starts it, polls
 * until the health route answers 200, and can then have a token request approved. The runner
 * thread writes the exit code, so its value is settled only after the join in `stop`.
 */
#include "tests/support/whole_app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "desktop/context/app_context.hpp"

namespace tw::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar_service::testing::http_request;
using sidecar_service::testing::HttpReply;

Status WholeApp::start(const Environment& env) {
  auto data_dir = framework::default_app_data_dir(context::kIdentifier, env);
  if (!data_dir) return unexpected(data_dir.error());
  data_dir_ = *data_dir;
  auto backend = std::make_unique<framework::HeadlessBackend>(data_dir_);
  // Taken before the move below hands the backend to the application, so that `stop` and the tests
  // can still reach it.
  backend_ = backend.get();
  auto app = shell::build_headless_application(env, std::move(backend));
  if (!app) return unexpected(app.error());
  app_.emplace(std::move(*app));
  // Started last: after a failed start no thread is joinable, and `stop` returns at once.
  runner_ = std::thread([this] { exit_code_ = app_->run(); });
  return {};
}

void WholeApp::stop() {
  if (!runner_.joinable()) return;
  backend_->request_exit(0);
  runner_.join();
}

pid_t sidecar_group() {
  for (const auto& p : processes()) {
    // The parent check passes over sidecars that belong to other test processes.
    if (p.ppid == ::getpid() && fs::path(p.argv0).filename() == "tidewell-ai-sidecar") return p.group;
  }
  return 0;
}

bool wait_healthy(int port, const std::function<void(const HttpReply&)>& on_healthy) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = http_request(port, "GET", "/health");
    if (r.status == 200) {
      if (on_healthy) on_healthy(r);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

HttpReply request_approved_token(framework::HeadlessBackend& backend, int port,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body, const std::function<void(const Json& payload)>& before_approval) {
  // The client needs its own thread, because its answer waits for the approval given further down.
  auto asked = std::async(std::launch::async, [port, headers, body] {
    return http_request(port, "POST", "/v1/access-tokens/request", headers, body);
  });
  std::string request_id;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (request_id.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : backend.events()) {
      if (e.event == "public-api-access-token-requested" && e.window == std::optional<std::string>("hub")) {
        if (before_approval) before_approval(e.payload);
        request_id = e.payload["requestId"].get<std::string>();
      }
    }
    if (request_id.empty()) std::this_thread::sleep_for(20ms);
  }
  // Not ASSERT_TRUE, which needs a function returning void.
  EXPECT_FALSE(request_id.empty()) << "the hub was never asked";
  const auto reply = backend.invoke("hub", "respond_public_api_access_token_request",
                                    {{"requestId", request_id}, {"approved", true}});
  EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().dump());
  return asked.get();
}

}  // namespace tw::testing
