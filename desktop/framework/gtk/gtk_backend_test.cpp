// Real windows on a private X server: one display, one window manager, one compositor and one
// backend for the whole binary, since GTK opens its display once per process.

#include "desktop/framework/gtk/gtk_backend.hpp"

#include <dirent.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "common/clock.hpp"
#include "common/process.hpp"
#include "desktop/framework/gtk/bridge.hpp"
#include "desktop/framework/gtk/page_test_support.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb_display.hpp"

// Drives one real backend on a private X server and checks it from three sides: the state its
// pages keep in JavaScript, the geometry and pixels X reports, and the calls and events its hooks
// log in `shared`. The global environment builds all of this once and leaves either a working
// backend or a text in `problem`, which the fixture turns into a failure. Test bodies run on the
// thread that built the backend, so they wait by pumping the main loop instead of sleeping. The
// four built-in windows outlive the tests, so each test hides or closes what it showed or created.
extern "C" const char* __ubsan_default_options() { return "suppressions=" TIDEWELL_UBSAN_SUPPRESSIONS; }

namespace tw::framework::gtk {
namespace {

using namespace std::chrono_literals;

// Inline scripts are left out of script-src, which is what stops the one in kPage, while inline
// styles are allowed because the pages take their background colours from style attributes. The
// scheme test compares this exact text with the header of the answers.
constexpr const char* kCsp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Every page reports what reached it; the inline script must be stopped by the policy.
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"/page.js\"></script>"
    "<script>window.inlineRan = true;</script></head>"
    "<body style=\"margin:0;background:rgb(255,0,0)\"></body></html>";
// The green box covers the left 100 of the toast's 460 pixels and the rest has no paint of its
// own. With the toast at x = 900 the box spans 900 to 999, so x = 950 must be green and x = 1200
// must show whatever lies behind.
constexpr const char* kClearPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"/page.js\"></script></head>"
    "<body style=\"margin:0;background:transparent\">"
    "<div style=\"width:100px;height:86px;background:rgb(0,255,0)\"></div></body></html>";
// Everything the page learns is kept on `window`, where the tests read it back. The "ping"
// listener depends on the bridge being there because the same page also loads in windows that get
// no bridge. In callTable an entry with "raw" posts to the message handler itself, unpacks the
// {ok, value or error} answer by hand and turns a refusal into a rejection, so malformed messages
// can be sent that `invoke` would not build. Entry i writes to outcomes[i], so results match the
// table whatever order they settle in.
constexpr const char* kPageScript = R"js(
window.pageJsRan = true;
window.events = [];
window.domEvents = [];
window.addEventListener("tidewell:event", (e) => window.domEvents.push(e.detail));
if (window.__TIDEWELL__) window.__TIDEWELL__.listen("ping", (p) => window.events.push(p));
window.listenNow = (names) => names.forEach((n) => window.__TIDEWELL__.listen(n, (p) => window.events.push([n, p])));
window.outcomes = [];
window.callTable = (calls) => {
  calls.forEach((c, i) => {
    const o = { settled: 0 };
    window.outcomes[i] = o;
    let p;
    if ("raw" in c) {
      p = window.webkit.messageHandlers.tidewell.postMessage(c.raw)
        .then((t) => JSON.parse(t))
        .then((a) => (a && a.ok === true ? a.value : Promise.reject(a.error)));
    } else if ("args" in c) {
      p = window.__TIDEWELL__.invoke(c.name, c.args);
    } else {
      p = window.__TIDEWELL__.invoke(c.name);
    }
    p.then((v) => { o.settled++; o.kind = "resolved"; o.value = v; },
           (e) => { o.settled++; o.kind = "rejected"; o.value = e; });
  });
};
)js";
// A built-in window that shows a page of another origin.
constexpr const char* kForeignPage =
    "data:text/html,<script>window.events=[];window.outcome=null;"
    "if(window.__TIDEWELL__){window.__TIDEWELL__.listen('ping',p=>window.events.push(p));"
    "window.__TIDEWELL__.invoke('echo',{}).then(v=>window.outcome={kind:'resolved',value:v},"
    "e=>window.outcome={kind:'rejected',value:e});}</script>";

// State the hooks, the reply threads and the tests have in common. `mutex` guards `calls`,
// `window_events` and `repliers` while the tests run; `prevent_close` is atomic and is read
// without it. A test must not hold the mutex while it pumps the loop or closes a window, since the
// hooks take it too.
struct Shared {
  testing::TempDir files;
  std::unique_ptr<testing::XvfbDisplay> display;
  std::optional<testing::ScopedEnv> display_env;
  std::unique_ptr<GtkBackend> backend;
  std::shared_ptr<AppContext> context;
  std::mutex mutex;
  std::vector<CommandCall> calls;
  std::vector<std::pair<std::string, WindowEventKind>> window_events;
  std::vector<std::thread> repliers;
  std::atomic<bool> prevent_close{false};
};
// Null outside the span from the environment's SetUp to its TearDown. The backend's hooks reach
// through it, so the backend has to be destroyed before it is deleted.
Shared* shared = nullptr;
// Why the shared display and backend could not be set up; every test then fails with it.
std::string problem;

// Windows start hidden, so a test decides which are on the screen and pixel checks are not
// disturbed by the others. The shared title is why a test that looks a window up by title first
// sets one of its own.
WindowConfig window(std::string label, std::string url, double w, double h) {
  WindowConfig c;
  c.label = std::move(label);
  c.title = "Tidewell";
  c.url = std::move(url);
  c.width = w;
  c.height = h;
  c.visible = false;
  return c;
}

// Builds the four built-in windows whose labels the tests use. A window created later under
// another label is not in this list, and that is what makes it count as not built in for commands
// and events.
std::shared_ptr<AppContext> test_context() {
  auto ctx = std::make_shared<AppContext>();
  ctx->product_name = "Tidewell";
  ctx->identifier = "com.tidewell.test";
  ctx->content_security_policy = kCsp;
  // 32 x 32 pixels of four bytes each, 4096 bytes in all, every one of them 0x7f.
  ctx->default_window_icon_rgba = std::string(32 * 32 * 4, '\x7f');
  // No entry page, so that a path nothing answers is a 404.
  ctx->assets["page.html"] = {"text/html", kPage};
  // Assets are keyed by bare path while the windows below load "clear.html?mode=toast" and the
  // like, so the lookup has to leave the query out or the pages would not load.
  ctx->assets["clear.html"] = {"text/html", kClearPage};
  ctx->assets["page.js"] = {"text/javascript", kPageScript};
  auto main = window("main", "page.html?mode=main", 280, 86);
  main.decorations = false;
  main.resizable = false;
  main.focus = false;
  auto hub = window("hub", "page.html?mode=hub", 640, 480);
  auto toast = window("toast", "clear.html?mode=toast", 460, 86);
  toast.decorations = false;
  toast.resizable = false;
  toast.transparent = true;
  toast.always_on_top = true;
  toast.skip_taskbar = true;
  toast.focus = false;
  // Built in by its label but showing a data: page, so the window passes the label check and fails
  // the page check. That keeps the two conditions for calling commands apart.
  auto result = window("result", kForeignPage, 520, 320);
  ctx->windows = {main, hub, toast, result};
  // The floating bar may be moved by its drag regions; the hub may not.
  ctx->capabilities = {
      Capability{.identifier = "drag", .windows = {"main"}, .permissions = {std::string(kStartDraggingPermission)}}};
  return ctx;
}

// Pumping is what lets GTK, the web views and calls carried over from other threads make progress
// while a test waits. Callers read false as the limit having passed before `done` held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return tw::testing::pump_main_loop_until(done, limit);
}

// The condition never holds, so the time limit ends the wait. It is used before checking that
// something did not happen, where there is no state to wait for.
void pump_for(std::chrono::milliseconds d) { pump_until([] { return false; }, d); }

// The script's completion value has to be serialisable, or the evaluation counts as a failure.
// Scripts that end in an assignment of a promise or in a call therefore finish with "; true".
Result<Json> eval(const std::string& label, const std::string& script) {
  return tw::testing::eval_in_page(*shared->backend, label, script);
}

// Polls a page expression until it gives something other than null/false.
Json eval_until(const std::string& label, const std::string& expression, std::chrono::milliseconds limit = 20s) {
  // An empty array is neither null nor false and would end the wait at once, hence expressions of
  // the form `window.events.length > 0 && window.events`, which stay false until there is
  // something to compare.
  return tw::testing::eval_in_page_until(*shared->backend, label, expression, limit);
}

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string comm;
};

// Takes a snapshot of /proc. A process that exits between the directory read and the opening of
// its stat file yields an empty line, which has no parentheses and is skipped.
std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> out;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      // atoi gives 0 for entries such as "self" or "meminfo", so this keeps just the process
      // directories.
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The command name may itself contain spaces and parentheses, so it runs from the first '('
      // to the last ')'. For "812 (a) b) S 700" these are at 4 and 9: the name is "a) b", and the
      // text from 9 + 2 on, "S 700", holds the state and the parent's id.
      const auto open = line.find('(');
      const auto close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      ProcessEntry entry{pid, 0, line.substr(open + 1, close - open - 1)};
      rest >> state >> entry.ppid;
      out.push_back(std::move(entry));
    }
    closedir(d);
  }
  return out;
}

// Our descendants with this command name (the kernel keeps its first 15 bytes).
int descendants_named(const std::string& comm) {
  // One snapshot serves both the search and the count, so parent links and names belong to the
  // same moment.
  const auto all = processes();
  std::set<pid_t> ours{getpid()};
  // Repeats until a pass adds nothing, because /proc may list a child before its parent. If we are
  // 10 and the list is 30 (parent 20), then 20 (parent 10), the first pass adds 20, the second
  // adds 30 and the third ends the loop. Testing insert().second is what makes it end: a process
  // already in the set does not count as growth.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all)
      if (ours.contains(p.ppid) && ours.insert(p.pid).second) grew = true;
  }
  int n = 0;
  for (const auto& p : all)
    if (p.pid != getpid() && ours.contains(p.pid) && p.comm == comm) ++n;
  return n;
}

// Sets up and tears down what the whole binary shares. SetUp reports trouble through `problem` and
// returns early, and TearDown copes with the half-built state, since resetting an empty pointer
// does nothing.
class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    shared = new Shared;
    testing::XvfbDisplay::Options o;
    o.window_manager = true;
    o.compositor = true;
    o.width = 1920;
    o.height = 1080;
    shared->display = std::make_unique<testing::XvfbDisplay>(o);
    if (!shared->display->ready()) {
      problem = shared->display->problem();
      return;
    }
    shared->context = test_context();
    // The web processes find the display through the environment they inherit.
    shared->display_env.emplace("DISPLAY", shared->display->display());
    GtkBackendOptions options;
    options.display = shared->display->display();
    // Captured after DISPLAY was replaced above. Captured earlier it would name another display,
    // and the factory refuses a DISPLAY that differs from `options.display`.
    options.environment = tw::Environment::capture();
    options.context = shared->context;
    // Giving a folder keeps the backend away from the per-user one that it would otherwise derive
    // from the environment.
    options.data_dir = "/nonexistent/tidewell-test";
    // A stand-in opener that writes down what it was asked to open.
    const auto opener = shared->files / "opener";
    {
      // The block closes the stream before the script is used: the text has to be on disk, and
      // Linux refuses to execute a file that is still open for writing.
      std::ofstream script(opener);
      // The target goes to "opener.tmp" first and is then renamed to "opener.out". A rename within
      // one folder is atomic, so a test that waits for the file to exist then reads the complete
      // text. printf adds no newline, which lets the test compare exactly.
      script << "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n";
    }
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    options.xdg_open = opener;
    auto backend = make_gtk_backend(std::move(options));
    if (!backend) {
      problem = backend.error().text;
      return;
    }
    shared->backend = std::move(*backend);
    GtkBackend& b = *shared->backend;
    // Each command name stands for one way a handler can answer. Calls are logged before they are
    // answered, so a call whose reply the page has seen is already in `calls`.
    b.on_command = [](CommandCall call, std::function<void(CommandReply)> reply) {
      // Name and arguments are copied because `call` is moved into the log below, before they are
      // used.
      const std::string name = call.name;
      Json args = call.args;
      {
        std::lock_guard lk(shared->mutex);
        shared->calls.push_back(std::move(call));
      }
      if (name == "echo") {
        reply(args);
      } else if (name == "fail") {
        reply(unexpected<Json>(Json("失败了")));
      } else if (name == "ordered") {
        // The members are deliberately not in alphabetical order. A conversion to plain Json on
        // the way would sort them to reason, requiresAccessibility, text, and the order test would
        // notice.
        reply(OrderedJson{{"text", "t"}, {"reason", "r"}, {"requiresAccessibility", true}});
      } else if (name == "twice") {
        // The page must settle with 1, and the second reply must have no effect.
        reply(Json(1));
        reply(Json(2));
      } else if (name == "later") {
        // Answers from another thread, after the handler has returned. The thread owns copies of
        // the reply and the arguments, and it is kept in `repliers` so that TearDown can join it
        // while the backend still exists.
        std::lock_guard lk(shared->mutex);
        shared->repliers.emplace_back([reply, args] {
          std::this_thread::sleep_for(50ms);
          reply(args);
        });
      }
      // "never": the reply is dropped unanswered.
    };
    // The event is logged even when the close was prevented, so a refused close still shows up as
    // close_requested. The prevention has to be set before returning, because the backend looks at
    // the event after the hook.
    b.on_window_event = [](const std::string& label, WindowEvent& event) {
      if (event.kind() == WindowEventKind::close_requested && shared->prevent_close) event.prevent_close();
      std::lock_guard lk(shared->mutex);
      shared->window_events.emplace_back(label, event.kind());
    };
    for (const auto& w : shared->context->windows) {
      if (auto r = b.create_window(w); !r) {
        problem = r.error().text;
        return;
      }
    }
    // "result" is left out: its page does not load page.js, so pageJsRan would stay unset and the
    // wait would run to its limit.
    for (const char* label : {"main", "hub", "toast"}) {
      // On a timeout the page is asked to fetch its own script, and the answer is added to the
      // problem text. That separates a script that was not served from one that was served but did
      // not run.
      if (eval_until(label, "window.pageJsRan === true") != Json(true)) {
        (void)eval(label, "window.probe = null; fetch('/page.js').then(r => window.probe = [r.status, r.headers.get('Content-Type')], e => window.probe = String(e)); true");
        (void)eval_until(label, "window.probe", 3s);
        auto seen = eval(label, "[location.href, typeof window.__TIDEWELL__, window.inlineRan === true, window.probe]");
        problem = std::string("the page of ") + label + " did not load: " +
                  (seen ? seen->dump() : seen.error().text);
        return;
      }
    }
  }

  // The order matters. Reply threads are joined first because they may still call into the
  // backend; the backend goes before the X server its windows live on; helper processes are
  // collected after that; and `shared` is deleted last because the hooks use it.
  void TearDown() override {
    if (shared == nullptr) return;
    for (auto& t : shared->repliers) t.join();
    shared->backend.reset();
    shared->display.reset();
    reap_children();
    delete shared;
    shared = nullptr;
  }

 private:
  // WebKit's helper processes are our children; nobody else would reap them.
  static void reap_children() {
    std::vector<pid_t> children;
    for (const auto& p : processes())
      if (p.ppid == getpid()) children.push_back(p.pid);
    // All children are told to stop before the first is waited for, so they shut down side by side
    // instead of one after another.
    for (pid_t pid : children) ::kill(pid, SIGTERM);
    for (pid_t pid : children) {
      // Up to 300 rounds of 10 ms for each child: about two seconds to stop on its own, then
      // SIGKILL in round 200 and about one more second to collect it. The bound keeps a stuck
      // child from hanging the test run.
      for (int i = 0; i < 300; ++i) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // waitpid gives 0 while the child is still running, its pid once it has been collected,
        // and a negative value when there is no such child left to wait for. The last two end the
        // wait.
        if (r == pid || r < 0) break;
        if (i == 200) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(10ms);
      }
    }
  }
};

// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the object, so it must not be deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

struct Pixel {
  int r = 0, g = 0, b = 0;
};

// What the screen shows at (x, y), read from the root window as the compositor painted it.
std::optional<Pixel> screen_pixel(int x, int y) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, 1, 1);
  if (shot == nullptr) return std::nullopt;
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  Pixel out{p[0], p[1], p[2]};
  // Released after the bytes were copied into `out`, since `p` points into the pixbuf's own
  // memory.
  g_object_unref(shot);
  return out;
}

// Allows 8 either way per channel, so 247 passes for 255 and 8 for 0. A pixel that could not be
// read matches no colour, which means a negated check also passes for it.
bool is_colour(const std::optional<Pixel>& p, int r, int g, int b) {
  auto near = [](int a, int e) { return a >= e - 8 && a <= e + 8; };
  return p && near(p->r, r) && near(p->g, g) && near(p->b, b);
}

class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests do not touch a
    // backend that was not built.
    if (!problem.empty()) FAIL() << problem;
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(shared->backend);
  }
  GtkBackend& backend() { return *shared->backend; }
};

// Follows one decorated window through show, move, hide and show again. Positions are polled
// rather than read once, because the window manager carries out moves on its own time.
TEST_F(GtkBackendTest, WindowIsShownPlacedReadBackAndHidden) {
  auto& b = backend();
  EXPECT_TRUE(b.has_window("hub"));
  // The labels come back sorted and not in creation order, which was main, hub, toast, result. The
  // exact comparison also needs other tests to have closed the windows they created.
  EXPECT_EQ(b.window_labels(), (std::vector<std::string>{"hub", "main", "result", "toast"}));
  ASSERT_EQ(b.is_visible("hub").value(), false);
  ASSERT_OK(b.set_position("hub", {100, 120}));
  ASSERT_OK(b.show_window("hub"));
  EXPECT_EQ(b.is_visible("hub").value(), true);
  ASSERT_TRUE(pump_until([&] {
    auto p = b.outer_position("hub");
    return p && p->x == 100 && p->y == 120;
  })) << b.outer_position("hub")->x << "," << b.outer_position("hub")->y;
  // The frame holds the 640 x 480 page and the window manager's decorations.
  EXPECT_TRUE(pump_until([&] {
    // The width may equal 640 when the frame has no side borders, but the height must exceed 480
    // because the title bar is added to it.
    auto size = b.outer_size("hub");
    return size && size->width >= 640 && size->height > 480;
  })) << b.outer_size("hub")->width << "x" << b.outer_size("hub")->height;

  // Moving a shown window, asked for from another thread while the loop runs.
  std::optional<Status> moved;
  std::thread mover([&] { moved = b.set_position("hub", {300, 260}); });
  // The call made on the other thread is carried to this one and waited for, so the loop has to be
  // pumped before the join. Joining first would leave both threads waiting for each other.
  pump_until([&] { return moved.has_value(); });
  mover.join();
  ASSERT_TRUE(moved && *moved);
  ASSERT_TRUE(pump_until([&] {
    auto p = b.outer_position("hub");
    return p && p->x == 300 && p->y == 260;
  }));
  auto monitor = b.monitor_of("hub");
  ASSERT_OK(monitor);
  ASSERT_TRUE(monitor->has_value());
  EXPECT_EQ((*monitor)->frame.size.width, 1920);

  ASSERT_OK(b.hide_window("hub"));
  EXPECT_EQ(b.is_visible("hub").value(), false);
  // Placed while hidden, a window shown again comes up where it was placed, not where it was.
  ASSERT_OK(b.set_position("hub", {500, 330}));
  ASSERT_OK(b.show_window("hub"));
  EXPECT_TRUE(pump_until([&] {
    auto p = b.outer_position("hub");
    return p && p->x == 500 && p->y == 330;
  })) << b.outer_position("hub")->x << "," << b.outer_position("hub")->y;
  ASSERT_OK(b.hide_window("hub"));
  // The unary plus turns each captureless lambda into a plain function pointer, which gives the
  // braced list a single element type to loop over.
  for (auto* op : {+[](GtkBackend& g) { return g.show_window("nope"); },
                   +[](GtkBackend& g) { return g.set_position("nope", {1, 1}); },
                   +[](GtkBackend& g) { return g.evaluate_script("nope", "1"); }}) {
    auto r = op(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "窗口不存在：nope");
  }
}

// The pointer as a user moves it: xdotool on the private display.
Status pointer(std::vector<std::string> args) {
  // This blocks the test thread until xdotool has ended, so GTK handles none of the resulting
  // input until the caller pumps the loop again. The time limit keeps a stuck xdotool from
  // stopping the run.
  process::SpawnOptions o;
  o.program = "/usr/bin/xdotool";
  o.args = std::move(args);
  o.env_set = {{"DISPLAY", shared->display->display()}};
  process::RunOptions limits;
  limits.time_limit = 30s;
  auto r = process::run(o, limits);
  if (!r) return fail(r.error());
  if (!r->status.success()) return fail("xdotool: " + r->err);
  return {};
}

// A page like the floating bar's: the whole window is a drag region holding one button.
constexpr const char* kDragRegionPage = R"js(
document.body.innerHTML = '<div id="bar" data-drag-region style="position:fixed;inset:0;background:rgb(20,20,24)">'
  + '<button id="button" style="position:absolute;left:6px;top:6px;width:40px;height:40px">x</button></div>';
window.buttonClicks = 0;
document.getElementById("button").addEventListener("click", () => { window.buttonClicks++; });
true)js";

// Moves "main", which has no frame, by its page's drag region, then shows that a window without
// the capability is turned away. The window is 280 x 86 at (820, 60), so the button 6 pixels in
// spans 826 to 865 by 66 to 105 and its centre is (846, 86).
TEST_F(GtkBackendTest, APressOnADragRegionMovesTheFramelessWindowWithThePointer) {
  auto& b = backend();
  ASSERT_OK(b.set_position("main", {820, 60}));
  ASSERT_OK(b.show_window("main"));
  ASSERT_EQ(eval_until("main", "window.pageJsRan === true"), Json(true));
  ASSERT_EQ(eval("main", kDragRegionPage).value_or(Json()), Json(true));
  // Gives false when the position cannot be read, so a failed read keeps a wait going instead of
  // ending it.
  auto at = [&](double x, double y) {
    auto p = b.outer_position("main");
    return p && p->x == x && p->y == y;
  };
  ASSERT_TRUE(pump_until([&] { return at(820, 60); }));

  // A press on the button inside the region is the button's: it is clicked, the window stays.
  ASSERT_OK(pointer({"mousemove", "--sync", "846", "86", "mousedown", "1"}));
  pump_for(100ms);
  // Released at (900, 120), outside the button, so this press does not count as a click on it. The
  // click that the page reports comes from the next command, back at the button's centre.
  ASSERT_OK(pointer({"mousemove", "--sync", "900", "120", "mouseup", "1"}));
  ASSERT_OK(pointer({"mousemove", "--sync", "846", "86", "click", "1"}));
  ASSERT_EQ(eval_until("main", "window.buttonClicks >= 1"), Json(true));
  EXPECT_TRUE(at(820, 60));

  // A press on the region itself, then the pointer moves: the window follows it. The move starts
  // where the pointer is once the press has reached the window, so it is nudged until it follows.
  ASSERT_OK(pointer({"mousemove", "--sync", "960", "103", "mousedown", "1"}));
  int nudges = 0;
  // The condition has a side effect: each time it is polled before the window has moved, it pushes
  // the pointer one pixel further right. `nudges` is the count of those steps and bounds the
  // result below.
  const bool follows = pump_until([&] {
    if (!at(820, 60)) return true;
    ++nudges;
    (void)pointer({"mousemove", "--sync", std::to_string(960 + nudges), "103"});
    return false;
  });
  // The button is released before `follows` is asserted. Asserting first would, on failure, leave
  // the mouse button held down on the display the other tests share.
  ASSERT_OK(pointer({"mousemove", "--sync", "1160", "203", "mouseup", "1"}));
  ASSERT_TRUE(follows) << "the window never followed the pointer";
  // From the start of the move to the release the pointer went to (1160, 203).
  std::optional<Position> moved;
  ASSERT_TRUE(pump_until([&] {
    moved = b.outer_position("main").value_or(Position{});
    return moved->y == 160 && moved->x > 1000;
  })) << moved->x << "," << moved->y;
  // The press was at (960, 103) and the release at (1160, 203), so a move that starts at once
  // shifts the window by (200, 100) to (1020, 160). Every nudge made before the move began takes
  // one pixel off x: after 3 of them the move starts at 963 and ends at x = 1017. Nudges are
  // horizontal, so y is exactly 160.
  EXPECT_LE(moved->x, 1020);
  EXPECT_GE(moved->x, 1020 - nudges);
  ASSERT_OK(b.hide_window("main"));
  // The page as the other tests know it: an empty red body.
  ASSERT_EQ(eval("main", "document.body.innerHTML = ''; true").value_or(Json()), Json(true));

  // A window whose capability does not grant moving is refused, and its commands never see it.
  const auto calls_before = [] {
    // The lock lasts just for this lambda, because the evaluations below pump the loop and the
    // command hook takes the same mutex.
    std::lock_guard lk(shared->mutex);
    return shared->calls.size();
  }();
  ASSERT_EQ(eval_until("hub", "window.pageJsRan === true"), Json(true));
  ASSERT_TRUE(eval("hub", R"(window.callTable([{raw: JSON.stringify({id: 7, name: "tidewell:start-dragging", args: {}})}]);
true)").has_value());
  const Json outcome = eval_until("hub", "window.outcomes[0] && window.outcomes[0].settled === 1 && window.outcomes[0]");
  EXPECT_EQ(outcome, (Json{{"settled", 1}, {"kind", "rejected"}, {"value", "窗口 hub 不能拖动"}}));
  std::lock_guard lk(shared->mutex);
  EXPECT_EQ(shared->calls.size(), calls_before);
}

// The screen is 1920 x 1080 at scale 1. A dock made here reserves a strip, the work area must
// follow, and destroying the dock must give the strip back, which also leaves the full area for
// the other tests.
TEST_F(GtkBackendTest, MonitorsAndWorkAreaComeFromTheXScreen) {
  auto& b = backend();
  auto all = b.monitors();
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 1u);
  const Monitor& m = all->front();
  EXPECT_EQ(m.frame.position.x, 0);
  EXPECT_EQ(m.frame.position.y, 0);
  EXPECT_EQ(m.frame.size.width, 1920);
  EXPECT_EQ(m.frame.size.height, 1080);
  EXPECT_EQ(m.scale_factor, 1.0);

  // A dock that reserves the top 40 pixels shrinks the work area the window manager publishes.
  GtkWidget* dock = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_type_hint(GTK_WINDOW(dock), GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_default_size(GTK_WINDOW(dock), 1920, 40);
  gtk_window_move(GTK_WINDOW(dock), 0, 0);
  // Realising creates the GdkWindow that the property is set on. It is done before showing, so the
  // window manager finds the reservation when the dock appears.
  gtk_widget_realize(dock);
  // Reserves 40 pixels at the top, for x from 0 to 1919, so the work area starts at y = 40 and is
  // 1080 - 40 = 1040 high. The element type is gulong because GDK takes properties of format 32 as
  // longs, even where a long has 64 bits.
  const gulong strut[12] = {0, 0, 40, 0, 0, 0, 0, 0, 0, 1919, 0, 0};
  gdk_property_change(gtk_widget_get_window(dock), gdk_atom_intern("_NET_WM_STRUT_PARTIAL", FALSE),
                      gdk_atom_intern("CARDINAL", FALSE), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(strut), 12);
  gtk_widget_show(dock);
  EXPECT_TRUE(pump_until([&] {
    auto now = b.monitors();
    return now && now->front().work_area.position.y == 40 && now->front().work_area.size.height == 1040;
  })) << b.monitors()->front().work_area.position.y;
  gtk_widget_destroy(dock);
  EXPECT_TRUE(pump_until([&] {
    auto now = b.monitors();
    return now && now->front().work_area.position.y == 0 && now->front().work_area.size.height == 1080;
  }));

  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  gdk_device_warp(pointer, gdk_screen_get_default(), 123, 456);
  EXPECT_TRUE(pump_until([&] {
    auto p = b.cursor_position();
    return p && p->x == 123 && p->y == 456;
  }));
}

// Checks the placement against the screen itself and not against what the backend reports. It
// needs the plain red body in "main", which is why a test that replaces that body puts it back.
TEST_F(GtkBackendTest, ScreenshotShowsTheWindowAtItsPositionAndSize) {
  auto& b = backend();
  ASSERT_OK(b.set_position("main", {300, 200}));
  ASSERT_OK(b.show_window("main"));
  // The page paints the whole 280 x 86 window red; nothing around it is.
  ASSERT_TRUE(pump_until([] { return is_colour(screen_pixel(440, 243), 255, 0, 0); }));
  // At (300, 200) the window covers x 300 to 579 and y 200 to 285. This point and the next lie one
  // pixel inside opposite corners, so a shift of two pixels or a smaller window would show.
  EXPECT_TRUE(is_colour(screen_pixel(301, 201), 255, 0, 0));
  EXPECT_TRUE(is_colour(screen_pixel(578, 284), 255, 0, 0));
  // Four points two or three pixels outside the left, right, top and bottom edges. Red at one of
  // them would mean that the window is too large or misplaced.
  for (auto [x, y] : {std::pair{298, 243}, std::pair{582, 243}, std::pair{440, 198}, std::pair{440, 288}}) {
    EXPECT_FALSE(is_colour(screen_pixel(x, y), 255, 0, 0)) << x << "," << y;
  }
  auto size = b.outer_size("main");
  ASSERT_OK(size);
  EXPECT_EQ(size->width, 280);
  EXPECT_EQ(size->height, 86);
  ASSERT_OK(b.hide_window("main"));
  EXPECT_TRUE(pump_until([] { return !is_colour(screen_pixel(440, 243), 255, 0, 0); }));
}

// Puts the transparent toast over the red hub. The hub's page is at least 640 x 480 from about
// (800, 400), and the toast covers x 900 to 1359 and y 500 to 585, so it lies within the hub and
// (1100, 750) stays uncovered as proof that the hub has been painted.
TEST_F(GtkBackendTest, TransparentWindowStaysAboveAndShowsWhatIsBehind) {
  auto& b = backend();
  ASSERT_OK(b.set_position("hub", {800, 400}));
  ASSERT_OK(b.show_window("hub"));
  ASSERT_TRUE(pump_until([&] {
    auto p = b.outer_position("hub");
    return p && p->x == 800 && p->y == 400 && is_colour(screen_pixel(1100, 750), 255, 0, 0);
  })) << "the hub's page is painted at " << b.outer_position("hub")->x << "," << b.outer_position("hub")->y << ": "
       << screen_pixel(1100, 750)->r << "," << screen_pixel(1100, 750)->g;
  ASSERT_OK(b.set_position("toast", {900, 500}));
  ASSERT_OK(b.show_window("toast"));
  // The toast's page is transparent except for a green box on its left.
  ASSERT_TRUE(pump_until([] { return is_colour(screen_pixel(950, 543), 0, 255, 0); }));
  EXPECT_TRUE(pump_until([] { return is_colour(screen_pixel(1200, 543), 255, 0, 0); }))
      << "the red hub behind should show through; the screen has " << screen_pixel(1200, 543)->r << ","
      << screen_pixel(1200, 543)->g << "," << screen_pixel(1200, 543)->b << " there, and "
      << screen_pixel(1380, 543)->r << "," << screen_pixel(1380, 543)->g << " beside the toast";
  ASSERT_OK(b.focus_window("hub"));
  // Gives the window manager time to raise the hub if it were going to. Without the pause the
  // check could pass on the picture from before the focus change.
  pump_for(300ms);
  EXPECT_TRUE(is_colour(screen_pixel(950, 543), 0, 255, 0)) << "the toast stays above the focused hub";
  ASSERT_OK(b.hide_window("toast"));
  ASSERT_OK(b.hide_window("hub"));
}

// One call from a page and what must become of it. A null `value` on a rejected row asks just for
// some non-empty text, because the wording for malformed messages is not fixed here.
struct CallCase {
  const char* window;
  const char* call;  // the page's call, as the JSON the test table hands to it
  const char* kind;
  Json value;  // the resolved value, or the exact rejection when it is not null
  bool reaches_handler;
};

TEST_F(GtkBackendTest, CommandsSettleOnceWithTheReplyAndTheCallerIsTheWindowThatPosted) {
  // The first seven rows reach the handler and the other six are refused before it. The "main" row
  // passes "hub" as an argument named window; the log must still say "main", since the caller is
  // taken from the window that posted and not from what the message claims.
  const std::vector<CallCase> cases{
      {"hub", R"({"name":"echo","args":{"a":[1,"二"]}})", "resolved", Json{{"a", {1, "二"}}}, true},
      {"hub", R"({"name":"echo"})", "resolved", Json::object(), true},
      {"main", R"({"name":"echo","args":{"window":"hub"}})", "resolved", Json{{"window", "hub"}}, true},
      {"hub", R"({"name":"fail","args":{}})", "rejected", Json("失败了"), true},
      {"hub", R"({"name":"later","args":{"n":2}})", "resolved", Json{{"n", 2}}, true},
      {"hub", R"({"name":"twice","args":{}})", "resolved", Json(1), true},
      {"hub", R"({"name":"never","args":{}})", "rejected", Json("命令没有回复"), true},
      {"hub", R"({"name":"echo","args":5})", "rejected", Json(), false},
      {"hub", R"({"name":"echo","args":[1]})", "rejected", Json(), false},
      {"hub", R"({"raw":"not json"})", "rejected", Json(), false},
      {"hub", R"({"raw":"{\"name\":\"echo\",\"args\":{}}"})", "rejected", Json(), false},
      {"hub", R"({"raw":"{\"id\":4,\"args\":{}}"})", "rejected", Json(), false},
      {"hub", R"({"raw":{"id":4,"name":"echo","args":{}}})", "rejected", Json(), false},
  };
  {
    // Emptied so that the comparison at the end sees just the calls of this table.
    std::lock_guard lk(shared->mutex);
    shared->calls.clear();
  }
  std::map<std::string, Json> tables;
  std::map<std::string, std::vector<std::size_t>> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    tables[cases[i].window].push_back(parse_json(cases[i].call).value());
    // The call and its row number are appended in step, so the k-th outcome on a page belongs to
    // cases[rows[label][k]]. The push_back on a fresh Json value turns it from null into an array.
    rows[cases[i].window].push_back(i);
  }
  for (auto& [label, table] : tables) {
    ASSERT_OK(eval(label, "window.callTable(" + dump_json(table) + "); true"));
  }
  for (auto& [label, table] : tables) {
    const std::string all_settled =
        "window.outcomes.length === " + std::to_string(table.size()) + " && window.outcomes.every(o => o.settled > 0)";
    // The length is checked as well, since `every` is true for an empty array and would end the
    // wait before a call was recorded.
    ASSERT_EQ(eval_until(label, all_settled), Json(true)) << label;
  }
  pump_for(300ms);  // a second reply would arrive by now
  for (auto& [label, indexes] : rows) {
    auto outcomes = eval(label, "window.outcomes");
    ASSERT_OK(outcomes);
    for (std::size_t k = 0; k < indexes.size(); ++k) {
      const CallCase& c = cases[indexes[k]];
      const Json& o = (*outcomes)[k];
      SCOPED_TRACE(std::string(c.window) + " " + c.call);
      EXPECT_EQ(o["settled"], 1);
      EXPECT_EQ(o["kind"], c.kind);
      if (!c.value.is_null()) {
        EXPECT_EQ(o["value"], c.value);
      } else {
        ASSERT_TRUE(o["value"].is_string());
        EXPECT_FALSE(o["value"].get<std::string>().empty());
      }
    }
  }
  std::lock_guard lk(shared->mutex);
  // A multiset because "hub" calls "echo" twice, and because calls from two pages may arrive in
  // either order. An extra, missing or repeated call makes the two sides differ.
  std::multiset<std::pair<std::string, std::string>> seen;
  for (const auto& call : shared->calls) seen.emplace(call.window, call.name);
  std::multiset<std::pair<std::string, std::string>> expected;
  for (const auto& c : cases) {
    if (c.reaches_handler) expected.emplace(c.window, parse_json(c.call).value()["name"].get<std::string>());
  }
  EXPECT_EQ(seen, expected);
}

// Takes the two conditions for calling a command one at a time: first a built-in window with a
// foreign page, then our page in a window that is not built in. Neither call may appear in the
// log.
TEST_F(GtkBackendTest, OnlyBuiltInWindowsShowingOurPagesMayCall) {
  auto& b = backend();
  {
    std::lock_guard lk(shared->mutex);
    shared->calls.clear();
  }
  // A page of another origin in a built-in window.
  Json outcome = eval_until("result", "window.outcome");
  // The foreign page made this call by itself while loading. Its outcome stays null until the
  // answer arrives, which is what the wait above relies on.
  EXPECT_EQ(outcome["kind"], "rejected");
  EXPECT_EQ(outcome["value"], "只有内置页面可以调用命令");

  // Our own page in a window that is not built in: no bridge script, and a direct post is refused.
  ASSERT_OK(b.create_window(window("my-app-test", "page.html", 320, 200)));
  ASSERT_EQ(eval_until("my-app-test", "window.pageJsRan === true"), Json(true));
  EXPECT_EQ(eval("my-app-test", "typeof window.__TIDEWELL__").value(), "undefined");
  // Posts straight to the message handler, which exists here although the bridge script does not,
  // so leaving the script out is not what keeps the window from calling. The answer is a JSON text
  // with "ok" false, parsed here because no bridge unpacks it.
  ASSERT_OK(eval("my-app-test",
                 "window.webkit.messageHandlers.tidewell.postMessage(JSON.stringify({id:1,name:'echo',args:{}}))"
                 ".then(a => window.outcome = JSON.parse(a)); true"));
  Json direct = eval_until("my-app-test", "window.outcome");
  EXPECT_EQ(direct, (Json{{"ok", false}, {"error", "窗口 my-app-test 不能调用命令"}}));
  ASSERT_OK(b.close_window("my-app-test"));
  std::lock_guard lk(shared->mutex);
  EXPECT_TRUE(shared->calls.empty());
}

// Sends to all windows and then to one, and compares what each page collected. The lists are
// emptied first because other tests also send "ping" to these windows.
TEST_F(GtkBackendTest, EventsReachOnlyBuiltInWindowsShowingOurPages) {
  auto& b = backend();
  ASSERT_OK(b.create_window(window("my-app-events", "page.html", 320, 200)));
  ASSERT_EQ(eval_until("my-app-events", "window.pageJsRan === true"), Json(true));
  for (const char* label : {"main", "hub", "toast", "result", "my-app-events"}) {
    ASSERT_OK(eval(label, "window.events = []; window.domEvents = []; true"));
  }
  // Contains a closing script tag, both kinds of quote, a backslash and non-ASCII text, which
  // would end the string or the script early if the payload were pasted into code unescaped.
  const Json payload{{"text", "</script>\"'\\ 你好"}};
  ASSERT_OK(b.emit(std::nullopt, "ping", payload));
  for (const char* label : {"main", "hub", "toast"}) {
    EXPECT_EQ(eval_until(label, "window.events.length > 0 && window.events"), Json::array({payload})) << label;
    EXPECT_EQ(eval(label, "window.domEvents").value(), Json::array({Json{{"event", "ping"}, {"payload", payload}}}));
  }
  ASSERT_OK(b.emit(std::string("hub"), "ping", Json(2)));
  EXPECT_EQ(eval_until("hub", "window.events.length > 1 && window.events"), Json::array({payload, 2}));
  // Leaves time for a stray delivery, so that the checks that follow for unchanged or empty lists
  // mean something.
  pump_for(300ms);
  EXPECT_EQ(eval("main", "window.events").value(), Json::array({payload}));
  // This page has the bridge and did register for "ping", so the empty list means that the event
  // was withheld from a foreign page, and not that no one was listening.
  EXPECT_EQ(eval("result", "window.events").value(), Json::array());
  EXPECT_EQ(eval("my-app-events", "window.domEvents").value(), Json::array());

  // A send to all windows passes over this one silently, but naming it is an error, so a caller
  // that picks the wrong window finds out.
  auto refused = b.emit(std::string("my-app-events"), "ping", Json(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "事件只能发送到内置窗口：my-app-events");
  ASSERT_OK(b.close_window("my-app-events"));
}

TEST_F(GtkBackendTest, RepliesAndEventsReachThePageWithTheirMembersInTheOrderWritten) {
  auto& b = backend();
  ASSERT_EQ(eval_until("hub", "window.pageJsRan === true"), Json(true));
  // The page turns the value into text itself. Reading it back as an object would go through Json,
  // which sorts its members and would hide a changed order. The event below is checked the same
  // way: sorted, peakLevel would come before rmsLevel.
  ASSERT_OK(eval("hub", "window.events = []; window.outcomes = []; window.callTable([{name: 'ordered'}]); true"));
  EXPECT_EQ(eval_until("hub", "window.outcomes[0] && window.outcomes[0].settled === 1 && "
                              "JSON.stringify(window.outcomes[0].value)"),
            Json(R"({"text":"t","reason":"r","requiresAccessibility":true})"));
  ASSERT_OK(b.emit(std::string("hub"), "ping", OrderedJson{{"rmsLevel", 0.5}, {"peakLevel", 0.75}}));
  EXPECT_EQ(eval_until("hub", "window.events.length > 0 && JSON.stringify(window.events[0])"),
            Json(R"({"rmsLevel":0.5,"peakLevel":0.75})"));
}

// Uses the page's own fetch to see the answers as a page does. The 404 must carry the policy too,
// so an error answer is no less restricted than a page.
TEST_F(GtkBackendTest, SchemeAnswersCarryThePolicyAndUnknownPathsAre404) {
  EXPECT_EQ(eval("hub", "window.inlineRan === undefined").value(), true) << "the policy blocks inline scripts";
  ASSERT_OK(eval("hub",
                 "window.fetched = null; Promise.all(['/page.js', '/missing.js'].map(p => fetch(p).then(r => r.text()"
                 ".then(t => ({status: r.status, csp: r.headers.get('Content-Security-Policy'),"
                 " type: r.headers.get('Content-Type'), length: t.length})))))"
                 ".then(v => window.fetched = v, e => window.fetched = String(e)); true"));
  Json fetched = eval_until("hub", "window.fetched");
  ASSERT_TRUE(fetched.is_array()) << fetched.dump();
  EXPECT_EQ(fetched[0]["status"], 200);
  EXPECT_EQ(fetched[0]["csp"], kCsp);
  EXPECT_EQ(fetched[0]["type"], "text/javascript");
  // The page counts UTF-16 units and size() counts bytes. They agree because the script is plain
  // ASCII; a non-ASCII character added to it would break this comparison.
  EXPECT_EQ(fetched[0]["length"], std::string(kPageScript).size());
  EXPECT_EQ(fetched[1]["status"], 404);
  EXPECT_EQ(fetched[1]["csp"], kCsp);
}

// Closes the same window twice, with the hook first refusing and then allowing it. The hook runs
// within close_window, so has_window can be checked right after the call without pumping.
TEST_F(GtkBackendTest, CloseAsksTheWindowHookWhichMayRefuse) {
  auto& b = backend();
  ASSERT_OK(b.create_window(window("my-app-close", "page.html", 200, 100)));
  {
    std::lock_guard lk(shared->mutex);
    shared->window_events.clear();
  }
  shared->prevent_close = true;
  // Succeeds although the window stays: the status says that the request was made, not that the
  // window is gone.
  ASSERT_OK(b.close_window("my-app-close"));
  EXPECT_TRUE(b.has_window("my-app-close"));
  shared->prevent_close = false;
  ASSERT_OK(b.close_window("my-app-close"));
  EXPECT_FALSE(b.has_window("my-app-close"));
  // Locked after the last close_window, because the hook takes this mutex while it logs.
  std::lock_guard lk(shared->mutex);
  std::vector<std::pair<std::string, WindowEventKind>> closing;
  // Keeps the two kinds that matter, as other events of the window may be logged in between. What
  // remains must be two requests and then one destruction, so the refused close destroyed nothing.
  for (const auto& e : shared->window_events)
    if (e.second == WindowEventKind::close_requested || e.second == WindowEventKind::destroyed) closing.push_back(e);
  EXPECT_EQ(closing, (std::vector<std::pair<std::string, WindowEventKind>>{
                         {"my-app-close", WindowEventKind::close_requested},
                         {"my-app-close", WindowEventKind::close_requested},
                         {"my-app-close", WindowEventKind::destroyed}}));
}

// Searches this process's own GTK windows and gives null when no title matches. The list belongs
// to the caller and is freed, but the windows in it do not, so the result must not be released and
// is valid just while its window exists.
GtkWindow* toplevel_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && title == t) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// Walks the widget tree depth first, so buttons come out in the order their container holds them,
// which the caller relies on to find close, minimise and maximise. A GTK button is itself a
// container and is not searched further.
void collect_buttons(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  if (GTK_IS_BUTTON(widget)) out.push_back(widget);
  if (GTK_IS_CONTAINER(widget) && !GTK_IS_BUTTON(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l != nullptr; l = l->next) collect_buttons(GTK_WIDGET(l->data), out);
    g_list_free(children);
  }
}

TEST_F(GtkBackendTest, OnlyAWindowAskingForTheOverlayTitleBarGetsButtonsOverItsPageInsteadOfTheSystemTitleBar) {
  auto& b = backend();
  auto overlay = window("my-app-overlay", "page.html", 640, 400);
  overlay.title = "overlay title bar";
  overlay.title_bar = TitleBarStyle::overlay;
  overlay.window_buttons_position = {16, 16};
  auto standard = window("my-app-standard", "page.html", 640, 400);
  standard.title = "standard title bar";
  ASSERT_OK(b.create_window(overlay));
  ASSERT_OK(b.create_window(standard));
  ASSERT_OK(b.show_window("my-app-overlay"));
  ASSERT_OK(b.show_window("my-app-standard"));
  GtkWindow* with_overlay = toplevel_titled(overlay.title);
  GtkWindow* without = toplevel_titled(standard.title);
  ASSERT_NE(with_overlay, nullptr);
  ASSERT_NE(without, nullptr);
  std::vector<GtkWidget*> buttons;
  // The buttons are collected afresh on each poll because the tree may still be changing. A widget
  // that has not been laid out reports a width of 1, so a larger width shows that the positions
  // checked below are final. The count is tested first, which keeps buttons[2] in range.
  ASSERT_TRUE(pump_until([&] {
    buttons.clear();
    collect_buttons(GTK_WIDGET(with_overlay), buttons);
    return buttons.size() == 3 && gtk_widget_get_mapped(buttons[2]) && gtk_widget_get_allocated_width(buttons[2]) > 1;
  }));

  // The window manager is asked for its border only: no title bar. The other window keeps its frame.
  GdkWMDecoration decorations{};
  ASSERT_TRUE(gdk_window_get_decorations(gtk_widget_get_window(GTK_WIDGET(with_overlay)), &decorations));
  EXPECT_EQ(decorations, GDK_DECOR_BORDER);
  // GDK answers false when no decorations were ever asked for, in which case the window manager
  // applies its usual frame. Both that and a request that includes a title count as a standard
  // title bar.
  decorations = GDK_DECOR_ALL;
  const bool asked = gdk_window_get_decorations(gtk_widget_get_window(GTK_WIDGET(without)), &decorations);
  EXPECT_TRUE(!asked || decorations == GDK_DECOR_ALL || (decorations & GDK_DECOR_TITLE) != 0) << decorations;
  std::vector<GtkWidget*> none;
  collect_buttons(GTK_WIDGET(without), none);
  EXPECT_TRUE(none.empty());

  // Close, minimise and maximise, 12 pixels each and 8 apart, from 16/16 over the page.
  const char* names[] = {"close", "minimize", "maximize"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(gtk_widget_get_name(buttons[i]), names[i]);
    int x = -1, y = -1;
    ASSERT_TRUE(gtk_widget_translate_coordinates(buttons[i], GTK_WIDGET(with_overlay), 0, 0, &x, &y));
    // Each button is 12 wide and followed by a gap of 8, a step of 20, so the left edges are at
    // 16, 36 and 56.
    EXPECT_EQ(x, 16 + static_cast<int>(i) * 20);
    EXPECT_EQ(y, 16);
    EXPECT_EQ(gtk_widget_get_allocated_width(buttons[i]), 12);
    EXPECT_EQ(gtk_widget_get_allocated_height(buttons[i]), 12);
    EXPECT_FALSE(gtk_widget_get_can_focus(buttons[i])) << "the keyboard stays with the page";
  }

  // The close button asks the window's hook, as the window manager's close does.
  auto close_requests = [] {
    // Locks for one count at a time, so the hook can add events between polls. The log is not
    // emptied first; the label occurs in this test alone, so earlier entries do not count.
    std::lock_guard lk(shared->mutex);
    return std::count(shared->window_events.begin(), shared->window_events.end(),
                      std::pair<std::string, WindowEventKind>("my-app-overlay", WindowEventKind::close_requested));
  };
  shared->prevent_close = true;
  gtk_button_clicked(GTK_BUTTON(buttons[0]));
  ASSERT_TRUE(pump_until([&] { return close_requests() == 1; }));
  EXPECT_TRUE(b.has_window("my-app-overlay"));
  shared->prevent_close = false;
  gtk_button_clicked(GTK_BUTTON(buttons[0]));
  ASSERT_TRUE(pump_until([&] { return !b.has_window("my-app-overlay"); }));
  EXPECT_EQ(close_requests(), 2);
  ASSERT_OK(b.close_window("my-app-standard"));
}

// run_loop holds this thread until an exit is handled, so everything else is driven from a second
// thread. It covers the order of run events, which exit code wins, and how the backend behaves
// once the loop has ended.
TEST_F(GtkBackendTest, RunLoopDeliversReadyThenExitEventsAndReturnsTheCode) {
  auto& b = backend();
  std::vector<std::pair<RunEventKind, std::optional<int>>> events;
  std::atomic<int> posted{0};
  std::thread driver;
  const int code = b.run_loop([&](RunEvent e) {
    events.emplace_back(e.kind, e.exit_code);
    // The driver starts from the ready event, which ensures that the loop is running when the
    // first work is posted. The later events are just recorded.
    if (e.kind != RunEventKind::ready) return;
    driver = std::thread([&] {
      for (int i = 0; i < 5; ++i) b.post_to_main([&] { ++posted; });
      // A window call from another thread while the loop runs.
      (void)b.is_visible("hub");
      // Comes after the five posts and after a call that waits for the loop, so `posted` has to be
      // 5 by the time the loop ends.
      b.request_exit(3);
      b.request_exit(4);  // changes nothing once the first is handled
    });
  });
  driver.join();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(posted.load(), 5);
  EXPECT_EQ(events, (std::vector<std::pair<RunEventKind, std::optional<int>>>{
                        {RunEventKind::ready, std::nullopt},
                        {RunEventKind::exit_requested, 3},
                        {RunEventKind::exit, 3}}));
  // After the loop, posted work is dropped and calls from other threads fail instead of waiting.
  auto token = std::make_shared<int>(0);
  b.post_to_main([token] {});
  // The posted function held a copy of the token. A count back at 1 shows that the function was
  // destroyed and not queued, where it would keep its captures alive.
  EXPECT_EQ(token.use_count(), 1);
  std::optional<Result<bool>> late;
  // Joined without pumping the loop, so a call that waited for this thread would hang here instead
  // of failing.
  std::thread([&] { late = b.is_visible("hub"); }).join();
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(*late);
}

TEST_F(GtkBackendTest, AllWindowsShareOneWebProcess) {
  auto& b = backend();
  ASSERT_OK(b.create_window(window("my-app-process", "page.html", 200, 100)));
  ASSERT_EQ(eval_until("my-app-process", "window.pageJsRan === true"), Json(true));
  EXPECT_EQ(b.window_labels().size(), 5u);
  // The process is called WebKitWebProcess, which is 16 characters, so the name cut to 15 bytes
  // lacks the last one. The count is 1 even with five windows open.
  EXPECT_EQ(descendants_named("WebKitWebProces"), 1);
  ASSERT_OK(b.close_window("my-app-process"));
}

TEST_F(GtkBackendTest, OpensDocumentsAndAddressesButNeverPrograms) {
  auto& b = backend();
  const auto out = shared->files / "opener.out";
  auto opened = [&](const std::string& target) -> std::string {
    // The result of the previous case is removed first, so the file's existence shows that this
    // call started the opener. If nothing is written within the limit, the text is empty and does
    // not match.
    std::filesystem::remove(out);
    if (auto r = b.open_with_default_app(target); !r) return "refused: " + r.error().text;
    pump_until([&] { return std::filesystem::exists(out); }, 10s);
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto document = shared->files / "notes 1.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // offered for opening.
  std::ofstream(document) << "x";
  const auto program = shared->files / "run.sh";
  std::ofstream(program) << "#!/bin/sh\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string folder = shared->files.path().string();
  struct Case {
    std::string target;
    std::string expected;
  };
  // The executable bit set above is what separates the refused run.sh from the accepted notes
  // file. "--help:x" has a colon like a URL but starts with dashes, which an opener could take for
  // an option, and it must be refused.
  for (const Case& c : {
           Case{document.string(), "file://" + folder + "/notes%201.txt"},
           Case{"file://" + folder + "/notes%201.txt", "file://" + folder + "/notes%201.txt"},
           Case{"https://example.com/a?b=c&d", "https://example.com/a?b=c&d"},
           Case{program.string(), "refused: 只能打开普通的非可执行文件：" + program.string()},
           Case{folder, "refused: 只能打开普通的非可执行文件：" + folder},
           Case{folder + "/missing.txt", "refused: 文件不存在：" + folder + "/missing.txt"},
           Case{"notes.txt", "refused: 只能打开绝对路径或网址：notes.txt"},
           Case{"--help:x", "refused: 只能打开绝对路径或网址：--help:x"},
           Case{"mailto:someone@example.com", "mailto:someone@example.com"},
       }) {
    EXPECT_EQ(opened(c.target), c.expected) << c.target;
  }
}

// A page that has not registered its listeners yet (it is loading) misses nothing: what is sent to
// it, to all windows or to it alone, arrives once it listens, in the order sent.
TEST_F(GtkBackendTest, EventsSentBeforeThePageListensArriveWhenItDoesInTheOrderSent) {
  auto& b = backend();
  ASSERT_EQ(eval_until("hub", "window.pageJsRan === true"), Json(true));
  // The marker goes away with the old document. Without it the wait below could be satisfied at
  // once by the page that is about to be replaced, and the events would be sent to that one.
  ASSERT_OK(eval("hub", "window.oldPage = true; location.reload(); true"));
  ASSERT_EQ(eval_until("hub", "window.oldPage === undefined && window.pageJsRan === true"), Json(true));
  // The new page listens to "ping" only.
  ASSERT_OK(b.emit(std::string("hub"), "later-a", Json(1)));
  ASSERT_OK(b.emit(std::nullopt, "later-b", Json(2)));
  ASSERT_OK(b.emit(std::string("hub"), "later-a", Json(3)));
  ASSERT_OK(b.emit(std::string("hub"), "ping", Json(4)));
  EXPECT_EQ(eval_until("hub", "window.events.length > 0 && window.events"), Json::array({4}));
  // Registers "later-b" before "later-a", the reverse of the order in which they were first sent,
  // so a release that followed registration would put 2 ahead of 1.
  ASSERT_OK(eval("hub", "window.listenNow(['later-b', 'later-a']); true"));
  // The first entry is the "ping" payload alone, which arrived ahead of the three held events, so
  // names nobody listens to yet do not hold back the others. The rest are name and payload pairs
  // in sending order: a1, b2, a3.
  EXPECT_EQ(eval_until("hub", "window.events.length > 3 && window.events"),
            Json::array({4, Json::array({"later-a", 1}), Json::array({"later-b", 2}), Json::array({"later-a", 3})}));
  // Listened names go out at once from now on.
  ASSERT_OK(b.emit(std::string("hub"), "later-b", Json(5)));
  EXPECT_EQ(eval_until("hub", "window.events.length > 4 && window.events[4]"), Json::array({"later-b", 5}));
}

// Uses no fixture, so it also runs when the shared display could not be set up. It goes through
// three failures: no display given, an environment that names a different one, and a display that
// cannot be opened.
TEST(GtkBackendFactory, NoDisplayIsAFailureSoTheCallerCanRunHeadless) {
  auto none = make_gtk_backend(GtkBackendOptions{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "没有可用的 X 显示");
  GtkBackendOptions mismatch;
  mismatch.display = ":987";
  // The two settings disagree, and the error text is about that and not about a failed connection,
  // which shows that the mismatch is found first.
  mismatch.environment = tw::Environment().with("DISPLAY", ":986");
  auto wrong_env = make_gtk_backend(std::move(mismatch));
  ASSERT_FALSE(wrong_env);
  EXPECT_EQ(wrong_env.error().text, "网页进程的 DISPLAY 与 X 显示 :987 不一致");
  GtkBackendOptions other;
  other.display = ":987";
  // Now both agree, so the comparison passes and the failure has to come from opening the display.
  // The text is not compared, just that there is no backend.
  other.environment = tw::Environment().with("DISPLAY", ":987");
  EXPECT_FALSE(make_gtk_backend(std::move(other)));
}

}  // namespace
}  // namespace tw::framework::gtk
