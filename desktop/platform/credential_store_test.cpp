// The Secret Service store against a real keyring daemon on a private session bus, and the fake's
// refusal switches that the private models rely on.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "desktop/platform/credential_store.hpp"
#include "desktop/platform/fake/fake_credential_store.hpp"
#include "tests/support/test_support.hpp"

namespace tw::platform {
namespace {

using namespace std::chrono_literals;

// One line from a pipe, within the limit.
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

// A session bus and a keyring daemon of the suite's own, unlocked with a test password. libsecret
// finds its bus once per process, so the whole suite shares one bus, announced to this test process
// (never to product code) before the first call. Both children are ended and reaped at the end.
class SecretServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempDir();
    // A bus without service activation: otherwise the first call would make the bus start a
    // keyring of its own, which would win the name, never be unlocked and outlive the test.
    testing::write_file(*home_ / "bus.conf",
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:tmpdir=" + home_->path().string() +
                            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                            "<allow own=\"*\"/></policy></busconfig>\n");
    process::SpawnOptions bus;
    bus.program = "/usr/bin/dbus-daemon";
    bus.args = {"--config-file=" + (*home_ / "bus.conf").string(), "--nofork", "--print-address=1"};
    bus.env_set = {{"HOME", home_->path().string()}};
    auto b = process::spawn(bus);
    ASSERT_OK(b);
    bus_ = new process::Child(std::move(*b));
    auto address = read_line(bus_->stdout_fd(), 10s);
    ASSERT_TRUE(address.has_value()) << "dbus-daemon printed no address";
    address_ = *address;
    env_ = new testing::ScopedEnv("DBUS_SESSION_BUS_ADDRESS", address_);

    process::SpawnOptions keyring;
    keyring.program = "/usr/bin/gnome-keyring-daemon";
    keyring.args = {"--foreground", "--unlock", "--components=secrets"};
    keyring.env_set = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                       {"HOME", home_->path().string()},
                       {"XDG_DATA_HOME", (*home_ / "data").string()},
                       {"XDG_RUNTIME_DIR", home_->path().string()}};
    keyring.env_unset = {"DISPLAY", "GNOME_KEYRING_CONTROL"};
    keyring.in = process::Stdio::pipe;
    keyring.out = process::Stdio::null;
    keyring.err = process::Stdio::null;
    auto k = process::spawn(keyring);
    ASSERT_OK(k);
    keyring_ = new process::Child(std::move(*k));
    const std::string password = "tidewell-test-password";
    ASSERT_EQ(::write(keyring_->stdin_fd(), password.data(), password.size()), static_cast<ssize_t>(password.size()));
    keyring_->close_stdin();

    // The first calls race the daemon's start on the bus.
    for (int attempt = 0; attempt < 100 && !store_; ++attempt) {
      auto s = make_secret_service_credential_store();
      if (s->set("com.tidewell.test", "warm-up", "x")) {
        store_ = new std::shared_ptr<CredentialStore>(s);
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
    if (keyring_ != nullptr && keyring_->running()) keyring_->terminate(2000ms);
    if (bus_ != nullptr && bus_->running()) bus_->terminate(2000ms);
    delete keyring_;
    delete bus_;
    delete env_;
    delete home_;
    keyring_ = nullptr;
    bus_ = nullptr;
    env_ = nullptr;
    home_ = nullptr;
  }
  CredentialStore& store() {
    EXPECT_TRUE(store_ != nullptr) << "the keyring daemon never answered on " << address_;
    if (store_ == nullptr) store_ = new std::shared_ptr<CredentialStore>(std::make_shared<FakeCredentialStore>());
    return **store_;
  }

  static inline testing::TempDir* home_ = nullptr;
  static inline process::Child* bus_ = nullptr;
  static inline process::Child* keyring_ = nullptr;
  static inline testing::ScopedEnv* env_ = nullptr;
  static inline std::string address_;
  static inline std::shared_ptr<CredentialStore>* store_ = nullptr;
};

TEST_F(SecretServiceSuite, StoresReplacesReadsAndRemovesEntries) {
  auto& s = store();
  auto missing = s.get("com.tidewell.test", "model_a");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_OK(s.set("com.tidewell.test", "model_a", "sk-第一把钥匙"));
  ASSERT_OK(s.set("com.tidewell.test", "model_b", "sk-b"));
  auto first = s.get("com.tidewell.test", "model_a");
  ASSERT_OK(first);
  EXPECT_EQ(first->value_or(""), "sk-第一把钥匙");
  ASSERT_OK(s.set("com.tidewell.test", "model_a", "sk-replaced"));
  auto a = s.get("com.tidewell.test", "model_a");
  ASSERT_OK(a);
  EXPECT_EQ(a->value_or(""), "sk-replaced");
  // The service is part of the entry's name: the same account elsewhere is another entry.
  auto other = s.get("com.tidewell.other", "model_a");
  ASSERT_OK(other);
  EXPECT_FALSE(other->has_value());

  ASSERT_OK(s.remove("com.tidewell.test", "model_a"));
  ASSERT_OK(s.remove("com.tidewell.test", "model_a"));
  auto gone = s.get("com.tidewell.test", "model_a");
  ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());
  auto b = s.get("com.tidewell.test", "model_b");
  ASSERT_OK(b);
  EXPECT_EQ(b->value_or(""), "sk-b");
}

TEST_F(SecretServiceSuite, EntriesOutliveTheStoreObject) {
  ASSERT_OK(store().set("com.tidewell.test", "model_keep", "kept"));
  auto again = make_secret_service_credential_store();
  auto value = again->get("com.tidewell.test", "model_keep");
  ASSERT_OK(value);
  EXPECT_EQ(value->value_or(""), "kept");
}

TEST(FakeCredentialStore, RefusesEachOperationWhenToldTo) {
  FakeCredentialStore s;
  ASSERT_OK(s.set("svc", "acc", "v"));
  s.refuse_writes(true);
  auto w = s.set("svc", "acc", "w");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().has_code(kCredentialStoreRefused));
  EXPECT_EQ(s.peek("svc", "acc"), "v");
  s.refuse_reads(true);
  EXPECT_FALSE(s.get("svc", "acc").has_value());
  s.refuse_removals(true);
  EXPECT_FALSE(s.remove("svc", "acc").has_value());
  EXPECT_EQ(s.size(), 1u);
}

}  // namespace
}  // namespace tw::platform
