// Windows figures, in one run, beside a floor measured in the same run:
//  - the time from the start of the program to its four windows loaded;
//  - the resident memory of all its processes once loaded (tidewell, its WebKit processes and its
//    sidecar; the floor and its WebKit processes).
// The floor, windows_floor, is the least a program can do to have the same four windows: one GTK
// process with four hidden WebKit views, related (one web process), loading the same built-in pages
// from the same custom scheme. Both run on one private X server with openbox and xcompmgr and one
// private session bus, each with fresh folders, taking turns, several rounds; the medians count.
// Goals: tidewell within 10% of the floor's time and within 20% of its memory.
//
// "Loaded" is seen the same way for both from outside (the windows are hidden at start, so X has
// nothing to show): a web process exists, the program's main thread (which serves the pages'
// requests and receives the loads' progress) has used no CPU for 500 ms and its WebKit processes
// less than a fifth of a core (a page's own animations keep them a little busy); the time is the
// start of that quiet half second. The floor also says when its four loads finished;
// that figure is printed beside, as a check of the detector.
//
// Build it in a Release tree (the sanitized Debug tree measures the sanitizers) and run it by hand;
// it uses the product's ports, so it waits for any test that holds them:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   ninja -C build/release windows_bench windows_floor tidewell tidewell-ai-sidecar
//   build/release/binaries/windows_bench [rounds, default 3]
// It expects tidewell, tidewell-ai-sidecar and windows_floor beside itself.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb_display.hpp"
#include "tests/windows_app/windows_app_world.hpp"

namespace {

namespace fs = std::filesystem;
namespace wa = tw::testing::windows_app;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kQuiet = 500ms;
constexpr auto kLimit = 120s;
// A web process using less than this share of one core counts as done loading: a page's own
// animations keep it a little busy afterwards.
constexpr double kBusyShare = 0.2;

struct Figures {
  double load_ms = -1;        // by the detector; negative: never loaded
  double own_report_ms = -1;  // the floor's own "loaded", when it says one
  std::uint64_t rss = 0;
  std::map<std::string, std::uint64_t> rss_by_program;
};

std::uint64_t cpu_ticks(const std::string& stat_file) {
  std::ifstream in(stat_file);
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

std::vector<pid_t> web_processes(pid_t root) {
  std::vector<pid_t> out;
  for (pid_t p : wa::descendants_of(root)) {
    if (wa::exe_name(p).rfind("WebKit", 0) == 0 && wa::alive(p)) out.push_back(p);
  }
  return out;
}

bool has_web_process(pid_t root) {
  for (pid_t p : web_processes(root)) {
    if (wa::exe_name(p) == "WebKitWebProcess") return true;
  }
  return false;
}

// Whether `wanted` has come as a whole line on `fd`; `seen` keeps what was read so far.
bool line_ready(int fd, const std::string& wanted, std::string& seen) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen.find(wanted + "\n") != std::string::npos;
}

double ms_since(Clock::time_point start, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - start).count();
}

// Starts `program`, waits until it has loaded and its processes are up, takes the figures and ends
// it with SIGTERM.
Figures measure(const fs::path& program, const std::string& display, const std::string& bus, bool has_sidecar,
                bool says_loaded) {
  Figures f;
  tw::testing::TempDir root;
  wa::DesktopOptions o;
  o.program = program;
  o.display = display;
  o.bus_address = bus;
  o.root = root.path();
  o.wait_for_banner = false;
  const auto start = Clock::now();
  auto run = wa::DesktopRun::start(o);
  if (!run) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), run.error().text.c_str());
    return f;
  }
  auto& app = **run;
  const pid_t pid = app.pid();
  const std::string main_thread = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat";
  std::optional<Clock::time_point> own_at;
  std::string output;
  struct Sample {
    Clock::time_point at;
    std::uint64_t main_ticks;
    std::uint64_t web_ticks;
  };
  std::deque<Sample> recent;
  while (Clock::now() - start < kLimit && app.running()) {
    const auto now = Clock::now();
    if (says_loaded && !own_at && line_ready(app.stdout_fd(), "loaded", output)) own_at = now;
    Sample sample{now, cpu_ticks(main_thread), 0};
    const auto web = web_processes(pid);
    for (pid_t w : web) sample.web_ticks += cpu_ticks("/proc/" + std::to_string(w) + "/stat");
    recent.push_back(sample);
    while (recent.size() > 1 && now - recent[1].at >= kQuiet) recent.pop_front();
    const Sample& first = recent.front();
    const auto ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double web_share = static_cast<double>(sample.web_ticks - first.web_ticks) / ticks_per_second /
                             std::chrono::duration<double>(kQuiet).count();
    if (has_web_process(pid) && now - first.at >= kQuiet && sample.main_ticks == first.main_ticks &&
        web_share <= kBusyShare) {
      f.load_ms = ms_since(start, first.at);
      break;
    }
    // The panel's watcher answers the tray's registration meanwhile.
    wa::pump_until([] { return true; }, 0ms);
    std::this_thread::sleep_for(10ms);
  }
  if (says_loaded && !own_at) {
    if (tw::poll_until(tw::system_clock(), tw::system_clock().now() + 30s, 5ms,
                       [&] { return line_ready(app.stdout_fd(), "loaded", output); }) == tw::PollOutcome::done) {
      own_at = Clock::now();
    }
  }
  if (own_at) f.own_report_ms = ms_since(start, *own_at);
  // The memory once every process is there: the sidecar starts in the background.
  if (has_sidecar) {
    tw::poll_until(tw::system_clock(), tw::system_clock().now() + 30s, 50ms, [&] {
      for (pid_t p : app.descendants()) {
        if (wa::exe_name(p) == "tidewell-ai-sidecar") return true;
      }
      return false;
    });
    std::this_thread::sleep_for(1s);
  }
  std::vector<pid_t> all = app.descendants();
  all.push_back(pid);
  for (pid_t p : all) {
    const std::uint64_t bytes = wa::resident_bytes(p);
    f.rss += bytes;
    f.rss_by_program[wa::exe_name(p)] += bytes;
  }
  const auto end = app.terminate(30s);
  if (!end.success()) std::fprintf(stderr, "%s ended with code %d, signal %d\n", program.c_str(), end.code, end.signal);
  (void)app.reap_left_behind();
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string breakdown(const Figures& f) {
  std::string out;
  for (const auto& [name, bytes] : f.rss_by_program) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.1f", out.empty() ? "" : ", ", name.c_str(),
                  static_cast<double>(bytes) / 1048576.0);
    out += part;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::error_code ec;
  const fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
  const fs::path tidewell = here / "tidewell";
  const fs::path floor = here / "windows_floor";
  for (const auto& p : {tidewell, floor, here / "tidewell-ai-sidecar"}) {
    if (::access(p.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "windows_bench: %s is missing; build it beside the bench\n", p.c_str());
      return 2;
    }
  }
  tw::testing::ProductPortsLock ports;
  tw::testing::XvfbDisplay display({.window_manager = true, .compositor = true});
  if (!display.ready()) {
    std::fprintf(stderr, "windows_bench: %s\n", display.problem().c_str());
    return 2;
  }
  tw::testing::TempDir bus_dir;
  tw::testing::PrivateSessionBus bus(bus_dir.path());
  if (!bus.problem().empty()) {
    std::fprintf(stderr, "windows_bench: %s\n", bus.problem().c_str());
    return 2;
  }
  // A panel on the bus, so that the tray registers as it does on a desktop.
  wa::TrayWatcher watcher(bus.address());

  std::vector<double> floor_ms, floor_own_ms, app_ms, floor_rss, app_rss;
  Figures last_floor, last_app;
  for (int i = 0; i < rounds; ++i) {
    // Taking turns at going first, so that neither always meets the other's warm caches.
    if (i % 2 == 0) last_floor = measure(floor, display.display(), bus.address(), false, true);
    last_app = measure(tidewell, display.display(), bus.address(), true, false);
    if (i % 2 == 1) last_floor = measure(floor, display.display(), bus.address(), false, true);
    if (last_floor.load_ms < 0 || last_app.load_ms < 0) {
      std::fprintf(stderr, "windows_bench: round %d did not load (floor %.0f ms, tidewell %.0f ms)\n", i + 1,
                   last_floor.load_ms, last_app.load_ms);
      return 1;
    }
    floor_ms.push_back(last_floor.load_ms);
    floor_own_ms.push_back(last_floor.own_report_ms);
    app_ms.push_back(last_app.load_ms);
    floor_rss.push_back(static_cast<double>(last_floor.rss) / 1048576.0);
    app_rss.push_back(static_cast<double>(last_app.rss) / 1048576.0);
    std::printf("round %d: floor %.0f ms %.1f MiB, tidewell %.0f ms %.1f MiB\n", i + 1, last_floor.load_ms,
                floor_rss.back(), last_app.load_ms, app_rss.back());
  }
  const double ft = median(floor_ms), at = median(app_ms), fm = median(floor_rss), am = median(app_rss);
  const double time_ratio = at / ft, memory_ratio = am / fm;
  std::printf("\nwindows, median of %d rounds            time to 4 windows loaded    memory (RSS, all processes)\n",
              rounds);
  std::printf("floor (windows_floor)                  %8.0f ms                 %8.1f MiB\n", ft, fm);
  std::printf("tidewell                               %8.0f ms                 %8.1f MiB\n", at, am);
  std::printf("tidewell / floor                       %8.2f                    %8.2f\n", time_ratio, memory_ratio);
  std::printf("floor's own report of its four loads:  %8.0f ms (the detector is fair to both when close)\n",
              median(floor_own_ms));
  std::printf("last round's memory, MiB: floor [%s]; tidewell [%s]\n", breakdown(last_floor).c_str(),
              breakdown(last_app).c_str());
  const bool time_met = time_ratio <= 1.10, memory_met = memory_ratio <= 1.20;
  std::printf("time goal (within 10%% of the floor): %s\n", time_met ? "met" : "NOT met");
  std::printf("memory goal (within 20%% of the floor): %s\n", memory_met ? "met" : "NOT met");
  return 0;
}
