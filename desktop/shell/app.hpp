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
#include "desktop/framework/framework.hpp"
#include "desktop/codex_reader/environment.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/public_api_tunnel/public_api_tunnel.hpp"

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
  // Starts a detached service thread; false when the system refused one.
  std::function<bool(std::function<void()> body)> start_thread;
  // Ends the process at once with the status given (never returns in the product).
  std::function<void(int status)> end_process;
  // The user's home folder, when the environment names one.
  std::optional<std::filesystem::path> home_dir;
  // Codex's home folder and app-server as the reader and the private RPC methods use them.
  std::shared_ptr<const codex::CodexEnvironment> codex_environment;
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

// The program: `tidewell [--headless]`.
int run(int argc, char** argv);

}  // namespace tw::shell
