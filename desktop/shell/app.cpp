/*
 * Puts the desktop application together, starts its services and stops them again. run claims the
 * data folder, chooses a window or headless backend and calls build_application; there
 * default_shell_services fills a table of function values, and configure_builder registers the
 * runtime objects that those functions look up later. setup_app starts the services in a fixed
 * order, and run_stop_sequence stops them, both on exit and when a later start-up step fails. The
 * callbacks hold the ShellServices table through a shared_ptr, so it lives as long as they do.
 */
#include "desktop/shell/app.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "common/files.hpp"
#include "desktop/codex_desktop/codex_desktop.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/frp_tunnel/frp_tunnel.hpp"
#include "desktop/my_apps/my_apps.hpp"
#include "desktop/private_rpc/private_rpc.hpp"
#include "desktop/private_models/private_models.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/shell_state.hpp"
#include "desktop/shell/tray_menu.hpp"
#include "desktop/shell/update_status.hpp"
#include "desktop/shell/windows.hpp"
#include "desktop/sidecar/sidecar.hpp"
#include "desktop/task_dispatch/task_dispatch.hpp"
#include "desktop/task_store/task_store.hpp"
#include "desktop/shell/process_helpers.hpp"
#include "desktop/shell/second_start.hpp"
#include "desktop/platform/audio_capture.hpp"
#include "desktop/platform/desktop_input.hpp"
#include "desktop/voice/voice.hpp"
#include "desktop/web_server/web_server_state.hpp"

namespace tw::shell {

using framework::AppHandle;

namespace {

// 8 * 1024 * 1024 bytes, the 8 MiB named in the error text of build_context_on_large_stack.
constexpr std::size_t kContextStackBytes = 8'388'608;
// How long a second start waits for the running instance to answer (it may itself be starting),
// and how often it tries to take the place of one that ended meanwhile.
constexpr std::chrono::seconds kSecondStartAnswerLimit{30};
// Counts the retries: attempts 0, 1 and 2 may go round again, so one start tries to claim the
// folder at most four times.
constexpr int kSecondStartAttempts = 3;

// The driver asks the task store whether a task runs; the store lives in the data directory,
// which the backend resolves. The backend outlives every managed object, so the pointer is safe.
class TaskStoreRunningTasks final : public codex_desktop::RunningTaskSource {
 public:
  explicit TaskStoreRunningTasks(framework::Backend* backend) : backend_(backend) {}
  Result<bool> has_running_task() override {
    // Resolved at each call, so a folder that cannot be found is reported as an error and not as
    // "no task running".
    auto dir = backend_->app_data_dir(context::kIdentifier);
    if (!dir) return fail("读取应用数据目录失败：" + dir.error().text);
    return task_store::has_running_task(task_store::StoreLocation(*dir));
  }

 private:
  framework::Backend* backend_;
};

// Built with the other runtime objects so that the private RPC methods are handed the same driver
// state as the commands; registered in its own place of the order.
std::shared_ptr<codex_desktop::RuntimeCodexDesktop> codex_desktop_runtime(
    framework::AppBuilder& builder, const codex_desktop::CodexDesktopSettings& settings) {
  auto runner = platform::make_program_runner(platform::ProgramPaths{});
  // Where no signing tool is installed (Linux), every identity check reports that it could not
  // verify, and nothing on the DevTools port is trusted.
  auto signing =
      std::make_shared<codex_desktop::CodesignProgramSigning>(runner, settings.codesign_program, settings.program_time_limit);
  auto driver = std::make_shared<codex_desktop::CodexDesktopDriver>(
      settings, runner, platform::make_proc_process_info(), signing,
      std::make_shared<TaskStoreRunningTasks>(&builder.backend()));
  return std::make_shared<codex_desktop::RuntimeCodexDesktop>(std::move(driver));
}

// A service thread of the executor for a body that ends by itself or at the stop signal it reads
// from the application.
std::function<bool(std::function<void()>)> service_thread_starter(std::shared_ptr<framework::Executor> executor,
                                                                  std::string name) {
  return [executor = std::move(executor), name = std::move(name)](std::function<void()> body) {
    // Only whether the thread came into being is passed on; the executor's error is dropped.
    return executor->start_service_thread(name, [body = std::move(body)](std::stop_token) { body(); }).has_value();
  };
}

// A service thread that cannot be created ends the application with status 101, but only after
// the services already started have been stopped.
Status start_service_thread(const AppHandle& app, const ShellServices& services, std::function<void()> body,
                            const char* what) {
  if (services.start_thread(std::move(body))) return {};
  std::fprintf(stderr, "tidewell: unable to start the %s thread\n", what);
  // The order matters: the services are stopped first, and only then is the end of the run
  // requested. The failure returned below lets setup_app leave at once.
  run_stop_sequence(app, services);
  services.end_process(app, 101);
  return fail(std::string("无法启动后台线程：") + what);
}

// The sidecar starts with the private RPC server's socket and secret and the private models'
// catalog with their keys.
sidecar::SidecarPeers sidecar_peers(const private_models::PrivateModelServices& models) {
  sidecar::SidecarPeers peers;
  // Each function looks its runtime object up when it is called, so the table can be built before
  // the application exists, as configure_builder does.
  peers.private_rpc_bootstrap = [](const AppHandle& app) -> Result<sidecar::PrivateRpcBootstrap> {
    auto b = app.state<private_rpc::RuntimePrivateRpc>().bootstrap();
    if (!b) return fail(b.error());
    return sidecar::PrivateRpcBootstrap{b->socket_path, b->secret};
  };
  peers.control_secret = [](const AppHandle& app) { return app.state<private_rpc::RuntimePrivateRpc>().control_secret(); };
  peers.catalog_json = [models](const AppHandle& app) -> Result<sidecar::ModelCatalogText> {
    auto catalog = private_models::private_models_of(app, models).sidecar_catalog();
    if (!catalog) return fail(catalog.error());
    return sidecar::ModelCatalogText{std::move(catalog->json), catalog->keys_unavailable};
  };
  return peers;
}

// The tray's copy of one dictation: the clipboard is read back so that a copy the display server
// dropped is not reported as done.
void copy_tray_dictation_history(const AppHandle& app, const WindowServices& windows,
                                 const std::shared_ptr<platform::Clipboard>& clipboard, const std::string& id) {
  // Shows each outcome in the same bubble, including the text that copy_dictation_text returns.
  auto report = [&](std::string_view text) { (void)show_error_bubble(app, windows, std::string(text)); };
  const auto index = voice::tray_history_index(id);
  if (!index) return report(voice::kTrayCopyBadItemText);
  std::string text;
  {
    // The block limits the lock to the lookup: the text is copied out, and the clipboard work runs
    // without holding the history.
    auto* history = app.try_state<RuntimeDictationHistory>();
    if (history == nullptr) return report(voice::kTrayCopyGoneText);
    auto lock = history->items.lock();
    // The index comes from the menu item's id, while the history may have changed since, so it is
    // checked under the lock.
    if (!lock || *index >= (*lock)->size()) return report(voice::kTrayCopyGoneText);
    text = (**lock)[*index].text;
  }
  if (!clipboard) return report(std::string(voice::kTrayCopyFailedText) + "没有可用的剪贴板");
  report(voice::copy_dictation_text(*clipboard, system_clock(), text));
}

// The voice run's view of the machine: the sound server's microphone, the display's input and key
// monitor (none without a display), and the shell's windows lent as function values.
std::shared_ptr<const voice::VoiceRunServices> voice_run_services(const Environment& env,
                                                                  const voice::VoicePlatform& voice_platform,
                                                                  std::shared_ptr<platform::ProgramRunner> programs,
                                                                  const platform::SoundServerSettings& sound,
                                                                  const std::optional<std::string>& display,
                                                                  const private_models::PrivateModelServices& models,
                                                                  std::shared_ptr<framework::Executor> executor) {
  auto run = std::make_shared<voice::VoiceRunServices>();
  run->private_models = models;
  run->platform = voice_platform;
  app_audio::AppAudioEnvironment audio;
  audio.capture = platform::make_pulse_audio_capture(sound);
  audio.clock = &system_clock();
  audio.temp_root = std::filesystem::path(env.non_empty("TMPDIR") ? std::string(*env.non_empty("TMPDIR")) : "/tmp");
  run->record = voice::microphone_recorder(std::move(audio));
  run->sidecar = sidecar::product_sidecar_settings();
  run->own_sidecar = [](const AppHandle& app) { return app.state<sidecar::RuntimeSidecar>().running_child_pid(); };
  // configure_builder registers these very objects through voice_state; making new ones there
  // would split the state in two.
  run->shortcuts = std::make_shared<voice::RuntimeShortcuts>();
  run->debounce = std::make_shared<voice::RuntimeVoiceShortcutDebounce>();
  run->paste_focus = std::make_shared<voice::RuntimePasteFocusTarget>();
  // Without a display, `input` and `key_monitor` keep their defaults, which is why
  // run_stop_sequence tests the monitor and the tray copy tests the clipboard.
  if (display) {
    if (auto input = platform::make_x11_desktop_input(*display, system_clock())) run->input = std::move(*input);
    run->key_monitor = platform::make_x11_key_monitor(*display);
  }
  run->clock = &system_clock();
  run->shell.normalize_target_app_name = [](std::string_view name) { return normalize_target_app_name(name); };
  // Captures the program runner alone and builds WindowServices for each call; the application
  // comes in as an argument, so no handle to it is stored here.
  run->shell.show_result_window = [programs](const AppHandle& app, std::string_view text, std::string_view reason,
                                             bool requires_accessibility) -> Status {
    return show_result_window_core(app, WindowServices{programs}, app.state<RuntimeResult>(), text, reason,
                                   requires_accessibility);
  };
  run->shell.present_hub_view = [programs](const AppHandle& app, const std::string& view) {
    present_hub_view(app, WindowServices{programs}, view);
  };
  run->shell.emit_hub_event = [programs](const AppHandle& app, const std::string& event, const std::string& payload) {
    emit_hub_event(app, WindowServices{programs}, event, payload);
  };
  run->shell.present_window = [programs](const AppHandle& app, const std::string& label, bool always_on_top) {
    return present_window(app, WindowServices{programs}, label, always_on_top);
  };
  run->shell.start_thread = service_thread_starter(std::move(executor), "tidewell-voice");
  return run;
}

}  // namespace

// Builds the product's table from the environment. The functions that start and stop the private
// RPC, the web server, the apps and the tunnel look up their runtime object when called, so
// configure_builder must have registered it by then. Several members are built from earlier ones,
// so the order of the assignments has to be kept.
ShellServices default_shell_services(const Environment& env) {
  ShellServices s;
  s.private_models = {platform::make_secret_service_credential_store(), {}};
  // A relative HOME is ignored, and home_dir then keeps its default.
  if (auto home = env.non_empty("HOME"); home && home->front() == '/') s.home_dir = std::filesystem::path(*home);
  s.codex_desktop = std::make_shared<const codex_desktop::CodexDesktopSettings>(codex_desktop::codex_desktop_settings_from(env));
  s.codex_environment =
      std::make_shared<const codex::CodexEnvironment>(codex::codex_environment_from(codex::codex_environment_values_of(env)));
  {
    public_api_tunnel::PublicApiTunnelConfig tunnel;
    tunnel.frp = frp_tunnel::frp_settings_from(env);
    // Taken from the settings that the sidecar is also built with, so both sides agree on the
    // relay port.
    tunnel.relay_port = sidecar::product_sidecar_settings().relay_port;
    s.public_api_tunnel = std::make_shared<const public_api_tunnel::PublicApiTunnelConfig>(std::move(tunnel));
  }
  s.desktop_integration = std::make_shared<const DesktopIntegrationSettings>(
      desktop_integration_from(env, context::kIdentifier, context::kProductName));
  // One executor serves the plain service threads, the voice threads and, through
  // configure_builder, the application itself.
  s.executor = std::make_shared<framework::Executor>();
  s.start_thread = service_thread_starter(s.executor, "tidewell");
  s.end_process = [](const AppHandle& app, int status) { app.end_run(status); };
  s.start_private_rpc = [](const AppHandle& app) { return app.state<private_rpc::RuntimePrivateRpc>().start(app); };
  s.stop_private_rpc = [](const AppHandle& app) { return app.state<private_rpc::RuntimePrivateRpc>().shutdown(); };
  // The web settings are worked out now and captured, so a later start uses the environment as it
  // was here.
  s.start_web_server = [web = web_server::product_web_server_settings(env)](const AppHandle& app) -> Status {
    auto r = app.state<web_server::RuntimeWebServer>().start(app, web);
    if (!r) return fail(r.error());
    return {};
  };
  s.stop_web_server = [](const AppHandle& app) { return app.state<web_server::RuntimeWebServer>().shutdown(); };
  s.initialize_my_apps = [](const AppHandle& app) { return app.state<my_apps::RuntimeMyApps>().initialize(app); };
  s.stop_my_apps = [](const AppHandle& app) { return app.state<my_apps::RuntimeMyApps>().shutdown(app); };
  s.read_tunnel_settings = [](const AppHandle& app) { return public_api_tunnel::read_public_api_tunnel_settings(app); };
  s.start_tunnel = [](const AppHandle& app, const std::string& subdomain) -> Status {
    auto r = app.state<public_api_tunnel::RuntimePublicApiTunnel>().start(app, subdomain);
    if (!r) return fail(r.error());
    return {};
  };
  s.stop_tunnel = [](const AppHandle& app) { return app.state<public_api_tunnel::RuntimePublicApiTunnel>().stop(); };
  s.sidecar_starter = [](AppHandle app) { sidecar::start_sidecar_in_background(app); };
  s.stop_sidecar = [](const AppHandle& app) { return app.state<sidecar::RuntimeSidecar>().shutdown(); };
  // Captures the shared Codex environment filled in above; the private RPC services get the same
  // object in configure_builder.
  s.task_dispatcher = [env = s.codex_environment](AppHandle app) {
    task_dispatch::run_codex_task_dispatcher(app, app.state<codex_desktop::RuntimeCodexDesktop>(), env, app.clock());
  };
  s.configure_tray = [](const AppHandle& app) { return configure_tray(app); };
  s.programs = platform::make_program_runner(platform::ProgramPaths{{{"open", "/usr/bin/xdg-open"}}});
  {
    auto voice_platform = std::make_shared<voice::VoicePlatform>();
    platform::SoundServerSettings sound;
    if (auto server = env.non_empty("PULSE_SERVER")) sound.server = std::string(*server);
    voice_platform->sound = platform::make_pulse_sound_server(sound);
    std::optional<std::string> display;
    if (auto d = env.non_empty("DISPLAY")) display = std::string(*d);
    voice_platform->input_access = platform::make_x11_input_access(display);
    voice_platform->programs = s.programs;
    voice_platform->dictation_tray = sync_native_tray_history;
    s.voice = voice_platform;
    // Takes the platform, the programs, the model services and the executor, so each of them has
    // to be filled in before this call.
    s.voice_run = voice_run_services(env, *voice_platform, s.programs, sound, display, s.private_models, s.executor);
  }
  // Copies the voice_run pointer, so it has to follow the block above; captured earlier, it would
  // be null.
  s.start_ctrl_only_monitor = [run = s.voice_run](const AppHandle& app) {
    voice::start_macos_ctrl_only_shortcut_monitor(app, run);
  };
  s.trigger_shortcut = [run = s.voice_run](const AppHandle& app, const std::string& text) {
    voice::trigger_voice_shortcut(app, run, text);
  };
  return s;
}

namespace {

// The voice input's state as its run was handed it, so that the triggers and the commands share one
// object; services built without it get one of their own.
template <class T>
std::shared_ptr<T> voice_state(const std::shared_ptr<const voice::VoiceRunServices>& run,
                               std::shared_ptr<T> voice::VoiceRunServices::*member) {
  // Unary * binds tighter than .*, so this reads the chosen member of the run. A null member falls
  // through to a new object.
  if (run && *run.*member) return *run.*member;
  return std::make_shared<T>();
}

}  // namespace

// Registers the runtime objects and the callbacks on the builder. Objects needed in two places are
// made as shared pointers first: the token approval, the apps and the Codex desktop go both to the
// private RPC services and into the application state, so both sides see the same data.
void configure_builder(framework::AppBuilder& builder, std::shared_ptr<const ShellServices> services) {
  if (services->executor) builder.use_executor(services->executor);
  builder.manage<voice::RuntimeShortcuts>(voice_state(services->voice_run, &voice::VoiceRunServices::shortcuts));
  builder.manage_new<RuntimeResult>();
  builder.manage_new<sidecar::RuntimePublicApiToken>();
  auto access_token_approval = std::make_shared<private_rpc::RuntimeAccessTokenApproval>();
  builder.manage<private_rpc::RuntimeAccessTokenApproval>(access_token_approval);
  builder.manage_new<RuntimeDictationHistory>();
  builder.manage<voice::RuntimePasteFocusTarget>(voice_state(services->voice_run, &voice::VoiceRunServices::paste_focus));
  builder.manage_new<voice::RuntimeAppVoiceRecorder>();
  builder.manage<voice::RuntimeVoiceShortcutDebounce>(voice_state(services->voice_run, &voice::VoiceRunServices::debounce));
  builder.manage_new<app_core::RuntimeLocalConfigWatcher>();
  builder.manage_new<public_api_tunnel::RuntimePublicApiTunnel>(
      services->public_api_tunnel ? *services->public_api_tunnel : public_api_tunnel::PublicApiTunnelConfig{});
  // An app's public subdomain is served by a tunnel client of its own, with the deployment's frp
  // settings; the client lives as long as the app's runtime that starts and stops it.
  auto app_tunnels = std::make_shared<frp_tunnel::AppTunnelClients>(
      services->public_api_tunnel ? services->public_api_tunnel->frp : frp_tunnel::FrpSettings{});
  my_apps::MyAppTunnelControl tunnel_control{
      .start = [app_tunnels](const AppHandle& app, const my_apps::MyAppRecord& record,
                             std::uint16_t port) { return app_tunnels->start(app, record.id, record.public_subdomain, port); },
      .stop = [app_tunnels](const AppHandle&, const std::string& app_id) { return app_tunnels->stop(app_id); },
      .ensure_available = [app_tunnels](const AppHandle& app,
                                        const std::string& subdomain) { return app_tunnels->ensure_available(app, subdomain); },
      .public_url = [app_tunnels](const std::string& subdomain) { return app_tunnels->public_url(subdomain); },
  };
  auto apps = std::make_shared<my_apps::RuntimeMyApps>(my_apps::MyAppsSettings{}, std::move(tunnel_control));
  builder.manage<my_apps::RuntimeMyApps>(apps);
  auto desktop = codex_desktop_runtime(builder, services->codex_desktop ? *services->codex_desktop
                                                                        : codex_desktop::CodexDesktopSettings{});
  // `desktop` is copied here and moved away only at its registration below; swapping the two would
  // hand the RPC services an empty pointer.
  builder.manage_new<private_rpc::RuntimePrivateRpc>(private_rpc::PrivateRpcServices{
      .cores = private_rpc::RpcCoreServices{.codex_environment = services->codex_environment,
                                            .programs = services->programs,
                                            .clock = &system_clock(),
                                            .codex_desktop = desktop,
                                            .my_apps = apps,
                                            .access_token_approval = access_token_approval}});
  builder.manage_new<sidecar::RuntimeSidecar>(sidecar::product_sidecar_settings(), sidecar_peers(services->private_models));
  builder.manage_new<web_server::RuntimeWebServer>();
  builder.manage<codex_desktop::RuntimeCodexDesktop>(std::move(desktop));

  builder.setup([services](const AppHandle& app) { return setup_app(app, *services); });
  // Work on the application's threads that throws ends alone: the application goes on, and the
  // desktop error log keeps the incident (without the exception's text).
  builder.on_work_failure([](const AppHandle& app, std::string_view) {
    (void)app_core::record_desktop_error(app, app_core::DesktopErrorCode::DESKTOP_OPERATION_FAILED,
                                         app_core::DesktopOperation::desktop_operation);
  });
  builder.plugin_opener();
  builder.on_window_event([](const AppHandle& app, const std::string& label, framework::WindowEvent& event) {
    on_window_event(app, label, event);
  });
  builder.invoke_handler(make_command_handler(services));
  // The actions are built anew for each event and hold their own shares of `services`, so they do
  // not depend on this callback's locals.
  builder.on_menu_event([services](const AppHandle& app, const std::string& id) {
    TrayMenuActions actions;
    actions.check_updates = [services](const AppHandle& a) {
      show_update_status(a, WindowServices{services->programs}, sidecar::default_hub_notice);
    };
    actions.copy_dictation_history = [services](const AppHandle& a, const std::string& item) {
      copy_tray_dictation_history(a, WindowServices{services->programs},
                                  services->voice_run ? services->voice_run->input.clipboard : nullptr, item);
    };
    on_tray_menu_event(app, WindowServices{services->programs}, actions, id);
  });
}

// Starts, in this order, the private RPC, the web server, the apps, the tunnel, the background
// threads, the shortcuts and the tray. A failure of the RPC, the web server, a thread, the
// shortcut plugin or the tray ends start-up; a failure of the apps or the tunnel is only recorded,
// and the application goes on without it.
Status setup_app(const AppHandle& app, const ShellServices& services) {
  using app_core::DesktopErrorCode;
  auto record = [&app](DesktopErrorCode code) {
    return app_core::record_desktop_error(app, code, app_core::DesktopOperation::app_setup);
  };

  // A save interrupted by a crash leaves its temporary file beside the document; nothing else removes it.
  if (auto config = app_core::local_config_file_path(app)) files::remove_leftover_temporaries(*config);

  // No other service runs yet, so there is nothing to stop on failure.
  if (auto r = services.start_private_rpc(app); !r) return fail(record(DesktopErrorCode::PRIVATE_RPC_START_FAILED));

  // On failure only the private RPC is running, so it alone is stopped and not the whole sequence.
  if (auto r = services.start_web_server(app); !r) {
    (void)services.stop_private_rpc(app);
    return fail(record(DesktopErrorCode::WEB_SERVER_START_FAILED));
  }

  if (auto r = services.initialize_my_apps(app); !r) (void)record(DesktopErrorCode::MY_APPS_INITIALIZE_FAILED);

  // Unreadable settings, a switched-off tunnel and a missing subdomain all mean that no tunnel
  // starts, and none of them is recorded here.
  if (auto settings = services.read_tunnel_settings(app); settings && settings->enabled && settings->subdomain) {
    if (auto r = services.start_tunnel(app, *settings->subdomain); !r) (void)record(DesktopErrorCode::PUBLIC_API_TUNNEL_INITIALIZE_FAILED);
  }

  // The function and the handle are copied into the body, which may still run after setup_app has
  // returned. On failure the helper has already run the stop sequence and asked for the end.
  if (auto r = start_service_thread(app, services, [f = services.sidecar_starter, h = app] { f(h); }, "sidecar starter");
      !r) {
    return r;
  }
  if (auto r = start_service_thread(app, services, [f = services.task_dispatcher, h = app] { f(h); }, "task dispatcher");
      !r) {
    return r;
  }

  // From here on services run: a failure that ends start-up stops them first.
  auto trigger = services.trigger_shortcut;
  // The plugin keeps its own copy of the trigger, since `services` is only a reference here.
  if (auto r = app.add_global_shortcut_plugin(
          [trigger](const AppHandle& a, const std::string& shortcut, framework::ShortcutState state) {
            // Other states, such as the release of the keys, are ignored, so one press triggers
            // once.
            if (state != framework::ShortcutState::pressed) return;
            trigger(a, shortcut);
          });
      !r) {
    run_stop_sequence(app, services);
    return fail(r.error());
  }

  // Shortcuts that are not ready do not end start-up; the outcome is stored as the runtime status
  // instead.
  auto outcome = voice::register_startup_shortcuts(app);
  (void)voice::set_shortcut_runtime_status(app.state<voice::RuntimeShortcuts>(), outcome.profile, outcome.ready,
                                           outcome.message);

  services.start_ctrl_only_monitor(app);

  if (auto r = services.configure_tray(app); !r) {
    // The servers and background threads already run, so the whole sequence is needed here.
    run_stop_sequence(app, services);
    return fail(r.error());
  }

  if (app.backend().has_window("main")) (void)app.backend().hide_window("main");
  return {};
}

// Stops the services in a fixed order; a step that fails is recorded, and the next one still runs.
// on_run_event calls this for exit_requested as well as for exit, and a failed start-up calls it
// too, so each step has to bear being repeated and finding its service not started.
void run_stop_sequence(const AppHandle& app, const ShellServices& services) {
  using app_core::DesktopErrorCode;
  auto step = [&app](const Status& r, DesktopErrorCode code) {
    if (!r) (void)app_core::record_desktop_error(app, code, app_core::DesktopOperation::app_exit);
  };
  // The sidecar was given the private RPC's socket and secret, so it goes before the server it
  // uses.
  step(services.stop_sidecar(app), DesktopErrorCode::SIDECAR_SHUTDOWN_FAILED);
  step(services.stop_private_rpc(app), DesktopErrorCode::PRIVATE_RPC_SHUTDOWN_FAILED);
  step(services.stop_my_apps(app), DesktopErrorCode::MY_APPS_SHUTDOWN_FAILED);
  step(services.stop_tunnel(app), DesktopErrorCode::PUBLIC_API_TUNNEL_SHUTDOWN_FAILED);
  step(services.stop_web_server(app), DesktopErrorCode::WEB_SERVER_SHUTDOWN_FAILED);
  // The token is emptied under its lock; if the object is absent or the lock fails, the step is
  // passed over.
  if (auto* token = app.try_state<sidecar::RuntimePublicApiToken>()) {
    if (auto lock = token->token.lock()) (*lock)->clear();
  }
  // A dictation under way is cancelled, so that its thread, which the end of the run joins, does
  // not record on to its time limit.
  if (auto* recorder = app.try_state<voice::RuntimeAppVoiceRecorder>()) {
    (void)recorder->request_cancel();
    (void)recorder->request_app_voice_recording_stop();
  }
  // The Ctrl-only monitor lets go of the display.
  if (services.voice_run) {
    // The flag is set first, and also where there is no key monitor; the monitor itself is told to
    // stop after that.
    services.voice_run->key_monitor_stop->store(true);
    if (services.voice_run->key_monitor) services.voice_run->key_monitor->stop();
  }
  // The task database's kept connections are closed here and its log copied into the file: a copy
  // of the file alone then holds every committed row.
  task_store::close_connections_for_exit();
}

void on_run_event(const AppHandle& app, const framework::RunEvent& event, const ShellServices& services) {
  switch (event.kind) {
    // A second start of the program leads here: the listener thread made in run asks the window
    // backend to reopen, and the hub window is brought up.
    case framework::RunEventKind::reopen:
      (void)present_window(app, WindowServices{services.programs}, "hub", false);
      break;
    // Both kinds stop the services, so an exit that comes without a request is covered too.
    case framework::RunEventKind::exit_requested:
    case framework::RunEventKind::exit:
      run_stop_sequence(app, services);
      break;
    case framework::RunEventKind::ready:
      break;
  }
}

void on_window_event(const AppHandle& app, const std::string& label, framework::WindowEvent& event) {
  if (label == "hub" && event.kind() == framework::WindowEventKind::close_requested) {
    // Closing the hub only hides it, and the application goes on running; other windows are not
    // held back here.
    event.prevent_close();
    (void)app.backend().hide_window("hub");
  }
}

void on_global_shortcut(const AppHandle& app, const std::string& shortcut, framework::ShortcutState state,
                        const ShellServices& services) {
  if (state != framework::ShortcutState::pressed) return;
  services.trigger_shortcut(app, shortcut);
}

// Runs `build` on a new thread with an 8 MiB stack, so the room it gets does not depend on the
// calling thread, and waits for it. Either a finished context comes back or the process ends with
// status 101.
framework::AppContext build_context_on_large_stack(const std::function<framework::AppContext()>& build) {
  struct Job {
    const std::function<framework::AppContext()>* build;
    framework::AppContext result;
    // Carries a failure back as a flag, because an exception that left the thread's start function
    // would terminate the process at once.
    bool failed = false;
  } job{&build, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->result = (*j->build)();
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error number and does not set errno, hence strerror on rc.
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  // `job` lies on this stack and the thread writes to it, so the join must come before it is read
  // or goes out of scope.
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::exit(101);
  }
  // Returning a member is not an implicit move, so without std::move the context would be copied.
  return std::move(job.result);
}

int HeadlessApplication::run() {
  // The callback holds its own share of the services, so they last as long as the callback does.
  return app.run([services = services](const AppHandle& a, const framework::RunEvent& e) { on_run_event(a, e, *services); });
}

// Takes the same path as run from here on, but with a backend made by the caller and without
// claiming the data folder.
Result<HeadlessApplication> build_headless_application(const Environment& env,
                                                       std::unique_ptr<framework::HeadlessBackend> backend) {
  return build_application(env, std::move(backend), build_context_on_large_stack(context::build_app_context));
}

Result<HeadlessApplication> build_application(const Environment& env, std::unique_ptr<framework::Backend> backend,
                                              framework::AppContext context) {
  framework::AppBuilder builder(std::move(backend));
  auto services = std::make_shared<const ShellServices>(default_shell_services(env));
  configure_builder(builder, services);
  auto app = builder.build(std::move(context));
  if (!app) return fail(app.error());
  // The table goes out together with the application because HeadlessApplication::run needs it for
  // the run events.
  return HeadlessApplication{std::move(*app), std::move(services)};
}

// Exit statuses: 101 when start-up fails, 0 when a running instance showed its window, 1 when that
// instance is headless or gave no answer, and otherwise the status of the run itself.
int run(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--headless") headless = true;

  ::signal(SIGPIPE, SIG_IGN);
  // Has to come before the first thread is made: a new thread inherits the signal mask, so one
  // made earlier could still be hit by an exit signal.
  framework::HeadlessBackend::block_exit_signals();
  const Environment env = Environment::capture();
  auto data_dir = framework::default_app_data_dir(context::kIdentifier, env);
  if (!data_dir) {
    std::fprintf(stderr, "启动 Tidewell 失败：%s\n", data_dir.error().text.c_str());
    return 101;
  }
  // One process runs on a data folder; a second start asks it for its window and ends, before it
  // has built one of its own.
  std::optional<InstanceClaim> claim;
  for (int attempt = 0;; ++attempt) {
    auto claimed = claim_instance(*data_dir);
    if (!claimed) {
      std::fprintf(stderr, "启动 Tidewell 失败：%s\n", claimed.error().text.c_str());
      return 101;
    }
    // An empty claim is no error: it means that another process holds the folder.
    if (*claimed) {
      // `claim` is declared before the application, so it is destroyed after it and covers the
      // whole run.
      claim = std::move(*claimed);
      break;
    }
    auto asked = ask_running_instance(*data_dir, system_clock(), kSecondStartAnswerLimit);
    if (asked && asked->answer == SecondStartAnswer::presented) return 0;
    if (asked && asked->answer == SecondStartAnswer::headless) {
      std::fprintf(stderr, "tidewell: Tidewell is already running headless; data in %s\n", data_dir->c_str());
      return 1;
    }
    // The running one ended while it was asked: this start may take its place.
    if (asked && asked->gone && attempt < kSecondStartAttempts) continue;
    // Reached when the question failed, or when the other process ended and the retries are used
    // up.
    std::fprintf(stderr, "tidewell: Tidewell is already running; data in %s; it did not answer: %s\n",
                 data_dir->c_str(), asked ? "它已结束" : asked.error().text.c_str());
    return 1;
  }
  // Built only after the claim succeeded, so a second start ends without this work.
  auto app_context = build_context_on_large_stack(context::build_app_context);
  // Real windows when there is a display; without one (or when asked) the same application runs
  // headless.
  std::unique_ptr<framework::Backend> backend;
  // This and headless_backend only observe: ownership passes to the application with `backend`, so
  // they are good only while `application` lives. In the end exactly one of the two is set.
  framework::gtk::GtkBackend* window_backend = nullptr;
  if (auto display = env.non_empty("DISPLAY"); display && !headless) {
    framework::gtk::GtkBackendOptions options;
    options.display = std::string(*display);
    // A copy, because the context itself is moved into build_application further down.
    options.context = std::make_shared<const framework::AppContext>(app_context);
    options.data_dir = *data_dir;
    options.environment = env;
    if (auto gtk = framework::gtk::make_gtk_backend(std::move(options))) {
      window_backend = gtk->get();
      backend = std::move(*gtk);
    } else {
      std::fprintf(stderr, "Tidewell 无法打开窗口（%s），以无界面方式运行\n", gtk.error().text.c_str());
    }
  }
  framework::HeadlessBackend* headless_backend = nullptr;
  // Covers three cases: no display, --headless given, and windows that could not be opened.
  if (!backend) {
    auto h = std::make_unique<framework::HeadlessBackend>(*data_dir);
    headless_backend = h.get();
    headless_backend->limit_records(4096);
    backend = std::move(h);
  }
  auto application = build_application(env, std::move(backend), std::move(app_context));
  if (!application) {
    std::fprintf(stderr, "启动 Tidewell 失败：%s\n", application.error().text.c_str());
    return 101;
  }
  // Exit signals are watched only once the application is built, so that there is a run for them
  // to end.
  if (headless_backend != nullptr) headless_backend->watch_exit_signals();
  if (window_backend != nullptr) window_backend->watch_exit_signals();
  const std::string mode = window_backend != nullptr ? "on display " + window_backend->display_name() : "headless";
  auto handle = application->app.handle();
  // With windows a second start is the Dock's reopen; without, there is nothing to show.
  const bool windows = window_backend != nullptr;
  // The shared_ptr keeps the lambda copyable although the descriptor is moved; since the body
  // moves it out, the body can run only once.
  auto serving = handle.start_service_thread(
      "tidewell-again", [listener = std::make_shared<UniqueFd>(std::move(claim->listener)), handle,
                         windows](const std::stop_token& stop) mutable {
        // The answer decides how the other process ends: headless makes it return 1, presented
        // makes it return 0.
        serve_second_starts(std::move(*listener), [&handle, windows] {
          if (!windows) return SecondStartAnswer::headless;
          handle.backend().reopen();
          return SecondStartAnswer::presented;
        }, stop);
      });
  // Not fatal: this instance goes on, but a later start will get no answer from it.
  if (!serving) std::fprintf(stderr, "tidewell: a second start will not be answered: %s\n", serving.error().text.c_str());
  if (auto dir = handle.app_data_dir()) {
    std::printf("Tidewell is running %s; data in %s\n", mode.c_str(), dir->c_str());
  } else {
    std::printf("Tidewell is running %s\n", mode.c_str());
  }
  // stdout may be fully buffered when it is not a terminal, and the run below blocks until the
  // end, so the line could otherwise appear very late.
  std::fflush(stdout);
  // The run ends with the application's threads joined, so what follows is destroyed in order.
  const int status = application->run();
  // Whatever those threads wrote between the stop sequence and their end is copied into the
  // database file as well.
  task_store::close_connections_for_exit();
  return status;
}

}  // namespace tw::shell
