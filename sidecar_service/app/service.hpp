#pragma once
// The HTTP service: the objects every request shares (created by the start steps), the one route
// table, and the server on one event-loop thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/json.hpp"
#include "sidecar_service/app/auth.hpp"
#include "sidecar_service/app/config.hpp"
#include "sidecar_service/app/errors.hpp"
#include "sidecar_service/app/middleware.hpp"
#include "sidecar_service/app/models.hpp"
#include "sidecar_service/app/private_bridge.hpp"
#include "sidecar_service/app/rate_limit.hpp"

namespace tw::sidecar {

// Created by the start steps, shared by every request, released by the stop steps.
struct ServiceState {
  std::shared_ptr<const Settings> settings;
  std::unique_ptr<boost::asio::thread_pool> blocking;  // the quota transactions
  std::unique_ptr<ConcurrencyGate> concurrency;
  std::unique_ptr<AppAccessTokenService> tokens;
  std::unique_ptr<ClientRateLimiter> limiter;
  std::unique_ptr<PrivateRpcClient> rpc;
};

// The start steps; the error is the kind of failure (for the start line), never a value.
Result<std::unique_ptr<ServiceState>> start_service(boost::asio::any_io_executor loop,
                                                    std::shared_ptr<const Settings> settings);
void stop_service(ServiceState& state);

enum class Access { none, control_secret, api_access };

// What a handler sees of its request.
struct RouteContext {
  ServiceState& service;
  RequestState& state;
  const http::request<http::string_body>& request;
  bool relayed = false;
  OrderedJson path = OrderedJson::object();   // validated path parameters
  OrderedJson query = OrderedJson::object();  // validated query parameters
  OrderedJson body = OrderedJson::object();   // validated body
};

// An answer a route writes itself (pages, the description).
struct RawReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

using JsonHandler = std::function<boost::asio::awaitable<ApiResult<Json>>(RouteContext&)>;
using RawHandler = std::function<boost::asio::awaitable<ApiResult<RawReply>>(RouteContext&)>;

struct ErrorCodeDoc {
  int status;
  std::string code;
  std::string action;
};

// One route: everything about it in one declaration.
struct Route {
  http::verb method;
  std::string path;  // segments in braces are parameters: "/v1/access-tokens/{tokenId}/revoke"
  Access access = Access::none;
  bool limits = false;     // client window, daily quota and concurrency slot
  bool forwarded = false;  // answered through the private RPC
  const ModelSpec* path_params = nullptr;
  const ModelSpec* query = nullptr;
  const ModelSpec* body = nullptr;
  std::optional<FieldSpec> response;  // the success answer's shape, tested before it is written
  int success_status = 200;
  std::string tag;
  std::string summary;
  std::string description;
  std::vector<ErrorCodeDoc> error_codes;  // besides the ones every route of its kind can answer
  bool described = true;                  // listed in "/openapi.json"
  JsonHandler handler;
  RawHandler raw;
  OrderedJson example;  // a success example for the description
};

const std::vector<Route>& route_table();
// The page behind "/docs": renders "/openapi.json" with inline script only.
extern const char* const kDocsPage;
OrderedJson openapi_document(const std::vector<Route>& routes, const Settings& settings);

struct ListenAddress {
  boost::asio::ip::address host;
  std::uint16_t port = 18080;
  std::optional<std::uint16_t> relay_port;  // the public tunnel's port: every request is public
};

// Runs the start steps, binds and serves until TERM or INT, then lets the requests in progress end
// and runs the stop steps. The error is the kind of failure.
Status serve(boost::asio::io_context& io, const ListenAddress& address, std::shared_ptr<const Settings> settings);

}  // namespace tw::sidecar
