/*
 * Turns the GVariant replies of a tray's D-Bus calls into plain values. For a menu,
 * menu_of_layout_reply picks the layout out of the reply and entry_of copies it recursively into
 * MenuEntry values, which render_menu and menu_id_of then walk without touching GLib.
 * property_text handles single property replies on its own. Replies stay the caller's; references
 * obtained here are held in VariantPtr.
 */
#include "tests/support/dbus_menu.hpp"

#include <glib.h>

#include <memory>
#include <sstream>

namespace tw::testing {

namespace {

struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// A dbusmenu label marks its mnemonic with "_" and writes a shown underscore as "__".
std::string shown_label(const std::string& label) {
  // "_Save__as" becomes "Save_as"; a lone underscore, even a trailing one, is dropped.
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      out.push_back(label[i]);
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      out.push_back('_');
      ++i;
    }
  }
  return out;
}

MenuEntry entry_of(GVariant* layout) {
  MenuEntry e;
  GVariant* props = nullptr;
  GVariant* kids = nullptr;
  gint32 id = 0;
  // Each "@" yields a new reference, so the two owners below must take them; props and kids stay
  // valid until this call returns.
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &kids);
  const VariantPtr props_owner(props);
  const VariantPtr kids_owner(kids);
  e.id = id;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    VariantPtr v(g_variant_lookup_value(props, key, G_VARIANT_TYPE_STRING));
    if (!v) return std::nullopt;
    return std::string(g_variant_get_string(v.get(), nullptr));
  };
  if (text_of("type") == "separator") {
    e.line = "---";
  } else {
    e.line = shown_label(text_of("label").value_or(""));
    // A property that is absent or of another type looks up as null, so an entry counts as
    // enabled, and below as visible, unless told otherwise.
    VariantPtr enabled(g_variant_lookup_value(props, "enabled", G_VARIANT_TYPE_BOOLEAN));
    if (enabled && !g_variant_get_boolean(enabled.get())) e.line += " [disabled]";
    // Each key combination an array of its modifiers and its key.
    VariantPtr shortcut(g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas")));
    if (shortcut) {
      const gsize count = g_variant_n_children(shortcut.get());
      for (gsize i = 0; i < count; ++i) {
        VariantPtr combination(g_variant_get_child_value(shortcut.get(), i));
        gsize keys = 0;
        // Only the array is newly allocated; its strings belong to combination, hence g_free and
        // not g_strfreev. [["Control", "q"]] adds " [Control+q]".
        const gchar** names = g_variant_get_strv(combination.get(), &keys);
        std::string text;
        for (gsize k = 0; k < keys; ++k) text += (k == 0 ? "" : "+") + std::string(names[k]);
        g_free(names);
        e.line += " [" + text + "]";
      }
    }
    if (text_of("children-display") == "submenu") e.line += " >";
  }
  VariantPtr visible(g_variant_lookup_value(props, "visible", G_VARIANT_TYPE_BOOLEAN));
  if (visible && !g_variant_get_boolean(visible.get())) e.line += " [hidden]";
  const gsize n = g_variant_n_children(kids);
  for (gsize i = 0; i < n; ++i) {
    // Children of an "av" come out still boxed, so each needs a second unwrapping before it is a
    // layout.
    VariantPtr boxed(g_variant_get_child_value(kids, i));
    VariantPtr child(g_variant_get_variant(boxed.get()));
    e.children.push_back(entry_of(child.get()));
  }
  return e;
}

void render_into(const MenuEntry& e, int depth, std::ostringstream& out) {
  // The root's own line is never drawn; its children start at no indent.
  for (const auto& c : e.children) {
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << c.line << "\n";
    render_into(c, depth + 1, out);
  }
}

}  // namespace

MenuEntry menu_of_layout_reply(GVariant* reply) {
  if (reply == nullptr) return {};
  // Child 0 is the layout's revision number, child 1 the root entry.
  VariantPtr root(g_variant_get_child_value(reply, 1));
  return entry_of(root.get());
}

std::string render_menu(const MenuEntry& root) {
  std::ostringstream out;
  render_into(root, 0, out);
  return out.str();
}

std::optional<int> menu_id_of(const MenuEntry& root, const std::string& line) {
  for (const auto& c : root.children) {
    // The whole line must match, suffixes such as " [disabled]" included.
    if (c.line == line) return c.id;
    if (auto inner = menu_id_of(c, line)) return inner;
  }
  return std::nullopt;
}

std::string property_text(GVariant* reply) {
  if (reply == nullptr) return {};
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  const VariantPtr value(boxed);
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(value.get(), nullptr);
  }
  // A boolean, for example, gives "(b)".
  return "(" + std::string(g_variant_get_type_string(value.get())) + ")";
}

}  // namespace tw::testing
