/*
 * Runs real handshakes over loopback between the client helpers and a server thread with a freshly
 * generated certificate. Each table row chooses the host asked for and the trust source, then
 * checks both ends: whether the client accepted, and which name the server saw. A second test
 * covers a CA file that does not exist.
 */
#include "common/tls_client.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/process.hpp"
#include "tests/support/test_support.hpp"

namespace tw::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A self-signed certificate for localhost and 127.0.0.1, which is its own CA file.
struct Certificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};

std::optional<Certificate> make_certificate(const std::filesystem::path& dir) {
  Certificate out{dir / "ca.pem", dir / "key.pem"};
  process::SpawnOptions gen;
  gen.program = "/usr/bin/openssl";
  // `-nodes` leaves the key unencrypted, so the server can load it without a passphrase.
  gen.args = {"req", "-x509", "-nodes", "-days", "1", "-subj", "/CN=localhost"};
  gen.args.insert(gen.args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
  // Both the name and the address are listed, since the rows check the certificate against either
  // kind of host.
  gen.args.insert(gen.args.end(), {"-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  gen.args.insert(gen.args.end(), {"-keyout", out.key.string(), "-out", out.cert.string()});
  auto made = process::run(gen);
  // Covers both a program that could not be run and one that ended with a failure status.
  if (!made || !made->status.success()) return std::nullopt;
  return out;
}

// Accepts one connection, runs the server side of its handshake and keeps the name the client
// sent in SNI. The thread ends with the handshake, whichever way it goes.
class OneHandshakeServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread reaches `accept`. The thread
  // starts last, once the context has its certificate and key.
  explicit OneHandshakeServer(const Certificate& certificate)
      : context_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    context_.use_certificate_chain_file(certificate.cert.string());
    context_.use_private_key_file(certificate.key.string(), ssl::context::pem);
    thread_ = std::thread([this] {
      ssl::stream<tcp::socket> stream(io_, context_);
      boost::system::error_code ec;
      acceptor_.accept(stream.next_layer(), ec);
      if (ec) return;
      stream.handshake(ssl::stream_base::server, ec);
      // Read whatever the handshake's result, because rows where the client refuses the
      // certificate still expect the name that was sent.
      if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) sni_ = name;
    });
  }
  OneHandshakeServer(const OneHandshakeServer&) = delete;
  OneHandshakeServer& operator=(const OneHandshakeServer&) = delete;
  ~OneHandshakeServer() { finish(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Waits for the server side to end; the name the client sent, if any.
  std::optional<std::string> finish() {
    // The join orders the thread's write to `sni_` before the read below, so no lock is needed. It
    // waits for a client to have connected and the handshake to end; a second call, as from the
    // destructor, skips it.
    if (thread_.joinable()) thread_.join();
    return sni_;
  }

 private:
  asio::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_;
  std::optional<std::string> sni_;
  std::thread thread_;
};

struct HandshakeRow {
  const char* name;
  std::string host;        // the host the client asks for (it always connects to 127.0.0.1)
  bool trust_the_ca_file;  // else the system trust store
  bool accepted;
  // What the server should have received; empty when the host is an address.
  std::optional<std::string> sni;
};

TEST(TlsClient, TheClientTrustsTheCaFileSendsNamesInSniAndRefusesAnotherHost) {
  testing::TempDir dir;
  const auto certificate = make_certificate(dir.path());
  ASSERT_TRUE(certificate) << "openssl req failed";
  const std::vector<HandshakeRow> rows = {
      {"name, CA file", "localhost", true, true, "localhost"},
      {"address, CA file: no SNI", "127.0.0.1", true, true, std::nullopt},
      {"another name", "elsewhere.test", true, false, "elsewhere.test"},
      {"another address", "127.0.0.2", true, false, std::nullopt},
      {"system trust store", "localhost", false, false, "localhost"},
  };
  for (const auto& row : rows) {
    // A new server for each row, as one instance serves a single handshake.
    OneHandshakeServer server(*certificate);
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    boost::system::error_code ec;
    set_client_options(context, ec);
    ASSERT_FALSE(ec) << row.name;
    load_client_trust(
        context, row.trust_the_ca_file ? std::optional<std::string>(certificate->cert.string()) : std::nullopt, ec);
    ASSERT_FALSE(ec) << row.name;
    ssl::stream<tcp::socket> stream(io, context);
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), ec);
    ASSERT_FALSE(ec) << row.name;
    // Has to come before the handshake, whose first message carries the SNI name.
    ASSERT_TRUE(prepare_client_stream(stream, row.host)) << row.name;
    stream.handshake(ssl::stream_base::client, ec);
    EXPECT_EQ(!ec, row.accepted) << row.name << ": " << ec.message();
    // Closing first ends a server handshake still waiting for data, so the join in `finish` can
    // return.
    stream.next_layer().close(ec);
    EXPECT_EQ(server.finish(), row.sni) << row.name;
  }
}

TEST(TlsClient, AMissingCaFileIsReportedInEitherForm) {
  testing::TempDir dir;
  // The directory exists and the file does not, so loading fails on the missing file itself.
  const std::optional<std::string> missing = (dir.path() / "absent.pem").string();
  ssl::context context(ssl::context::tls_client);
  boost::system::error_code ec;
  load_client_trust(context, missing, ec);
  EXPECT_TRUE(ec);
  EXPECT_THROW(load_client_trust(context, missing), boost::system::system_error);
}

}  // namespace
}  // namespace tw::tls
