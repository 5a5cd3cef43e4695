#pragma once
// The four built-in windows: showing, hiding and placing them, the events to `hub`, the error
// bubble and the result window with the payload it last showed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/framework/framework.hpp"
#include "desktop/platform/desktop_input.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/shell/shell_state.hpp"

namespace tw::shell {

// What the window operations need beside the application: the programs that ask the system where
// the front window is, the clock the delayed hub events sleep on (it outlives their threads), and
// the reader of the application in front (none without a display session).
struct WindowServices {
  std::shared_ptr<platform::ProgramRunner> programs;
  const Clock* clock = &system_clock();
  std::shared_ptr<platform::FrontApplication> front{};
};

// One monitor's work area in logical units.
struct ScreenWorkArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ScreenWorkArea&) const = default;
};

inline constexpr double kMainWidth = 280;
inline constexpr double kMainTopOffset = 60;
inline constexpr double kResultWidth = 520;
inline constexpr double kResultTopOffset = 76;
inline constexpr double kToastWidth = 460;
inline constexpr double kToastHeight = 86;
inline constexpr double kToastTopOffset = 42;
inline constexpr double kToastLowestTopOffset = 408;
inline constexpr double kToastBottomMargin = 12;
inline constexpr std::size_t kBubbleMessageChars = 500;
inline constexpr std::size_t kResultReasonChars = 500;

OrderedJson to_json(const ResultWindowPayload& payload);

// The osascript answer "x,y" as a point; nothing for anything else.
std::optional<framework::Position> parse_front_window_centre(std::string_view output);
// The work area that holds `point` (the first, bounds inclusive), else the one whose centre is
// nearest; nothing when there are no areas.
std::optional<ScreenWorkArea> work_area_for_point(const std::vector<ScreenWorkArea>& areas, framework::Position point);

Result<ScreenWorkArea> preferred_window_work_area(const framework::AppHandle& app, const WindowServices& services);
Status position_top_center_window(const std::string& label, const framework::AppHandle& app,
                                  const WindowServices& services, double width, double top_offset);
Status position_toast_window(const framework::AppHandle& app, const WindowServices& services);

// Shows and raises a window; `main` is placed first and never takes the focus.
Status present_window(const framework::AppHandle& app, const WindowServices& services, const std::string& label,
                      bool always_on_top);
// Shows `hub` and asks its page to switch to `view`; failures are passed over.
void present_hub_view(const framework::AppHandle& app, const WindowServices& services, const std::string& view);
// Emits `event` with `payload` as a JSON string to `hub` 120 ms later, from a thread of its own.
void emit_hub_event(const framework::AppHandle& app, const WindowServices& services, const std::string& event,
                    const std::string& payload);

// The floating bar for the front application; the resolved target application name.
Result<std::string> show_main_window(const framework::AppHandle& app, const WindowServices& services);

Status hide_hub_window(const framework::AppHandle& app);
Status hide_main_window(const framework::AppHandle& app);
Status hide_toast_window(const framework::AppHandle& app);
Status hide_result_window(const framework::AppHandle& app);

Status show_error_bubble(const framework::AppHandle& app, const WindowServices& services, std::string_view message);
Status show_result_window_core(const framework::AppHandle& app, const WindowServices& services, RuntimeResult& result,
                               std::string_view text, std::string_view reason, bool requires_accessibility);
Result<std::optional<ResultWindowPayload>> get_last_result_window_payload(RuntimeResult& result);

}  // namespace tw::shell
