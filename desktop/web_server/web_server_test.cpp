/*
 * Runs the built-in site for real: the fixture lays out a small build output in a temporary
 * folder, and the tests start a RuntimeWebServer over it and read its answers through loopback
 * sockets. Its settings ask for port 0 unless told otherwise, so the port actually in use is read
 * back from the returned address. Tests on the fixed product port take ProductPortsLock first. The
 * last test serves the build tree's own output instead of the fixture's.
 */
#include "desktop/web_server/web_server_state.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "desktop/context/app_context.hpp"
#include "desktop/my_apps/my_apps_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace tw::web_server {
namespace {

using tw::testing::connect_loopback;
using my_apps::testing::http_get;
using tw::testing::error_of;

class BuiltInSite : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resources / "dist");
    tw::testing::write_file(resources / "dist" / "index.html", "<div id=app></div>");
    tw::testing::write_file(resources / "dist" / "bundle.zip", "PK");
    tw::testing::write_file(resources / "dist" / "photo.jpg", "jpg");
    // Exists but has no index.html, so start must pass over the first candidate to reach
    // resources/dist.
    fs::create_directories(dir.path() / "override");
  }
  WebServerSettings settings(std::uint16_t port = 0) const {
    WebServerSettings s;
    s.web_root_override = dir.path() / "override";
    s.resource_dir = resources;
    s.port = port;
    return s;
  }
  static std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
  }

  tw::testing::TempDir dir;
  // Built from dir, so it must stay declared after it.
  fs::path resources = dir.path() / "resources";
  framework::AppHandle app;
};

TEST_F(BuiltInSite, CandidatesInOrder) {
  const auto c = candidate_site_folders(settings());
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], dir.path() / "override");
  EXPECT_EQ(c[1], resources / "dist");
  EXPECT_EQ(c[2], resources / "_up_" / "dist");
}

// Started from a folder that holds a "dist" (or whose parent does), the application does not make
// that folder the internal origin's site.
TEST_F(BuiltInSite, TheWorkingFolderIsNeverTheSite) {
  const fs::path work = dir.path() / "work" / "here";
  for (const fs::path& site : {work / "dist", work.parent_path() / "dist"}) {
    fs::create_directories(site);
    tw::testing::write_file(site / "index.html", "planted");
  }
  // Removes the valid output made by SetUp, leaving the planted folders as the only ones with an
  // index.html.
  fs::remove_all(resources);
  const fs::path before = fs::current_path();
  fs::current_path(work);
  WebServerSettings s = product_web_server_settings(Environment{});
  // The current folder belongs to the whole process, so it is put back as soon as the settings are
  // made.
  fs::current_path(before);
  // Replaces the test executable's own folder, beside which a real build output may lie.
  s.resource_dir = resources;
  s.port = 0;
  for (const auto& candidate : candidate_site_folders(s)) {
    EXPECT_FALSE(fs::weakly_canonical(candidate).string().starts_with(fs::weakly_canonical(dir.path() / "work").string()))
        << candidate;
  }
  RuntimeWebServer web(s);
  EXPECT_EQ(error_of(web.start(app)), "未找到内置 Web 网站资源目录，请先执行 npm run build");
}

TEST_F(BuiltInSite, ServesTheFirstFolderWithAnIndexByItsOwnRules) {
  RuntimeWebServer web(settings());
  auto url = web.start(app);
  ASSERT_OK(url);
  const auto port = port_of(*url);
  EXPECT_EQ(error_of(web.start(app)), "内置 Web 网站已启动，禁止重复启动");
  struct Row {
    const char* target;
    std::string body;
    std::string type;
  };
  // A path without a file is answered with the index page, and the .jpg goes out as plain bytes,
  // not as an image type.
  const Row rows[] = {{"/no/such/route", "<div id=app></div>", "text/html; charset=utf-8"},
                      {"/bundle.zip", "PK", "application/zip"},
                      {"/photo.jpg", "jpg", "application/octet-stream"}};
  for (const auto& row : rows) {
    auto r = http_get(port, row.target);
    ASSERT_TRUE(r) << row.target;
    EXPECT_EQ(r->body, row.body) << row.target;
    EXPECT_NE(r->head.find("Content-Type: " + row.type + "\r\n"), std::string::npos) << row.target;
    EXPECT_EQ(r->head.find("Access-Control-Allow-Origin"), std::string::npos) << row.target;
  }
  ASSERT_OK(web.shutdown());
  // No answer at all shows that the socket is closed, not merely that the page is gone.
  EXPECT_FALSE(http_get(port, "/"));
  // Shutting down a stopped site succeeds, and the slot it leaves empty lets the same object start
  // again.
  ASSERT_OK(web.shutdown());
  ASSERT_OK(web.start(app));
  ASSERT_OK(web.shutdown());
}

TEST_F(BuiltInSite, NoBuildOutputOpensNoSocket) {
  fs::remove_all(resources);
  RuntimeWebServer web(settings());
  EXPECT_EQ(error_of(web.start(app)), "未找到内置 Web 网站资源目录，请先执行 npm run build");
  // A failed start must leave the slot empty, or a later attempt would be refused as already
  // running.
  EXPECT_FALSE(web.server.lock().value()->has_value());
}

TEST_F(BuiltInSite, OnTheProductPort) {
  // Port 1421 is fixed and can have one listener at a time, so the lock is taken before the first
  // start.
  tw::testing::ProductPortsLock ports;
  RuntimeWebServer web(settings(kWebServerPort));
  auto url = web.start(app);
  ASSERT_OK(url);
  EXPECT_EQ(*url, "http://127.0.0.1:1421");
  auto r = http_get(kWebServerPort, "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  RuntimeWebServer second(settings(kWebServerPort));
  // The second object has its own empty slot, so this refusal comes from the occupied port and not
  // from the already-started check.
  EXPECT_TRUE(error_of(second.start(app)).starts_with("启动内置 Web 网站失败：")) << error_of(second.start(app));
  ASSERT_OK(web.shutdown());
}

// Hundreds of connections that each sent half a request line, on the built-in site's port and on a
// hosted app's at once, do not keep fresh clients of either out: each is answered within 3 s.
TEST_F(BuiltInSite, HalfSentConnectionsDoNotKeepFreshClientsOut) {
  tw::testing::ProductPortsLock ports;
  RuntimeWebServer web(settings(kWebServerPort));
  ASSERT_OK(web.start(app));
  fs::create_directories(dir.path() / "app");
  tw::testing::write_file(dir.path() / "app" / "index.html", "<p>hosted</p>");
  auto hosted = my_apps::SiteServer::start(
      my_apps::SiteServerOptions{.folder = dir.path() / "app", .port = 0, .thread_name = "hosted"});
  ASSERT_OK(hosted);
  struct Site {
    std::uint16_t port;
    std::string body;
  };
  const Site sites[] = {{kWebServerPort, "<div id=app></div>"}, {(*hosted)->port(), "<p>hosted</p>"}};
  std::vector<UniqueFd> held;
  for (const auto& site : sites) {
    // With 600 for each site, 1200 unfinished connections are open before the first fresh request
    // is sent.
    for (int i = 0; i < 600; ++i) {
      UniqueFd fd = connect_loopback(site.port);
      ASSERT_TRUE(fd) << i;
      // These 13 bytes stop inside the request line, so the server has no complete request to
      // answer. MSG_NOSIGNAL turns a closed peer into a failed send instead of a signal that ends
      // the test program.
      ASSERT_EQ(::send(fd.get(), "GET /index.ht", 13, MSG_NOSIGNAL), 13);
      held.push_back(std::move(fd));
    }
  }
  for (const auto& site : sites) {
    for (int i = 0; i < 20; ++i) {
      auto r = my_apps::testing::raw_http(site.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3000);
      ASSERT_TRUE(r) << "port " << site.port << ", fresh request " << i;
      EXPECT_EQ(r->body, site.body);
    }
  }
  // Closes the half-sent connections before the two servers are stopped.
  held.clear();
  ASSERT_OK((*hosted)->stop());
  ASSERT_OK(web.shutdown());
}

// The site of this build tree, found as the product finds it (beside the executables), serves the
// very files the program embeds.
TEST(BuiltInSiteOfThisBuild, ServesTheFilesTheProgramEmbeds) {
  WebServerSettings s;
  s.resource_dir = fs::path(TIDEWELL_BINARY_DIR);
  s.port = 0;
  RuntimeWebServer web(s);
  framework::AppHandle app;
  auto url = web.start(app);
  ASSERT_OK(url);
  const auto port = static_cast<std::uint16_t>(std::stoul(url->substr(url->rfind(':') + 1)));
  const auto assets = context::build_app_context().assets;
  // Without this check an empty asset map would let the loop below pass with nothing compared.
  ASSERT_TRUE(assets.contains("index.html"));
  for (const auto& [key, asset] : assets) {
    auto r = http_get(port, "/" + key);
    ASSERT_TRUE(r) << key;
    EXPECT_EQ(r->status, 200u) << key;
    // Compared inside EXPECT_TRUE so that a mismatch reports the key and does not print two whole
    // files.
    EXPECT_TRUE(r->body == asset.bytes) << key;
  }
  ASSERT_OK(web.shutdown());
}

}  // namespace
}  // namespace tw::web_server
