#pragma once
// Our web-view window framework: the application builder, managed state by type, run and window
// events, the command channel, windows by label, events, tray, global shortcuts, the opener, an
// async runtime with a blocking pool, and the per-application data directory. Backends implement
// `Backend`; subsystem code sees only `AppHandle` and never a backend.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/environment.hpp"
#include "common/result.hpp"

namespace tw::framework {

namespace fs = std::filesystem;

// ---- geometry ---------------------------------------------------------------------------------

struct Position { double x = 0, y = 0; };
struct Size { double width = 0, height = 0; };
struct Rect { Position position; Size size; };

// ---- built-in configuration -------------------------------------------------------------------

// `overlay`: no title bar of the system; the page extends to the window's top edge and the window
// buttons are drawn over it.
enum class TitleBarStyle { standard, overlay };

struct WindowConfig {
  std::string label{};
  std::string title{};
  std::string url{};  // an embedded page, e.g. "index.html?mode=hub"
  double width = 800;
  double height = 600;
  // Logical pixels; nothing: no limit.
  std::optional<double> min_width{}, min_height{}, max_width{}, max_height{};
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool resizable = true;
  bool skip_taskbar = false;
  bool focus = true;       // takes the keyboard focus when shown
  bool focusable = true;   // may take it at all (a click on a window that is not leaves it where it was)
  bool shadow = true;
  TitleBarStyle title_bar = TitleBarStyle::standard;
  // With the overlay title bar: the window buttons' top-left corner, in logical pixels from the
  // window's top-left corner.
  Position window_buttons_position{};
  bool file_drop = true;
};

struct Asset {
  std::string mime_type;
  std::string bytes;
};

// What pages of the listed windows may call of the framework's own commands (the application's
// commands are checked by the application).
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

struct AppContext {
  std::string product_name;
  std::string identifier;  // names the data directory
  std::string version;
  std::string description;
  std::string package_name;
  std::vector<std::string> authors;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::vector<Capability> capabilities;
  std::vector<std::string> bundle_icons;        // in the bundle's order
  std::vector<std::string> bundle_executables;  // source paths, in the bundle's order
  // The default window icon: 32 x 32 RGBA pixels, row by row.
  std::string default_window_icon_rgba;
  std::map<std::string, Asset> assets;  // by path without leading slash
};

// ---- events -----------------------------------------------------------------------------------

enum class RunEventKind { ready, reopen, exit_requested, exit };
struct RunEvent {
  RunEventKind kind;
  std::optional<int> exit_code;  // for exit_requested / exit asked for by the application
};

enum class WindowEventKind { close_requested, destroyed, focused, blurred, moved, resized };
class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Refuses a close request.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  WindowEventKind kind_;
  bool prevented_ = false;
};

// ---- monitors ---------------------------------------------------------------------------------

struct Monitor {
  std::string name;
  Rect frame;
  Rect work_area;
  double scale_factor = 1.0;
};

// ---- tray and shortcuts -----------------------------------------------------------------------

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
  std::vector<MenuItem> children;  // a submenu when not empty
  std::string accelerator{};       // shown beside the text, e.g. "Cmd+Q"; empty: none
};
struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::string icon_png;  // bytes
  std::vector<MenuItem> menu;
};

enum class ShortcutState { pressed, released };

// ---- commands ---------------------------------------------------------------------------------

struct CommandCall {
  std::string name;
  Json args;           // an object
  std::string window;  // the label of the window that posted the call, as the framework saw it
};
// The answer a call gets when its handler let go of its reply without answering (its work threw).
inline constexpr std::string_view kNoReplyText = "命令没有回复";

// A command's answer: a JSON value, or an error value (usually the user text as a JSON string).
// Replies and event payloads keep their members in the order they were written: the page reads
// them as the commands lay them out.
using CommandReply = expected<OrderedJson, Json>;

class AppHandle;
// Must call `reply` exactly once, on any thread; a handler that lets go of every copy of `reply`
// without calling it answers kNoReplyText.
using CommandHandler =
    std::function<void(const AppHandle&, CommandCall, std::function<void(CommandReply)> reply)>;

// ---- the backend ------------------------------------------------------------------------------

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Status create_window(const WindowConfig& config) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual Status show_window(const std::string& label) = 0;
  virtual Status hide_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;
  virtual Status close_window(const std::string& label) = 0;
  virtual Status set_position(const std::string& label, Position p) = 0;
  virtual Result<Position> outer_position(const std::string& label) = 0;
  virtual Result<Size> outer_size(const std::string& label) = 0;
  virtual Status set_size(const std::string& label, Size s) = 0;
  virtual Status set_always_on_top(const std::string& label, bool on) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Status evaluate_script(const std::string& label, const std::string& script) = 0;
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<std::optional<Monitor>> monitor_of(const std::string& label) = 0;
  virtual Result<Position> cursor_position() = 0;

  // Events go only to windows that show the embedded interface.
  virtual Status emit(const std::optional<std::string>& label, const std::string& event,
                      const OrderedJson& payload) = 0;

  virtual Status set_tray(const TrayConfig& tray) = 0;
  virtual Status set_tray_menu(const std::vector<MenuItem>& menu) = 0;

  virtual Status register_shortcut(const std::string& shortcut) = 0;
  virtual Status unregister_all_shortcuts() = 0;
  virtual Result<std::vector<std::string>> registered_shortcuts() = 0;

  virtual Status open_with_default_app(const std::string& path_or_url) = 0;
  virtual Status set_dock_visible(bool visible) = 0;

  virtual Result<fs::path> app_data_dir(const std::string& identifier) = 0;

  // Runs `fn` on the event-loop thread.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // Asks the event loop to deliver exit_requested and then exit with `code`.
  virtual void request_exit(int code) = 0;
  // Asks the event loop to deliver the reopen run event: the user asked for the running
  // application again (on Linux by starting it a second time).
  virtual void reopen() = 0;
  // Runs the loop until exit; calls `dispatch` on the loop thread for each run event.
  virtual int run_loop(std::function<void(RunEvent)> dispatch) = 0;

  // Wiring set by the application before the loop runs.
  std::function<void(const std::string& label, WindowEvent&)> on_window_event;
  std::function<void(CommandCall, std::function<void(CommandReply)>)> on_command;
  std::function<void(const std::string& menu_id)> on_menu;
  std::function<void(const std::string& shortcut, ShortcutState)> on_shortcut;
};

// ---- the application --------------------------------------------------------------------------

class AppCore;

// The cheap, cloneable, thread-safe handle to the running application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The managed state object of type T; a type never registered is a programming error (aborts).
  template <class T>
  T& state() const {
    auto* p = static_cast<T*>(state_ptr(typeid(T)));
    if (p == nullptr) missing_state(typeid(T).name());
    return *p;
  }
  template <class T>
  T* try_state() const { return static_cast<T*>(state_ptr(typeid(T))); }

  // The backend's folder for the application, made when missing and kept the user's alone (0700).
  Result<fs::path> app_data_dir() const;
  const AppContext& context() const;

  // To all built-in windows, or one.
  Status emit(const std::string& event, const OrderedJson& payload) const;
  Status emit_to(const std::string& label, const std::string& event, const OrderedJson& payload) const;

  Backend& backend() const;

  // Adds the global-shortcut plugin (no shortcuts) with its handler.
  Status add_global_shortcut_plugin(
      std::function<void(const AppHandle&, const std::string&, ShortcutState)> handler) const;
  bool global_shortcut_plugin_added() const;

  void exit(int code) const;
  // Ends the run with `status` and without the run events of an orderly exit: the application has
  // stopped its services itself (a start-up that cannot go on). Setup's failure is then not printed.
  void end_run(int status) const;
  // True once the run loop has returned: service threads stop starting work.
  bool run_ended() const;
  void run_on_main_thread(std::function<void()> fn) const;

  // The async runtime: `spawn` for short work, `spawn_blocking` for work that blocks; both run on
  // the bounded pool, which the end of the run joins.
  void spawn(std::function<void()> fn) const;
  void spawn_blocking(std::function<void()> fn) const;
  // A named thread of its own for a service that runs until the stop signal; it is joined at the
  // end of the run, so `body` returns once its token is stopped.
  Status start_service_thread(const std::string& name, std::function<void(std::stop_token)> body) const;
  // The stop signal given when the run loop has returned, and the machine's clock with waits that
  // end at it.
  std::stop_token stop_token() const;
  const Clock& clock() const;

  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  void* state_ptr(const std::type_info& type) const;
  [[noreturn]] static void missing_state(const char* type_name);
  std::shared_ptr<AppCore> core_;
};

using SetupHook = std::function<Status(const AppHandle&)>;
using WindowEventHook = std::function<void(const AppHandle&, const std::string& label, WindowEvent&)>;
using RunEventHook = std::function<void(const AppHandle&, const RunEvent&)>;
// Told of work on the application's threads that ended by throwing (`work` names the thread).
using WorkFailureHook = std::function<void(const AppHandle&, std::string_view work)>;

class App;
class Executor;

class AppBuilder {
 public:
  explicit AppBuilder(std::unique_ptr<Backend> backend);
  AppBuilder(AppBuilder&&) noexcept;
  ~AppBuilder();

  // One object per type; a second registration of a type is a programming error (aborts).
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> object) {
    manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(object)));
    return *this;
  }
  template <class T, class... A>
  AppBuilder& manage_new(A&&... a) { return manage<T>(std::make_shared<T>(std::forward<A>(a)...)); }

  AppBuilder& setup(SetupHook hook);
  AppBuilder& plugin_opener();
  AppBuilder& on_window_event(WindowEventHook hook);
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& on_menu_event(std::function<void(const AppHandle&, const std::string&)> hook);
  // Where the executor reports work that threw, once the application is built.
  AppBuilder& on_work_failure(WorkFailureHook hook);
  // The threads' owner, when the application shares it with objects built before it (else the
  // application has one of its own).
  AppBuilder& use_executor(std::shared_ptr<Executor> executor);

  // The backend the application will run on (it outlives every managed object).
  Backend& backend();
  // The registration order of managed types, for checks.
  std::vector<std::type_index> managed_order() const;

  // Creates the windows of the context and prepares the loop.
  Result<App> build(AppContext context);

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> object);
  std::shared_ptr<AppCore> core_;
};

class App {
 public:
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  // Runs the stop sequence of the application's threads when the run did not.
  ~App();
  AppHandle handle() const { return AppHandle(core_); }
  // Runs setup (a failed setup hook ends the application with status 1 after printing its text),
  // then the loop, calling `on_run_event` for each run event; then gives the stop signal and joins
  // the application's threads. Returns the exit code.
  int run(RunEventHook on_run_event);

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<AppCore> core_;
};

// The per-application data directory on Linux: $XDG_DATA_HOME/<identifier>, else
// ~/.local/share/<identifier>.
// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is absolute, else ~/.local/share/<identifier>.
Result<fs::path> default_app_data_dir(const std::string& identifier, const Environment& env);

}  // namespace tw::framework
