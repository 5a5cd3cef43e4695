// The tray as a panel sees it: a session bus of the test's own, a status-notifier watcher played by
// the test, and the menu read and clicked through the dbusmenu interface the indicator exports.

#include "desktop/framework/gtk/tray.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include "common/clock.hpp"
#include "common/process.hpp"
#include "tests/support/dbus_menu.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb_display.hpp"

namespace tw::framework::gtk {
namespace {

using namespace std::chrono_literals;
using tw::testing::ScopedEnv;
using tw::testing::TempDir;
using tw::testing::XvfbDisplay;

// Drains the default GLib main context, then asks `done`, over and over until it holds or `limit`
// passes; the result says whether it held. The indicator, the watcher and the replies to bus calls
// are all dispatched on this one thread, so a test that only slept would wait for callbacks that
// cannot run. `done` may itself make a bus call and so pump again, as the menu replacement test
// does.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return poll_until(system_clock(), system_clock().now() + limit, 5ms, [&] {
           // FALSE means never block: an idle context returns at once, so the deadline is still
           // looked at when no event comes.
           while (g_main_context_iteration(nullptr, FALSE)) {
           }
           return done();
         }) == PollOutcome::done;
}

// GDBus checks incoming calls against this description before handing them on. The handlers rely
// on that: on_call sees only these two methods, each with one string, and on_property only these
// three properties. Neither method has an out argument, so an empty reply suits both.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

// What a panel's watcher learns: who registered which item object.
struct Registration {
  // The caller's unique bus name, as GDBus reports it; later calls to the item are addressed to
  // it.
  std::string sender;
  // The string the item registered itself with. The indicator passes its object path here, which
  // is what registration_of compares.
  std::string path;
};

// A bus of the process's own (no service activation, so nothing starts behind the test's back),
// GTK on a private display, and the watcher on a connection apart from the one the indicator uses.
class TrayWorld : public ::testing::Environment {
 public:
  // Stops at the first step that fails and leaves the reason in `problem`, which the fixture turns
  // into a failure of each test. The order matters: the environment has to be set before GTK
  // starts and before the indicator looks for its bus, and both servers must be running before
  // anything connects to them.
  void SetUp() override {
    display = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{.window_manager = false});
    if (!display->ready()) {
      problem = display->problem();
      return;
    }
    bus.emplace(dir.path());
    if (!bus->problem().empty()) {
      problem = bus->problem();
      return;
    }
    const std::string& address = bus->address();
    // The indicator finds its bus the library's way, through the environment of this process.
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", address);
    // The first of these keeps GTK from starting its accessibility bridge, which would look for
    // further services on the bus; the second keeps settings in this process's memory, away from
    // the user's own.
    env.emplace_back("NO_AT_BRIDGE", "1");
    env.emplace_back("GSETTINGS_BACKEND", "memory");
    // No GL: GDK would load Mesa's driver to choose visuals and unload it when the display closes,
    // leaving a driver allocation the leak checker can no longer attribute to any library.
    env.emplace_back("GDK_GL", "disable");

    // GTK takes the arguments as writable `char*` and may remove the ones it handles, hence named
    // strings rather than literals. argc is 2, the program name and the display option; the
    // closing null is not counted.
    std::string program = "tray_test";
    std::string display_arg = "--display=" + display->display();
    char* args[] = {program.data(), display_arg.data(), nullptr};
    int argc = 2;
    char** argv = args;
    if (!gtk_init_check(&argc, &argv)) {
      problem = "GTK did not start on " + display->display();
      return;
    }
    // From here on there is a default display for TearDown to close.
    gtk_ready = true;

    GError* error = nullptr;
    // The shared session connection would be the same object the indicator gets, so a separate one
    // is opened by address. The message bus flag makes GDBus say hello to the bus, which gives the
    // connection the unique name it needs to own a name and receive calls.
    watcher =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (watcher == nullptr) {
      problem = std::string("watcher connection: ") + error->message;
      g_clear_error(&error);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{&TrayWorld::on_call, &TrayWorld::on_property, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name appear can
    // call it at once. The registration holds its own reference to the interface description,
    // which is why the node can be released right after.
    g_dbus_connection_register_object(watcher, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    owner_id = g_bus_own_name_on_connection(watcher, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                            &TrayWorld::on_acquired, nullptr, this, nullptr);
    // on_acquired is delivered by the main context, so the flag cannot change without pumping. An
    // indicator made before this point could find no watcher to register with.
    if (!pump_until([this] { return name_owned; })) problem = "the watcher name was not acquired";
  }

  // The tray host goes away, as on a desktop without one: the indicator falls back to an icon of
  // its own.
  void lose_watcher() {
    // The id is zeroed because TearDown would otherwise release the same name a second time.
    if (owner_id != 0) g_bus_unown_name(owner_id);
    owner_id = 0;
  }

  // Takes things down from the user to what it uses: the name before its connection, the GDK
  // display before the X server it talks to, the clients before the bus. Each step checks or
  // tolerates what was never made, since this also runs after a SetUp that stopped halfway.
  void TearDown() override {
    if (owner_id != 0) g_bus_unown_name(owner_id);
    if (watcher != nullptr) {
      g_dbus_connection_close_sync(watcher, nullptr, nullptr);
      g_object_unref(watcher);
    }
    if (gtk_ready) gdk_display_close(gdk_display_get_default());
    bus.reset();
    env.clear();
    display.reset();
  }

  // Finds the first registration whose path ends in exactly this id, so "main" matches
  // "/org/ayatana/NotificationItem/main". Entries are never removed, so a test that reused
  // another's id would be given the old registration without waiting; each test therefore picks an
  // id of its own.
  std::optional<Registration> registration_of(const std::string& id) const {
    for (const auto& r : registrations) {
      if (r.path == "/org/ayatana/NotificationItem/" + id) return r;
    }
    return std::nullopt;
  }

  std::unique_ptr<XvfbDisplay> display;
  TempDir dir;
  std::optional<tw::testing::PrivateSessionBus> bus;
  std::list<ScopedEnv> env;  // not movable, so not in a vector
  bool gtk_ready = false;
  GDBusConnection* watcher = nullptr;
  guint owner_id = 0;
  // Set once by on_acquired and not cleared when the name is given up, so it tells only that SetUp
  // got the name.
  bool name_owned = false;
  // Grows for the life of the process, in order of arrival, across all tests.
  std::vector<Registration> registrations;
  // Empty when the world is usable, otherwise the reason it is not.
  std::string problem;

 private:
  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<TrayWorld*>(self)->name_owned = true;
  }
  // Records item registrations and accepts a host registration without keeping it.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayWorld*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      // "&s" borrows the string from `parameters`, which is valid only during this call; the
      // Registration makes its own copy.
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      self->registrations.push_back({sender, service});
    }
    // Every call has to be answered, or its caller would wait until it times out. Null stands for
    // an empty reply, and the invocation is used up by this.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer data) {
    auto* self = static_cast<TrayWorld*>(data);
    // Claims that a panel is present, though the test only plays the watcher.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    // Sender and path are joined into one string, for example
    // ":1.5/org/ayatana/NotificationItem/main".
    for (const auto& r : self->registrations) g_variant_builder_add(&items, "s", (r.sender + r.path).c_str());
    return g_variant_builder_end(&items);
  }
};
// Registered before main runs, so the real work waits for SetUp, which GoogleTest calls ahead of
// the first test. GoogleTest owns and deletes the object; this pointer only lets tests reach its
// members.
TrayWorld* const world = static_cast<TrayWorld*>(::testing::AddGlobalTestEnvironment(new TrayWorld));

// unique_ptr does not call its deleter for null, so the missing reply of a failed call needs no
// special case.
struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// A call from the watcher's connection, answered while the main loop runs: the indicator serves
// its objects on this very thread.
VariantPtr call(const Registration& item, const std::string& path, const char* interface, const char* method,
                GVariant* parameters) {
  // Lives on this stack frame while the callback holds its address, so the function must not
  // return before the callback has run.
  struct Outcome {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } outcome;
  g_dbus_connection_call(
      world->watcher, item.sender.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        GError* error = nullptr;
        o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error != nullptr) {
          o->error = error->message;
          g_clear_error(&error);
        }
        o->done = true;
      },
      &outcome);
  // The call itself gives up after 5000 ms and then reports an error through the callback, while
  // the pump waits up to 10 s. The callback thus comes first even when nobody answers. Keep the
  // call's timeout the shorter of the two, or a late callback would write into a dead frame.
  pump_until([&] { return outcome.done; });
  EXPECT_TRUE(outcome.error.empty()) << method << ": " << outcome.error;
  return VariantPtr(outcome.reply);
}

// Asks the item over the bus each time instead of keeping a proxy, whose cached values could lag
// behind, so polling this sees changes.
std::string item_property(const Registration& item, const char* name) {
  auto reply = call(item, item.path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  return tw::testing::property_text(reply.get());
}

using Entry = tw::testing::MenuEntry;
using tw::testing::menu_id_of;
using tw::testing::render_menu;

// Parent 0 is the root, depth -1 means all levels, and an empty list of names asks for all
// properties. The "^as" format reads a null-terminated array, so the lone null is that empty list.
Entry layout(const Registration& item, const std::string& menu_path) {
  const char* no_properties[] = {nullptr};
  auto reply =
      call(item, menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, no_properties));
  return tw::testing::menu_of_layout_reply(reply.get());
}

// Sends what a panel sends for a click: entry id, event name, unused data and a zero timestamp.
// The return shows that the event was answered, not that the handler has run, so tests pump for
// the handler's effect.
void click(const Registration& item, const std::string& menu_path, int id) {
  call(item, menu_path, "com.canonical.dbusmenu", "Event",
       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U));
}

// Encodes a square of one opaque colour. Different sizes give different bytes, which lets a test
// tell a replaced icon from the first one. It needs no display, so the fixture can call it before
// the world has been checked.
std::string png(int size) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(pixbuf, 0x2080c0ff);
  gchar* buffer = nullptr;
  gsize length = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr);
  std::string bytes(buffer, length);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

// Leaves the accelerator at its default; the shortcut test fills it in afterwards.
MenuItem item(std::string id, std::string text, bool enabled = true, std::vector<MenuItem> children = {}) {
  return MenuItem{std::move(id), std::move(text), enabled, false, std::move(children)};
}
MenuItem separator() { return MenuItem{"", "", true, true, {}}; }

// Covers the shapes fill_menu tells apart: plain and disabled entries, submenus, and separators
// both at the top and inside a submenu.
std::vector<MenuItem> product_like_menu() {
  return {
      item("open_voice_polish", "语音转文字润色"),
      item("dictation_history_menu", "口述历史记录", true,
           {item("dictation_history_empty", "暂无口述历史记录", false)}),
      separator(),
      item("microphone_menu", "选择麦克风", true,
           {item("microphone_default", "系统默认麦克风"), separator(), item("microphone_refresh", "刷新麦克风列表")}),
      separator(),
      item("version", "版本 0.1.0", false),
      item("quit", "退出 Tidewell")};
}

class TrayTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no tray is made without a working
  // display and bus.
  void SetUp() override { ASSERT_TRUE(world->problem.empty()) << world->problem; }

  // Creates the tray and waits for the watcher to hear of it.
  Registration create(const std::string& id, const std::vector<MenuItem>& menu) {
    // A function returning a value cannot use the ASSERT macros, so failures are only recorded and
    // an empty Registration comes back.
    EXPECT_OK(tray->set(TrayConfig{id, "Tidewell", icon, menu}));
    EXPECT_TRUE(pump_until([&] { return world->registration_of(id).has_value(); })) << "no registration of " << id;
    return world->registration_of(id).value_or(Registration{});
  }

  std::vector<std::string> activated;
  TempDir runtime;
  std::string icon = png(32);
  // Declared last because it is destroyed first: its handler writes to `activated`, and its icon
  // folder lies inside `runtime`, so both must outlive it.
  std::unique_ptr<GtkTray> tray =
      std::make_unique<GtkTray>([this](const std::string& id) { activated.push_back(id); }, runtime.path());
};

TEST_F(TrayTest, RegistersWithTheWatcherAndExportsTheMenuAsBuilt) {
  const auto registered = create("main", product_like_menu());
  ASSERT_FALSE(registered.sender.empty());

  EXPECT_EQ(item_property(registered, "Id"), "main");
  EXPECT_EQ(item_property(registered, "Title"), "Tidewell");
  EXPECT_EQ(item_property(registered, "Status"), "Active");
  // The icon is a file of ours in a folder nobody else may read.
  const std::filesystem::path theme = item_property(registered, "IconThemePath");
  // The serial is raised before use, so a tray's first image is named "tray-icon-1" and stored as
  // "tray-icon-1.png". The bus carries the name without the suffix.
  const std::string name = item_property(registered, "IconName");
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(theme.parent_path(), runtime.path());
  // The bytes must match exactly: the image is decoded only to check it and is written as it was
  // given, never encoded anew.
  EXPECT_EQ(tw::testing::read_file(theme / (name + ".png")), icon);
  struct stat st {};
  ASSERT_EQ(::stat(theme.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);

  const std::string menu_path = item_property(registered, "Menu");
  EXPECT_EQ(render_menu(layout(registered, menu_path)),
            "语音转文字润色\n"
            "口述历史记录 >\n"
            "  暂无口述历史记录 [disabled]\n"
            "---\n"
            "选择麦克风 >\n"
            "  系统默认麦克风\n"
            "  ---\n"
            "  刷新麦克风列表\n"
            "---\n"
            "版本 0.1.0 [disabled]\n"
            "退出 Tidewell\n");

  // Destroying the tray removes the folder with everything in it, not just the current image.
  tray.reset();
  EXPECT_FALSE(std::filesystem::exists(theme));
}

TEST_F(TrayTest, AClickedItemReachesTheHandlerWithItsId) {
  const auto registered = create("clicks", product_like_menu());
  const std::string menu_path = item_property(registered, "Menu");
  // One reading serves all the clicks below, since the menu is not replaced and the entry ids stay
  // the same.
  const Entry root = layout(registered, menu_path);

  struct Case {
    std::string line;
    std::string id;
  };
  for (const Case& c : {Case{"退出 Tidewell", "quit"}, Case{"刷新麦克风列表", "microphone_refresh"},
                        Case{"语音转文字润色", "open_voice_polish"}}) {
    SCOPED_TRACE(c.line);
    const auto id = menu_id_of(root, c.line);
    ASSERT_TRUE(id.has_value());
    click(registered, menu_path, *id);
    EXPECT_TRUE(pump_until([&] { return !activated.empty(); }));
    // Comparing with a one-element list also catches a click reported twice, and the exchange
    // empties the log for the next case.
    EXPECT_EQ(std::exchange(activated, {}), std::vector<std::string>{c.id});
  }

  // A disabled item and a submenu's own entry do nothing, whoever clicks them. The bus keeps the
  // order of calls, so the click on "quit" shows that the two before it were handled.
  for (const std::string line : {"版本 0.1.0 [disabled]", "口述历史记录 >", "暂无口述历史记录 [disabled]"}) {
    // These are stopped in two ways: a disabled entry's signal does arrive but `activated` returns
    // when the widget is insensitive, while an entry with a submenu never has a handler connected.
    const auto id = menu_id_of(root, line);
    ASSERT_TRUE(id.has_value()) << line;
    click(registered, menu_path, *id);
  }
  // If the entry is not found, 0 addresses the root, which has no handler, so the wait below fails
  // instead of the test crashing.
  click(registered, menu_path, menu_id_of(root, "退出 Tidewell").value_or(0));
  EXPECT_TRUE(pump_until([&] { return !activated.empty(); }));
  EXPECT_EQ(activated, std::vector<std::string>{"quit"});
}

TEST_F(TrayTest, SetMenuReplacesTheWholeMenu) {
  const auto registered = create("menus", product_like_menu());
  const std::string menu_path = item_property(registered, "Menu");
  ASSERT_OK(tray->set_menu(
      {item("dictation_history_menu", "口述历史记录", true,
            {item("copy_dictation_history_0", "my_notes.txt"), item("copy_dictation_history_1", "第二条")}),
       item("quit", "退出 Tidewell")}));
  const std::string expected = "口述历史记录 >\n  my_notes.txt\n  第二条\n退出 Tidewell\n";
  std::string seen;
  // The exported layout may follow the widgets a little later, so it is read until it matches.
  // `seen` keeps the last reading for the failure message.
  EXPECT_TRUE(pump_until([&] {
    seen = render_menu(layout(registered, item_property(registered, "Menu")));
    return seen == expected;
  })) << seen;

  // Path and ids are read again because the old entries were destroyed and ids from an earlier
  // layout may no longer name anything.
  const std::string current_path = item_property(registered, "Menu");
  const auto id = menu_id_of(layout(registered, current_path), "第二条");
  ASSERT_TRUE(id.has_value());
  click(registered, current_path, *id);
  EXPECT_TRUE(pump_until([&] { return !activated.empty(); }));
  EXPECT_EQ(activated, std::vector<std::string>{"copy_dictation_history_1"});
}

// Without a tray host the indicator's fallback icon keeps using the menu it was first given, so
// replacing the menu must not free it (this read freed memory a few seconds later).
TEST_F(TrayTest, WithoutATrayHostTheMenuIsReplacedSafely) {
  // Waits for the registration first, so the tray has been with a host before it loses one.
  create("fallback", product_like_menu());
  world->lose_watcher();
  // Two replacements in a row: both destroy the entries inside the same GtkMenu, which is the one
  // the fallback holds.
  ASSERT_OK(tray->set_menu({item("quit", "退出 Tidewell")}));
  ASSERT_OK(tray->set_menu({item("open_settings", "设置..."), item("quit", "退出 Tidewell")}));
  // Long enough for the fallback to take over and read the menu.
  pump_until([] { return false; }, 12s);
  // Replaces the entries once more after that wait, when the fallback may already be showing the
  // menu.
  EXPECT_OK(tray->set_menu({item("quit", "退出 Tidewell")}));
}

TEST_F(TrayTest, SettingTheTrayAgainKeepsItsIdAndChangesIconAndTitle) {
  const auto registered = create("again", product_like_menu());
  const std::string first_icon = item_property(registered, "IconName");
  const std::string other = png(48);
  ASSERT_OK(tray->set(TrayConfig{"again", "Tidewell 2", other, {item("quit", "退出 Tidewell")}}));
  EXPECT_TRUE(pump_until([&] { return item_property(registered, "Title") == "Tidewell 2"; }));
  const std::string second_icon = item_property(registered, "IconName");
  // The serial moves from 1 to 2 with the second image; under an unchanged name a panel could go
  // on showing its cached first icon.
  EXPECT_NE(second_icon, first_icon);
  EXPECT_EQ(tw::testing::read_file(std::filesystem::path(item_property(registered, "IconThemePath")) /
                                   (second_icon + ".png")),
            other);

  // Refused before the image is checked or written, so the current icon stays. The message names
  // the id in use, "again", not the one asked for.
  const auto r = tray->set(TrayConfig{"renamed", "Tidewell", icon, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().has_code(kTrayIdChanged)) << r.error();
  EXPECT_EQ(r.error().text, "托盘图标已存在：again");
}

// A panel shows an entry's shortcut from the exported `shortcut` property: Command, the macOS
// name, is Control here.
TEST_F(TrayTest, EntriesCarryTheirShortcutsAsThePlatformNamesThem) {
  auto with = [](MenuItem m, std::string accelerator) {
    m.accelerator = std::move(accelerator);
    return m;
  };
  // "Hyper+Q" stands for a shortcut the parser does not accept: the entry must still appear and
  // work, only without a shortcut.
  const std::vector<MenuItem> menu{
      with(item("open_settings", "设置..."), "Cmd+,"), with(item("quit", "退出 Tidewell"), "Cmd+Q"),
      with(item("both", "两个修饰键"), "Ctrl+Shift+F2"), with(item("unknown", "未知"), "Hyper+Q"),
      item("plain", "无快捷键")};
  const auto registered = create("shortcuts", menu);
  const std::string menu_path = item_property(registered, "Menu");
  // For "Cmd+," the parser gives the Mod4 bit and the comma key; menu_accelerator swaps that bit
  // for Control, which is exported as "Control+comma". "Ctrl+Shift+F2" has no Mod4 bit and passes
  // unchanged.
  const std::string expected =
      "设置... [Control+comma]\n"
      "退出 Tidewell [Control+q]\n"
      "两个修饰键 [Control+Shift+F2]\n"
      "未知\n"
      "无快捷键\n";
  EXPECT_EQ(render_menu(layout(registered, menu_path)), expected);
  // A rebuilt menu keeps them, and the entry still answers a click.
  ASSERT_OK(tray->set_menu(menu));
  // The path read earlier is still good, because set_menu refills the menu the indicator already
  // has.
  const Entry root = layout(registered, menu_path);
  EXPECT_EQ(render_menu(root), expected);
  click(registered, menu_path, menu_id_of(root, "退出 Tidewell [Control+q]").value_or(0));
  EXPECT_TRUE(pump_until([&] { return !activated.empty(); }));
  EXPECT_EQ(activated, std::vector<std::string>{"quit"});
}

// Each case breaks one rule and keeps the others, since GtkTray::set checks in a fixed order:
// empty id, characters of the id, then the image. The image cases all lack the PNG ending, so they
// fail before the loader is tried.
TEST_F(TrayTest, RefusesWhatCannotBecomeATray) {
  struct Case {
    const char* what;
    TrayConfig config;
    std::string_view code;
    // Only the beginning is compared, as the rest of an image error depends on which check refused
    // it.
    std::string text_start;
  };
  const Case cases[] = {
      {"no id", TrayConfig{"", "Tidewell", icon, {}}, kTrayIdMissing, "托盘图标缺少 ID"},
      {"dash and dot", TrayConfig{"tray-main.x", "Tidewell", icon, {}}, kTrayIdInvalid,
       "托盘图标 ID 无效：tray-main.x"},
      {"not ASCII", TrayConfig{"托盘", "Tidewell", icon, {}}, kTrayIdInvalid, "托盘图标 ID 无效：托盘"},
      {"slash", TrayConfig{"a/b", "Tidewell", icon, {}}, kTrayIdInvalid, "托盘图标 ID 无效：a/b"},
      {"not an image", TrayConfig{"bad_image", "Tidewell", "not a png at all", {}}, kTrayIconInvalid,
       "托盘图标无法解码："},
      {"no bytes", TrayConfig{"bad_image", "Tidewell", "", {}}, kTrayIconInvalid, "托盘图标无法解码："},
      {"cut short", TrayConfig{"bad_image", "Tidewell", icon.substr(0, icon.size() / 2), {}}, kTrayIconInvalid,
       "托盘图标无法解码："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = tray->set(c.config);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().has_code(c.code)) << r.error();
    EXPECT_TRUE(r.error().text.starts_with(c.text_start)) << r.error().text;
  }
  // None of them made an indicator, so there is still no menu to replace.
  const auto r = tray->set_menu({item("quit", "退出 Tidewell")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().has_code(kTrayMissing)) << r.error();
  EXPECT_EQ(r.error().text, "未找到系统托盘图标");
  // No waiting is needed for this absence: a refused configuration returns before any indicator is
  // created.
  EXPECT_FALSE(world->registration_of("bad_image").has_value());
}

}  // namespace
}  // namespace tw::framework::gtk
