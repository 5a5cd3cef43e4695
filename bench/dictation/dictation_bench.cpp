// The dictation's own overhead, in one run of the whole application beside a reference measured in
// the same run: the real tidewell with its windows (the world of tests/dictation), a recognizer and
// a polish endpoint on loopback that answer at once. Each round presses the dictate shortcut, lets
// the microphone say a sentence, presses the shortcut again and measures the time from that stop
// press (sent through XTest by this process) to the paste keystroke arriving in the other program's
// text field. Beside it, the same two model calls (transcription of a WAV of the same length, then
// polishing of the same text) are made directly through the sidecar, with the product's own client.
//
// Our overhead = stop-to-paste − the two direct calls − the waits the design fixes:
//   - 40 ms: the paste waits after hiding the voice windows before it looks at the front program;
//   - 15 ms: the microphone capture looks at the stop signal every 30 ms (counted at its mean).
// (The 45 ms before the clipboard is restored come after the keystroke and are outside the
// interval.) Goal: at most 50 ms of overhead at the 95th percentile over the rounds.
//
// Build it in a Release tree (the sanitized Debug tree measures the sanitizers) and run it by hand;
// it uses the product's ports, so it waits for any test that holds them:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   ninja -C build/release dictation_bench tidewell tidewell-ai-sidecar tidewell_gtk_text_field
//   build/release/binaries/dictation_bench [rounds, default 50]
// It expects tidewell, tidewell-ai-sidecar and tidewell_gtk_text_field beside itself.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/sidecar/sidecar.hpp"
#include "desktop/voice/voice.hpp"
#include "tests/dictation/dictation_world.hpp"
#include "tests/windows_app/windows_app_world.hpp"

// Last: Xlib's macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace {

namespace fs = std::filesystem;
namespace dict = tw::testing::dictation;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using tw::sidecar_service::testing::UpstreamAnswer;

constexpr double kGoalMs = 50.0;
constexpr double kPasteHideWaitMs = 40.0;
constexpr double kStopPollMeanMs = 15.0;
const char* const kTranscript = "明天上午十点在小会议室开会讨论计划";
const char* const kPolished = "明天上午十点在小会议室开会，讨论计划。";

fs::path self_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// Presses ctrl+p on the display, as the keyboard would; the instant the server has the key-down.
class Keyboard {
 public:
  explicit Keyboard(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Keyboard() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  Clock::time_point ctrl_p() {
    const KeyCode ctrl = XKeysymToKeycode(d_, XK_Control_L);
    const KeyCode p = XKeysymToKeycode(d_, XK_p);
    XTestFakeKeyEvent(d_, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(d_, p, True, CurrentTime);
    XSync(d_, False);
    const auto at = Clock::now();
    XTestFakeKeyEvent(d_, p, False, CurrentTime);
    XTestFakeKeyEvent(d_, ctrl, False, CurrentTime);
    XSync(d_, False);
    return at;
  }

 private:
  Display* d_;
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

struct Round {
  double stop_to_paste = 0;
  double direct = 0;
  // The run's steps after the stop request, from its diagnostic log: milliseconds and text.
  std::vector<std::pair<std::int64_t, std::string>> steps;
};

// The run's diagnostic lines from the stop request on, timed from it.
std::vector<std::pair<std::int64_t, std::string>> steps_after_stop(
    const std::vector<std::pair<std::int64_t, std::string>>& lines, std::size_t from) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  std::int64_t origin = -1;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (origin < 0 && lines[i].second.starts_with("voice recording stop requested")) origin = lines[i].first;
    if (origin >= 0) out.emplace_back(lines[i].first - origin, lines[i].second.substr(0, 60));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int warm_up = 2;
  const fs::path here = self_dir();
  dict::DictationWorldOptions o;
  o.tidewell = here / "tidewell";
  o.text_field = here / "tidewell_gtk_text_field";
  o.sentence = "Tomorrow at ten.";
#ifdef TIDEWELL_UBSAN_SUPPRESSIONS
  o.ubsan_suppressions = TIDEWELL_UBSAN_SUPPRESSIONS;
#endif
  // Each round makes four model calls as the one client "internal-origin" (two by the run, two
  // direct); the sidecar's default of 60 a minute would refuse every sixteenth round.
  const tw::testing::ScopedEnv rate("TARVIK_CLIENT_RATE_LIMIT_PER_MINUTE", "100000");
  std::printf("dictation bench: starting the whole application...\n");
  std::fflush(stdout);
  auto started = dict::DictationWorld::start(o);
  if (!started) {
    std::fprintf(stderr, "the world did not start: %s\n", started.error().text.c_str());
    return 1;
  }
  dict::DictationWorld& w = **started;
  Keyboard keys(w.display());
  if (!keys.ok()) {
    std::fprintf(stderr, "no X connection for the keyboard\n");
    return 1;
  }
  w.speech().answer(UpstreamAnswer::chat(kTranscript));
  w.text().answer(UpstreamAnswer::chat(kPolished));

  const tw::sidecar::SidecarSettings sidecar = tw::sidecar::product_sidecar_settings();
  // The direct calls go to the sidecar the desktop started, as the desktop's own calls do.
  const tw::sidecar::OwnSidecarPid own_sidecar = [&w]() -> std::optional<pid_t> {
    for (const pid_t pid : w.app().descendants())
      if (tw::testing::windows_app::exe_name(pid) == "tidewell-ai-sidecar") return pid;
    return std::nullopt;
  };
  const std::string wav = w.speech_wav_mono();
  const auto timeouts = tw::voice::resolve_app_voice_text_process_timeouts(kTranscript);

  std::vector<Round> measured;
  int failures = 0;
  Clock::time_point last_press{};
  for (int i = 0; i < warm_up + rounds; ++i) {
    // Presses of one mode closer than 800 ms are one press, also across rounds.
    std::this_thread::sleep_until(last_press + 900ms);
    if (auto s = w.focus_field(); !s) {
      std::fprintf(stderr, "round %d: %s\n", i, s.error().text.c_str());
      return 1;
    }
    (void)w.field().set_text("");
    (void)w.field().keys();
    const std::size_t mark = w.diagnostics().size();
    const auto pressed = keys.ctrl_p();
    if (!w.wait_for_diagnostic("voice pipeline started", mark, 20s) || !w.pulse().wait_for_recording(20s)) {
      std::fprintf(stderr, "round %d: the shortcut started no recording\n", i);
      return 1;
    }
    (void)w.pulse().feed(w.speech_pcm());
    if (!w.wait_for_diagnostic("voice audio first frame ready", mark, 10s)) {
      std::fprintf(stderr, "round %d: the microphone gave nothing\n", i);
      return 1;
    }
    // The sentence must be in the recording (it comes faster than it is spoken), and presses of one
    // mode closer than 800 ms are one press.
    std::this_thread::sleep_until(pressed + std::max<Clock::duration>(w.speech_duration() / 2, 0ms) + 900ms);
    const auto stop = keys.ctrl_p();
    last_press = stop;
    Clock::time_point pasted{};
    const auto limit = stop + 30s;
    while (Clock::now() < limit) {
      if (w.field().keys().find("ctrl+v") != std::string::npos) {
        pasted = Clock::now();
        break;
      }
      std::this_thread::sleep_for(500us);
    }
    const bool completed = w.wait_for_diagnostic("voice pipeline completed", mark, 30s).has_value();
    const bool landed = w.field().text() == kPolished;
    if (pasted == Clock::time_point{} || !completed || !landed) {
      ++failures;
      std::fprintf(stderr, "round %d: no paste (completed %d, field '%s'); the run's log:\n", i, completed ? 1 : 0,
                   w.field().text().c_str());
      const auto lines = w.diagnostics();
      for (std::size_t l = mark; l < lines.size(); ++l)
        std::fprintf(stderr, "    %s\n", lines[l].substr(0, 300).c_str());
      continue;
    }

    // The same two calls, made directly.
    const auto direct_start = Clock::now();
    auto heard = tw::voice::request_public_api_json(sidecar, own_sidecar, {w.speech_model_id(), wav, "audio/wav"});
    tw::voice::TextProcessRequest polish;
    polish.model_id = w.text_model_id();
    polish.text = kTranscript;
    polish.audio_duration_ms = static_cast<std::uint64_t>(w.speech_duration().count());
    polish.context_app = dict::kFieldApp;
    polish.processing_timeout_ms = timeouts.processing_ms;
    auto processed = tw::voice::request_public_api_json_with_timeout(sidecar, own_sidecar, polish, timeouts.http);
    const auto direct_end = Clock::now();
    if (!heard || !processed) {
      std::fprintf(stderr, "round %d: a direct call failed: %s\n", i,
                   (!heard ? heard.error().text : processed.error().text).c_str());
      return 1;
    }
    if (i >= warm_up) {
      measured.push_back({Ms(pasted - stop).count(), Ms(direct_end - direct_start).count(),
                          steps_after_stop(w.timed_diagnostics(), mark)});
    }
  }

  std::vector<double> intervals, directs, overheads;
  for (const auto& r : measured) {
    intervals.push_back(r.stop_to_paste);
    directs.push_back(r.direct);
    overheads.push_back(r.stop_to_paste - r.direct - kPasteHideWaitMs - kStopPollMeanMs);
  }
  const double p95 = percentile(overheads, 0.95);
  std::printf("dictation: %zu rounds measured (%d warm-up, %d without a paste)\n", measured.size(), warm_up, failures);
  std::printf("  stop press to paste keystroke: median %.1f ms, p95 %.1f ms\n", percentile(intervals, 0.5),
              percentile(intervals, 0.95));
  std::printf("  reference, the two model calls made directly: median %.1f ms, p95 %.1f ms\n", percentile(directs, 0.5),
              percentile(directs, 0.95));
  std::printf(
      "  fixed waits counted apart: %.0f ms after hiding the voice windows (paste), %.0f ms mean of the\n"
      "  capture's 30 ms stop poll; the 45 ms before the clipboard is restored follow the keystroke\n",
      kPasteHideWaitMs, kStopPollMeanMs);
  std::printf("  our overhead per round: median %.1f ms, p95 %.1f ms (goal: at most %.0f ms at p95)\n",
              percentile(overheads, 0.5), p95, kGoalMs);
  // Where the time of the median round went, by the run's own log (millisecond stamps).
  if (!measured.empty()) {
    std::vector<Round> by_interval = measured;
    std::sort(by_interval.begin(), by_interval.end(),
              [](const Round& a, const Round& b) { return a.stop_to_paste < b.stop_to_paste; });
    const Round& median = by_interval[by_interval.size() / 2];
    std::printf("  the median round's steps after the stop request (ms, from the run's log):\n");
    for (const auto& [at, text] : median.steps)
      std::printf("    %5lld  %s\n", static_cast<long long>(at), text.c_str());
  }
  const bool met = !measured.empty() && failures == 0 && p95 <= kGoalMs;
  std::printf("%s\n", met ? "goal met" : "goal NOT met");
  return 0;
}
