#include "sidecar_service/app/main.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "common/decimal.hpp"
#include "sidecar_service/app/logging_config.hpp"
#include "sidecar_service/app/private_bridge.hpp"
#include "sidecar_service/app/service.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {

namespace {

struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { wipe(s); }
};

int start_failed(std::string_view error_type) {
  log_event(LogLevel::error, "tarvik.sidecar", "sidecar_start_failed", OrderedJson{{"errorType", std::string(error_type)}});
  return 1;
}

}  // namespace

Result<std::string> read_bootstrap_frame(int fd, double deadline_seconds, const Clock& clock) {
  if (::fcntl(fd, F_GETFL) < 0) return fail("sidecar stdin bootstrap 管道不可用");
  const auto deadline =
      clock.now() + std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(deadline_seconds));
  std::string held;
  held.reserve(kBootstrapReadChunk);
  auto failed = [&](const char* text) {
    wipe(held);
    return fail(text);
  };
  for (;;) {
    const auto remaining = deadline - clock.now();
    if (remaining <= Clock::Duration::zero()) return failed("sidecar stdin bootstrap 读取超时");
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

Result<SidecarBootstrap> read_sidecar_bootstrap(int fd, double deadline_seconds, const Clock& clock) {
  auto frame = read_bootstrap_frame(fd, deadline_seconds, clock);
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
  return SidecarBootstrap{std::move((*parsed)["modelCatalog"]), std::move((*parsed)["privateRpc"])};
}

Result<ListenHost> sidecar_host(const EnvLookup& env) {
  const auto raw = env("TARVIK_SIDECAR_HOST");
  if (!raw) return ListenHost{"127.0.0.1", "127.0.0.1"};
  const std::string host(tw::text::trim(*raw));
  if (host == "localhost") return ListenHost{host, "127.0.0.1"};
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return ListenHost{host, host};
    return fail("TARVIK_SIDECAR_HOST 必须是回环地址");
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return ListenHost{host, host};
  return fail("TARVIK_SIDECAR_HOST 必须是回环地址");
}

Result<std::uint16_t> sidecar_port(const EnvLookup& env, const char* name, const char* fallback) {
  const auto raw = env(name);
  const std::string text(tw::text::trim(raw ? *raw : std::string(fallback)));
  const auto v = decimal::parse_integer(text);
  if (!v) return fail(std::string(name) + " 必须是有效端口");
  if (*v < 1024 || *v > 65535) return fail(std::string(name) + " 必须是 1024 到 65535");
  return static_cast<std::uint16_t>(*v);
}

int run() {
  std::signal(SIGPIPE, SIG_IGN);
  ::unsetenv("TARVIK_MODEL_CATALOG_JSON");
  const EnvLookup env = snapshot_environment();

  auto boot = read_sidecar_bootstrap(STDIN_FILENO);
  if (!boot) return start_failed("bootstrap_invalid");
  ServiceConfig config;
  config.private_rpc = std::move(boot->private_rpc);
  {
    auto settings = build_settings(env, boot->model_catalog);
    boot->model_catalog = nullptr;
    if (!settings) return start_failed("settings_invalid");
    config.settings = std::make_shared<const Settings>(std::move(*settings));
  }
  const Settings& s = *config.settings;
  const auto home = env("HOME");
  config.log = {s.log_file, s.log_max_bytes, s.log_backup_count, home.value_or(std::string())};
  if (!configure_logging(config.log)) return start_failed("logging_config_failed");

  auto host = sidecar_host(env);
  if (!host) return start_failed("host_invalid");
  auto port = sidecar_port(env, "TARVIK_SIDECAR_PORT", "18080");
  if (!port) return start_failed("port_invalid");
  if (env("TARVIK_SIDECAR_RELAY_PORT")) {
    auto r = sidecar_port(env, "TARVIK_SIDECAR_RELAY_PORT", "");
    if (!r) return start_failed("relay_port_invalid");
    config.listen.relay_port = *r;
  }

  log_event(LogLevel::info, "tarvik.sidecar", "sidecar_starting", OrderedJson{{"host", host->name}, {"port", *port}});
  boost::system::error_code ec;
  config.listen.host = boost::asio::ip::make_address(host->bind, ec);
  if (ec) return start_failed("host_invalid");
  config.listen.port = *port;

  try {
    const auto served = serve(std::move(config));
    if (!served) return start_failed(start_failure_name(served.error()));
  } catch (const std::exception&) {
    return start_failed("server_failed");
  }
  log_event(LogLevel::info, "tarvik.sidecar", "sidecar_stopped", OrderedJson{{"exitCode", 0}});
  flush_log();
  return 0;
}

}  // namespace tw::sidecar_service
