/*
 * Places, shows and hides windows by label through the framework backend, and hands them content
 * as events or script. Placement starts from preferred_window_work_area, which tries the front
 * window's centre, then the pointer, then the first monitor, and answers in logical units. Where a
 * window is placed, that happens before it is shown, so a failed placement leaves a hidden window
 * hidden. The error bubble's position depends on whether the result window is visible. The last
 * result payload is kept behind a lock in RuntimeResult, so it can be read again after the event
 * has gone.
 */
#include "desktop/shell/windows.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "common/text.hpp"
#include "desktop/shell/process_helpers.hpp"

namespace tw::shell {

using framework::AppHandle;
using framework::Position;

namespace {

constexpr std::chrono::milliseconds kHubEventDelay{120};
// Placement waits for the script to answer, so this bounds how long showing a window can be held
// up by it.
constexpr std::chrono::seconds kFrontWindowScriptLimit{10};

// The centre of the front application's first window, in the logical units of the work areas.
constexpr const char* kFrontWindowCentreScript = R"(tell application "System Events"
  set frontProcesses to (application processes whose frontmost is true)
  if (count of frontProcesses) is 0 then return ""
  set frontProcess to item 1 of frontProcesses
  if (count of windows of frontProcess) is 0 then return ""
  set {windowX, windowY} to position of window 1 of frontProcess
  set {windowWidth, windowHeight} to size of window 1 of frontProcess
  return ((windowX + windowWidth / 2) as text) & "," & ((windowY + windowHeight / 2) as text)
end tell)";

std::string with_error(std::string_view prefix, const Error& e) { return std::string(prefix) + e.text; }

// Converts physical pixels to logical units. At scale 2 a work area at (0, 50) of 2880 x 1750
// becomes (0, 25) of 1440 x 875. A scale of zero or below counts as 1, which avoids dividing by
// zero.
ScreenWorkArea work_area_of(const framework::Monitor& m) {
  const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
  return {m.work_area.position.x / scale, m.work_area.position.y / scale, m.work_area.size.width / scale,
          m.work_area.size.height / scale};
}

std::optional<double> parse_decimal(std::string_view text) {
  text = text::trim(text);
  // from_chars does not accept a leading plus sign, so it is dropped here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "1 2" stops at the space and is refused rather than read as 1.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Every failure here gives nothing instead of an error, because the caller can still fall back to
// the pointer or the first monitor.
std::optional<Position> front_window_centre(const WindowServices& services) {
  if (!services.programs) return std::nullopt;
  platform::ProgramRequest request;
  request.program = "osascript";
  request.args = {"-e", kFrontWindowCentreScript};
  request.time_limit = kFrontWindowScriptLimit;
  auto run = services.programs->run(request);
  if (!run || run->timed_out || !run->status.success()) return std::nullopt;
  // When there is no front application or window the script answers with an empty string, which
  // has no comma and so also parses to nothing.
  return parse_front_window_centre(text::sanitize_utf8(run->out));
}

// The monitor whose frame holds the pointer, as the framework's frames give it.
std::optional<ScreenWorkArea> work_area_under_cursor(const AppHandle& app,
                                                     const std::vector<framework::Monitor>& monitors) {
  auto cursor = app.backend().cursor_position();
  if (!cursor) return std::nullopt;
  for (const auto& m : monitors) {
    const auto& f = m.frame;
    // The right and bottom edges are excluded, so a pointer at x 1920 belongs to the monitor that
    // starts there and not to the one that ends there.
    if (cursor->x >= f.position.x && cursor->x < f.position.x + f.size.width && cursor->y >= f.position.y &&
        cursor->y < f.position.y + f.size.height) {
      return work_area_of(m);
    }
  }
  return std::nullopt;
}

Status place_top_center(const std::string& label, const AppHandle& app, const WindowServices& services, double width,
                        double top_offset, std::string_view move_failure) {
  auto area = preferred_window_work_area(app, services);
  if (!area) return fail(area.error());
  // Centres the window across the work area and measures the offset from its top. A width of 280
  // in an area at (0, 25) that is 1920 wide gives x 820, and an offset of 60 gives y 85.
  const Position p{area->x + (area->width - width) * 0.5, area->y + top_offset};
  if (auto r = app.backend().set_position(label, p); !r) return fail(with_error(move_failure, r.error()));
  return {};
}

// For windows that are only cleared out of the way: a missing window or a failed hide must not
// stop the operation that follows. The public hide functions use hide_window instead, which
// reports both.
void hide_if_present(const AppHandle& app, const std::string& label) {
  auto& b = app.backend();
  if (b.has_window(label)) (void)b.hide_window(label);
}

Status hide_window(const AppHandle& app, const std::string& label, std::string_view missing, std::string_view failed) {
  auto& b = app.backend();
  if (!b.has_window(label)) return fail(missing);
  if (auto r = b.hide_window(label); !r) return fail(with_error(failed, r.error()));
  return {};
}

// Our own name as the front application: the floating bar stays away from our own windows.
bool is_own_application(std::string_view name) {
  // normalize_target_app_name gives an empty string for our own name, but a blank name ends up
  // empty as well. The first test keeps an unknown front application from being taken for ours.
  return !text::trim(name).empty() && normalize_target_app_name(name).empty();
}

}  // namespace

// The ordered type keeps the members in the order they are added, so the script, the event and the
// command's reply have the same text.
OrderedJson to_json(const ResultWindowPayload& payload) {
  OrderedJson j = OrderedJson::object();
  j["text"] = payload.text;
  j["reason"] = payload.reason;
  j["requiresAccessibility"] = payload.requires_accessibility;
  return j;
}

std::optional<Position> parse_front_window_centre(std::string_view output) {
  output = text::trim(output);
  // Splits at the first comma only. With "1,2,3" the second part is "2,3", which parse_decimal
  // refuses, so extra fields make the whole answer invalid.
  const auto comma = output.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto x = parse_decimal(output.substr(0, comma));
  auto y = parse_decimal(output.substr(comma + 1));
  if (!x || !y) return std::nullopt;
  return Position{*x, *y};
}

std::optional<ScreenWorkArea> work_area_for_point(const std::vector<ScreenWorkArea>& areas, Position point) {
  for (const auto& a : areas) {
    // Both bounds are inclusive, so a point on an edge shared by two areas goes to the one listed
    // first.
    if (a.x <= point.x && point.x <= a.x + a.width && a.y <= point.y && point.y <= a.y + a.height) return a;
  }
  // Reached when the point lies in no area, as with a window dragged partly off the screen.
  // Squared distances are enough, since only their order matters.
  std::optional<ScreenWorkArea> nearest;
  double best = 0;
  for (const auto& a : areas) {
    const double dx = a.x + a.width * 0.5 - point.x;
    const double dy = a.y + a.height * 0.5 - point.y;
    const double d = dx * dx + dy * dy;
    // The total order of doubles: a NaN distance never wins, and a tie keeps the earlier area.
    if (!nearest || (std::isnan(best) && !std::isnan(d)) || d < best) {
      nearest = a;
      best = d;
    }
  }
  return nearest;
}

Result<ScreenWorkArea> preferred_window_work_area(const AppHandle& app, const WindowServices& services) {
  auto monitors = app.backend().monitors();
  if (!monitors) return fail(with_error("读取屏幕信息失败：", monitors.error()));
  std::vector<ScreenWorkArea> areas;
  areas.reserve(monitors->size());
  for (const auto& m : *monitors) areas.push_back(work_area_of(m));

  // The script is run only when there is an area to match its answer against.
  if (!areas.empty()) {
    if (auto point = front_window_centre(services)) {
      if (auto area = work_area_for_point(areas, *point)) return *area;
    }
  }
  // This takes the monitors and not the converted areas, because the pointer is compared with the
  // unscaled frames. An empty list finds nothing here and ends in the error below.
  if (auto area = work_area_under_cursor(app, *monitors)) return *area;
  // The framework names no primary monitor apart from its list, whose first entry is the primary.
  if (areas.empty()) return fail("没有可用屏幕");
  return areas.front();
}

Status position_top_center_window(const std::string& label, const AppHandle& app, const WindowServices& services,
                                  double width, double top_offset) {
  return place_top_center(label, app, services, width, top_offset, "定位窗口失败：");
}

Status position_toast_window(const AppHandle& app, const WindowServices& services) {
  auto area = preferred_window_work_area(app, services);
  if (!area) return fail(area.error());
  auto& b = app.backend();
  // The usual offset stays in force when the result window is missing, hidden, or its visibility
  // cannot be read.
  double top = kToastTopOffset;
  if (b.has_window("result")) {
    // The result window ends 396 below the top: the bubble goes under it, near the bottom.
    if (auto visible = b.is_visible("result"); visible && *visible) {
      // Starts from the bottom of the work area and then clamps. A height of 1055 gives 1055 - 86
      // - 12 = 957, capped to 408; 400 gives 302, used as it is; 100 gives 2, raised to 42.
      top = std::min(std::max(area->height - kToastHeight - kToastBottomMargin, kToastTopOffset), kToastLowestTopOffset);
    }
  }
  const Position p{area->x + (area->width - kToastWidth) * 0.5, area->y + top};
  if (auto r = b.set_position("toast", p); !r) return fail(with_error("定位错误提示失败：", r.error()));
  return {};
}

Status present_window(const AppHandle& app, const WindowServices& services, const std::string& label,
                      bool always_on_top) {
  auto& b = app.backend();
  if (!b.has_window(label)) return fail("未找到窗口：" + label);
  // Set on each call in both directions, so a window raised earlier drops back when it is
  // presented with false.
  if (auto r = b.set_always_on_top(label, always_on_top); !r) return fail(with_error("设置窗口置顶失败：", r.error()));
  const bool floating_bar = label == "main";
  if (floating_bar) {
    // Placed while still hidden, so the bar does not appear in its old place first, and an error
    // here returns before it is shown.
    if (auto r = position_top_center_window(label, app, services, kMainWidth, kMainTopOffset); !r) return r;
  }
  if (auto r = b.show_window(label); !r) return fail(with_error("显示窗口失败：", r.error()));
  // The floating bar must leave the keyboard focus in the application the user dictates into.
  if (!floating_bar) {
    if (auto r = b.focus_window(label); !r) return fail(with_error("聚焦窗口失败：", r.error()));
  }
  return {};
}

void present_hub_view(const AppHandle& app, const WindowServices& services, const std::string& view) {
  (void)present_window(app, services, "hub", false);
  emit_hub_event(app, services, "hub-switch-view", view);
}

void emit_hub_event(const AppHandle& app, const WindowServices& services, const std::string& event,
                    const std::string& payload) {
  // The delay lets a `hub` that was just shown attach its listeners first.
  app.spawn([app, clock = services.clock, event, payload] {
    // This runs after the caller has returned, so the handle, event and payload are copies. The
    // clock is captured as a plain pointer and must still exist when the thread wakes.
    clock->sleep_for(kHubEventDelay);
    (void)app.emit_to("hub", event, Json(payload));
  });
}

Result<std::string> show_main_window(const AppHandle& app, const WindowServices& services) {
  // If the front application cannot be read the name stays empty. The bar is then still shown, and
  // the returned target is empty.
  std::string front;
  if (auto name = get_frontmost_app(services.front.get())) front = *name;
  const std::string target = normalize_target_app_name(front);
  const bool may_show = !is_own_application(front);
  // The bar and the result window take turns on the screen; show_result_window_core hides `main`
  // in the same way.
  hide_if_present(app, "result");
  if (may_show) {
    if (auto r = present_window(app, services, "main", true); !r) return fail(r.error());
  } else {
    // With one of our own windows in front, a bar left from an earlier call is taken down too. The
    // call still succeeds, with an empty target.
    hide_if_present(app, "main");
  }
  return target;
}

Status hide_hub_window(const AppHandle& app) { return hide_window(app, "hub", "未找到 Hub 窗口", "隐藏 Hub 失败："); }
Status hide_main_window(const AppHandle& app) { return hide_window(app, "main", "未找到主窗口", "隐藏悬浮窗失败："); }
Status hide_toast_window(const AppHandle& app) {
  return hide_window(app, "toast", "未找到错误提示窗口", "隐藏错误提示失败：");
}
Status hide_result_window(const AppHandle& app) {
  return hide_window(app, "result", "未找到结果窗口", "隐藏结果窗口失败：");
}

Status show_error_bubble(const AppHandle& app, const WindowServices& services, std::string_view message) {
  auto& b = app.backend();
  if (!b.has_window("toast")) return fail("未找到错误提示窗口");
  // Placed before it is shown, and again on each call, since the result window may have come or
  // gone since the last bubble.
  if (auto r = position_toast_window(app, services); !r) return r;
  if (auto r = b.set_always_on_top("toast", true); !r) return fail(with_error("设置错误提示置顶失败：", r.error()));
  if (auto r = b.show_window("toast"); !r) return fail(with_error("显示错误提示失败：", r.error()));
  // The limit counts characters and not bytes, so a multi-byte character is not cut in half.
  const Json payload{{"message", std::string(text::take_chars(message, kBubbleMessageChars))}};
  if (auto r = app.emit("toast-message", payload); !r) return fail(with_error("发送错误提示失败：", r.error()));
  return {};
}

Status show_result_window_core(const AppHandle& app, const WindowServices& services, RuntimeResult& result,
                               std::string_view text, std::string_view reason, bool requires_accessibility) {
  const std::string_view trimmed = text::trim(text);
  // Checked before any window is touched: blank text leaves the floating bar as it was.
  if (trimmed.empty()) return fail("没有可展示的转写结果");
  hide_if_present(app, "main");
  auto& b = app.backend();
  if (!b.has_window("result")) return fail("未找到结果窗口");
  if (auto r = place_top_center("result", app, services, kResultWidth, kResultTopOffset, "定位结果窗口失败："); !r) {
    return r;
  }
  if (auto r = b.set_always_on_top("result", true); !r) return fail(with_error("设置结果窗口置顶失败：", r.error()));
  // Must come before the bubble is moved below, because position_toast_window asks whether this
  // window is visible.
  if (auto r = b.show_window("result"); !r) return fail(with_error("显示结果窗口失败：", r.error()));
  if (auto r = b.focus_window("result"); !r) return fail(with_error("聚焦结果窗口失败：", r.error()));
  if (b.has_window("toast")) {
    // A bubble already up moves below the result window, which is now visible.
    if (auto visible = b.is_visible("toast"); visible && *visible) {
      if (auto r = position_toast_window(app, services); !r) return r;
    }
  }

  ResultWindowPayload payload{std::string(trimmed), std::string(text::take_chars(reason, kResultReasonChars)),
                              requires_accessibility};
  {
    // The scope releases the lock before encoding and emitting, so neither runs while it is held.
    // The payload is stored first, so a page that misses the event can still ask for it.
    auto lock = result.last.lock();
    if (!lock) return fail("保存结果窗口内容失败：状态锁已损坏");
    **lock = payload;
  }
  const OrderedJson json = to_json(payload);
  std::string encoded;
  try {
    // The encoder reports failure by throwing; it is turned into a Status here so that no
    // exception leaves this function.
    encoded = json.dump();
  } catch (const std::exception& e) {
    return fail(std::string("编码结果内容失败：") + e.what());
  }
  // The payload reaches the page as a JSON literal, never spliced in as script text.
  (void)b.evaluate_script("result", "if (window.__TarvikRenderResult) window.__TarvikRenderResult(" + encoded + ");");
  if (auto r = app.emit("result-message", json); !r) return fail(with_error("发送结果内容失败：", r.error()));
  return {};
}

// Returns a copy made under the lock. An empty optional means no result has been stored yet, which
// is a success and distinct from the lock error.
Result<std::optional<ResultWindowPayload>> get_last_result_window_payload(RuntimeResult& result) {
  auto lock = result.last.lock();
  if (!lock) return fail("读取结果窗口内容失败：状态锁已损坏");
  return **lock;
}

}  // namespace tw::shell
