#pragma once
// An in-memory credential store for tests: it can be told to refuse writes, reads or removals, and
// it counts what it was asked.

#include <map>
#include <mutex>
#include <utility>

#include "desktop/platform/credential_store.hpp"

namespace tw::platform {

class FakeCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override;
  Status set(const std::string& service, const std::string& account, const std::string& secret) override;
  Status remove(const std::string& service, const std::string& account) override;

  void refuse_writes(bool on);
  void refuse_reads(bool on);
  void refuse_removals(bool on);
  // The entry as stored, without going through the refusal switches.
  std::optional<std::string> peek(const std::string& service, const std::string& account) const;
  std::size_t size() const;
  int writes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  bool refuse_writes_ = false;
  bool refuse_reads_ = false;
  bool refuse_removals_ = false;
  int writes_ = 0;
};

}  // namespace tw::platform
