// The API description, built from the route table, and the page that renders it.

#include <map>
#include <set>

#include "sidecar_service/app/service.hpp"

namespace tw::sidecar_service {

namespace {

// Turns the route table into one OpenAPI 3.1 document and holds the HTML page that shows it in a
// browser. A single pass over the routes writes an operation for each described one and collects
// the record models it refers to; the schemas are written after the pass, when that set is
// complete. The error codes of an operation are derived from its route's flags and own list, then
// given their wording by small lookup functions. The page reads the same JSON, including the
// "x-error-codes" member, so a key renamed on one side must be renamed on the other.
std::string action_for(std::string_view code) {
  // Built on the first call and kept. The transparent comparator lets find() take the string_view
  // as it is, without making a string for each lookup.
  static const std::map<std::string, std::string, std::less<>> kActions = {
      {"VALIDATION_ERROR", "按接口描述修正请求字段后重试。"},
      {"REQUEST_BODY_TOO_LARGE", "减小请求体后重试。"},
      {"INTERNAL_ERROR", "记录请求 ID 并联系维护者。"},
      {"ORIGIN_REQUIRED", "请求需携带 Origin 或 X-Tidewell-Client-Origin。"},
      {"UNAUTHORIZED", "携带有效的 App 授权码（Authorization: Bearer）后重试。"},
      {"ACCESS_TOKEN_STORE_FAILED", "检查本机授权码存储后重试。"},
      {"RATE_LIMIT", "按 Retry-After 等待后重试。"},
      {"DAILY_QUOTA_EXCEEDED", "等待下一个 UTC 日再调用。"},
      {"CONCURRENCY_LIMIT", "稍后重试。"},
      {"QUOTA_STORE_UNAVAILABLE", "按 Retry-After 等待后重试。"},
      {"PRIVATE_SERVICE_PROTOCOL_ERROR", "确认 Tidewell 桌面端版本一致后重试。"},
      {"PRIVATE_SERVICE_UNAVAILABLE", "确认 Tidewell 桌面端正在运行后重试。"},
      {"RPC_BUSY", "桌面端繁忙，稍后重试。"},
      {"PRIVATE_SERVICE_TIMEOUT", "先读取最新状态再决定是否重试。"},
      {"PRIVATE_REQUEST_TOO_LARGE", "减小请求内容后重试。"},
  };
  const auto it = kActions.find(code);
  // A code without an entry still gets a usable sentence, so a new code can be added to a route
  // before its advice is written here.
  return it == kActions.end() ? std::string("查看错误说明后处理。") : it->second;
}

// Lists what a route can answer, in an order that matters: codes from its flags, its own codes,
// then the two that apply to all routes. The first code listed for a status becomes the example of
// that status in the description.
std::vector<ErrorCodeDoc> codes_of(const Route& r) {
  std::vector<ErrorCodeDoc> out;
  std::set<std::pair<int, std::string>> seen;
  auto add = [&](int status, std::string code, std::string action) {
    // The set keeps a copy of the code, so moving it into the list afterwards is fine. The first
    // entry for a status and code wins: an api_access route that also listed 500
    // ACCESS_TOKEN_STORE_FAILED itself would keep the standard advice, and its own entry would be
    // dropped.
    if (seen.emplace(status, code).second) out.push_back({status, std::move(code), std::move(action)});
  };
  auto std_code = [&](int status, const char* code) { add(status, code, action_for(code)); };
  if (r.access == Access::api_access) {
    std_code(401, "ORIGIN_REQUIRED");
    std_code(401, "UNAUTHORIZED");
    std_code(500, "ACCESS_TOKEN_STORE_FAILED");
  }
  if (r.body != nullptr || r.query != nullptr || r.path_params != nullptr) std_code(422, "VALIDATION_ERROR");
  if (r.limits) {
    std_code(429, "RATE_LIMIT");
    std_code(429, "DAILY_QUOTA_EXCEEDED");
    std_code(429, "CONCURRENCY_LIMIT");
    std_code(503, "QUOTA_STORE_UNAVAILABLE");
  }
  if (r.forwarded) {
    std_code(413, "PRIVATE_REQUEST_TOO_LARGE");
    std_code(502, "PRIVATE_SERVICE_PROTOCOL_ERROR");
    std_code(503, "PRIVATE_SERVICE_UNAVAILABLE");
    std_code(503, "RPC_BUSY");
    std_code(504, "PRIVATE_SERVICE_TIMEOUT");
  }
  // Placed after the flag codes and before the last two: a route can supply its own advice for
  // INTERNAL_ERROR, but not for a code its flags have already added.
  for (const auto& c : r.error_codes) add(c.status, c.code, c.action);
  // A forwarded route already has a 413 for the private RPC, so this becomes a second code under
  // the same status.
  std_code(413, "REQUEST_BODY_TOO_LARGE");
  std_code(500, "INTERNAL_ERROR");
  return out;
}

OrderedJson request_id_header() {
  // The nested braces become JSON objects because each inner pair starts with a string. The
  // pattern is the same as the one on the request parameter below; change both together.
  return {{"description", "本次请求的请求 ID。"},
          {"schema", {{"type", "string"}, {"pattern", "^[A-Za-z0-9._-]{1,128}$"}}}};
}

// Serves both success and error statuses. OpenAPI requires a description on every response, hence
// the general text for a status not listed.
std::string status_text(int status) {
  switch (status) {
    case 200: return "成功";
    case 202: return "已受理";
    case 400: return "请求无效";
    case 401: return "未授权";
    case 403: return "禁止访问";
    case 404: return "不存在";
    case 409: return "状态冲突";
    case 413: return "请求过大";
    case 415: return "类型不支持";
    case 422: return "字段校验失败";
    case 429: return "调用受限";
    case 500: return "服务内部错误";
    case 502: return "上游响应无效";
    case 503: return "服务暂不可用";
    case 504: return "上游响应超时";
    default: return "错误";
  }
}

// Used only for the example of an error response, so only the first code of each status is looked
// up. On an api_access route the first 500 is ACCESS_TOKEN_STORE_FAILED, which has no entry and
// shows the general text.
std::string message_for(std::string_view code) {
  static const std::map<std::string, std::string, std::less<>> kMessages = {
      {"VALIDATION_ERROR", "请求字段校验失败。"},
      {"REQUEST_BODY_TOO_LARGE", "请求体超过服务限制。"},
      {"INTERNAL_ERROR", "服务内部错误。"},
      {"ORIGIN_REQUIRED", "业务请求缺少 Origin，已拒绝访问。"},
      {"UNAUTHORIZED", "授权码无效或已失效。"},
      {"PRIVATE_SERVICE_UNAVAILABLE", "桌面业务服务暂不可用。"},
      {"PRIVATE_SERVICE_TIMEOUT", "桌面业务服务响应超时。"},
      {"PRIVATE_SERVICE_PROTOCOL_ERROR", "桌面业务服务返回无效响应。"},
      {"RATE_LIMIT", "调用频率超过限制。"},
      {"CONCURRENCY_LIMIT", "服务繁忙，请稍后重试。"},
  };
  const auto it = kMessages.find(code);
  return it == kMessages.end() ? std::string("请求失败。") : it->second;
}

// OpenAPI keys its operations by lower-case method names. A route with a further verb needs its
// own case here, because the default files it under "get".
std::string method_name(http::verb v) {
  switch (v) {
    case http::verb::get: return "get";
    case http::verb::post: return "post";
    case http::verb::put: return "put";
    case http::verb::delete_: return "delete";
    default: return "get";
  }
}

// Appends to the list it is given, so path and query parameters of one route end up in one array.
// A null spec means the route has none of that kind.
void add_params(OrderedJson& params, const ModelSpec* m, const char* where) {
  if (m == nullptr) return;
  for (const auto& f : m->fields) {
    // OpenAPI demands that path parameters be required, whatever the field itself says. The
    // conversion to std::string compares the text; comparing the two pointers would not.
    params.push_back({{"name", f.name}, {"in", where}, {"required", f.required || std::string(where) == "path"},
                      {"schema", schema_of(f)}});
  }
}

}  // namespace

// Routes are written in table order, and the page groups them in the order it meets them, so
// moving a route in the table also moves it in the page.
OrderedJson openapi_document(const std::vector<Route>& routes, const Settings& settings) {
  OrderedJson doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", "Tidewell AI API"},
                 {"version", "1.0.0"},
                 {"description",
                  "Tidewell 本机 HTTP 服务：语音转写、文本处理、App 授权码，以及转发到桌面端的项目、任务、Codex "
                  "会话与我的应用接口。来自桌面端内置页面的请求无需授权码；其他来源必须在 Authorization 中携带 "
                  "Bearer App 授权码；经公网隧道转发的请求一律视为外部请求。每个响应都带有 X-Request-ID。"}};
  // array() is spelled out because a bare brace list of pairs would be read as an object. The
  // inner braces make the single server object.
  doc["servers"] = OrderedJson::array({{{"url", settings.public_base_url}}});
  OrderedJson paths = OrderedJson::object();
  std::vector<const ModelSpec*> models;
  auto collect = [&](const std::vector<const ModelSpec*>& found) {
    for (const auto* m : found) {
      bool have = false;
      // Models are told apart by address. The schemas are keyed by name, so two different records
      // with one name would end up as a single schema, the later one.
      for (const auto* x : models) have = have || x == m;
      if (!have) models.push_back(m);
    }
  };
  // Every error response points at this record by name although no route declares it; without this
  // call those references would lead nowhere.
  collect(models_referenced(records::error_envelope()));
  for (const auto& r : routes) {
    // A hidden route is skipped before its models are collected, so records used only there stay
    // out of the description too.
    if (!r.described) continue;
    OrderedJson op;
    op["tags"] = OrderedJson::array({r.tag});
    op["summary"] = r.summary;
    op["description"] = r.description;
    OrderedJson params = OrderedJson::array();
    add_params(params, r.path_params, "path");
    add_params(params, r.query, "query");
    params.push_back({{"name", "X-Request-ID"},
                      {"in", "header"},
                      {"required", false},
                      {"schema", {{"type", "string"}, {"pattern", "^[A-Za-z0-9._-]{1,128}$"}, {"minLength", 1}, {"maxLength", 128}}}});
    op["parameters"] = std::move(params);
    if (r.body != nullptr) {
      // The reference written next is only a name. It resolves because the models collected here
      // are written under "components" at the end.
      collect(models_referenced(*r.body));
      op["requestBody"] = {{"required", true},
                           {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + r.body->name}}}}}}}};
    }
    OrderedJson responses = OrderedJson::object();
    OrderedJson ok;
    ok["description"] = status_text(r.success_status);
    ok["headers"] = {{"X-Request-ID", request_id_header()}};
    OrderedJson media = OrderedJson::object();
    if (r.response) {
      collect(models_referenced(*r.response));
      media["schema"] = schema_of(*r.response);
      // Erasing a key that is not there does nothing, so this holds for shapes with and without a
      // description.
      media["schema"].erase("description");
    }
    // A route that sets no example holds a JSON null and gets no "example" member; an empty array
    // would still be written.
    if (!r.example.is_null()) media["example"] = r.example;
    ok["content"] = {{"application/json", media}};
    // Written before the errors, so an error code with the same status could not replace the
    // success answer.
    responses[std::to_string(r.success_status)] = std::move(ok);

    OrderedJson x_codes = OrderedJson::object();
    // Each code goes into the extension, but only the first of a status makes a response. For
    // api_access, 401 yields one response with ORIGIN_REQUIRED as its example, and two entries
    // under "x-error-codes": ORIGIN_REQUIRED and UNAUTHORIZED.
    for (const auto& c : codes_of(r)) {
      const std::string key = std::to_string(c.status);
      // Indexing a new key creates a null, which push_back turns into an array; later codes of the
      // status are appended to it.
      x_codes[key].push_back({{"code", c.code}, {"retryable", is_retryable(c.code)}, {"action", c.action}});
      if (responses.contains(key)) continue;
      OrderedJson e;
      e["description"] = status_text(c.status);
      OrderedJson headers = {{"X-Request-ID", request_id_header()}};
      if (c.status == 429 || c.status == 503) {
        headers["Retry-After"] = {{"description", "建议的重试等待秒数。"}, {"schema", {{"type", "integer"}, {"minimum", 1}}}};
      }
      if (c.status == 401) headers["WWW-Authenticate"] = {{"description", "鉴权方式。"}, {"schema", {{"type", "string"}}}};
      e["headers"] = std::move(headers);
      e["content"] = {{"application/json",
                       {{"schema", {{"$ref", "#/components/schemas/ErrorEnvelope"}}},
                        {"example", error_envelope(c.code, message_for(c.code), "partner-attempt-001")}}}};
      responses[key] = std::move(e);
    }
    op["responses"] = std::move(responses);
    // The empty array is the scope list, which a bearer scheme does not use. The page tests only
    // whether "security" is present to say that a token is needed. The name must match the one
    // under "securitySchemes".
    if (r.access == Access::api_access) op["security"] = OrderedJson::array({{{"AppAccessToken", OrderedJson::array()}}});
    op["x-error-codes"] = std::move(x_codes);
    // Indexing creates the path's object once and then reuses it, so GET and POST of
    // "/v1/access-tokens" sit side by side under one path.
    paths[r.path][method_name(r.method)] = std::move(op);
  }
  doc["paths"] = std::move(paths);
  OrderedJson schemas = OrderedJson::object();
  for (const auto* m : models) schemas[m->name] = schema_of(*m);
  doc["components"] = {{"schemas", std::move(schemas)},
                       {"securitySchemes",
                        {{"AppAccessToken",
                          {{"type", "http"}, {"scheme", "bearer"}, {"description", "App 授权码（quorlink_ 开头）。"}}}}}};
  return doc;
}

// The literal ends only at its own delimiter, so the script may contain quotes and parentheses
// freely. The script fetches "openapi.json" relative to the page, so both must be served from the
// same directory. Texts are set through textContent and therefore appear as written, not as
// markup. A request body's reference is followed one level, by the last part of its path;
// references nested deeper are printed as they are.
const char* const kDocsPage = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tidewell AI API</title>
<style>
body{font-family:-apple-system,"PingFang SC","Noto Sans CJK SC",sans-serif;margin:0;background:#f6f7f9;color:#1f2328}
header{padding:20px 28px;background:#fff;border-bottom:1px solid #d8dee4}
h1{margin:0 0 6px;font-size:22px}
main{padding:16px 28px;max-width:1100px}
section{background:#fff;border:1px solid #d8dee4;border-radius:8px;margin:10px 0}
summary{padding:10px 14px;cursor:pointer;display:flex;gap:10px;align-items:center}
.m{font:600 12px monospace;padding:2px 8px;border-radius:4px;color:#fff;min-width:44px;text-align:center}
.get{background:#1f6feb}.post{background:#1a7f37}
.p{font-family:monospace}.s{color:#57606a}
.body{padding:0 14px 14px}
pre{background:#f6f8fa;padding:10px;border-radius:6px;overflow:auto;font-size:12px}
table{border-collapse:collapse;font-size:13px}td,th{border:1px solid #d8dee4;padding:4px 8px;text-align:left}
h2{font-size:16px;margin:18px 0 6px}
</style>
</head>
<body>
<header><h1 id="title">Tidewell AI API</h1><div id="desc" class="s"></div></header>
<main id="routes"></main>
<script>
(function () {
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function resolve(spec, schema) {
    if (schema && schema.$ref) {
      var name = schema.$ref.split('/').pop();
      return spec.components.schemas[name];
    }
    return schema;
  }
  fetch('openapi.json').then(function (r) { return r.json(); }).then(function (spec) {
    document.getElementById('title').textContent = spec.info.title + ' ' + spec.info.version;
    document.getElementById('desc').textContent = spec.info.description;
    var root = document.getElementById('routes');
    var groups = {};
    Object.keys(spec.paths).forEach(function (path) {
      Object.keys(spec.paths[path]).forEach(function (method) {
        var op = spec.paths[path][method];
        var tag = (op.tags && op.tags[0]) || '其他';
        (groups[tag] = groups[tag] || []).push({ path: path, method: method, op: op });
      });
    });
    Object.keys(groups).forEach(function (tag) {
      root.appendChild(el('h2', '', tag));
      groups[tag].forEach(function (item) {
        var sec = el('section');
        var det = el('details');
        var sum = el('summary');
        sum.appendChild(el('span', 'm ' + item.method, item.method.toUpperCase()));
        sum.appendChild(el('span', 'p', item.path));
        sum.appendChild(el('span', 's', item.op.summary || ''));
        det.appendChild(sum);
        var body = el('div', 'body');
        body.appendChild(el('p', '', item.op.description || ''));
        body.appendChild(el('p', 's', item.op.security ? '需要 App 授权码（Bearer）或桌面端内置页面来源。' : '无需授权码。'));
        if (item.op.requestBody) {
          body.appendChild(el('strong', '', '请求体'));
          var schema = resolve(spec, item.op.requestBody.content['application/json'].schema);
          body.appendChild(el('pre', '', JSON.stringify(schema, null, 2)));
        }
        var codes = item.op['x-error-codes'] || {};
        var table = el('table');
        var head = el('tr');
        ['状态', '错误码', '可重试', '处理建议'].forEach(function (h) { head.appendChild(el('th', '', h)); });
        table.appendChild(head);
        Object.keys(codes).forEach(function (status) {
          codes[status].forEach(function (c) {
            var tr = el('tr');
            [status, c.code, c.retryable ? '是' : '否', c.action].forEach(function (v) { tr.appendChild(el('td', '', v)); });
            table.appendChild(tr);
          });
        });
        body.appendChild(el('strong', '', '错误码'));
        body.appendChild(table);
        det.appendChild(body);
        sec.appendChild(det);
        root.appendChild(sec);
      });
    });
  }).catch(function () {
    document.getElementById('desc').textContent = '接口描述加载失败。';
  });
})();
</script>
</body>
</html>
)HTML";

}  // namespace tw::sidecar_service
