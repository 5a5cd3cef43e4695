#include "tests/support/secret_service.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace tw::testing {

namespace {

using namespace std::chrono_literals;

}  // namespace

SecretService::SecretService(const std::filesystem::path& dir, const std::string& warm_up_service) : dir_(dir) {
  bus_.emplace(dir_, std::map<std::string, std::string>{{"HOME", dir_.string()}});
  if (!bus_->problem().empty()) {
    problem_ = bus_->problem();
    return;
  }
  const std::string& address = bus_->address();
  env_.emplace("DBUS_SESSION_BUS_ADDRESS", address);

  process::SpawnOptions keyring;
  keyring.program = "/usr/bin/gnome-keyring-daemon";
  keyring.args = {"--foreground", "--unlock", "--components=secrets"};
  keyring.env_set = {{"DBUS_SESSION_BUS_ADDRESS", address},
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
  if (!store_) problem_ = "the keyring daemon never answered on " + address;
}

void SecretService::stop() {
  store_.reset();
  if (keyring_ && keyring_->running()) keyring_->terminate(2000ms);
  if (bus_) bus_->stop();
}

}  // namespace tw::testing
