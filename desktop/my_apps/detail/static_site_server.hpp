#pragma once
// The small static web server behind every hosted app and the built-in web site: GET and HEAD over
// HTTP/1.1, one reply per connection, the site's "index.html" for paths that do not exist.
//
// Paths are resolved one segment at a time from an open descriptor of the site folder, so a
// request sees one version of the folder even while an upload swaps it, and nothing is reached
// through a symbolic link. Connections are served concurrently on one event-loop thread, each with
// its own read and write deadline, so a client that sends slowly holds only its own connection.
// Files go out in pieces of bounded size, so a client that does not read holds one piece, not the
// file; and when the connections run out (the cap, or the process's descriptors) the oldest ones
// that have not yet sent a whole request make room for the new one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tw::my_apps {

namespace fs = std::filesystem;

// The two sites differ in a few rules; everything else is shared.
enum class SiteFlavor { hosted, built_in };

struct FileServerLimits {
  // The whole request head must arrive within this, counted from the accept.
  std::chrono::milliseconds read_timeout{5'000};
  // Each piece of a reply must be taken by the client within this.
  std::chrono::milliseconds write_timeout{30'000};
  // At this many connections the oldest one still sending its request is closed for a new one, so
  // the process keeps descriptors for fresh clients and for its other servers.
  std::size_t max_connections = 256;
  // The most of a file held for one connection at a time.
  std::size_t file_piece_bytes = 64 * 1024;
};

struct StaticReply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  bool send_body = true;
};

// Never fails: "%" without two hexadecimal digits stays, "+" stays, invalid UTF-8 becomes U+FFFD.
std::string percent_decode_path(std::string_view path);
std::string_view content_type_for(std::string_view file_name, SiteFlavor flavor);
// The reply to one request's bytes (what one read gave), from the site folder, with a file's bytes
// read whole (the server itself sends them in pieces).
StaticReply answer_static_request(std::string_view request, const fs::path& folder, SiteFlavor flavor);
// The status line and header fields, up to and including the blank line.
std::string format_static_head(const StaticReply& reply, SiteFlavor flavor);
// Head and body as written to the connection.
std::string format_static_response(const StaticReply& reply, SiteFlavor flavor);

// Codes of a start failure, so callers choose their own texts; the text is the system's.
inline constexpr std::string_view kBindFailed = "SITE_BIND_FAILED";
inline constexpr std::string_view kListenConfigFailed = "SITE_LISTEN_CONFIG_FAILED";
inline constexpr std::string_view kThreadFailed = "SITE_THREAD_FAILED";
// Code of a stop whose loop ended by an exception.
inline constexpr std::string_view kThreadAbnormal = "SITE_THREAD_ABNORMAL";

struct SiteServerOptions {
  SiteFlavor flavor = SiteFlavor::hosted;
  fs::path folder{};
  std::uint16_t port = 0;  // 0: the system picks one (tests)
  std::string thread_name{};
  FileServerLimits limits{};
};

class SiteServer {
 public:
  static Result<std::unique_ptr<SiteServer>> start(SiteServerOptions options);
  ~SiteServer();
  SiteServer(const SiteServer&) = delete;
  SiteServer& operator=(const SiteServer&) = delete;

  // Closes the listener and every connection and waits for the thread; idempotent.
  Status stop();
  std::uint16_t port() const;

  struct Impl;

 private:
  explicit SiteServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::my_apps
