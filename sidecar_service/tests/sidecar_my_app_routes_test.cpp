// Black-box tests of the my-app routes: the real binary in front of a fake desktop that answers the
// my-app methods of the private RPC.

#include <gtest/gtest.h>

#include "sidecar_service/tests/sidecar_harness.hpp"

namespace tw::sidecar_service::testing {
namespace {

// The request id is sent with every call of send(), and the error test expects to get it back as
// requestId.
const std::vector<std::pair<std::string, std::string>> kWebView = {{"Origin", "tidewell://localhost"},
                                                                     {"X-Request-ID", "app-1"}};

// A full record as the desktop returns it, plus the member "extra", which is not part of the
// record and must not reach the caller. Tests that need a bad record change one member of a copy.
Json app_answer() {
  return {{"id", "app_1"},        {"name", "活动页"},          {"logoDataUrl", ""},
          {"accessType", "local"}, {"port", 18100},            {"remoteUrl", nullptr},
          {"localUrl", "http://127.0.0.1:18100"}, {"lanUrl", "http://10.0.0.2:18100"}, {"publicUrl", ""},
          {"publicSubdomain", nullptr}, {"openUrl", "http://127.0.0.1:18100"}, {"serviceStatus", "running"},
          {"serviceMessage", "服务已启动。"}, {"createdAt", "2026-08-11T09:30:00+00:00"},
          {"updatedAt", "2026-08-11T09:30:00+00:00"}, {"extra", 1}};
}

class SidecarMyAppRoutes : public ::testing::Test {
 protected:
  // The desktop comes first because its socket path goes into the frame the sidecar is started
  // with. The catalog is null, as these routes need no model.
  void SetUp() override {
    desktop_ = std::make_unique<FakeDesktop>(dir_ / "rpc.sock");
    sidecar_ = std::make_unique<Sidecar>(
        SidecarOptions{.frame = Sidecar::frame(nullptr, {{"socketPath", desktop_->path()}, {"secret", kSecret}})});
    ASSERT_TRUE(sidecar_->healthy());
  }
  HttpReply send(const std::string& method, const std::string& path, const std::string& body = {}) {
    return http_request(sidecar_->port(), method, path, kWebView, body);
  }
  // The handler keeps its own copy of the result, since it runs later, when a request arrives and
  // the argument may be gone.
  void answer(const Json& result) {
    desktop_->set_handler([result](const Json&) { return FakeDesktop::ok(result); });
  }
  // Declared first and so destroyed last: the directory holds the socket, which has to outlive
  // both the sidecar and the fake desktop.
  tw::testing::TempDir dir_;
  std::unique_ptr<FakeDesktop> desktop_;
  std::unique_ptr<Sidecar> sidecar_;
};

TEST_F(SidecarMyAppRoutes, EachRouteMakesItsOneCallWithItsParams) {
  struct Row {
    std::string verb, path, body, method;
    Json answer, params;
  };
  // Create and update treat missing members differently. Create sends the full set, with null for
  // what is missing and an empty text for the logo; update sends only what was given, so the rest
  // keeps its value. Both accept snake_case names and pass them on in camelCase. The app id comes
  // from the path: update sends it as "id", while delete, start and open send it as "appId". The
  // start route calls restartMyApp.
  const std::vector<Row> rows = {
      {"GET", "/v1/my-apps", "", "listMyApps", Json::array({app_answer()}), Json::object()},
      {"POST", "/v1/my-apps/allocate-port", "", "allocateMyAppPort", {{"port", 18101}}, Json::object()},
      {"POST", "/v1/my-apps", R"({"name":" 活动页 ","access_type":"local","port":18100,"zip_data_url":"data:x"})",
       "createMyApp", app_answer(),
       {{"name", "活动页"}, {"logoDataUrl", ""}, {"accessType", "local"}, {"port", 18100}, {"remoteUrl", nullptr},
        {"publicSubdomain", nullptr}, {"zipDataUrl", "data:x"}}},
      {"POST", "/v1/my-apps", R"({"name":"远程","accessType":"remote","remoteUrl":"https://x.test"})", "createMyApp",
       app_answer(),
       {{"name", "远程"}, {"logoDataUrl", ""}, {"accessType", "remote"}, {"port", nullptr},
        {"remoteUrl", "https://x.test"}, {"publicSubdomain", nullptr}, {"zipDataUrl", nullptr}}},
      {"POST", "/v1/my-apps/app_1/update", R"({"name":"改名","accessType":"local","zipDataUrl":null})", "updateMyApp",
       app_answer(), {{"name", "改名"}, {"accessType", "local"}, {"id", "app_1"}}},
      {"POST", "/v1/my-apps/app_1/update", R"({"name":"n","accessType":"local","public_subdomain":"demo-1"})",
       "updateMyApp", app_answer(),
       {{"name", "n"}, {"accessType", "local"}, {"publicSubdomain", "demo-1"}, {"id", "app_1"}}},
      // A subdomain given as null or empty unpublishes the app: the desktop is sent its empty text,
      // while every other null member stays unsent and so keeps its value.
      {"POST", "/v1/my-apps/app_1/update",
       R"({"name":"n","accessType":"local","publicSubdomain":null,"remoteUrl":null,"port":null})", "updateMyApp",
       app_answer(), {{"name", "n"}, {"accessType", "local"}, {"publicSubdomain", ""}, {"id", "app_1"}}},
      {"POST", "/v1/my-apps/app_1/update", R"({"name":"n","accessType":"local","public_subdomain":"  "})",
       "updateMyApp", app_answer(), {{"name", "n"}, {"accessType", "local"}, {"publicSubdomain", ""}, {"id", "app_1"}}},
      {"POST", "/v1/my-apps/app_1/delete", "", "deleteMyApp", {{"whatever", 1}}, {{"appId", "app_1"}}},
      {"POST", "/v1/my-apps/app_1/start", "", "restartMyApp", app_answer(), {{"appId", "app_1"}}},
      {"POST", "/v1/my-apps/app_1/open", R"({"target":"browser"})", "openMyApp", {{"ok", true}},
       {{"target", "browser"}, {"appId", "app_1"}}},
  };
  for (const auto& row : rows) {
    answer(row.answer);
    const auto r = send(row.verb, row.path, row.body);
    ASSERT_EQ(r.status, 200) << row.path << " " << row.body << ": " << r.body;
    // The fake desktop collects requests over all rows, so the last one belongs to this row.
    const auto reqs = desktop_->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back()["method"], row.method) << row.path;
    EXPECT_EQ(reqs.back()["params"], row.params) << row.path << " " << row.body;
  }
  // Together with the check of the last request in each row, this total rules out a second call
  // made by any route.
  EXPECT_EQ(desktop_->requests().size(), rows.size());
  // What the desktop returns for a delete is not passed on; the caller gets a fixed {"ok":true}.
  answer({{"anything", true}});
  EXPECT_EQ(send("POST", "/v1/my-apps/app_1/delete").body, R"({"ok":true})");
  answer(app_answer());
  const auto created = send("POST", "/v1/my-apps", R"({"name":"a","accessType":"local","port":18100})");
  EXPECT_EQ(created.json().contains("extra"), false) << created.body;
  // rfind with position 0 can only match at the start, so this tests the prefix and with it the
  // order of the first members.
  EXPECT_EQ(created.body.rfind(R"({"id":"app_1","name":"活动页","logoDataUrl":"","accessType":"local","port":18100,)", 0),
            0u)
      << created.body;
}

// A refused request must not reach the desktop at all, as the empty request list at the end
// confirms.
TEST_F(SidecarMyAppRoutes, InvalidRequestsAnswer422WithoutCallingTheDesktop) {
  struct Row {
    const char* name;
    std::string path, body;
  };
  // Each row breaks a rule of its route: the port is tried below (80) and above (70000) its range,
  // a name is one of 81 characters, and a subdomain may not have capitals or a hyphen at either
  // end. An empty subdomain is refused on create, although update takes it as the wish to
  // unpublish. The last row has its fault in the path, in the app id.
  const std::vector<Row> rows = {
      {"port_80", "/v1/my-apps", R"({"name":"a","accessType":"local","port":80})"},
      {"subdomain_capital", "/v1/my-apps", R"({"name":"a","accessType":"local","publicSubdomain":"Demo"})"},
      {"subdomain_hyphen", "/v1/my-apps", R"({"name":"a","accessType":"local","publicSubdomain":"-demo"})"},
      {"logo_null", "/v1/my-apps", R"({"name":"a","accessType":"local","logoDataUrl":null})"},
      {"name_81", "/v1/my-apps", R"({"name":")" + std::string(81, 'n') + R"(","accessType":"remote"})"},
      {"no_access_type", "/v1/my-apps", R"({"name":"a"})"},
      {"access_type", "/v1/my-apps", R"({"name":"a","accessType":"ftp"})"},
      {"undeclared", "/v1/my-apps", R"({"name":"a","accessType":"remote","id":"x"})"},
      {"update_port", "/v1/my-apps/app_1/update", R"({"name":"a","accessType":"local","port":70000})"},
      {"update_subdomain_hyphen", "/v1/my-apps/app_1/update", R"({"name":"a","accessType":"local","publicSubdomain":"demo-"})"},
      {"create_subdomain_empty", "/v1/my-apps", R"({"name":"a","accessType":"local","publicSubdomain":""})"},
      {"open_target", "/v1/my-apps/app_1/open", R"({"target":"window"})"},
      {"open_no_target", "/v1/my-apps/app_1/open", "{}"},
      {"bad_id", "/v1/my-apps/_x/delete", ""},
  };
  for (const auto& row : rows) {
    const auto r = send("POST", row.path, row.body);
    EXPECT_EQ(r.status, 422) << row.name << ": " << r.body;
    EXPECT_EQ(r.json()["error"]["code"], "VALIDATION_ERROR") << row.name;
    EXPECT_EQ(r.json()["error"]["message"], "请求字段校验失败。") << row.name;
  }
  EXPECT_TRUE(desktop_->requests().empty());
}

// The code and message of the desktop are passed on unchanged; only the HTTP status is chosen by
// the sidecar. Failures of create and update are 400, those of the other routes 409.
TEST_F(SidecarMyAppRoutes, DesktopCodesReachTheCallerWithTheirStatus) {
  struct Row {
    std::string verb, path, body, code;
    int status;
  };
  // Serves for update as well, since both routes accept these three members.
  const std::string create = R"({"name":"a","accessType":"local","port":18100})";
  const std::vector<Row> rows = {
      {"GET", "/v1/my-apps", "", "MY_APP_LIST_FAILED", 409},
      {"POST", "/v1/my-apps/allocate-port", "", "MY_APP_PORT_ALLOCATE_FAILED", 409},
      {"POST", "/v1/my-apps", create, "MY_APP_CREATE_FAILED", 400},
      {"POST", "/v1/my-apps/app_1/update", create, "MY_APP_UPDATE_FAILED", 400},
      {"POST", "/v1/my-apps/app_1/delete", "", "MY_APP_DELETE_FAILED", 409},
      {"POST", "/v1/my-apps/app_1/start", "", "MY_APP_RESTART_FAILED", 409},
      {"POST", "/v1/my-apps/app_1/open", R"({"target":"tidewell"})", "MY_APP_OPEN_FAILED", 409},
  };
  for (const auto& row : rows) {
    desktop_->set_handler([&](const Json&) { return FakeDesktop::error(row.code, "应用不存在，请刷新后重试。"); });
    const auto r = send(row.verb, row.path, row.body);
    EXPECT_EQ(r.status, row.status) << row.code << ": " << r.body;
    EXPECT_EQ(r.json()["error"]["code"], row.code);
    EXPECT_EQ(r.json()["error"]["message"], "应用不存在，请刷新后重试。");
    // The id from the X-Request-ID header of kWebView, not one made by the sidecar.
    EXPECT_EQ(r.json()["error"]["requestId"], "app-1");
  }
}

TEST_F(SidecarMyAppRoutes, AnswersThatDoNotFitTheRecordAre500) {
  // Each entry spoils one thing in an otherwise good record: an unknown status, an unknown access
  // type, a missing member, and a port given as text. A surplus member is dropped quietly, but
  // these are not.
  const std::vector<std::function<void(Json&)>> spoil = {
      [](Json& a) { a["serviceStatus"] = "sleeping"; },
      [](Json& a) { a["accessType"] = "other"; },
      [](Json& a) { a.erase("openUrl"); },
      [](Json& a) { a["port"] = "18100"; },
  };
  for (const auto& s : spoil) {
    Json a = app_answer();
    s(a);
    // Wrapped in an array because the list route expects one; a bare object could fail for that
    // reason instead.
    answer(Json::array({a}));
    const auto r = send("GET", "/v1/my-apps");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.json()["error"]["code"], "INTERNAL_ERROR");
  }
  // The same port 80 is a 422 when the caller sends it. Here it comes from the desktop, so the
  // caller is not at fault and gets a 500.
  answer({{"port", 80}});
  EXPECT_EQ(send("POST", "/v1/my-apps/allocate-port").status, 500);
}

}  // namespace
}  // namespace tw::sidecar_service::testing
