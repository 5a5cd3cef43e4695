/*
 * Keeps secrets in one map keyed by the service and account pair, and gives the answers a real
 * store would, including failures on demand. Each refusal switch is tested before the map is
 * touched, so a refused call leaves the entries and the write count as they were. One mutex covers
 * the entries, the switches and the counter, so a test can flip a switch while another thread uses
 * the store.
 */
#include "desktop/platform/fake/fake_credential_store.hpp"

namespace tw::platform {

namespace {
Error refused(std::string_view what) {
  return silent_code_error(kCredentialStoreRefused, std::string("凭据存储拒绝了") + std::string(what));
}
}  // namespace

Result<std::optional<std::string>> FakeCredentialStore::get(const std::string& service, const std::string& account) {
  std::lock_guard lk(mutex_);
  if (refuse_reads_) return fail(refused("读取"));
  auto it = entries_.find({service, account});
  // A missing entry is a success holding an empty optional; failure is kept for a refused read.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status FakeCredentialStore::set(const std::string& service, const std::string& account, const std::string& secret) {
  std::lock_guard lk(mutex_);
  if (refuse_writes_) return fail(refused("写入"));
  entries_[{service, account}] = secret;
  // Counts accepted writes, overwrites included: two sets under one key give writes 2 and size 1.
  ++writes_;
  return {};
}

Status FakeCredentialStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lk(mutex_);
  if (refuse_removals_) return fail(refused("删除"));
  // Erasing an absent key does nothing, so removing a missing entry succeeds.
  entries_.erase({service, account});
  return {};
}

void FakeCredentialStore::refuse_writes(bool on) {
  std::lock_guard lk(mutex_);
  refuse_writes_ = on;
}
void FakeCredentialStore::refuse_reads(bool on) {
  std::lock_guard lk(mutex_);
  refuse_reads_ = on;
}
void FakeCredentialStore::refuse_removals(bool on) {
  std::lock_guard lk(mutex_);
  refuse_removals_ = on;
}

std::optional<std::string> FakeCredentialStore::peek(const std::string& service, const std::string& account) const {
  std::lock_guard lk(mutex_);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeCredentialStore::size() const {
  std::lock_guard lk(mutex_);
  return entries_.size();
}

int FakeCredentialStore::writes() const {
  std::lock_guard lk(mutex_);
  return writes_;
}

}  // namespace tw::platform
