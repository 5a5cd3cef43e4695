#pragma once
// The window backend on GTK 3 and WebKit2GTK 4.1 under X11. Pages load from tidewell://localhost,
// served from the context's embedded assets with its content security policy; each window has its
// own user content manager, so the window that posted a command is the one whose manager received
// it; all web views share one web process. GTK calls happen on the thread that built the backend
// (the loop thread); the other threads' calls are carried there and waited for.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/environment.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::framework::gtk {

struct GtkBackendOptions {
  // The X display, e.g. ":0"; handed to GTK as a value. WebKit's web processes inherit the
  // process environment, so its DISPLAY (given in `environment`) must name the same display.
  std::string display;
  // The pages' assets, their content security policy and which windows are built in.
  std::shared_ptr<const AppContext> context;
  // Decides app_data_dir; nothing: the standard per-user folder from `environment`.
  std::optional<fs::path> data_dir;
  // The environment captured at start-up.
  Environment environment;
  // Opens files and URLs with the user's default application.
  fs::path xdg_open = "/usr/bin/xdg-open";
};

class GtkBackend;

// Fails when GTK cannot open the display, so that the caller can run headless instead.
Result<std::unique_ptr<GtkBackend>> make_gtk_backend(GtkBackendOptions options);

class GtkBackend final : public Backend {
 public:
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  // ---- Backend ----
  Status create_window(const WindowConfig& config) override;
  bool has_window(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status close_window(const std::string& label) override;
  Status set_position(const std::string& label, Position p) override;
  Result<Position> outer_position(const std::string& label) override;
  Result<Size> outer_size(const std::string& label) override;
  Status set_size(const std::string& label, Size s) override;
  Status set_always_on_top(const std::string& label, bool on) override;
  Result<bool> is_visible(const std::string& label) override;
  Status evaluate_script(const std::string& label, const std::string& script) override;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> monitor_of(const std::string& label) override;
  Result<Position> cursor_position() override;
  Status emit(const std::optional<std::string>& label, const std::string& event, const OrderedJson& payload) override;
  Status set_tray(const TrayConfig& tray) override;
  Status set_tray_menu(const std::vector<MenuItem>& menu) override;
  Status register_shortcut(const std::string& shortcut) override;
  Status unregister_all_shortcuts() override;
  Result<std::vector<std::string>> registered_shortcuts() override;
  Status open_with_default_app(const std::string& path_or_url) override;
  Status set_dock_visible(bool visible) override;
  Result<fs::path> app_data_dir(const std::string& identifier) override;
  void post_to_main(std::function<void()> fn) override;
  void request_exit(int code) override;
  int run_loop(std::function<void(RunEvent)> dispatch) override;
  void reopen() override;

  // Runs `script` in the window's page and hands its completion value, as JSON text, to `done`
  // on the loop thread (a thrown error or an unserialisable value is a failure).
  void evaluate_script_for_value(const std::string& label, const std::string& script,
                                 std::function<void(Result<std::string>)> done);
  // The X display GTK runs on.
  std::string display_name() const;
  // Delivers SIGINT and SIGTERM as an exit request with code 0; the signals must already be
  // blocked in every thread (HeadlessBackend::block_exit_signals, before any thread starts).
  void watch_exit_signals();

  struct Impl;

 private:
  friend Result<std::unique_ptr<GtkBackend>> make_gtk_backend(GtkBackendOptions options);
  explicit GtkBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::framework::gtk
