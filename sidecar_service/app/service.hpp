#pragma once
// The HTTP service: the objects every request shares (created by the start steps), the one route
// table, and the server on one event-loop thread.

#include <atomic>
#include <chrono>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "sidecar_service/app/auth.hpp"
#include "sidecar_service/app/config.hpp"
#include "sidecar_service/app/direct_answer.hpp"
#include "sidecar_service/app/errors.hpp"
#include "sidecar_service/app/logging_config.hpp"
#include "sidecar_service/app/middleware.hpp"
#include "sidecar_service/app/model_service.hpp"
#include "sidecar_service/app/models.hpp"
#include "sidecar_service/app/peer_user.hpp"
#include "sidecar_service/app/private_bridge.hpp"
#include "sidecar_service/app/rate_limit.hpp"

namespace tw::sidecar_service {

struct ListenAddress {
  boost::asio::ip::address host;
  std::uint16_t port = 18080;
  std::optional<std::uint16_t> relay_port;  // the public tunnel's port: every request is public
};

// Everything the service is started with, built once by the entry.
struct ServiceConfig {
  std::shared_ptr<const Settings> settings;
  Json private_rpc;  // the bootstrap frame's value; its secret is wiped once the client holds it
  LogOptions log;
  ListenAddress listen;
  std::string upstream_ca_file{};  // trust anchors of the model calls; empty: the system's store
};

// Why the service did not start; the entry names it in its start line, never a value.
enum class StartFailure { logging_config_failed, access_token_store_failed, quota_store_failed, private_rpc_config_invalid, bind_failed, upstream_client_failed };
std::string_view start_failure_name(StartFailure f);

// Created by the start steps, shared by every request, released by the stop steps.
struct ServiceState {
  std::shared_ptr<const Settings> settings;
  std::unique_ptr<boost::asio::thread_pool> blocking;  // the quota transactions and large bodies
  std::unique_ptr<ConcurrencyGate> concurrency;
  std::unique_ptr<AppAccessTokenService> tokens;
  std::unique_ptr<ClientRateLimiter> limiter;
  std::unique_ptr<PrivateRpcClient> rpc;
  // One thread stream's read and window at a time: a window may be megabytes, and twenty streams
  // starting together held all of theirs at once.
  std::unique_ptr<ConcurrencyGate> stream_windows;
  std::unique_ptr<UpstreamClient> upstream;  // before `models`, which calls through it
  std::unique_ptr<ModelService> models;
  std::string openapi_text;  // "/openapi.json", written once from the settings
  std::atomic<bool> abandon_work{false};  // set when stopping cuts off what is still running
};

// The start steps.
tw::expected<std::unique_ptr<ServiceState>, StartFailure> start_service(boost::asio::any_io_executor loop,
                                                                        ServiceConfig& config,
                                                                        const Clock& clock = system_clock());
void stop_service(ServiceState& state);

enum class Access { none, control_secret, api_access };

// What a handler sees of its request.
struct RouteContext {
  ServiceState& service;
  RequestState& state;
  const http::request<http::string_body>& request;
  bool relayed = false;
  boost::asio::ip::address peer{};  // the TCP peer
  PeerUser* peer_user = nullptr;     // whether the peer is the service's own user, asked when needed
  OrderedJson path = OrderedJson::object();   // validated path parameters
  OrderedJson query = OrderedJson::object();  // validated query parameters
  OrderedJson body = OrderedJson::object();   // validated body
  // A success answer the handler has tested against the route's shape and written already (a
  // forwarded answer read straight from the desktop's reply); the frame sends it as it is.
  std::optional<std::string> written_answer{};
};

// The body of an answer written after its head, piece by piece, by a producer that runs as long
// as the client stays (the thread stream) or the file lasts (the image preview).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // False once the client has left or the service is stopping: the producer then returns.
  virtual bool open() const = 0;
  // False when the piece could not be written.
  virtual boost::asio::awaitable<bool> write(std::string piece) = 0;
  // Starts writing `piece` and returns at once, so that a client that reads slowly or not at all
  // holds up nobody. The stream holds only this piece, and only until the client has taken it:
  // the producer asks `sending()` before it makes the next one.
  virtual void post(std::string piece) = 0;
  virtual bool sending() const = 0;
  // Returns after `d`, or as soon as the client leaves.
  virtual boost::asio::awaitable<void> pause(Clock::Duration d) = 0;
};
using StreamProducer = std::function<boost::asio::awaitable<void>(BodyStream&)>;

// An answer a route writes itself (pages, the description, streams and files).
struct RawReply {
  int status = 200;
  std::string content_type{};
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  StreamProducer stream{};  // when set, writes the body in place of `body`
  std::optional<std::uint64_t> stream_length{};  // the streamed body's length when known; chunked otherwise
};

using JsonHandler = std::function<boost::asio::awaitable<ApiResult<Json>>(RouteContext&)>;
using RawHandler = std::function<boost::asio::awaitable<ApiResult<RawReply>>(RouteContext&)>;

struct ErrorCodeDoc {
  int status;
  std::string code;
  std::string action;
};

// One route: everything about it in one declaration.
// Members carry default initializers so that each route names only the ones it uses.
struct Route {
  http::verb method = http::verb::get;
  std::string path{};  // segments in braces are parameters: "/v1/access-tokens/{tokenId}/revoke"
  Access access = Access::none;
  bool limits = false;     // client window, daily quota and concurrency slot
  bool forwarded = false;  // answered through the private RPC
  const ModelSpec* path_params = nullptr;
  const ModelSpec* query = nullptr;
  const ModelSpec* body = nullptr;
  std::optional<FieldSpec> response{};  // the success answer's shape, tested before it is written
  // Applied to a success answer just before its test; for a forwarded route, off the event loop.
  const ListTextRewrite* rewrite = nullptr;
  int success_status = 200;
  std::string tag{};
  std::string summary{};
  std::string description{};
  std::vector<ErrorCodeDoc> error_codes{};  // besides the ones every route of its kind can answer
  bool described = true;                  // listed in "/openapi.json"
  JsonHandler handler{};
  RawHandler raw{};
  OrderedJson example{};  // a success example for the description
};

const std::vector<Route>& route_table();
// The page behind "/docs": renders "/openapi.json" with inline script only.
extern const char* const kDocsPage;
OrderedJson openapi_document(const std::vector<Route>& routes, const Settings& settings);

// Limits of the HTTP frame beyond those of the settings.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;  // a head, a chunk-size line or a trailer section
inline constexpr auto kStopGrace = std::chrono::seconds(3);

// Runs the start steps, binds and serves until TERM or INT, lets the requests in progress end for
// at most the grace period, closes what is still open and runs the stop steps.
tw::expected<void, StartFailure> serve(ServiceConfig config);

// Serves one connection to its end exactly as the server serves it, on the socket's executor, then
// calls `done` with whatever escaped the session (nothing, when all is well). For drivers that
// bring their own socket: the session fuzzer, which cannot compile coroutines of its own.
void spawn_connection(ServiceState& service, boost::asio::ip::tcp::socket socket, bool relayed,
                      std::function<void(std::exception_ptr)> done);

}  // namespace tw::sidecar_service
