// The route table of the service. Each route is one declaration: method and path, access rule,
// limits, request records, the shape of its answer, its place in the API description, and its
// handler. Later groups of routes are added here the same way.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>

#include "sidecar_service/app/codex_routes.hpp"
#include "sidecar_service/app/local_image_preview.hpp"
#include "sidecar_service/app/logging_config.hpp"
#include "sidecar_service/app/my_app_routes.hpp"
#include "sidecar_service/app/model_routes.hpp"
#include "sidecar_service/app/service.hpp"
#include "sidecar_service/app/support.hpp"
#include "sidecar_service/app/task_routes.hpp"

namespace tw::sidecar_service {

namespace asio = boost::asio;

namespace {

// Builds the route table on first use and holds the handlers of the basic pages and of the App
// access tokens. Raw handlers return a finished text with its content type, while the others
// return a JSON value that is tested against the shape declared in their route. Handlers read
// parameters that were validated before they run, and reach the token store and the desktop's RPC
// through the shared service state. A failure from either is handed back as an error value. The
// other route groups append themselves to the same table.
const std::string& health_body() {
  // The route's example below repeats these members by hand, so a change here needs the same
  // change there.
  static const std::string body = R"({"ok":true,"name":"tidewell-ai-api"})";
  return body;
}

asio::awaitable<ApiResult<RawReply>> health(RouteContext&) {
  co_return RawReply{200, "application/json", health_body()};
}

// Copies the text prepared at start instead of rendering the table for each request.
asio::awaitable<ApiResult<RawReply>> openapi(RouteContext& ctx) {
  co_return RawReply{200, "application/json", ctx.service.openapi_text};
}

asio::awaitable<ApiResult<RawReply>> docs(RouteContext&) {
  co_return RawReply{200, "text/html; charset=utf-8", kDocsPage};
}

// A missing key and an explicit null both mean "not given": {} and {"expiresAt": null} give the
// same result. A value of another type would make get() throw, so the body must have been
// validated first.
std::optional<std::string> optional_text(const OrderedJson& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Converts by writing the whole value as text and parsing it again, so the cost grows with its
// size.
Json to_json(const OrderedJson& j) { return Json::parse(dump_compact(j)); }

// The view points into the request's own storage and is valid only while that request lives
// unchanged. A missing header gives an empty view, the same as an empty one. Beast compares field
// names without regard to case.
std::string_view header_value(const http::fields& h, std::string_view name) {
  const auto it = h.find(name);
  if (it == h.end()) return {};
  return {it->value().data(), it->value().size()};
}

// A client without a token asks the desktop's user; only an approval creates a token.
asio::awaitable<ApiResult<Json>> request_access_token(RouteContext& ctx) {
  // Anyone on the internet reaches the tunnel's port; the user is never asked on their behalf.
  if (ctx.relayed) {
    co_return api_fail(ApiError{403, "ACCESS_TOKEN_REQUEST_FORBIDDEN", "公网请求不能申请 App 授权码，请在系统设置中创建。"});
  }
  // Kept as a copy because it is used twice: in the question to the user, and after the wait when
  // the token is created.
  const std::string name = ctx.body["name"].get<std::string>();
  const auto expires = optional_text(ctx.body, "expiresAt");
  OrderedJson params;
  params["requestId"] = ctx.state.request_id;
  params["name"] = name;
  // The expiry is sent even when absent, as null, whereas "origin" below is left out when the
  // caller declares none.
  params["expiresAt"] = expires ? OrderedJson(*expires) : OrderedJson(nullptr);
  // Who asks, as the caller says, so that the user sees it beside the name.
  if (auto origin = declared_origin(header_value(ctx.request, "origin"), header_value(ctx.request, "x-tidewell-client-origin"))) {
    params["origin"] = std::move(*origin);
  }
  std::string method = "requestAccessTokenApproval";
  std::string request_id = ctx.state.request_id;
  // The handler is suspended here until the desktop answers or the call fails. Nothing has been
  // stored yet, so a failure leaves no token behind.
  auto result = co_await ctx.service.rpc->call(std::move(method), std::move(request_id), std::move(params));
  if (!result) co_return api_fail(std::move(result.error()));
  FieldSpec shape = FieldSpec::object("result", records::access_token_approval_response()).req();
  // The reply is tested before "approved" is read, since reading a missing or non-boolean member
  // would throw. A reply of the wrong shape becomes an internal error.
  auto approval = check_response(shape, *result);
  if (!approval) co_return api_fail(errors::internal());
  // A refusal is a regular success answer with status "rejected" and null fields, not an error, so
  // clients must look at the status.
  if (!(*approval)["approved"].get<bool>()) {
    co_return Json{{"status", "rejected"}, {"accessToken", nullptr}, {"expiresAt", nullptr}};
  }
  // Name and expiry come from the request, not from the reply, so the token matches what the user
  // was asked about. If the store fails here, the caller gets an error despite the approval.
  auto created = ctx.service.tokens->create(name, expires);
  if (!created) co_return api_fail(std::move(created.error()));
  Json out;
  out["status"] = "approved";
  out["accessToken"] = (*created)["token"].get<std::string>();
  out["expiresAt"] = to_json((*created)["expiresAt"]);
  co_return out;
}

// Returns the store's record whole, while the request route above picks only the token and its
// expiry from it.
asio::awaitable<ApiResult<Json>> create_access_token(RouteContext& ctx) {
  auto created = ctx.service.tokens->create(ctx.body["name"].get<std::string>(), optional_text(ctx.body, "expiresAt"));
  if (!created) co_return api_fail(std::move(created.error()));
  co_return to_json(*created);
}

// Does no checking itself: it reports the client ID already in the request state, so it depends on
// the route's access rule having run.
asio::awaitable<ApiResult<Json>> verify_access_token(RouteContext& ctx) {
  co_return Json{{"ok", true}, {"clientId", ctx.state.client_id}};
}

asio::awaitable<ApiResult<Json>> list_access_tokens(RouteContext& ctx) {
  auto list = ctx.service.tokens->list_tokens();
  if (!list) co_return api_fail(std::move(list.error()));
  co_return to_json(*list);
}

// An ID the store rejects comes back as the store's own error; the route documents the 404 for it.
asio::awaitable<ApiResult<Json>> revoke_access_token(RouteContext& ctx) {
  auto r = ctx.service.tokens->revoke(ctx.path["tokenId"].get<std::string>());
  if (!r) co_return api_fail(std::move(r.error()));
  co_return to_json(*r);
}

// These wrap a record as the required shape of a whole answer: a single object here, an array of
// them below.
FieldSpec one(const ModelSpec& m) { return FieldSpec::object("body", m).req(); }
FieldSpec many(const ModelSpec& m) { return FieldSpec::array_of("body", m).req(); }

// Only the creation example shows a token. The list and revoke examples pass false and show null,
// since the plain token is returned once.
OrderedJson token_example(bool with_token) {
  return {{"id", "token_Q2hhbmdlTWVQbGVhc2UxMg"},
          {"name", "浏览器插件"},
          {"token", with_token ? OrderedJson("quorlink_ExampleOnlyNotARealTokenExampleOnlyNotAR") : OrderedJson(nullptr)},
          {"expiresAt", nullptr},
          {"status", "active"},
          {"createdAt", "2026-08-12T03:04:05.123456Z"},
          {"revokedAt", nullptr},
          {"lastUsedAt", nullptr}};
}

// Designated initializers must follow the order in which Route declares its members, so reordering
// that struct breaks these entries. Members not named keep their defaults, such as no access check
// and no limits.
std::vector<Route> build_routes() {
  using http::verb;
  // Entries store the addresses of their parameter and body records, so the records functions must
  // return objects that live as long as the table.
  std::vector<Route> r;

  // ---- the frame ----
  r.push_back({.method = verb::get, .path = "/health", .response = one(records::health_response()), .tag = "基础",
               .summary = "健康检查", .description = "服务在线时返回固定结果；不访问模型、数据库或桌面端。",
               .raw = health, .example = {{"ok", true}, {"name", "tidewell-ai-api"}}});
  r.push_back({.method = verb::get, .path = "/openapi.json", .tag = "基础", .summary = "接口描述",
               .description = "本服务的 OpenAPI 描述。", .raw = openapi});
  r.push_back({.method = verb::get, .path = "/docs", .tag = "基础", .summary = "接口文档页面",
               .description = "渲染接口描述的本地页面，不加载外部脚本。", .raw = docs});
  append_local_image_routes(r);

  // ---- App access tokens ----
  r.push_back({.method = verb::post, .path = "/v1/access-tokens/request", .forwarded = true,
               .body = &records::access_token_write_request(),
               .response = one(records::access_token_request_response()), .tag = "鉴权", .summary = "申请 App 授权码",
               .description = "没有授权码的客户端发起申请，由桌面端用户确认；批准后返回新授权码，拒绝则不创建。",
               .error_codes = {{403, "ACCESS_TOKEN_REQUEST_FORBIDDEN", "经公网访问时请在系统设置中创建授权码。"},
                               {409, "ACCESS_TOKEN_APPROVAL_FAILED", "已有申请等待确认、确认超时或通道关闭，稍后重新申请。"},
                               {500, "ACCESS_TOKEN_STORE_FAILED", "检查本机授权码存储后重试。"}},
               .handler = request_access_token,
               .example = {{"status", "approved"}, {"accessToken", "quorlink_ExampleOnlyNotARealTokenExampleOnlyNotAR"}, {"expiresAt", nullptr}}});
  // Needs no error codes of its own. Its access rule adds two 401s and a 500, its body the 422,
  // and the two general codes complete the six.
  r.push_back({.method = verb::post, .path = "/v1/access-tokens", .access = Access::api_access,
               .body = &records::access_token_write_request(), .response = one(records::access_token_response()),
               .tag = "鉴权", .summary = "创建 App 授权码", .description = "创建新的授权码；授权码明文只在本次响应中返回。",
               .handler = create_access_token, .example = token_example(true)});
  // Leaves the limits off, so checking a token uses up none of the caller's quota.
  r.push_back({.method = verb::get, .path = "/v1/access-tokens/verify", .access = Access::api_access,
               .response = one(records::access_token_verify_response()), .tag = "鉴权", .summary = "校验访问身份",
               .description = "返回当前请求的客户端身份。", .handler = verify_access_token,
               .example = {{"ok", true}, {"clientId", "token_Q2hhbmdlTWVQbGVhc2UxMg"}}});
  r.push_back({.method = verb::get, .path = "/v1/access-tokens", .access = Access::api_access,
               .response = many(records::access_token_response()), .tag = "鉴权", .summary = "列出 App 授权码",
               .description = "按创建时间倒序列出全部授权码，不含授权码明文。", .handler = list_access_tokens,
               .example = OrderedJson::array({token_example(false)})});
  // The name in braces must be the key the handler reads from the path, "tokenId".
  r.push_back({.method = verb::post, .path = "/v1/access-tokens/{tokenId}/revoke", .access = Access::api_access,
               .path_params = &records::token_id_path(), .response = one(records::access_token_response()),
               .tag = "鉴权", .summary = "撤销 App 授权码", .description = "撤销后该授权码立即失效；重复撤销返回同一记录。",
               .error_codes = {{404, "ACCESS_TOKEN_NOT_FOUND", "确认授权码 ID 后重试。"}},
               .handler = revoke_access_token, .example = token_example(false)});

  // ---- models ----
  append_model_routes(r);

  // ---- projects and tasks ----
  append_task_routes(r);

  // ---- Codex ----
  append_codex_routes(r);

  // ---- my apps ----
  append_my_app_routes(r);
  return r;
}

}  // namespace

const std::vector<Route>& route_table() {
  // Initialized once, even when threads make the first call together, and const afterwards, so
  // references to its routes stay valid.
  static const std::vector<Route> routes = build_routes();
  return routes;
}

}  // namespace tw::sidecar_service
