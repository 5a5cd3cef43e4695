/*
 * Builds ZIP archives byte by byte as a test wants them, and talks to a local server over a bare
 * socket. An archive goes through a temporary file: libzip writes it on close, the bytes are read
 * back and NUL names are patched in, and the result can then be wrapped as a data URL. On the HTTP
 * side a request goes out unchanged, and the reply counts only once the server has closed and the
 * length agrees. Archive failures throw, while HTTP failures come back as an empty optional.
 */
#include "desktop/my_apps/my_apps_test_support.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "tests/support/test_support.hpp"

namespace tw::my_apps::testing {

// The second argument asks about compressing; libzip may be able to read a method that it cannot
// write.
bool zip_method_supported(std::int32_t method) { return zip_compression_method_supported(method, 1) != 0; }

std::string make_zip(const std::vector<ZipEntry>& entries) {
  // The library takes names as C texts: a name with a NUL is written with a stand-in byte that is
  // put back into the finished archive's name fields.
  constexpr char kNulStandIn = '#';
  std::vector<std::pair<std::string, std::string>> nul_names;
  tw::testing::TempDir dir;
  const std::string path = (dir.path() / "site.zip").string();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    if (e.kind == ZipEntry::Kind::directory) {
      if (zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip_dir_add");
      continue;
    }
    std::string name = e.name;
    if (name.find('\0') != std::string::npos) {
      // Swapping byte for byte keeps the length: "a\0b" is stored as "a#b", three bytes either
      // way.
      std::string stand_in = name;
      for (char& c : stand_in) {
        if (c == '\0') c = kNulStandIn;
      }
      nul_names.emplace_back(stand_in, name);
      name = stand_in;
    }
    // With 0 as the last argument libzip neither copies nor frees the data and reads it at
    // zip_close, so `entries` must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    if (src == nullptr) throw std::runtime_error("zip_source_buffer");
    const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // The archive owns the source only after a successful add.
      zip_source_free(src);
      throw std::runtime_error("zip_file_add");
    }
    if (e.method && zip_set_file_compression(za, static_cast<zip_uint64_t>(index), *e.method, 0) != 0) {
      throw std::runtime_error("zip_set_file_compression");
    }
    if (e.kind == ZipEntry::Kind::symlink) {
      // The Unix mode sits in the upper 16 bits: 0120777 is 0xA1FF, stored as 0xA1FF0000. The
      // extractor shifts it back to recognise a link.
      const zip_uint32_t mode = S_IFLNK | 0777;
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16);
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  std::string bytes = tw::testing::read_file(path);
  // Each name stands in the local header and in the central directory; same length, so no offset moves.
  for (const auto& [stand_in, real] : nul_names) {
    for (auto at = bytes.find(stand_in); at != std::string::npos; at = bytes.find(stand_in, at + real.size())) {
      bytes.replace(at, real.size(), real);
    }
  }
  return bytes;
}

std::string zip_data_url(const std::string& bytes, const std::string& media) {
  return "data:" + media + ";base64," + crypto::base64_encode(bytes);
}

std::optional<HttpReply> raw_http(std::uint16_t port, const std::string& request, int timeout_ms) {
  const UniqueFd connection = tw::testing::connect_loopback(port);
  if (!connection) return std::nullopt;
  const int fd = connection.get();
  std::optional<HttpReply> out;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string bytes;
    // One deadline covers the whole reply: if the first piece takes 2000 of 5000 ms, the next poll
    // waits at most 3000.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool closed = false;
    while (!closed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Stopping here also keeps a negative timeout from poll, which would wait without limit.
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      if (n == 0) closed = true;
      bytes.append(buf, static_cast<std::size_t>(n > 0 ? n : 0));
    }
    const auto end = bytes.find("\r\n\r\n");
    if (closed && end != std::string::npos && bytes.starts_with("HTTP/1.1 ")) {
      HttpReply r;
      // "HTTP/1.1 " is nine characters, so "HTTP/1.1 404" has its code at 9 to 11.
      r.status = static_cast<unsigned>(std::stoul(bytes.substr(9, 3)));
      r.head = bytes.substr(0, end + 4);
      r.body = bytes.substr(end + 4);
      // A reply cut short (the server went away mid-write) is no reply.
      const auto at = r.head.find("Content-Length: ");
      const bool is_head = request.starts_with("HEAD ");
      // A HEAD reply states a length but carries no body, so only the field's presence is checked.
      if (at != std::string::npos && (is_head || std::stoul(r.head.substr(at + 16)) == r.body.size())) out = std::move(r);
    }
  }
  return out;
}

// A root that cannot be opened gives an empty map, the same as an empty folder.
std::map<std::string, std::uintmax_t> contents_of(const std::filesystem::path& root) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    out[std::filesystem::relative(it->path(), root).string()] = it->is_regular_file() ? it->file_size() : 0;
  }
  return out;
}

std::optional<HttpReply> http_get(std::uint16_t port, const std::string& target) {
  return raw_http(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

}  // namespace tw::my_apps::testing
