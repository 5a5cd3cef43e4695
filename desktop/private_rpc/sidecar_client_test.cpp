// The sidecar's private RPC client against this server, both real, on a real Unix socket: a burst
// larger than what the server serves at once waits on the client's side instead of being refused,
// in arrival order, and a call whose deadline passes while it waits answers the time-out without
// reaching the server.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "desktop/private_rpc/rpc_test_support.hpp"
#include "sidecar_service/app/private_bridge.hpp"

namespace tw::private_rpc {
namespace {

namespace asio = boost::asio;
using sidecar_service::ApiResult;
using sidecar_service::PrivateRpcClient;
using sidecar_service::PrivateRpcConfig;
using testing::TestApp;
using namespace std::chrono_literals;

// The workspace read of the server, slowed or held by the test; it answers the project id it was
// asked for, and records the order in which requests reached it.
struct SlowStore {
  std::chrono::milliseconds delay{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int running = 0;
  int most_running = 0;
  std::vector<std::string> seen;
};

PrivateRpcServices slowed(const std::shared_ptr<SlowStore>& store) {
  PrivateRpcServices s;
  s.make_cores = [store](const framework::AppHandle&) {
    RpcCores c;
    c.load_workspace_data = [store](std::optional<std::string> project) -> CoreOutcome {
      {
        std::unique_lock lock(store->mutex);
        store->seen.push_back(project.value_or(""));
        store->most_running = std::max(store->most_running, ++store->running);
        store->changed.notify_all();
        store->changed.wait(lock, [&] { return !store->held; });
      }
      std::this_thread::sleep_for(store->delay);
      std::lock_guard lock(store->mutex);
      --store->running;
      return Json{{"project", project.value_or("")}};
    };
    return c;
  };
  return s;
}

class SidecarClient : public ::testing::Test {
 protected:
  void start(std::size_t in_flight_max = sidecar_service::kPrivateRpcInFlightMax) {
    app.emplace(dir.path(), slowed(store));
    ASSERT_OK(app->rpc().start(app->app));
    client.emplace(PrivateRpcConfig{app->socket_path().string(), app->secret()},
                   sidecar_service::kPrivateRpcTimeout, in_flight_max);
  }
  // Starts one call on the loop; its answer lands in `answers[index]`.
  void spawn(std::size_t index, std::optional<PrivateRpcClient::TimePoint> deadline = std::nullopt) {
    auto run = [](const PrivateRpcClient* c, std::size_t i, std::optional<PrivateRpcClient::TimePoint> until,
                  std::vector<std::optional<ApiResult<Json>>>* out) -> asio::awaitable<void> {
      OrderedJson params{{"projectId", "p-" + std::to_string(i)}};
      std::string id = "burst-" + std::to_string(i);
      std::string method = "loadWorkspaceData";
      if (until) {
        (*out)[i] = co_await c->call_until(std::move(method), std::move(id), std::move(params), *until);
      } else {
        (*out)[i] = co_await c->call(std::move(method), std::move(id), std::move(params));
      }
    };
    if (answers.size() <= index) answers.resize(index + 1);
    asio::co_spawn(io, run(&*client, index, deadline, &answers), asio::detached);
  }
  void expect_answered(std::size_t index) {
    ASSERT_TRUE(answers[index].has_value()) << index;
    ASSERT_TRUE(answers[index]->has_value()) << index << ": " << answers[index]->error().code;
    EXPECT_EQ((**answers[index])["project"], "p-" + std::to_string(index));
  }

  tw::testing::TempDir dir;
  std::shared_ptr<SlowStore> store = std::make_shared<SlowStore>();
  std::optional<TestApp> app;
  std::optional<PrivateRpcClient> client;
  asio::io_context io;
  std::vector<std::optional<ApiResult<Json>>> answers;
};

TEST_F(SidecarClient, ABurstOfSixtyFourSlowCallsWaitsForTheServerInsteadOfBeingRefused) {
  store->delay = 40ms;
  start();
  for (std::size_t i = 0; i < 64; ++i) spawn(i);
  io.run();
  for (std::size_t i = 0; i < 64; ++i) expect_answered(i);
  EXPECT_EQ(store->seen.size(), 64u);
  EXPECT_EQ(store->most_running, 8);  // the server's workers were all busy, none was overrun
}

TEST_F(SidecarClient, WaitingCallsGoInArrivalOrder) {
  store->delay = 5ms;
  start(1);
  for (std::size_t i = 0; i < 6; ++i) spawn(i);
  io.run();
  for (std::size_t i = 0; i < 6; ++i) expect_answered(i);
  EXPECT_EQ(store->seen, (std::vector<std::string>{"p-0", "p-1", "p-2", "p-3", "p-4", "p-5"}));
}

TEST_F(SidecarClient, ACallWhoseDeadlinePassesWhileItWaitsAnswersTheTimeOutAndNeverReachesTheServer) {
  store->held = true;
  start();
  for (std::size_t i = 0; i < 16; ++i) spawn(i);
  spawn(16, std::chrono::steady_clock::now() + 300ms);
  // The loop runs on its own thread while this one holds the server, until the waiting call has
  // answered; then the held calls are let go.
  std::thread loop([&] { io.run(); });
  {
    std::unique_lock lock(store->mutex);
    ASSERT_TRUE(store->changed.wait_for(lock, 20s, [&] { return store->running == 8; }));
  }
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 20s) {
    std::promise<bool> answered;
    asio::post(io, [&] { answered.set_value(answers.size() > 16 && answers[16].has_value()); });
    if (answered.get_future().get()) break;
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(store->mutex);
    store->held = false;
  }
  store->changed.notify_all();
  loop.join();

  ASSERT_TRUE(answers[16].has_value());
  ASSERT_FALSE(answers[16]->has_value());
  EXPECT_EQ(answers[16]->error().status, 504);
  EXPECT_EQ(answers[16]->error().code, "PRIVATE_SERVICE_TIMEOUT");
  EXPECT_EQ(answers[16]->error().message, "桌面业务服务响应超时。");
  for (std::size_t i = 0; i < 16; ++i) expect_answered(i);
  EXPECT_EQ(store->seen.size(), 16u);
  EXPECT_EQ(std::count(store->seen.begin(), store->seen.end(), "p-16"), 0);
}

}  // namespace
}  // namespace tw::private_rpc
