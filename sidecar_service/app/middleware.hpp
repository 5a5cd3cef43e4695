#pragma once
// The layers every exchange passes, outermost first: request context (request id, access line),
// cross-origin headers and preflight answers, the body limit. The routes sit inside them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "sidecar_service/app/errors.hpp"

namespace tw::sidecar_service {

namespace http = boost::beast::http;
using HttpResponse = http::response<http::string_body>;

// The first "x-request-id" whose trimmed value fits the pattern; a non-ASCII value ends the
// search. Otherwise a fresh 32-character hexadecimal id.
std::string pick_request_id(const http::fields& headers);
bool is_valid_request_id(std::string_view s);

// The per-request state the frame and the routes share.
struct RequestState {
  std::string request_id;
  std::string client_id = "anonymous";
  std::string error_code;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

bool is_preflight(const http::fields& headers, http::verb method);
// 200 with the allowed methods and headers, cached for 600 seconds.
HttpResponse preflight_response(const http::fields& headers);
// Adds the cross-origin headers to an answer for a request that named an origin, and the request id.
void finish_response(HttpResponse& res, const http::fields& request_headers, const RequestState& state);

HttpResponse json_response(int status, std::string body);
// The envelope answer of a failure; records its code in the state and logs the handler's line.
HttpResponse error_response(const ApiError& e, RequestState& state);
HttpResponse body_too_large_response(RequestState& state);

// "http_request" on tarvik.access.
void log_access(std::string_view method, std::string_view path, int status, const RequestState& state);

}  // namespace tw::sidecar_service
