/*
 * Builds the tray menu from dictation history and maps a click on a menu item to a hub view, an
 * event, an injected action or the end of the application. Incoming history is trimmed and titled
 * first, then stored in the shared history state and handed to the backend as a whole new menu.
 * Copy items carry a position rather than an entry id, so the stored list and the menu have to
 * keep the same order. The tray must have been configured successfully before any refresh, because
 * a refresh fails until the created flag is set.
 */
#include "desktop/shell/tray_menu.hpp"

#include <cstdio>

#include "common/text.hpp"

namespace tw::shell {

using framework::AppHandle;
using framework::MenuItem;

namespace {

// One code point of valid UTF-8 at the front of `s` and its length; an ill-formed unit counts as
// one non-space character of length 1.
std::pair<char32_t, std::size_t> front_code_point(std::string_view s) {
  // Reads the first byte unconditionally, so `s` must not be empty; the caller's loop condition
  // guarantees that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  // The high bits of the lead byte give the length: 0xE8 >> 4 is 0xE, hence 3 bytes. A
  // continuation byte such as 0xAF matches no pattern and gives 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // Returning length 1 rather than 0 keeps the caller's loop advancing over a stray or truncated
  // byte.
  if (len == 0 || len > s.size() || !text::is_valid_utf8(s.substr(0, len))) return {U'\uFFFD', 1};
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // Each continuation byte adds six bits. For E8 AF AD the value goes 0x8, 0x22F, 0x8BED.
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {cp, len};
}

// A space is written only when another visible character follows, which is how trailing white
// space disappears without a second pass.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool pending_space = false;
  while (!s.empty()) {
    auto [cp, len] = front_code_point(s);
    if (text::is_white_space(cp)) {
      // While nothing has been written yet the flag stays false, so leading white space leaves no
      // space behind.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      // Copies the original bytes, not the decoded value, so an ill-formed byte passes through
      // unchanged.
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  return out;
}

MenuItem item(std::string id, std::string label, bool enabled = true, std::string accelerator = {}) {
  MenuItem m;
  m.id = std::move(id);
  m.text = std::move(label);
  m.enabled = enabled;
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.separator = true;
  return m;
}

MenuItem submenu(std::string id, std::string label, std::vector<MenuItem> children) {
  MenuItem m = item(std::move(id), std::move(label));
  m.children = std::move(children);
  return m;
}

// `value` must already be an object. A member that is present but null is reported as a wrong
// type, not as missing.
Result<std::string> string_member(const Json& value, const char* name) {
  auto it = value.find(name);
  if (it == value.end()) return fail(std::string("missing field `") + name + "`");
  if (!it->is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
  return it->get<std::string>();
}

}  // namespace

std::string make_tray_history_title(std::string_view text) {
  // Collapsing comes before counting, so a run of ten spaces costs one character of the limit.
  const std::string joined = collapse_white_space(text);
  std::string title(text::take_chars(joined, kTrayTitleChars));
  // Exactly 32 characters stay as they are; 33 become 32 plus the ellipsis. Running the rule on
  // such a 33-character result cuts the ellipsis and puts it back, so repeated use changes
  // nothing.
  if (text::char_count(joined) > kTrayTitleChars) title += "…";
  return title;
}

std::optional<TrayHistoryItem> normalize_tray_history_item(const TrayHistoryItem& entry) {
  // Only a blank text rejects the entry; an empty id or title does not.
  const std::string_view body = text::trim(entry.text);
  if (body.empty()) return std::nullopt;
  const std::string_view title = text::trim(entry.title);
  // The title has its inner white space collapsed while the text keeps it: a text of "  a   b "
  // with a blank title gives title "a b" and text "a   b".
  return TrayHistoryItem{std::string(text::trim(entry.id)), make_tray_history_title(title.empty() ? body : title),
                         std::string(body)};
}

// Checks shape and types only. Nothing is trimmed, and blank strings are accepted; dropping those
// is left to normalisation.
Result<TrayHistoryItem> tray_history_item_from_json(const Json& value) {
  if (value.is_array()) {
    if (value.size() != 3) return fail("invalid length " + std::to_string(value.size()) + ", expected 3 strings");
    for (const auto& v : value) {
      if (!v.is_string()) return fail("invalid type: expected a string");
    }
    // The array form is positional: id, title, text.
    return TrayHistoryItem{value[0].get<std::string>(), value[1].get<std::string>(), value[2].get<std::string>()};
  }
  if (!value.is_object()) return fail("invalid type: expected an object or an array of 3 strings");
  // Members are checked in the order id, title, text, and the first failure is the one reported.
  // Further members of the object are ignored.
  auto id = string_member(value, "id");
  if (!id) return fail(id.error());
  auto title = string_member(value, "title");
  if (!title) return fail(title.error());
  auto body = string_member(value, "text");
  if (!body) return fail(body.error());
  return TrayHistoryItem{std::move(*id), std::move(*title), std::move(*body)};
}

std::vector<MenuItem> build_tray_menu(const framework::AppContext& context, const std::vector<TrayHistoryItem>& history) {
  std::vector<MenuItem> entries;
  for (std::size_t i = 0; i < history.size() && i < kTrayHistoryLimit; ++i) {
    // The suffix is the index in `history`, so the third entry is "copy_dictation_history_2"
    // whatever its own id is.
    entries.push_back(item(std::string(kCopyHistoryPrefix) + std::to_string(i), make_tray_history_title(history[i].title)));
  }
  // The placeholder keeps the submenu from being empty. It is disabled, and its id lacks the copy
  // prefix, so it can't be taken for an entry.
  if (entries.empty()) entries.push_back(item("dictation_history_empty", "暂无口述历史记录", false));

  std::vector<MenuItem> microphones{item("microphone_default", "系统默认麦克风"), separator(),
                                    item("microphone_settings", "打开麦克风设置"),
                                    item("microphone_refresh", "刷新麦克风列表")};
  return {
      item("open_voice_polish", "语音转文字润色"),
      item("open_text_polish", "润色"),
      submenu("dictation_history_menu", "口述历史记录", std::move(entries)),
      separator(),
      item("open_settings", "设置...", true, "Cmd+,"),
      submenu("microphone_menu", "选择麦克风", std::move(microphones)),
      separator(),
      item("version", "版本 " + context.version, false),
      item("check_updates", "检查更新..."),
      item("quit", "退出 Tidewell", true, "Cmd+Q"),
  };
}

Status configure_tray(const AppHandle& app) {
  framework::TrayConfig tray;
  tray.id = kTrayId;
  tray.tooltip = "Tidewell";
  tray.icon_png = std::string(tray_icon_png());
  // The menu starts with the placeholder; entries appear with the first sync.
  tray.menu = build_tray_menu(app.context(), {});
  if (auto r = app.backend().set_tray(tray); !r) return r;
  // Set only after the backend accepted the tray, since refreshes take this flag as proof that
  // there is a tray to update.
  if (auto* history = app.try_state<RuntimeDictationHistory>()) history->tray_created = true;
  return {};
}

Status refresh_tray_menu(const AppHandle& app, const std::vector<TrayHistoryItem>& history) {
  const auto* state = app.try_state<RuntimeDictationHistory>();
  // An unmanaged history state and a tray not yet created give the same error.
  if (state == nullptr || !state->tray_created) return fail("未找到系统托盘图标");
  auto menu = build_tray_menu(app.context(), history);
  if (auto r = app.backend().set_tray_menu(menu); !r) return fail("设置托盘菜单失败：" + r.error().text);
  return {};
}

Status sync_tray_dictation_history(const AppHandle& app, RuntimeDictationHistory& history,
                                   const std::vector<TrayHistoryItem>& items) {
  std::vector<TrayHistoryItem> kept;
  for (const auto& i : items) {
    // The limit counts kept items, not items read, so a blank one is replaced by a later usable
    // one: one blank followed by ten good items still yields eight.
    if (kept.size() == kTrayHistoryLimit) break;
    if (auto n = normalize_tray_history_item(i)) kept.push_back(std::move(*n));
  }
  {
    // The lock is held only for the copy and released before the backend is called. If it can't be
    // taken, the function returns with the menu untouched; if the refresh fails later, the new
    // list is already stored.
    auto lock = history.items.lock();
    if (!lock) return fail("同步托盘口述历史失败：状态锁已损坏");
    **lock = kept;
  }
  return refresh_tray_menu(app, kept);
}

void sync_native_tray_history(const AppHandle& app, const std::vector<voice::DictationTrayEntry>& entries) {
  // No limit is applied here: the stored list takes every usable entry, and the menu builder shows
  // the first eight.
  std::vector<TrayHistoryItem> kept;
  for (const auto& e : entries) {
    if (auto n = normalize_tray_history_item({e.id, make_tray_history_title(e.text), e.text})) kept.push_back(std::move(*n));
  }
  if (auto* history = app.try_state<RuntimeDictationHistory>()) {
    if (auto lock = history->items.lock()) **lock = kept;
  }
  if (auto r = refresh_tray_menu(app, kept); !r) {
    std::fprintf(stderr, "刷新口述托盘历史失败：%s\n", std::string(text::take_chars(r.error().text, 500)).c_str());
  }
}

// Ids are compared exactly, case included, and an id that matches no branch is ignored.
void on_tray_menu_event(const AppHandle& app, const WindowServices& services, const TrayMenuActions& actions,
                        const std::string& id) {
  if (id == "quit") {
    app.exit(0);
  } else if (id == "open_settings") {
    present_hub_view(app, services, "settings");
  } else if (id == "check_updates") {
    if (actions.check_updates) actions.check_updates(app);
  } else if (id == "open_text_polish") {
    present_hub_view(app, services, "textPolish");
  } else if (id == "open_voice_polish") {
    present_hub_view(app, services, "voicePolish");
  } else if (id == "microphone_default" || id == "microphone_settings") {
    present_hub_view(app, services, "permission");
  } else if (id == "microphone_refresh") {
    present_hub_view(app, services, "permission");
    emit_hub_event(app, services, "hub-refresh-microphones", "");
  } else if (id.starts_with(kCopyHistoryPrefix)) {
    if (actions.copy_dictation_history) actions.copy_dictation_history(app, id);
  }
}

}  // namespace tw::shell
