// The Secret Service store against a real keyring daemon on a private session bus, and the fake's
// refusal switches that the private models rely on.

#include <gtest/gtest.h>

#include <string>

#include "desktop/platform/credential_store.hpp"
#include "desktop/platform/fake/fake_credential_store.hpp"
#include "tests/support/secret_service.hpp"
#include "tests/support/test_support.hpp"

namespace tw::platform {
namespace {

// libsecret finds its bus once per process, so the whole suite shares one Secret Service.
class SecretServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempDir();
    service_ = new testing::SecretService(home_->path(), "com.tidewell.test");
    ASSERT_EQ(service_->problem(), "");
  }
  static void TearDownTestSuite() {
    delete fallback_;
    delete service_;
    delete home_;
    fallback_ = nullptr;
    service_ = nullptr;
    home_ = nullptr;
  }
  CredentialStore& store() {
    EXPECT_EQ(service_->problem(), "");
    if (service_->problem().empty()) return service_->store();
    if (fallback_ == nullptr) fallback_ = new FakeCredentialStore();
    return *fallback_;
  }

  static inline testing::TempDir* home_ = nullptr;
  static inline testing::SecretService* service_ = nullptr;
  static inline FakeCredentialStore* fallback_ = nullptr;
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

// A keyring that the session has not unlocked yet must not read as one without the key: whoever
// asks could not tell "later" from "never".
TEST_F(SecretServiceSuite, ALockedKeyringIsAFailureUntilItIsUnlocked) {
  ASSERT_EQ(service_->problem(), "");
  ASSERT_OK(store().set("com.tidewell.test", "model_locked", "sk-locked"));
  ASSERT_OK(service_->lock());
  auto locked = store().get("com.tidewell.test", "model_locked");
  ASSERT_OK(service_->unlock());
  ASSERT_FALSE(locked.has_value()) << "a locked entry read as " << locked->value_or("<none>");
  EXPECT_TRUE(locked.error().has_code(kCredentialStoreRefused)) << locked.error().text;
  auto unlocked = store().get("com.tidewell.test", "model_locked");
  ASSERT_OK(unlocked);
  EXPECT_EQ(unlocked->value_or(""), "sk-locked");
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
