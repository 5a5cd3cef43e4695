#pragma once
// The application as start-up wires it (state objects, command handler, tray hook, the four
// windows of the built-in configuration) on the headless backend, without the services that setup
// would start, its loop on a thread of its own. Programs answer from a fake: osascript does not
// exist here.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/platform/fake/fake_desktop_input.hpp"
#include "desktop/platform/fake/fake_input_access.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/platform/fake/fake_sound_server.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/windows.hpp"
#include "tests/support/test_support.hpp"

namespace tw::shell {

// Devices of the test's own in place of the fakes (a private sound server, a private display).
struct ShellUiDevices {
  std::shared_ptr<platform::SoundServer> sound{};
  std::shared_ptr<platform::InputAccess> input{};
  std::shared_ptr<platform::FrontApplication> front{};
};

class ShellUiApp {
 public:
  explicit ShellUiApp(ShellUiDevices devices = {}) {
    auto backend = std::make_unique<framework::HeadlessBackend>(dir_.path());
    backend_ = backend.get();
    framework::AppBuilder builder(std::move(backend));
    ShellServices services = default_shell_services(Environment());
    services.programs = programs_;
    // The voice input's devices answer from fakes unless the test brings its own: no test reaches the
    // machine's sound server or display.
    auto voice_platform = services.voice ? *services.voice : voice::VoicePlatform{};
    voice_platform.sound = devices.sound ? devices.sound : sound_;
    voice_platform.input_access = devices.input ? devices.input : input_;
    voice_platform.programs = programs_;
    if (services.voice_run) {
      auto run = *services.voice_run;
      run.platform = voice_platform;
      run.input.front = devices.front ? devices.front : front_;
      services.voice_run = std::make_shared<const voice::VoiceRunServices>(std::move(run));
    }
    services.voice = std::make_shared<const voice::VoicePlatform>(std::move(voice_platform));
    services_ = std::make_shared<const ShellServices>(std::move(services));
    window_front_ = devices.front ? devices.front : front_;
    configure_builder(builder, services_);
    builder.setup([](const framework::AppHandle&) -> Status { return {}; });
    auto app = builder.build(context::build_app_context());
    if (!app) throw std::runtime_error(app.error().text);
    app_ = std::make_unique<framework::App>(std::move(*app));
    handle_ = app_->handle();
    thread_ = std::thread([this] { exit_code_ = app_->run([](const auto&, const auto&) {}); });
    while (!backend_->loop_started()) std::this_thread::yield();
    backend_->drain();
  }
  ~ShellUiApp() { join(true); }
  ShellUiApp(const ShellUiApp&) = delete;
  ShellUiApp& operator=(const ShellUiApp&) = delete;

  // Ends the loop (asking for it when `ask`) and returns its exit code.
  int join(bool ask) {
    if (thread_.joinable()) {
      if (ask) backend_->request_exit(0);
      thread_.join();
    }
    return exit_code_;
  }

  framework::HeadlessBackend& backend() { return *backend_; }
  const framework::AppHandle& handle() const { return handle_; }
  platform::FakeProgramRunner& programs() { return *programs_; }
  platform::FakeSoundServer& sound() { return *sound_; }
  platform::FakeInputAccess& input() { return *input_; }
  // The application in front as the display session names it (none at first).
  platform::fake::FakeFrontApplication& front() { return *front_; }
  const ShellServices& services() const { return *services_; }
  WindowServices windows() const { return WindowServices{programs_, &system_clock(), window_front_}; }
  const testing::TempDir& dir() const { return dir_; }

  std::vector<framework::EmittedEvent> events_named(const std::string& name) const {
    std::vector<framework::EmittedEvent> out;
    for (auto& e : backend_->events())
      if (e.event == name) out.push_back(e);
    return out;
  }
  // Waits (at most 10 s) until `count` events of that name were emitted.
  std::vector<framework::EmittedEvent> wait_events(const std::string& name, std::size_t count) const {
    (void)poll_until(system_clock(), system_clock().now() + std::chrono::seconds(10), std::chrono::milliseconds(10),
                     [&] { return events_named(name).size() >= count; });
    return events_named(name);
  }

 private:
  testing::TempDir dir_;
  std::shared_ptr<platform::FakeProgramRunner> programs_ = std::make_shared<platform::FakeProgramRunner>();
  std::shared_ptr<platform::FakeSoundServer> sound_ = std::make_shared<platform::FakeSoundServer>();
  std::shared_ptr<platform::FakeInputAccess> input_ = std::make_shared<platform::FakeInputAccess>();
  std::shared_ptr<platform::fake::FakeFrontApplication> front_ = [] {
    auto f = std::make_shared<platform::fake::FakeFrontApplication>();
    f->names = {std::string()};
    return f;
  }();
  std::shared_ptr<platform::FrontApplication> window_front_;
  framework::HeadlessBackend* backend_ = nullptr;
  std::shared_ptr<const ShellServices> services_;
  std::unique_ptr<framework::App> app_;
  framework::AppHandle handle_;
  std::thread thread_;
  int exit_code_ = -1;
};

// What osascript answers for the front window's centre (exit status `code`).
inline void fake_front(platform::FakeProgramRunner& programs, std::string centre, int code = 0) {
  programs.on("osascript", [centre = std::move(centre), code](const platform::ProgramRequest& r) -> Result<process::CapturedRun> {
    process::CapturedRun run;
    const bool asks_centre = r.args.size() == 2 && r.args[1].find("position of window 1") != std::string::npos;
    run.status.code = asks_centre ? code : 1;
    run.out = asks_centre ? centre : std::string();
    return run;
  });
}

}  // namespace tw::shell
