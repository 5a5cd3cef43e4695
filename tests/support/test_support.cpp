/*
 * Helpers the tests share: loopback sockets, ports and locks agreed between test processes, a view
 * of running processes through /proc, and files, folders and environment variables. Agreement
 * between processes rests on flock, which is tied to an open descriptor: a port or the product
 * lock is held while that descriptor is open, and the kernel lets go when the process dies. The
 * socket helpers report failure by an empty or false result, while reserving a port, making a
 * folder and taking the product lock throw.
 */
#include "tests/support/test_support.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tw::testing {

UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// Loops because send may accept only a part. MSG_NOSIGNAL turns a peer that has gone into a false
// result instead of a SIGPIPE; send also means that `fd` has to be a socket.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// False when the stream ends or fails before `n` bytes; `data` may then be partly filled, and the
// caller isn't told how far.
bool read_exact(int fd, char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, data, n);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

namespace {

// A trial only: the descriptor closes on return and frees the port again. Without SO_REUSEADDR, a
// port with connections still in TIME_WAIT counts as taken too.
bool bindable(int port) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);  // fails too when any address holds the port
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

std::uint16_t reserve_port() {
  // Between the hosted apps' ports (up to 28999) and the ephemeral range (from 32768 on Linux).
  constexpr int first = 29000, last = 32767;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // Never deleted, so no destructor at exit gives the ports back early.
  static auto* held = new std::vector<UniqueFd>;  // the locks' descriptors, open until the process ends
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "tidewell-test-ports";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
  }();
  std::uniform_int_distribution<int> in_range(first, last);
  // 4 * 3767 = 15068 random draws, in which a port may come up more than once.
  for (int attempt = 0; attempt < 4 * (last - first); ++attempt) {
    const int port = in_range(pick);
    const auto path = dir / std::to_string(port);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) throw std::runtime_error("cannot open " + path.string());
    // The lock keeps other test processes off the port and, as each open counts as a separate
    // holder, also rejects a port this process reserved before. The bind then finds programs that
    // know nothing of the lock files. On `continue` the descriptor closes, which gives the lock
    // back.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !bindable(port)) continue;
    held->push_back(std::move(fd));
    return static_cast<std::uint16_t>(port);
  }
  throw std::runtime_error("no free test port between 29000 and 32767");
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tidewell-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards `tmpl` is the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The script takes the port from its first argument and never reads `named`, which is there to
// appear in the process's command line.
Result<process::Child> spawn_named_port_listener(std::uint16_t port, const std::filesystem::path& named) {
  process::SpawnOptions o;
  o.program = "/usr/bin/perl";
  o.args = {"-MIO::Socket::INET", "-e",
            "my $s = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => $ARGV[0], Listen => 5, ReuseAddr => 1)"
            " or die; $| = 1; print \"ready\\n\"; $SIG{TERM} = sub { print \"TERM\\n\"; exit 9 }; sleep 120;",
            std::to_string(port), named.string()};
  o.out = process::Stdio::pipe;
  o.err = process::Stdio::null;
  o.new_process_group = true;
  auto listener = process::spawn(o);
  if (!listener) return listener;
  // Exactly the six bytes of "ready\n", with no terminator. The script prints them once it
  // listens, so the port accepts connections when this returns. If perl dies first, the read meets
  // the end of the stream and the child is killed.
  char ready[6] = {};
  if (::read(listener->stdout_fd(), ready, sizeof ready) != static_cast<ssize_t>(sizeof ready)) {
    listener->signal(SIGKILL);
    (void)listener->wait_for(std::chrono::seconds(10));
    return fail("the listener on port " + std::to_string(port) + " did not start");
  }
  return listener;
}

ProductPortsLock::ProductPortsLock() {
  const auto path = std::filesystem::temp_directory_path() / "tidewell-product-ports.lock";
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd_) throw std::runtime_error("cannot open " + path.string());
  // Waits without a limit for the current holder; a signal only restarts the wait.
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw std::runtime_error("cannot lock " + path.string());
  }
}

// Closing the descriptor releases the lock.
ProductPortsLock::~ProductPortsLock() = default;

std::optional<ProcEntry> proc_entry(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The name in parentheses may hold spaces; the fields after its closing one are fixed.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  ProcEntry p;
  p.pid = pid;
  // In "42 (a) b) S 1 42" the last parenthesis ends the name, and skipping it and the blank leaves
  // "S 1 42": state, parent, group.
  std::istringstream rest(line.substr(close + 2));
  long ppid = 0, group = 0;
  rest >> p.state >> ppid >> group;
  if (!rest) return std::nullopt;
  p.ppid = static_cast<pid_t>(ppid);
  p.group = static_cast<pid_t>(group);
  std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
  // Arguments are separated by zero bytes, so this reads the first. A process without a command
  // line, such as a kernel thread, is still returned.
  std::getline(cmd, p.argv0, '\0');
  return p;
}

std::vector<ProcEntry> processes() {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read; it is then left out.
    if (auto p = proc_entry(static_cast<pid_t>(std::stol(name)))) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<pid_t> descendants_of(pid_t root) {
  const auto procs = processes();
  std::vector<pid_t> out;
  std::set<pid_t> frontier{root};
  bool grew = true;
  // A child may be listed before its parent, so passes repeat until one adds nothing. From root
  // 10, with 30 (parent 20) listed before 20 (parent 10), the first pass finds 20 and the second
  // 30. The root itself is not in the result.
  while (grew) {
    grew = false;
    for (const auto& p : procs) {
      if (frontier.contains(p.ppid) && !frontier.contains(p.pid)) {
        frontier.insert(p.pid);
        out.push_back(p.pid);
        grew = true;
      }
    }
  }
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the variable changes, since setenv may invalidate the pointer. An unset variable
  // leaves `previous_` empty and is unset again at the end, unlike one set to "". Nested scopes
  // for one name must end in reverse order.
  if (const char* old = std::getenv(name_.c_str()); old != nullptr) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace tw::testing
