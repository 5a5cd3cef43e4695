/*
 * Prepares OpenSSL clients: limits the protocol versions, chooses the trusted certificates and
 * puts the host name into the handshake. The context functions come in a throwing form and one
 * that reports through an `error_code`.
 */
#include "common/tls_client.hpp"

#include <boost/asio/ip/address.hpp>

namespace tw::tls {

namespace ssl = boost::asio::ssl;

namespace {

// With these versions switched off, TLS 1.2 is the oldest that can be negotiated.
constexpr ssl::context::options kClientOptions = ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                                 ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                                 ssl::context::no_tlsv1_1;

}  // namespace

void set_client_options(ssl::context& context) { context.set_options(kClientOptions); }

void set_client_options(ssl::context& context, boost::system::error_code& ec) {
  context.set_options(kClientOptions, ec);
}

void load_client_trust(ssl::context& context, const std::optional<std::string>& ca_file) {
  // A given CA file is loaded instead of the system's default paths, not in addition to them.
  if (ca_file) {
    context.load_verify_file(*ca_file);
  } else {
    context.set_default_verify_paths();
  }
}

void load_client_trust(ssl::context& context, const std::optional<std::string>& ca_file,
                       boost::system::error_code& ec) {
  if (ca_file) {
    context.load_verify_file(*ca_file, ec);
  } else {
    context.set_default_verify_paths(ec);
  }
}

bool set_server_name(SSL* connection, const std::string& host) {
  boost::system::error_code not_an_address;
  (void)boost::asio::ip::make_address(host, not_an_address);
  // SNI carries DNS names, not IP addresses, so for an address there is nothing to send and that
  // counts as success.
  if (!not_an_address) return true;
  return SSL_set_tlsext_host_name(connection, host.c_str()) == 1;
}

}  // namespace tw::tls
