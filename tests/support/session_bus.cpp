/*
 * Writes a bus configuration, starts dbus-daemon with it and takes the bus address from the first
 * line the daemon prints. Failures go into `problem_` and leave `address_` empty.
 */
#include "tests/support/session_bus.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/test_support.hpp"

namespace tw::testing {

using namespace std::chrono_literals;

std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms, so the limit can be passed by about that much. A limit of zero
    // gives nothing without looking at `fd`.
    if (::poll(&p, 1, 50) <= 0) continue;
    char c = 0;
    // Reading one byte at a time leaves whatever follows the newline in `fd` for a later reader.
    // At the end of the stream an unfinished line is dropped.
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& dir, std::map<std::string, std::string> env_set) {
  write_file(dir / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:tmpdir=" + dir.string() +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                 "<allow own=\"*\"/></policy></busconfig>\n");
  process::SpawnOptions options;
  options.program = "/usr/bin/dbus-daemon";
  // The 1 is the descriptor, standard output, which `read_line` reads below; --nofork keeps the
  // daemon the very process that `stop` ends.
  options.args = {"--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address=1"};
  options.env_set = std::move(env_set);
  options.err = process::Stdio::null;
  auto started = process::spawn(options);
  if (!started) {
    problem_ = "dbus-daemon: " + started.error().text;
    return;
  }
  daemon_.emplace(std::move(*started));
  auto address = read_line(daemon_->stdout_fd(), 10s);
  if (!address || address->empty()) {
    problem_ = "dbus-daemon printed no address";
    return;
  }
  address_ = std::move(*address);
}

PrivateSessionBus::~PrivateSessionBus() { stop(); }

void PrivateSessionBus::stop() {
  if (daemon_ && daemon_->running()) (void)daemon_->terminate(3000ms);
  daemon_.reset();
}

}  // namespace tw::testing
