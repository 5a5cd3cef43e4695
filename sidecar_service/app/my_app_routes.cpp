/*
 * Defines the records that describe what the my-apps HTTP routes accept and answer, and appends
 * those routes to the service's table. Each route joins a path and its records to a handler made
 * by forward(), which shapes the path id and body into RPC params, awaits one desktop call and
 * hands back its result or error. The records are function-local statics because the routes keep
 * plain pointers to them. An update treats nulls and left-out members differently from a create,
 * and write_fields() and the handler must agree on that difference.
 */
#include "sidecar_service/app/my_app_routes.hpp"

#include <string>

#include <boost/asio/use_awaitable.hpp>

#include "sidecar_service/app/service.hpp"

namespace tw::sidecar_service {

namespace asio = boost::asio;

namespace records {

namespace {

// One DNS label: 1 to 63 lowercase letters, digits and hyphens, with no hyphen at either end.
// "my-app2" passes; "-app", "App" and "a.b" fail. The regular expressions in write_fields() state
// the same rule (a first character, up to 61 more, a last one), so change them together.
bool is_subdomain(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  const auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // front() and back() need a non-empty view, which the length check has ensured.
  if (!plain(s.front()) || !plain(s.back())) return false;
  for (const char c : s) {
    if (!plain(c) && c != '-') return false;
  }
  return true;
}

// The interface's empty value of the subdomain on an update: unpublish the app.
bool is_subdomain_or_empty(std::string_view s) { return s.empty() || is_subdomain(s); }

// Shared by the write fields and the response record, so a type added here is accepted in requests
// and answers alike.
const std::vector<std::string> kAccessTypes = {"local", "remote"};
const std::vector<std::string> kStatuses = {"starting", "running", "paused", "failed", "unavailable"};

// On an update a member left out keeps the app's stored value, so no member has a default there;
// a subdomain given as null (or empty) removes the app's publication.
std::vector<FieldSpec> write_fields(bool create) {
  const auto defaulted = [create](FieldSpec f) { return create ? std::move(f).otherwise(nullptr) : std::move(f); };
  std::vector<FieldSpec> f;
  f.push_back(FieldSpec::text("name").req().length(1, 80).about("应用名称。"));
  auto logo = FieldSpec::text("logoDataUrl").max_len(400000).about("logo 图片的 data URL；为空表示没有 logo。");
  // The logo has no null_ok(), so its default on a create is the empty text and not the null that
  // defaulted() would give.
  f.push_back(create ? std::move(logo).otherwise("") : std::move(logo));
  f.push_back(FieldSpec::text("accessType").req().one_of(kAccessTypes).about("local：托管 zip 静态站点；remote：远程网址。"));
  f.push_back(defaulted(FieldSpec::integer("port").null_ok().range(1024, 65535).about("本地托管端口。")));
  f.push_back(defaulted(FieldSpec::text("remoteUrl").null_ok().max_len(4096).about("远程网址（http 或 https）。")));
  if (create) {
    // On a create the empty text fails is_subdomain(), so only null stands for an unpublished app;
    // the update branch takes both.
    f.push_back(defaulted(FieldSpec::text("publicSubdomain")
                              .null_ok()
                              .matching(is_subdomain, "^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$")
                              .about("公网二级域名前缀；为空表示不发布到公网。")));
  } else {
    f.push_back(FieldSpec::text("publicSubdomain")
                    .null_ok()
                    .matching(is_subdomain_or_empty, "^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)?$")
                    .about("公网二级域名前缀；null 或空文本表示取消公网发布，未给出时保持不变。"));
  }
  f.push_back(defaulted(FieldSpec::text("zipDataUrl")
                            .null_ok()
                            .max_len(12000000)
                            .about(create ? "静态站点 zip 包的 data URL。" : "新的静态站点 zip 包；为空时保留当前站点。")));
  return f;
}

}  // namespace

// Built on the first call and kept until the program ends. Routes store the record's address, so
// it must stay a static returned by reference.
const ModelSpec& my_app_create_request() {
  static const ModelSpec m{"MyAppCreateRequest", write_fields(true), "创建我的应用。"};
  return m;
}

const ModelSpec& my_app_update_request() {
  static const ModelSpec m{"MyAppUpdateRequest", write_fields(false), "更新我的应用；未给出的字段保持不变。"};
  return m;
}

const ModelSpec& my_app_open_request() {
  static const ModelSpec m{"MyAppOpenRequest",
                           {FieldSpec::text("target").req().one_of({"tidewell", "browser"}).about(
                               "tidewell：在桌面端窗口中打开；browser：在默认浏览器中打开。")},
                           "打开我的应用。"};
  return m;
}

// One app as the desktop reports it. port, remoteUrl and publicSubdomain may be null, while the
// address members must be text and are empty when there is no such address, as publicUrl is in
// app_example().
const ModelSpec& my_app_response() {
  static const ModelSpec m{
      "MyAppResponse",
      {FieldSpec::text("id").req(), FieldSpec::text("name").req(), FieldSpec::text("logoDataUrl").req(),
       FieldSpec::text("accessType").req().one_of(kAccessTypes),
       FieldSpec::integer("port").null_ok().otherwise(nullptr),
       FieldSpec::text("remoteUrl").null_ok().otherwise(nullptr), FieldSpec::text("localUrl").req(),
       FieldSpec::text("lanUrl").req(), FieldSpec::text("publicUrl").req(),
       FieldSpec::text("publicSubdomain").null_ok().otherwise(nullptr), FieldSpec::text("openUrl").req(),
       FieldSpec::text("serviceStatus").req().one_of(kStatuses), FieldSpec::text("serviceMessage").req(),
       FieldSpec::text("createdAt").req(), FieldSpec::text("updatedAt").req()},
      "我的应用及其本地、局域网、公网与打开地址。"};
  return m;
}

// The bounds are those of the port field in write_fields(), so a suggested port also passes the
// check on a create.
const ModelSpec& my_app_port_response() {
  static const ModelSpec m{"MyAppPortResponse", {FieldSpec::integer("port").req().range(1024, 65535)},
                           "建议使用的本地端口（未预留）。"};
  return m;
}

// Has no form for failure: a failed operation is answered as an error, and forward() builds
// exactly this object when answer_ok is set.
const ModelSpec& operation_response() {
  static const ModelSpec m{"OperationResponse", {FieldSpec::boolean("ok").req().must_be(true)}, "操作已完成。"};
  return m;
}

// The member name must equal the {appId} placeholder in the route paths and the key that forward()
// reads from ctx.path.
const ModelSpec& app_id_path() {
  static const ModelSpec m{"AppIdPath",
                           {FieldSpec::text("appId").req().matching(is_business_id, std::string(kBusinessIdPattern))},
                           ""};
  return m;
}

}  // namespace records

namespace {

// Which parts of the request become the RPC params. The two app_id forms send the path's id as
// "appId", but body_without_nulls sends it as "id".
enum class Params { none, body, body_without_nulls, app_id, body_with_app_id };

struct Forward {
  // A bare pointer, not a copy: the routes give string literals, which live as long as the
  // program.
  const char* method;
  Params params;
  bool answer_ok = false;  // the desktop's answer says nothing more than success
};

// Makes the handler for one RPC method. The coroutine reads f from the lambda object, even after
// the await, so the stored handler must outlive its calls in progress.
JsonHandler forward(Forward f) {
  return [f](RouteContext& ctx) -> asio::awaitable<ApiResult<Json>> {
    // Starts as an object so that a method without parameters is sent {} and not null.
    OrderedJson params = OrderedJson::object();
    switch (f.params) {
      case Params::none:
        break;
      case Params::body:
        params = ctx.body;
        break;
      // With path id app_1, the body {"name":"A","port":null,"publicSubdomain":null} becomes
      // {"name":"A","publicSubdomain":"","id":"app_1"}. The null port is dropped and so keeps its
      // stored value; a publicSubdomain that was left out is not added.
      case Params::body_without_nulls:
        for (auto it = ctx.body.begin(); it != ctx.body.end(); ++it) {
          if (!it.value().is_null()) {
            params[it.key()] = it.value();
          } else if (it.key() == "publicSubdomain") {
            // The desktop keeps a member that is not sent; its empty text unpublishes the app.
            params[it.key()] = "";
          }
        }
        // Written after the loop, so the path's id replaces an "id" in the body.
        params["id"] = ctx.path["appId"];
        break;
      case Params::app_id:
        params["appId"] = ctx.path["appId"];
        break;
      case Params::body_with_app_id:
        params = ctx.body;
        // Set after the body is copied, so that the path decides which app is meant.
        params["appId"] = ctx.path["appId"];
        break;
    }
    std::string method = f.method;
    std::string request_id = ctx.state.request_id;
    auto result = co_await ctx.service.rpc->call(std::move(method), std::move(request_id), std::move(params));
    // The error already carries the HTTP status chosen by the RPC client.
    if (!result) co_return api_fail(std::move(result.error()));
    if (f.answer_ok) co_return Json{{"ok", true}};
    co_return std::move(*result);
  };
}

FieldSpec one(const ModelSpec& m) { return FieldSpec::object("body", m).req(); }
FieldSpec many(const ModelSpec& m) { return FieldSpec::array_of("body", m).req(); }

OrderedJson app_example() {
  return {{"id", "app_3f2a9c1e0b7d4e5f8a6b2c1d0e9f8a7b"},
          {"name", "活动页"},
          {"logoDataUrl", ""},
          {"accessType", "local"},
          {"port", 18100},
          {"remoteUrl", nullptr},
          {"localUrl", "http://127.0.0.1:18100"},
          {"lanUrl", "http://192.168.1.20:18100"},
          {"publicUrl", ""},
          {"publicSubdomain", nullptr},
          {"openUrl", "http://127.0.0.1:18100"},
          {"serviceStatus", "running"},
          {"serviceMessage", "服务已启动。"},
          {"createdAt", "2026-08-11T09:30:00+00:00"},
          {"updatedAt", "2026-08-11T09:30:00+00:00"}};
}

}  // namespace

// The status listed with each error code must agree with status_for_desktop_code(): 400 for
// MY_APP_CREATE_FAILED and MY_APP_UPDATE_FAILED, and its fallback of 409 for the other codes here.
void append_my_app_routes(std::vector<Route>& r) {
  using http::verb;
  const std::string tag = "我的应用";
  auto route = [&](verb method, std::string path, const ModelSpec* path_params, const ModelSpec* body,
                   FieldSpec response, std::string summary, std::string description, ErrorCodeDoc code, Forward f,
                   OrderedJson example) {
    r.push_back({.method = method, .path = std::move(path), .access = Access::api_access, .forwarded = true,
                 .path_params = path_params, .body = body, .response = std::move(response), .tag = tag,
                 .summary = std::move(summary), .description = std::move(description), .error_codes = {code},
                 .handler = forward(f), .example = std::move(example)});
  };
  const auto* id = &records::app_id_path();
  route(verb::get, "/v1/my-apps", nullptr, nullptr, many(records::my_app_response()), "列出我的应用",
        "按创建顺序列出全部应用及其服务状态。", {409, "MY_APP_LIST_FAILED", "检查桌面端的我的应用配置后重试。"},
        {"listMyApps", Params::none}, OrderedJson::array({app_example()}));
  route(verb::post, "/v1/my-apps/allocate-port", nullptr, nullptr, one(records::my_app_port_response()),
        "建议本地端口", "从 18100 起找一个当前可用的端口；端口不被预留，保存应用时会再次检查。",
        {409, "MY_APP_PORT_ALLOCATE_FAILED", "手动填写端口。"}, {"allocateMyAppPort", Params::none},
        {{"port", 18100}});
  // A create passes nulls on unchanged, since no stored value exists that they could overwrite.
  route(verb::post, "/v1/my-apps", nullptr, &records::my_app_create_request(), one(records::my_app_response()),
        "创建我的应用", "local 应用上传 zip 静态站点并在本地端口托管；remote 应用保存远程网址。",
        {400, "MY_APP_CREATE_FAILED", "按错误信息修改后重试。"}, {"createMyApp", Params::body}, app_example());
  route(verb::post, "/v1/my-apps/{appId}/update", id, &records::my_app_update_request(),
        one(records::my_app_response()), "更新我的应用",
        "修改应用；未给出的字段保持不变，未给出 zipDataUrl 时保留当前站点；publicSubdomain 为 null 或空文本时取消公网发布。",
        {400, "MY_APP_UPDATE_FAILED", "按错误信息修改后重试。"}, {"updateMyApp", Params::body_without_nulls},
        app_example());
  route(verb::post, "/v1/my-apps/{appId}/delete", id, nullptr, one(records::operation_response()), "删除我的应用",
        "停止应用的服务并删除应用及其站点文件。", {409, "MY_APP_DELETE_FAILED", "刷新应用列表后重试。"},
        {"deleteMyApp", Params::app_id, true}, {{"ok", true}});
  route(verb::post, "/v1/my-apps/{appId}/start", id, nullptr, one(records::my_app_response()), "启动或重启我的应用",
        "停止并重新启动 local 应用的本地服务。", {409, "MY_APP_RESTART_FAILED", "按错误信息处理后重试。"},
        {"restartMyApp", Params::app_id}, app_example());
  route(verb::post, "/v1/my-apps/{appId}/open", id, &records::my_app_open_request(),
        one(records::operation_response()), "打开我的应用", "在桌面端窗口或默认浏览器中打开应用。",
        {409, "MY_APP_OPEN_FAILED", "按错误信息处理后重试。"}, {"openMyApp", Params::body_with_app_id, true},
        {{"ok", true}});
}

}  // namespace tw::sidecar_service
