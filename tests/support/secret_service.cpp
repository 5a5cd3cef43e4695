#include "tests/support/secret_service.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tw::testing {

namespace {

using namespace std::chrono_literals;

std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

SecretService::SecretService(const std::filesystem::path& dir, const std::string& warm_up_service) : dir_(dir) {
  write_file(dir_ / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:tmpdir=" + dir_.string() +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                 "<allow own=\"*\"/></policy></busconfig>\n");
  process::SpawnOptions bus;
  bus.program = "/usr/bin/dbus-daemon";
  bus.args = {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"};
  bus.env_set = {{"HOME", dir_.string()}};
  auto b = process::spawn(bus);
  if (!b) {
    problem_ = "dbus-daemon: " + b.error().text;
    return;
  }
  bus_.emplace(std::move(*b));
  auto address = read_line(bus_->stdout_fd(), 10s);
  if (!address) {
    problem_ = "dbus-daemon printed no address";
    return;
  }
  env_.emplace("DBUS_SESSION_BUS_ADDRESS", *address);

  process::SpawnOptions keyring;
  keyring.program = "/usr/bin/gnome-keyring-daemon";
  keyring.args = {"--foreground", "--unlock", "--components=secrets"};
  keyring.env_set = {{"DBUS_SESSION_BUS_ADDRESS", *address},
                     {"HOME", dir_.string()},
                     {"XDG_DATA_HOME", (dir_ / "data").string()},
                     {"XDG_RUNTIME_DIR", dir_.string()}};
  keyring.env_unset = {"DISPLAY", "GNOME_KEYRING_CONTROL"};
  keyring.in = process::Stdio::pipe;
  keyring.out = process::Stdio::null;
  keyring.err = process::Stdio::null;
  auto k = process::spawn(keyring);
  if (!k) {
    problem_ = "gnome-keyring-daemon: " + k.error().text;
    return;
  }
  keyring_.emplace(std::move(*k));
  const std::string password = "tidewell-test-password";
  if (::write(keyring_->stdin_fd(), password.data(), password.size()) != static_cast<ssize_t>(password.size())) {
    problem_ = "the keyring daemon took no password";
    return;
  }
  keyring_->close_stdin();
  // The first calls race the daemon's claim of its name on the bus.
  for (int attempt = 0; attempt < 100 && !store_; ++attempt) {
    auto s = platform::make_secret_service_credential_store();
    if (s->set(warm_up_service, "warm-up", "x")) {
      store_ = s;
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  if (!store_) problem_ = "the keyring daemon never answered on " + *address;
}

void SecretService::stop() {
  store_.reset();
  if (keyring_ && keyring_->running()) keyring_->terminate(2000ms);
  if (bus_ && bus_->running()) bus_->terminate(2000ms);
}

}  // namespace tw::testing
