#include "desktop/framework/gtk/tray.hpp"

#include <stdlib.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "common/files.hpp"
#include "desktop/framework/gtk/shortcuts.hpp"

namespace tw::framework::gtk {

namespace {

Error tray_error(std::string_view code, std::string text) { return silent_code_error(code, std::move(text)); }

// Decoded once here so that a broken image is the caller's failure, not a blank icon in the panel.
Status check_png(const std::string& bytes) {
  // The loader accepts a file cut short as long as its header was whole; a PNG ends in IEND.
  static constexpr std::string_view kEnd{"\0\0\0\0IEND\xae\x42\x60\x82", 12};
  if (!std::string_view(bytes).ends_with(kEnd)) {
    return fail(tray_error(kTrayIconInvalid, "托盘图标无法解码：PNG 数据不完整"));
  }
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) {
    std::string text = error != nullptr ? error->message : "no PNG loader";
    g_clear_error(&error);
    return fail(tray_error(kTrayIconInvalid, "托盘图标无法解码：" + text));
  }
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  // Closing also when writing failed: the loader complains about being finalised unclosed.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  const bool decoded = written && closed && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  g_object_unref(loader);
  if (!decoded) {
    std::string text = error != nullptr ? error->message : "not an image";
    g_clear_error(&error);
    return fail(tray_error(kTrayIconInvalid, "托盘图标无法解码：" + text));
  }
  return {};
}

// An entry's shown shortcut ("Cmd+Q", "Cmd+,") in the framework's accelerator form. Its Command
// is the macOS menus' own modifier, which menus here show as Control. GDK's modifier bits and key
// values are X11's, as the parser gives them.
bool menu_accelerator(std::string_view text, guint& key, GdkModifierType& modifiers) {
  const auto parsed = parse_accelerator(text);
  if (!parsed) return false;
  unsigned int mask = parsed->modifiers;
  if ((mask & GDK_MOD4_MASK) != 0) mask = (mask & ~unsigned{GDK_MOD4_MASK}) | GDK_CONTROL_MASK;
  key = static_cast<guint>(parsed->keysym);
  modifiers = GdkModifierType(mask);
  return true;
}

}  // namespace

struct GtkTray::Impl {
  struct Activation {
    Impl* impl;
    std::string id;
  };

  std::function<void(const std::string&)> on_menu;
  std::filesystem::path icon_parent;
  std::filesystem::path icon_dir;  // empty until the first icon is written
  std::filesystem::path icon_file;
  unsigned icon_serial = 0;
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // the one menu the indicator is given, with our own reference
  // Holds the entries' shortcuts, which the exported menu shows beside their texts.
  GtkAccelGroup* accelerators = gtk_accel_group_new();

  ~Impl() {
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    drop_menu(menu);
    g_object_unref(accelerators);
    std::error_code ec;
    if (!icon_dir.empty()) std::filesystem::remove_all(icon_dir, ec);
  }

  static void drop_menu(GtkWidget* m) {
    if (m == nullptr) return;
    gtk_widget_destroy(m);
    g_object_unref(m);
  }

  static void activated(GtkMenuItem* entry, gpointer data) {
    // The exported menu activates what any bus client clicks, a disabled entry too.
    if (!gtk_widget_is_sensitive(GTK_WIDGET(entry))) return;
    auto* a = static_cast<Activation*>(data);
    // Copied: the handler may replace the menu, which frees `a` once this emission ends.
    const std::string item_id = a->id;
    if (a->impl->on_menu) a->impl->on_menu(item_id);
  }

  GtkWidget* build_menu(const std::vector<MenuItem>& items) {
    GtkWidget* shell = gtk_menu_new();
    fill_menu(shell, items);
    return shell;
  }

  void fill_menu(GtkWidget* shell, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
      GtkWidget* entry = nullptr;
      if (item.separator) {
        entry = gtk_separator_menu_item_new();
      } else {
        entry = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
        if (!item.children.empty()) {
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(item.children));
        } else {
          g_signal_connect_data(
              entry, "activate", G_CALLBACK(&Impl::activated), new Activation{this, item.id},
              [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags{});
          guint key = 0;
          GdkModifierType modifiers{};
          if (!item.accelerator.empty() && menu_accelerator(item.accelerator, key, modifiers)) {
            gtk_widget_add_accelerator(entry, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
          }
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), entry);
    }
    // Hidden widgets are exported as invisible entries.
    gtk_widget_show_all(shell);
  }

  void add_icon_dir_to_theme() const {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme == nullptr || icon_dir.empty()) return;
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = icon_dir.string() == path[i];
    g_strfreev(path);
    if (!present) gtk_icon_theme_append_search_path(theme, icon_dir.c_str());
  }

  // Hosts cache icons by name, so every image gets a name of its own.
  Result<std::string> write_icon(const std::string& png) {
    if (icon_dir.empty()) {
      if (auto r = files::create_private_dirs(icon_parent); !r) {
        return fail(tray_error(kTrayIconUnwritable, "无法保存托盘图标：" + r.error().text));
      }
      std::string pattern = (icon_parent / "tidewell-tray-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(tray_error(kTrayIconUnwritable, "无法保存托盘图标：" + icon_parent.string()));
      }
      icon_dir = pattern;
    }
    const std::string name = "tray-icon-" + std::to_string(++icon_serial);
    const auto file = icon_dir / (name + ".png");
    if (auto r = files::write_atomic(file, png, std::filesystem::perms(0600)); !r) {
      return fail(tray_error(kTrayIconUnwritable, "无法保存托盘图标：" + r.error().text));
    }
    if (!icon_file.empty()) {
      std::error_code ec;
      std::filesystem::remove(icon_file, ec);
    }
    icon_file = file;
    return name;
  }

  // The indicator is given one menu for its whole life and its entries are replaced inside it:
  // the indicator's fallback icon keeps using the first menu it was given, so a menu swapped out and
  // destroyed is read after it is freed.
  void set_entries(const std::vector<MenuItem>& items) {
    if (menu == nullptr) {
      menu = gtk_menu_new();
      g_object_ref_sink(menu);
      fill_menu(menu, items);
      app_indicator_set_menu(indicator, GTK_MENU(menu));
      return;
    }
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* c = children; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    fill_menu(menu, items);
  }
};

GtkTray::GtkTray(std::function<void(const std::string& menu_id)> on_menu)
    : GtkTray(std::move(on_menu), std::filesystem::path(g_get_user_runtime_dir())) {}

GtkTray::GtkTray(std::function<void(const std::string& menu_id)> on_menu, std::filesystem::path icon_parent)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_menu = std::move(on_menu);
  impl_->icon_parent = std::move(icon_parent);
}

GtkTray::~GtkTray() = default;

Status GtkTray::set(const TrayConfig& tray) {
  if (tray.id.empty()) return fail(tray_error(kTrayIdMissing, "托盘图标缺少 ID"));
  // The indicator puts the id into its object paths unchanged; any other character would leave it
  // unregistered without a word.
  const bool path_safe = std::all_of(tray.id.begin(), tray.id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!path_safe) return fail(tray_error(kTrayIdInvalid, "托盘图标 ID 无效：" + tray.id));
  if (impl_->indicator != nullptr && tray.id != impl_->id) {
    return fail(tray_error(kTrayIdChanged, "托盘图标已存在：" + impl_->id));
  }
  if (auto r = check_png(tray.icon_png); !r) return r;
  auto icon = impl_->write_icon(tray.icon_png);
  if (!icon) return fail(icon.error());
  if (impl_->indicator == nullptr) {
    impl_->id = tray.id;
    // Without a tray host the indicator's fallback icon looks for its theme folder in the default
    // theme's search path and reads past the end of that list when the folder is not in it (a
    // crash); with the folder already there the look stops at it.
    impl_->add_icon_dir_to_theme();
    impl_->indicator = app_indicator_new_with_path(tray.id.c_str(), icon->c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl_->icon_dir.c_str());
  }
  // The indicator has no tooltip of its own: hosts show the title, or the icon's description.
  app_indicator_set_icon_full(impl_->indicator, icon->c_str(), tray.tooltip.c_str());
  app_indicator_set_title(impl_->indicator, tray.tooltip.c_str());
  impl_->set_entries(tray.menu);
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Status GtkTray::set_menu(const std::vector<MenuItem>& menu) {
  if (impl_->indicator == nullptr) return fail(tray_error(kTrayMissing, "未找到系统托盘图标"));
  impl_->set_entries(menu);
  return {};
}

}  // namespace tw::framework::gtk
