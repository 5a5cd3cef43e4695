/*
 * Brings up a private session bus, runs gnome-keyring-daemon on it with a known password, and
 * repeats a first write through the credential store until it succeeds. The order matters: the bus
 * address has to be in this process's environment before a store is made, and the daemon needs its
 * password before it can serve an unlocked keyring. `lock` and `unlock` go round the store and
 * call the daemon over short-lived connections of their own. `stop` works backwards: store,
 * daemon, bus.
 */
#include "tests/support/secret_service.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gio/gio.h>

namespace tw::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

// Owns the error a GLib call may fill in and frees it at the end of the scope. GLib wants the
// pointer null when a call starts, so one object can serve several calls only because the callers
// return at the first failure.
struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const { return error != nullptr ? error->message : "?"; }
};

// One connection of its own: a session opened on it lasts as long as the connection.
struct BusConnection {
  GDBusConnection* c = nullptr;
  // The message bus flag makes GIO do the Hello exchange a bus expects before other calls. On
  // failure `c` stays null and `e` has the reason, so `c` must be checked before `call`.
  explicit BusConnection(const std::string& address, GErrorText& e)
      : c(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e.error)) {}
  ~BusConnection() {
    if (c != nullptr) g_object_unref(c);
  }
  // Takes over `args` when it is floating, as a fresh g_variant_new result is. The reply belongs
  // to the caller, who must unref it; null means failure or no answer within 5 s, with the reason
  // in `e`.
  GVariant* call(const char* interface, const char* method, GVariant* args, GErrorText& e) {
    return g_dbus_connection_call_sync(c, kSecrets, kServicePath, interface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e.error);
  }
};

}  // namespace

SecretService::SecretService(const std::filesystem::path& dir, const std::string& warm_up_service) : dir_(dir) {
  bus_.emplace(dir_, std::map<std::string, std::string>{{"HOME", dir_.string()}});
  if (!bus_->problem().empty()) {
    problem_ = bus_->problem();
    return;
  }
  const std::string& address = bus_->address();
  // Stays set after `stop`; the previous value returns when this object is destroyed.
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
  if (::write(keyring_->stdin_fd(), password_.data(), password_.size()) != static_cast<ssize_t>(password_.size())) {
    problem_ = "the keyring daemon took no password";
    return;
  }
  // With --unlock the daemon reads the password up to the end of its input, so the pipe must be
  // closed. No newline was written, since it would count as part of the password.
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

Status SecretService::lock() {
  GErrorText e;
  BusConnection bus(bus_->address(), e);
  if (bus.c == nullptr) return fail("bus: " + e.text());
  // "^ao" reads a C array of object paths up to its null entry.
  const char* collections[] = {kLoginCollection, nullptr};
  GVariant* r = bus.call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", collections), e);
  if (r == nullptr) return fail("Lock: " + e.text());
  g_variant_unref(r);
  return {};
}

// gnome-keyring's own call for unlocking with the password, without a prompt; the secret travels
// in a session of the plain algorithm, on the connection that opened it.
Status SecretService::unlock() {
  GErrorText e;
  BusConnection bus(bus_->address(), e);
  if (bus.c == nullptr) return fail("bus: " + e.text());
  GVariant* opened = bus.call("org.freedesktop.Secret.Service", "OpenSession",
                              g_variant_new("(sv)", "plain", g_variant_new_string("")), e);
  if (opened == nullptr) return fail("OpenSession: " + e.text());
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  // "&o" only borrows the path from `opened`, so it is copied before that is released. `output` is
  // a reference of its own and needs its own unref.
  const std::string session_path = session;
  g_variant_unref(output);
  g_variant_unref(opened);
  // The order is session, parameters, value, content type. The password goes in as a byte array
  // with an explicit length, copied into the variant, and the call below takes over the floating
  // tuple.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session_path.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password_.data(), password_.size(), 1), "text/plain");
  GVariant* r = bus.call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                         g_variant_new("(o@(oayays))", kLoginCollection, secret), e);
  if (r == nullptr) return fail("UnlockWithMasterPassword: " + e.text());
  g_variant_unref(r);
  return {};
}

void SecretService::stop() {
  store_.reset();
  if (keyring_ && keyring_->running()) keyring_->terminate(2000ms);
  if (bus_) bus_->stop();
}

}  // namespace tw::testing
