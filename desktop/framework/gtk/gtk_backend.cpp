#include "desktop/framework/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <map>

#include "common/process.hpp"
#include "desktop/framework/exit_signals.hpp"
#include "desktop/framework/gtk/bridge.hpp"
#include "desktop/framework/page_events.hpp"
#include "desktop/framework/gtk/shortcuts.hpp"
#include "desktop/framework/gtk/tray.hpp"
#include "desktop/framework/gtk/webkit_library.hpp"

namespace tw::framework::gtk {

namespace {

constexpr std::string_view kBuiltInWindows[] = {"main", "hub", "toast", "result"};
// A loop that keeps finding ready sources after it was told to stop is not drained for ever.
constexpr int kDrainLimit = 10'000;

// Owns one reference of a GObject; releases it on the loop thread, where it was taken.
class GRef {
 public:
  GRef() = default;
  explicit GRef(gpointer object, bool take_new_ref) : object_(object) {
    if (object_ != nullptr && take_new_ref) g_object_ref(object_);
  }
  GRef(GRef&& o) noexcept : object_(std::exchange(o.object_, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) {
      reset();
      object_ = std::exchange(o.object_, nullptr);
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }
  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }
  template <class T>
  T* get() const { return static_cast<T*>(object_); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  gpointer object_ = nullptr;
};

// Owns one reference of a page's pending reply (a boxed type, not a GObject).
class ReplyRef {
 public:
  explicit ReplyRef(WebKitScriptMessageReply* reply) : reply_(webkit().webkit_script_message_reply_ref(reply)) {}
  ReplyRef(ReplyRef&& o) noexcept : reply_(std::exchange(o.reply_, nullptr)) {}
  ReplyRef& operator=(ReplyRef&&) = delete;
  ReplyRef(const ReplyRef&) = delete;
  ReplyRef& operator=(const ReplyRef&) = delete;
  ~ReplyRef() { reset(); }
  void reset() {
    if (reply_ != nullptr) webkit().webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  }
  WebKitScriptMessageReply* get() const { return reply_; }

 private:
  WebKitScriptMessageReply* reply_ = nullptr;
};

// A task for the loop thread. `droppable` tasks (post_to_main, exit requests) are skipped once the
// loop has ended, as the headless backend drops them; calls that another thread waits for always run.
struct LoopTask {
  std::function<void()> fn;
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<std::atomic<bool>> loop_ended;
  bool droppable = false;
};

gboolean run_loop_task(gpointer data) {
  auto* task = static_cast<LoopTask*>(data);
  if (task->alive->load() && !(task->droppable && task->loop_ended->load())) {
    auto fn = std::move(task->fn);
    fn();
  }
  return G_SOURCE_REMOVE;
}

void free_loop_task(gpointer data) { delete static_cast<LoopTask*>(data); }

// g_idle_add may be called from any thread; the task runs on the loop thread.
void schedule_task(const std::shared_ptr<std::atomic<bool>>& alive, const std::shared_ptr<std::atomic<bool>>& ended,
                   std::function<void()> fn, bool droppable) {
  auto* task = new LoopTask{std::move(fn), alive, ended, droppable};
  g_idle_add_full(G_PRIORITY_DEFAULT, run_loop_task, task, free_loop_task);
}

Rect rect_of(const GdkRectangle& r, double scale) {
  return Rect{Position{r.x * scale, r.y * scale}, Size{r.width * scale, r.height * scale}};
}

Monitor monitor_value(GdkMonitor* m, int index) {
  GdkRectangle geometry{};
  GdkRectangle workarea{};
  gdk_monitor_get_geometry(m, &geometry);
  gdk_monitor_get_workarea(m, &workarea);
  const double scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  std::string name = model != nullptr && *model != '\0' ? model : "monitor-" + std::to_string(index);
  // The shell divides by the scale factor: frames and work areas are physical pixels.
  return Monitor{std::move(name), rect_of(geometry, scale), rect_of(workarea, scale), scale};
}

// The primary monitor first: the shell takes the first entry as the primary one.
std::vector<GdkMonitor*> monitors_in_order(GdkDisplay* display) {
  std::vector<GdkMonitor*> out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary != nullptr) out.push_back(primary);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (m != nullptr && m != primary) out.push_back(m);
  }
  return out;
}

std::string take_gstring(char* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

}  // namespace

struct WindowRecord;

// What a window's content manager knows of its window: the label, and the backend.
struct MessageTarget {
  GtkBackend::Impl* impl;
  std::string label;
};

struct WindowRecord {
  WindowConfig config;
  bool built_in = false;
  GtkWidget* window = nullptr;        // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;      // owned by the window
  GRef manager;                        // the window's own user content manager
  std::unique_ptr<MessageTarget> target;
  gulong message_handler = 0;
  std::optional<Position> last_position;
  std::optional<Size> last_size;
  // Asked for while hidden: a window shown again would otherwise come back where it was.
  std::optional<Position> pending_position;
  // What the page listens to, and the events kept until it does.
  PageEvents page;
};

// A page's call waiting for its one answer. The answer is settled on the loop thread; the
// references it holds travel with it so that they are released there too.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<std::atomic<bool>> alive, std::shared_ptr<std::atomic<bool>> loop_ended,
               WebKitScriptMessageReply* reply, JSCValue* message)
      : alive_(std::move(alive)), loop_ended_(std::move(loop_ended)), reply_(reply), message_(message, true) {}
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  void settle(CommandReply answer);

 private:
  // The reply may come after the backend is gone: the task then only releases its references.
  std::shared_ptr<std::atomic<bool>> alive_;
  std::shared_ptr<std::atomic<bool>> loop_ended_;
  std::atomic<bool> settled_{false};
  ReplyRef reply_;
  GRef message_;
};

struct GtkBackend::Impl {
  GtkBackend* self = nullptr;
  GtkBackendOptions options;
  std::thread::id loop_thread = std::this_thread::get_id();
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> loop_ended = std::make_shared<std::atomic<bool>>(false);
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<WindowRecord>> windows;
  std::unique_ptr<GtkTray> tray;
  std::unique_ptr<X11Shortcuts> shortcuts;
  bool dock_visible = true;
  GRef window_buttons_style;  // made with the first window that has the overlay title bar

  std::mutex mutex;  // guards the loop state below
  bool exit_handled = false;
  std::optional<int> exit_code;
  std::function<void(RunEvent)> dispatch;
  ExitSignalWatcher signal_watcher;

  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread; }

  void schedule(std::function<void()> fn, bool droppable) { schedule_task(alive, loop_ended, std::move(fn), droppable); }

  // Runs `f` on the loop thread and returns its value; from another thread the call waits for it.
  // Once the loop has ended nothing would run it, so `stopped` answers instead.
  template <class R, class F>
  R on_loop(R stopped, F f) {
    if (on_loop_thread()) return f();
    struct Shared {
      std::mutex m;
      std::condition_variable cv;
      std::optional<R> result;
    };
    auto shared = std::make_shared<Shared>();
    {
      std::lock_guard lk(mutex);
      if (loop_ended->load()) return stopped;
      // Runs even if the loop ends first: run_loop drains what was scheduled before it ended.
      schedule(
          [shared, &f] {
            R r = f();
            std::lock_guard l(shared->m);
            shared->result.emplace(std::move(r));
            shared->cv.notify_all();
          },
          false);
    }
    std::unique_lock l(shared->m);
    shared->cv.wait(l, [&] { return shared->result.has_value(); });
    return std::move(*shared->result);
  }

  static unexpected<Error> stopped_error() { return fail("窗口框架已停止"); }

  WindowRecord* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  bool is_built_in(const std::string& label) const {
    bool fixed = false;
    for (auto w : kBuiltInWindows)
      if (label == w) fixed = true;
    if (!fixed || !options.context) return false;
    for (const auto& w : options.context->windows)
      if (w.label == label) return true;
    return false;
  }

  void window_event(const std::string& label, WindowEvent& event) {
    if (self->on_window_event) self->on_window_event(label, event);
  }

  Status create(const WindowConfig& config);
  void forget(const std::string& label);
  void answer_scheme(WebKitURISchemeRequest* request);
  gboolean on_message(MessageTarget& target, JSCValue* value, WebKitScriptMessageReply* reply);
  bool may_start_dragging(const std::string& label) const;
  CommandReply start_dragging(WindowRecord& w);
  CommandReply page_listens(WindowRecord& w, const Json& args);
  void deliver(WindowRecord& w, const PageEvents::Event& event);
  void deliver_exit(std::optional<int> code);
  void deliver_reopen();
};

PendingReply::~PendingReply() {
  if (settled_.load()) return;
  // The handler dropped its reply without calling it: the page still gets its one answer.
  settle(unexpected<Json>(Json(std::string(kNoReplyText))));
}

void PendingReply::settle(CommandReply answer) {
  if (settled_.exchange(true)) return;  // the page's promise settles once
  struct Settlement {
    ReplyRef reply;
    GRef message;
    CommandReply answer;
  };
  auto settlement = std::make_shared<Settlement>(Settlement{std::move(reply_), std::move(message_), std::move(answer)});
  auto task = [settlement] {
    ReplyRef reply = std::move(settlement->reply);
    GRef message = std::move(settlement->message);
    auto* r = reply.get();
    JSCContext* js = webkit().jsc_value_get_context(message.get<JSCValue>());
    const std::string text = bridge_answer(settlement->answer);
    // As text: an object handed back is copied into the page with its members reordered.
    JSCValue* value = webkit().jsc_value_new_string(js, text.c_str());
    if (value != nullptr) {
      webkit().webkit_script_message_reply_return_value(r, value);
      g_object_unref(value);
    } else {
      webkit().webkit_script_message_reply_return_error_message(r, "命令回复无法传给页面");
    }
    reply.reset();
    message.reset();
  };
  // Only the loop thread may touch WebKit; the task keeps the references until it runs there.
  schedule_task(alive_, loop_ended_, std::move(task), false);
}

// ---- windows ----------------------------------------------------------------------------------

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  WindowEvent event(WindowEventKind::close_requested);
  target->impl->window_event(target->label, event);
  return event.close_prevented() ? TRUE : FALSE;  // FALSE: GTK destroys the window
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  GtkBackend::Impl* impl = target->impl;
  const std::string label = target->label;  // `target` dies with the record
  impl->forget(label);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  WindowEvent event(WindowEventKind::focused);
  target->impl->window_event(target->label, event);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  WindowEvent event(WindowEventKind::blurred);
  target->impl->window_event(target->label, event);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  WindowRecord* w = target->impl->find(target->label);
  if (w == nullptr) return FALSE;
  const Position p{static_cast<double>(e->x), static_cast<double>(e->y)};
  const Size s{static_cast<double>(e->width), static_cast<double>(e->height)};
  const bool moved = !w->last_position || w->last_position->x != p.x || w->last_position->y != p.y;
  const bool resized = !w->last_size || w->last_size->width != s.width || w->last_size->height != s.height;
  w->last_position = p;
  w->last_size = s;
  const std::string label = target->label;
  if (moved) {
    WindowEvent event(WindowEventKind::moved);
    target->impl->window_event(label, event);
  }
  if (resized) {
    WindowEvent event(WindowEventKind::resized);
    target->impl->window_event(label, event);
  }
  return FALSE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  return target->impl->on_message(*target, value, reply);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED) return;
  auto* target = static_cast<MessageTarget*>(data);
  // The new page has no listeners yet: what is sent from now on waits for it.
  if (WindowRecord* w = target->impl->find(target->label)) w->page.page_started();
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkBackend::Impl*>(data)->answer_scheme(request);
}

void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const CommandReply& answer) {
  const std::string text = bridge_answer(answer);
  JSCValue* value = webkit().jsc_value_new_string(webkit().jsc_value_get_context(message), text.c_str());
  if (value == nullptr) {
    webkit().webkit_script_message_reply_return_error_message(reply, "命令回复无法传给页面");
    return;
  }
  webkit().webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

CommandReply refusal(std::string text) { return unexpected<Json>(Json(std::move(text))); }

void move_window(GtkWidget* window, Position p) {
  gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
}

void show(WindowRecord& w, bool present) {
  if (present) {
    gtk_window_present(GTK_WINDOW(w.window));
  } else {
    gtk_widget_show(w.window);
  }
  if (w.pending_position) move_window(w.window, *std::exchange(w.pending_position, std::nullopt));
}

void apply_size(WindowRecord& w, Size s) {
  const int width = static_cast<int>(std::lround(s.width));
  const int height = static_cast<int>(std::lround(s.height));
  if (!w.config.resizable) {
    // GTK sizes a window it may not resize to its content's natural size, and a web view reports
    // the page's height there: a page that once laid out taller keeps the window taller. The
    // window stays resizable to GTK and the size hints pin it, so the user still cannot resize it.
    GdkGeometry pinned{};
    pinned.min_width = pinned.max_width = width;
    pinned.min_height = pinned.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &pinned,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(GTK_WINDOW(w.window), width, height);
}

// ---- the overlay title bar --------------------------------------------------------------------

// Small round buttons, red, amber and green, drawn by us rather than by the theme (whose buttons
// are sized for a header bar); the page shows through around them.
constexpr const char* kWindowButtonsStyle = R"css(
button.tidewell-window-button {
  min-width: 10px; min-height: 10px; padding: 0; margin: 0;
  border: 1px solid rgba(0, 0, 0, 0.18); border-radius: 50%;
  background-image: none; box-shadow: none; text-shadow: none; outline-style: none;
}
button.tidewell-window-button.close { background-color: #ff5f57; }
button.tidewell-window-button.close:hover { background-color: #e0443e; }
button.tidewell-window-button.minimize { background-color: #febc2e; }
button.tidewell-window-button.minimize:hover { background-color: #dea123; }
button.tidewell-window-button.maximize { background-color: #28c840; }
button.tidewell-window-button.maximize:hover { background-color: #1dad2b; }
button.tidewell-window-button:disabled { background-color: #cfcfcf; }
)css";
constexpr int kWindowButtonGap = 8;

// The window manager keeps the border, by which the window is still resized, and drops its title
// bar; the overlay's buttons take its place.
void drop_system_title_bar(GtkWidget* window, gpointer) {
  if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_set_decorations(gdk, GDK_DECOR_BORDER);
}

// Asks to close the window the way the window manager's close button does (a delete event), so
// that the window's close hook decides, as for any other close.
void on_close_button(GtkButton*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }

void on_minimize_button(GtkButton*, gpointer window) { gtk_window_iconify(GTK_WINDOW(window)); }

void on_maximize_button(GtkButton*, gpointer window) {
  if (gtk_window_is_maximized(GTK_WINDOW(window))) {
    gtk_window_unmaximize(GTK_WINDOW(window));
  } else {
    gtk_window_maximize(GTK_WINDOW(window));
  }
}

GtkWidget* window_button(GtkCssProvider* style, const char* kind, GCallback on_click, GtkWidget* window) {
  GtkWidget* button = gtk_button_new();
  gtk_widget_set_name(button, kind);
  GtkStyleContext* context = gtk_widget_get_style_context(button);
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(style), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(context, "tidewell-window-button");
  gtk_style_context_add_class(context, kind);
  // The keyboard stays with the page: a button that took the focus would swallow its typing.
  gtk_widget_set_can_focus(button, FALSE);
  g_signal_connect(button, "clicked", on_click, window);
  return button;
}

// The page fills the window; close, minimise and maximise float over its top-left corner.
GtkWidget* overlay_title_bar(GtkCssProvider* style, GtkWidget* window, GtkWidget* page, const WindowConfig& config) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), page);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kWindowButtonGap);
  gtk_box_pack_start(GTK_BOX(buttons), window_button(style, "close", G_CALLBACK(on_close_button), window), FALSE,
                     FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), window_button(style, "minimize", G_CALLBACK(on_minimize_button), window),
                     FALSE, FALSE, 0);
  GtkWidget* maximize = window_button(style, "maximize", G_CALLBACK(on_maximize_button), window);
  gtk_widget_set_sensitive(maximize, config.resizable);
  gtk_box_pack_start(GTK_BOX(buttons), maximize, FALSE, FALSE, 0);
  gtk_widget_set_halign(buttons, GTK_ALIGN_START);
  gtk_widget_set_valign(buttons, GTK_ALIGN_START);
  gtk_widget_set_margin_start(buttons, static_cast<int>(std::lround(config.window_buttons_position.x)));
  gtk_widget_set_margin_top(buttons, static_cast<int>(std::lround(config.window_buttons_position.y)));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
  // Presses between the buttons reach the page below.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), buttons, TRUE);
  gtk_widget_show_all(buttons);
  return overlay;
}

}  // namespace

Status GtkBackend::Impl::create(const WindowConfig& config) {
  if (windows.contains(config.label)) return fail("窗口已存在：" + config.label);
  auto record = std::make_unique<WindowRecord>();
  record->config = config;
  record->built_in = is_built_in(config.label);
  record->target = std::make_unique<MessageTarget>(MessageTarget{this, config.label});

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar || !dock_visible);
  gtk_window_set_skip_pager_hint(win, config.skip_taskbar);
  gtk_window_set_focus_on_map(win, config.focus);
  gtk_window_set_accept_focus(win, config.focusable);
  if (config.visible_on_all_workspaces) gtk_window_stick(win);
  if (options.context && options.context->default_window_icon_rgba.size() == 32 * 32 * 4) {
    GBytes* pixels = g_bytes_new(options.context->default_window_icon_rgba.data(), 32 * 32 * 4);
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
  GdkGeometry hints{};
  int hint_mask = 0;
  if (config.min_width || config.min_height) {
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    hint_mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
    hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
    hint_mask |= GDK_HINT_MAX_SIZE;
  }
  // A window the user may not resize is pinned at its size by `apply_size` below.
  if (hint_mask != 0 && config.resizable) {
    gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(hint_mask));
  }
  if (config.transparent) {
    // An RGBA visual lets a compositor blend the window; without one it stays opaque.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  auto* manager = webkit().webkit_user_content_manager_new();
  record->manager = GRef(manager, false);
  if (record->built_in) {
    const std::string script(page_bridge_script());
    WebKitUserScript* user_script =
        webkit().webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit().webkit_user_content_manager_add_script(manager, user_script);
    webkit().webkit_user_script_unref(user_script);
  }
  // Every window gets the handler, so that a post from any other page is answered with a refusal
  // instead of hanging.
  const std::string handler(kMessageHandler);
  webkit().webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  record->message_handler =
      g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), record->target.get());

  // One web process for all windows: each new view is related to one that exists.
  WebKitWebView* related = nullptr;
  for (auto& [label, w] : windows) {
    if (w->view != nullptr) {
      related = w->view;
      break;
    }
  }
  // A related view would share the first view's settings; every view gets its own. The see-through
  // windows paint without accelerated compositing: with it, a view whose window is shown again
  // after being hidden presents no frame until its page changes, so a toast or result window
  // showing a text it already holds stays empty. Their pages are small and mostly still.
  WebKitSettings* settings = webkit().webkit_settings_new();
  if (config.transparent) {
    webkit().webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* view = nullptr;
  if (related != nullptr) {
    view = GTK_WIDGET(g_object_new(webkit().webkit_web_view_get_type(), "user-content-manager", manager, "settings", settings,
                                   "related-view", related, nullptr));
  } else {
    view = GTK_WIDGET(g_object_new(webkit().webkit_web_view_get_type(), "user-content-manager", manager, "settings", settings,
                                   "web-context", web_context, nullptr));
  }
  g_object_unref(settings);
  record->view = G_TYPE_CHECK_INSTANCE_CAST(view, webkit().webkit_web_view_get_type(), WebKitWebView);
  if (config.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit().webkit_web_view_set_background_color(record->view, &clear);
  }
  gtk_widget_show(view);
  GtkWidget* content = view;
  if (config.title_bar == TitleBarStyle::overlay) {
    if (!window_buttons_style) {
      GtkCssProvider* style = gtk_css_provider_new();
      gtk_css_provider_load_from_data(style, kWindowButtonsStyle, -1, nullptr);
      window_buttons_style = GRef(style, false);
    }
    content = overlay_title_bar(window_buttons_style.get<GtkCssProvider>(), window, view, config);
    if (config.decorations) g_signal_connect_after(window, "realize", G_CALLBACK(drop_system_title_bar), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), content);
  gtk_widget_show(content);
  record->window = window;
  gtk_window_set_default_size(win, static_cast<int>(config.width), static_cast<int>(config.height));
  apply_size(*record, Size{config.width, config.height});

  MessageTarget* target = record->target.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), target);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), target);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), target);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), target);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), target);
  g_signal_connect(record->view, "load-changed", G_CALLBACK(on_load_changed), target);

  const std::string uri = window_uri(config.url);
  webkit().webkit_web_view_load_uri(record->view, uri.c_str());
  const bool visible = config.visible;
  windows.emplace(config.label, std::move(record));
  if (visible) show(*windows.at(config.label), config.focus);
  return {};
}

void GtkBackend::Impl::forget(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  std::unique_ptr<WindowRecord> record = std::move(it->second);
  windows.erase(it);
  if (record->message_handler != 0) g_signal_handlers_disconnect_by_data(record->manager.get<GObject>(), record->target.get());
  g_signal_handlers_disconnect_by_data(record->window, record->target.get());
  if (record->view != nullptr) g_signal_handlers_disconnect_by_data(record->view, record->target.get());
  WindowEvent destroyed(WindowEventKind::destroyed);
  window_event(label, destroyed);
}

gboolean GtkBackend::Impl::on_message(MessageTarget& target, JSCValue* value, WebKitScriptMessageReply* reply) {
  WindowRecord* w = find(target.label);
  // The caller is the window whose content manager received the message, never what it claims.
  if (w == nullptr || !w->built_in) {
    reply_now(reply, value, refusal("窗口 " + target.label + " 不能调用命令"));
    return TRUE;
  }
  const char* uri = webkit().webkit_web_view_get_uri(w->view);
  if (uri == nullptr || !is_embedded_origin(uri)) {
    reply_now(reply, value, refusal("只有内置页面可以调用命令"));
    return TRUE;
  }
  if (!webkit().jsc_value_is_string(value)) {
    reply_now(reply, value, refusal("命令消息必须是 JSON 文本"));
    return TRUE;
  }
  auto call = decode_bridge_message(take_gstring(webkit().jsc_value_to_string(value)));
  if (!call) {
    reply_now(reply, value, refusal(call.error().text));
    return TRUE;
  }
  if (call->name == kStartDraggingCommand) {
    reply_now(reply, value, start_dragging(*w));
    return TRUE;
  }
  if (call->name == kListenCommand) {
    reply_now(reply, value, page_listens(*w, call->args));
    return TRUE;
  }
  if (!self->on_command) {
    reply_now(reply, value, refusal("命令通道不可用"));
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(alive, loop_ended, reply, value);
  self->on_command(CommandCall{std::move(call->name), std::move(call->args), target.label},
                   [pending](CommandReply answer) { pending->settle(std::move(answer)); });
  return TRUE;
}

bool GtkBackend::Impl::may_start_dragging(const std::string& label) const {
  if (!options.context) return false;
  for (const auto& c : options.context->capabilities) {
    const bool window = std::find(c.windows.begin(), c.windows.end(), label) != c.windows.end();
    if (window && std::find(c.permissions.begin(), c.permissions.end(), kStartDraggingPermission) != c.permissions.end())
      return true;
  }
  return false;
}

CommandReply GtkBackend::Impl::start_dragging(WindowRecord& w) {
  if (!may_start_dragging(w.config.label)) return refusal("窗口 " + w.config.label + " 不能拖动");
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (gdk == nullptr || !gtk_widget_get_visible(w.window)) return refusal("窗口 " + w.config.label + " 未显示");
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return refusal("没有指针设备");
  int x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(w.window)), pointer, &x, &y, &mask);
  // The press reaches us after the page saw it: a button already released starts nothing, or the
  // window would follow a pointer nobody holds.
  if ((mask & GDK_BUTTON1_MASK) == 0) return OrderedJson(nullptr);
  // The window manager moves the window from here until the release; without one GTK moves it.
  gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
  return OrderedJson(nullptr);
}

CommandReply GtkBackend::Impl::page_listens(WindowRecord& w, const Json& args) {
  auto names = decode_listened_events(args);
  if (!names) return refusal(names.error().text);
  for (const auto& event : w.page.listen(*names)) deliver(w, event);
  return OrderedJson(nullptr);
}

void GtkBackend::Impl::deliver(WindowRecord& w, const PageEvents::Event& event) {
  const std::string script = event_delivery_script(event.name, event.payload);
  webkit().webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                               nullptr, nullptr, nullptr, nullptr);
}

void GtkBackend::Impl::answer_scheme(WebKitURISchemeRequest* request) {
  const char* uri = webkit().webkit_uri_scheme_request_get_uri(request);
  const std::pair<const std::string, Asset>* asset = nullptr;
  if (uri != nullptr && is_embedded_origin(uri) && options.context) {
    const char* path = webkit().webkit_uri_scheme_request_get_path(request);
    asset = resolve_asset(options.context->assets, path != nullptr ? path : "");
  }
  static const Asset not_found{"text/plain; charset=utf-8", "资源不存在"};
  const Asset& body = asset != nullptr ? asset->second : not_found;
  GBytes* bytes = g_bytes_new(body.bytes.data(), body.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit().webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.bytes.size()));
  webkit().webkit_uri_scheme_response_set_status(response, asset != nullptr ? 200 : 404, nullptr);
  SoupMessageHeaders* headers = webkit().soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace what the response had, its content type included; with nosniff a script
  // without its type would not run.
  webkit().soup_message_headers_append(headers, "Content-Type", body.mime_type.c_str());
  if (options.context && !options.context->content_security_policy.empty())
    webkit().soup_message_headers_append(headers, "Content-Security-Policy", options.context->content_security_policy.c_str());
  webkit().soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit().webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit().webkit_uri_scheme_response_set_content_type(response, body.mime_type.c_str());
  webkit().webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkBackend::Impl::deliver_reopen() {
  std::function<void(RunEvent)> d;
  {
    std::lock_guard lk(mutex);
    if (exit_handled) return;
    d = dispatch;
  }
  if (d) d(RunEvent{RunEventKind::reopen, std::nullopt});
}

void GtkBackend::Impl::deliver_exit(std::optional<int> code) {
  std::function<void(RunEvent)> d;
  {
    std::lock_guard lk(mutex);
    if (exit_handled) return;  // a second request while the first is handled changes nothing
    d = dispatch;
  }
  if (d) d(RunEvent{RunEventKind::exit_requested, code});
  if (d) d(RunEvent{RunEventKind::exit, code});
  {
    std::lock_guard lk(mutex);
    exit_handled = true;
    exit_code = code;
  }
  if (gtk_main_level() > 0) gtk_main_quit();
}

// ---- construction -----------------------------------------------------------------------------

Result<std::unique_ptr<GtkBackend>> make_gtk_backend(GtkBackendOptions options) {
  if (options.display.empty()) return fail("没有可用的 X 显示");
  // WebKit's web processes open the display named by the environment they inherit from us; one
  // that differs would put the pages on another screen, or fail them.
  if (options.environment.get("DISPLAY") != std::optional<std::string_view>(options.display))
    return fail("网页进程的 DISPLAY 与 X 显示 " + options.display + " 不一致");
  if (auto library = open_webkit(); !library) return fail(std::move(library).error());
  // GTK opens its display once per process.
  static std::optional<std::string> initialised_on;
  if (!initialised_on) {
    gdk_set_allowed_backends("x11");
    std::string program = "tidewell";
    std::string display_arg = "--display=" + options.display;
    char* args[] = {program.data(), display_arg.data(), nullptr};
    int argc = 2;
    char** argv = args;
    if (!gtk_init_check(&argc, &argv)) return fail("无法打开 X 显示 " + options.display);
    initialised_on = options.display;
  } else if (*initialised_on != options.display) {
    return fail("GTK 已在 X 显示 " + *initialised_on + " 上运行");
  }
  auto impl = std::make_unique<GtkBackend::Impl>();
  impl->options = std::move(options);
  impl->web_context = webkit().webkit_web_context_new();
  WebKitSecurityManager* security = webkit().webkit_web_context_get_security_manager(impl->web_context);
  const std::string scheme(kScheme);
  webkit().webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit().webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit().webkit_web_context_register_uri_scheme(impl->web_context, scheme.c_str(), on_scheme_request, impl.get(), nullptr);
  return std::unique_ptr<GtkBackend>(new GtkBackend(std::move(impl)));
}

GtkBackend::GtkBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

GtkBackend::~GtkBackend() {
  impl_->signal_watcher.stop();
  std::vector<GtkWidget*> windows;
  for (auto& [label, w] : impl_->windows) windows.push_back(w->window);
  // Destroying a window reports it destroyed; nobody listens any more.
  on_window_event = nullptr;
  for (GtkWidget* w : windows) gtk_widget_destroy(w);
  impl_->tray.reset();
  impl_->shortcuts.reset();
  impl_->window_buttons_style.reset();
  impl_->alive->store(false);
  // Let WebKit finish with the views before their context goes.
  for (int i = 0; i < kDrainLimit && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
}

std::string GtkBackend::display_name() const {
  GdkDisplay* d = gdk_display_get_default();
  return d != nullptr ? gdk_display_get_name(d) : "";
}

// ---- Backend ----------------------------------------------------------------------------------

#define TW_GTK_WINDOW_OR_FAIL(label)                             \
  WindowRecord* w = impl_->find(label);                          \
  if (w == nullptr) return fail("窗口不存在：" + (label));

Status GtkBackend::create_window(const WindowConfig& config) {
  return impl_->on_loop<Status>(Impl::stopped_error(), [&]() -> Status { return impl_->create(config); });
}

bool GtkBackend::has_window(const std::string& label) {
  return impl_->on_loop<bool>(false, [&] { return impl_->windows.contains(label); });
}

std::vector<std::string> GtkBackend::window_labels() {
  return impl_->on_loop<std::vector<std::string>>({}, [&] {
    std::vector<std::string> out;
    for (auto& [k, v] : impl_->windows) out.push_back(k);
    return out;
  });
}

Status GtkBackend::show_window(const std::string& label) {
  return impl_->on_loop<Status>(Impl::stopped_error(), [&]() -> Status {
    TW_GTK_WINDOW_OR_FAIL(label);
    show(*w, false);
    return {};
  });
}

Status GtkBackend::hide_window(const std::string& label) {
  return impl_->on_loop<Status>(Impl::stopped_error(), [&]() -> Status {
    TW_GTK_WINDOW_OR_FAIL(label);
    gtk_widget_hide(w->window);
    return {};
  });
}

Status GtkBackend::focus_window(const std::string& label) {
  return impl_->on_loop<Status>(Impl::stopped_error(), [&]() -> Status {
    TW_GTK_WINDOW_OR_FAIL(label);
    show(*w, true);
    return {};
  });
}

Status GtkBackend::close_window(const std::string& label) {
  return impl_->on_loop<Status>(Impl::stopped_error(), [&]() -> Status {
    TW_GTK_WINDOW_OR_FAIL(label);
    WindowEvent event(WindowEventKind::close_requested);
    impl_->window_event(label, event);
    if (event.close_prevented()) return {};
    // The hook may have closed it itself.
    if (WindowRecord* still = impl_->find(label)) gtk_widget_destroy(still->window);
    return {};
  });
}

Status GtkBackend::set_position(const std::string& label, Position p) {
  return impl_->on_loop<Status>(Impl::stopped_error(), [&]() -> Status {
    TW_GTK_WINDOW_OR_FAIL(label);
    move_window(w->window, p);
    if (!gtk_widget_get_visible(w->window)) w->pending_position = p;
    return {};
  });
}

Result<Position> GtkBackend::outer_position(const std::string& label) {
  return impl_->on_loop<Result<Position>>(Impl::stopped_error(), [&]() -> Result<Position> {
    TW_GTK_WINDOW_OR_FAIL(label);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (gdk != nullptr && gtk_widget_get_visible(w->window)) {
      // The frame as the X server has it now, decorations included.
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return Position{static_cast<double>(frame.x), static_cast<double>(frame.y)};
    }
    if (w->pending_position) return *w->pending_position;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    return Position{static_cast<double>(x), static_cast<double>(y)};
  });
}

Result<Size> GtkBackend::outer_size(const std::string& label) {
  return impl_->on_loop<Result<Size>>(Impl::stopped_error(), [&]() -> Result<Size> {
    TW_GTK_WINDOW_OR_FAIL(label);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (gdk != nullptr && gtk_widget_get_visible(w->window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return Size{static_cast<double>(frame.width), static_cast<double>(frame.height)};
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    return Size{static_cast<double>(width), static_cast<double>(height)};
  });
}

Status GtkBackend::set_size(const std::string& label, Size s) {
  return impl_->on_loop<Status>(Impl::stopped_error(), [&]() -> Status {
    TW_GTK_WINDOW_OR_FAIL(label);
    apply_size(*w, s);
    return {};
  });
}

Status GtkBackend::set_always_on_top(const std::string& label, bool on) {
  return impl_->on_loop<Status>(Impl::stopped_error(), [&]() -> Status {
    TW_GTK_WINDOW_OR_FAIL(label);
    gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
    return {};
  });
}

Result<bool> GtkBackend::is_visible(const std::string& label) {
  return impl_->on_loop<Result<bool>>(Impl::stopped_error(), [&]() -> Result<bool> {
    TW_GTK_WINDOW_OR_FAIL(label);
    return static_cast<bool>(gtk_widget_get_visible(w->window));
  });
}

Status GtkBackend::evaluate_script(const std::string& label, const std::string& script) {
  return impl_->on_loop<Status>(Impl::stopped_error(), [&]() -> Status {
    TW_GTK_WINDOW_OR_FAIL(label);
    webkit().webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

namespace {

struct ValueRequest {
  std::shared_ptr<std::atomic<bool>> alive;
  std::function<void(Result<std::string>)> done;
};

void on_value_ready(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ValueRequest> request(static_cast<ValueRequest*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit().webkit_web_view_evaluate_javascript_finish(G_TYPE_CHECK_INSTANCE_CAST(source, webkit().webkit_web_view_get_type(), WebKitWebView), result, &error);
  if (!request->alive->load()) {
    if (error != nullptr) g_error_free(error);
    if (value != nullptr) g_object_unref(value);
    return;
  }
  if (value == nullptr) {
    std::string text = error != nullptr ? error->message : "脚本没有结果";
    if (error != nullptr) g_error_free(error);
    request->done(fail(text));
    return;
  }
  std::string json = "null";
  if (!webkit().jsc_value_is_undefined(value)) {
    char* text = webkit().jsc_value_to_json(value, 0);
    if (text != nullptr) json = take_gstring(text);
  }
  g_object_unref(value);
  request->done(std::move(json));
}

}  // namespace

void GtkBackend::evaluate_script_for_value(const std::string& label, const std::string& script,
                                           std::function<void(Result<std::string>)> done) {
  impl_->on_loop<bool>(false, [&] {
    WindowRecord* w = impl_->find(label);
    if (w == nullptr) {
      done(fail("窗口不存在：" + label));
      return true;
    }
    auto* request = new ValueRequest{impl_->alive, std::move(done)};
    webkit().webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_value_ready, request);
    return true;
  });
}

Result<std::vector<Monitor>> GtkBackend::monitors() {
  return impl_->on_loop<Result<std::vector<Monitor>>>(Impl::stopped_error(), []() -> Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("没有打开的显示");
    std::vector<Monitor> out;
    int index = 0;
    for (GdkMonitor* m : monitors_in_order(display)) out.push_back(monitor_value(m, index++));
    return out;
  });
}

Result<std::optional<Monitor>> GtkBackend::monitor_of(const std::string& label) {
  return impl_->on_loop<Result<std::optional<Monitor>>>(Impl::stopped_error(),
                                                        [&]() -> Result<std::optional<Monitor>> {
    TW_GTK_WINDOW_OR_FAIL(label);
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(w->window); gdk != nullptr && gtk_widget_get_visible(w->window)) {
      m = gdk_display_get_monitor_at_window(display, gdk);
    } else {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
      m = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (m == nullptr) return std::optional<Monitor>();
    const auto all = monitors_in_order(display);
    int index = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i] == m) index = static_cast<int>(i);
    return std::optional<Monitor>(monitor_value(m, index));
  });
}

Result<Position> GtkBackend::cursor_position() {
  return impl_->on_loop<Result<Position>>(Impl::stopped_error(), []() -> Result<Position> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return fail("没有指针设备");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    const double scale = m != nullptr ? gdk_monitor_get_scale_factor(m) : 1.0;
    // Physical pixels, like the monitors' frames it is compared with.
    return Position{x * scale, y * scale};
  });
}

Status GtkBackend::emit(const std::optional<std::string>& label, const std::string& event,
                        const OrderedJson& payload) {
  return impl_->on_loop<Status>(Impl::stopped_error(), [&]() -> Status {
    if (label && !impl_->is_built_in(*label)) return fail("事件只能发送到内置窗口：" + *label);
    if (label && !impl_->windows.contains(*label)) return fail("窗口不存在：" + *label);
    for (auto& [l, w] : impl_->windows) {
      if (!w->built_in || (label && l != *label)) continue;
      // A built-in window that navigated away from our pages gets nothing.
      const char* uri = webkit().webkit_web_view_get_uri(w->view);
      if (uri == nullptr || !is_embedded_origin(uri)) continue;
      // A page that does not listen yet (it is still loading) gets the event once it does.
      if (auto now = w->page.emit({event, payload})) impl_->deliver(*w, *now);
    }
    return {};
  });
}

Status GtkBackend::set_tray(const TrayConfig& tray) {
  return impl_->on_loop<Status>(Impl::stopped_error(), [&]() -> Status {
    if (!impl_->tray) {
      impl_->tray = std::make_unique<GtkTray>([this](const std::string& id) {
        if (on_menu) on_menu(id);
      });
    }
    return impl_->tray->set(tray);
  });
}

Status GtkBackend::set_tray_menu(const std::vector<MenuItem>& menu) {
  return impl_->on_loop<Status>(Impl::stopped_error(), [&]() -> Status {
    if (!impl_->tray) return fail("托盘不存在");
    return impl_->tray->set_menu(menu);
  });
}

namespace {
X11Shortcuts& shortcuts_of(GtkBackend::Impl& impl, GtkBackend& self) {
  if (!impl.shortcuts) {
    impl.shortcuts = std::make_unique<X11Shortcuts>([&self](const std::string& shortcut, ShortcutState state) {
      if (self.on_shortcut) self.on_shortcut(shortcut, state);
    });
  }
  return *impl.shortcuts;
}
}  // namespace

Status GtkBackend::register_shortcut(const std::string& shortcut) {
  return impl_->on_loop<Status>(Impl::stopped_error(),
                                [&]() -> Status { return shortcuts_of(*impl_, *this).register_shortcut(shortcut); });
}

Status GtkBackend::unregister_all_shortcuts() {
  return impl_->on_loop<Status>(Impl::stopped_error(),
                                [&]() -> Status { return shortcuts_of(*impl_, *this).unregister_all(); });
}

Result<std::vector<std::string>> GtkBackend::registered_shortcuts() {
  return impl_->on_loop<Result<std::vector<std::string>>>(
      Impl::stopped_error(),
      [&]() -> Result<std::vector<std::string>> { return shortcuts_of(*impl_, *this).registered(); });
}

Status GtkBackend::open_with_default_app(const std::string& path_or_url) {
  std::string target = path_or_url;
  std::optional<std::string> local_path;
  if (path_or_url.starts_with('/')) {
    local_path = path_or_url;
  } else if (path_or_url.starts_with("file:")) {
    char* p = g_filename_from_uri(path_or_url.c_str(), nullptr, nullptr);
    if (p == nullptr) return fail("无法打开：文件地址无效");
    local_path = take_gstring(p);
  } else {
    // A scheme first (RFC 3986), so that nothing reaches the opener looking like an option.
    const auto colon = path_or_url.find(':');
    const bool has_scheme =
        colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(path_or_url[0])) &&
        std::all_of(path_or_url.begin(), path_or_url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (!has_scheme) return fail("只能打开绝对路径或网址：" + path_or_url);
  }
  if (local_path) {
    // Only documents open this way; applications, scripts and installers are never started.
    struct stat st{};
    if (::stat(local_path->c_str(), &st) != 0) return fail("文件不存在：" + *local_path);
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
      return fail("只能打开普通的非可执行文件：" + *local_path);
    char* uri = g_filename_to_uri(local_path->c_str(), nullptr, nullptr);
    if (uri == nullptr) return fail("无法打开：" + *local_path);
    target = take_gstring(uri);
  }
  process::SpawnOptions spawn;
  spawn.program = impl_->options.xdg_open.string();
  spawn.args = {target};
  spawn.in = process::Stdio::null;
  spawn.out = process::Stdio::null;
  spawn.err = process::Stdio::null;
  spawn.new_process_group = true;
  auto child = process::spawn(spawn);
  if (!child) return fail("无法启动默认应用：" + child.error().text);
  // The opener hands the target on and ends; it is reaped off the loop thread.
  std::thread([c = std::move(*child)]() mutable {
    if (!c.wait_for(std::chrono::minutes(2))) (void)c.terminate(std::chrono::seconds(2));
  }).detach();
  return {};
}

Status GtkBackend::set_dock_visible(bool visible) {
  return impl_->on_loop<Status>(Impl::stopped_error(), [&]() -> Status {
    impl_->dock_visible = visible;
    for (auto& [l, w] : impl_->windows)
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), w->config.skip_taskbar || !visible);
    return {};
  });
}

Result<fs::path> GtkBackend::app_data_dir(const std::string& identifier) {
  if (impl_->options.data_dir) return *impl_->options.data_dir;
  return default_app_data_dir(identifier, impl_->options.environment);
}

void GtkBackend::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lk(impl_->mutex);
    if (!impl_->loop_ended->load()) {
      impl_->schedule(std::move(fn), true);
      return;
    }
  }
  // Nothing will run it; dropped outside the lock, since it may hold the application.
  fn = nullptr;
}

void GtkBackend::request_exit(int code) {
  post_to_main([impl = impl_.get(), code] { impl->deliver_exit(code); });
}

void GtkBackend::reopen() {
  post_to_main([impl = impl_.get()] { impl->deliver_reopen(); });
}

int GtkBackend::run_loop(std::function<void(RunEvent)> dispatch) {
  {
    std::lock_guard lk(impl_->mutex);
    impl_->dispatch = std::move(dispatch);
    impl_->exit_handled = false;
    impl_->exit_code.reset();
    impl_->loop_ended->store(false);
  }
  // After whatever was posted before the loop started (the application's setup).
  post_to_main([impl = impl_.get()] {
    std::function<void(RunEvent)> d;
    {
      std::lock_guard lk(impl->mutex);
      if (impl->exit_handled) return;
      d = impl->dispatch;
    }
    if (d) d(RunEvent{RunEventKind::ready, std::nullopt});
  });
  gtk_main();
  std::function<void(RunEvent)> dispatch_done;
  int code = 0;
  {
    std::lock_guard lk(impl_->mutex);
    impl_->loop_ended->store(true);
    dispatch_done.swap(impl_->dispatch);
    code = impl_->exit_code.value_or(0);
  }
  // Calls other threads scheduled before the end still run, so that none of them waits for ever.
  for (int i = 0; i < kDrainLimit && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  return code;
}

void GtkBackend::watch_exit_signals() {
  impl_->signal_watcher = start_exit_signal_watcher([this] { request_exit(0); });
}

}  // namespace tw::framework::gtk
