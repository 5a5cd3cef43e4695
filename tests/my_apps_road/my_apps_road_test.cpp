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
#include "desktop/my_apps/my_apps.hpp"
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
    // The tunnel client is the stand-in, so that publishing an app starts a real child process.
    env_ = Environment({{"HOME", (root_ / "home").string()},
                        {"XDG_DATA_HOME", (root_ / "data").string()},
                        {"PATH", path != nullptr ? path : "/usr/bin:/bin"},
                        {"TARVIK_FRPC_PATH", FAKE_FRPC},
                        {"TARVIK_FRP_SERVER_ADDR", "127.0.0.1"},
                        {"TARVIK_FRP_AUTH_TOKEN", "token-1"},
                        {"TARVIK_FRP_BASE_DOMAIN", "tunnel.example"}});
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
  void approve_token() {
    const HttpReply approved =
        testing::request_approved_token(app_.backend(), kPort, {}, R"({"name":"我的应用测试"})");
    ASSERT_EQ(approved.status, 200) << approved.body;
    token_ = approved.json()["accessToken"].get<std::string>();
  }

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

// The stand-in tunnel clients this process started that still run.
std::vector<int> tunnel_clients() {
  std::vector<int> out;
  for (const auto& p : testing::processes()) {
    if (p.ppid == ::getpid() && fs::path(p.argv0).filename() == "fake_frpc" && p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

// The product's own ports cannot be given to an app, and a record that holds one from an older
// file does not take the local API away at the next start.
TEST_F(MyAppsRoad, ReservedPortsNeverShutTheLocalApiOut) {
  ASSERT_TRUE(testing::wait_healthy(kPort));
  approve_token();
  const std::string zip = zip_data_url(make_zip({{"index.html", "<p>app</p>"}}));
  const fs::path apps_dir = app_.data_dir() / "my-apps";
  const int port = ok_json("POST", "/v1/my-apps/allocate-port")["port"].get<int>();
  const Json created = ok_json("POST", "/v1/my-apps",
                               Json({{"name", "站点"}, {"accessType", "local"}, {"port", port}, {"zipDataUrl", zip}}).dump());
  const std::string id = created.value("id", "");
  ASSERT_FALSE(id.empty());
  const std::string document = testing::read_file(apps_dir / "my-apps.json");
  for (const int reserved : {18080, 18081, 1421, 9333}) {
    SCOPED_TRACE(reserved);
    const Json body = {{"name", "占用"}, {"accessType", "local"}, {"port", reserved}, {"zipDataUrl", zip}};
    const auto create = call("POST", "/v1/my-apps", body.dump());
    EXPECT_EQ(create.status, 400) << create.body;
    EXPECT_EQ(create.json()["error"]["code"], "MY_APP_CREATE_FAILED");
    EXPECT_EQ(create.json()["error"]["message"], my_apps::reserved_port_message(static_cast<std::uint16_t>(reserved)));
    const auto update = call("POST", "/v1/my-apps/" + id + "/update", body.dump());
    EXPECT_EQ(update.status, 400) << update.body;
    EXPECT_EQ(update.json()["error"]["code"], "MY_APP_UPDATE_FAILED");
    EXPECT_EQ(update.json()["error"]["message"], my_apps::reserved_port_message(static_cast<std::uint16_t>(reserved)));
  }
  // Nothing was saved, and only the one site exists.
  EXPECT_EQ(testing::read_file(apps_dir / "my-apps.json"), document);
  std::vector<std::string> sites;
  for (const auto& e : fs::directory_iterator(apps_dir / "my-app-sites")) sites.push_back(e.path().filename().string());
  EXPECT_EQ(sites, std::vector<std::string>{id});
  const auto health = http_request(kPort, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body.find("<p>app</p>"), std::string::npos);

  // An older file: a second app on the sidecar's own port, with its site in place.
  app_.stop();
  ASSERT_EQ(app_.exit_code(), 0);
  auto doc = my_apps::load_document(apps_dir);
  ASSERT_TRUE(doc.has_value());
  my_apps::MyAppRecord old = doc->apps.at(0);
  old.id = "app_00000000000000000000000000000001";
  old.name = "旧记录";
  old.port = kPort;
  doc->apps.push_back(old);
  ASSERT_TRUE(my_apps::save_document(apps_dir, *doc).has_value());
  testing::write_file(site_folder(old.id) / "index.html", "<p>old app on the API port</p>");

  ASSERT_TRUE(app_.start(env_).has_value());
  // The sidecar answers its health on its port, not the old app's page.
  std::string healthy_body;
  ASSERT_TRUE(testing::wait_healthy(kPort, [&](const HttpReply& r) { healthy_body = r.body; }));
  EXPECT_EQ(healthy_body.find("old app"), std::string::npos) << healthy_body;
  const Json listed = ok_json("GET", "/v1/my-apps");
  ASSERT_EQ(listed.size(), 2u) << listed.dump().substr(0, 2000);
  EXPECT_EQ(listed[0]["serviceStatus"], "running");
  EXPECT_EQ(listed[1]["id"], old.id);
  EXPECT_EQ(listed[1]["serviceStatus"], "failed");
  EXPECT_EQ(listed[1]["serviceMessage"], "启动失败：" + my_apps::reserved_port_message(kPort));
  EXPECT_EQ(served_index(static_cast<std::uint16_t>(port)), "<p>app</p>");
}

// A published app unpublished through the update route: a member left out keeps the subdomain,
// null removes it and ends its tunnel client.
TEST_F(MyAppsRoad, ClearingTheSubdomainStopsItsTunnelClient) {
  ASSERT_TRUE(testing::wait_healthy(kPort));
  approve_token();
  const int port = ok_json("POST", "/v1/my-apps/allocate-port")["port"].get<int>();
  const Json created = ok_json("POST", "/v1/my-apps",
                               Json({{"name", "公开站点"},
                                     {"accessType", "local"},
                                     {"port", port},
                                     {"publicSubdomain", "demo"},
                                     {"zipDataUrl", zip_data_url(make_zip({{"index.html", "pub"}}))}})
                                   .dump());
  const std::string id = created.value("id", "");
  ASSERT_FALSE(id.empty()) << created.dump().substr(0, 2000);
  EXPECT_EQ(created["publicSubdomain"], "demo");
  EXPECT_EQ(created["publicUrl"], "https://demo.tunnel.example");
  EXPECT_EQ(created["serviceMessage"], "服务已启动，公网访问已连接。");
  EXPECT_EQ(tunnel_clients().size(), 1u);

  const Json kept = ok_json("POST", "/v1/my-apps/" + id + "/update",
                            Json({{"name", "改名"}, {"accessType", "local"}}).dump());
  EXPECT_EQ(kept["publicSubdomain"], "demo");
  EXPECT_EQ(tunnel_clients().size(), 1u);

  const Json cleared = ok_json("POST", "/v1/my-apps/" + id + "/update",
                               Json({{"name", "改名"}, {"accessType", "local"}, {"publicSubdomain", nullptr}}).dump());
  EXPECT_TRUE(cleared["publicSubdomain"].is_null()) << cleared.dump();
  EXPECT_EQ(cleared["publicUrl"], "");
  EXPECT_EQ(cleared["serviceStatus"], "running");
  EXPECT_EQ(cleared["serviceMessage"], "服务已启动。");
  const Json listed = ok_json("GET", "/v1/my-apps");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0]["publicSubdomain"].is_null());
  const auto stored = my_apps::load_document(app_.data_dir() / "my-apps");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->apps.at(0).public_subdomain);
  EXPECT_EQ(tunnel_clients(), std::vector<int>());
  EXPECT_EQ(served_index(static_cast<std::uint16_t>(port)), "pub");
}

}  // namespace
}  // namespace tw
