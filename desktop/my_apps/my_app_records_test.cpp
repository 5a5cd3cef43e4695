/*
 * Checks the stored record document, the field and request checks, the response builder and two
 * static-file helpers by calling them directly, with no server or app object running. Document
 * tests move text through parse_document and serialize_document, then through load_document and
 * save_document on a temporary folder. Request tests compare error_of with the exact text a user
 * would see, so changing a message means changing the table here. An empty string from error_of
 * stands for success.
 */
#include "desktop/my_apps/detail/my_app_records.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "desktop/my_apps/detail/static_site_server.hpp"
#include "tests/support/test_support.hpp"

namespace tw::my_apps {
namespace {

using tw::testing::error_of;

// The whole text is compared, so the two-space indent, the empty array kept on one line and the
// missing line feed at the end are all fixed. A default document carries version 1.
TEST(MyAppsDocument, EmptyDocumentIsFourLinesWithoutFinalLineFeed) {
  EXPECT_EQ(serialize_document(MyAppsDocument{}), "{\n  \"version\": 1,\n  \"apps\": []\n}");
}

TEST(MyAppsDocument, KeepsVersionWritesAbsentMembersAsNullAndDropsUnknownOnes) {
  auto doc = parse_document(R"({"version":3,"apps":[{"id":"app_1","name":"N","logoDataUrl":"","accessType":"local",
    "createdAt":"t","updatedAt":"t","extra":1}]})");
  ASSERT_OK(doc);
  // The version comes from the text and not from the default of 1, so a rewrite keeps a 3 as a 3.
  EXPECT_EQ(doc->version, 3u);
  ASSERT_EQ(doc->apps.size(), 1u);
  EXPECT_FALSE(doc->apps[0].port);
  const std::string written = serialize_document(*doc);
  EXPECT_NE(written.find("\"version\": 3"), std::string::npos);
  EXPECT_NE(written.find("\"port\": null"), std::string::npos);
  EXPECT_NE(written.find("\"publicSubdomain\": null"), std::string::npos);
  // The search covers the whole text, so the unknown member may survive neither as a key nor
  // inside a value.
  EXPECT_EQ(written.find("extra"), std::string::npos);
  auto again = parse_document(written);
  ASSERT_OK(again);
  // An absent port and a port written as null must read back equal, or a load followed by a save
  // would change records.
  EXPECT_EQ(again->apps, doc->apps);
}

TEST(MyAppsDocument, UnreadableDocuments) {
  // This fragment leaves out accessType on purpose: the second loop adds it together with the
  // faulty member.
  const std::string good_app =
      R"("id":"a","name":"N","logoDataUrl":"","createdAt":"t","updatedAt":"t")";
  // One rule is broken per row: empty text, a missing version, a missing apps list, a negative
  // version, 4294967296 (one above the largest 32-bit unsigned value), a repeated key even with
  // equal values, an app without logoDataUrl, and text after the closing brace.
  const char* cases[] = {
      "",
      R"({"apps":[]})",
      R"({"version":1})",
      R"({"version":-1,"apps":[]})",
      R"({"version":4294967296,"apps":[]})",
      R"({"version":1,"version":1,"apps":[]})",
      R"({"version":1,"apps":[{"id":"a","name":"N","accessType":"local","createdAt":"t","updatedAt":"t"}]})",
      R"({"version":1,"apps":[]} x)",
  };
  for (const char* c : cases) EXPECT_FALSE(parse_document(c).has_value()) << c;
  // Port 70000 is above 65535 and 1.5 is no integer. The last fragment repeats name, which
  // good_app already holds, and also makes it null.
  for (const std::string bad : {R"("accessType":"Local")", R"("accessType":"local","port":70000)",
                                R"("accessType":"local","port":1.5)", R"("accessType":"local","name":null)"}) {
    const std::string text = R"({"version":1,"apps":[{)" + good_app + "," + bad + "}]}";
    EXPECT_FALSE(parse_document(text).has_value()) << text;
  }
}

TEST(MyAppsDocument, LoadWithoutFileCreatesFoldersOnlyAndBrokenFileFails) {
  tw::testing::TempDir dir;
  const auto apps = dir.path() / "my-apps";
  // The folder does not exist yet. A missing document counts as a fresh start and gives the
  // default version, but no file is written until something is saved.
  auto doc = load_document(apps);
  ASSERT_OK(doc);
  EXPECT_EQ(doc->version, 1u);
  EXPECT_TRUE(fs::is_directory(apps / "my-app-sites"));
  EXPECT_FALSE(fs::exists(apps / "my-apps.json"));
  // An empty file is not treated like a missing one: it fails to parse, so damaged data is
  // reported instead of being taken for an empty list.
  tw::testing::write_file(apps / "my-apps.json", "");
  EXPECT_TRUE(error_of(load_document(apps)).starts_with("解析我的应用配置失败：")) << error_of(load_document(apps));
  // Saving works over the unreadable file, because the document is replaced as a whole.
  ASSERT_OK(save_document(apps, MyAppsDocument{}));
  EXPECT_EQ(tw::testing::read_file(apps / "my-apps.json"), serialize_document(MyAppsDocument{}));
}

// A failed save says which step failed and leaves no temporary file; the document stays as it was.
TEST(MyAppsDocument, FailedSavesNameTheirStepAndLeaveNoTemporaryFile) {
  tw::testing::TempDir dir;
  const auto apps = dir.path() / "my-apps";
  MyAppsDocument doc;
  // A version other than the default makes the saved text differ from the default document that
  // the failing saves try to write, so an overwrite would show.
  doc.version = 7;
  ASSERT_OK(save_document(apps, doc));
  const std::string saved = tw::testing::read_file(apps / "my-apps.json");
  EXPECT_EQ(document_temp_path(apps), apps / "my-apps.tmp");
  EXPECT_FALSE(fs::exists(apps / "my-apps.tmp"));
  // The temporary file cannot be written (a folder holds its name).
  fs::create_directory(apps / "my-apps.tmp");
  EXPECT_TRUE(error_of(save_document(apps, MyAppsDocument{})).starts_with("写入我的应用配置失败："))
      << error_of(save_document(apps, MyAppsDocument{}));
  EXPECT_EQ(tw::testing::read_file(apps / "my-apps.json"), saved);
  fs::remove(apps / "my-apps.tmp");
  // The rename over the document fails (a folder with content holds the document's name).
  const auto other = dir.path() / "other";
  // A file cannot be renamed over a folder. Here the temporary file can be written and the last
  // step fails, so the error has a different prefix from the one above.
  tw::testing::write_file(other / "my-apps.json" / "inside", "x");
  EXPECT_TRUE(error_of(save_document(other, MyAppsDocument{})).starts_with("保存我的应用配置失败："))
      << error_of(save_document(other, MyAppsDocument{}));
  EXPECT_FALSE(fs::exists(other / "my-apps.tmp"));
  // Leftovers of saves cut short are removed at start-up.
  tw::testing::write_file(apps / "my-apps.tmp", "{");
  // Two name forms count as leftovers: the fixed my-apps.tmp and a hidden name ending in 16 hex
  // digits. The saved document beside them must stay.
  tw::testing::write_file(apps / ".my-apps.json.tmp-00ff00ff00ff00ff", "{");
  remove_leftover_document_temporaries(apps);
  EXPECT_FALSE(fs::exists(apps / "my-apps.tmp"));
  EXPECT_FALSE(fs::exists(apps / ".my-apps.json.tmp-00ff00ff00ff00ff"));
  EXPECT_EQ(tw::testing::read_file(apps / "my-apps.json"), saved);
}

TEST(MyAppsRecords, TimeAndIdForms) {
  EXPECT_TRUE(std::regex_match(now_iso_string(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+00:00)")));
  // The pattern adds up to 12 + 1 + 3 + 1 + 15 = 32 hex digits. The fixed 4 and the 8, 9, a or b
  // sit where a random (version 4) UUID has its version and variant, written without hyphens.
  EXPECT_TRUE(std::regex_match(new_app_id(), std::regex("app_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
}

TEST(MyAppsRequests, FieldChecks) {
  struct Case {
    std::string name;
    std::string expected;  // "" when valid
  };
  std::string chinese80, chinese81;
  // The character takes three bytes in UTF-8, so 80 of them are 240 bytes. The name passes only if
  // the limit counts characters and not bytes.
  for (int i = 0; i < 80; ++i) chinese80 += "字";
  chinese81 = chinese80 + "字";
  const Case names[] = {{"  ", "请填写应用名称。"}, {" ok ", ""}, {chinese80, ""}, {chinese81, "应用名称最多 80 个字符。"}};
  for (const auto& c : names) EXPECT_EQ(error_of(validate_name(c.name)), c.expected) << c.name;

  // The png prefix is 22 characters long, so the last row is 400001 characters in total. A prefix
  // with no data after it passes, and the prefix is matched with regard to case.
  const Case logos[] = {
      {"", ""},
      {"data:image/png;base64,", ""},
      {"data:image/gif;base64,AAAA", "logo 仅支持 png、jpeg、webp 或 svg 图片。"},
      {"DATA:image/png;base64,AAAA", "logo 仅支持 png、jpeg、webp 或 svg 图片。"},
      {"data:image/png;base64," + std::string(400'001 - 22, 'A'), "logo 文件过大，请选择更小的图片。"},
  };
  for (const auto& c : logos) EXPECT_EQ(error_of(validate_logo_data_url(c.name)), c.expected) << c.name.substr(0, 40);

  const Case urls[] = {{"", "请输入合法的网址。"},
                       {"ftp://example.com/x", "远程 URL 仅支持 http 或 https。"},
                       {"not a url", "请输入合法的网址。"}};
  for (const auto& c : urls) EXPECT_EQ(error_of(validate_remote_url(c.name)), c.expected) << c.name;
  // Normalizing trims the blanks, lowers scheme and host, drops port 80 as the default for http
  // and adds the root path.
  auto normalized = validate_remote_url("  HTTP://Example.COM:80  ");
  ASSERT_OK(normalized);
  EXPECT_EQ(*normalized, "http://example.com/");

  // "-a_b" breaks two rules and must report the hyphen, which fixes the order of the checks. The
  // last two rows sit on both sides of the 63-character limit.
  const Case subs[] = {{"-abc", "公网二级域名前缀不能以短横线开头或结尾。"},
                       {"a_b", "公网二级域名仅支持小写字母、数字和短横线。"},
                       {"-a_b", "公网二级域名前缀不能以短横线开头或结尾。"},
                       {std::string(63, 'a'), ""},
                       {std::string(64, 'a'), "公网二级域名前缀最多 63 个字符。"}};
  for (const auto& c : subs) EXPECT_EQ(error_of(normalize_public_subdomain(c.name)), c.expected) << c.name;
  auto sub = normalize_public_subdomain(std::string(" My-App. "));
  ASSERT_OK(sub);
  EXPECT_EQ(*sub, std::optional<std::string>("my-app"));
  // Once the dots are stripped nothing is left. That is a success without a subdomain, not an
  // error.
  auto dots = normalize_public_subdomain(std::string("..."));
  ASSERT_OK(dots);
  EXPECT_FALSE(dots->has_value());
}

TEST(MyAppsRequests, Decoding) {
  auto create = decode_create_params(Json{{"name", "A"}, {"accessType", "local"}, {"port", 18100}});
  ASSERT_TRUE(create);
  EXPECT_EQ(create->port, std::optional<std::uint16_t>(18100));
  EXPECT_FALSE(create->logo_data_url);
  // By position, members after accessType may be left off.
  EXPECT_TRUE(decode_create_params(Json::array({"A", "", "remote"})));
  // Refused here are a port out of range, a null logo, a wrongly cased access type, an unknown
  // member, a missing name and a bare string.
  const Json refused[] = {
      Json{{"name", "A"}, {"accessType", "local"}, {"port", 70000}},
      Json{{"name", "A"}, {"accessType", "local"}, {"logoDataUrl", nullptr}},
      Json{{"name", "A"}, {"accessType", "Local"}},
      Json{{"name", "A"}, {"accessType", "local"}, {"other", 1}},
      Json{{"accessType", "local"}},
      Json("text"),
  };
  for (const auto& r : refused) EXPECT_FALSE(decode_create_params(r)) << r.dump();
  // Unlike the null logo refused above, a null port is accepted here.
  EXPECT_TRUE(decode_update_params(Json{{"id", "app_1"}, {"name", "A"}, {"accessType", "remote"}, {"port", nullptr}}));
  EXPECT_FALSE(decode_update_params(Json{{"name", "A"}, {"accessType", "remote"}}));
  EXPECT_TRUE(decode_open_params(Json{{"appId", "a"}, {"target", "browser"}}));
  EXPECT_FALSE(decode_open_params(Json{{"appId", "a"}, {"target", "window"}}));
  EXPECT_FALSE(decode_app_id_params(Json::object()));
}

TEST(MyAppsResponses, AddressesAndStatusByKind) {
  MyAppRecord local{.id = "app_l", .name = "L", .access_type = MyAppAccessType::local, .port = 18100};
  MyAppRecord remote{.id = "app_r", .name = "R", .access_type = MyAppAccessType::remote,
                     .remote_url = std::string("https://x.test/")};
  const auto url = [](const std::string& s) { return "https://" + s + ".tunnel.test"; };
  // With no entry in the status map a local app counts as paused. The record has no subdomain yet,
  // so the public address stays empty.
  auto l = build_app_response(local, {}, "10.1.2.3", url);
  EXPECT_EQ(l.local_url, "http://127.0.0.1:18100");
  EXPECT_EQ(l.open_url, l.local_url);
  EXPECT_EQ(l.lan_url, "http://10.1.2.3:18100");
  EXPECT_EQ(l.public_url, "");
  EXPECT_EQ(l.service_status, MyAppServiceStatus::paused);
  EXPECT_EQ(l.service_message, "服务未启动。");
  local.public_subdomain = "demo";
  EXPECT_EQ(build_app_response(local, {}, "10.1.2.3", url).public_url, "https://demo.tunnel.test");
  auto r = build_app_response(remote, {}, "10.1.2.3", url);
  EXPECT_EQ(r.local_url, "");
  EXPECT_EQ(r.lan_url, "");
  EXPECT_EQ(r.open_url, "https://x.test/");
  EXPECT_EQ(r.service_message, "远程 URL 无本地服务。");
  // A stored status takes precedence over the default text for an app without an entry.
  StatusMap statuses{{"app_l", {MyAppServiceStatus::failed, "启动失败：x"}}};
  EXPECT_EQ(build_app_response(local, statuses, "1.1.1.1", url).service_message, "启动失败：x");
  const auto json = l.to_json();
  // The keys are collected in iteration order, so the comparison fixes the order of the members as
  // well as their names.
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "logoDataUrl", "accessType", "port", "remoteUrl", "localUrl",
                                            "lanUrl", "publicUrl", "publicSubdomain", "openUrl", "serviceStatus",
                                            "serviceMessage", "createdAt", "updatedAt"}));
}

TEST(StaticFiles, PercentDecodingAndContentTypes) {
  EXPECT_EQ(percent_decode_path("/%41"), "/A");
  // An incomplete or non-hex escape stays as it is, and a plus sign is not turned into a blank.
  EXPECT_EQ(percent_decode_path("/%4"), "/%4");
  EXPECT_EQ(percent_decode_path("/%zz+"), "/%zz+");
  EXPECT_EQ(percent_decode_path("/%E4%B8%AD%"), "/中%");
  // The byte FF never occurs in UTF-8, so it becomes the replacement character U+FFFD, whose three
  // bytes are EF BF BD.
  EXPECT_EQ(percent_decode_path("/%FF"), "/\xEF\xBF\xBD");
  struct Row {
    const char* name;
    const char* hosted;
    const char* built_in;
  };
  // Extensions are matched with regard to case, so "a.JS" falls back to the generic type. The two
  // flavors differ for jpg, wasm and zip.
  const Row rows[] = {{"a.html", "text/html; charset=utf-8", "text/html; charset=utf-8"},
                      {"a.js", "text/javascript; charset=utf-8", "text/javascript; charset=utf-8"},
                      {"a.JS", "application/octet-stream", "application/octet-stream"},
                      {"a.jpg", "image/jpeg", "application/octet-stream"},
                      {"a.wasm", "application/wasm", "application/octet-stream"},
                      {"a.zip", "application/octet-stream", "application/zip"},
                      {"README", "application/octet-stream", "application/octet-stream"}};
  for (const auto& r : rows) {
    EXPECT_EQ(content_type_for(r.name, SiteFlavor::hosted), r.hosted) << r.name;
    EXPECT_EQ(content_type_for(r.name, SiteFlavor::built_in), r.built_in) << r.name;
  }
}

}  // namespace
}  // namespace tw::my_apps
