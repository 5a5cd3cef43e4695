#pragma once
// The desktop application's start-up and orderly end.

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "common/result.hpp"
#include "desktop/framework/executor.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/codex_desktop/codex_desktop.hpp"
#include "desktop/codex_reader/codex_reader.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/private_models/private_models.hpp"
#include "desktop/public_api_tunnel/public_api_tunnel.hpp"
#include "desktop/shell/desktop_integration.hpp"
#include "desktop/voice/voice.hpp"

namespace tw::shell {

// The services that start-up starts and exit stops, in one table so that the order lives in one
// place and tests can watch or fail any step.
struct ShellServices {
  std::function<Status(const framework::AppHandle&)> start_private_rpc;
  std::function<Status(const framework::AppHandle&)> stop_private_rpc;
  std::function<Status(const framework::AppHandle&)> start_web_server;
  std::function<Status(const framework::AppHandle&)> stop_web_server;
  std::function<Status(const framework::AppHandle&)> initialize_my_apps;
  std::function<Status(const framework::AppHandle&)> stop_my_apps;
  std::function<Result<public_api_tunnel::PublicApiTunnelSettings>(const framework::AppHandle&)> read_tunnel_settings;
  std::function<Status(const framework::AppHandle&, const std::string& subdomain)> start_tunnel;
  std::function<Status(const framework::AppHandle&)> stop_tunnel;
  std::function<void(framework::AppHandle)> sidecar_starter;
  std::function<Status(const framework::AppHandle&)> stop_sidecar;
  std::function<void(framework::AppHandle)> task_dispatcher;
  std::function<void(const framework::AppHandle&)> start_ctrl_only_monitor;
  std::function<Status(const framework::AppHandle&)> configure_tray;
  // Receives every pressed shortcut as its plugin text.
  std::function<void(const framework::AppHandle&, const std::string&)> trigger_shortcut;
  // The programs the commands start ("open", "osascript", ...).
  std::shared_ptr<platform::ProgramRunner> programs;
  // The application's threads; the builder runs on it.
  std::shared_ptr<framework::Executor> executor;
  // Starts a service thread on the executor; false when the system refused one.
  std::function<bool(std::function<void()> body)> start_thread;
  // Ends the run with the status given once start-up has stopped what it started.
  std::function<void(const framework::AppHandle& app, int status)> end_process;
  // The user's home folder, when the environment names one.
  std::optional<std::filesystem::path> home_dir;
  // Codex's home folder and app-server as the reader and the private RPC methods use them.
  std::shared_ptr<const codex::CodexEnvironment> codex_environment;
  // Which process is the Codex application and the programs that check it.
  std::shared_ptr<const codex_desktop::CodexDesktopSettings> codex_desktop;
  // The public API tunnel's deployment, client and the sidecar port it relays to.
  std::shared_ptr<const public_api_tunnel::PublicApiTunnelConfig> public_api_tunnel;
  // The autostart and download folders and the permission queries of the user's session.
  std::shared_ptr<const DesktopIntegrationSettings> desktop_integration;
  // The sound server, the X server's input access, the programs and the two sounds of the voice
  // input, and its way to the tray's copy of the history.
  std::shared_ptr<const voice::VoicePlatform> voice;
  // What a dictation run and its triggers use: the microphone, the display's input and key
  // monitor, and the shell's windows; none in services built without the voice input.
  std::shared_ptr<const voice::VoiceRunServices> voice_run;
  // The private models' key store (the session's Secret Service) and probe settings, one for the
  // model commands, the voice run and the sidecar's catalog.
  private_models::PrivateModelServices private_models;
};

// The product's services; configuration comes from the environment captured at start-up.
ShellServices default_shell_services(const Environment& env);

// Registers the fifteen state objects, the hooks and the command handler on `builder`.
void configure_builder(framework::AppBuilder& builder, std::shared_ptr<const ShellServices> services);

Status setup_app(const framework::AppHandle& app, const ShellServices& services);
void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event, const ShellServices& services);
void on_window_event(const framework::AppHandle& app, const std::string& label, framework::WindowEvent& event);
void on_global_shortcut(const framework::AppHandle& app, const std::string& shortcut, framework::ShortcutState state,
                        const ShellServices& services);
void run_stop_sequence(const framework::AppHandle& app, const ShellServices& services);

// Builds the context on a thread with an 8 MiB stack; a fault inside ends the process (101).
framework::AppContext build_context_on_large_stack(const std::function<framework::AppContext()>& build);

// The application as `run` builds it, on a headless backend.
struct HeadlessApplication {
  framework::App app;
  std::shared_ptr<const ShellServices> services;
  // Runs setup and the loop until the application ends; the exit code.
  int run();
};

// Builds the very application `run` runs from `env` on `backend`; a caller that keeps a pointer to
// the backend drives it (commands, exit requests) while `run` blocks on another thread.
Result<HeadlessApplication> build_headless_application(const Environment& env,
                                                       std::unique_ptr<framework::HeadlessBackend> backend);

// The same on any backend, with the context the backend was made for.
Result<HeadlessApplication> build_application(const Environment& env, std::unique_ptr<framework::Backend> backend,
                                              framework::AppContext context);

// The program: `tidewell [--headless]`.
int run(int argc, char** argv);

}  // namespace tw::shell
