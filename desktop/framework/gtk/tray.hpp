#pragma once
// The tray icon and its menu on Ayatana AppIndicator (the StatusNotifierItem and dbusmenu
// interfaces on the session bus). Used on the GTK main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "desktop/framework/framework.hpp"

namespace tw::framework::gtk {

// Codes of the tray's failures.
inline constexpr std::string_view kTrayIdMissing = "TRAY_ID_MISSING";
inline constexpr std::string_view kTrayIdChanged = "TRAY_ID_CHANGED";
inline constexpr std::string_view kTrayIdInvalid = "TRAY_ID_INVALID";
inline constexpr std::string_view kTrayIconInvalid = "TRAY_ICON_INVALID";
inline constexpr std::string_view kTrayIconUnwritable = "TRAY_ICON_UNWRITABLE";
inline constexpr std::string_view kTrayMissing = "TRAY_MISSING";

class GtkTray {
 public:
  // `on_menu` receives the id of an activated item, on the main thread.
  // The icon is written as a PNG file into a private folder (mode 0700) made under `icon_parent`,
  // since the indicator hands hosts an icon theme path and a name, never pixels; the folder goes
  // with the tray. Without a parent, the user's runtime folder is used.
  explicit GtkTray(std::function<void(const std::string& menu_id)> on_menu);
  GtkTray(std::function<void(const std::string& menu_id)> on_menu, std::filesystem::path icon_parent);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  // Creates the indicator (or replaces its icon, tooltip and menu). The id stays the one of the
  // first call: it names the indicator's objects on the session bus, so it holds only ASCII
  // letters, digits and "_".
  Status set(const TrayConfig& tray);
  // Replaces the whole menu; on a failure the previous menu stays.
  Status set_menu(const std::vector<MenuItem>& menu);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::framework::gtk
