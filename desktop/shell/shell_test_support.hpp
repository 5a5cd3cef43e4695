#pragma once

// What the command tests of the shell share: an application built for the test on the headless
// backend, its loop on a thread of its own while the test drives it through the backend.

#include <memory>
#include <thread>
#include <utility>

#include "desktop/framework/framework.hpp"
#include "desktop/framework/headless/headless_backend.hpp"

namespace tw::shell {

class RunningTestApp {
 public:
  RunningTestApp() = default;
  ~RunningTestApp() { stop(); }
  RunningTestApp(const RunningTestApp&) = delete;
  RunningTestApp& operator=(const RunningTestApp&) = delete;

  // `backend` is the one `builder` was made with. False when the builder refuses.
  [[nodiscard]] bool start(framework::AppBuilder& builder, framework::HeadlessBackend* backend,
                           framework::AppContext ctx = {}) {
    backend_ = backend;
    if (ctx.identifier.empty()) ctx.identifier = "test";
    auto app = builder.build(ctx);
    if (!app.has_value()) return false;
    app_ = std::make_unique<framework::App>(std::move(*app));
    thread_ = std::thread([this] { (void)app_->run([](const auto&, const auto&) {}); });
    return true;
  }

  // Ends the loop and drops the application, so that all it owned has ended by the return.
  void stop() {
    if (thread_.joinable()) {
      backend_->request_exit(0);
      thread_.join();
    }
    app_.reset();
  }

 private:
  framework::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<framework::App> app_;
  std::thread thread_;
};

}  // namespace tw::shell
