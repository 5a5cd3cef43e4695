/*
 * Tests the private models from the metadata file up to the window commands, with a temporary
 * folder for the file and a fake credential store for the keys. The fixture makes a new
 * PrivateModels for each call, so what one step leaves for the next passes through the file and
 * the store. Tests start from a valid record or request and change the fields they are about, then
 * compare the returned list, the file's text and the stored key. Saves made directly on the class
 * skip the connectivity probe, and the command tests use realtime providers, whose check looks at
 * the credential's format, so these paths need no server.
 */
#include "desktop/private_models/private_models.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "desktop/framework/headless/headless_backend.hpp"
#include "desktop/platform/fake/fake_credential_store.hpp"
#include "tests/support/test_support.hpp"

namespace tw::private_models {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds a record as the file holds it, for write_metadata. It does not pass through the request
// rules, so a short id such as "model_a" works here, while validate_request refuses "model_0123".
// has_api_key stays false until a test sets it.
PrivateModelRecord record(std::string id, PrivateModelCapability cap, bool enabled, bool is_default,
                          std::string provider = "openai-compatible") {
  PrivateModelRecord r;
  r.id = std::move(id);
  r.display_name = "模型 " + r.id;
  r.capability = cap;
  r.enabled = enabled;
  r.is_default = is_default;
  r.provider = std::move(provider);
  r.base_url = "https://api.example.com/v1";
  r.model_name = "m-" + r.id;
  return r;
}

// A request that passes every rule and carries a key, so a test that changes one field knows which
// rule answers. Without an id a save adds a model; with one it edits that model. The port 443 is
// written out on purpose: the origin tests compare it with addresses that leave it out.
SavePrivateModelRequest request(std::optional<std::string> id = std::nullopt) {
  SavePrivateModelRequest r;
  r.id = std::move(id);
  r.display_name = "Text model";
  r.capability = PrivateModelCapability::text;
  r.enabled = true;
  r.is_default = false;
  r.provider = "openai-compatible";
  r.base_url = "https://a.example.com:443/v1";
  r.model_name = "gpt-mini";
  r.api_key = "sk-test";
  return r;
}

class PrivateModelsTest : public ::testing::Test {
 protected:
  // A new object for each call, over the same folder and store. A result that depended on
  // something remembered inside the object would show up as a failure here.
  PrivateModels models() const { return PrivateModels(dir_.path(), store_); }
  std::filesystem::path file() const { return dir_ / "private-models.json"; }
  // Looks into the store directly under the model id, so a test sees what was really stored and
  // not what has_api_key says.
  std::optional<std::string> key_of(const std::string& id) const { return store_->peek(std::string(kCredentialService), id); }
  // EXPECT is used because ASSERT leaves the function without a value, which a function returning
  // a list does not allow. After a failed save the caller gets an empty list.
  std::vector<PrivateModelRecord> saved_list(const SavePrivateModelRequest& r) {
    auto out = models().save(r);
    EXPECT_TRUE(out.has_value()) << testing::error_of(out);
    return out.value_or(std::vector<PrivateModelRecord>{});
  }

  TempDir dir_;
  std::shared_ptr<platform::FakeCredentialStore> store_ = std::make_shared<platform::FakeCredentialStore>();
};

// Compares the whole text, since member order, indentation and the missing final line feed are all
// part of the form. One record has a vendorKey and no modelKey, the other the reverse, so each
// optional member is seen both in its place and left out.
TEST_F(PrivateModelsTest, WritesTheFileInItsExactPrettyForm) {
  auto a = record("model_a", PrivateModelCapability::asr, true, true);
  a.vendor_key = "阿里云";
  // The store is empty, yet the file gets "hasApiKey": true: write_metadata writes the flag as it
  // is given and does not ask the store.
  a.has_api_key = true;
  auto b = record("model_b", PrivateModelCapability::text, false, false, "tencent-realtime-asr");
  b.model_key = "mk";
  b.base_url = "wss://asr.example.com/ws";
  ASSERT_OK(models().write_metadata({a, b}));
  EXPECT_EQ(read_file(file()),
            "[\n"
            "  {\n"
            "    \"id\": \"model_a\",\n"
            "    \"displayName\": \"模型 model_a\",\n"
            "    \"capability\": \"asr\",\n"
            "    \"enabled\": true,\n"
            "    \"isDefault\": true,\n"
            "    \"provider\": \"openai-compatible\",\n"
            "    \"vendorKey\": \"阿里云\",\n"
            "    \"baseUrl\": \"https://api.example.com/v1\",\n"
            "    \"modelName\": \"m-model_a\",\n"
            "    \"hasApiKey\": true\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"model_b\",\n"
            "    \"displayName\": \"模型 model_b\",\n"
            "    \"capability\": \"text\",\n"
            "    \"enabled\": false,\n"
            "    \"isDefault\": false,\n"
            "    \"provider\": \"tencent-realtime-asr\",\n"
            "    \"modelKey\": \"mk\",\n"
            "    \"baseUrl\": \"wss://asr.example.com/ws\",\n"
            "    \"modelName\": \"m-model_b\",\n"
            "    \"hasApiKey\": false\n"
            "  }\n"
            "]");
  // The text is written under this name first and then renamed over the real file, so nothing may
  // remain under it after a good write.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "private-models.json.tmp"));
  ASSERT_OK(models().write_metadata({}));
  EXPECT_EQ(read_file(file()), "[]");
}

TEST_F(PrivateModelsTest, ReadsWhatItWroteAndDropsUnknownMembers) {
  // The fallback list holds one record, so a failed read counts 1 and cannot pass for the empty
  // list expected when there is no file.
  EXPECT_EQ(models().read_metadata().value_or(std::vector<PrivateModelRecord>{{}}).size(), 0u) << "no file: empty";
  // The text leaves out vendorKey, modelKey and hasApiKey, which must read as empty and false, and
  // adds a member the reader does not know. The write that follows drops that member without
  // changing what a second read returns.
  write_file(file(),
             R"( [{"id":"model_x","displayName":"X","capability":"text","enabled":true,"isDefault":false,)"
             R"("provider":"openai-compatible","baseUrl":"https://h/v1","modelName":"m","extra":1}] )");
  auto read = models().read_metadata();
  ASSERT_OK(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_FALSE((*read)[0].has_api_key);
  EXPECT_EQ((*read)[0].vendor_key, "");
  ASSERT_OK(models().write_metadata(*read));
  EXPECT_EQ(read_file(file()).find("extra"), std::string::npos);
  auto again = models().read_metadata();
  ASSERT_OK(again);
  EXPECT_EQ(*again, *read);
}

TEST_F(PrivateModelsTest, UnreadableFilesFailWithTheParseText) {
  // One row for each way to fail: no text, an object in place of the array, a second value after
  // the array, a missing baseUrl, an unknown capability, and a text where a boolean belongs.
  const std::vector<std::string> bad = {
      "",
      "{}",
      "[] []",
      R"([{"id":"model_x","displayName":"X","capability":"text","enabled":true,"isDefault":false,"provider":"p","modelName":"m"}])",
      R"([{"id":"model_x","displayName":"X","capability":"video","enabled":true,"isDefault":false,"provider":"p","baseUrl":"u","modelName":"m"}])",
      R"([{"id":"model_x","displayName":"X","capability":"text","enabled":"yes","isDefault":false,"provider":"p","baseUrl":"u","modelName":"m"}])",
  };
  for (const auto& content : bad) {
    write_file(file(), content);
    auto r = models().read_metadata();
    ASSERT_FALSE(r.has_value()) << content;
    EXPECT_TRUE(r.error().text.starts_with("解析私有模型元数据失败：")) << r.error().text;
    EXPECT_EQ(read_file(file()), content) << "an unreadable file is never overwritten";
    // A save has to read the list before it can change it. If it took an unreadable file for an
    // empty one, it would replace all the user's models with the one being saved.
    auto saved = models().save(request());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text, r.error().text);
  }
}

TEST_F(PrivateModelsTest, AKeyLeftInTheFileMovesToTheStore) {
  // The key has blanks around it in the file, and the store must receive it without them. The
  // entry has no hasApiKey member, so the true checked at the end comes from the move itself.
  write_file(file(),
             R"([{"id":"model_k","displayName":"K","capability":"asr","enabled":true,"isDefault":true,)"
             R"("provider":"openai-compatible","baseUrl":"https://h/v1","modelName":"m","apiKey":"  sk-hand  "}])");
  auto read = models().read_metadata();
  ASSERT_OK(read);
  EXPECT_EQ(key_of("model_k"), "sk-hand");
  const std::string rewritten = read_file(file());
  EXPECT_EQ(rewritten.find("apiKey"), std::string::npos);
  EXPECT_EQ(rewritten.find("sk-hand"), std::string::npos);
  EXPECT_NE(rewritten.find("\"hasApiKey\": true"), std::string::npos);
  // The records returned by this same read already show the move; the caller does not have to read
  // again.
  EXPECT_TRUE((*read)[0].has_api_key);
}

TEST_F(PrivateModelsTest, ARefusingStoreLeavesTheKeyInTheFile) {
  const std::string content =
      R"([{"id":"model_k","displayName":"K","capability":"asr","enabled":true,"isDefault":true,)"
      R"("provider":"openai-compatible","baseUrl":"https://h/v1","modelName":"m","apiKey":"sk-hand"}])";
  write_file(file(), content);
  store_->refuse_writes(true);
  // The read succeeds although the key could not be moved, so the models stay usable. The file is
  // compared as a whole: even a rewrite with the same data would turn this one-line text into the
  // indented form.
  ASSERT_OK(models().read_metadata());
  EXPECT_EQ(read_file(file()), content);
  EXPECT_FALSE(key_of("model_k").has_value());
  // A save of another model meanwhile keeps the key in the file; no view shows it.
  auto other = request();
  // Without a key and switched off, this model needs nothing written to the store, so its save can
  // succeed while the store refuses.
  other.api_key.reset();
  other.enabled = false;
  ASSERT_OK(models().save(other));
  // The leftover key sits between modelName and hasApiKey, and the flag stays false because the
  // store does not hold the key yet.
  EXPECT_NE(read_file(file()).find("    \"modelName\": \"m\",\n    \"apiKey\": \"sk-hand\",\n    \"hasApiKey\": false"),
            std::string::npos)
      << read_file(file());
  auto listed = models().list();
  ASSERT_OK(listed);
  EXPECT_EQ(record_to_json(listed->at(0)).dump().find("sk-hand"), std::string::npos);
  // The fallback contains the key text, so a catalog that fails to build fails this check instead
  // of passing it with an empty string.
  EXPECT_EQ(models().sidecar_catalog().value_or(SidecarCatalog{"sk-hand"}).json.find("sk-hand"), std::string::npos);
  // Once the store takes it, the next read moves it.
  store_->refuse_writes(false);
  ASSERT_OK(models().read_metadata());
  EXPECT_EQ(key_of("model_k"), "sk-hand");
  EXPECT_EQ(read_file(file()).find("sk-hand"), std::string::npos);
}

// A store that takes every key but those of the accounts it is told to refuse.
class SelectiveCredentialStore final : public platform::FakeCredentialStore {
 public:
  explicit SelectiveCredentialStore(std::set<std::string> refused) : refused_(std::move(refused)) {}
  // A refused account fails before the base class is reached, so nothing is stored for it. The
  // other accounts go through the fake's own storage, which lets peek find them.
  Status set(const std::string& service, const std::string& account, const std::string& secret) override {
    if (refused_.contains(account)) return fail("凭据存储拒绝写入");
    return FakeCredentialStore::set(service, account, secret);
  }

 private:
  std::set<std::string> refused_;
};

struct KeyMoveCase {
  const char* name;
  std::set<std::string> refused;
};

// GoogleTest finds this function by the argument's type and prints the row's name in failure
// messages instead of the object's bytes.
void PrintTo(const KeyMoveCase& c, std::ostream* os) { *os << c.name; }

class KeyMoveTable : public ::testing::TestWithParam<KeyMoveCase> {};

// Each key moves on its own: a refusal for one model must neither hold back the other's key nor
// lose its own.
TEST_P(KeyMoveTable, TheFileKeepsOnlyTheKeysTheStoreRefused) {
  TempDir dir;
  const auto file = dir / "private-models.json";
  const std::string content =
      R"([{"id":"model_a","displayName":"A","capability":"asr","enabled":true,"isDefault":true,)"
      R"("provider":"openai-compatible","baseUrl":"https://h/v1","modelName":"m","apiKey":"sk-a"},)"
      R"({"id":"model_b","displayName":"B","capability":"text","enabled":true,"isDefault":true,)"
      R"("provider":"openai-compatible","baseUrl":"https://h/v1","modelName":"m","apiKey":"sk-b"}])";
  write_file(file, content);
  auto store = std::make_shared<SelectiveCredentialStore>(GetParam().refused);
  auto read = PrivateModels(dir.path(), store).read_metadata();
  ASSERT_OK(read);
  const std::string after = read_file(file);
  // Nothing was taken: the file stays exactly as the user wrote it.
  if (GetParam().refused.size() == 2) {
    EXPECT_EQ(after, content);
  }
  // For each model the key is in exactly one place. With "first_refused", the store has no entry
  // for model_a and the file keeps sk-a, while sk-b is in the store and gone from the file.
  for (const auto& [id, key] : {std::pair{"model_a", "sk-a"}, std::pair{"model_b", "sk-b"}}) {
    const bool refused = GetParam().refused.contains(id);
    EXPECT_EQ(store->peek(std::string(kCredentialService), id), refused ? std::nullopt : std::optional<std::string>(key))
        << id;
    EXPECT_EQ(after.find(key) != std::string::npos, refused) << id << "\n" << after;
  }
  // Once the store takes the rest, the next read moves it too.
  auto taking = std::make_shared<platform::FakeCredentialStore>();
  // This store starts empty and knows nothing of the keys taken in the first round, so the check
  // is on the file alone: no apiKey member may be left.
  ASSERT_OK(PrivateModels(dir.path(), taking).read_metadata());
  EXPECT_EQ(read_file(file).find("apiKey"), std::string::npos);
}

// The four rows are all the subsets of the two accounts, so a move that depends on the order of
// the records shows up.
INSTANTIATE_TEST_SUITE_P(Table, KeyMoveTable,
                         ::testing::Values(KeyMoveCase{"both_taken", {}}, KeyMoveCase{"first_refused", {"model_a"}},
                                           KeyMoveCase{"second_refused", {"model_b"}},
                                           KeyMoveCase{"both_refused", {"model_a", "model_b"}}),
                         [](const auto& row) { return std::string(row.param.name); });

// Each save is a read, a change and a rewrite of the whole file. The threads do not share a
// PrivateModels object, so a lock held inside one object would not help; without one lock for the
// process, two savers could read the same list and the later write would drop the other's model.
TEST_F(PrivateModelsTest, EightConcurrentSaversLoseNothing) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i, &failures] {
      for (int j = 0; j < 4; ++j) {
        auto r = request();
        r.display_name = "saver " + std::to_string(i) + "-" + std::to_string(j);
        // Steps 0 and 2 ask for the default role, which makes 16 claims from 8 threads. Each claim
        // takes the role from the holder before it, so one default is left whatever the order.
        r.is_default = j % 2 == 0;
        if (!models().save(r)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = models().list();
  ASSERT_OK(list);
  // Eight threads with four saves each make 32 records, provided none was overwritten.
  EXPECT_EQ(list->size(), 32u);
  int defaults = 0;
  for (const auto& r : *list) {
    defaults += r.is_default ? 1 : 0;
    EXPECT_EQ(key_of(r.id), "sk-test");
  }
  EXPECT_EQ(defaults, 1);
}

struct ValidationCase {
  // Becomes part of the test's name, where GoogleTest takes only letters, digits and underscores,
  // and must differ from row to row.
  std::string name;
  // Applied to the valid request just before the check, so a row states only how it departs from a
  // valid one.
  std::function<void(SavePrivateModelRequest&)> change;
  std::string message;  // empty: valid
};

void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ValidationTable : public ::testing::TestWithParam<ValidationCase> {};

// Compares the exact text, so a row also proves that no earlier rule answered before the one it is
// about.
TEST_P(ValidationTable, GivesTheFirstFailedRulesMessage) {
  auto r = request();
  GetParam().change(r);
  auto v = validate_request(r);
  if (GetParam().message.empty()) {
    EXPECT_OK(v);
  } else {
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text, GetParam().message);
  }
}

// The messages are spelled out again here, so a changed text fails a test. The two scheme messages
// also answer for the form rules: an https address with a query gets the same text as an http
// address on the local network.
const std::string kName = "模型展示名称长度必须为 1 到 80 个字符";
const std::string kProvider = "当前私有模型只支持内置模型协议";
const std::string kModel = "模型名称、供应商和模型标识不能为空";
const std::string kId = "私有模型 ID 格式无效";
const std::string kDefault = "默认模型必须处于启用状态";
const std::string kUrl = "模型 Base URL 不是合法 URL";
const std::string kHost = "模型 Base URL 缺少主机";
const std::string kHttps = "公网模型 Base URL 必须为无凭据 HTTPS；仅本机回环地址允许 HTTP，且禁止 query/fragment";
const std::string kWs = "实时 ASR WebSocket 地址必须为无凭据 ws/wss，且禁止 query/fragment";
const std::string kPath = "模型 Base URL 包含路径穿越或固定 endpoint";

// `n` counts copies, not bytes. Eighty copies of "名" are 240 bytes in UTF-8 and still pass, which
// shows that the name's limit counts characters.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The address is captured by value because the function is kept in the table and runs long after
// this call has returned.
auto set_url(std::string url) {
  return [url](SavePrivateModelRequest& r) { r.base_url = url; };
}
// Changes the provider as well, since it decides which schemes are allowed: wss passes here and is
// refused for the openai-compatible provider.
auto set_realtime(std::string url) {
  return [url](SavePrivateModelRequest& r) {
    r.provider = "aliyun-realtime-asr";
    r.base_url = url;
  };
}

// Several rows stand in pairs around a limit, such as a name of 80 and of 81 characters. The
// provider and the address are trimmed before they are checked, but the id is not, so a blank
// before it makes it invalid. The bytes C2 85 are the UTF-8 form of the control character U+0085,
// refused in a model name like a line feed.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidationTable,
    ::testing::Values(
        ValidationCase{"valid", [](auto&) {}, ""},
        ValidationCase{"name80", [](auto& r) { r.display_name = repeat("名", 80); }, ""},
        ValidationCase{"name81", [](auto& r) { r.display_name = repeat("名", 81); }, kName},
        ValidationCase{"nameBlank", [](auto& r) { r.display_name = "   "; }, kName},
        ValidationCase{"providerPadded", [](auto& r) { r.provider = "  openai-compatible "; }, ""},
        ValidationCase{"providerUnknown", [](auto& r) { r.provider = "anthropic"; }, kProvider},
        ValidationCase{"modelLineFeed", [](auto& r) { r.model_name = "gpt\nmini"; }, kModel},
        ValidationCase{"modelC1", [](auto& r) { r.model_name = "gpt\xC2\x85mini"; }, kModel},
        ValidationCase{"model161", [](auto& r) { r.model_name = repeat("m", 161); }, kModel},
        ValidationCase{"idUpperHex", [](auto& r) { r.id = "model_0123456789ABCDEF0123456789ABCDEF"; }, ""},
        ValidationCase{"idBraces", [](auto& r) { r.id = "model_{01234567-89ab-cdef-0123-456789abcdef}"; }, ""},
        ValidationCase{"idUrn", [](auto& r) { r.id = "model_urn:uuid:01234567-89ab-cdef-0123-456789abcdef"; }, ""},
        ValidationCase{"idPadded", [](auto& r) { r.id = " model_0123456789abcdef0123456789abcdef"; }, kId},
        ValidationCase{"idShort", [](auto& r) { r.id = "model_0123"; }, kId},
        ValidationCase{"defaultDisabledBeforeUrl",
                       [](auto& r) {
                         // This row breaks two rules at once, a disabled default and a bad
                         // address. The answer about the default fixes the order in which the
                         // rules are tried.
                         r.is_default = true;
                         r.enabled = false;
                         r.base_url = "not a url";
                       },
                       kDefault},
        ValidationCase{"notUrl", set_url("not a url"), kUrl},
        ValidationCase{"noHost", set_url("https:///v1"), kHost},
        ValidationCase{"httpIpv4Loopback", set_url("http://127.0.0.1:8080/v1"), ""},
        ValidationCase{"httpLocalhostCaps", set_url("http://LOCALHOST:8080/v1"), ""},
        ValidationCase{"httpIpv6Loopback", set_url("http://[::1]:8080/v1"), ""},
        ValidationCase{"httpLoopbackRange", set_url("http://127.0.0.2:8080/v1"), kHttps},
        ValidationCase{"httpLan", set_url("http://192.168.1.20:8080/v1"), kHttps},
        ValidationCase{"httpsUserinfo", set_url("https://u:p@a.example.com/v1"), kHttps},
        ValidationCase{"httpsQuery", set_url("https://a.example.com/v1?x=1"), kHttps},
        ValidationCase{"httpsBareQuery", set_url("https://a.example.com/v1?"), kHttps},
        ValidationCase{"httpsBareFragment", set_url("https://a.example.com/v1#"), kHttps},
        ValidationCase{"encodedDot", set_url("https://a.example.com/%2E%2E/v1"), kHttps},
        ValidationCase{"backslash", set_url("https://a.example.com\\v1"), kHttps},
        ValidationCase{"trailingSlashes", set_url("https://a.example.com/v1///"), ""},
        ValidationCase{"doubleSlash", set_url("https://a.example.com/v1//x"), kHttps},
        ValidationCase{"wsForOpenai", set_url("wss://a.example.com/v1"), kHttps},
        ValidationCase{"chatCompletions", set_url("https://a.example.com/v1/chat/completions/"), kPath},
        ValidationCase{"audioTranscriptions", set_url("https://a.example.com/v1/audio/transcriptions"), kPath},
        ValidationCase{"models", set_url("https://a.example.com/v1/models"), kPath},
        ValidationCase{"capitalsPass", set_url("https://a.example.com/v1/CHAT/COMPLETIONS"), ""},
        ValidationCase{"dotDot", set_url("https://a.example.com/v1/../x"), kPath},
        ValidationCase{"trimmedFirst", set_url("  https://a.example.com/v1  "), ""},
        ValidationCase{"realtimeWss", set_realtime("wss://nls.example.com/ws/v1"), ""},
        ValidationCase{"realtimeHttps", set_realtime("https://nls.example.com/ws/v1"), kWs},
        ValidationCase{"realtimeQuery", set_realtime("ws://nls.example.com/ws?x"), kWs}),
    [](const ::testing::TestParamInfo<ValidationCase>& row) { return row.param.name; });

// Every text goes in with blanks around it and must come out trimmed. A vendor key of blanks alone
// becomes the empty text, which the file leaves out, and all three trailing slashes of the address
// are dropped.
TEST_F(PrivateModelsTest, SavesStoresTheKeyAndTrimsTheRecord) {
  auto r = request();
  r.display_name = "  名字  ";
  r.provider = " openai-compatible ";
  r.vendor_key = "  ";
  r.model_key = " mk ";
  r.base_url = "  https://a.example.com/v1///  ";
  r.model_name = " gpt ";
  r.api_key = "  sk-new  ";
  auto list = saved_list(r);
  ASSERT_EQ(list.size(), 1u);
  const auto& saved = list[0];
  // Six is the length of "model_"; the rest must be a version 4 UUID, made by the save because the
  // request had no id.
  EXPECT_TRUE(saved.id.starts_with("model_") && crypto::is_uuid_v4(saved.id.substr(6))) << saved.id;
  EXPECT_EQ(saved.display_name, "名字");
  EXPECT_EQ(saved.provider, "openai-compatible");
  EXPECT_EQ(saved.vendor_key, "");
  EXPECT_EQ(saved.model_key, "mk");
  EXPECT_EQ(saved.base_url, "https://a.example.com/v1");
  EXPECT_EQ(saved.model_name, "gpt");
  EXPECT_TRUE(saved.has_api_key);
  // The request said is_default = false, so the role was assigned by the save itself.
  EXPECT_TRUE(saved.is_default) << "the only enabled text model becomes the default";
  EXPECT_EQ(key_of(saved.id), "sk-new");
  EXPECT_EQ(read_file(file()).find("sk-new"), std::string::npos);
}

// An absent key and a blank key mean different things: absent keeps the stored one, blank is an
// error. The cases run in order on one file, and the refused saves leave no record behind.
TEST_F(PrivateModelsTest, KeyRulesOfTheSave) {
  auto first = saved_list(request());
  const std::string id = first[0].id;

  auto blank = request(id);
  blank.api_key = " ";
  EXPECT_EQ(models().save(blank).error().text, "API Key 不能为空；如需保留已有凭证请不要传该字段");

  auto keep = request(id);
  keep.api_key.reset();
  keep.display_name = "renamed";
  auto kept = saved_list(keep);
  EXPECT_TRUE(kept[0].has_api_key);
  EXPECT_EQ(key_of(id), "sk-test");

  auto new_enabled = request();
  new_enabled.api_key.reset();
  EXPECT_EQ(models().save(new_enabled).error().text, "请提供模型 API Key");

  // A model that is switched off may be saved without a key; the same request with enabled = true
  // was refused just above.
  auto new_disabled = request();
  new_disabled.api_key.reset();
  new_disabled.enabled = false;
  auto with_disabled = saved_list(new_disabled);
  // New records go to the end of the list, so the disabled model is at index 1. The count of two
  // also shows that the refused save before it added nothing.
  ASSERT_EQ(with_disabled.size(), 2u);
  EXPECT_FALSE(with_disabled[1].has_api_key);

  // The id is well formed but belongs to no record. An id in a request asks for an edit, so the
  // save fails instead of creating a model under it.
  auto unknown = request("model_0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(models().save(unknown).error().text, "待编辑的私有模型不存在");

  // The default role is kept per capability, and a text model turned into a speech model would
  // carry its place and its key into the other group.
  auto other_cap = request(id);
  other_cap.capability = PrivateModelCapability::asr;
  EXPECT_EQ(models().save(other_cap).error().text, "模型能力创建后不可修改；请新增并重新测试对应能力模型");
}

// File and store cannot change in one step, so a refused key must undo the record. Otherwise the
// list would show an enabled model that has no credential.
TEST_F(PrivateModelsTest, AStoreThatRefusesTheKeyRestoresThePreviousFile) {
  saved_list(request());
  const std::string before = read_file(file());
  store_->refuse_writes(true);
  // The request has no id and would add a second record; the equal text afterwards shows that
  // neither that record nor a change of default stayed behind.
  auto r = models().save(request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "凭据存储拒绝了写入");
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(PrivateModelsTest, OneDefaultPerCapability) {
  auto asr = [](bool is_default, bool enabled = true) {
    auto r = request();
    r.capability = PrivateModelCapability::asr;
    r.is_default = is_default;
    r.enabled = enabled;
    return r;
  };
  // Gives the positions of the defaults. New records are appended and edits stay in place, so
  // until something is deleted a position is the number of the save that made the model.
  auto defaults = [](const std::vector<PrivateModelRecord>& list) {
    std::vector<int> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].is_default) out.push_back(static_cast<int>(i));
    }
    return out;
  };
  saved_list(asr(true));                    // 0: default
  saved_list(request());                    // 1: text default
  auto list = saved_list(asr(true));        // 2: takes over the asr default
  // Position 1 is the text default, which the speech models do not touch; position 2 has taken the
  // role from position 0.
  EXPECT_EQ(defaults(list), (std::vector<int>{1, 2}));
  list = saved_list(asr(false));            // 3
  EXPECT_EQ(defaults(list), (std::vector<int>{1, 2}));

  // The default switched off hands the role to the first other enabled model of its capability.
  auto off = asr(false, false);
  // Edits the present speech default to be neither enabled nor default. Its key is left out of the
  // request because the stored one stays.
  off.id = list[2].id;
  off.api_key.reset();
  list = saved_list(off);
  // Positions 0 and 3 are both enabled speech models that could take over; the one earlier in the
  // list gets the role.
  EXPECT_EQ(defaults(list), (std::vector<int>{0, 1}));
  auto still_default = off;
  still_default.is_default = true;
  EXPECT_EQ(models().save(still_default).error().text, "默认模型必须处于启用状态");

  // Deleting the default promotes the first enabled remaining one; the text default stays.
  auto after_delete = models().remove(list[0].id);
  ASSERT_OK(after_delete);
  // After the deletion the old positions 1, 2 and 3 become 0, 1 and 2. The text default is now at
  // 0, the disabled speech model at 1 is passed over, and the enabled one at 2 takes the role.
  EXPECT_EQ(defaults(*after_delete), (std::vector<int>{0, 2}));
  // `list` still holds the ids from before the deletion, so the removed model's id can be looked
  // up. Its key must leave the store together with the record.
  EXPECT_FALSE(key_of(list[0].id).has_value());
  EXPECT_EQ(models().remove("model_missing").error().text, "私有模型不存在");
}

// A stored key was entered for one server. If an edit could change the address and keep the key,
// the next request would hand it to a different server, so a new scheme, host or port needs the
// key typed in again.
TEST_F(PrivateModelsTest, AKeptKeyIsNotCarriedToAnotherOrigin) {
  auto list = saved_list(request());
  const std::string id = list[0].id;
  struct Case {
    std::string url;
    bool same_origin;
  };
  // The rows run on the same model. The first two are saved and change its path but not its
  // origin; the refused ones change nothing, so every row is compared with port 443 of the same
  // host.
  const std::vector<Case> cases = {
      {"https://a.example.com/v2", true},          // path only: same server
      {"https://A.EXAMPLE.COM:443/v1/", true},     // the default port spelled out, host in capitals
      {"https://b.example.com/v1", false},         // host
      {"https://a.example.com:8443/v1", false},    // port
      {"http://a.example.com:443/v1", false},      // scheme (refused by validation anyway)
  };
  for (const auto& c : cases) {
    auto edit = request(id);
    edit.api_key.reset();
    edit.base_url = c.url;
    if (c.same_origin) {
      ASSERT_OK(models().save(edit));
      continue;
    }
    // The test command is checked too, because it would send the kept key to the new address
    // before anything is saved.
    auto probe = models().test(edit);
    ASSERT_FALSE(probe.has_value()) << c.url;
    auto saved = models().save(edit);
    ASSERT_FALSE(saved.has_value()) << c.url;
    // The http address already fails the URL rule and gets that rule's text, so for that row only
    // the refusal itself is checked.
    if (c.url.starts_with("https")) {
      EXPECT_EQ(probe.error().code, "MODEL_API_KEY_REQUIRED");
      EXPECT_EQ(probe.error().message, "请先填写 API Key。");
      EXPECT_FALSE(probe.error().internal);
      EXPECT_EQ(saved.error().text, "请先填写 API Key。");
    }
  }
  // With a new key the move is fine.
  auto moved = request(id);
  moved.base_url = "https://b.example.com/v1";
  moved.api_key = "sk-for-b";
  // A direct save makes no connection, so the new address does not have to answer.
  ASSERT_OK(models().save(moved));
  EXPECT_EQ(key_of(id), "sk-for-b");
}

// The addresses and names are compared after trimming, so extra slashes and blanks do not count as
// a change. The display name, the enabled state and the vendor key play no part in reaching the
// endpoint and do not call for a probe either.
TEST_F(PrivateModelsTest, ProbeDecision) {
  auto stored = record("model_a", PrivateModelCapability::text, true, true);
  auto same = request("model_a");
  same.api_key.reset();
  same.base_url = stored.base_url + "//";
  same.model_name = " " + stored.model_name + " ";
  same.provider = " openai-compatible";
  same.display_name = "another name";
  same.enabled = false;
  same.vendor_key = "v";
  EXPECT_FALSE(private_model_save_requires_probe(&stored, same));
  // Null stands for a model that is not stored yet; with no earlier settings to rely on, it needs
  // the probe even without a new key.
  EXPECT_TRUE(private_model_save_requires_probe(nullptr, same));
  auto with_key = same;
  with_key.api_key = "k";
  // A new key calls for a probe even when address, model and provider stay the same, since the
  // endpoint has not accepted that key before.
  EXPECT_TRUE(private_model_save_requires_probe(&stored, with_key));
  auto model = same;
  model.model_name = "other";
  EXPECT_TRUE(private_model_save_requires_probe(&stored, model));
  auto url = same;
  url.base_url = "https://api.example.com/v2";
  EXPECT_TRUE(private_model_save_requires_probe(&stored, url));
}

// The four records cover the cases that matter: enabled with a key, enabled without one, disabled
// with a key, and a realtime provider. All are written with has_api_key = false, so whatever the
// views say about keys must come from the store.
TEST_F(PrivateModelsTest, Catalogs) {
  auto a = record("model_a", PrivateModelCapability::text, true, true);
  auto b = record("model_b", PrivateModelCapability::asr, true, true);  // no key
  auto c = record("model_c", PrivateModelCapability::asr, false, false);
  auto d = record("model_d", PrivateModelCapability::asr, true, false, "tencent-realtime-asr");
  ASSERT_OK(models().write_metadata({a, b, c, d}));
  // The blanks are stored as given. The sidecar's catalog trims the key to "sk-a", while runtime()
  // further down returns it with its blanks.
  ASSERT_OK(store_->set(std::string(kCredentialService), "model_a", "  sk-a  "));
  ASSERT_OK(store_->set(std::string(kCredentialService), "model_c", "sk-c"));
  ASSERT_OK(store_->set(std::string(kCredentialService), "model_d", "appid=1;secretid=2;secretkey=3"));

  auto sidecar = models().sidecar_catalog();
  ASSERT_OK(sidecar);
  EXPECT_FALSE(sidecar->keys_unavailable);
  // model_b has no key and goes in switched off with the placeholder. model_c has a key, but being
  // disabled it gets the placeholder as well, so its key does not leave the store. model_d is
  // missing because its realtime provider is not passed to the sidecar.
  EXPECT_EQ(sidecar->json,
            R"([{"id":"model_a","displayName":"模型 model_a","capability":"text","enabled":true,"isDefault":true,)"
            R"("provider":"openai-compatible","baseUrl":"https://api.example.com/v1","modelName":"m-model_a","apiKey":"sk-a"},)"
            R"({"id":"model_b","displayName":"模型 model_b","capability":"asr","enabled":false,"isDefault":false,)"
            R"("provider":"openai-compatible","baseUrl":"https://api.example.com/v1","modelName":"m-model_b",)"
            R"("apiKey":"disabled-model-without-runtime-credential"},)"
            R"({"id":"model_c","displayName":"模型 model_c","capability":"asr","enabled":false,"isDefault":false,)"
            R"("provider":"openai-compatible","baseUrl":"https://api.example.com/v1","modelName":"m-model_c",)"
            R"("apiKey":"disabled-model-without-runtime-credential"}])");

  auto pub = models().public_catalog();
  ASSERT_OK(pub);
  // This list does include the realtime model_d. model_b is shown as neither enabled nor default,
  // although the file says both, because it could not run without a key.
  ASSERT_EQ(pub->size(), 4u);
  EXPECT_TRUE((*pub)[0].enabled && (*pub)[0].is_default);
  EXPECT_FALSE((*pub)[1].enabled || (*pub)[1].is_default);
  EXPECT_TRUE((*pub)[3].enabled);
  EXPECT_EQ(public_record_to_json((*pub)[3]).dump(),
            R"({"id":"model_d","displayName":"模型 model_d","capability":"asr","enabled":true,"isDefault":false})");

  auto list = models().list();
  ASSERT_OK(list);
  // The file says false for this model; the interface form corrects the flag from the store.
  EXPECT_TRUE((*list)[2].has_api_key);
  EXPECT_FALSE((*list)[1].has_api_key);
  EXPECT_EQ(record_to_json((*list)[1]).dump().find("apiKey"), std::string::npos);

  struct RuntimeCase {
    std::string id;
    PrivateModelCapability cap;
    std::string expected;  // the error text, or the key
  };
  // The rows also fix the order of the checks. model_c is asked for with the wrong capability and
  // is still reported as disabled, so the enabled state is looked at before the capability. The
  // first row shows that the id is trimmed.
  const std::vector<RuntimeCase> runtime = {
      {" model_a ", PrivateModelCapability::text, "  sk-a  "},
      {"model_a", PrivateModelCapability::asr, "模型能力与当前语音识别流程不匹配。"},
      {"model_b", PrivateModelCapability::asr, "模型缺少运行凭证，请在模型管理中补充 API Key。"},
      {"model_c", PrivateModelCapability::text, "模型已禁用，请在模型管理中启用后重试。"},
      {"model_z", PrivateModelCapability::asr, "模型不存在，请重新选择可用模型。"},
  };
  for (const auto& row : runtime) {
    auto r = models().runtime(row.id, row.cap);
    EXPECT_EQ(r ? r->api_key : r.error().text, row.expected) << row.id;
  }

  // A store that cannot answer yet: every model goes in disabled, and the catalog says why.
  store_->refuse_reads(true);
  auto locked = models().sidecar_catalog();
  ASSERT_OK(locked);
  // model_b above also went in disabled for want of a key, but with this flag false. The flag
  // tells a store that cannot answer from a model that has no key, so the caller knows that asking
  // again later may help.
  EXPECT_TRUE(locked->keys_unavailable);
  EXPECT_EQ(locked->json.find("sk-a"), std::string::npos);
  EXPECT_EQ(locked->json.find(R"("enabled":true)"), std::string::npos) << locked->json;
}

// The fallbacks are "?" and a list of one, so an error cannot look like the empty result. For
// runtime() a missing file is the same as an unknown id.
TEST_F(PrivateModelsTest, NoFileGivesEmptyCatalogs) {
  EXPECT_EQ(models().sidecar_catalog().value_or(SidecarCatalog{"?"}).json, "[]");
  EXPECT_TRUE(models().public_catalog().value_or(std::vector<PublicModelCatalogRecord>{{}}).empty());
  EXPECT_EQ(models().runtime("model_a", PrivateModelCapability::asr).error().text, "模型不存在，请重新选择可用模型。");
}

TEST(SaveRequestReader, ReadsObjectsAndArraysAndRefusesMissingMembers) {
  // A null apiKey reads like an absent one, so it asks to keep the stored key rather than to store
  // an empty one. The unknown member is ignored.
  Json object = {{"displayName", "n"}, {"capability", "asr"}, {"enabled", true}, {"isDefault", false},
                 {"provider", "openai-compatible"}, {"baseUrl", "https://h/v1"}, {"modelName", "m"},
                 {"apiKey", nullptr}, {"unknown", 1}};
  auto r = parse_save_request(object);
  ASSERT_OK(r);
  EXPECT_FALSE(r->api_key.has_value());
  EXPECT_EQ(r->capability, PrivateModelCapability::asr);
  // In the array form the place decides the meaning, so optional values must be given as null and
  // cannot be left out: places 7 and 8 are the vendor key and the model key.
  Json array = Json::array({"model_x", "n", "text", true, false, "openai-compatible", nullptr, nullptr, "https://h/v1", "m", "k"});
  auto a = parse_save_request(array);
  ASSERT_OK(a);
  EXPECT_EQ(a->id.value_or(""), "model_x");
  EXPECT_EQ(a->api_key.value_or(""), "k");
  object.erase("baseUrl");
  EXPECT_FALSE(parse_save_request(object).has_value());
  // The address is put back first, so the next failure can only come from the unknown capability.
  object["baseUrl"] = "https://h/v1";
  object["capability"] = "video";
  EXPECT_FALSE(parse_save_request(object).has_value());
}

// The bodies are compared as text, which fixes the alphabetical order of the members at every
// level. The model name goes in as given, blanks included; trimming it is the caller's part.
TEST(ProbeBodies, AreCompactWithSortedMembers) {
  EXPECT_EQ(build_text_probe_body(" gpt "),
            R"({"max_completion_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":" gpt "})");
  const std::string wav = probe_wav();
  // A PCM header takes 44 bytes, and one 16-bit sample adds 2. The "data" mark at offset 36 is
  // followed by its 4-byte length, which leaves the sample at 44.
  ASSERT_EQ(wav.size(), 46u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(36, 4), "data");
  // 46 bytes are 15 groups of three and one byte over, so the Base64 text has 64 characters and
  // ends in "==".
  EXPECT_EQ(build_asr_probe_body("w"),
            R"({"messages":[{"content":[{"input_audio":{"data":"data:audio/wav;base64,)"
            R"(UklGRiYAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQIAAAAAAA=="},"type":"input_audio"}],)"
            R"("role":"user"}],"model":"w"})");
}

// ---- the commands ------------------------------------------------------------------------------

struct CommandApp {
  // Members are built from the top down and destroyed in reverse. `services` copies `store`, which
  // therefore has to stand before it, and the folder is removed after the app that uses it is
  // gone.
  TempDir dir;
  std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
  std::optional<framework::App> app;
  framework::AppHandle handle;
  PrivateModelServices services{store, ProbeSettings{}};
  CommandApp() {
    framework::AppBuilder builder(std::make_unique<framework::HeadlessBackend>(dir.path()));
    framework::AppContext ctx;
    ctx.identifier = "test";
    app.emplace(std::move(*builder.build(ctx)));
    // Taken once the app is in its final place inside the optional, not from the temporary that
    // the builder returned.
    handle = app->handle();
  }
};

TEST(PrivateModelCommands, OnlyTheHubMayCallThem) {
  CommandApp a;
  // Holds both "request" and "modelId", so the same arguments serve every command and a refusal
  // cannot be due to a missing member. With this realtime provider the probe checks the credential
  // without connecting, and the hub's calls below can succeed.
  Json args = {{"request", Json{{"displayName", "n"}, {"capability", "text"}, {"enabled", false}, {"isDefault", false},
                                {"provider", "aliyun-realtime-asr"}, {"baseUrl", "wss://h/ws"}, {"modelName", "m"},
                                {"apiKey", "k"}}},
               {"modelId", "model_x"}};
  const std::string forbidden = "当前窗口无权执行敏感管理操作（错误码：SENSITIVE_MANAGEMENT_FORBIDDEN）";
  // "Hub" and the empty label show that the window's name is compared exactly, capitals included.
  for (const std::string window : {"main", "toast", "result", "Hub", ""}) {
    EXPECT_EQ(save_private_model_command(a.handle, a.services, window, args).error().text, forbidden) << window;
    EXPECT_EQ(delete_private_model_command(a.handle, a.services, window, args).error().text, forbidden) << window;
    EXPECT_EQ(test_private_model_command(a.handle, a.services, window, args).error().text, forbidden) << window;
    EXPECT_EQ(list_private_models_command(a.handle, a.services, window).error().text, forbidden) << window;
    // The secret-free catalog is lent to the result window's retry as well.
    if (window != "result") {
      EXPECT_EQ(list_public_model_catalog_command(a.handle, a.services, window).error().text, forbidden) << window;
    }
  }
  EXPECT_TRUE(list_public_model_catalog_command(a.handle, a.services, "result").has_value());
  // The refused saves were complete requests, so the missing file shows that the window is checked
  // before anything is written.
  EXPECT_FALSE(std::filesystem::exists(a.dir / "private-models.json"));

  auto tested = test_private_model_command(a.handle, a.services, "hub", args);
  ASSERT_OK(tested);
  // The members go out in the order written.
  EXPECT_EQ(tested->dump(),
            R"({"success":true,"message":"实时 ASR provider 配置格式验证通过；真实连通性会在录音时通过 WebSocket 验证。"})");
  auto saved = save_private_model_command(a.handle, a.services, "hub", args);
  ASSERT_OK(saved);
  EXPECT_EQ((*saved)["provider"], "aliyun-realtime-asr");
  // The reply is built after the key was stored, so it reports the key as present without showing
  // it.
  EXPECT_EQ((*saved)["hasApiKey"], true);
  auto deleted = delete_private_model_command(a.handle, a.services, "hub", Json{{"modelId", (*saved)["id"]}});
  EXPECT_OK(deleted);
  // The first deletion removed the record, so the second fails. The text ends in a diagnostic id
  // that differs from call to call, hence the check of its beginning only.
  auto again = delete_private_model_command(a.handle, a.services, "hub", Json{{"modelId", (*saved)["id"]}});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().has_code("MODEL_DELETE_FAILED"));
  EXPECT_TRUE(again.error().text.starts_with("删除模型配置失败。（错误码：MODEL_DELETE_FAILED，诊断 ID：")) << again.error();
}

// A test can end badly in two ways. A wrong configuration or credential is a normal reply with
// success = false and an error code, which the window can show; a failure inside the application
// comes back as the command's error.
TEST(PrivateModelCommands, TestAnswersFailuresAsResultsOrInternalErrors) {
  CommandApp a;
  Json bad = {{"displayName", repeat("名", 81)}, {"capability", "text"}, {"enabled", true}, {"isDefault", false},
              {"provider", "openai-compatible"}, {"baseUrl", "https://h/v1"}, {"modelName", "m"}, {"apiKey", "k"}};
  auto invalid = test_private_model_command(a.handle, a.services, "hub", Json{{"request", bad}});
  ASSERT_OK(invalid);
  EXPECT_EQ((*invalid)["success"], false);
  EXPECT_EQ((*invalid)["errorCode"], "MODEL_CONFIG_INVALID");
  EXPECT_TRUE((*invalid)["message"].get<std::string>().starts_with("模型配置无效。（错误码：MODEL_CONFIG_INVALID，诊断 ID："));

  // Built from the request above with the name made valid, so the incomplete credential is the one
  // thing wrong with it.
  Json realtime = bad;
  realtime["displayName"] = "n";
  realtime["provider"] = "tencent-realtime-asr";
  realtime["baseUrl"] = "wss://h/ws";
  realtime["apiKey"] = "appid=1";
  auto missing = test_private_model_command(a.handle, a.services, "hub", Json{{"request", realtime}});
  ASSERT_OK(missing);
  EXPECT_EQ((*missing)["errorCode"], "MODEL_REALTIME_CREDENTIAL_INVALID");
  // The reply's errorCode names the credential problem, while the message is the general text with
  // its own code. A caller that wants the cause has to read errorCode.
  EXPECT_TRUE((*missing)["message"].get<std::string>().starts_with("桌面操作失败，请稍后重试。（错误码：DESKTOP_OPERATION_FAILED"));

  Json stored = realtime;
  // The id is well formed but not in the file, and no key is given, so the test has to look for a
  // stored model that does not exist. That counts as an internal failure and not as a result of
  // the test.
  stored["id"] = "model_0123456789abcdef0123456789abcdef";
  stored.erase("apiKey");
  auto internal = test_private_model_command(a.handle, a.services, "hub", Json{{"request", stored}});
  ASSERT_FALSE(internal.has_value());
  EXPECT_TRUE(internal.error().text.starts_with("模型连通性测试失败。（错误码：MODEL_TEST_INTERNAL_FAILED")) << internal.error();
}

struct CredentialCase {
  std::string provider;
  std::string credential;
  // The expected text of either outcome, success or failure, so that one comparison serves all
  // rows.
  std::string message;
};

TEST(RealtimeCredentialCheck, FormatRules) {
  const std::string ok = "实时 ASR provider 配置格式验证通过；真实连通性会在录音时通过 WebSocket 验证。";
  // "App ID", "Secret-Id" and "SECRET_KEY" match because keys are compared in normalized form. The
  // number 1 is not a text, so that appid counts as missing. "[1,2]" is not an object and is read
  // as key=value entries, which explains its format message in place of the JSON one. The aliyun
  // provider needs no fields and takes any text that is not blank.
  const std::vector<CredentialCase> cases = {
      {"aliyun-realtime-asr", "anything at all", ok},
      {"aliyun-realtime-asr", "   ", "实时 ASR 凭证不能为空。"},
      {"tencent-realtime-asr", R"({"App ID":"1","Secret-Id":"2","SECRET_KEY":"3"})", ok},
      {"tencent-realtime-asr", R"({"appid":1,"secretid":"2","secretkey":"3"})", "实时 ASR 凭证缺少 appid 字段。"},
      {"tencent-realtime-asr", R"({"appid":"1",)", "实时 ASR 凭证 JSON 格式无效。"},
      {"tencent-realtime-asr", R"({"appid":"1"} x)", "实时 ASR 凭证 JSON 格式无效。"},
      {"iflytek-realtime-asr", "appid=1;apikey=2", ok},
      {"iflytek-realtime-asr", "appid = 1\napi_key=2", ok},
      {"iflytek-realtime-asr", "appid=1", "实时 ASR 凭证缺少 apikey 字段。"},
      {"iflytek-realtime-asr", "just a token", "实时 ASR 凭证格式无效，请使用 JSON 或 key=value 多字段格式。"},
      {"iflytek-realtime-asr", "[1,2]", "实时 ASR 凭证格式无效，请使用 JSON 或 key=value 多字段格式。"},
  };
  TempDir dir;
  // One object serves all rows, because test() saves nothing and the requests have no id that
  // could bring in a stored key.
  PrivateModels models(dir.path(), std::make_shared<platform::FakeCredentialStore>());
  for (const auto& c : cases) {
    auto r = request();
    r.provider = c.provider;
    r.base_url = "wss://asr.example.com/ws";
    r.api_key = c.credential;
    if (text::is_blank(c.credential)) {
      // A blank key is no key for a new model.
      EXPECT_EQ(models.test(r).error().code, "MODEL_API_KEY_REQUIRED");
      continue;
    }
    auto out = models.test(r);
    EXPECT_EQ(out ? *out : out.error().message, c.message) << c.provider << " " << c.credential;
    if (!out) {
      // All format failures share this code; they differ in the message alone.
      EXPECT_EQ(out.error().code, "MODEL_REALTIME_CREDENTIAL_INVALID");
    }
  }
}

}  // namespace
}  // namespace tw::private_models
