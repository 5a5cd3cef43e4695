/*
 * Builds a headless application for one test and gives access to its fakes, its events and its log
 * files. The constructor registers the states, puts the voice platform together and builds the
 * application; the platform stays outside it, so a test passes both to the code it calls. Settings
 * go in through the application's own config store, and effects are read back from the backend's
 * events or from logs in a temporary directory. The references handed out are valid only while the
 * VoiceApp lives.
 */
#pragma once
// The voice module's tests share one application on the headless backend with the recorder state,
// a voice platform of fakes (programs, sound server, input access), the windows `main`, `hub` and
// `result`, and readers for the two logs.

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/platform/fake/fake_input_access.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/platform/fake/fake_sound_server.hpp"
#include "desktop/voice/detail/feedback.hpp"
#include "desktop/voice/detail/recorder.hpp"
#include "tests/support/test_support.hpp"

namespace tw::voice::testing {

struct VoiceAppOptions {
  std::vector<std::string> windows{"main", "hub", "result"};
  // Left empty, the platform gets the built-in fake. When set, `sound()` still returns that fake,
  // which the platform then does not use.
  std::shared_ptr<platform::SoundServer> sound;
  // More state objects for the builder, beside the recorder state.
  std::function<void(framework::AppBuilder&)> manage{};
};

class VoiceApp {
 public:
  explicit VoiceApp(VoiceAppOptions o = {}) {
    auto b = std::make_unique<framework::HeadlessBackend>(dir_.path());
    // The pointer is taken before the builder receives the backend, because `b` is empty after the
    // move.
    backend_ = b.get();
    framework::AppBuilder builder(std::move(b));
    builder.manage_new<RuntimeAppVoiceRecorder>();
    // Runs before the build, so the states added here belong to the application from its start.
    if (o.manage) o.manage(builder);
    platform_ = std::make_shared<VoicePlatform>();
    platform_->programs = programs_;
    platform_->sound = o.sound ? o.sound : sound_;
    platform_->input_access = input_;
    framework::AppContext ctx;
    ctx.identifier = "test";
    for (const auto& w : o.windows) ctx.windows.push_back(framework::WindowConfig{.label = w});
    auto app = builder.build(ctx);
    // A constructor cannot return a Result, so a failed build ends the test with its reason as an
    // exception.
    if (!app) throw std::runtime_error(app.error().text);
    app_.emplace(std::move(*app));
    handle_ = app_->handle();
  }

  const framework::AppHandle& handle() const { return handle_; }
  framework::HeadlessBackend& backend() { return *backend_; }
  VoicePlatform& platform() { return *platform_; }
  platform::FakeProgramRunner& programs() { return *programs_; }
  platform::FakeSoundServer& sound() { return *sound_; }
  platform::FakeInputAccess& input() { return *input_; }
  RuntimeAppVoiceRecorder& recorder() { return handle_.state<RuntimeAppVoiceRecorder>(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Stores `value` under `key` of the local config document.
  void set_config(std::string_view key, Json value) {
    auto r = app_core::update_local_config(handle_, [&](Json& items) -> Status {
      items[std::string(key)] = value;
      return {};
    });
    if (!r) throw std::runtime_error(r.error().text);
  }

  // A file that does not exist gives an empty list, and each call reads the file afresh.
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "logs" / name);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The diagnostic entries without their time stamps.
  std::vector<std::string> diagnostics() const {
    std::vector<std::string> out;
    for (const auto& l : lines("shortcut-diagnostics.log")) {
      // Cuts through the first space, so "stamp a b" becomes "a b"; a line without a space is kept
      // whole.
      const auto space = l.find(' ');
      out.push_back(space == std::string::npos ? l : l.substr(space + 1));
    }
    return out;
  }
  std::vector<std::string> error_log() const { return lines("desktop-errors.log"); }

  std::vector<framework::EmittedEvent> events_named(const std::string& name) const {
    std::vector<framework::EmittedEvent> out;
    for (auto& e : backend_->events())
      if (e.event == name) out.push_back(e);
    return out;
  }
  // Running out of the 10 s is not reported: the result may then hold fewer than `count` events,
  // and it can also hold more, so callers check the size themselves.
  std::vector<framework::EmittedEvent> wait_events(const std::string& name, std::size_t count) const {
    (void)poll_until(system_clock(), system_clock().now() + std::chrono::seconds(10), std::chrono::milliseconds(5),
                     [&] { return events_named(name).size() >= count; });
    return events_named(name);
  }

 private:
  // Declared first and so destroyed last: the directory outlasts the application that writes into
  // it.
  tw::testing::TempDir dir_;
  framework::HeadlessBackend* backend_ = nullptr;
  std::shared_ptr<platform::FakeProgramRunner> programs_ = std::make_shared<platform::FakeProgramRunner>();
  std::shared_ptr<platform::FakeSoundServer> sound_ = std::make_shared<platform::FakeSoundServer>();
  std::shared_ptr<platform::FakeInputAccess> input_ = std::make_shared<platform::FakeInputAccess>();
  std::shared_ptr<VoicePlatform> platform_;
  std::optional<framework::App> app_;
  // Declared after `app_`, so the handle is released before the application is.
  framework::AppHandle handle_;
};

}  // namespace tw::voice::testing
