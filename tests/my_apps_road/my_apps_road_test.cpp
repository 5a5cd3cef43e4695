// A hosted app's whole life as an outside client sees it: the whole application in this process on
// the product's ports, an App access token approved through the `hub` window, then only HTTP on
// the sidecar's port to create, update, list, restart and delete the app, and HTTP on the app's own
// port to see what it serves.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "desktop/my_apps/my_apps_test_support.hpp"
#include "sidecar_service/tests/sidecar_harness.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/whole_app.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using my_apps::testing::http_get;
using my_apps::testing::make_zip;
using my_apps::testing::zip_data_url;
using sidecar_service::testing::http_request;
using sidecar_service::testing::HttpReply;

constexpr int kPort = 18080;

bool is_app_id(const std::string& id) {
  return id.size() == 36 && id.rfind("app_", 0) == 0 &&
         std::all_of(id.begin() + 4, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Pages big enough that the archive is deflated into many blocks and the answer takes more than
// one write; each version differs from the first byte on.
std::string page(const std::string& title, char fill) {
  return "<!doctype html><title>" + title + "</title><body>" + std::string(150'000, fill) + "</body>";
}

// Whatever the app's port answers for "/index.html", once it answers at all.
std::optional<std::string> served_index(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = http_get(port, "/index.html"); r && r->status == 200) return r->body;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

class MyAppsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    const char* path = std::getenv("PATH");
    env_ = Environment({{"HOME", (root_ / "home").string()},
                        {"XDG_DATA_HOME", (root_ / "data").string()},
                        {"PATH", path != nullptr ? path : "/usr/bin:/bin"}});
    const auto started = app_.start(env_);
    ASSERT_TRUE(started.has_value()) << started.error().text;
  }
  void TearDown() override { app_.stop(); }

  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return http_request(kPort, method, target, {{"Origin", "https://example.com"}, {"Authorization", "Bearer " + token_}},
                        body);
  }
  Json ok_json(const std::string& method, const std::string& target, const std::string& body = {}) {
    const auto r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body.substr(0, 2000);
    return r.status == 200 ? r.json() : Json();
  }
  fs::path site_folder(const std::string& id) const { return app_.data_dir() / "my-apps" / "my-app-sites" / id; }

  // First of all, so that it is held from before the start to after the stop.
  testing::ProductPortsLock ports_;
  testing::TempDir root_;
  Environment env_;
  testing::WholeApp app_;
  std::string token_;
};

TEST_F(MyAppsRoad, HostedAppFromArchiveToItsOwnPortAndAway) {
  ASSERT_TRUE(testing::wait_healthy(kPort));
  const pid_t group = testing::sidecar_group();
  ASSERT_GT(group, 0);
  const HttpReply approved =
      testing::request_approved_token(app_.backend(), kPort, {}, R"({"name":"我的应用测试"})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  token_ = approved.json()["accessToken"].get<std::string>();

  // Without the token nothing of the app list is shown to a public page.
  EXPECT_EQ(http_request(kPort, "GET", "/v1/my-apps", {{"Origin", "https://example.com"}}).status, 401);
  EXPECT_EQ(ok_json("GET", "/v1/my-apps"), Json::array());

  const Json allocated = ok_json("POST", "/v1/my-apps/allocate-port");
  ASSERT_TRUE(allocated["port"].is_number_integer()) << allocated.dump();
  const int port = allocated["port"].get<int>();
  ASSERT_GE(port, 1024);
  ASSERT_LE(port, 65535);

  // ---- create from an archive sent as a data URL ----
  const std::string first = page("第一版", 'a');
  const Json create_body = {{"name", "  站点  "},
                            {"accessType", "local"},
                            {"port", port},
                            {"zipDataUrl", zip_data_url(make_zip({{"index.html", first}, {"app.js", "let v = 1;"}}))}};
  const Json created = ok_json("POST", "/v1/my-apps", create_body.dump());
  const std::string id = created.value("id", "");
  ASSERT_TRUE(is_app_id(id)) << created.dump().substr(0, 2000);
  EXPECT_EQ(created["name"], "站点");
  EXPECT_EQ(created["accessType"], "local");
  EXPECT_EQ(created["logoDataUrl"], "");
  EXPECT_TRUE(created["remoteUrl"].is_null());
  EXPECT_TRUE(created["publicSubdomain"].is_null());
  EXPECT_EQ(created["serviceStatus"], "running");
  EXPECT_EQ(created["localUrl"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(created["createdAt"], created["updatedAt"]);
  ASSERT_TRUE(created["port"].is_number_integer());
  const auto app_port = static_cast<std::uint16_t>(created["port"].get<int>());
  EXPECT_EQ(app_port, port);
  EXPECT_TRUE(fs::is_directory(site_folder(id)));

  EXPECT_EQ(served_index(app_port), first);
  {
    const auto js = http_get(app_port, "/app.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->body, "let v = 1;");
  }
  // The port is the app's now: a second app on it is refused with the create code.
  {
    Json again = create_body;
    again["name"] = "另一个";
    const auto r = call("POST", "/v1/my-apps", again.dump());
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 2000);
    EXPECT_EQ(r.json()["error"]["code"], "MY_APP_CREATE_FAILED");
  }

  // ---- update with a new archive: the same port serves the new page ----
  const std::string second = page("第二版", 'b');
  const Json update_body = {{"name", "站点二"},
                            {"accessType", "local"},
                            {"port", port},
                            {"zipDataUrl", zip_data_url(make_zip({{"site/index.html", second}}))}};
  const Json updated = ok_json("POST", "/v1/my-apps/" + id + "/update", update_body.dump());
  EXPECT_EQ(updated["id"], id);
  EXPECT_EQ(updated["name"], "站点二");
  EXPECT_EQ(updated["serviceStatus"], "running");
  EXPECT_EQ(updated["createdAt"], created["createdAt"]);
  EXPECT_EQ(served_index(app_port), second);
  // The old site went with its archive.
  {
    const auto js = http_get(app_port, "/app.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->body, second);
  }

  // ---- list ----
  const Json listed = ok_json("GET", "/v1/my-apps");
  ASSERT_EQ(listed.size(), 1u) << listed.dump().substr(0, 2000);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["name"], "站点二");
  EXPECT_EQ(listed[0]["port"], port);
  EXPECT_EQ(listed[0]["serviceStatus"], "running");

  // ---- restart: the same site on the same port ----
  const Json restarted = ok_json("POST", "/v1/my-apps/" + id + "/start");
  EXPECT_EQ(restarted["id"], id);
  EXPECT_EQ(restarted["serviceStatus"], "running");
  EXPECT_EQ(served_index(app_port), second);

  // ---- delete: the folder goes, the port stops answering, the id is unknown afterwards ----
  const Json deleted = ok_json("POST", "/v1/my-apps/" + id + "/delete");
  EXPECT_EQ(deleted, Json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(site_folder(id)));
  EXPECT_FALSE(http_get(app_port, "/index.html"));
  EXPECT_EQ(ok_json("GET", "/v1/my-apps"), Json::array());

  struct Unknown {
    std::string target;
    std::string body;
    int status;
    std::string code;
  };
  const Unknown unknown[] = {
      {"/v1/my-apps/" + id + "/update", update_body.dump(), 400, "MY_APP_UPDATE_FAILED"},
      {"/v1/my-apps/" + id + "/start", "", 409, "MY_APP_RESTART_FAILED"},
      {"/v1/my-apps/" + id + "/delete", "", 409, "MY_APP_DELETE_FAILED"},
  };
  for (const auto& row : unknown) {
    const auto r = call("POST", row.target, row.body);
    EXPECT_EQ(r.status, row.status) << row.target << ": " << r.body.substr(0, 2000);
    EXPECT_EQ(r.json()["error"]["code"], row.code) << row.target;
  }
  EXPECT_FALSE(http_get(app_port, "/index.html"));

  // The end: the application stops and leaves no child and nothing of its sidecar's group.
  app_.stop();
  EXPECT_EQ(app_.exit_code(), 0);
  const auto left = [group] {
    std::vector<std::string> out;
    for (const auto& p : testing::processes()) {
      if (p.ppid == ::getpid() || (p.group == group && p.state != 'Z')) out.push_back(std::to_string(p.pid) + " " + p.argv0);
    }
    return out;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!left().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(left(), std::vector<std::string>());
}

}  // namespace
}  // namespace tw
