#pragma once
// Shared by the private RPC's socket tests: a headless application in a temporary data directory
// with the server's state objects, and a plain blocking client that can send any bytes at all.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/framed_socket.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/private_rpc/detail/access_token_approval.hpp"
#include "desktop/private_rpc/detail/private_rpc_state.hpp"
#include "tests/support/test_support.hpp"

namespace tw::private_rpc::testing {

namespace fs = std::filesystem;

// One application on the headless backend. `extra` registers further state objects.
struct TestApp {
  explicit TestApp(const fs::path& data_dir, PrivateRpcServices services,
                   const std::function<void(framework::AppBuilder&)>& extra = {}, bool with_hub = true) {
    auto backend = std::make_unique<framework::HeadlessBackend>(data_dir);
    headless = backend.get();
    builder.emplace(std::move(backend));
    // The approval the hub's command answers is the one the RPC methods wait on.
    if (!services.cores.access_token_approval) {
      services.cores.access_token_approval = std::make_shared<RuntimeAccessTokenApproval>();
    }
    auto approval = services.cores.access_token_approval;
    builder->manage_new<RuntimePrivateRpc>(std::move(services));
    builder->manage<RuntimeAccessTokenApproval>(std::move(approval));
    if (extra) extra(*builder);
    framework::AppContext context;
    context.identifier = "com.tidewell.test";
    if (with_hub) context.windows.push_back(framework::WindowConfig{.label = "hub", .visible = false});
    auto built = builder->build(context);
    EXPECT_TRUE(built.has_value());
    if (built) app = built->handle();
  }
  ~TestApp() {
    if (app) (void)rpc().shutdown();
  }
  RuntimePrivateRpc& rpc() const { return app.state<RuntimePrivateRpc>(); }
  fs::path socket_path() const {
    auto b = app.state<RuntimePrivateRpc>().bootstrap();
    return b ? fs::path(b->socket_path) : fs::path();
  }
  std::string secret() const {
    auto s = app.state<RuntimePrivateRpc>().control_secret();
    return s ? *s : std::string();
  }

  framework::HeadlessBackend* headless = nullptr;
  std::optional<framework::AppBuilder> builder;
  framework::AppHandle app;
};

inline UniqueFd connect_to(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

inline std::string frame(std::string_view body) {
  const auto header = framed::encode_length(static_cast<std::uint32_t>(body.size()));
  return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(body);
}

// What came back on a connection: a whole frame, or nothing before the peer closed.
struct Reply {
  bool closed_without_reply = false;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Reads one reply frame; the limit only keeps a broken server from hanging the test.
inline Reply read_reply(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto read_n = [&](std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t r = ::recv(fd, out.data() + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  };
  Reply reply;
  std::string header;
  if (!read_n(header, 4)) {
    reply.closed_without_reply = true;
    return reply;
  }
  const std::uint32_t n = framed::decode_length(reinterpret_cast<const unsigned char*>(header.data()));
  if (!read_n(reply.body, n)) reply.closed_without_reply = true;
  return reply;
}

// One whole exchange of raw bytes.
inline Reply exchange_bytes(const fs::path& socket, std::string_view bytes) {
  UniqueFd fd = connect_to(socket);
  if (!fd) return Reply{true, {}};
  // A refusal such as the busy answer is written without reading the request, and the server may
  // close before the last byte went out: the answer is read whether or not the send completed.
  (void)send_all(fd.get(), bytes);
  return read_reply(fd.get());
}

inline std::string request_body(std::string_view secret, std::string_view method, Json params,
                                std::string_view request_id = "req-1") {
  Json r = Json::object();
  r["secret"] = std::string(secret);
  r["method"] = std::string(method);
  r["requestId"] = std::string(request_id);
  r["params"] = std::move(params);
  return r.dump();
}

inline Reply call(const fs::path& socket, std::string_view secret, std::string_view method,
                  Json params = Json::object()) {
  return exchange_bytes(socket, frame(request_body(secret, method, std::move(params))));
}

// {"ok":false,"error":{code,message}} as a pair, for comparing with a row.
inline std::pair<std::string, std::string> error_of(const Reply& reply) {
  const Json j = reply.json();
  if (!j.is_object() || !j.contains("error")) return {"<no error: " + reply.body.substr(0, 200) + ">", ""};
  return {j["error"].value("code", ""), j["error"].value("message", "")};
}

}  // namespace tw::private_rpc::testing
