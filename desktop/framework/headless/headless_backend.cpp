/*
 * Keeps windows, tray, shortcuts and monitors as plain values in memory behind one mutex, so an
 * application can run with nothing drawn. An operation such as show_window is logged first, may
 * then fail with an injected error, and only after that is checked and applied. Commands,
 * simulated input and exit requests are queued by post_to_main and run one at a time by run_loop,
 * which calls the dispatcher and the handlers without the lock so that they can call back in.
 * Helpers such as record and take_failure take no lock themselves and rely on the caller holding
 * it.
 */
#include "desktop/framework/headless/headless_backend.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <future>

#include "desktop/framework/exit_signals.hpp"

namespace tw::framework {

namespace {
constexpr std::string_view kBuiltInWindows[] = {"main", "hub", "toast", "result"};
bool is_built_in(const std::string& label) {
  for (auto w : kBuiltInWindows)
    if (label == w) return true;
  return false;
}
}  // namespace

HeadlessBackend::HeadlessBackend(std::optional<fs::path> data_dir) : data_dir_(std::move(data_dir)) {}

// The watcher's callback captures this, so it is stopped before the members it would reach are
// destroyed.
HeadlessBackend::~HeadlessBackend() { signal_watcher_.stop(); }

// Answers the injected error for op, if there is one, and uses up one of its times. With times 2,
// the first call leaves 1 and the second reaches 0 and removes the entry, so the third call
// succeeds. An entry without a count stays until clear_failures.
std::optional<std::string> HeadlessBackend::take_failure(const std::string& op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  // Copied out first, because the erase below destroys the string it comes from.
  std::string error = it->second.first;
  if (it->second.second) {
    if (--*it->second.second <= 0) failures_.erase(it);
  }
  return error;
}

// Logs the operation before looking for an injected failure, so failed attempts show up in
// operations() too. Callers return at once on an error, which leaves their state untouched.
Status HeadlessBackend::record(const std::string& op, const std::string& detail) {
  operations_.push_back(detail.empty() ? op : op + " " + detail);
  if (record_limit_ != 0 && operations_.size() > record_limit_) {
    // Drops the oldest entries down to half the limit instead of one per call. With a limit of 10,
    // the 11th entry makes 11 - 5 = 6 go and the newest 5 stay.
    operations_.erase(operations_.begin(), operations_.begin() + static_cast<std::ptrdiff_t>(operations_.size() - record_limit_ / 2));
  }
  if (auto f = take_failure(op)) return fail(*f);
  return {};
}

// Declares it in the enclosing scope and returns from the enclosing function when the label is
// unknown. It therefore fits once per scope, and the lock must be held for as long as it is used.
#define TW_WINDOW_OR_FAIL(label)                                                  \
  auto it = windows_.find(label);                                                 \
  if (it == windows_.end()) return fail("窗口不存在：" + (label));

Status HeadlessBackend::create_window(const WindowConfig& config) {
  std::lock_guard lk(mutex_);
  if (auto r = record("create_window", config.label); !r) return r;
  // Checked after record, so a refused duplicate is still logged and still uses up an injected
  // failure.
  if (windows_.contains(config.label)) return fail("窗口已存在：" + config.label);
  // Every window starts at 100,100, since no window manager places it; its size is taken from the
  // config as given.
  WindowState s{config, config.visible, config.always_on_top, {100, 100}, {config.width, config.height}};
  windows_.emplace(config.label, s);
  return {};
}

bool HeadlessBackend::has_window(const std::string& label) {
  std::lock_guard lk(mutex_);
  return windows_.contains(label);
}

std::vector<std::string> HeadlessBackend::window_labels() {
  std::lock_guard lk(mutex_);
  std::vector<std::string> out;
  for (auto& [k, v] : windows_) out.push_back(k);
  return out;
}

Status HeadlessBackend::show_window(const std::string& label) {
  std::lock_guard lk(mutex_);
  if (auto r = record("show_window", label); !r) return r;
  TW_WINDOW_OR_FAIL(label);
  it->second.visible = true;
  return {};
}

Status HeadlessBackend::hide_window(const std::string& label) {
  std::lock_guard lk(mutex_);
  if (auto r = record("hide_window", label); !r) return r;
  TW_WINDOW_OR_FAIL(label);
  it->second.visible = false;
  return {};
}

Status HeadlessBackend::focus_window(const std::string& label) {
  std::lock_guard lk(mutex_);
  if (auto r = record("focus_window", label); !r) return r;
  TW_WINDOW_OR_FAIL(label);
  return {};
}

// Removes the window under the lock, then reports destroyed without it. By the time the hook runs,
// has_window already answers false for this label, and the hook may call other methods here.
Status HeadlessBackend::close_window(const std::string& label) {
  std::function<void(const std::string&, WindowEvent&)> hook;
  {
    std::lock_guard lk(mutex_);
    if (auto r = record("close_window", label); !r) return r;
    TW_WINDOW_OR_FAIL(label);
    windows_.erase(it);
    hook = on_window_event;
  }
  WindowEvent destroyed(WindowEventKind::destroyed);
  if (hook) hook(label, destroyed);
  return {};
}

Status HeadlessBackend::set_position(const std::string& label, Position p) {
  std::lock_guard lk(mutex_);
  if (auto r = record("set_position", label); !r) return r;
  TW_WINDOW_OR_FAIL(label);
  it->second.position = p;
  return {};
}

// Queries like this one can be made to fail by injection but are not logged, so operations() lists
// requests for a change or an action, not reads.
Result<Position> HeadlessBackend::outer_position(const std::string& label) {
  std::lock_guard lk(mutex_);
  if (auto f = take_failure("outer_position")) return fail(*f);
  TW_WINDOW_OR_FAIL(label);
  return it->second.position;
}

Result<Size> HeadlessBackend::outer_size(const std::string& label) {
  std::lock_guard lk(mutex_);
  if (auto f = take_failure("outer_size")) return fail(*f);
  TW_WINDOW_OR_FAIL(label);
  return it->second.size;
}

Status HeadlessBackend::set_size(const std::string& label, Size s) {
  std::lock_guard lk(mutex_);
  if (auto r = record("set_size", label); !r) return r;
  TW_WINDOW_OR_FAIL(label);
  it->second.size = s;
  return {};
}

Status HeadlessBackend::set_always_on_top(const std::string& label, bool on) {
  std::lock_guard lk(mutex_);
  // The new state is part of the log entry, for example "set_always_on_top main true".
  if (auto r = record("set_always_on_top", label + (on ? " true" : " false")); !r) return r;
  TW_WINDOW_OR_FAIL(label);
  it->second.always_on_top = on;
  return {};
}

Result<bool> HeadlessBackend::is_visible(const std::string& label) {
  std::lock_guard lk(mutex_);
  if (auto f = take_failure("is_visible")) return fail(*f);
  TW_WINDOW_OR_FAIL(label);
  return it->second.visible;
}

Status HeadlessBackend::evaluate_script(const std::string& label, const std::string& script) {
  std::lock_guard lk(mutex_);
  if (auto r = record("evaluate_script", label); !r) return r;
  TW_WINDOW_OR_FAIL(label);
  scripts_.emplace_back(label, script);
  return {};
}

Result<std::vector<Monitor>> HeadlessBackend::monitors() {
  std::lock_guard lk(mutex_);
  if (auto f = take_failure("monitors")) return fail(*f);
  return monitors_;
}

// Answers the first monitor in the list for any existing window, wherever the window is placed,
// and an empty optional when there are no monitors. A failure injected for "monitors" also takes
// effect here and uses up one of its times.
Result<std::optional<Monitor>> HeadlessBackend::monitor_of(const std::string& label) {
  // monitors() takes the lock itself, so it has to be called before this method does.
  auto all = monitors();
  if (!all) return fail(all.error());
  std::lock_guard lk(mutex_);
  TW_WINDOW_OR_FAIL(label);
  if (all->empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(all->front());
}

Result<Position> HeadlessBackend::cursor_position() {
  std::lock_guard lk(mutex_);
  if (auto f = take_failure("cursor_position")) return fail(*f);
  return cursor_;
}

// Logs "* name" for a broadcast and "label name" for a single target. A named target must be both
// built in and open, while a broadcast skips other windows silently.
Status HeadlessBackend::emit(const std::optional<std::string>& label, const std::string& event,
                             const OrderedJson& payload) {
  std::lock_guard lk(mutex_);
  if (auto r = record("emit", (label ? *label + " " : std::string("* ")) + event); !r) return r;
  // Only the built-in windows carry the command bridge and listen to events.
  if (label && !is_built_in(*label)) return fail("事件只能发送到内置窗口：" + *label);
  if (label && !windows_.contains(*label)) return fail("窗口不存在：" + *label);
  std::vector<std::string> targets;
  for (auto& [l, w] : windows_) {
    if (is_built_in(l) && (!label || l == *label)) targets.push_back(l);
  }
  // A broadcast that every target listens for is recorded once, without a window. If main listens
  // and hub does not, the loop below handles each page separately instead. With no built-in window
  // open, all_of is true for the empty list, so the broadcast still leaves one record.
  const bool all_listen = std::all_of(targets.begin(), targets.end(),
                                      [&](const std::string& l) { return windows_.at(l).page.listens(event); });
  if (!label && all_listen) {
    record_event(std::nullopt, event, payload);
    return {};
  }
  for (const auto& l : targets) {
    // Only an event that the page hands back is recorded now. Those that listen returns later are
    // recorded by page_listens, under the window's label.
    if (auto now = windows_.at(l).page.emit({event, payload})) record_event(l, now->name, now->payload);
  }
  return {};
}

void HeadlessBackend::record_event(const std::optional<std::string>& window, const std::string& event,
                                   const OrderedJson& payload) {
  // The text is dumped from the ordered payload and not from the converted Json, so it keeps the
  // order in which the sender wrote the keys.
  events_.push_back({window, event, Json(payload), dump_json(payload)});
  if (record_limit_ != 0 && events_.size() > record_limit_) {
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(events_.size() - record_limit_ / 2));
  }
}

void HeadlessBackend::load_page(const std::string& label) {
  std::lock_guard lk(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.page.page_started();
}

void HeadlessBackend::page_listens(const std::string& label, const std::vector<std::string>& names) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  for (auto& e : it->second.page.listen(names)) record_event(label, e.name, e.payload);
}

Status HeadlessBackend::set_tray(const TrayConfig& tray) {
  std::lock_guard lk(mutex_);
  if (auto r = record("set_tray", tray.id); !r) return r;
  tray_ = tray;
  return {};
}

// Replaces only the menu of a tray that set_tray has already made; without one it fails.
Status HeadlessBackend::set_tray_menu(const std::vector<MenuItem>& menu) {
  std::lock_guard lk(mutex_);
  if (auto r = record("set_tray_menu"); !r) return r;
  if (!tray_) return fail("托盘不存在");
  tray_->menu = menu;
  return {};
}

Status HeadlessBackend::register_shortcut(const std::string& shortcut) {
  std::lock_guard lk(mutex_);
  if (auto r = record("register_shortcut", shortcut); !r) return r;
  if (shortcuts_.contains(shortcut)) return fail("快捷键已注册：" + shortcut);
  shortcuts_.insert(shortcut);
  return {};
}

Status HeadlessBackend::unregister_all_shortcuts() {
  std::lock_guard lk(mutex_);
  if (auto r = record("unregister_all_shortcuts"); !r) return r;
  shortcuts_.clear();
  return {};
}

Result<std::vector<std::string>> HeadlessBackend::registered_shortcuts() {
  std::lock_guard lk(mutex_);
  return std::vector<std::string>(shortcuts_.begin(), shortcuts_.end());
}

// Nothing is opened: the request is logged, and the result is success unless a failure was
// injected.
Status HeadlessBackend::open_with_default_app(const std::string& path_or_url) {
  std::lock_guard lk(mutex_);
  return record("open_with_default_app", path_or_url);
}

Status HeadlessBackend::set_dock_visible(bool visible) {
  std::lock_guard lk(mutex_);
  return record("set_dock_visible", visible ? "true" : "false");
}

Result<fs::path> HeadlessBackend::app_data_dir(const std::string& identifier) {
  std::lock_guard lk(mutex_);
  if (auto f = take_failure("app_data_dir")) return fail(*f);
  (void)identifier;  // the folder was decided by whoever built the backend
  if (data_dir_) return *data_dir_;
  return fail("应用数据目录未设置");
}

// Tasks posted before run_loop starts are kept and run once it does; started_ tells that case
// apart from a loop that has ended, as running_ is false in both.
void HeadlessBackend::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lk(mutex_);
    // After the loop has ended nothing will run the task; it is dropped (outside the lock, since
    // it may hold the application).
    if (!(started_ && !running_)) {
      queue_.push_back(std::move(fn));
      // A moved-from std::function may still hold something, so it is cleared explicitly.
      fn = nullptr;
    }
  }
  fn = nullptr;
  cv_.notify_all();
}

// Runs on the loop as a task, after those already queued. The exit event follows exit_requested
// whatever the dispatcher does with the first. Tasks the handlers post meanwhile are queued but
// never run, because stop_ is set before the loop looks at the queue again.
void HeadlessBackend::request_exit(int code) {
  post_to_main([this, code] {
    std::function<void(RunEvent)> dispatch;
    {
      std::lock_guard lk(mutex_);
      if (stop_) return;  // a second request while the first is handled changes nothing
      dispatch = dispatch_;
    }
    if (dispatch) dispatch(RunEvent{RunEventKind::exit_requested, code});
    if (dispatch) dispatch(RunEvent{RunEventKind::exit, code});
    std::lock_guard lk(mutex_);
    stop_ = true;
    exit_code_ = code;
  });
}

// Ends the loop with code 0 after exit_requested alone: no exit event follows, and the event
// carries no code.
void HeadlessBackend::deliver_exit_requested_only() {
  post_to_main([this] {
    std::function<void(RunEvent)> dispatch;
    {
      std::lock_guard lk(mutex_);
      if (stop_) return;
      dispatch = dispatch_;
    }
    if (dispatch) dispatch(RunEvent{RunEventKind::exit_requested, std::nullopt});
    std::lock_guard lk(mutex_);
    stop_ = true;
    exit_code_ = 0;
  });
}

// Blocks the calling thread, which acts as the main thread, until a task sets stop_, then answers
// the exit code.
int HeadlessBackend::run_loop(std::function<void(RunEvent)> dispatch) {
  {
    std::lock_guard lk(mutex_);
    dispatch_ = std::move(dispatch);
    running_ = true;
    started_ = true;
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mutex_);
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      // Tested before the queue is read, so tasks still waiting when stop_ is set are discarded,
      // not run.
      if (stop_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, since tasks take it themselves and may post further tasks.
    task();
    cv_.notify_all();
  }
  // The dispatcher and pending tasks may hold the application: drop them outside the lock.
  std::function<void(RunEvent)> dispatch_done;
  std::deque<std::function<void()>> pending;
  int code = 0;
  {
    std::lock_guard lk(mutex_);
    running_ = false;
    dispatch_done.swap(dispatch_);
    pending.swap(queue_);
    code = exit_code_.value_or(0);
  }
  cv_.notify_all();
  return code;
}

SortedReply HeadlessBackend::invoke(const std::string& window, const std::string& name, Json args,
                                    std::chrono::milliseconds limit) {
  auto reply = invoke_ordered(window, name, std::move(args), limit);
  if (!reply) return unexpected<Json>(reply.error());
  return Json(*reply);
}

// Dumps a result and an error in the same way, so the text alone does not say which of the two it
// was.
std::string HeadlessBackend::invoke_text(const std::string& window, const std::string& name, Json args,
                                         std::chrono::milliseconds limit) {
  auto reply = invoke_ordered(window, name, std::move(args), limit);
  return reply ? dump_json(*reply) : dump_json(reply.error());
}

// Posts the command to the loop and waits up to limit for its reply. It must be called from
// another thread than the loop's: there, the task could not start until this wait had run out.
CommandReply HeadlessBackend::invoke_ordered(const std::string& window, const std::string& name, Json args,
                                             std::chrono::milliseconds limit) {
  // Shared between this call and the reply callback, so a reply after the timeout still has a
  // promise to fill. The copy held here also means that a dropped task ends in the timeout error
  // and not in a broken promise exception.
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  auto replied = std::make_shared<std::atomic<bool>>(false);
  post_to_main([this, promise, replied, call = CommandCall{name, std::move(args), window}]() mutable {
    auto reply = [promise, replied](CommandReply r) {
      // A second set_value on the same promise would throw, so later replies are ignored.
      if (replied->exchange(true)) return;  // exactly one reply reaches the caller
      promise->set_value(std::move(r));
    };
    if (on_command) {
      on_command(std::move(call), reply);
    } else {
      reply(unexpected<Json>(Json("命令通道不可用")));
    }
  });
  if (future.wait_for(limit) != std::future_status::ready) return unexpected<Json>(Json("命令超时"));
  return future.get();
}

void HeadlessBackend::reopen() {
  post_to_main([this] {
    std::function<void(RunEvent)> dispatch;
    {
      std::lock_guard lk(mutex_);
      dispatch = dispatch_;
    }
    if (dispatch) dispatch(RunEvent{RunEventKind::reopen, std::nullopt});
  });
}

// Delivers the event on the loop without checking that the window exists. An unprevented
// close_requested goes on to close_window, so the handler then gets a second event, destroyed.
void HeadlessBackend::window_event(const std::string& label, WindowEventKind kind) {
  post_to_main([this, label, kind] {
    WindowEvent event(kind);
    if (on_window_event) on_window_event(label, event);
    if (kind == WindowEventKind::close_requested && !event.close_prevented()) (void)close_window(label);
  });
}

void HeadlessBackend::click_menu(const std::string& id) {
  post_to_main([this, id] {
    if (on_menu) on_menu(id);
  });
}

void HeadlessBackend::press_shortcut(const std::string& shortcut, ShortcutState state) {
  // Registration is checked when the task runs, not when the key is pressed, so a shortcut
  // registered by an earlier queued task counts.
  post_to_main([this, shortcut, state] {
    {
      std::lock_guard lk(mutex_);
      if (!shortcuts_.contains(shortcut)) return;  // only registered hot keys reach the handler
    }
    if (on_shortcut) on_shortcut(shortcut, state);
  });
}

// The qualified name picks the free function; unqualified, the call would find this method and
// recurse.
void HeadlessBackend::block_exit_signals() { framework::block_exit_signals(); }

void HeadlessBackend::watch_exit_signals() {
  signal_watcher_ = start_exit_signal_watcher([this] { request_exit(0); });
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lk(mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessBackend::set_cursor_position(Position position) {
  std::lock_guard lk(mutex_);
  cursor_ = position;
}

std::vector<std::pair<std::string, std::string>> HeadlessBackend::scripts() const {
  std::lock_guard lk(mutex_);
  return scripts_;
}

// A new failure for the same op replaces the earlier one along with its remaining count. The op
// must be the exact name used in this class, such as "outer_position".
void HeadlessBackend::inject_failure(const std::string& op, std::string error, std::optional<int> times) {
  std::lock_guard lk(mutex_);
  failures_[op] = {std::move(error), times};
}

void HeadlessBackend::clear_failures() {
  std::lock_guard lk(mutex_);
  failures_.clear();
}

std::vector<std::string> HeadlessBackend::operations() const {
  std::lock_guard lk(mutex_);
  return operations_;
}

std::vector<EmittedEvent> HeadlessBackend::events() const {
  std::lock_guard lk(mutex_);
  return events_;
}

std::optional<TrayConfig> HeadlessBackend::tray() const {
  std::lock_guard lk(mutex_);
  return tray_;
}

std::set<std::string> HeadlessBackend::shortcuts() const {
  std::lock_guard lk(mutex_);
  return shortcuts_;
}

bool HeadlessBackend::window_visible(const std::string& label) const {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

bool HeadlessBackend::loop_started() const {
  std::lock_guard lk(mutex_);
  return started_;
}

// Turns false as soon as stop_ is set, slightly before run_loop returns, whereas loop_started
// stays true from then on.
bool HeadlessBackend::loop_running() const {
  std::lock_guard lk(mutex_);
  return running_ && !stop_;
}

// Zero means no limit. A lower limit trims nothing at once; each log is cut when its next entry is
// added. The scripts are not limited.
void HeadlessBackend::limit_records(std::size_t n) {
  std::lock_guard lk(mutex_);
  record_limit_ = n;
}

// Waits until the tasks queued before this call have run, by posting a marker behind them. The
// wait ends after 10 seconds in any case and its outcome is not reported, so a return is no proof
// that they ran, for instance when the loop was never started.
void HeadlessBackend::drain() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  post_to_main([done] { done->set_value(); });
  f.wait_for(std::chrono::seconds(10));
}

}  // namespace tw::framework
