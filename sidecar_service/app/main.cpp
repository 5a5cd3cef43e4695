#include "sidecar_service/app/main.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "sidecar_service/app/logging_config.hpp"
#include "sidecar_service/app/private_bridge.hpp"
#include "sidecar_service/app/service.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar {

namespace {

struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { wipe(s); }
};

int start_failed(std::string_view error_type) {
  log_event(LogLevel::error, "tarvik.sidecar", "sidecar_start_failed", OrderedJson{{"errorType", std::string(error_type)}});
  return 1;
}

std::optional<std::int64_t> decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 12) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace

Result<std::string> read_bootstrap_frame(int fd, double deadline_seconds) {
  if (::fcntl(fd, F_GETFL) < 0) return fail("sidecar stdin bootstrap 管道不可用");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                               std::chrono::duration<double>(deadline_seconds));
  std::string held;
  held.reserve(kBootstrapReadChunk);
  auto failed = [&](const char* text) {
    wipe(held);
    return fail(text);
  };
  for (;;) {
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) return failed("sidecar stdin bootstrap 读取超时");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 1)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failed("sidecar stdin bootstrap 管道读取失败");
    }
    if (ready == 0) return failed("sidecar stdin bootstrap 读取超时");
    const std::size_t room = std::min<std::size_t>(kBootstrapReadChunk, kBootstrapMaxBytes + 1 - held.size());
    const std::size_t old = held.size();
    held.resize(old + room);
    const ssize_t n = ::read(fd, held.data() + old, room);
    if (n < 0) {
      held.resize(old);
      if (errno == EINTR || errno == EAGAIN) continue;
      return failed("sidecar stdin bootstrap 管道读取失败");
    }
    held.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (held.size() > kBootstrapMaxBytes) return failed("sidecar stdin bootstrap 超过 1 MiB 限制");
  }
  return held;
}

Result<std::pair<Json, Json>> read_sidecar_bootstrap(int fd, double deadline_seconds) {
  auto frame = read_bootstrap_frame(fd, deadline_seconds);
  if (!frame) return fail(frame.error());
  std::string bytes = std::move(*frame);
  WipeOnExit guard{bytes};
  if (bytes.empty()) return fail("sidecar stdin bootstrap 不能为空");
  if (bytes.size() > kBootstrapMaxBytes) return fail("sidecar stdin bootstrap 超过 1 MiB 限制");
  if (bytes.back() != '\n' || bytes.find('\n') != bytes.size() - 1) {
    return fail("sidecar stdin bootstrap 必须以单个换行结束");
  }
  auto parsed = parse_json_bounded(std::string_view(bytes).substr(0, bytes.size() - 1));
  if (!parsed) return fail("sidecar stdin bootstrap 必须是 UTF-8 JSON 对象");
  if (!parsed->is_object() || parsed->size() != 2 || !parsed->contains("modelCatalog") || !parsed->contains("privateRpc")) {
    return fail("sidecar stdin bootstrap 字段结构无效");
  }
  return std::pair<Json, Json>(std::move((*parsed)["modelCatalog"]), std::move((*parsed)["privateRpc"]));
}

Result<std::string> sidecar_host(const EnvLookup& env) {
  const auto raw = env("TARVIK_SIDECAR_HOST");
  if (!raw) return std::string("127.0.0.1");
  const std::string host(trim_text(*raw));
  if (host == "localhost") return std::string("127.0.0.1");
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return host;
    return fail("TARVIK_SIDECAR_HOST 必须是回环地址");
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return host;
  return fail("TARVIK_SIDECAR_HOST 必须是回环地址");
}

Result<std::uint16_t> sidecar_port(const EnvLookup& env, const char* name, const char* fallback) {
  const auto raw = env(name);
  const std::string text(trim_text(raw ? *raw : std::string(fallback)));
  const auto v = decimal(text);
  if (!v) return fail(std::string(name) + " 必须是有效端口");
  if (*v < 1024 || *v > 65535) return fail(std::string(name) + " 必须是 1024 到 65535");
  return static_cast<std::uint16_t>(*v);
}

int run() {
  std::signal(SIGPIPE, SIG_IGN);
  ::unsetenv("TARVIK_MODEL_CATALOG_JSON");

  auto boot = read_sidecar_bootstrap(STDIN_FILENO);
  if (!boot) return start_failed("bootstrap_invalid");
  set_model_catalog_bootstrap(std::move(boot->first));
  set_private_rpc_bootstrap(std::move(boot->second));

  const EnvLookup env = process_environment();
  auto settings = load_settings(env);
  if (!settings) return start_failed("settings_invalid");
  const std::shared_ptr<const Settings> s = *settings;
  if (!configure_logging({s->log_file, s->log_max_bytes, s->log_backup_count})) return start_failed("logging_config_failed");

  auto host = sidecar_host(env);
  if (!host) return start_failed("host_invalid");
  auto port = sidecar_port(env, "TARVIK_SIDECAR_PORT", "18080");
  if (!port) return start_failed("port_invalid");
  std::optional<std::uint16_t> relay;
  if (env("TARVIK_SIDECAR_RELAY_PORT")) {
    auto r = sidecar_port(env, "TARVIK_SIDECAR_RELAY_PORT", "");
    if (!r) return start_failed("relay_port_invalid");
    relay = *r;
  }

  log_event(LogLevel::info, "tarvik.sidecar", "sidecar_starting", OrderedJson{{"host", *host}, {"port", *port}});
  ListenAddress address;
  boost::system::error_code ec;
  address.host = boost::asio::ip::make_address(*host, ec);
  if (ec) return start_failed("host_invalid");
  address.port = *port;
  address.relay_port = relay;

  try {
    boost::asio::io_context io(1);
    const Status served = serve(io, address, s);
    if (!served) return start_failed(served.error().text);
  } catch (const std::exception&) {
    return start_failed("server_failed");
  }
  log_event(LogLevel::info, "tarvik.sidecar", "sidecar_stopped", OrderedJson{{"exitCode", 0}});
  flush_log();
  return 0;
}

}  // namespace tw::sidecar
