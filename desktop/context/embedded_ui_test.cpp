// The product's windows on a private X server: the hub and the toast load the interface from the
// embedded table under the product's content security policy, every request resolves as the
// window framework promises, and a command from the page reaches the desktop.

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/clock.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"
#include "desktop/framework/gtk/page_test_support.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb_display.hpp"

// The sanitizer runtime looks this function up by name when it starts, so the suppressions apply
// without UBSAN_OPTIONS being set. The macro has to be a string literal, since it is joined to the
// prefix at compile time.
extern "C" const char* __ubsan_default_options() { return "suppressions=" TIDEWELL_UBSAN_SUPPRESSIONS; }

namespace tw::context {
namespace {

using namespace std::chrono_literals;
using framework::AppContext;
using framework::CommandCall;
using framework::CommandReply;
using framework::gtk::GtkBackend;

// Put in front of every page before its own scripts run (user scripts are outside the policy),
// so that a violation during the load is seen as well as one later.
constexpr const char* kViolationRecorder = R"js(
window.__violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.__violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample || "" });
});
)js";

// What the tests of this program share: one X server, one backend and its windows, filled by the
// environment's SetUp before the first test. Since pages outlive a test, a test that leaves marks
// on one has to clear them. The mutex guards calls, which the command handler appends to and a
// test reads.
struct Shared {
  std::unique_ptr<testing::XvfbDisplay> display;
  std::optional<testing::ScopedEnv> display_env;
  std::shared_ptr<AppContext> context;
  std::unique_ptr<GtkBackend> backend;
  std::mutex mutex;
  std::vector<CommandCall> calls;
};
Shared* shared = nullptr;
// The first failure of the set-up, empty when there was none. The fixture turns it into a failure
// of each test.
std::string problem;

// GTK and WebKit deliver their events through the main loop, so a wait has to run that loop; a
// plain sleep would hold up the very thing waited for.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return testing::pump_main_loop_until(done, limit);
}

Result<Json> eval(const std::string& label, const std::string& script) {
  return testing::eval_in_page(*shared->backend, label, script);
}

Json eval_until(const std::string& label, const std::string& expression, std::chrono::milliseconds limit = 30s) {
  return testing::eval_in_page_until(*shared->backend, label, expression, limit);
}

// The web view the backend made for the page of `mode`.
WebKitWebView* view_showing(std::string_view mode) {
  // Stays null while no view has such an address yet, which is why the set-up calls this
  // repeatedly. The result is borrowed from its window.
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    // The view fills the window, under the window buttons' overlay where the window has one.
    GtkWidget* child = GTK_WIDGET(w->data);
    while (child != nullptr && GTK_IS_BIN(child)) child = gtk_bin_get_child(GTK_BIN(child));
    // The descent above stops at the first widget that is not a GtkBin. A web view is none, so it
    // is where the descent ends in a page's window.
    if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) continue;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
    if (uri != nullptr && std::string_view(uri).ends_with("mode=" + std::string(mode))) found = WEBKIT_WEB_VIEW(child);
  }
  // Only the list belongs to us; GTK adds no reference to the windows in it.
  g_list_free(windows);
  return found;
}

// 32-bit FNV-1a, computed again in JavaScript by the request test, so both must change together.
// Empty input gives the start value 0x811c9dc5.
std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (const char c : bytes) {
    // Without the cast a byte such as 0xE5 could be sign-extended to 0xFFFFFFE5 and disturb the
    // upper bits, and the page's hash of the same bytes would differ.
    h ^= static_cast<unsigned char>(c);
    h *= 0x01000193u;
  }
  return h;
}

// Finds direct children by reading the parent id from each process's stat file in /proc;
// grandchildren are not included.
std::vector<pid_t> children_of_us() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries that are no process, such as "self", give 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one: "812 (a) b) S 700" leaves "S 700", state S and parent 700. A
    // process that ended meanwhile leaves an empty line and is skipped.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) out.push_back(pid);
  }
  return out;
}

class EmbeddedUiEnvironment : public ::testing::Environment {
 public:
  // Each step needs the one before: server, DISPLAY, context, backend, windows. A failure is noted
  // in problem and ends the set-up, leaving the later members empty.
  void SetUp() override {
    shared = new Shared;
    shared->display = std::make_unique<testing::XvfbDisplay>(testing::XvfbDisplay::Options{});
    if (!shared->display->ready()) {
      problem = shared->display->problem();
      return;
    }
    // Set before the environment is captured and the backend is made, so that both see the private
    // server.
    shared->display_env.emplace("DISPLAY", shared->display->display());
    shared->context = std::make_shared<AppContext>(build_app_context());
    framework::gtk::GtkBackendOptions options;
    options.display = shared->display->display();
    options.environment = tw::Environment::capture();
    options.context = shared->context;
    options.data_dir = "/nonexistent/tidewell-embedded-ui-test";
    auto backend = framework::gtk::make_gtk_backend(std::move(options));
    if (!backend) {
      problem = backend.error().text;
      return;
    }
    shared->backend = std::move(*backend);
    shared->backend->on_command = [](CommandCall call, std::function<void(CommandReply)> reply) {
      // Built before the call is moved into the list below, which would leave its fields empty.
      // The echo lets a test check what arrived from the page's side too.
      Json answer = {{"name", call.name}, {"label", call.window}, {"args", call.args}};
      {
        // The lock ends before the reply is sent, so nothing the reply sets off runs while it is
        // held.
        std::lock_guard lk(shared->mutex);
        shared->calls.push_back(std::move(call));
      }
      reply(std::move(answer));
    };
    for (const auto& w : shared->context->windows) {
      if (w.label != "hub" && w.label != "toast") continue;
      if (auto r = shared->backend->create_window(w); !r) {
        problem = r.error().text;
        return;
      }
      WebKitWebView* view = nullptr;
      // The view's address may appear only once the loop has run, so the search is repeated for up
      // to ten seconds.
      pump_until([&] { return (view = view_showing(w.label)) != nullptr; }, 10s);
      if (view == nullptr) {
        problem = "no web view shows the page of " + w.label;
        return;
      }
      WebKitUserScript* recorder =
          webkit_user_script_new(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), recorder);
      webkit_user_script_unref(recorder);
      // A user script runs only in documents loaded after it was added, and the window's first
      // load began before that. The reload gives the page a recorder from its very start.
      webkit_web_view_reload(view);
    }
  }

  void TearDown() override {
    if (shared == nullptr) return;
    // The windows go before the X server they are shown on, and both before the search for
    // children, so that it finds only what is left.
    shared->backend.reset();
    shared->display.reset();
    // WebKit's helper processes are our children; nobody else would reap them.
    const auto children = children_of_us();
    // All are signalled before the first is waited for, so they shut down side by side.
    for (pid_t pid : children) ::kill(pid, SIGTERM);
    for (pid_t pid : children) {
      // At most 300 rounds of 10 ms, about three seconds per child: SIGKILL follows after round
      // 200, some two seconds in, and leaves one second to collect it. A negative result means
      // there is no such child left to wait for.
      for (int i = 0; i < 300; ++i) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0) break;
        if (i == 200) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(10ms);
      }
    }
    delete shared;
    shared = nullptr;
  }
};

// The variable exists for its initializer, which registers the environment before the tests run.
// GoogleTest owns the object and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new EmbeddedUiEnvironment);

class EmbeddedUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test touches a backend that was
    // never made.
    if (!problem.empty()) FAIL() << problem;
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(shared->backend);
  }
};

// Ready: the recorder ran, the document is complete and the interface has mounted into #app.
constexpr const char* kMounted =
    "Array.isArray(window.__violations) && document.readyState === 'complete' && "
    "!!document.getElementById('app') && document.getElementById('app').childElementCount > 0";

TEST_F(EmbeddedUiTest, HubAndToastLoadTheEmbeddedInterfaceWithoutAPolicyViolation) {
  struct Row {
    const char* label;
    const char* mode;
  } rows[] = {{"hub", "hub"}, {"toast", "toast"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The recorder's array is part of the condition, so a document from before the reload cannot
    // pass as ready. The details streamed after it are evaluated only on failure.
    ASSERT_EQ(eval_until(row.label, kMounted), Json(true))
        << eval(row.label, "[location.href, document.readyState, document.body && document.body.innerHTML.slice(0, 300)]")
               .value_or(Json("?"))
               .dump();
    auto seen = eval(row.label,
                     "({href: location.href, title: document.title, mode: document.documentElement.dataset.windowMode,"
                     " bridge: typeof window.__TIDEWELL__})");
    ASSERT_OK(seen);
    // The interface's router may have moved the path on; the page and its mode stay.
    EXPECT_TRUE((*seen)["href"].get<std::string>().starts_with("tidewell://localhost/")) << (*seen)["href"];
    EXPECT_TRUE((*seen)["href"].get<std::string>().ends_with(std::string("?mode=") + row.label)) << (*seen)["href"];
    EXPECT_EQ((*seen)["title"], "Tidewell");
    EXPECT_EQ((*seen)["mode"], std::string(row.mode));
    EXPECT_EQ((*seen)["bridge"], "object");
  }
  // Late violations (lazily loaded chunks, styles, images) have had time to show.
  pump_until([] { return false; }, 1500ms);
  // A failed evaluation becomes "?", which differs from the empty array, so it cannot pass for a
  // page without violations.
  for (const auto& row : rows) EXPECT_EQ(eval(row.label, "window.__violations").value_or(Json("?")), Json::array()) << row.label;
}

TEST_F(EmbeddedUiTest, ThePolicyIsInForceOnTheEmbeddedPage) {
  ASSERT_EQ(eval_until("hub", kMounted), Json(true));
  // An inline script the build did not hash, a script and a connection of another origin.
  ASSERT_OK(eval("hub",
                 "window.__attempts = {};"
                 "const s = document.createElement('script'); s.textContent = 'window.__attempts.inline = true;';"
                 "document.head.appendChild(s);"
                 "const r = document.createElement('script'); r.src = 'https://cdn.example.com/x.js';"
                 "document.head.appendChild(r);"
                 "fetch('https://api.example.com/v1').then(() => window.__attempts.fetch = 'answered',"
                 " () => window.__attempts.fetch = 'refused'); true"));
  // The chain yields the attempts object only once the fetch has settled and three violations are
  // recorded. An inline script would have run as it was appended, so a missing inline entry means
  // it was blocked.
  const Json attempts = eval_until("hub", "window.__attempts.fetch && window.__violations.length >= 3 && window.__attempts");
  EXPECT_EQ(attempts.value("inline", false), false) << attempts.dump();
  EXPECT_EQ(attempts.value("fetch", ""), "refused");
  auto violations = eval("hub", "window.__violations.map(v => [v.directive, v.blocked])");
  ASSERT_OK(violations);
  EXPECT_EQ(*violations, Json::parse(R"([["script-src-elem", "inline"],
                                         ["script-src-elem", "https://cdn.example.com/x.js"],
                                         ["connect-src", "https://api.example.com/v1"]])"));
  // The hub page is shared, and the test that expects an empty list may run after this one when
  // the order is shuffled or the tests repeat.
  ASSERT_OK(eval("hub", "window.__violations = []; true"));
}

TEST_F(EmbeddedUiTest, EveryRequestOfThePageResolvesToTheTableOrTheEntryPage) {
  ASSERT_EQ(eval_until("hub", kMounted), Json(true));
  const auto& assets = shared->context->assets;
  ASSERT_TRUE(assets.contains("index.html"));
  struct Expect {
    std::string request;
    std::string key;
  };
  std::vector<Expect> expected;
  // Each file of the table must be reachable under its own path: key "index.html" is requested as
  // "/index.html".
  for (const auto& [key, asset] : assets) expected.push_back({"/" + key, key});
  // Requests that must end at the entry page: the root, a query and a fragment, a file that does
  // not exist, a route of the interface, and an escaped spelling, where %69 is "i".
  for (const char* fallback : {"/", "/index.html?mode=toast", "/index.html?mode=HUB#x", "/assets/index-Missing1.js",
                               "/hub/settings", "/%69ndex.html"})
    expected.push_back({fallback, "index.html"});
  Json requests = Json::array();
  for (const auto& e : expected) requests.push_back(e.request);
  // The script returns true at once and leaves the result in window.__answers for the poll below.
  // Promise.all keeps the order of the requests, so answer i belongs to expectation i. Math.imul
  // and >>> 0 keep the hash in unsigned 32 bits, as in fnv1a.
  ASSERT_OK(eval("hub", "window.__answers = null; Promise.all(" + requests.dump() +
                            ".map(async (p) => { const r = await fetch(p); const b = new Uint8Array(await r.arrayBuffer());"
                            " let h = 0x811c9dc5; for (const x of b) { h ^= x; h = Math.imul(h, 0x01000193) >>> 0; }"
                            " return [r.status, r.headers.get('Content-Type'), b.length, h,"
                            " r.headers.get('Content-Security-Policy')]; }))"
                            ".then(a => window.__answers = a, e => window.__answers = String(e)); true"));
  const Json answers = eval_until("hub", "window.__answers");
  // A rejected request leaves its error text instead of an array, which ends the wait and is shown
  // here.
  ASSERT_TRUE(answers.is_array()) << answers.dump();
  ASSERT_EQ(answers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    const auto& asset = assets.at(e.key);
    SCOPED_TRACE(e.request);
    // The fallbacks count as well: a missing file is answered with the entry page and 200, not
    // with 404.
    EXPECT_EQ(answers[i][0], 200);
    EXPECT_EQ(answers[i][1], asset.mime_type);
    EXPECT_EQ(answers[i][2], asset.bytes.size());
    EXPECT_EQ(answers[i][3], fnv1a(asset.bytes));
    if (asset.mime_type == "text/html") {
      EXPECT_EQ(answers[i][4], shared->context->content_security_policy);
    }
  }
}

TEST_F(EmbeddedUiTest, ACommandFromTheHubPageReachesTheDesktopAndItsAnswerComesBack) {
  ASSERT_EQ(eval_until("hub", kMounted), Json(true));
  // Success and rejection both set __probe, so a refused command shows up in the comparison at
  // once and not as a timeout.
  ASSERT_OK(eval("hub", "window.__probe = null; window.__TIDEWELL__.invoke('embedded_probe', {n: 1, text: '内置'})"
                        ".then(v => window.__probe = v, e => window.__probe = {rejected: e}); true"));
  const Json answer = eval_until("hub", "window.__probe");
  // This is the echo made by the set-up's handler; the Chinese text shows that non-ASCII arguments
  // survive both directions.
  EXPECT_EQ(answer, Json({{"name", "embedded_probe"}, {"label", "hub"}, {"args", {{"n", 1}, {"text", "内置"}}}}));
  // The interface may make calls of its own meanwhile; the probe arrived once, from the hub.
  std::lock_guard lk(shared->mutex);
  std::vector<std::string> probes;
  for (const auto& c : shared->calls)
    if (c.name == "embedded_probe") probes.push_back(c.window + " " + c.args.dump());
  EXPECT_EQ(probes, (std::vector<std::string>{"hub {\"n\":1,\"text\":\"内置\"}"}));
}

}  // namespace
}  // namespace tw::context
