// The private RPC server on real Unix sockets: start and stop, the socket file and its folder, the
// instance lock, the checks on one request in their order, the frame limits, the time limit, the
// busy answer and the peer's user id.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/unique_fd.hpp"
#include "desktop/private_rpc/rpc_test_support.hpp"

namespace tw::private_rpc {
namespace {

using testing::call;
using testing::error_of;
using testing::exchange_bytes;
using testing::frame;
using testing::request_body;
using testing::TestApp;

// Short, so the stalled-frame test ends quickly: the server should close after about 400 ms, while
// that test lets its own read wait up to 10 s.
constexpr auto kIoTimeout = std::chrono::milliseconds(400);

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 keeps
// the set-id and sticky bits, so a folder with one of those bits set would not equal 0700. If
// lstat fails, the failure is recorded and the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Cores that answer at once, and one that can be held to keep workers busy.
struct Gate {
  // Guards waiting and open; the cores and the test thread touch both only while holding it.
  std::mutex mutex;
  // Signalled in both directions: a core announces that it has arrived, and the test announces
  // that the gate is open. Waiters with different conditions share it, hence notify_all.
  std::condition_variable changed;
  // Counts arrivals and is not lowered when a call leaves, so it tells how many calls have entered
  // the core so far.
  int waiting = 0;
  bool open = false;
};

// The cores hold the shared pointers by value, so gate and big live as long as the services do.
// Without a gate, loadWorkspaceData answers at once; without big, getCodexConnection answers
// "small". The string behind big is read again on each call, so a test can change it between
// requests.
PrivateRpcServices test_services(std::shared_ptr<Gate> gate = nullptr, std::shared_ptr<std::string> big = nullptr) {
  PrivateRpcServices s;
  s.transport.io_timeout = kIoTimeout;
  s.make_cores = [gate, big](const framework::AppHandle&) {
    RpcCores c;
    c.list_codex_workspaces = []() -> CoreOutcome { return Json::array({"ws"}); };
    c.get_codex_connection = [big]() -> CoreOutcome { return big ? Json(*big) : Json("small"); };
    c.load_workspace_data = [gate](std::optional<std::string>) -> CoreOutcome {
      if (gate) {
        std::unique_lock lock(gate->mutex);
        // Raised under the mutex and before the wait, so a test that reads 8 knows that eight
        // calls are inside this core.
        ++gate->waiting;
        gate->changed.notify_all();
        // Waiting releases the mutex, which lets further calls come in and be counted. A call that
        // arrives after the gate has opened finds the condition true and passes straight through.
        gate->changed.wait(lock, [&] { return gate->open; });
      }
      return Json::object();
    };
    return c;
  };
  return s;
}

// Members are destroyed in reverse order, so app goes before the data directory it runs in. A
// fatal assertion inside start() leaves only that function: the test body would go on with socket
// and secret still empty.
class TransportTest : public ::testing::Test {
 protected:
  void start(PrivateRpcServices services = test_services()) {
    app.emplace(dir.path(), std::move(services));
    ASSERT_OK(app->rpc().start(app->app));
    socket = app->socket_path();
    secret = app->secret();
  }
  tw::testing::TempDir dir;
  std::optional<TestApp> app;
  fs::path socket;
  std::string secret;
};

TEST_F(TransportTest, StartMakesAPrivateFolderAndSocketAndAFreshSecretEachRun) {
  start();
  const fs::path folder = dir.path() / "private-rpc";
  EXPECT_EQ(socket, folder / "tarvik.sock");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(socket), 0600u);
  EXPECT_EQ(fs::symlink_status(socket).type(), fs::file_type::socket);
  // Other tests build on this length: cutting to 63 characters or adding one must give a secret
  // that is refused.
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto bootstrap = app->rpc().bootstrap();
  ASSERT_OK(bootstrap);
  // The path is pasted into the expected JSON as it stands, so the temporary directory's path must
  // hold no character that JSON escapes.
  EXPECT_EQ(dump_json(bootstrap->to_json()),
            R"({"socketPath":")" + socket.string() + R"(","secret":")" + secret + R"("})");

  EXPECT_EQ(app->rpc().start(app->app).error().text, "私有 RPC 已在当前 App 生命周期运行");
  ASSERT_OK(app->rpc().shutdown());
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_EQ(app->rpc().bootstrap().error().text, "私有 RPC 尚未启动，无法启动 sidecar");
  EXPECT_EQ(app->rpc().control_secret().error().text, "私有 RPC 尚未启动，无法读取内部控制密钥");
  ASSERT_OK(app->rpc().shutdown());  // nothing running: success

  // The same App can start again after a shutdown. The secret member still holds the first run's
  // value, because only the fixture's start() copies it, and that makes the comparison below
  // possible.
  ASSERT_OK(app->rpc().start(app->app));
  EXPECT_NE(app->secret(), secret);
}

TEST_F(TransportTest, AnswersTheCommonClientWithACompactSortedEnvelope) {
  start();
  boost::asio::io_context io;
  framed::Exchange got;
  boost::asio::co_spawn(io, framed::exchange(socket.string(), request_body(secret, "listCodexWorkspaces", Json::object()),
                                             kMaxResponseBytes, std::chrono::seconds(10)),
                        [&](std::exception_ptr, framed::Exchange e) { got = std::move(e); });
  // Returns once the coroutine has ended and its handler has moved the answer into got, so the
  // checks need no further waiting.
  io.run();
  ASSERT_EQ(got.outcome, framed::Outcome::ok);
  EXPECT_EQ(got.body, R"({"ok":true,"result":["ws"]})");
  EXPECT_EQ(call(socket, secret, "nope").body,
            R"({"error":{"code":"RPC_METHOD_NOT_ALLOWED","message":"私有 RPC 方法未开放"},"ok":false})");
}

TEST_F(TransportTest, EachRefusalHasItsCodeAndTheServerGoesOnServing) {
  start();
  // Exactly at the length limit: the "method case" row sends these 128 characters and gets as far
  // as the method check, while the row with one more, 129, is refused for its request id.
  const std::string id128(128, 'a');
  struct Row {
    std::string name;
    std::string bytes;
    std::string code;
    std::string message;
  };
  // Built by count because a literal of NUL characters would be cut at the first one. As a header,
  // the four bytes announce a body of length 0.
  std::string header_zero(4, '\0');
  // Sent as a header with no body behind it, so the refusal has to come from the announced length
  // alone.
  const auto too_long = framed::encode_length(kMaxRequestBytes + 1);
  // Some rows carry several faults to pin the order of the checks. "secret first" has a wrong
  // secret, an unknown method and a request id with a space, and must answer RPC_UNAUTHORIZED, so
  // a caller without the secret learns nothing about the other two.
  const std::vector<Row> rows = {
      {"zero length", header_zero, "RPC_REQUEST_TOO_LARGE", "私有 RPC 请求大小不符合限制"},
      {"over the limit", std::string(reinterpret_cast<const char*>(too_long.data()), 4), "RPC_REQUEST_TOO_LARGE",
       "私有 RPC 请求大小不符合限制"},
      {"garbage", frame("\x01\xff garbage"), "RPC_INVALID_REQUEST", "私有 RPC 请求格式无效"},
      {"trailing bytes", frame(request_body(secret, "listCodexWorkspaces", Json::object()) + " x"),
       "RPC_INVALID_REQUEST", "私有 RPC 请求格式无效"},
      {"repeated top-level key", frame(R"({"secret":"a","secret":"b","method":"m","requestId":"r"})"),
       "RPC_INVALID_REQUEST", "私有 RPC 请求格式无效"},
      // One character other than the secret's own first (a random secret may well start with "x").
      {"wrong secret",
       frame(request_body(std::string(secret[0] == 'x' ? "y" : "x") + secret.substr(1), "listCodexWorkspaces",
                          Json::object())),
       "RPC_UNAUTHORIZED", "私有 RPC 鉴权失败"},
      {"secret prefix", frame(request_body(secret.substr(0, 63), "listCodexWorkspaces", Json::object())),
       "RPC_UNAUTHORIZED", "私有 RPC 鉴权失败"},
      {"secret plus one", frame(request_body(secret + "A", "listCodexWorkspaces", Json::object())),
       "RPC_UNAUTHORIZED", "私有 RPC 鉴权失败"},
      {"secret first", frame(request_body("bad", "nope", Json::object(), "a b")), "RPC_UNAUTHORIZED",
       "私有 RPC 鉴权失败"},
      {"request id too long", frame(request_body(secret, "listCodexWorkspaces", Json::object(), id128 + "a")),
       "RPC_INVALID_REQUEST", "私有 RPC requestId 格式无效"},
      {"request id empty", frame(request_body(secret, "listCodexWorkspaces", Json::object(), "")),
       "RPC_INVALID_REQUEST", "私有 RPC requestId 格式无效"},
      {"request id colon", frame(request_body(secret, "listCodexWorkspaces", Json::object(), "a:b")),
       "RPC_INVALID_REQUEST", "私有 RPC requestId 格式无效"},
      {"method case", frame(request_body(secret, "ListCodexWorkspaces", Json::object(), id128)),
       "RPC_METHOD_NOT_ALLOWED", "私有 RPC 方法未开放"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = exchange_bytes(socket, row.bytes);
    ASSERT_FALSE(reply.closed_without_reply);
    EXPECT_EQ(error_of(reply), std::make_pair(row.code, row.message));
  }
  EXPECT_EQ(call(socket, secret, "listCodexWorkspaces").body, R"({"ok":true,"result":["ws"]})");
}

TEST_F(TransportTest, TheLargestRequestIsReadAndTheLargestResponseSent) {
  // Still empty when the server starts. The core shares this string, so the contents assigned
  // below reach it without a restart; they are changed only between calls, when no request is
  // reading them.
  auto big = std::make_shared<std::string>();
  start(test_services(nullptr, big));
  // White space after the object counts towards the frame and is allowed.
  std::string body = request_body(secret, "listCodexWorkspaces", Json::object());
  // Pads the JSON to exactly the limit. The four header bytes come on top, so the limit applies to
  // the body alone.
  body.resize(kMaxRequestBytes, ' ');
  EXPECT_EQ(exchange_bytes(socket, frame(body)).body, R"({"ok":true,"result":["ws"]})");

  // The empty envelope is 23 bytes. A result of kMaxResponseBytes - 23 letters, none of which
  // needs escaping, therefore fills the response to the last byte, and one more letter tips it
  // over.
  const std::size_t envelope = std::string_view(R"({"ok":true,"result":""})").size();
  *big = std::string(kMaxResponseBytes - envelope, 'r');
  auto exact = call(socket, secret, "getCodexConnection");
  EXPECT_EQ(exact.body.size(), kMaxResponseBytes);
  *big += "r";
  EXPECT_EQ(error_of(call(socket, secret, "getCodexConnection")),
            std::make_pair(std::string("RPC_RESPONSE_TOO_LARGE"), std::string("私有 RPC 响应超过 8 MiB 限制")));
}

TEST_F(TransportTest, AFrameThatNeverCompletesIsClosedWithoutAReply) {
  start();
  struct Row {
    std::string name;
    std::string bytes;
  };
  // The explicit length keeps the two NUL bytes of the first row. The second frame is 4 + 100
  // bytes cut to 40, so 36 of the 100 announced body bytes arrive.
  const std::vector<Row> rows = {
      {"half a header", std::string("\0\0", 2)},
      {"half a body", frame(std::string(100, ' ')).substr(0, 40)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto fd = testing::connect_to(socket);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(testing::send_all(fd.get(), row.bytes));
    const auto began = std::chrono::steady_clock::now();
    auto reply = testing::read_reply(fd.get(), std::chrono::seconds(10));
    EXPECT_TRUE(reply.closed_without_reply);
    // The 5 s bound lies between the server's 400 ms and the reader's 10 s, so passing it shows
    // that the server closed the connection and the reader did not merely give up.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  }
  // A peer that trickles a byte at a time is cut off at the limit as well.
  auto fd = testing::connect_to(socket);
  // 204 bytes with a 20 ms pause after each take over 4 s, about ten times the limit. Each single
  // gap is far below 400 ms, so a timer restarted by every byte would not fire; the limit has to
  // cover the whole frame.
  const std::string bytes = frame(std::string(200, ' '));
  bool closed = false;
  for (std::size_t i = 0; i < bytes.size() && !closed; ++i) {
    closed = !testing::send_all(fd.get(), bytes.substr(i, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A send can still succeed just after the peer has closed, so if the loop saw no failure, the
  // read decides.
  EXPECT_TRUE(closed || testing::read_reply(fd.get(), std::chrono::seconds(2)).closed_without_reply);
  EXPECT_EQ(call(socket, secret, "listCodexWorkspaces").body, R"({"ok":true,"result":["ws"]})");
}

TEST_F(TransportTest, AConnectionBeyondTheQueueIsBusyAndQueuedOnesAreAnsweredBeforeShutdownReturns) {
  auto gate = std::make_shared<Gate>();
  start(test_services(gate));
  const std::string held = frame(request_body(secret, "loadWorkspaceData", Json::object()));
  std::vector<UniqueFd> first;
  // The numbers here mirror the server: eight requests occupy its workers and eight more fill its
  // queue, which makes the seventeenth the first to be refused.
  for (int i = 0; i < 8; ++i) {
    first.push_back(testing::connect_to(socket));
    ASSERT_TRUE(testing::send_all(first.back().get(), held));
  }
  {
    // The queue may be filled only after all eight workers are held. Otherwise a free worker could
    // take one of the next eight, leaving room in the queue for the connection that should be
    // refused.
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->waiting == 8; }));
  }
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 8; ++i) {
    queued.push_back(testing::connect_to(socket));
    ASSERT_TRUE(testing::send_all(queued.back().get(), held));
  }
  // Accepted in order: the eight above fill the queue before this one is taken.
  auto busy = exchange_bytes(socket, held);
  EXPECT_EQ(error_of(busy), std::make_pair(std::string("RPC_BUSY"), std::string("私有 RPC 当前请求过多，请稍后重试")));

  // The gate is opened from a second thread because shutdown() waits for the held requests.
  // Opening it on this thread after shutdown() would leave both waiting for each other. It does
  // not matter which of the two happens first.
  std::thread stopper([&] {
    {
      // Set under the mutex, so a core that has just found the gate closed cannot miss the
      // notification before it starts to wait.
      std::lock_guard lock(gate->mutex);
      gate->open = true;
    }
    gate->changed.notify_all();
  });
  ASSERT_OK(app->rpc().shutdown());
  stopper.join();
  // The replies are read only after shutdown has returned; they wait in the sockets' buffers, so
  // all sixteen must have been written by then.
  for (auto* list : {&first, &queued}) {
    for (auto& fd : *list) EXPECT_EQ(testing::read_reply(fd.get()).body, R"({"ok":true,"result":{}})");
  }
}

TEST_F(TransportTest, APeerOfAnotherUserIsRefusedBeforeItsRequestIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another user id";
  start();
  // Widened on purpose: the folder and socket modes would otherwise stop the peer at connect.
  ::chmod(dir.path().c_str(), 0711);
  ::chmod((dir.path() / "private-rpc").c_str(), 0711);
  ::chmod(socket.c_str(), 0666);

  // The request and the address are prepared before the fork, since the child may not allocate.
  const std::string bytes = frame(request_body(secret, "listCodexWorkspaces", Json::object()));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct was zeroed, so the copied path ends in a NUL as long as it is shorter than
  // sun_path.
  std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
  // Carries the server's reply from the child to this process, where the checks are made.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the parent has threads, so the child must not allocate.
    report_read.reset();
    // The group is changed first, because after giving up root the process could no longer change
    // it. Each step has its own exit code, from 3 to 6, so a failed status check tells which one
    // went wrong.
    if (::syscall(SYS_setgid, 65534) != 0 || ::syscall(SYS_setuid, 65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    if (::write(fd, bytes.data(), bytes.size()) < 0) ::_exit(5);
    char buf[512];
    ssize_t n;
    // Copies until the server closes the connection, then the child exits with 0.
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      if (::write(report_write.get(), buf, static_cast<std::size_t>(n)) < 0) ::_exit(6);
    }
    ::_exit(0);
  }
  // The parent's copy of the write end has to go first: while it is open, the read loop below
  // would not see the end of the pipe after the child has exited.
  report_write.reset();
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(report_read.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  report_read.reset();
  int status = 0;
  // Waits only after the pipe is drained, so the child cannot be stuck on a full pipe while the
  // parent waits for it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.substr(4), R"({"error":{"code":"RPC_UNAUTHORIZED","message":"私有 RPC 鉴权失败"},"ok":false})");
  EXPECT_EQ(call(socket, secret, "listCodexWorkspaces").body, R"({"ok":true,"result":["ws"]})");
}

TEST_F(TransportTest, ASecondInstanceOnTheSameDataDirectoryRefusesToStart) {
  start();
  // Both instances live in this one process, so the lock must also conflict within a process, not
  // just between two.
  TestApp second(dir.path(), test_services());
  auto refused = second.rpc().start(second.app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Tidewell 已在运行：同一数据目录只能运行一个 Tidewell");
  // The first one's socket was neither removed nor replaced.
  EXPECT_EQ(call(socket, secret, "listCodexWorkspaces").body, R"({"ok":true,"result":["ws"]})");
  ASSERT_OK(app->rpc().shutdown());
  // Shutdown has released the lock, and the instance refused before can start without being
  // rebuilt.
  ASSERT_OK(second.rpc().start(second.app));
}

TEST_F(TransportTest, AStaleSocketIsReplacedAndALiveOneIsNot) {
  const fs::path folder = dir.path() / "private-rpc";
  fs::create_directories(folder);
  const fs::path path = folder / "tarvik.sock";
  {
    // Left by a crashed run: bound, never listened to again.
    auto left = bind_listener(path);
    ASSERT_OK(left);
  }
  // Closing a Unix socket's descriptor does not remove its file, so the stale entry is still there
  // for start() to deal with.
  ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
  start();
  EXPECT_EQ(call(socket, secret, "listCodexWorkspaces").body, R"({"ok":true,"result":["ws"]})");
  ASSERT_OK(app->rpc().shutdown());

  // Somebody else listens there (not an instance of ours: it holds no lock).
  auto live = bind_listener(path);
  // The listener has to stay in scope until the refusal: once it closed, this would be the stale
  // case above.
  ASSERT_OK(live);
  auto refused = app->rpc().start(app->app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "私有 RPC socket 正被另一个 Tidewell 进程使用");
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
}

TEST_F(TransportTest, UntrustedPathsFailTheStartAndDeleteNothing) {
  struct Row {
    std::string name;
    std::function<void(const fs::path& data)> prepare;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"directory at the socket path",
       [](const fs::path& d) { fs::create_directories(d / "private-rpc" / "tarvik.sock"); },
       "私有 RPC socket 路径被非普通文件占用"},
      {"symbolic link at the socket path",
       [](const fs::path& d) {
         fs::create_directories(d / "private-rpc");
         // The link's target does not exist. A check that followed the link would find nothing
         // there, so the start must look at the link itself.
         fs::create_symlink(d / "elsewhere", d / "private-rpc" / "tarvik.sock");
       },
       "私有 RPC socket 路径被非普通文件占用"},
      {"symbolic link for the folder",
       [](const fs::path& d) {
         fs::create_directories(d / "real");
         fs::create_directory_symlink(d / "real", d / "private-rpc");
       },
       "私有 RPC 数据目录不是可信目录"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh directory for each row, so that what one row prepares cannot affect the next.
    tw::testing::TempDir data;
    row.prepare(data.path());
    TestApp one(data.path(), test_services());
    auto started = one.rpc().start(one.app);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, row.text);
    EXPECT_TRUE(fs::exists(fs::symlink_status(data.path() / "private-rpc")));
  }
}

TEST_F(TransportTest, APathTooLongForASocketAddressMovesToAShortPrivateFolder) {
  tw::testing::TempDir root;
  // A single 120-character folder name is already longer than the 108 bytes Linux allows for a
  // socket path.
  const fs::path data = dir.path() / std::string(120, 'd');
  fs::create_directories(data);
  PrivateRpcServices services = test_services();
  services.transport.short_socket_root = root.path();
  TestApp one(data, services);
  ASSERT_OK(one.rpc().start(one.app));
  const fs::path sock = one.socket_path();
  const fs::path per_user = root.path() / ("tidewell-" + std::to_string(::geteuid()));
  // The layout is root, per-user folder, one more folder, socket; hence two steps up from the
  // socket.
  EXPECT_EQ(sock.parent_path().parent_path(), per_user);
  EXPECT_EQ(sock.filename(), "tarvik.sock");
  EXPECT_EQ(mode_of(per_user), 0700u);
  EXPECT_EQ(mode_of(sock.parent_path()), 0700u);
  EXPECT_EQ(mode_of(sock), 0600u);
  // The data directory still gets its own private folder, although the socket lives elsewhere.
  EXPECT_EQ(mode_of(data / "private-rpc"), 0700u);
  EXPECT_EQ(call(sock, one.secret(), "listCodexWorkspaces").body, R"({"ok":true,"result":["ws"]})");
  ASSERT_OK(one.rpc().shutdown());

  if (::geteuid() == 0) {
    // A per-user folder that someone else made is not used.
    ASSERT_EQ(::chown(per_user.c_str(), 65534, 65534), 0);
    // The folder is still 0700 and only its owner has changed, so the refusal rests on ownership.
    auto refused = one.rpc().start(one.app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "私有 RPC 数据目录不是可信目录");
  }
}

TEST_F(TransportTest, APoisonedStateAnswersItsText) {
  start();
  app->rpc().server_state().poison();
  // The server is still running, yet start() must report the damaged state and not that it is
  // already running, so the state is checked first.
  for (auto text : {app->rpc().start(app->app).error().text, app->rpc().shutdown().error().text,
                    app->rpc().bootstrap().error().text, app->rpc().control_secret().error().text}) {
    EXPECT_EQ(text, "私有 RPC 状态锁已损坏");
  }
  // The destructor still stops the listener.
}

}  // namespace
}  // namespace tw::private_rpc
