#include "desktop/my_apps/detail/static_site_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "desktop/my_apps/my_apps_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace tw::my_apps {
namespace {

using tw::testing::connect_loopback;
using testing::http_get;
using testing::raw_http;

class StaticSite : public ::testing::Test {
 protected:
  void SetUp() override {
    site = dir.path() / "site";
    fs::create_directories(site / "assets");
    fs::create_directories(dir.path() / "secret");
    tw::testing::write_file(site / "index.html", "<h1>index</h1>");
    tw::testing::write_file(site / "app.js", "console.log(1)");
    tw::testing::write_file(site / "file.JS", "x");
    tw::testing::write_file(site / "assets" / "a b.css", "body{}");
    tw::testing::write_file(dir.path() / "secret" / "key.txt", "SECRET");
    tw::testing::write_file(dir.path() / "outside.html", "OUTSIDE");
    fs::create_symlink(dir.path() / "secret" / "key.txt", site / "link.txt");
    fs::create_directory_symlink(dir.path() / "secret", site / "linkdir");
  }
  StaticReply get(const std::string& request, SiteFlavor flavor = SiteFlavor::hosted) {
    return answer_static_request(request, site, flavor);
  }

  tw::testing::TempDir dir;
  fs::path site;
};

TEST_F(StaticSite, RequestsAndWhatTheyAnswer) {
  struct Row {
    std::string request;
    unsigned status;
    std::string body;  // "" : not checked
    std::string type;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  const Row rows[] = {
      {"GET / HTTP/1.1\r\n\r\n", 200, "<h1>index</h1>", html},
      {"GET /app.js?v=3 HTTP/1.1\r\n\r\n", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET /app.js#top HTTP/1.0\r\n\r\n", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET /assets/a%20b.css HTTP/1.1\r\n\r\n", 200, "body{}", "text/css; charset=utf-8"},
      {"GET /file.JS HTTP/1.1\r\n\r\n", 200, "x", "application/octet-stream"},
      {"GET /some/route HTTP/1.1\r\n\r\n", 200, "<h1>index</h1>", html},
      {"GET /missing.js HTTP/1.1\r\n\r\n", 200, "<h1>index</h1>", html},
      {"GET /app.js/x HTTP/1.1\r\n\r\n", 200, "<h1>index</h1>", html},
      {"GET /../outside.html HTTP/1.1\r\n\r\n", 403, "Forbidden", plain},
      {"GET /%2e%2e/outside.html HTTP/1.1\r\n\r\n", 403, "Forbidden", plain},
      {"GET /assets/%2E%2E/%2e%2e/secret/key.txt HTTP/1.1\r\n\r\n", 403, "Forbidden", plain},
      {"GET /..%2fsecret%2fkey.txt HTTP/1.1\r\n\r\n", 403, "Forbidden", plain},
      // Out of the folder the answer is the same whether something is there or not.
      {"GET /../nothing-here HTTP/1.1\r\n\r\n", 403, "Forbidden", plain},
      {"GET /%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\n", 403, "Forbidden", plain},
      {"GET /assets/../../nothing-here HTTP/1.1\r\n\r\n", 403, "Forbidden", plain},
      // No name holds a NUL: such a path names nothing, and never the file before the NUL.
      {"GET /index.html%00.js HTTP/1.1\r\n\r\n", 200, "<h1>index</h1>", html},
      {"GET /app.js%00.html HTTP/1.1\r\n\r\n", 200, "<h1>index</h1>", html},
      {"GET /../outside.html%00 HTTP/1.1\r\n\r\n", 200, "<h1>index</h1>", html},
      {"GET /assets/../app.js HTTP/1.1\r\n\r\n", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET /assets/ HTTP/1.1\r\n\r\n", 403, "Forbidden", plain},
      {"GET /link.txt HTTP/1.1\r\n\r\n", 403, "Forbidden", plain},
      {"GET /linkdir/key.txt HTTP/1.1\r\n\r\n", 403, "Forbidden", plain},
      {"GET /linkdir%2fkey.txt HTTP/1.1\r\n\r\n", 403, "Forbidden", plain},
      {"\r\nGET / HTTP/1.1\r\n\r\n", 400, "Bad Request", plain},
      {"POST / HTTP/1.1\r\n\r\n", 400, "Bad Request", plain},
      {"get / HTTP/1.1\r\n\r\n", 400, "Bad Request", plain},
      {"GET / FOO/1.0\r\n\r\n", 400, "Bad Request", plain},
      {"GET index.html HTTP/1.1\r\n\r\n", 400, "Bad Request", plain},
      {"GET /\r\n\r\n", 400, "Bad Request", plain},
      {"", 400, "Bad Request", plain},
  };
  for (const auto& row : rows) {
    const StaticReply r = get(row.request);
    EXPECT_EQ(r.status, row.status) << row.request;
    EXPECT_EQ(r.body, row.body) << row.request;
    EXPECT_EQ(r.content_type, row.type) << row.request;
  }
}

TEST_F(StaticSite, HeadHasTheHeadOfGetAndNoBody) {
  const std::string get_reply = format_static_response(get("GET / HTTP/1.1\r\n\r\n"), SiteFlavor::hosted);
  const std::string head_reply = format_static_response(get("HEAD / HTTP/1.1\r\n\r\n"), SiteFlavor::hosted);
  EXPECT_EQ(head_reply, get_reply.substr(0, get_reply.find("\r\n\r\n") + 4));
  EXPECT_EQ(head_reply,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 14\r\n"
            "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  const std::string built_in = format_static_response(get("HEAD / HTTP/1.1\r\n\r\n", SiteFlavor::built_in),
                                                      SiteFlavor::built_in);
  EXPECT_EQ(built_in.find("Access-Control-Allow-Origin"), std::string::npos);
}

TEST_F(StaticSite, SiteWithoutFolderOrIndex) {
  fs::remove(site / "index.html");
  EXPECT_EQ(get("GET /nothing HTTP/1.1\r\n\r\n").status, 404u);
  EXPECT_EQ(answer_static_request("GET / HTTP/1.1\r\n\r\n", dir.path() / "gone", SiteFlavor::hosted).status, 404u);
}

SiteServerOptions options_for(const fs::path& site, FileServerLimits limits = {}) {
  SiteServerOptions o;
  o.folder = site;
  o.thread_name = "test-site";
  o.limits = limits;
  return o;
}

TEST_F(StaticSite, ServerAnswersOverTheNetworkAndFreesItsPortOnStop) {
  auto server = SiteServer::start(options_for(site));
  ASSERT_OK(server);
  const std::uint16_t port = (*server)->port();
  auto reply = http_get(port, "/app.js");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "console.log(1)");
  // A request in many small pieces is still one request.
  auto pieces = raw_http(port, "GET /assets/a%20b.css HTTP/1.1\n\n");
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces->body, "body{}");
  auto second = SiteServer::start([&] {
    auto o = options_for(site);
    o.port = port;
    return o;
  }());
  EXPECT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().has_code(kBindFailed));
  ASSERT_OK((*server)->stop());
  EXPECT_FALSE(http_get(port, "/"));
  auto again = SiteServer::start([&] {
    auto o = options_for(site);
    o.port = port;
    return o;
  }());
  ASSERT_OK(again);
}

TEST_F(StaticSite, SlowClientsHoldOnlyTheirOwnConnections) {
  struct Row {
    int slow;     // clients that send the start of a request and then nothing
    int clients;  // fresh clients at the same time, each on a thread of its own
    int rounds;   // requests each fresh client makes one after the other
    // The cap sits above slow plus fresh: this is about deadlines per connection, not the cap.
    std::size_t max_connections;
    // How long each fresh client waits for its whole answer.
    std::chrono::milliseconds deadline;
  };
  const FileServerLimits defaults;
  const Row rows[] = {
      {200, 8, 10, defaults.max_connections, std::chrono::milliseconds(5000)},
      // No fresh client waits longer than the server would wait for it.
      {200, 500, 1, 1024, defaults.read_timeout},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.clients) + " fresh clients");
    FileServerLimits limits;
    limits.max_connections = row.max_connections;
    auto server = SiteServer::start(options_for(site, limits));
    ASSERT_OK(server);
    const std::uint16_t port = (*server)->port();
    std::vector<UniqueFd> slow;
    for (int i = 0; i < row.slow; ++i) {
      UniqueFd connection = connect_loopback(port);
      ASSERT_TRUE(connection);
      const int fd = connection.get();
      ASSERT_EQ(::send(fd, "GET / HT", 8, MSG_NOSIGNAL), 8);
      slow.push_back(std::move(connection));
    }
    const int deadline_ms = static_cast<int>(row.deadline.count());
    std::atomic<int> answered{0};
    std::latch go(row.clients);
    std::vector<std::thread> clients;
    clients.reserve(static_cast<std::size_t>(row.clients));
    for (int t = 0; t < row.clients; ++t) {
      clients.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < row.rounds; ++i) {
          auto r = raw_http(port, "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", deadline_ms);
          if (r && r->status == 200 && r->body == "console.log(1)") ++answered;
        }
      });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered.load(), row.clients * row.rounds);
    slow.clear();
    ASSERT_OK((*server)->stop());
  }
}

TEST_F(StaticSite, SilentClientIsDroppedAtTheReadDeadlineAndStopDoesNotWaitForIt) {
  FileServerLimits limits;
  limits.read_timeout = std::chrono::milliseconds(300);
  auto server = SiteServer::start(options_for(site, limits));
  ASSERT_OK(server);
  UniqueFd connection = connect_loopback((*server)->port());
  ASSERT_TRUE(connection);
  const int fd = connection.get();
  // Nothing is sent: the server closes without a reply once the deadline passes.
  char buf[16];
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
  connection.reset();
  UniqueFd silent = connect_loopback((*server)->port());
  ASSERT_OK((*server)->stop());
  silent.reset();
}

// What leaves the folder answers one way, whether something exists out there or not, on both sites.
TEST_F(StaticSite, EscapingPathsTellNothingOfWhatExistsOutside) {
  for (const SiteFlavor flavor : {SiteFlavor::hosted, SiteFlavor::built_in}) {
    SiteServerOptions o = options_for(site);
    o.flavor = flavor;
    auto server = SiteServer::start(o);
    ASSERT_OK(server);
    const std::uint16_t port = (*server)->port();
    const auto existing = raw_http(port, "GET /../outside.html HTTP/1.1\r\n\r\n");
    const auto missing = raw_http(port, "GET /../no-such-file.html HTTP/1.1\r\n\r\n");
    const auto deep = raw_http(port, "GET /%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\n");
    const auto deep_missing = raw_http(port, "GET /%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/no-such-file HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(existing && missing && deep && deep_missing);
    EXPECT_EQ(existing->status, 403u);
    EXPECT_EQ(existing->head + existing->body, missing->head + missing->body);
    EXPECT_EQ(deep->head + deep->body, deep_missing->head + deep_missing->body);
    EXPECT_EQ(deep->head + deep->body, existing->head + existing->body);
    ASSERT_OK((*server)->stop());
  }
}

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Clients that ask for a large file and never read hold a piece of it each, not the file.
TEST_F(StaticSite, ClientsThatDoNotReadHoldOnlyAPieceOfTheFile) {
  constexpr std::size_t kFile = 8 * 1024 * 1024;
  constexpr int kClients = 60;
  {
    std::string big(kFile, 'b');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    tw::testing::write_file(site / "big.bin", big);
  }
  FileServerLimits limits;
  limits.write_timeout = std::chrono::milliseconds(60'000);
  auto server = SiteServer::start(options_for(site, limits));
  ASSERT_OK(server);
  const std::uint16_t port = (*server)->port();
  // A whole reply read first, so that what the loop allocates once is in the baseline.
  auto whole = http_get(port, "/big.bin");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->body.size(), kFile);
  whole.reset();
  const long before = resident_bytes();
  std::vector<UniqueFd> idle;
  for (int i = 0; i < kClients; ++i) {
    UniqueFd connection = connect_loopback(port);
    ASSERT_TRUE(connection);
    const int fd = connection.get();
    // The smallest receive buffer, so the kernel takes little of the reply off the server's hands.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    idle.push_back(std::move(connection));
  }
  // Every client got the start of its reply: the server has taken up each request.
  for (const UniqueFd& connection : idle) {
    const int fd = connection.get();
    char head[16];
    ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
    EXPECT_EQ(std::string(head, 9), "HTTP/1.1 ");
  }
  const long grown = resident_bytes() - before;
  EXPECT_LT(grown, 64L * 1024 * 1024) << "resident memory grew by " << grown << " bytes";
  // The server still answers others while those clients sit there.
  auto js = http_get(port, "/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, "console.log(1)");
  idle.clear();
  ASSERT_OK((*server)->stop());
}

// At the connection cap the oldest connections that have not sent a whole request are closed for
// new ones; connections being answered are never closed for that.
TEST_F(StaticSite, AtTheCapUnfinishedRequestsMakeRoom) {
  FileServerLimits limits;
  limits.max_connections = 8;
  limits.read_timeout = std::chrono::milliseconds(60'000);
  auto server = SiteServer::start(options_for(site, limits));
  ASSERT_OK(server);
  const std::uint16_t port = (*server)->port();
  std::vector<UniqueFd> half;
  for (int i = 0; i < 40; ++i) {
    UniqueFd connection = connect_loopback(port);
    ASSERT_TRUE(connection);
    const int fd = connection.get();
    ASSERT_EQ(::send(fd, "GET / HT", 8, MSG_NOSIGNAL), 8);
    half.push_back(std::move(connection));
  }
  for (int i = 0; i < 20; ++i) {
    auto r = raw_http(port, "GET /app.js HTTP/1.1\r\n\r\n", 3000);
    ASSERT_TRUE(r) << "fresh request " << i;
    EXPECT_EQ(r->body, "console.log(1)");
  }
  // The first half-sent connections were closed by the server (end of stream or reset).
  char byte;
  timeval tv{5, 0};
  ::setsockopt(half.front().get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t got = ::recv(half.front().get(), &byte, 1, 0);
  const int why = errno;
  EXPECT_TRUE(got == 0 || (got < 0 && why != EAGAIN && why != EWOULDBLOCK)) << got << " " << why;
  half.clear();
  ASSERT_OK((*server)->stop());
}

}  // namespace
}  // namespace tw::my_apps
