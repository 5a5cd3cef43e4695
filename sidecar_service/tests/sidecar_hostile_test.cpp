// Hostile clients against the real binary: malformed framing, endless lines, clients that never
// read or reset, large unfinished bodies, the descriptor limit. Throughout every attack the service
// must stay up and answer a fresh client, keep its memory bounded, and still stop with status 0
// soon after TERM.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

#include "sidecar_service/tests/sidecar_harness.hpp"

namespace tw::sidecar_service::testing {
namespace {

using namespace std::chrono_literals;

const std::string kNoRpcFrame = "{\"modelCatalog\":null,\"privateRpc\":null}\n";
// The service's grace period after TERM (three seconds) and time to write its last lines.
constexpr auto kStopGraceForTests = 5s;

std::int64_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// User and system CPU time of the process so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  std::int64_t utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) {
      stime = std::stoll(f);
      break;
    }
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A fresh client asks for /health and must have the whole answer within `limit`.
bool health_within(int port, std::chrono::milliseconds limit) {
  const UniqueFd fd = connect_loopback(port);
  if (!fd) return false;
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got.rfind("HTTP/1.1 200", 0) == 0 && got.find(R"({"ok":true,"name":"tidewell-ai-api"})") != std::string::npos;
}

// Sends without blocking for longer than `limit` in all; false once the peer stops taking bytes
// or closes.
bool send_for(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) return false;
    const ssize_t w = ::send(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 16), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

void reset_close(UniqueFd fd) {
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

std::string repeat(std::string_view unit, std::size_t total) {
  std::string out;
  out.reserve(total + unit.size());
  while (out.size() < total) out.append(unit);
  return out;
}

// An attack opens its connections, sends what it sends and leaves them as they are; the returned
// descriptors stay open while the service is checked.
struct Attack {
  const char* name;
  std::function<std::vector<UniqueFd>(int port)> run;
  std::int64_t max_resident_mib;
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

const std::string kChunkedHead = "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

std::vector<UniqueFd> one_connection(int port, const std::string& bytes, std::chrono::milliseconds limit = 5s) {
  std::vector<UniqueFd> fds;
  fds.push_back(connect_loopback(port));
  send_for(fds.back().get(), bytes, limit);
  return fds;
}

std::vector<UniqueFd> pipelined_requests(int port, bool reset) {
  UniqueFd fd = connect_loopback(port);
  int small = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_for(fd.get(), repeat("GET /openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 4 << 20), 3s);
  std::vector<UniqueFd> fds;
  if (reset) {
    reset_close(std::move(fd));
  } else {
    fds.push_back(std::move(fd));
  }
  return fds;
}

std::vector<UniqueFd> unfinished_bodies(int port) {
  // Ten uploads declaring 130 MiB each, sent as far as the service takes them within a few seconds.
  std::vector<UniqueFd> fds;
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 10; ++i) {
    fds.push_back(connect_loopback(port));
    send_for(fds.back().get(), "POST /v1/access-tokens HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 136314880\r\n\r\n[\"", 1s);
  }
  const auto deadline = std::chrono::steady_clock::now() + 6s;
  std::vector<std::size_t> sent(fds.size(), 0);
  bool progress = true;
  while (progress && std::chrono::steady_clock::now() < deadline) {
    progress = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] >= 129) continue;
      if (send_for(fds[i].get(), chunk, 50ms)) {
        ++sent[i];
        progress = true;
      }
    }
    if (!progress) {
      std::this_thread::sleep_for(50ms);
      progress = std::chrono::steady_clock::now() < deadline;
    }
  }
  return fds;
}

std::vector<UniqueFd> large_dense_body(int port) {
  // A body of many tiny values on a route without access check: parsed off the loop.
  const std::string body = "[" + repeat("[],", 48 << 20) + "[]]";
  const std::string head = "POST /v1/access-tokens/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<UniqueFd> fds;
  fds.push_back(connect_loopback(port));
  send_for(fds.back().get(), head + body, 10s);
  return fds;
}

const std::vector<Attack> kAttacks = {
    {"trailer_field_of_64_kib",
     [](int port) { return one_connection(port, kChunkedHead + "0\r\nX-Long: " + std::string(64 * 1024, 'a') + "\r\n\r\n"); },
     400},
    {"endless_chunk_extension",
     [](int port) { return one_connection(port, kChunkedHead + "5;" + std::string(32 << 20, 'e'), 4s); }, 400},
    {"endless_small_trailer_fields",
     [](int port) { return one_connection(port, kChunkedHead + "0\r\n" + repeat("X-A: b\r\n", 32 << 20), 4s); }, 400},
    {"pipelined_then_reset", [](int port) { return pipelined_requests(port, true); }, 400},
    {"pipelined_never_reading", [](int port) { return pipelined_requests(port, false); }, 400},
    {"slow_upload",
     [](int port) {
       return one_connection(port, "POST /v1/access-tokens HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{\"na");
     },
     400},
    {"ten_unfinished_large_bodies", unfinished_bodies, 900},
    {"large_dense_body", large_dense_body, 1400},
};

class HostileClient : public ::testing::TestWithParam<Attack> {};

TEST_P(HostileClient, ServiceStaysUpBoundedAndStopsOnTerm) {
  Sidecar s({.frame = kNoRpcFrame});
  ASSERT_TRUE(s.healthy());
  auto fds = GetParam().run(s.port());
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(health_within(s.port(), 1s)) << "round " << round;
    const auto rss = resident_kib(s.pid());
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss / 1024, GetParam().max_resident_mib);
    std::this_thread::sleep_for(200ms);
  }
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
  const auto st = s.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kStopGraceForTests));
  ASSERT_TRUE(st.has_value()) << "still running after TERM";
  EXPECT_TRUE(st->success()) << "code " << st->code << " signal " << st->signal;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStopGraceForTests);
  fds.clear();
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileClient, ::testing::ValuesIn(kAttacks),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HostileClient, TrailerFieldsAndChunkLinesCountAgainstTheHeaderLimit) {
  Sidecar s({.frame = kNoRpcFrame});
  ASSERT_TRUE(s.healthy());
  // Within the limit a chunked body with a trailer is served as usual.
  std::string ok = raw_exchange(s.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          "3;note=small\r\nabc\r\n0\r\nX-Checksum: 1\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok.substr(0, 200);
  for (const std::string& tail : {"0\r\nX-Long: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
                                  "3;" + std::string(70 * 1024, 'e') + "\r\nabc\r\n0\r\n\r\n",
                                  "0\r\n" + repeat("X-A: b\r\n", 70 * 1024) + "\r\n"}) {
    const std::string raw = raw_exchange(
        s.port(), "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + tail);
    EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << raw.substr(0, 200);
    EXPECT_NE(raw.find("\"HTTP_ERROR\""), std::string::npos);
    EXPECT_NE(raw.find("请求无法处理。"), std::string::npos);
  }
  EXPECT_TRUE(health_within(s.port(), 1s));
}

TEST(HostileClient, AtTheDescriptorLimitTheServiceWaitsInsteadOfSpinningAndRecoversAtOnce) {
  Sidecar s({.frame = kNoRpcFrame, .max_descriptors = 64});
  ASSERT_TRUE(s.healthy());
  std::vector<UniqueFd> held;
  for (int i = 0; i < 120; ++i) {
    UniqueFd fd = connect_loopback(s.port());
    if (!fd) break;
    held.push_back(std::move(fd));
  }
  ASSERT_GT(held.size(), 64u);
  std::this_thread::sleep_for(300ms);
  const auto cpu0 = cpu_time(s.pid());
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(cpu_time(s.pid()) - cpu0, 400ms) << "the accept loop spins";
  held.clear();
  EXPECT_TRUE(health_within(s.port(), 1s));
  ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
  const auto st = s.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kStopGraceForTests));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success());
}

// Clients that connect and send nothing fill every connection the descriptor limit allows and the
// listen queue behind them; a fresh client is still answered, because the connections that have
// waited longest without a whole request are closed to make room.
TEST(HostileClient, IdleClientsAtTheDescriptorLimitMakeWayForAFreshRequest) {
  Sidecar s({.frame = kNoRpcFrame, .max_descriptors = 256});
  ASSERT_TRUE(s.healthy());
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 300; ++i) {
    UniqueFd fd = connect_loopback(s.port());
    ASSERT_TRUE(fd);
    idle.push_back(std::move(fd));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(health_within(s.port(), 1s));
  idle.erase(idle.begin(), idle.begin() + 100);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(health_within(s.port(), 1s)) << i;
  idle.clear();
  ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
  const auto st = s.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kStopGraceForTests));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success());
}

// Twenty clients follow a thread whose 5 MiB window changes on every read, and none of them reads
// a byte: each may cost the service one unsent event at most, the loop keeps answering, and the
// memory goes back once they have gone.
TEST(HostileClient, StreamClientsThatNeverReadCostAtMostOneEventEach) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory and slower parsing say nothing about the service's own holding or
  // its loop; this runs against the build without it.
  GTEST_SKIP() << "resident memory and loop latency are measured without the address sanitizer";
#endif
  tw::testing::TempDir dir;
  FakeDesktop desktop(dir / "rpc.sock");
  const std::string content(64 * 1024, 'x');
  std::atomic<int> reads{0};
  desktop.set_handler([&](const Json&) {
    const int version = ++reads;
    std::string bytes = R"({"ok":true,"result":{"id":"th-1","title":"t","messages":[)";
    for (int i = 1; i <= 80; ++i) {
      if (i > 1) bytes += ',';
      bytes += R"({"messageOrder":)" + std::to_string(i) + R"(,"role":"user","content":")";
      if (i == 80) bytes += std::to_string(version);
      bytes += content + R"("})";
    }
    bytes += "]}}";
    return FakeDesktop::Reply{FakeDesktop::Reply::Kind::frame, std::move(bytes)};
  });
  Sidecar s({.frame = Sidecar::frame(nullptr, {{"socketPath", desktop.path()}, {"secret", kSecret}})});
  ASSERT_TRUE(s.healthy());
  const auto window = http_request(s.port(), "GET", "/v1/codex/threads/th-1/messages", {{"Origin", "tidewell://localhost"}});
  ASSERT_EQ(window.status, 200);
  ASSERT_GT(window.body.size(), 5u * 1024 * 1024);
  const auto before = resident_kib(s.pid());

  std::vector<UniqueFd> clients;
  const std::string request =
      "GET /v1/codex/threads/th-1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: tidewell://localhost\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    UniqueFd fd = connect_loopback(s.port());
    ASSERT_TRUE(fd);
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    clients.push_back(std::move(fd));
  }
  std::int64_t peak = 0;
  const auto until = std::chrono::steady_clock::now() + 12s;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(health_within(s.port(), 100ms)) << reads.load() << " reads so far";
    peak = std::max(peak, resident_kib(s.pid()));
    std::this_thread::sleep_for(200ms);
  }
  // Each stream made its first read; a client that has not taken its last event costs no more.
  EXPECT_GE(reads.load(), 21);
  // One event each is the window's size for every client (less what the socket buffers took),
  // plus the one window being built at a time: its parsed detail and its event text.
  const auto one_event_each_mib = static_cast<std::int64_t>(clients.size() * window.body.size() / (1024 * 1024)) + 40;
  EXPECT_LT((peak - before) / 1024, one_event_each_mib)
      << "resident before " << before / 1024 << " MiB, peak " << peak / 1024;
  clients.clear();
  std::this_thread::sleep_for(3s);
  EXPECT_LT((resident_kib(s.pid()) - before) / 1024, 50);
  EXPECT_TRUE(health_within(s.port(), 1s));
}

TEST(SidecarStartLine, NamesTheHostAsConfigured) {
  Sidecar s({.frame = kNoRpcFrame, .env = {{"TARVIK_SIDECAR_HOST", "localhost"}}});
  ASSERT_TRUE(s.healthy());
  bool named = false;
  for (int attempt = 0; attempt < 40 && !named; ++attempt) {
    for (const auto& l : s.log_lines()) {
      named = named || (l.value("message", "") == "sidecar_starting" && l["context"]["host"] == "localhost" &&
                        l["context"]["port"] == s.port());
    }
    if (!named) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace tw::sidecar_service::testing
