#pragma once
// The headless backend: everything in memory, every operation recorded, failures injectable, and
// command calls, run events, window events, menu clicks and shortcut presses driven from outside.
// `tidewell --headless` runs the whole application on it; the tests use it everywhere.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/framework/exit_signals.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/framework/page_events.hpp"

namespace tw::framework {

struct EmittedEvent {
  std::optional<std::string> window;  // none: to all built-in windows
  std::string event;
  Json payload;              // members sorted, as tests compare values
  std::string payload_text;  // the payload as a page receives it, members in the order written
};

// A reply with its members sorted, as tests compare values.
using SortedReply = expected<Json, Json>;

class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(std::optional<fs::path> data_dir = std::nullopt);
  ~HeadlessBackend() override;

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

  // ---- driving from tests or signals (any thread) ----
  // Calls a command as the window `label` and waits for its one reply.
  SortedReply invoke(const std::string& window, const std::string& name, Json args = Json::object(),
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same call's reply as a page receives it: the value or the error as JSON text, members in
  // the order the command wrote them.
  std::string invoke_text(const std::string& window, const std::string& name, Json args = Json::object(),
                          std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Delivers only an exit request (as a system shutdown would), without the exit itself.
  void deliver_exit_requested_only();
  void window_event(const std::string& label, WindowEventKind kind);
  void click_menu(const std::string& id);
  void press_shortcut(const std::string& shortcut, ShortcutState state);
  // Delivers SIGINT and SIGTERM as an exit request with code 0. Call before any thread starts.
  static void block_exit_signals();
  void watch_exit_signals();
  // The pages of the built-in windows. A window's page listens to every event unless a test loads
  // a page: from then on its events are kept until `page_listens` names them, and `events()` shows
  // them once they reach the page.
  void load_page(const std::string& label);
  void page_listens(const std::string& label, const std::vector<std::string>& names);
  // The screen as the window operations see it: the monitors in their order and the pointer.
  void set_monitors(std::vector<Monitor> monitors);
  void set_cursor_position(Position position);

  // ---- failures ----
  // Every later call of operation `op` (e.g. "register_shortcut", "set_tray", "hide_window",
  // "app_data_dir") fails with `error`, until cleared. `times` limits it to that many calls.
  void inject_failure(const std::string& op, std::string error, std::optional<int> times = std::nullopt);
  void clear_failures();

  // ---- records ----
  std::vector<std::string> operations() const;  // "show_window hub", "register_shortcut ctrl+p", ...
  std::vector<EmittedEvent> events() const;
  // Every script evaluated, with the label of its window, in order.
  std::vector<std::pair<std::string, std::string>> scripts() const;
  std::optional<TrayConfig> tray() const;
  std::set<std::string> shortcuts() const;
  bool window_visible(const std::string& label) const;
  bool loop_running() const;
  // Whether the loop has been entered at least once.
  bool loop_started() const;
  // Keeps at most `n` recorded operations and events (the oldest go first), for long runs.
  void limit_records(std::size_t n);
  // Waits until the loop has processed everything posted so far.
  void drain();

 private:
  CommandReply invoke_ordered(const std::string& window, const std::string& name, Json args,
                              std::chrono::milliseconds limit);
  struct WindowState {
    WindowConfig config;
    bool visible = false;
    bool always_on_top = false;
    Position position;
    Size size;
    PageEvents page{true};
  };
  void record_event(const std::optional<std::string>& window, const std::string& event, const OrderedJson& payload);
  std::optional<std::string> take_failure(const std::string& op);
  Status record(const std::string& op, const std::string& detail = {});

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool started_ = false;
  bool stop_ = false;
  std::optional<int> exit_code_;
  std::function<void(RunEvent)> dispatch_;
  std::optional<fs::path> data_dir_;
  std::map<std::string, WindowState> windows_;
  std::vector<std::string> operations_;
  std::vector<EmittedEvent> events_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::vector<Monitor> monitors_{Monitor{"headless-0", {{0, 0}, {1920, 1080}}, {{0, 25}, {1920, 1055}}, 1.0}};
  Position cursor_{960, 540};
  std::optional<TrayConfig> tray_;
  std::set<std::string> shortcuts_;
  std::map<std::string, std::pair<std::string, std::optional<int>>> failures_;
  ExitSignalWatcher signal_watcher_;
  std::size_t record_limit_ = 0;  // 0: keep everything
};

}  // namespace tw::framework
