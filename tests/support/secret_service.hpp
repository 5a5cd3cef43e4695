#pragma once

// A session bus of the test's own with an unlocked keyring daemon on it, for tests of the real
// credential store.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/process.hpp"
#include "tests/support/session_bus.hpp"
#include "desktop/platform/credential_store.hpp"
#include "tests/support/test_support.hpp"

namespace tw::testing {

// The bus starts no services by itself: otherwise the first call would make it start a keyring of
// its own, which would win the name, never be unlocked and outlive the test. The bus address is
// put into this process's environment before anything asks the credential store (the store finds
// its bus once per process); product code only gets the values of its `Environment`. Both
// children are ended and reaped by `stop` or destruction.
class SecretService {
 public:
  // `dir` holds the bus, the keyring's files and its runtime folder. The first entry, written to
  // `warm_up_service` until the daemon answers, tells that the service is there.
  SecretService(const std::filesystem::path& dir, const std::string& warm_up_service);
  ~SecretService() { stop(); }
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // Empty when the service answers.
  const std::string& problem() const { return problem_; }
  // Only while `problem()` is empty.
  platform::CredentialStore& store() { return *store_; }
  const std::shared_ptr<platform::CredentialStore>& shared_store() const { return store_; }

  // The default (login) collection locked, and unlocked again with the daemon's password, as a
  // session's keyring is before and after the user unlocks it; in place, so that clients keep
  // their connections.
  Status lock();
  Status unlock();

  void stop();

 private:
  std::filesystem::path dir_;
  std::optional<PrivateSessionBus> bus_;
  std::optional<process::Child> keyring_;
  std::optional<ScopedEnv> env_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::string password_ = "tidewell-test-password";
  std::string problem_;
};

}  // namespace tw::testing
