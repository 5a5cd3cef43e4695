/*
 * Looks at and drives the application from outside: reads and photographs its windows through X,
 * answers its tray as the status-notifier watcher over D-Bus, and starts, watches and ends its
 * processes. A test makes a TrayWatcher first, then starts a DesktopRun on the same display and
 * bus, and pumps the main loop until the tray has registered; the item kept then addresses the
 * later menu reads and clicks. X errors go through one process-wide handler into last_x_error, so
 * a request whose outcome matters is bracketed by XSync and a reset of that variable. Failures
 * come back as empty values, a problem text or a test failure, and no exception is thrown here on
 * purpose. Descendants are noted while the application runs, because their link to it is lost when
 * it ends, and are reaped afterwards.
 */
#include "tests/windows_app/windows_app_world.hpp"

// Before X11, whose macros (None, Bool) would break it.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common/clock.hpp"
#include "tests/support/main_loop.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/test_support.hpp"

namespace tw::testing::windows_app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The watcher's D-Bus handlers run while the main loop is pumped. Waiting for a registration with
// a plain sleep would leave the tray's call unanswered.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return pump_main_loop_until(done, limit);
}

// ---- X ----

namespace {

// Memory handed out by Xlib must go back through XFree, not delete or free.
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

// A property's items, as 32-bit values widened to long (Xlib's format-32 convention), or as bytes.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::unique_ptr<unsigned char, XFreeDeleter> data;
  // Meaningful for format 32 alone, so callers check format and count first. On a 64-bit system
  // each item takes 8 bytes here, though the property holds 4.
  const long* longs() const { return reinterpret_cast<const long*>(data.get()); }
};

// Reads at most 1 << 16 units of 4 bytes, that is 262144 bytes, from the start of the property. A
// property that is not set still counts as Success, with format 0 and count 0; a failed request
// gets count 0 as well. Checking count and format therefore covers both cases.
Property property_of(Display* d, Window w, const char* name) {
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 16, False, AnyPropertyType, &p.type, &p.format,
                         &p.count, &after, &data) == Success) {
    p.data.reset(data);
  } else {
    p.count = 0;
  }
  return p;
}

// Reads the UTF-8 title alone, not the older WM_NAME: a window without _NET_WM_NAME counts as
// untitled, and top_levels_of passes over it.
std::string title_of(Display* d, Window w) {
  Property p = property_of(d, w, "_NET_WM_NAME");
  if (p.count > 0 && p.format == 8) return std::string(reinterpret_cast<const char*>(p.data.get()), p.count);
  return {};
}

// The number is what the client wrote on its own window. Window manager frames usually carry none,
// which gives nullopt and makes top_levels_of look inside them.
std::optional<pid_t> pid_of(Display* d, Window w) {
  Property p = property_of(d, w, "_NET_WM_PID");
  if (p.count != 1 || p.format != 32) return std::nullopt;
  return static_cast<pid_t>(p.longs()[0]);
}

// Empty both for a window without children and for one that has gone since it was listed, so a
// walk over the tree simply goes on.
std::vector<Window> children_of(Display* d, Window w) {
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &root, &parent, &kids, &n) != 0 && kids != nullptr) {
    out.assign(kids, kids + n);
    XFree(kids);
  }
  return out;
}

// None when the window is gone, and for the root itself. Xlib allocates the list of children even
// though it is not wanted here, so it is freed.
Window parent_of(Display* d, Window w) {
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n) == 0) return None;
  if (kids != nullptr) XFree(kids);
  return parent;
}

// X reports errors of a request long after it returns; the grab test needs its own answer.
int last_x_error = 0;
// Keeps the latest error code and lets the process go on. Requests are buffered and errors arrive
// later, so a caller syncs, sets the variable to 0, sends its request and syncs again before
// reading it.
int record_x_error(Display*, XErrorEvent* e) {
  last_x_error = e->error_code;
  return 0;
}

}  // namespace

XScreen::XScreen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  // Windows of other clients come and go while they are looked at; Xlib's own handler would end
  // the process on the first one that is gone.
  XSetErrorHandler(record_x_error);
}

XScreen::~XScreen() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::optional<TopLevel> XScreen::window(unsigned long id) {
  Display* d = display_;
  // Flushes out errors of earlier requests; one arriving after the reset would make a living
  // window look gone.
  XSync(d, False);
  last_x_error = 0;
  XWindowAttributes a{};
  const bool known = XGetWindowAttributes(d, id, &a) != 0;
  XSync(d, False);
  if (!known || last_x_error != 0) return std::nullopt;
  TopLevel t;
  t.id = id;
  t.title = title_of(d, id);
  t.viewable = a.map_state == IsViewable;
  t.depth = a.depth;
  Window child = 0;
  int rx = 0, ry = 0;
  // The attributes give a position relative to the parent, which is the frame once the window is
  // managed. Translating the window's own 0,0 gives the place on the screen: a client at 1,20
  // inside a borderless frame at 100,50 comes out as 101,70.
  XTranslateCoordinates(d, id, DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
  t.client = {rx, ry, a.width, a.height};
  t.frame = t.client;
  // The window manager's frame is the ancestor just below the root.
  Window top = id;
  // For a client inside frame F below the root, top moves from the client to F and stops there,
  // since F's parent is the root. A window that vanishes on the way yields None and ends the walk
  // too.
  for (Window p = parent_of(d, top); p != None && p != DefaultRootWindow(d); p = parent_of(d, p)) top = p;
  if (top != id) {
    // The frame is a direct child of the root, so its own x and y are already screen coordinates.
    XWindowAttributes fa{};
    if (XGetWindowAttributes(d, top, &fa) != 0) t.frame = {fa.x, fa.y, fa.width, fa.height};
  }
  Property state = property_of(d, id, "_NET_WM_STATE");
  const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  const Atom skip_taskbar = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
  // The format is tested before any item is read, because longs() over 8-bit data would run past
  // its end.
  for (unsigned long i = 0; state.format == 32 && i < state.count; ++i) {
    if (static_cast<Atom>(state.longs()[i]) == above) t.above = true;
    if (static_cast<Atom>(state.longs()[i]) == skip_taskbar) t.skip_taskbar = true;
  }
  // The Motif hints' third value is the decorations wanted (0: none); no hints: the default frame.
  Property motif = property_of(d, id, "_MOTIF_WM_HINTS");
  // Bit 2 of the first value says that the decorations field is filled in. Without it the third
  // value means nothing and the default stays.
  if (motif.format == 32 && motif.count >= 3 && (motif.longs()[0] & 2) != 0) t.decorated = motif.longs()[2] != 0;
  return t;
}

// Finds windows by the process id they carry and a title that is not empty. Windows may come or go
// during the walk, so the result is a snapshot, and callers that wait for a change ask again.
std::vector<TopLevel> XScreen::top_levels_of(pid_t pid) {
  Display* d = display_;
  std::vector<TopLevel> out;
  // Direct children of the root (windows never shown or withdrawn) and the clients inside the
  // window manager's frames, two levels down.
  std::vector<Window> frontier = children_of(d, DefaultRootWindow(d));
  for (int depth = 0; depth < 3 && !frontier.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : frontier) {
      if (pid_of(d, w) == pid && !title_of(d, w).empty()) {
        if (auto t = window(w)) out.push_back(*t);
        // A match is not searched further, so windows nested in it are not reported separately.
        continue;
      }
      for (Window c : children_of(d, w)) next.push_back(c);
    }
    frontier = std::move(next);
  }
  return out;
}

// 0, which is no window's id, when the property is missing or malformed.
unsigned long XScreen::active_window() {
  Property p = property_of(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW");
  if (p.count != 1 || p.format != 32) return 0;
  return static_cast<unsigned long>(p.longs()[0]);
}

// The property holds four values for each desktop: x, y, width and height. The first four are
// read, so this is the area of the first desktop.
std::optional<Rect> XScreen::work_area() {
  Property p = property_of(display_, DefaultRootWindow(display_), "_NET_WORKAREA");
  if (p.count < 4 || p.format != 32) return std::nullopt;
  const long* v = p.longs();
  return Rect{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
}

// Tries to take the key itself: the server answers BadAccess when another client already holds the
// same key with the same modifiers. Other modifier combinations of that key are not tested. A
// keysym without a key on this keyboard gives false.
bool XScreen::key_held_by_another_client(const std::string& keysym, unsigned modifiers) {
  Display* d = display_;
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
  if (code == 0) return false;
  XSync(d, False);
  last_x_error = 0;
  XGrabKey(d, code, modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  // XGrabKey has no reply of its own, so the refusal is known only after this round trip.
  XSync(d, False);
  const bool refused = last_x_error == BadAccess;
  // Gives a successful grab back at once; kept, it would stop the application from registering
  // that key later.
  if (last_x_error == 0) XUngrabKey(d, code, modifiers, DefaultRootWindow(d));
  XSync(d, False);
  return refused;
}

// Asks the window manager, as a click on the close button would, instead of destroying the window.
// The message goes to the root with the substructure masks, which is where a window manager
// listens. Nothing waits for the window to close, so callers poll for it.
void XScreen::request_close(unsigned long id) {
  Display* d = display_;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = id;
  e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;  // from a pager or panel, which is what a close button stands for here
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
}

// Reads the root window, so the picture is what the screen shows there, including whatever covers
// the application. If the server refuses, for example because the area reaches outside the screen,
// the pixels stay empty while the area is still set.
Image XScreen::capture(const Rect& area) {
  Image image;
  image.area = area;
  Display* d = display_;
  XImage* x = XGetImage(d, DefaultRootWindow(d), area.x, area.y, static_cast<unsigned>(area.width),
                        static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (x == nullptr) return image;
  image.pixels.reserve(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height));
  for (int y = 0; y < area.height; ++y) {
    for (int xx = 0; xx < area.width; ++xx) {
      // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: 0x123456 becomes
      // 0x12, 0x34, 0x56.
      const unsigned long p = XGetPixel(x, xx, y);
      image.pixels.push_back({static_cast<std::uint8_t>((p >> 16) & 0xff), static_cast<std::uint8_t>((p >> 8) & 0xff),
                              static_cast<std::uint8_t>(p & 0xff)});
    }
  }
  XDestroyImage(x);
  return image;
}

// False for an empty picture, so a failed capture shows up here. An error in making the folder is
// not reported by itself; the save then fails.
bool save_png(const Image& image, const fs::path& file) {
  if (image.pixels.empty()) return false;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, image.area.width, image.area.height);
  if (pixbuf == nullptr) return false;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* rows = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < image.area.height; ++y) {
    for (int x = 0; x < image.area.width; ++x) {
      const Rgb& p = image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.area.width) +
                                  static_cast<std::size_t>(x)];
      // Rows can be padded, so the offset uses the stride and not width times 3. With a width of 3
      // and a stride of 12, pixel 2 of row 1 starts at byte 18, where packed rows would give 15.
      guchar* out = rows + y * stride + x * 3;
      out[0] = p.r;
      out[1] = p.g;
      out[2] = p.b;
    }
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr) != FALSE;
  g_clear_error(&error);
  g_object_unref(pixbuf);
  return saved;
}

// ---- the watcher ----

namespace {

// GDBus checks calls against this description before passing them on, so on_call can unpack the
// argument as one string.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

}  // namespace

// GLib takes plain function pointers, so these static functions receive the TrayWatcher as their
// data pointer and fill in its state. That object must therefore outlive its registration and its
// ownership of the name.
struct WatcherCalls {
  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<TrayWatcher*>(self)->owned_ = true;
  }
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // The sender is the caller's unique bus name, and the string is later used as the object
      // path for calls to the item. A repeated registration is appended again, and nothing is
      // removed when an item leaves.
      self->items_.push_back({sender, service});
    }
    // Registering a host needs no more than this empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer data) {
    auto* self = static_cast<TrayWatcher*>(data);
    // Says that a host is present; without one the indicator shows a fallback icon of its own.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    // Each entry joins name and path without a separator: ":1.5" and "/item" give ":1.5/item".
    for (const auto& r : self->items_) g_variant_builder_add(&items, "s", (r.sender + r.path).c_str());
    return g_variant_builder_end(&items);
  }
};

// Opens its own connection to the given address instead of the process's shared session bus, so
// several watchers can follow each other. On failure problem_ is set and the test must not go on
// with this object.
TrayWatcher::TrayWatcher(const std::string& bus_address) {
  GError* error = nullptr;
  connection_ =
      g_dbus_connection_new_for_address_sync(bus_address.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    problem_ = std::string("the watcher's connection: ") + (error != nullptr ? error->message : "?");
    g_clear_error(&error);
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable{&WatcherCalls::on_call, &WatcherCalls::on_property, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name appear
  // already finds something behind it.
  object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
  g_dbus_node_info_unref(node);
  owner_ = g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                        &WatcherCalls::on_acquired, nullptr, this, nullptr);
  // The name is granted through a callback, hence the pumping. If another client owns it, this one
  // waits in the queue and the limit turns that into a problem.
  if (!pump_until([this] { return owned_; }, 10s)) problem_ = "the watcher's name was not acquired";
}

// Gives up the name first, then the object, then the connection. An application that is still
// running sees its watcher leave, as when a panel ends.
TrayWatcher::~TrayWatcher() {
  if (owner_ != 0) g_bus_unown_name(owner_);
  if (connection_ != nullptr) {
    if (object_ != 0) g_dbus_connection_unregister_object(connection_, object_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  // What the closing connection still queued for this context refers to this object.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Blocks for up to 10 s without running the watcher's own handlers. An error is recorded as a
// non-fatal test failure and null is returned, so the test goes on and the callers must cope with
// null. The caller owns the reply.
GVariant* TrayWatcher::call(const Item& item, const std::string& path, const char* interface, const char* method,
                            GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, item.sender.c_str(), path.c_str(), interface, method,
                                                parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << method << " on " << path << ": " << error->message;
    g_clear_error(&error);
  }
  return reply;
}

std::string TrayWatcher::property(const Item& item, const char* name) {
  VariantPtr reply(call(item, item.path, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name)));
  return property_text(reply.get());
}

MenuEntry TrayWatcher::menu(const Item& item) {
  const char* no_properties[] = {nullptr};
  // Asks from the root entry, id 0, through all levels, -1, and with an empty list of names, which
  // means every property.
  VariantPtr reply(call(item, property(item, "Menu"), "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii^as)", 0, -1, no_properties)));
  return menu_of_layout_reply(reply.get());
}

// The id comes from an earlier layout, and the menu's path is read anew from the item. The event's
// data and timestamp are placeholders. Waiting for the reply makes a failed delivery visible as a
// test failure.
void TrayWatcher::click(const Item& item, int id) {
  VariantPtr reply(call(item, property(item, "Menu"), "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U)));
}

// ---- processes ----

std::string exe_name(pid_t pid) {
  // The link gives the full file name, while the kernel's short name is cut to 15 characters. It
  // cannot be read for a process that is gone or a zombie, which gives an empty string.
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.filename().string();
}

std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line counts in kB: for "VmRSS: 2048 kB" the number after the 6 characters of the label
    // is 2048, giving 2097152 bytes. A zombie has no such line and ends up at 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A zombie has ended and merely waits to be reaped, so it does not count.
bool alive(pid_t pid) {
  auto e = proc_entry(pid);
  return e && e->state != 'Z';
}

Result<std::unique_ptr<DesktopRun>> DesktopRun::start(const DesktopOptions& o) {
  // What the application leaves when it ends (its web processes finish after it) becomes ours to
  // wait for, instead of an orphan nobody reaps.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const fs::path home = o.root / "home";
  const fs::path runtime = o.root / "runtime";
  // Existing folders are kept, so a second start on the same root finds the data and settings of
  // the first.
  for (const auto& d : {home, o.root / "data", o.root / "config", o.root / "cache", runtime}) fs::create_directories(d);
  ::chmod(runtime.c_str(), 0700);
  process::SpawnOptions spawn;
  spawn.program = o.program.string();
  spawn.args = o.args;
  // Home, data, settings and cache all lie under the root, and GSettings stays in memory, so a run
  // neither reads nor changes the user's own. NO_AT_BRIDGE keeps GTK from looking for an
  // accessibility bus.
  spawn.env_set = {{"DISPLAY", o.display},
                   {"DBUS_SESSION_BUS_ADDRESS", o.bus_address},
                   {"HOME", home.string()},
                   {"XDG_DATA_HOME", (o.root / "data").string()},
                   {"XDG_CONFIG_HOME", (o.root / "config").string()},
                   {"XDG_CACHE_HOME", (o.root / "cache").string()},
                   {"XDG_RUNTIME_DIR", runtime.string()},
                   {"NO_AT_BRIDGE", "1"},
                   {"GSETTINGS_BACKEND", "memory"}};
  // In the sanitizer build the leak check runs when tidewell returns from main; what the window
  // libraries keep for the life of the process is theirs.
  spawn.env_set["LSAN_OPTIONS"] = "suppressions=" TIDEWELL_WINDOW_LIBRARIES_LSAN_SUPPRESSIONS;
  if (!o.ubsan_suppressions.empty()) {
    spawn.env_set["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:suppressions=" + o.ubsan_suppressions;
  }
  // Left in place, these could lead GTK to the user's Wayland session instead of the private X
  // display.
  spawn.env_unset = {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
  // Standard output is piped because the banner is read from it; errors go straight to the test's
  // own output.
  spawn.out = process::Stdio::pipe;
  spawn.err = process::Stdio::inherit;
  auto child = process::spawn(spawn);
  if (!child) return fail("starting tidewell failed: " + child.error().text);
  std::unique_ptr<DesktopRun> run(new DesktopRun());
  // The child belongs to the run before the banner is awaited, so returning early with a failure
  // destroys the run and ends the process.
  run->child_ = std::move(*child);
  if (!o.wait_for_banner) return run;
  auto banner = read_line(run->child_.stdout_fd(), 60s);
  if (!banner) return fail("tidewell printed nothing within 60 s");
  run->banner_ = *banner;
  return run;
}

// Covers tests that stop halfway: the application is ended first, since its helpers become
// children of this process only after that.
DesktopRun::~DesktopRun() {
  if (child_.running()) (void)terminate(5s);
  (void)reap_left_behind(2s);
}

// Does nothing once the application has ended, because its children then have another parent and
// can no longer be found through its pid.
void DesktopRun::remember_descendants() {
  if (child_.pid() <= 0 || !child_.running()) return;
  for (pid_t p : descendants_of(child_.pid())) seen_.insert(p);
}

std::vector<pid_t> DesktopRun::descendants() const {
  std::vector<pid_t> out;
  for (pid_t p : descendants_of(child_.pid())) {
    if (alive(p)) out.push_back(p);
  }
  return out;
}

process::ExitStatus DesktopRun::terminate(std::chrono::milliseconds grace) {
  remember_descendants();
  return child_.terminate(grace);
}

std::optional<process::ExitStatus> DesktopRun::wait_for(std::chrono::milliseconds limit) {
  // Notes what runs at the start of the wait. Helpers started later are recognised by name in
  // reap_left_behind.
  remember_descendants();
  return child_.wait_for(limit);
}

// Returns the processes still alive on entry, before any waiting, so a caller can tell what
// outlived the application even though it is gone afterwards. The grace is one deadline for all of
// them together.
std::vector<pid_t> DesktopRun::reap_left_behind(std::chrono::milliseconds grace) {
  // An application that ended on its own was not watched at its end: what it started and left is
  // ours by now, known by its programs (our other children belong to other objects).
  for (const auto& p : processes()) {
    if (p.ppid != ::getpid()) continue;
    // The kernel's short name, which a zombie keeps too.
    std::string name;
    std::ifstream comm("/proc/" + std::to_string(p.pid) + "/comm");
    std::getline(comm, name);
    // The short name is cut to 15 characters, so the sidecar reads "tidewell-ai-sid"; comparing
    // the beginning still matches it.
    if (name.rfind("tidewell-ai", 0) == 0 || name.rfind("WebKit", 0) == 0) seen_.insert(p.pid);
  }
  std::vector<pid_t> left;
  for (pid_t p : seen_) {
    if (alive(p)) left.push_back(p);
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Asked again on each round: a process under another parent cannot be waited for here, and is
  // left alone instead of killed.
  auto ours = [](pid_t p) {
    auto e = proc_entry(p);
    return e && e->ppid == ::getpid();
  };
  for (pid_t p : seen_) {
    while (ours(p)) {
      int status = 0;
      if (::waitpid(p, &status, WNOHANG) == p) break;
      // With 2 s of grace used up by the first process, the next gets one look and is killed at
      // once if it still runs.
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(p, SIGKILL);
        (void)::waitpid(p, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // Pids are reused by the system, so a later call must not act on old ones.
  seen_.clear();
  return left;
}

}  // namespace tw::testing::windows_app
