// The small windows of a dictation as a user meets them, in the real `tidewell` under a private X
// server with openbox and xcompmgr: the floating bar's level dots move while the microphone hears
// speech; a recent dictation clicked in the tray (over D-Bus, as a panel clicks it) lands on the
// clipboard and the toast says so at its place; when polishing fails, the result window's own
// button copies the transcript, and its retry polishes the saved transcript again. Pictures go to
// the build folder's artefacts.
//
// One world serves every test of this file: starting tidewell with its windows is what takes time.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dictation/dictation_suite.hpp"

namespace tw::testing::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sidecar_service::testing::UpstreamAnswer;
using windows_app::Image;
using windows_app::pump_until;
using windows_app::Rect;
using windows_app::TopLevel;

// 100 ms of the microphone's format (48 kHz, two channels, 16 bits).
constexpr std::size_t kTenthOfASecond = 48000 * 2 * 2 / 10;

// The part of a picture inside `area` (root coordinates).
Image crop(const Image& shot, const Rect& area) {
  Image out;
  out.area = area;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      const int col = x - shot.area.x, row = y - shot.area.y;
      if (col < 0 || row < 0 || col >= shot.area.width || row >= shot.area.height) continue;
      out.pixels.push_back(shot.pixels[static_cast<std::size_t>(row * shot.area.width + col)]);
    }
  }
  return out;
}

// How many pixels of a picture differ from its corner: the windows are see-through outside their
// rounded card, so a window that drew nothing shows only the desktop under it.
std::size_t drawn_pixels(const Image& shot) {
  if (shot.pixels.empty()) return 0;
  const windows_app::Rgb corner = shot.pixels.front();
  return static_cast<std::size_t>(
      std::count_if(shot.pixels.begin(), shot.pixels.end(), [&](const auto& p) { return !(p == corner); }));
}

class SmallWindows : public DictationSuite {
 protected:

  void save(const Image& shot, const std::string& name) {
    const fs::path file = fs::path(TIDEWELL_ARTEFACT_DIR) / (name + ".png");
    EXPECT_TRUE(windows_app::save_png(shot, file)) << file;
  }

  std::optional<TopLevel> toast() {
    for (const auto& t : w().x().top_levels_of(w().app().pid())) {
      if (t.title == "Tidewell 提示") return t;
    }
    return std::nullopt;
  }

  std::string clipboard_text() {
    Targets c = w().field().clipboard();
    return c.contains("UTF8_STRING") ? c["UTF8_STRING"] : "<no text on the clipboard>";
  }

  // Starts a run with the dictation shortcut; the microphone hears the sentence at its own pace,
  // a tenth of a second at a time, and `each_tenth` runs after every tenth; a second press stops
  // the recording. The diagnostics' index where the run began.
  std::size_t dictate(const std::function<void()>& each_tenth) {
    // Presses of one mode closer than 800 ms are one press, also across runs.
    std::this_thread::sleep_until(last_press_ + 900ms);
    const std::size_t mark = w().diagnostics().size();
    EXPECT_OK(w().press("ctrl+p"));
    EXPECT_TRUE(w().wait_for_diagnostic("voice pipeline started mode=polish", mark, 20s).has_value())
        << "the shortcut started no run";
    EXPECT_TRUE(w().pulse().wait_for_recording(20s)) << "nobody records the microphone";
    const std::string& pcm = w().speech_pcm();
    for (std::size_t at = 0; at < pcm.size(); at += kTenthOfASecond) {
      EXPECT_OK(w().pulse().feed(std::string_view(pcm).substr(at, kTenthOfASecond)));
      if (each_tenth) each_tenth();
      (void)pump_until([] { return false; }, 60ms);
    }
    EXPECT_OK(w().press("ctrl+p"));
    last_press_ = std::chrono::steady_clock::now();
    EXPECT_TRUE(w().wait_for_diagnostic("voice recording stop requested dictate", mark, 10s).has_value())
        << "the second press did not stop the recording";
    return mark;
  }

  static std::chrono::steady_clock::time_point last_press_;
};

std::chrono::steady_clock::time_point SmallWindows::last_press_{};

TEST_F(SmallWindows, TheLevelDotsMoveWithTheSpeechAndTheTrayCopyShowsTheToast) {
  const std::string polished = "托盘里的这条口述可以再复制一次。";
  w().speech().answer(UpstreamAnswer::chat("托盘里的这条口述可以再复制一次"));
  w().text().answer(UpstreamAnswer::chat(polished));

  // The dots between the bar's two round buttons, photographed while the microphone hears speech.
  std::vector<Image> levels;
  const std::size_t mark = dictate([&] {
    const auto t = w().window("main");
    if (!t || !t->viewable) return;
    const Image shot = w().x().capture(t->client);
    if (floating_look(shot) != "recording") return;
    const int cx = t->client.x + t->client.width / 2, cy = t->client.y + t->client.height / 2;
    levels.push_back(crop(shot, Rect{cx - 30, cy - 14, 60, 28}));
  });
  ASSERT_GE(levels.size(), 3U) << "the bar was seldom seen recording";
  std::vector<Image> distinct;
  for (const auto& l : levels) {
    if (std::find(distinct.begin(), distinct.end(), l) == distinct.end()) distinct.push_back(l);
  }
  EXPECT_GE(distinct.size(), 2U) << "the level dots do not move with the speech (" << distinct.size() << " looks in "
                                 << levels.size() << " pictures)";
  if (distinct.size() >= 2) {
    save(distinct.front(), "floating-level-a");
    save(distinct.back(), "floating-level-b");
  }
  EXPECT_TRUE(pump_until([&] { return w().field().text() == polished; }, 30s))
      << "the field holds '" << w().field().text() << "'";
  ASSERT_TRUE(w().wait_for_diagnostic("voice pipeline completed", mark, 30s).has_value());

  // The newest dictation is the tray's first recent entry; clicking it copies its text.
  ASSERT_TRUE(pump_until(
      [&] {
        const auto tray = w().tray_history();
        return !tray.empty() && tray.front() == polished;
      },
      10s))
      << ::testing::PrintToString(w().tray_history());
  ASSERT_OK(w().field().offer({{"UTF8_STRING", "复制之前的剪贴板"}}));
  ASSERT_EQ(clipboard_text(), "复制之前的剪贴板");
  ASSERT_FALSE(toast().value_or(TopLevel{}).viewable) << "the toast is up before anything was copied";
  const auto id = menu_id_of(w().watcher().menu(w().tray()), polished);
  ASSERT_TRUE(id.has_value()) << render_menu(w().watcher().menu(w().tray()));
  const unsigned long active_before = w().x().active_window();
  w().watcher().click(w().tray(), *id);

  std::optional<TopLevel> shown;
  ASSERT_TRUE(pump_until(
      [&] {
        shown = toast();
        return shown && shown->viewable;
      },
      10s))
      << "the toast is not shown";
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == polished; }, 10s))
      << "the clipboard holds '" << clipboard_text() << "'";
  EXPECT_TRUE(shown->above) << "the toast stays on top";
  EXPECT_EQ(w().x().active_window(), active_before) << "the toast takes no focus";
  // Centred across the work area, 42 below its top while the result window is hidden.
  const auto area = w().x().work_area();
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(shown->client.width, 460);
  EXPECT_EQ(shown->client.height, 86);
  EXPECT_NEAR(shown->client.x, area->x + (area->width - 460) / 2, 1);
  EXPECT_EQ(shown->client.y, area->y + 42);
  // Let the page draw the message before the picture is taken.
  (void)pump_until([] { return false; }, 1s);
  const Image picture = w().x().capture(shown->client);
  save(picture, "toast-copied");
  EXPECT_GT(drawn_pixels(picture), 1000U) << "the toast drew nothing";
}

TEST_F(SmallWindows, TheResultWindowCopiesTheTranscriptAndRetriesItsPolish) {
  const std::string transcript = "结果窗口里的原文";
  w().speech().answer(UpstreamAnswer::chat(transcript));
  w().text().answer(UpstreamAnswer::raw(500, R"({"error":{"message":"upstream broke"}})"));
  const std::size_t mark = dictate({});
  ASSERT_TRUE(
      w().wait_for_diagnostic("voice text process failed, falling back to transcription", mark, 30s).has_value())
      << "the failed polish did not fall back";
  std::optional<TopLevel> result;
  ASSERT_TRUE(pump_until(
      [&] {
        result = w().window("result");
        return result && result->viewable && w().x().active_window() == result->id;
      },
      15s))
      << "the result window is not shown with the focus";
  EXPECT_EQ(result->client.width, 520);
  EXPECT_EQ(result->client.height, 320);
  // A toast still up moves below the result window (which ends 396 below the work area's top).
  if (const auto t = toast(); t && t->viewable) {
    const auto area = w().x().work_area();
    ASSERT_TRUE(area.has_value());
    EXPECT_EQ(t->client.y, area->y + std::min(std::max(area->height - 98, 42), 408));
  }
  (void)pump_until([] { return false; }, 1s);
  const Image picture = w().x().capture(result->client);
  save(picture, "result-before-buttons");
  EXPECT_GT(drawn_pixels(picture), 5000U) << "the result window drew nothing";

  // The button row lies along the card's foot (12 pixels of window margin, 12 of card padding):
  // "复制结果" first, "重试 AI 润色" next to it.
  const auto click = [&](int x, int y) { EXPECT_OK(w().click(result->client.x + x, result->client.y + y)); };
  const int row = result->client.height - 24 - 14;
  ASSERT_OK(w().field().offer({{"UTF8_STRING", "按钮之前的剪贴板"}}));
  ASSERT_EQ(clipboard_text(), "按钮之前的剪贴板");
  click(58, row);
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == transcript; }, 10s))
      << "the copy button put '" << clipboard_text() << "' on the clipboard";
  (void)pump_until([] { return false; }, 500ms);
  save(w().x().capture(result->client), "result-copied");

  // The retry polishes the saved transcript again: the text model hears it, the window shows the
  // new text, the newest history item takes it, and the copy button copies it.
  const std::string retried = "结果窗口里的原文，重新润色。";
  w().text().answer(UpstreamAnswer::chat(retried));
  const std::size_t text_seen = w().text().received().size();
  click(160, row);
  ASSERT_TRUE(pump_until([&] { return w().text().received().size() > text_seen; }, 15s))
      << "the retry did not reach the text model";
  EXPECT_NE(w().text().received().back().json().dump().find(transcript), std::string::npos)
      << w().text().received().back().json().dump();
  Json state;
  EXPECT_TRUE(pump_until(
      [&] {
        state = w().voice_polish_state();
        return state.is_object() && !state["history"].empty() && state["history"][0]["outputText"] == retried;
      },
      15s))
      << state.dump();
  if (state.is_object() && !state["history"].empty()) {
    EXPECT_EQ(state["history"][0]["sourceText"], transcript);
  }
  ASSERT_OK(w().field().offer({{"UTF8_STRING", "重试之后的剪贴板"}}));
  click(58, row);
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == retried; }, 10s))
      << "after the retry the window copies '" << clipboard_text() << "'";
  (void)pump_until([] { return false; }, 1s);
  save(w().x().capture(result->client), "result-after-retry");
  EXPECT_EQ(w().field().text(), "") << "nothing is pasted from the result window";
}

}  // namespace
}  // namespace tw::testing::dictation
