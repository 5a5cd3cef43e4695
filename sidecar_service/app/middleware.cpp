/*
 * Builds the answers that surround a route and ties them to one exchange through RequestState. The
 * state's request id goes into the error envelope, the answer's header and the access line, so all
 * three can be matched. error_response leaves its code in the state and log_access reads it from
 * there, so the access line has to be written after the answer is built. A preflight answer
 * already carries its allowed origin, which makes finish_response leave its cross-origin headers
 * alone.
 */
#include "sidecar_service/app/middleware.hpp"

#include "sidecar_service/app/logging_config.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {

bool is_valid_request_id(std::string_view s) {
  // 128 characters pass, 129 do not. An accepted id is echoed in a header and logged, so the test
  // below admits no spaces or line breaks.
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string pick_request_id(const http::fields& headers) {
  for (const auto& f : headers) {
    if (!boost::beast::iequals(f.name_string(), "x-request-id")) continue;
    const std::string_view v(f.value().data(), f.value().size());
    if (!is_ascii(v)) break;
    const std::string_view t = tw::text::trim(v);
    if (is_valid_request_id(t)) return std::string(t);
  }
  return random_uuid_hex();
}

bool is_preflight(const http::fields& headers, http::verb method) {
  return method == http::verb::options && headers.find(http::field::origin) != headers.end() &&
         headers.find(http::field::access_control_request_method) != headers.end();
}

HttpResponse preflight_response(const http::fields& headers) {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  res.set(http::field::access_control_max_age, "600");
  const auto requested = headers.find(http::field::access_control_request_headers);
  // Echoes the header names the browser asked for; when it named none, the field is left out.
  if (requested != headers.end()) res.set(http::field::access_control_allow_headers, requested->value());
  res.set(http::field::vary, "Origin");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "OK";
  return res;
}

void finish_response(HttpResponse& res, const http::fields& request_headers, const RequestState& state) {
  if (request_headers.find(http::field::origin) != request_headers.end() &&
      res.find(http::field::access_control_allow_origin) == res.end()) {
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_expose_headers, "X-Request-ID, Retry-After, WWW-Authenticate");
  }
  // Runs for every answer, with or without an origin; set replaces an id already present.
  res.set("x-request-id", state.request_id);
}

HttpResponse json_response(int status, std::string body) {
  HttpResponse res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

HttpResponse error_response(const ApiError& e, RequestState& state) {
  state.error_code = e.code;
  HttpResponse res{static_cast<http::status>(e.status), 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  // Applied after the content type, so an error's own headers win over it, and a repeated name
  // keeps its last value.
  for (const auto& [k, v] : e.headers) res.set(k, v);
  res.body() = dump_compact(error_envelope(e.code, e.message, state.request_id));
  return res;
}

HttpResponse body_too_large_response(RequestState& state) {
  return error_response(ApiError{413, "REQUEST_BODY_TOO_LARGE", std::string(errors::kBodyTooLargeMessage)}, state);
}

void log_access(std::string_view method, std::string_view path, int status, const RequestState& state) {
  OrderedJson ctx;
  ctx["requestId"] = state.request_id;
  ctx["method"] = std::string(method);
  ctx["path"] = std::string(path);
  ctx["statusCode"] = status;
  ctx["elapsedMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - state.started).count();
  // The default is already "anonymous"; this covers a client id that was later set to empty.
  ctx["clientId"] = state.client_id.empty() ? std::string("anonymous") : state.client_id;
  ctx["errorCode"] = state.error_code;
  log_event(LogLevel::info, "tarvik.access", "http_request", ctx);
}

}  // namespace tw::sidecar_service
