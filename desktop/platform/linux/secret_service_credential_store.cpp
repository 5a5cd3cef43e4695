// The credential store on the Secret Service (libsecret). glib's headers are confined to this file.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <mutex>

#include "desktop/platform/credential_store.hpp"

namespace tw::platform {

namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.tidewell.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const { return error != nullptr && error->message != nullptr ? error->message : "未知错误"; }
  // A bus that cannot be reached is "unavailable"; everything the service itself answered is a
  // refusal (locked collection, denied access, invalid data).
  bool transport() const {
    return error != nullptr && (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR);
  }
};

Error store_error(const GErrorOwner& e, std::string_view what) {
  const std::string text = std::string(what) + e.text();
  return silent_code_error(e.transport() ? kCredentialStoreUnavailable : kCredentialStoreRefused, text);
}

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free)) {
    g_hash_table_insert(table, const_cast<char*>("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), g_strdup(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  SecretServiceCredentialStore() = default;
  ~SecretServiceCredentialStore() override {
    if (service_ != nullptr) g_object_unref(service_);
  }
  SecretServiceCredentialStore(const SecretServiceCredentialStore&) = delete;
  SecretServiceCredentialStore& operator=(const SecretServiceCredentialStore&) = delete;

  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override {
    std::lock_guard lk(mutex_);
    auto s = open_service();
    if (!s) return fail(s.error());
    Attributes attrs(service, account);
    GErrorOwner e;
    // A plain lookup of a locked entry asks for an unlock prompt and, when none can be shown, answers
    // "no entry": the search leaves locked entries locked, so that a keyring not yet unlocked is told
    // apart from a key that was never stored.
    GList* items = secret_service_search_sync(*s, credential_schema(), attrs.table, SECRET_SEARCH_LOAD_SECRETS,
                                              nullptr, &e.error);
    if (e.error != nullptr) return fail(store_error(e, "读取系统凭据失败："));
    std::optional<std::string> out;
    bool locked = false;
    for (GList* l = items; l != nullptr && !out; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      out.emplace(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    if (!out && locked) return fail(silent_code_error(kCredentialStoreRefused, "读取系统凭据失败：钥匙环尚未解锁"));
    return out;
  }

  Status set(const std::string& service, const std::string& account, const std::string& secret) override {
    std::lock_guard lk(mutex_);
    auto s = open_service();
    if (!s) return fail(s.error());
    Attributes attrs(service, account);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = service + " " + account;
    GErrorOwner e;
    const gboolean ok = secret_service_store_sync(*s, credential_schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), value, nullptr, &e.error);
    secret_value_unref(value);
    if (!ok || e.error != nullptr) return fail(store_error(e, "写入系统凭据失败："));
    return {};
  }

  Status remove(const std::string& service, const std::string& account) override {
    std::lock_guard lk(mutex_);
    auto s = open_service();
    if (!s) return fail(s.error());
    Attributes attrs(service, account);
    GErrorOwner e;
    // FALSE without an error means there was nothing to remove.
    (void)secret_service_clear_sync(*s, credential_schema(), attrs.table, nullptr, &e.error);
    if (e.error != nullptr) return fail(store_error(e, "删除系统凭据失败："));
    return {};
  }

 private:
  // Opened on first use, so that a desktop without a keyring only fails the operations that need it.
  Result<SecretService*> open_service() {
    if (service_ != nullptr) return service_;
    GErrorOwner e;
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error);
    if (service_ == nullptr) {
      if (e.error == nullptr) return fail(silent_code_error(kCredentialStoreUnavailable, "连接系统凭据服务失败"));
      return fail(silent_code_error(kCredentialStoreUnavailable, "连接系统凭据服务失败：" + e.text()));
    }
    return service_;
  }

  std::mutex mutex_;
  SecretService* service_ = nullptr;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_credential_store() {
  return std::make_shared<SecretServiceCredentialStore>();
}

}  // namespace tw::platform
