#pragma once
// Reading a tray's menu as a panel does: the replies of the dbusmenu and StatusNotifierItem calls
// turned into plain values that tests compare.

#include <optional>
#include <string>
#include <vector>

struct _GVariant;

namespace tw::testing {

// One entry of an exported menu as a panel draws it: the label, " [disabled]", each shortcut as
// " [Control+q]", " >" for a submenu, " [hidden]"; "---" for a separator.
struct MenuEntry {
  int id = 0;
  std::string line;
  std::vector<MenuEntry> children;
};

// The menu in a reply to com.canonical.dbusmenu.GetLayout.
MenuEntry menu_of_layout_reply(_GVariant* reply);

// The menu under `root`, an entry a line, indented two spaces a level.
std::string render_menu(const MenuEntry& root);

// The id of the first entry drawn as `line`, depth first.
std::optional<int> menu_id_of(const MenuEntry& root, const std::string& line);

// The value in a reply to org.freedesktop.DBus.Properties.Get: a string or object path as it is,
// any other value as its type in brackets.
std::string property_text(_GVariant* reply);

}  // namespace tw::testing
