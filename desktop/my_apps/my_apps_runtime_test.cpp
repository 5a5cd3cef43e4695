/*
 * Runs RuntimeMyApps against a temporary data folder, with real static servers on local ports and
 * a headless backend in place of a desktop. Requests go in through create, update, restart, open
 * and remove, and the tests compare what comes back with three other views: an HTTP read of the
 * port, the files on disk and the operations the backend recorded. A second App on the same folder
 * plays the next run of the program, and there initialize has to be called before stored apps are
 * served. Tunnel clients are replaced by callbacks that a test can make fail.
 */
#include "desktop/my_apps/detail/my_apps_state.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/my_apps/my_apps_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace tw::my_apps {
namespace {

using tw::testing::reserve_port;
using testing::http_get;
using testing::make_zip;
using testing::zip_data_url;
using tw::testing::error_of;

// Builds a complete application around one RuntimeMyApps. It does not call initialize, so records
// already in the folder stay stopped until a test asks for it.
struct App {
  explicit App(const fs::path& data, MyAppTunnelControl tunnel = {}, MyAppsSettings settings = {}) {
    auto backend = std::make_unique<framework::HeadlessBackend>(data);
    // The raw pointer has to be taken before the backend is moved into the builder. It owns
    // nothing.
    headless = backend.get();
    builder.emplace(std::move(backend));
    builder->manage<RuntimeMyApps>(std::make_shared<RuntimeMyApps>(std::move(settings), std::move(tunnel)));
    framework::AppContext context;
    context.identifier = "com.tidewell.test";
    auto built = builder->build(context);
    EXPECT_TRUE(built.has_value());
    if (built) app = built->handle();
  }
  // This runs before the members are destroyed, so the state can still be reached through the
  // handle. A test may already have called shutdown, so a second call must be harmless, and its
  // status is dropped here.
  ~App() { (void)apps().shutdown(app); }
  RuntimeMyApps& apps() const { return app.state<RuntimeMyApps>(); }
  // The whole text must match, operation name and argument together, as in "focus_window
  // my-app-<id>".
  bool recorded(const std::string& op) const {
    const auto ops = headless->operations();
    return std::find(ops.begin(), ops.end(), op) != ops.end();
  }

  framework::HeadlessBackend* headless = nullptr;
  std::optional<framework::AppBuilder> builder;
  framework::AppHandle app;
};

// One repeated character makes a mixture of two versions easy to detect, and 200000 bytes make the
// reply long enough that a replacement could fall in the middle of it.
std::string page(char version) { return std::string(200'000, version); }

// Logo, subdomain and remote address stay unset, so a test that needs one adds it afterwards.
CreateMyAppParams local_params(std::uint16_t port, const std::string& zip_url, const std::string& name = "Site") {
  CreateMyAppParams p;
  p.name = name;
  p.access_type = MyAppAccessType::local;
  p.port = port;
  p.zip_data_url = zip_url;
  return p;
}

using testing::contents_of;

// The folder belongs to the test and not to an App, so its content outlives one App and can be
// opened by the next.
class MyAppsRuntime : public ::testing::Test {
 protected:
  fs::path sites() const { return data.path() / "my-apps" / "my-app-sites"; }
  tw::testing::TempDir data;
};

TEST_F(MyAppsRuntime, CreatedLocalAppIsServedAndListed) {
  App a(data.path());
  const std::uint16_t port = reserve_port();
  // Both entries lie under "site/", yet the page is requested as "/app.js" below: a single top
  // folder shared by the archive is taken off when it is unpacked.
  auto created = a.apps().create(a.app, local_params(port, zip_data_url(make_zip({{"site/index.html", "hello"},
                                                                                      {"site/app.js", "js"}})),
                                                     "  My Site  "));
  ASSERT_OK(created);
  EXPECT_EQ(created->record.name, "My Site");
  EXPECT_EQ(created->service_status, MyAppServiceStatus::running);
  EXPECT_EQ(created->service_message, "服务已启动。");
  EXPECT_EQ(created->local_url, "http://127.0.0.1:" + std::to_string(port));
  // Equal times mark a record that has not been updated since it was created.
  EXPECT_EQ(created->record.created_at, created->record.updated_at);
  auto reply = http_get(port, "/app.js");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "js");
  EXPECT_NE(reply->head.find("Access-Control-Allow-Origin: *"), std::string::npos);
  auto listed = a.apps().list(a.app);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].record.id, created->record.id);
  EXPECT_TRUE(fs::exists(data.path() / "my-apps" / "my-apps.json"));
}

TEST_F(MyAppsRuntime, RequestRulesRefuseBeforeAnythingIsWritten) {
  App a(data.path());
  const std::uint16_t port = reserve_port();
  const std::string zip = zip_data_url(make_zip({{"index.html", "x"}}));
  // This stored app gives the row with the repeated port something to clash with. It also accounts
  // for the one record and the one folder expected at the end.
  ASSERT_OK(a.apps().create(a.app, local_params(port, zip)));
  struct Row {
    CreateMyAppParams params;
    std::string expected;
  };
  CreateMyAppParams no_port = local_params(port, zip);
  no_port.port.reset();
  // An archive field that holds only white space counts as not given, so the message asks for an
  // upload instead of reporting a broken archive.
  CreateMyAppParams blank_zip = local_params(reserve_port(), " \n ");
  CreateMyAppParams remote_ftp;
  remote_ftp.name = "R";
  remote_ftp.access_type = MyAppAccessType::remote;
  remote_ftp.remote_url = "ftp://x.test/";
  CreateMyAppParams remote_missing = remote_ftp;
  remote_missing.remote_url.reset();
  // Each row is valid apart from the field under test, so the expected message can come from one
  // rule only. The blank name uses a new port, for example, to keep the port rule out of it.
  const Row rows[] = {
      {local_params(1023, zip), "端口必须大于等于 1024。"},
      {no_port, "请填写本地服务端口。"},
      {blank_zip, "请上传静态页面 zip 包。"},
      {local_params(port, zip), "该端口已被其它我的应用占用。"},
      {local_params(reserve_port(), zip, " "), "请填写应用名称。"},
      {remote_ftp, "远程 URL 仅支持 http 或 https。"},
      {remote_missing, "请输入合法的网址。"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(a.apps().create(a.app, row.params)), row.expected);
  auto listed = a.apps().list(a.app);
  ASSERT_OK(listed);
  EXPECT_EQ(listed->size(), 1u);
  // Counting folders as well as records catches a request that unpacks its archive first and is
  // refused afterwards.
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(sites())) folders.insert(e.path().filename().string());
  EXPECT_EQ(folders.size(), 1u);
}

// A reader that loops while the site is replaced only ever sees a whole page of one version.
TEST_F(MyAppsRuntime, UpdateWithNewArchiveNeverShowsHalfASite) {
  App a(data.path());
  const std::uint16_t port = reserve_port();
  auto created = a.apps().create(a.app, local_params(port, zip_data_url(make_zip({{"index.html", page('A')},
                                                                                      {"b.html", page('A')}}))));
  ASSERT_OK(created);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::set<char> seen;
  std::mutex seen_mutex;
  std::thread reader([&] {
    while (!done.load()) {
      for (const char* target : {"/", "/b.html"}) {
        auto r = http_get(port, target);
        // A request may fail while the server is being switched, and that is allowed. The test
        // judges the content of successful replies, not whether the service is free of gaps.
        if (!r || r->status != 200) continue;
        ++reads;
        // The first byte names the version and the rest must agree with it. A body that starts
        // with B and goes on with C differs from page('B') and counts as torn.
        const char v = r->body.empty() ? '?' : r->body[0];
        if (r->body != page(v)) ++torn;
        std::lock_guard<std::mutex> g(seen_mutex);
        seen.insert(v);
      }
    }
  });
  // The port stays the same through all three replacements, so the reader keeps its address while
  // the folder behind it changes.
  for (char v : {'B', 'C', 'D'}) {
    UpdateMyAppParams u{created->record.id, local_params(port, zip_data_url(make_zip({{"index.html", page(v)},
                                                                                        {"b.html", page(v)}})))};
    auto updated = a.apps().update(a.app, std::move(u));
    ASSERT_OK(updated);
    EXPECT_EQ(updated->service_status, MyAppServiceStatus::running);
    // The pause gives the reader time to fetch this version before the next one replaces it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The flag has to be set before join, because the reader loops until it sees it.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Without at least one good read the count of torn pages would be zero without proving anything.
  EXPECT_GT(reads.load(), 0);
  auto last = http_get(port, "/");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, page('D'));
}

TEST_F(MyAppsRuntime, UpdateKeepsWhatItLeavesOutAndRejectsBadArchivesKeepingTheSite) {
  App a(data.path());
  const std::uint16_t port = reserve_port();
  CreateMyAppParams p = local_params(port, zip_data_url(make_zip({{"index.html", "one"}})));
  p.logo_data_url = "data:image/png;base64,AAAA";
  auto created = a.apps().create(a.app, p);
  ASSERT_OK(created);
  // Without a logo, a port or an archive the stored ones stay.
  UpdateMyAppParams keep{created->record.id, {}};
  // Name and access type are the two fields given here. The others are empty optionals, which an
  // update reads as "leave as stored".
  keep.fields.name = "Renamed";
  keep.fields.access_type = MyAppAccessType::local;
  auto kept = a.apps().update(a.app, keep);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->record.logo_data_url, "data:image/png;base64,AAAA");
  EXPECT_EQ(kept->record.port, std::optional<std::uint16_t>(port));
  EXPECT_EQ(http_get(port, "/")->body, "one");
  UpdateMyAppParams slip = keep;
  // The archive has a proper index.html, so the entry that climbs out of the folder is the reason
  // for the refusal. The old page must still be served afterwards, which means the archive is
  // judged before the running site is touched.
  slip.fields.zip_data_url = zip_data_url(make_zip({{"index.html", "x"}, {"../evil.html", "x"}}));
  EXPECT_EQ(error_of(a.apps().update(a.app, slip)), "zip 包包含不安全路径。");
  EXPECT_EQ(http_get(port, "/")->body, "one");
  UpdateMyAppParams missing = keep;
  missing.id = "app_missing";
  EXPECT_EQ(error_of(a.apps().update(a.app, missing)), "应用不存在，请刷新后重试。");
}

TEST_F(MyAppsRuntime, RestartDeleteAndBecomingRemote) {
  App a(data.path());
  const std::uint16_t port = reserve_port();
  auto created = a.apps().create(a.app, local_params(port, zip_data_url(make_zip({{"index.html", "x"}}))));
  ASSERT_OK(created);
  const std::string id = created->record.id;
  auto restarted = a.apps().restart(a.app, id);
  ASSERT_OK(restarted);
  EXPECT_EQ(restarted->service_status, MyAppServiceStatus::running);
  EXPECT_TRUE(http_get(port, "/"));
  EXPECT_EQ(error_of(a.apps().restart(a.app, "app_none")), "应用不存在，请刷新后重试。");

  UpdateMyAppParams to_remote{id, {}};
  to_remote.fields.name = "Now remote";
  to_remote.fields.access_type = MyAppAccessType::remote;
  to_remote.fields.remote_url = "HTTPS://Example.TEST";
  auto remote = a.apps().update(a.app, to_remote);
  ASSERT_OK(remote);
  EXPECT_EQ(remote->service_status, MyAppServiceStatus::unavailable);
  EXPECT_EQ(remote->service_message, "远程 URL 无本地服务。");
  EXPECT_EQ(remote->record.remote_url, std::optional<std::string>("https://example.test/"));
  EXPECT_FALSE(remote->record.port);
  EXPECT_FALSE(http_get(port, "/"));
  EXPECT_FALSE(fs::exists(sites() / id));
  // The record still exists, so the error differs from the one for an unknown id: there is simply
  // no local server to restart.
  EXPECT_EQ(error_of(a.apps().restart(a.app, id)), "远程 URL 应用没有可重启的本地服务。");

  const std::uint16_t port2 = reserve_port();
  auto second = a.apps().create(a.app, local_params(port2, zip_data_url(make_zip({{"index.html", "y"}}))));
  ASSERT_OK(second);
  // Removing an app takes its folder, its server and its entry among the running ports. The
  // earlier remote app stays, which leaves one record in the list.
  ASSERT_OK(a.apps().remove(a.app, second->record.id));
  EXPECT_FALSE(fs::exists(sites() / second->record.id));
  EXPECT_FALSE(http_get(port2, "/"));
  EXPECT_FALSE(a.apps().running_port(second->record.id));
  auto listed = a.apps().list(a.app);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  // A repeated delete is an error and not a silent success, because the record is already gone.
  EXPECT_EQ(error_of(a.apps().remove(a.app, second->record.id)), "应用不存在，请刷新后重试。");
}

TEST_F(MyAppsRuntime, OpenInBrowserOrWindow) {
  App a(data.path());
  CreateMyAppParams remote;
  remote.name = "Docs";
  remote.access_type = MyAppAccessType::remote;
  remote.remote_url = "https://docs.example.test/guide";
  auto created = a.apps().create(a.app, remote);
  ASSERT_OK(created);
  ASSERT_OK(a.apps().open(a.app, {created->record.id, MyAppOpenTarget::browser}));
  EXPECT_TRUE(a.recorded("open_with_default_app https://docs.example.test/guide"));
  ASSERT_OK(a.apps().open(a.app, {created->record.id, MyAppOpenTarget::tidewell}));
  // The window label is derived from the app id. That is how a later open finds the window again.
  const std::string label = "my-app-" + created->record.id;
  EXPECT_TRUE(a.recorded("create_window " + label));
  // The second open finds a window with this label, so it shows and focuses that one. The count
  // below proves that no second window was created.
  ASSERT_OK(a.apps().open(a.app, {created->record.id, MyAppOpenTarget::tidewell}));
  EXPECT_TRUE(a.recorded("show_window " + label));
  EXPECT_TRUE(a.recorded("focus_window " + label));
  const auto ops = a.headless->operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "create_window " + label), 1);
  // The backend's own error text is kept and put behind a prefix that says which action failed.
  a.headless->inject_failure("open_with_default_app", "no opener");
  EXPECT_EQ(error_of(a.apps().open(a.app, {created->record.id, MyAppOpenTarget::browser})),
            "使用默认浏览器打开失败：no opener");
  EXPECT_EQ(error_of(a.apps().open(a.app, {"app_none", MyAppOpenTarget::browser})), "应用不存在，请刷新后重试。");
}

TEST_F(MyAppsRuntime, StartFailureIsTheAppsStatusAndStartUpStartsEveryLocalApp) {
  std::uint16_t taken_port = 0;
  std::string failed_id, good_id;
  const std::uint16_t good_port = reserve_port();
  {
    App a(data.path());
    // Another program holds the port: the app is created, and says why it does not run.
    auto blocker = SiteServer::start(SiteServerOptions{.folder = data.path(), .port = 0, .thread_name = "blocker"});
    ASSERT_OK(blocker);
    taken_port = (*blocker)->port();
    auto failed = a.apps().create(a.app, local_params(taken_port, zip_data_url(make_zip({{"index.html", "x"}}))));
    // The create succeeds although the server could not start. Record and site are kept, and the
    // failure is reported in the status, so a later start can still work.
    ASSERT_OK(failed);
    failed_id = failed->record.id;
    EXPECT_EQ(failed->service_status, MyAppServiceStatus::failed);
    EXPECT_TRUE(failed->service_message.starts_with("启动失败：端口 " + std::to_string(taken_port) + " 不可用："))
        << failed->service_message;
    auto good = a.apps().create(a.app, local_params(good_port, zip_data_url(make_zip({{"index.html", "g"}}))));
    ASSERT_OK(good);
    good_id = good->record.id;
    // After an explicit shutdown the port must be silent at once. The destructor of App then shuts
    // down a second time.
    ASSERT_OK(a.apps().shutdown(a.app));
    EXPECT_FALSE(http_get(good_port, "/"));
  }
  // The next run starts every local app again; the one whose port is now free comes up as well.
  App b(data.path());
  // By now the blocker has gone out of scope, so initialize finds both ports free. The app that
  // failed in the first run starts from the record and site saved then.
  ASSERT_OK(b.apps().initialize(b.app));
  EXPECT_EQ(http_get(good_port, "/")->body, "g");
  EXPECT_EQ(http_get(taken_port, "/")->body, "x");
  auto listed = b.apps().list(b.app);
  ASSERT_OK(listed);
  for (const auto& r : *listed) EXPECT_EQ(r.service_status, MyAppServiceStatus::running) << r.record.id;
}

// The proposal passes over ports of stored apps and ports another program holds.
TEST_F(MyAppsRuntime, PortProposalSkipsStoredAndTakenPorts) {
  auto blocker = SiteServer::start(SiteServerOptions{.folder = data.path(), .port = 0, .thread_name = "blocker"});
  ASSERT_OK(blocker);
  const std::uint16_t held = (*blocker)->port();
  const std::uint16_t stored = reserve_port();
  {
    // First and last port are equal, so the range holds a single candidate and the outcome does
    // not depend on other free ports.
    App a(data.path(), {}, MyAppsSettings{.first_port = stored, .last_port = stored});
    // A proposal reserves nothing: the same port is then handed to create and accepted. Once it
    // belongs to a stored app, the range is used up and the next proposal fails.
    EXPECT_EQ(a.apps().allocate_port(a.app)->port, stored);
    ASSERT_OK(a.apps().create(a.app, local_params(stored, zip_data_url(make_zip({{"index.html", "x"}})))));
    EXPECT_EQ(error_of(a.apps().allocate_port(a.app)), "没有找到可用端口，请手动填写端口。");
  }
  App b(data.path(), {}, MyAppsSettings{.first_port = held, .last_port = held});
  // No stored app uses this port, so the proposal can fail here only because the blocker is
  // listening on it.
  EXPECT_EQ(error_of(b.apps().allocate_port(b.app)), "没有找到可用端口，请手动填写端口。");
}

TEST_F(MyAppsRuntime, ShutdownGoesOnPastAnAppThatFailsToStop) {
  std::atomic<int> stops{0};
  MyAppTunnelControl tunnel;
  tunnel.stop = [&stops](const framework::AppHandle&, const std::string&) -> Status {
    // The first app's tunnel client refuses to stop at exit; the others still stop.
    if (++stops == 3) return fail("停止公网访问客户端失败：busy");
    return {};
  };
  App a(data.path(), tunnel);
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    ports.push_back(reserve_port());
    ASSERT_OK(a.apps().create(a.app, local_params(ports.back(), zip_data_url(make_zip({{"index.html", "x"}})))));
  }
  // The counter is raised before it is compared, so the first stop during shutdown makes it 3 and
  // fails, while the next two make it 4 and 5 and succeed.
  stops = 2;  // the creates' own stops are past
  // The error of the one failed stop is returned, but only after the remaining apps have been
  // handled.
  EXPECT_EQ(error_of(a.apps().shutdown(a.app)), "停止公网访问客户端失败：busy");
  // The app whose tunnel refused to stop is included: its web server must be down as well.
  for (const auto port : ports) EXPECT_FALSE(http_get(port, "/")) << port;
}

TEST_F(MyAppsRuntime, TunnelStartsWithTheServerAndItsFailureStopsTheServer) {
  // The callback captures this by reference, so the test can switch to failure after the App has
  // been built and the first start has worked.
  bool refuse = false;
  MyAppTunnelControl tunnel;
  tunnel.start = [&refuse](const framework::AppHandle&, const MyAppRecord& r, std::uint16_t) -> Result<bool> {
    if (refuse) return fail("启动公网访问客户端失败：no frpc");
    // The result tells whether a tunnel was started. Without a subdomain it is false, which is no
    // error.
    return r.public_subdomain.has_value();
  };
  tunnel.public_url = [](const std::string& s) { return "https://" + s + ".tunnel.test"; };
  App a(data.path(), tunnel);
  const std::uint16_t port = reserve_port();
  CreateMyAppParams p = local_params(port, zip_data_url(make_zip({{"index.html", "x"}})));
  p.public_subdomain = " Demo ";
  auto created = a.apps().create(a.app, p);
  ASSERT_OK(created);
  EXPECT_EQ(created->service_message, "服务已启动，公网访问已连接。");
  EXPECT_EQ(created->public_url, "https://demo.tunnel.test");
  CreateMyAppParams same = local_params(reserve_port(), p.zip_data_url.value());
  same.public_subdomain = "demo";
  EXPECT_EQ(error_of(a.apps().create(a.app, same)), "该公网二级域名已被其它我的应用占用。");
  refuse = true;
  // Restart returns the tunnel's error directly and takes the web server down, so an app meant to
  // be public does not keep running locally in part. The list shows the same error behind the
  // prefix for a failed start.
  EXPECT_EQ(error_of(a.apps().restart(a.app, created->record.id)), "启动公网访问客户端失败：no frpc");
  EXPECT_FALSE(http_get(port, "/"));
  auto listed = a.apps().list(a.app);
  ASSERT_OK(listed);
  EXPECT_EQ((*listed)[0].service_message, "启动失败：启动公网访问客户端失败：no frpc");
}

// The product's own ports are never an app's: create and update refuse them naming the port, and
// a record that holds one from an older file is not started there.
TEST_F(MyAppsRuntime, ReservedPortsAreRefusedAndAnOlderRecordHoldingOneIsNotStarted) {
  const std::string zip = zip_data_url(make_zip({{"index.html", "x"}}));
  {
    App a(data.path());
    const std::uint16_t port = reserve_port();
    auto created = a.apps().create(a.app, local_params(port, zip));
    ASSERT_OK(created);
    // A snapshot of the whole folder is compared after the refusals, so a changed document or a
    // stray site folder would both show.
    const auto before = contents_of(data.path() / "my-apps");
    for (const std::uint16_t reserved : {18080, 18081, 1421, 9333}) {
      const std::string expected = "端口 " + std::to_string(reserved) + " 已保留给 Tidewell 自身的服务，请换一个端口。";
      EXPECT_EQ(reserved_port_message(reserved), expected);
      EXPECT_EQ(error_of(a.apps().create(a.app, local_params(reserved, zip))), expected);
      // The update carries a valid archive too. The port must be refused before that archive
      // replaces the site, or the check of the served page below would not be enough to protect
      // the files.
      UpdateMyAppParams move{created->record.id, local_params(reserved, zip)};
      EXPECT_EQ(error_of(a.apps().update(a.app, move)), expected);
    }
    // Nothing was saved or extracted, and the app still runs on its own port.
    EXPECT_EQ(contents_of(data.path() / "my-apps"), before);
    EXPECT_EQ(a.apps().running_port(created->record.id), std::optional<std::uint16_t>(port));
    EXPECT_EQ(http_get(port, "/")->body, "x");
    // With default settings proposals start at 18100, which is above the highest reserved port
    // tried here, 18081.
    EXPECT_EQ(a.apps().allocate_port(a.app)->port >= 18100, true);
  }
  // An older document holds an app on a port that is reserved now (a free one here, so the test
  // can see that nothing listens on it).
  const std::uint16_t reserved = reserve_port();
  const fs::path dir = data.path() / "my-apps";
  auto doc = load_document(dir);
  ASSERT_OK(doc);
  // Copying a stored record keeps the other fields valid. Only id and port are changed, and the
  // copy is appended, so it comes second in the list.
  MyAppRecord old = doc->apps.at(0);
  old.id = "app_0123456789abcdef0123456789abcdef";
  old.port = reserved;
  doc->apps.push_back(old);
  ASSERT_OK(save_document(dir, *doc));
  // The site is in place, so a missing page cannot be the reason why this app does not start.
  tw::testing::write_file(dir / "my-app-sites" / old.id / "index.html", "old");
  MyAppsSettings settings;
  // The port is added to the default list, so the product's own ports stay reserved as well.
  settings.reserved_ports.push_back(reserved);
  App b(data.path(), {}, settings);
  ASSERT_OK(b.apps().initialize(b.app));
  EXPECT_FALSE(b.apps().running_port(old.id));
  EXPECT_FALSE(http_get(reserved, "/"));
  auto listed = b.apps().list(b.app);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // One app that may not start does not hold up the others: initialize succeeds and the first app
  // runs.
  EXPECT_EQ((*listed)[0].service_status, MyAppServiceStatus::running);
  EXPECT_EQ((*listed)[1].service_status, MyAppServiceStatus::failed);
  EXPECT_EQ((*listed)[1].service_message, "启动失败：" + reserved_port_message(reserved));
  // Restart gives the plain message, while the status in the list puts the prefix for a failed
  // start in front of it.
  EXPECT_EQ(error_of(b.apps().restart(b.app, old.id)), reserved_port_message(reserved));
}

// Refused creates, a create and its delete, and start-up after an ended process: the my-apps
// folder ends as it was, with no temporary file or folder anywhere.
TEST_F(MyAppsRuntime, NothingIsLeftBehind) {
  const fs::path dir = data.path() / "my-apps";
  {
    App a(data.path());
    // One app that stays makes the snapshot hold a document and a site, so damage to existing data
    // would show as well as leftovers.
    ASSERT_OK(a.apps().create(a.app, local_params(reserve_port(), zip_data_url(make_zip({{"index.html", "a"}})))));
    const auto before = contents_of(dir);
    // In order: a path that climbs out, a name with a zero byte, two top folders with no
    // index.html at the root, no index.html at all, a bzip2-compressed entry and an archive with
    // nothing but a folder. The explicit length 8 keeps the zero byte, since a plain literal would
    // end after "a". The large pages give the unpacking something to write before it could fail.
    const std::string refused[] = {
        zip_data_url(make_zip({{"index.html", "x"}, {"../x.html", "evil"}})),
        zip_data_url(make_zip({{"index.html", "x"}, {std::string("a\0b.html", 8), "evil"}})),
        zip_data_url(make_zip({{"a/index.html", std::string(200'000, 'x')}, {"b/page.html", "y"}})),
        zip_data_url(make_zip({{"page.html", std::string(300'000, 'p')}})),
        zip_data_url(make_zip({{"index.html", "x", testing::ZipEntry::Kind::file, ZIP_CM_BZIP2}})),
        zip_data_url(make_zip({{"a/", "", testing::ZipEntry::Kind::directory}})),
    };
    for (const auto& url : refused) EXPECT_FALSE(a.apps().create(a.app, local_params(reserve_port(), url)).has_value());
    EXPECT_EQ(contents_of(dir), before);
    auto second = a.apps().create(a.app, local_params(reserve_port(), zip_data_url(make_zip({{"index.html", "b"}}))));
    ASSERT_OK(second);
    ASSERT_OK(a.apps().remove(a.app, second->record.id));
    EXPECT_EQ(contents_of(dir), before);
  }
  // What a process that ended in the middle of a save or an upload leaves.
  const auto before = contents_of(dir);
  tw::testing::write_file(dir / "my-apps.tmp", "{");
  tw::testing::write_file(dir / ".my-apps.json.tmp-0011223344556677", "{");
  // An unpacked site in progress sits in a folder named after the app id with ".tmp" at the end.
  // No record refers to it, so start-up may delete it.
  tw::testing::write_file(dir / "my-app-sites" / "app_ffffffffffffffffffffffffffffffff.tmp" / "index.html", "half");
  App b(data.path());
  ASSERT_OK(b.apps().initialize(b.app));
  EXPECT_EQ(contents_of(dir), before);
}

// An update that leaves the subdomain out keeps it; an empty one unpublishes the app and stops its
// tunnel client.
TEST_F(MyAppsRuntime, AnUpdateClearsTheSubdomainOnlyWhenAskedTo) {
  std::map<std::string, std::string> serving;  // app id -> subdomain its tunnel client serves
  std::mutex serving_mutex;
  MyAppTunnelControl tunnel;
  tunnel.start = [&](const framework::AppHandle&, const MyAppRecord& r, std::uint16_t) -> Result<bool> {
    std::lock_guard<std::mutex> g(serving_mutex);
    // No entry is made or removed in this case. If an old entry disappears from the map, it was
    // therefore the stop callback that took it out.
    if (!r.public_subdomain) return false;
    serving[r.id] = *r.public_subdomain;
    return true;
  };
  tunnel.stop = [&](const framework::AppHandle&, const std::string& id) -> Status {
    std::lock_guard<std::mutex> g(serving_mutex);
    serving.erase(id);
    return {};
  };
  tunnel.public_url = [](const std::string& s) { return "https://" + s + ".tunnel.test"; };
  App a(data.path(), tunnel);
  const std::uint16_t port = reserve_port();
  CreateMyAppParams p = local_params(port, zip_data_url(make_zip({{"index.html", "x"}})));
  p.public_subdomain = "demo";
  auto created = a.apps().create(a.app, p);
  ASSERT_OK(created);
  const std::string id = created->record.id;
  // The subdomain here is an empty optional, which means "not mentioned" and keeps "demo".
  UpdateMyAppParams keep{id, {}};
  keep.fields.name = "Renamed";
  keep.fields.access_type = MyAppAccessType::local;
  auto kept = a.apps().update(a.app, keep);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->record.public_subdomain, std::optional<std::string>("demo"));
  EXPECT_EQ(kept->public_url, "https://demo.tunnel.test");
  EXPECT_EQ(serving.at(id), "demo");
  UpdateMyAppParams clear = keep;
  // An empty string is a given value, unlike the unset optional above, and it asks for the
  // subdomain to be removed.
  clear.fields.public_subdomain = "";
  auto cleared = a.apps().update(a.app, clear);
  ASSERT_OK(cleared);
  EXPECT_FALSE(cleared->record.public_subdomain);
  EXPECT_EQ(cleared->public_url, "");
  // The text lacks the part about public access because the tunnel callback returned false. The
  // local server keeps running, as the last read shows.
  EXPECT_EQ(cleared->service_message, "服务已启动。");
  EXPECT_FALSE(serving.contains(id));
  // Reading the file again proves that the cleared subdomain was saved and will not come back with
  // the next start.
  auto stored = load_document(data.path() / "my-apps");
  ASSERT_OK(stored);
  EXPECT_FALSE(stored->apps.at(0).public_subdomain);
  EXPECT_EQ(http_get(port, "/")->body, "x");
}

}  // namespace
}  // namespace tw::my_apps
