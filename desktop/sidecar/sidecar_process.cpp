/*
 * Starts, watches and stops one sidecar child process, and frees its fixed port from a leftover
 * sidecar beforehand. RuntimeSidecar::start finds the executable, prepares folders and log, spawns
 * the child in its own process group, sends it one JSON frame over stdin and waits for a healthy
 * answer. On success the child moves into state_, whose lock guards it from then on; a failure
 * after the spawn tears it down again. A separately locked record, serving_, lets
 * running_child_pid answer without waiting for state_. Stopping a group means SIGTERM, a wait,
 * then SIGKILL.
 */
#include "desktop/sidecar/detail/sidecar_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

#ifndef TIDEWELL_SIDECAR_DEV_FALLBACK
// A build can define its own path here. find_sidecar_executable tries it after the place beside
// the program, and skips it when empty.
#define TIDEWELL_SIDECAR_DEV_FALLBACK ""
#endif

namespace tw::sidecar {

namespace {

std::string port_text(std::uint16_t port) { return std::to_string(port); }

// The setting has to be a numeric IPv4 address, since inet_pton resolves no names: "localhost"
// gives nullopt, which tcp_connects takes as no connection and ensure_port_available reports as
// EINVAL.
std::optional<sockaddr_in> loopback_address(const SidecarSettings& settings) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(settings.port);
  if (::inet_pton(AF_INET, settings.loopback.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  return addr;
}

// A cheap probe before an HTTP client is built: most polls of a starting sidecar end here.
bool tcp_connects(const SidecarSettings& settings, std::chrono::milliseconds timeout) {
  auto addr = loopback_address(settings);
  if (!addr) return false;
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  const int fd = socket.get();
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
  // A connect still under way ends with the socket becoming writable, whether it succeeded or
  // failed, so SO_ERROR has to tell the two apart. A poll that times out leaves ok false.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  return ok;
}

// Overwrites string values in place at every depth, because freeing a Json value does not clear
// its memory. Object keys and numbers stay as they are.
void wipe_json_strings(Json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_json_strings(item);
  }
}

// ESRCH: already gone, which is what the signal was for.
std::optional<std::string> send_signal(pid_t target, int sig) {
  if (::kill(target, sig) == 0 || errno == ESRCH) return std::nullopt;
  return process::errno_text(errno);
}

bool is_own_sidecar_executable(const std::optional<std::string>& exe, const fs::path& executable) {
  // A process whose executable could not be read counts as foreign and is not signalled.
  if (!exe) return false;
  // A binary replaced on disk since that process started still names our path.
  return *exe == executable.string() || *exe == executable.string() + " (deleted)";
}

// Stops one holder of the port if both its command line and its executable show it to be our
// sidecar. A process that fails either test is skipped with success, and the bind test in
// free_port_of_leftover_sidecar then reports the port as taken. For pid 812 in group 800 the
// signal goes to -800, the whole group; if 800 is our own group, it goes to 812 alone.
Status stop_leftover_sidecar(const SidecarSettings& settings, const fs::path& executable, pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return {};
  platform::ProgramRequest ps;
  ps.program = settings.ps_program;
  ps.args = {"-p", std::to_string(pid), "-o", "command="};
  ps.time_limit = settings.program_time_limit;
  auto listed = settings.programs->run(ps);
  if (!listed) return fail("读取 sidecar 进程命令失败：" + listed.error().text);
  // ps exits non-zero when it finds no such pid: the holder has ended since it was listed.
  if (!listed->status.success()) return {};
  if (text::sanitize_utf8(listed->out).find(executable.string()) == std::string::npos) return {};
  // The command line is only what the process claims; its executable is what it is. Anything
  // that is not our own sidecar binary is left alone.
  auto stat = settings.processes->stat(pid);
  if (!stat || !is_own_sidecar_executable(stat->exe, executable)) return {};

  // Its whole group, unless that group is ours.
  const pid_t target = stat->pgid > 1 && stat->pgid != ::getpgrp() ? -stat->pgid : pid;
  const Clock& clock = *settings.clock;
  // The port is what start needs, so both waits below test whether it can be bound, not whether
  // the process has ended.
  const auto port_free = [&] { return ensure_port_available(settings).has_value(); };
  if (auto err = send_signal(target, SIGTERM)) return fail("停止 sidecar 残留进程失败：" + *err);
  if (poll_until(clock, clock.now() + settings.leftover_grace, settings.leftover_poll, port_free) == PollOutcome::done) {
    return {};
  }
  if (auto err = send_signal(target, SIGKILL)) return fail("强制停止 sidecar 残留进程失败：" + *err);
  if (poll_until(clock, clock.now() + settings.leftover_grace, settings.leftover_poll, port_free) == PollOutcome::done) {
    return {};
  }
  return fail("sidecar 残留进程已发送停止信号，但固定端口 " + port_text(settings.port) + " 仍被占用");
}

// Ends a child whose start failed and returns the start error extended by the outcome of the
// cleanup and both log paths. The group goes first and the log threads are joined after it,
// because they read the child's pipes and see the end of their input once no process holds the
// writing ends.
Error cleanup_start_failure(const Error& start_error, process::Child& child, pid_t process_group,
                            std::vector<DrainThread>& drains, const SidecarPaths& paths,
                            const SidecarSettings& settings) {
  std::string note;
  if (auto stopped = terminate_sidecar_process_group(child, process_group, settings); !stopped) {
    note = "sidecar 进程组清理失败：" + stopped.error().text;
    // Left running: they own nothing but their pipe and a copy of the path.
    for (auto& d : drains) {
      if (d.thread.joinable()) d.thread.detach();
    }
    drains.clear();
  } else if (auto joined = join_process_log_threads(drains); !joined) {
    note = "sidecar 进程组已回收，但兜底日志线程回收失败：" + joined.error().text;
  } else {
    note = "sidecar 进程组已回收，兜底日志已落盘";
  }
  return wrapped_error(start_error, start_error.text + "；" + note + "；业务日志：" + paths.log_file.string() +
                                        "；启动兜底日志：" + paths.process_log.string());
}

// Last cleanup for a child that nobody will manage any longer; errors have no one to go to and are
// dropped. The log threads are joined only if the group is gone.
void drop_managed(ManagedSidecarProcess& managed, const SidecarSettings& settings) {
  if (terminate_sidecar_process_group(managed.child, managed.process_group, settings)) {
    (void)join_process_log_threads(managed.drains);
  }
  // Does nothing after a complete join. Otherwise it detaches what is left, so that clearing the
  // vector does not destroy a joinable thread.
  for (auto& d : managed.drains) {
    if (d.thread.joinable()) d.thread.detach();
  }
  managed.drains.clear();
}

}  // namespace

// Clearing a string only sets its length to zero and leaves the bytes in memory. OPENSSL_cleanse
// overwrites them first, in a way the optimiser does not remove as a dead store.
void wipe(std::string& secret_bytes) {
  if (!secret_bytes.empty()) OPENSSL_cleanse(secret_bytes.data(), secret_bytes.size());
  secret_bytes.clear();
}

SidecarSettings product_sidecar_settings() {
  SidecarSettings s;
  s.development_fallback = TIDEWELL_SIDECAR_DEV_FALLBACK;
  s.programs = platform::make_program_runner(platform::ProgramPaths{});
  s.processes = platform::make_proc_process_info();
  // Without a runnable lsof the setting becomes empty, and port_holder_pids then reads the proc
  // tables instead.
  if (::access(s.lsof_program->c_str(), X_OK) != 0) s.lsof_program.reset();
  return s;
}

// Computes names only; start creates the two folders and prepares the process log.
SidecarPaths sidecar_paths(const fs::path& app_data_dir) {
  SidecarPaths p;
  const fs::path root = app_data_dir / "sidecar";
  p.data_dir = root / "data";
  p.logs_dir = root / "logs";
  p.access_token_db = p.data_dir / "access-tokens.sqlite3";
  p.quota_db = p.data_dir / "quota.sqlite3";
  p.log_file = p.logs_dir / "tarvik-sidecar.log";
  p.process_log = p.logs_dir / "tarvik-sidecar-process.log";
  return p;
}

// The file paths are made absolute so that they mean the same to the child whatever its working
// directory is. The relay port variable is absent unless the setting has a value.
std::map<std::string, std::string> sidecar_environment(const SidecarSettings& settings, const SidecarPaths& paths) {
  std::map<std::string, std::string> env{
      {"TARVIK_SIDECAR_HOST", settings.loopback},
      {"TARVIK_SIDECAR_PORT", port_text(settings.port)},
      {"TARVIK_ACCESS_TOKEN_DATABASE_FILE", fs::absolute(paths.access_token_db).string()},
      {"TARVIK_QUOTA_DATABASE_FILE", fs::absolute(paths.quota_db).string()},
      {"TARVIK_LOG_FILE", fs::absolute(paths.log_file).string()},
  };
  if (settings.relay_port) env["TARVIK_SIDECAR_RELAY_PORT"] = port_text(*settings.relay_port);
  return env;
}

// Looks beside the running program, or in the configured folder, before trying the development
// fallback.
Result<fs::path> find_sidecar_executable(const SidecarSettings& settings) {
  fs::path dir;
  if (settings.executable_dir) {
    dir = *settings.executable_dir;
  } else {
    std::error_code ec;
    // The link names the running program itself, so the search does not depend on the working
    // directory or on how the program was called.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("读取当前可执行文件路径失败：" + ec.message());
    dir = self.parent_path();
  }
  std::error_code ec;
  const fs::path beside = dir / settings.executable_name;
  // Links are resolved because is_own_sidecar_executable later compares this very text with the
  // executable reported for a running process.
  if (fs::is_regular_file(beside, ec)) return fs::weakly_canonical(beside, ec);
  const fs::path& fallback = settings.development_fallback;
  if (!fallback.empty() && fs::is_regular_file(fallback, ec)) return fs::weakly_canonical(fallback, ec);
  return fail("未找到 sidecar 可执行文件 " + beside.string() + "，开发回退路径 " + fallback.string() +
              " 也不存在；请先执行 npm run build:sidecar");
}

// Builds the single line the sidecar reads from its stdin: the parsed catalog and the private RPC
// secret with its socket path. The result contains the secret, so the caller has to wipe it after
// use, as start does on each of its paths.
Result<std::string> build_model_catalog_bootstrap(std::string_view catalog_json, const PrivateRpcBootstrap& rpc) {
  auto catalog = parse_json(catalog_json);
  if (!catalog) return fail("解析 sidecar 模型注册表失败：" + catalog.error().text);
  Json frame = Json::object();
  frame["modelCatalog"] = std::move(*catalog);
  frame["privateRpc"] = Json{{"secret", rpc.secret}, {"socketPath", rpc.socket_path}};
  std::string bytes;
  try {
    // Invalid UTF-8 inside a string is replaced rather than thrown on, so one bad byte in the
    // catalog does not prevent a start.
    bytes = frame.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    wipe_json_strings(frame);
    return fail(std::string("序列化 sidecar stdin bootstrap 失败：") + e.what());
  }
  // The Json tree holds its own copy of the secret, which is overwritten as soon as the serialised
  // text exists.
  wipe_json_strings(frame);
  // The comparison leaves room for the newline: a text one byte short of kBootstrapMaxBytes passes
  // and reaches exactly that limit with it.
  if (bytes.size() >= kBootstrapMaxBytes) {
    wipe(bytes);
    return fail("sidecar stdin bootstrap 超过 1 MiB 限制");
  }
  bytes.push_back('\n');
  return bytes;
}

// Takes ownership of the descriptor and closes it on success and on failure alike. SIGPIPE is
// ignored first, so a sidecar that has already exited shows up as an EPIPE error here instead of
// ending the desktop.
Status write_and_close_bootstrap(UniqueFd fd, std::string_view frame) {
  process::ignore_sigpipe();
  int err = 0;
  while (!frame.empty()) {
    const ssize_t n = ::write(fd.get(), frame.data(), frame.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes makes no progress, so it is turned into EIO rather than repeated
    // forever.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    // A pipe may accept part of the frame; the loop goes on with the rest.
    frame.remove_prefix(static_cast<std::size_t>(n));
  }
  // The sidecar reads until the end of its input: closing is what completes the frame.
  fd.reset();
  if (err != 0) return fail("写入 sidecar 一次性模型 bootstrap 失败：" + process::errno_text(err));
  return {};
}

// Tests the port by taking it for a moment. Listening is part of the test because with
// SO_REUSEADDR two sockets can both be bound to a port as long as neither of them listens.
Status ensure_port_available(const SidecarSettings& settings) {
  auto addr = loopback_address(settings);
  if (!addr) return fail(process::errno_text(EINVAL));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(process::errno_text(errno));
  // As the sidecar binds: connections of an earlier run waiting out TIME_WAIT do not hold the port.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int err = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd.get(), 1) != 0) {
    // Saved before the descriptor is closed, since closing may change errno.
    err = errno;
  }
  fd.reset();
  if (err != 0) return fail(process::errno_text(err));
  return {};
}

Result<std::vector<pid_t>> parse_port_holder_pids(std::string_view output) {
  std::vector<pid_t> pids;
  std::size_t index = 0;
  while (index < output.size()) {
    std::size_t end = output.find('\n', index);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(index, end - index);
    index = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) return fail("第 " + std::to_string(pids.size() + 1) + " 行为空");
    std::string_view digits = line;
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || negative) digits.remove_prefix(1);
    std::int64_t value = 0;
    const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!all_digits) return fail("第 " + std::to_string(pids.size() + 1) + " 行不是十进制整数");
    // Counts digits without leading zeros but keeps at least one: "0042" has 2 and "000" has 1.
    const std::size_t significant = digits.size() - std::min(digits.size() - 1, digits.find_first_not_of('0'));
    // Twelve digits fit easily into 64 bits, so the conversion cannot overflow, and the check
    // below then applies the 32-bit range. Longer numbers are out of range without being
    // converted.
    if (significant <= 12) {
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (negative) value = -value;
    }
    if (significant > 12 || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      return fail("第 " + std::to_string(pids.size() + 1) + " 行超出 32 位有符号整数范围");
    }
    pids.push_back(static_cast<pid_t>(value));
  }
  return pids;
}

namespace {

// The links ("socket:[inode]") by which descriptors name the TCP sockets (IPv4 or IPv6) listening
// on the port.
Result<std::set<std::string>> listening_socket_links(const fs::path& proc_root, std::uint16_t port) {
  std::set<std::string> sockets;
  bool any_table = false;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(proc_root / table);
    if (!in) continue;  // a kernel without IPv6 has no second table
    any_table = true;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // A line with fewer than these ten fields is skipped, not treated as an error.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      constexpr std::string_view kListen = "0A";
      const auto colon = local.rfind(':');
      // An inode of 0 belongs to no descriptor that could be looked up.
      if (state != kListen || colon == std::string::npos || inode == "0") continue;
      unsigned local_port = 0;
      const char* first = local.data() + colon + 1;
      const char* last = local.data() + local.size();
      // Ports are hexadecimal in these tables: "0100007F:1F90" has the port text 1F90, which is
      // 8080. The address part is not compared, so a listener on any local address counts.
      const auto [end, ec] = std::from_chars(first, last, local_port, 16);
      if (ec != std::errc() || end != last || local_port != port) continue;
      sockets.insert("socket:[" + inode + "]");
    }
  }
  // One readable table is enough. An empty set therefore means that nobody listens, while this
  // error means that nothing could be learned.
  if (!any_table) return fail("无法读取 " + (proc_root / "net/tcp").string());
  return sockets;
}

}  // namespace

// Finds the holders without lsof by matching the sockets that listen on the port against the
// descriptor links of each process. The pids come back sorted, each once, however many of the
// sockets a process holds.
Result<std::vector<pid_t>> proc_port_holder_pids(const fs::path& proc_root, std::uint16_t port) {
  // The inodes of the listening sockets, as the descriptors' links name them.
  auto listening = listening_socket_links(proc_root, port);
  if (!listening) return fail(listening.error());
  const std::set<std::string>& sockets = *listening;
  std::vector<pid_t> pids;
  if (sockets.empty()) return pids;
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [stop, bad] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Entries such as "self" or "net" are not entirely numeric and are no process folders.
    if (bad != std::errc() || stop != name.data() + name.size() || pid <= 0) continue;
    std::error_code fd_ec;
    // A process whose descriptors cannot be listed, because it has ended or belongs to another
    // user, is passed over and does not fail the search.
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(fd->path(), link_ec);
      if (!link_ec && sockets.contains(target.string())) {
        pids.push_back(pid);
        break;
      }
    }
  }
  if (ec) return fail("无法列出 " + proc_root.string() + "：" + ec.message());
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Tells whether pid holds every socket listening on the port, not just one of them. No listener,
// an invalid pid or an unreadable descriptor folder gives false; only unreadable socket tables
// give an error.
Result<bool> port_listener_is(const fs::path& proc_root, std::uint16_t port, pid_t pid) {
  auto sockets = listening_socket_links(proc_root, port);
  if (!sockets) return fail(sockets.error());
  if (sockets->empty() || pid <= 0) return false;
  std::set<std::string> held;
  std::error_code ec;
  for (fs::directory_iterator fd(proc_root / std::to_string(pid) / "fd", ec), end; !ec && fd != end; fd.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(fd->path(), link_ec);
    if (!link_ec && sockets->contains(target.string())) held.insert(target.string());
  }
  if (ec) return false;
  // With an IPv4 and an IPv6 listener on the port, a process holding just one of them has 1 of 2
  // and is refused. Since held is a set, two descriptors of the same socket count once.
  return held.size() == sockets->size();
}

namespace {

// Lists the processes listening on the port, through lsof where the settings name it and through
// proc otherwise. Both ways give an empty list when there is no listener.
Result<std::vector<pid_t>> port_holder_pids(const SidecarSettings& settings) {
  if (!settings.lsof_program) {
    auto pids = proc_port_holder_pids(settings.proc_root, settings.port);
    if (!pids) return fail("检查 sidecar 端口占用失败：" + pids.error().text);
    return pids;
  }
  platform::ProgramRequest lsof;
  lsof.program = *settings.lsof_program;
  lsof.args = {"-nP", "-tiTCP:" + port_text(settings.port), "-sTCP:LISTEN"};
  lsof.time_limit = settings.program_time_limit;
  auto listed = settings.programs->run(lsof);
  if (!listed) return fail("检查 sidecar 端口占用失败：" + listed.error().text);
  // lsof exits non-zero when nothing listens.
  if (!listed->status.success()) return std::vector<pid_t>{};
  auto pids = parse_port_holder_pids(text::sanitize_utf8(listed->out));
  if (!pids) return fail("解析 sidecar 端口占用 PID 失败：" + pids.error().text);
  return pids;
}

}  // namespace

Status free_port_of_leftover_sidecar(const SidecarSettings& settings, const fs::path& executable) {
  auto pids = port_holder_pids(settings);
  if (!pids) return fail(pids.error());
  // Foreign holders pass through this loop untouched; the bind test after it is what turns them
  // into an error.
  for (const pid_t pid : *pids) {
    if (auto r = stop_leftover_sidecar(settings, executable, pid); !r) return r;
  }
  if (auto free = ensure_port_available(settings); !free) {
    return fail("sidecar 固定端口 " + port_text(settings.port) + " 已被占用：" + free.error().text +
                "。应用不会终止占用进程，也不会改用其它端口");
  }
  return {};
}

// The body must equal this object exactly. Another name, "ok": false or one additional member all
// fail, so some other server on the port is not taken for the sidecar.
bool is_sidecar_health_answer(std::string_view body) {
  auto parsed = parse_json(body);
  return parsed && *parsed == Json{{"name", "tidewell-ai-api"}, {"ok", true}};
}

// Polls until the child answers /health properly, exits, or the deadline passes. An exit is looked
// for in each round, so a sidecar that crashes at once is reported with its exit status instead of
// as a timeout.
Status wait_until_healthy(process::Child& child, const SidecarSettings& settings) {
  const Clock& clock = *settings.clock;
  const auto started = clock.now();
  const auto deadline = started + settings.health_deadline;
  const auto exited = [](const process::ExitStatus& st) {
    return fail("sidecar 在健康检查通过前已退出（" + describe_exit(st) + "）");
  };
  while (clock.now() < deadline) {
    if (auto st = child.try_wait()) return exited(*st);
    if (!tcp_connects(settings, settings.health_connect_timeout)) {
      // Shortly after the start the shorter of the two pauses applies, so a quick sidecar is
      // noticed early; once the start window is over, the normal pause does.
      const bool starting = clock.now() - started < settings.health_start_window;
      clock.sleep_for(starting ? std::min(settings.health_start_pause, settings.health_pause) : settings.health_pause);
      continue;
    }
    http::Request request;
    request.host = settings.loopback;
    request.port = settings.port;
    request.target = "/health";
    http::Options options;
    options.connect_timeout = settings.health_http_timeout;
    options.total_timeout = settings.health_http_timeout;
    auto answer = http::fetch(request, options);
    // Any 2xx status will do, but the body must have arrived completely, and an answer that comes
    // in after the deadline is not accepted.
    if (answer && answer->status / 100 == 2 && answer->body_state == http::BodyState::complete &&
        is_sidecar_health_answer(answer->body) && clock.now() < deadline) {
      // Only an answer given while our own child runs is its answer.
      if (auto st = child.try_wait()) return exited(*st);
      return {};
    }
    clock.sleep_for(settings.health_pause);
  }
  return fail("等待 sidecar /health 就绪超时（" +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings.health_deadline).count()) +
              " 秒）");
}

// Signal 0 delivers nothing and only asks whether the group can be reached. EPERM counts as
// existing, because there are processes there even if we may not signal them.
Result<bool> sidecar_process_group_exists(pid_t process_group) {
  if (process_group <= 1) return false;
  if (::kill(-process_group, 0) == 0 || errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return fail("探测 sidecar 进程组状态失败（PGID " + std::to_string(process_group) + "）：" + process::errno_text(errno));
}

// Succeeds once the leader has been reaped and no process of the group is left. Members the
// sidecar spawned are covered as well, which ending the leader alone would not ensure.
Status terminate_sidecar_process_group(process::Child& child, pid_t process_group, const SidecarSettings& settings) {
  // Signalling group 0 or 1 would reach our own group or every process we may signal.
  if (process_group <= 1) return fail("sidecar 进程组 ID 无效：" + std::to_string(process_group));
  std::optional<std::string> first;
  const auto note = [&](std::string text) {
    // Keeps the first problem, which is closer to the cause than the ones that follow from it.
    if (!first) first = std::move(text);
  };
  bool leader_exited = false;
  bool group_exists = true;
  const auto check = [&] {
    // Reaping comes before the probe: an exited but unreaped leader still counts as a member and
    // would make the group look alive.
    leader_exited = child.try_wait().has_value();
    auto exists = sidecar_process_group_exists(process_group);
    if (!exists) note(exists.error().text);
    // If the probe itself fails, the group is assumed to exist, so an unknown state does not pass
    // for a finished stop.
    group_exists = !exists || *exists;
    return leader_exited && !group_exists;
  };
  const Clock& clock = *settings.clock;

  if (auto err = send_signal(-process_group, SIGTERM)) note("停止 sidecar 进程组失败：" + *err);
  if (poll_until(clock, clock.now() + settings.group_grace, settings.group_poll, check) == PollOutcome::done) return {};

  if (auto err = send_signal(-process_group, SIGKILL)) note("强制停止 sidecar 进程组失败：" + *err);
  const auto check_after_kill = [&] {
    if (!child.try_wait()) {
      // The leader is not reaped yet, so its pid cannot have been reused.
      if (auto err = send_signal(child.pid(), SIGKILL)) note("强制停止 sidecar 直接子进程失败：" + *err);
    }
    return check();
  };
  if (poll_until(clock, clock.now() + settings.group_kill_wait, settings.group_kill_poll, check_after_kill) ==
      PollOutcome::done) {
    // A complete stop is a success even if a signal failed on the way; the noted problem matters
    // only when something is left.
    return {};
  }
  if (first) return fail(*first);
  return fail("强制停止后 sidecar 仍未完整退出：PGID " + std::to_string(process_group) +
              "，组长已退出=" + (leader_exited ? "true" : "false") + "，进程组存在=" + (group_exists ? "true" : "false"));
}

// For a child that did not get a group of its own. Its group may be ours, so SIGKILL goes to its
// pid alone, and the wait then reaps it.
Status terminate_direct_child_with_timeout(process::Child& child, const SidecarSettings& settings) {
  std::optional<std::string> first;
  if (!child.try_wait()) {
    if (auto err = send_signal(child.pid(), SIGKILL)) first = "停止未受管 sidecar 直接子进程失败：" + *err;
  }
  const Clock& clock = *settings.clock;
  const auto reaped = [&] { return child.try_wait().has_value(); };
  if (poll_until(clock, clock.now() + settings.group_kill_wait, settings.group_kill_poll, reaped) == PollOutcome::done) {
    if (first) return fail(*first);
    return {};
  }
  if (first) return fail(*first);
  return fail("停止未受管 sidecar 直接子进程超时，进程可能仍存活");
}

std::string describe_exit(const process::ExitStatus& status) {
  // A process ended by a signal has no meaningful exit code, so the signal is named instead.
  if (status.signal != 0) return "信号 " + std::to_string(status.signal);
  return "退出码 " + std::to_string(status.code);
}

// ---- RuntimeSidecar ----------------------------------------------------------------------------

RuntimeSidecar::RuntimeSidecar(SidecarSettings settings, SidecarPeers peers)
    : settings_(std::move(settings)), peers_(std::move(peers)) {
  // Settings may come without these helpers; the ones missing are filled in here, since the
  // methods below use them without a check.
  if (!settings_.programs) settings_.programs = platform::make_program_runner(platform::ProgramPaths{});
  if (!settings_.processes) settings_.processes = platform::make_proc_process_info();
  if (settings_.clock == nullptr) settings_.clock = &system_clock();
}

RuntimeSidecar::~RuntimeSidecar() {
  if (state_.poisoned()) return;
  auto lock = state_.lock();
  if (!lock || !(*lock)->managed) return;
  ManagedSidecarProcess managed = std::move(*(*lock)->managed);
  (*lock)->managed.reset();
  // Withdrawn before the child is stopped, so running_child_pid no longer names a process that is
  // about to end.
  publish_serving(std::nullopt);
  drop_managed(managed, settings_);
}

// Runs under the state lock from beginning to end, so two starts cannot overlap and a shutdown
// waits for the outcome. A managed child blocks a new start even if it has exited, until
// refresh_access_token or shutdown removes it. Success returns an empty string.
Result<std::string> RuntimeSidecar::start(const framework::AppHandle& app, std::string_view catalog_json) {
  auto lock = state_.lock();
  if (!lock) return fail(kSidecarLockPoisoned);
  if ((*lock)->managed) return fail("sidecar 已由当前 App 生命周期管理，禁止重复启动");

  // Needed before the port is looked at, because a leftover is recognised by this path.
  auto executable = find_sidecar_executable(settings_);
  if (!executable) return fail(executable.error());
  // Whoever holds the port answers a connect on it; when nobody does, which is every start but one
  // after a crash, the look for its holder is skipped.
  if (tcp_connects(settings_, settings_.health_connect_timeout)) {
    if (auto freed = free_port_of_leftover_sidecar(settings_, *executable); !freed) return fail(freed.error());
  }

  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail("读取 sidecar 应用数据目录失败：" + data_dir.error().text);
  const SidecarPaths paths = sidecar_paths(*data_dir);
  // The tokens, the quota and the logs are the user's alone.
  if (auto made = files::ensure_private_dirs(*data_dir, paths.data_dir.lexically_relative(*data_dir)); !made) {
    return fail("创建 sidecar 数据目录失败：" + made.error().text);
  }
  if (auto made = files::ensure_private_dirs(*data_dir, paths.logs_dir.lexically_relative(*data_dir)); !made) {
    return fail("创建 sidecar 日志目录失败：" + made.error().text);
  }
  if (auto prepared = prepare_process_log(paths.process_log); !prepared) return fail(prepared.error());

  // Without a private RPC endpoint there is no secret to put into the frame, so the start ends
  // here, before a process exists.
  auto rpc = peers_.private_rpc_bootstrap ? peers_.private_rpc_bootstrap(app)
                                          : Result<PrivateRpcBootstrap>(fail("私有 RPC 尚未启动，无法启动 sidecar"));
  if (!rpc) return fail(rpc.error());
  auto built = build_model_catalog_bootstrap(catalog_json, *rpc);
  // The frame now has its own copy, so this one is wiped whether or not building succeeded.
  wipe(rpc->secret);
  if (!built) return fail(built.error());
  std::string frame = std::move(*built);

  process::SpawnOptions options;
  options.program = executable->string();
  options.env_set = sidecar_environment(settings_, paths);
  // It reads the development access token settings; the tunnel's token stays with us.
  options.pass_secrets.assign(process::kDevelopmentTokenVariables.begin(), process::kDevelopmentTokenVariables.end());
  options.in = process::Stdio::pipe;
  options.out = process::Stdio::pipe;
  options.err = process::Stdio::pipe;
  options.new_process_group = true;
  auto spawned = process::spawn(options);
  if (!spawned) {
    wipe(frame);
    return fail("启动 sidecar 进程失败（" + executable->string() + "）：" + spawned.error().text);
  }
  process::Child child = std::move(*spawned);
  // pid_t is a signed 32-bit number here, so every pid fits the group id.
  static_assert(sizeof(pid_t) == sizeof(std::int32_t) && std::numeric_limits<pid_t>::is_signed);
  const pid_t pid = child.pid();

  // Later stops signal the group numbered like the child's pid. Were the child in another group,
  // they would miss it, so that is confirmed here, and on a mismatch only the child itself is
  // ended.
  const pid_t group = ::getpgid(pid);
  if (group != pid) {
    wipe(frame);
    const std::string detail = group < 0 ? process::errno_text(errno) : "实际 PGID " + std::to_string(group);
    if (auto stopped = terminate_direct_child_with_timeout(child, settings_); !stopped) {
      return fail("sidecar 未进入独立进程组，且直接子进程清理失败：" + detail + "；" + stopped.error().text);
    }
    return fail("sidecar 未进入独立进程组，已拒绝继续启动并回收直接子进程：" + detail);
  }

  std::vector<DrainThread> drains;
  // The log threads run before the frame is sent, so output the sidecar prints before it reads its
  // input does not fill a pipe that nobody empties.
  if (auto drained = start_process_log_drains(child, paths.process_log, drains); !drained) {
    wipe(frame);
    return fail(cleanup_start_failure(drained.error(), child, pid, drains, paths, settings_));
  }

  UniqueFd stdin_fd = child.release_stdin();
  Status written =
      !stdin_fd ? Status(fail("sidecar stdin 管道不可用")) : write_and_close_bootstrap(std::move(stdin_fd), frame);
  // Wiped before the result is looked at, so the secret does not outlive the write on either path.
  wipe(frame);
  if (!written) return fail(cleanup_start_failure(written.error(), child, pid, drains, paths, settings_));

  if (auto healthy = wait_until_healthy(child, settings_); !healthy) {
    return fail(cleanup_start_failure(healthy.error(), child, pid, drains, paths, settings_));
  }

  (*lock)->managed = ManagedSidecarProcess{std::move(child), pid, std::move(drains)};
  // Published after the health check, so running_child_pid does not name a sidecar that is still
  // starting.
  publish_serving(serving_child_of(pid));
  return std::string();
}

// Returns true after the full pause and false as soon as a shutdown is requested, including one
// requested before the call. It waits on stop_mutex_ and not on the state lock, so a pausing
// caller does not hold up the shutdown.
bool RuntimeSidecar::pause_unless_stopping(std::chrono::milliseconds pause) {
  std::unique_lock lock(stop_mutex_);
  return !stop_requested_.wait_for(lock, pause, [this] { return stopping_; });
}

// Announces the stop first, which wakes the callers of pause_unless_stopping, and then waits for
// the state lock. Without a managed child it succeeds, so calling it again is harmless.
Status RuntimeSidecar::shutdown() {
  {
    std::lock_guard stop(stop_mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_all();
  auto lock = state_.lock();
  if (!lock) return fail(kSidecarLockPoisoned);
  if (!(*lock)->managed) return {};
  ManagedSidecarProcess managed = std::move(*(*lock)->managed);
  (*lock)->managed.reset();
  // While the group is being ended, which can take both waits, no caller should still be given
  // this pid.
  publish_serving(std::nullopt);
  if (auto stopped = terminate_sidecar_process_group(managed.child, managed.process_group, settings_); !stopped) {
    // Still ours: a later shutdown tries again.
    if (!managed.child.try_wait()) publish_serving(serving_child_of(managed.child.pid()));
    (*lock)->managed = std::move(managed);
    return stopped;
  }
  // Joined after the group has ended, when its side of the pipes is closed. A failure here is
  // returned, but the child is no longer managed.
  return join_process_log_threads(managed.drains);
}

// Checks on the child rather than fetching anything: an empty string means it is running. If it
// has exited, the method clears it from the state, cleans up its group and log threads, and
// returns an error with the exit status and the result of that cleanup.
Result<std::string> RuntimeSidecar::refresh_access_token() {
  auto lock = state_.lock();
  if (!lock) return fail(kSidecarLockPoisoned);
  constexpr std::string_view purpose = "确认授权码模式 sidecar 状态";
  if (!(*lock)->managed) return fail("sidecar 未运行，无法" + std::string(purpose));
  auto status = (*lock)->managed->child.try_wait();
  if (!status) return std::string();

  // Taken out of the state before the cleanup, so a later start is possible even if the cleanup
  // fails.
  ManagedSidecarProcess managed = std::move(*(*lock)->managed);
  (*lock)->managed.reset();
  publish_serving(std::nullopt);
  std::string text = "sidecar 已退出（" + describe_exit(*status) + "），无法" + std::string(purpose);
  if (auto stopped = terminate_sidecar_process_group(managed.child, managed.process_group, settings_); !stopped) {
    // Processes left in the group may still hold the pipes open, so the threads are let go instead
    // of waited for.
    for (auto& d : managed.drains) {
      if (d.thread.joinable()) d.thread.detach();
    }
    return fail(text + "；残余进程组清理失败：" + stopped.error().text);
  }
  if (auto joined = join_process_log_threads(managed.drains); !joined) {
    return fail(text + "；残余进程组已回收，但兜底日志线程回收失败：" + joined.error().text);
  }
  return fail(text + "；残余进程组已回收");
}

// An exited child gives false but stays in the state; this method only reports.
Result<bool> RuntimeSidecar::child_running() {
  auto lock = state_.lock();
  if (!lock) return fail(kSidecarLockPoisoned);
  return (*lock)->managed && !(*lock)->managed->child.try_wait().has_value();
}

// Gives the pid even if the child has exited, and waits while a start or shutdown holds the state
// lock. running_child_pid does neither.
std::optional<pid_t> RuntimeSidecar::managed_pid() {
  auto lock = state_.lock();
  if (!lock || !(*lock)->managed) return std::nullopt;
  return (*lock)->managed->child.pid();
}

RuntimeSidecar::ServingChild RuntimeSidecar::serving_child_of(pid_t pid) const {
  ServingChild child{pid, std::nullopt};
  // The start time tells this process from a later one with the same pid. If it cannot be read it
  // stays empty, and running_child_pid then goes by the pid alone.
  if (auto stat = settings_.processes->stat(pid)) child.start_ticks = stat->start_ticks;
  return child;
}

void RuntimeSidecar::publish_serving(std::optional<ServingChild> child) {
  std::lock_guard lock(serving_mutex_);
  serving_ = child;
}

// Uses serving_mutex_ alone, so it answers at once even while a start or shutdown holds the state
// lock for seconds.
std::optional<pid_t> RuntimeSidecar::running_child_pid() const {
  std::optional<ServingChild> child;
  {
    // Held just for the copy; the process lookup below runs without it.
    std::lock_guard lock(serving_mutex_);
    child = serving_;
  }
  if (!child) return std::nullopt;
  // Reaped since (its pid free for anybody) or replaced by a later process under the same number.
  auto now = settings_.processes->stat(child->pid);
  // If pid 4100 was published with start ticks 500 and the process now under 4100 shows 900, it is
  // a different one and the answer is nullopt.
  if (!now || (child->start_ticks && now->start_ticks != *child->start_ticks)) return std::nullopt;
  return child->pid;
}

}  // namespace tw::sidecar
