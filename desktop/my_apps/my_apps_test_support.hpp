#pragma once
// For the my-apps tests: ZIP archives made with the real library, data URLs of them, and a plain
// HTTP client that sends exactly the bytes it is given.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::my_apps::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  enum class Kind { file, directory, symlink } kind = Kind::file;
  // The library's compression method of the entry; deflate when left out.
  std::optional<std::int32_t> method{};
};
// The archive's bytes; entries are deflated unless they ask for another method. A "\0" in a name
// is written into the archive's name fields as it is.
std::string make_zip(const std::vector<ZipEntry>& entries);
// Whether the ZIP library can write entries with this compression method.
bool zip_method_supported(std::int32_t method);
std::string zip_data_url(const std::string& bytes, const std::string& media = "application/zip");

struct HttpReply {
  unsigned status = 0;
  std::string head;
  std::string body;
};
// Sends `request` to 127.0.0.1:port and reads until the server closes; nothing when no complete
// reply came (refused, reset, or the time ran out).
std::optional<HttpReply> raw_http(std::uint16_t port, const std::string& request, int timeout_ms = 5000);
std::optional<HttpReply> http_get(std::uint16_t port, const std::string& target);
// Every file and folder below `root` with its size (folders count 0), as relative paths.
std::map<std::string, std::uintmax_t> contents_of(const std::filesystem::path& root);

}  // namespace tw::my_apps::testing
