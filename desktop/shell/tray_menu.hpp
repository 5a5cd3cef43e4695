#pragma once
// The tray icon, its menu with the dictation history, and the menu's actions.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/shell/shell_state.hpp"
#include "desktop/shell/windows.hpp"
#include "desktop/voice/voice.hpp"

namespace tw::shell {

inline constexpr const char* kTrayId = "main";
inline constexpr std::size_t kTrayHistoryLimit = 8;
inline constexpr std::size_t kTrayTitleChars = 32;
inline constexpr std::string_view kCopyHistoryPrefix = "copy_dictation_history_";

// The tray image: a 512 x 512 PNG with an alpha channel, shown in its own colours.
std::string_view tray_icon_png();

// White space runs become one space, then the first 32 characters, with "…" when cut.
std::string make_tray_history_title(std::string_view text);
// Trimmed members, the title from the text when empty; nothing when the text is blank.
std::optional<TrayHistoryItem> normalize_tray_history_item(const TrayHistoryItem& item);
// An object with `id`, `title` and `text`, or an array of those three strings.
Result<TrayHistoryItem> tray_history_item_from_json(const Json& value);

std::vector<framework::MenuItem> build_tray_menu(const framework::AppContext& context,
                                                 const std::vector<TrayHistoryItem>& history);

Status configure_tray(const framework::AppHandle& app);
Status refresh_tray_menu(const framework::AppHandle& app, const std::vector<TrayHistoryItem>& history);
// Keeps the first 8 items that normalise, stores them, then shows them in the menu.
Status sync_tray_dictation_history(const framework::AppHandle& app, RuntimeDictationHistory& history,
                                   const std::vector<TrayHistoryItem>& items);
// The voice input's refresh after it saved a dictation: entries whose text is blank are dropped and
// not replaced, a poisoned history keeps its list and the menu is rebuilt all the same; a failure
// only reaches the standard error stream.
void sync_native_tray_history(const framework::AppHandle& app, const std::vector<voice::DictationTrayEntry>& entries);

// The two menu actions whose work lives beside the shell's windows; an empty one does nothing.
struct TrayMenuActions {
  std::function<void(const framework::AppHandle&)> check_updates;
  // Receives the whole item id.
  std::function<void(const framework::AppHandle&, const std::string&)> copy_dictation_history;
};

void on_tray_menu_event(const framework::AppHandle& app, const WindowServices& services,
                        const TrayMenuActions& actions, const std::string& id);

}  // namespace tw::shell
