// Local API figures, in one run on the product's ports:
//  - requests/s, p99 latency and refusals for GET /health at 32 connections, and for the forwarded
//    workspace read (POST /v1/task-workspace/query over 100 projects: HTTP, the private RPC socket
//    and SQLite) at 32 and at 128 connections, beside the same read sent straight to the private
//    RPC socket with the desktop's own concurrency (8 calls in flight), the reference;
//  - 20 starts of `tidewell --headless` (the real binary, a fresh data folder each) up to the
//    sidecar's first 2xx answer on /health: median and maximum.
// The application measured first runs in this process, built as `tidewell` builds it; the load
// comes from one thread per connection, each with one blocking connection, on the same machine.
//
//   local_api_bench [seconds per load run, default 5] [what: all (default), load or starts]
//
// Figures depend on what else the machine runs; a shared machine lowers them.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/framed_socket.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/private_rpc/private_rpc.hpp"
#include "desktop/shell/app.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The Host header in http_text spells out this number again, so a change of port must be made in
// both places.
constexpr int kPort = 18080;
constexpr int kProjects = 100;
constexpr int kStarts = 20;
// Becomes the thread count of the direct RPC load. Each of those threads waits for its reply
// before it sends again, so at most this many calls are open at once.
constexpr int kDesktopInFlight = 8;            // the desktop's RPC workers
constexpr double kGoalForwardedShare = 0.8;    // of the direct RPC rate
constexpr double kGoalForwardedP99Ms = 10;     // at 32 connections
constexpr double kGoalStartMedianMs = 150;

// Ends the process through std::exit, which does not unwind the stack: callers need no return
// after it, and destructors of their local objects do not run.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "local_api_bench: %s\n", what.c_str());
  std::exit(1);
}

using tw::testing::read_exact;
using tw::testing::write_all;

// Gives an empty descriptor when the connection cannot be made. HttpConnection passes that on as
// status 0, which wait_healthy relies on while nothing is listening yet.
tw::UniqueFd connect_tcp() {
  tw::UniqueFd fd = tw::testing::connect_loopback(static_cast<std::uint16_t>(kPort));
  if (!fd) return {};
  // Switches off Nagle's algorithm, so a small request is not held back for an acknowledgement, a
  // delay that would show up in the latencies.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One keep-alive HTTP/1.1 connection; answers are read by their Content-Length.
class HttpConnection {
 public:
  // A failed connect is not reported here. It surfaces at the first exchange, which finds no
  // descriptor and returns 0.
  HttpConnection() : fd_(connect_tcp()) {}
  // The status, or 0 when the exchange failed; `body` receives the answer's body.
  int exchange(const std::string& request, std::string* body = nullptr) {
    if (!fd_ || !write_all(fd_.get(), request.data(), request.size())) return 0;
    // The buffer is searched before the socket is read, and reading goes on only until the blank
    // line that ends the headers is there, however the answer was split into segments.
    for (;;) {
      const auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The match is exact in case and spacing. A hit beyond the end of the headers belongs to
        // the body and counts as no length at all, so the exchange fails; chunked answers are not
        // read.
        const auto cl = buf_.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return 0;
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
        // digits.
        const std::size_t length = std::stoul(buf_.substr(cl + 16));
        // The whole answer is the headers, 4 bytes of blank line and the body. With end at 120 and
        // a length of 30, reading goes on until 154 bytes are buffered.
        while (buf_.size() < end + 4 + length) {
          if (!fill()) return 0;
        }
        // "HTTP/1.1 " takes 9 characters, so the three digits of the status start at index 9.
        const int status = std::stoi(buf_.substr(9, 3));
        if (body != nullptr) *body = buf_.substr(end + 4, length);
        // Removes exactly this answer, so the next exchange on the connection starts at its own
        // status line.
        buf_.erase(0, end + 4 + length);
        return status;
      }
      if (!fill()) return 0;
    }
  }

 private:
  // False means the peer closed the connection (0) or the read failed (negative). Either way
  // exchange gives up with 0, even in the middle of an answer.
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  tw::UniqueFd fd_;
  std::string buf_;
};

std::string http_text(const std::string& method, const std::string& target, const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nOrigin: tidewell://localhost\r\n";
  // The length is in bytes, not characters, which matters for the UTF-8 project names. Other
  // methods send no length header, so their body must be empty.
  if (method == "POST") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// One request and one reply on a connection of its own, as the protocol has it.
bool rpc_exchange(const std::string& socket_path, const std::string& frame, std::string* reply) {
  const tw::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket.get();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is never written, so the path stays terminated.
  // A path too long for the field is cut.
  std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write_all(fd, frame.data(), frame.size());
  unsigned char head[4];
  if (ok) ok = read_exact(fd, reinterpret_cast<char*>(head), 4);
  if (ok) {
    // The reply mirrors the request: a 4-byte length, then that many bytes. The string must be
    // resized first, because read_exact writes straight into its storage.
    const std::uint32_t n = tw::framed::decode_length(head);
    reply->resize(n);
    ok = read_exact(fd, reply->data(), n);
  }
  return ok;
}

struct LoadResult {
  double rps = 0;  // answered successfully
  double p99_ms = 0;
  std::size_t failures = 0;
  std::string first_failure;
};

// The error code of an envelope or an RPC error frame, or the text's start.
std::string failure_code(const std::string& text) {
  // Parsing with exceptions off turns malformed text into a value that is not an object, which
  // falls through to the plain-text answer. The contains checks must come first, as indexing a
  // const object by a missing key is undefined.
  const auto j = tw::Json::parse(text, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("code")) {
    return j["error"]["code"].get<std::string>();
  }
  return text.substr(0, 80);
}

// `connections` threads, each sending `one()` back to back for `seconds`; `one` answers what
// failed, or nothing.
template <class MakeWorker>
LoadResult load(int connections, double seconds, MakeWorker make_worker) {
  const auto n = static_cast<std::size_t>(connections);
  // Each thread writes only the slot of its own index, so the measuring loop needs no lock. The
  // slots are merged after the joins.
  std::vector<std::vector<double>> latencies(n);
  std::vector<std::size_t> failures(n, 0);
  std::vector<std::string> first_failures(n);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // The stop time is known only once all threads exist, so it is handed over here. It must be
  // stored before `go` is set: a worker that sees `go` then also sees the stop time.
  const auto stop_at_holder = std::make_shared<std::atomic<Clock::rep>>(0);
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      // Runs on the worker's own thread and before the start signal, so opening the HTTP
      // connections stays outside the timed interval.
      auto one = make_worker();
      while (!go.load()) std::this_thread::yield();
      const Clock::time_point stop_at(Clock::duration(stop_at_holder->load()));
      auto& mine = latencies[i];
      // Room for 50000 samples up front, so that growing the vector does not disturb the loop
      // until that many are reached.
      mine.reserve(50000);
      // The time is checked only between requests. One begun just before the stop is finished and
      // still counted.
      while (Clock::now() < stop_at) {
        const auto t0 = Clock::now();
        const std::string failed = one();
        const auto t1 = Clock::now();
        if (failed.empty()) {
          mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        } else {
          if (failures[i]++ == 0) first_failures[i] = failed;
        }
      }
    });
  }
  const auto start = Clock::now();
  stop_at_holder->store((start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)))
                            .time_since_epoch()
                            .count());
  go = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, so it includes requests that ran past the stop time; the rate divides
  // by the time really used, not by `seconds`.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  LoadResult r;
  for (std::size_t i = 0; i < n; ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    r.failures += failures[i];
    // Keeps the failure of the lowest-numbered thread that had one, which need not be the earliest
    // in time.
    if (r.first_failure.empty()) r.first_failure = first_failures[i];
  }
  // Without a single success the rate and p99 stay 0, but the failures are already filled in.
  // Going on would index an empty vector.
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.rps = static_cast<double>(all.size()) / elapsed;
  // The index is rounded down: 150 samples give 148.5, so index 148, the second largest.
  r.p99_ms = all[std::min(all.size() - 1, static_cast<std::size_t>(static_cast<double>(all.size()) * 0.99))];
  return r;
}

// Opens a new connection for each try, since one that was refused or closed cannot be used again.
// The limit is checked between tries and does not interrupt a blocking read.
bool wait_healthy(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  const std::string req = http_text("GET", "/health", "");
  while (Clock::now() < deadline) {
    HttpConnection c;
    const int status = c.exchange(req);
    if (status >= 200 && status < 300) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void print_load(const char* name, const LoadResult& r) {
  std::printf("%-58s %8.0f req/s   p99 %7.3f ms   non-2xx %zu%s%s\n", name, r.rps, r.p99_ms, r.failures,
              r.failures > 0 ? " (first: " : "", r.failures > 0 ? (r.first_failure + ")").c_str() : "");
}

void measure_load(double seconds) {
  tw::testing::TempDir root;
  const fs::path home = root / "home";
  for (int i = 0; i < kProjects; ++i) fs::create_directories(home / ("ws" + std::to_string(i)));
  const tw::Environment env({{"HOME", home.string()},
                             {"XDG_DATA_HOME", (root / "data").string()},
                             {"CODEX_HOME", (root / "codex").string()},
                             {"PATH", "/usr/local/bin:/usr/bin:/bin"}});
  auto data_dir = tw::framework::default_app_data_dir(tw::context::kIdentifier, env);
  if (!data_dir) die(data_dir.error().text);
  auto backend = std::make_unique<tw::framework::HeadlessBackend>(*data_dir);
  // Taken before the backend is moved into the application, because the exit request at the end
  // still needs it.
  auto* driver = backend.get();
  driver->limit_records(4096);
  auto app = tw::shell::build_headless_application(env, std::move(backend));
  if (!app) die(app.error().text);
  int exit_code = -1;
  // run() occupies this thread until the exit request. exit_code is written there and may be read
  // only after the join.
  std::thread runner([&] { exit_code = app->run(); });
  if (!wait_healthy(30s)) die("the sidecar did not answer /health");

  {
    HttpConnection c;
    for (int i = 0; i < kProjects; ++i) {
      // The JSON is put together without escaping, so names and paths must hold no quotes or
      // backslashes.
      const std::string body = R"({"name":"项目)" + std::to_string(i) + R"(","workspacePath":")" +
                               (home / ("ws" + std::to_string(i))).string() + R"("})";
      std::string answer;
      if (c.exchange(http_text("POST", "/v1/projects", body), &answer) != 200) die("creating a project: " + answer);
    }
    std::string answer;
    if (c.exchange(http_text("POST", "/v1/task-workspace/query", "{}"), &answer) != 200) die("query: " + answer);
    // Confirms that the measured read really returns all the projects; a shorter list would make
    // every later figure describe less work.
    const auto projects = tw::Json::parse(answer)["projects"].size();
    if (projects != kProjects) die("the query answered " + std::to_string(projects) + " projects");
  }
  auto bootstrap = app->app.handle().state<tw::private_rpc::RuntimePrivateRpc>().bootstrap();
  if (!bootstrap) die(bootstrap.error().text);
  std::string rpc_frame;
  {
    tw::OrderedJson r;
    r["secret"] = bootstrap->secret;
    r["method"] = "loadWorkspaceData";
    r["requestId"] = "bench-direct";
    r["params"] = tw::OrderedJson::object();
    const std::string text = r.dump();
    const auto len = tw::framed::encode_length(static_cast<std::uint32_t>(text.size()));
    // The length bytes can contain zeros, so they are copied with an explicit size and not as a C
    // string.
    rpc_frame.assign(reinterpret_cast<const char*>(len.data()), len.size());
    rpc_frame += text;
  }
  const std::string socket_path = bootstrap->socket_path;

  const std::string health = http_text("GET", "/health", "");
  const std::string query = http_text("POST", "/v1/task-workspace/query", "{}");
  // Three layers: the outer call picks the request, the middle one runs once per thread and opens
  // its connection, the inner one sends. The request is held by reference, so `health` and `query`
  // must outlive the loads.
  auto over_http = [](const std::string& request) {
    return [&request] {
      auto c = std::make_shared<HttpConnection>();
      return [c, &request]() -> std::string {
        std::string body;
        const int status = c->exchange(request, &body);
        if (status == 200) return {};
        // A broken exchange has status 0 and yields "0 ", which is not empty and so counts as a
        // failure.
        return std::to_string(status) + " " + failure_code(body);
      };
    };
  };
  // The four loads run one after another, so they do not compete with each other for the machine.
  const LoadResult h = load(32, seconds, over_http(health));
  const LoadResult f32 = load(32, seconds, over_http(query));
  const LoadResult f128 = load(128, seconds, over_http(query));
  // Unlike the HTTP workers, each call here opens its own socket, so connecting is part of its
  // latency.
  const LoadResult d = load(kDesktopInFlight, seconds, [&] {
    return [&]() -> std::string {
      std::string reply;
      if (!rpc_exchange(socket_path, rpc_frame, &reply)) return "exchange failed";
      // A success envelope opens with its sorted first member; the forwarded clients look at no
      // more than the status either, so neither side pays for reading the answer.
      if (reply.starts_with(R"({"ok":true,)")) return {};
      return failure_code(reply);
    };
  });

  std::printf("\n%.0f s per run, %d projects (internal origin, no token check); req/s counts successful answers,\n"
              "p99 is over them\n", seconds, kProjects);
  print_load("GET /health, 32 connections", h);
  print_load("POST /v1/task-workspace/query (forwarded), 32 connections", f32);
  print_load("POST /v1/task-workspace/query (forwarded), 128 connections", f128);
  print_load("loadWorkspaceData straight to the RPC socket, 8 in flight", d);
  if (d.rps > 0) {
    std::printf("forwarded / direct RPC: %.2f at 32 connections, %.2f at 128\n", f32.rps / d.rps, f128.rps / d.rps);
  }
  const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  std::printf("goal forwarded refuses nothing (0 non-2xx): %s at 32, %s at 128\n", verdict(f32.failures == 0),
              verdict(f128.failures == 0));
  std::printf("goal forwarded >= %.1f x direct RPC: %s at 32, %s at 128\n", kGoalForwardedShare,
              verdict(f32.rps >= kGoalForwardedShare * d.rps), verdict(f128.rps >= kGoalForwardedShare * d.rps));
  std::printf("goal forwarded p99 <= %.0f ms at 32 connections: %s\n", kGoalForwardedP99Ms,
              verdict(f32.p99_ms <= kGoalForwardedP99Ms));

  // Must come before the join, which waits for run() to return.
  driver->request_exit(0);
  runner.join();
  if (exit_code != 0) std::fprintf(stderr, "the application ended with %d\n", exit_code);
}

void measure_starts(const fs::path& tidewell) {
  std::vector<double> ms;
  for (int i = 0; i < kStarts; ++i) {
    tw::testing::TempDir data;
    tw::process::SpawnOptions o;
    o.program = tidewell.string();
    o.args = {"--headless"};
    o.env_set = {{"XDG_DATA_HOME", data.path().string()}};
    o.out = tw::process::Stdio::null;
    o.err = tw::process::Stdio::null;
    // Taken before the spawn, so creating the process counts as part of the start.
    const auto t0 = Clock::now();
    auto child = tw::process::spawn(o);
    if (!child) die("starting tidewell: " + child.error().text);
    const bool up = wait_healthy(30s);
    const auto t1 = Clock::now();
    if (!up) die("tidewell's sidecar did not answer within 30 s");
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    child->signal(SIGTERM);
    // The process must be gone before the next round. One still holding the port could answer the
    // next health check and make that start look far too quick.
    if (!child->wait_for(10s)) {
      child->signal(SIGKILL);
      (void)child->wait();
    }
  }
  std::sort(ms.begin(), ms.end());
  // Averages the two middle values, indexes 9 and 10 of 20, which is right only while kStarts is
  // even.
  const double median = (ms[kStarts / 2 - 1] + ms[kStarts / 2]) / 2;
  std::printf("\n%d starts of tidewell --headless to the first 2xx on /health: median %.1f ms, max %.1f ms\n", kStarts,
              median, ms.back());
  std::printf("goal median <= %.0f ms: %s\n", kGoalStartMedianMs, median <= kGoalStartMedianMs ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // atof gives 0 for text that is not a number, so `local_api_bench load` ends in the usage
  // message: the seconds must come first.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::string what = argc > 2 ? argv[2] : "all";
  if (seconds <= 0 || (what != "all" && what != "load" && what != "starts")) {
    die("usage: local_api_bench [seconds per load run] [all|load|starts]");
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) die("cannot find this program's folder");
  const fs::path tidewell = self.parent_path() / "tidewell";
  if (!fs::exists(tidewell) || !fs::exists(self.parent_path() / "tidewell-ai-sidecar")) {
    die("tidewell and tidewell-ai-sidecar must be built beside this program");
  }
  // Tests of every build tree use the same ports; they and this take turns.
  tw::testing::ProductPortsLock ports;
  // Each part is skipped only when the other one is named, so "all" runs both. The load run has
  // joined its application before the starts need the same port.
  if (what != "starts") measure_load(seconds);
  if (what != "load") measure_starts(tidewell);
  return 0;
}
