#pragma once
// The system credential store: one secret per (service, account). On Linux it is the Secret
// Service of the session bus; tests use the fake beside it or a keyring daemon of their own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tw::platform {

// Codes of the store's failures; the texts are the store's own and never contain a secret.
inline constexpr std::string_view kCredentialStoreUnavailable = "CREDENTIAL_STORE_UNAVAILABLE";
inline constexpr std::string_view kCredentialStoreRefused = "CREDENTIAL_STORE_REFUSED";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, or nothing when there is no entry.
  virtual Result<std::optional<std::string>> get(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the entry.
  virtual Status set(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Removes the entry; removing an entry that does not exist succeeds.
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service on the session bus (libsecret). Entries go to the default collection; a locked
// or missing collection is a failure, never a prompt. libsecret finds the bus itself, as every
// program of the desktop session does.
std::shared_ptr<CredentialStore> make_secret_service_credential_store();

}  // namespace tw::platform
