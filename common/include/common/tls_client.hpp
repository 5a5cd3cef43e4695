#pragma once
// The client side of TLS, set up the same way for every connection the product makes: TLS 1.2 and
// later only; the peer is verified against the configured CA file when there is one, else against
// the system trust store; a host name goes in SNI (an address never does), and the certificate must
// be for the host that was asked for, name or address.
//
// Each step comes in Asio's two forms, one that throws and one that reports in an error code, so
// that a caller keeps the failure it has always reported.

#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace tw::tls {

void set_client_options(boost::asio::ssl::context& context);
void set_client_options(boost::asio::ssl::context& context, boost::system::error_code& ec);

// The CA file when one is given, else the system trust store (reading it can take a while).
void load_client_trust(boost::asio::ssl::context& context, const std::optional<std::string>& ca_file);
void load_client_trust(boost::asio::ssl::context& context, const std::optional<std::string>& ca_file,
                       boost::system::error_code& ec);

// SNI for a host name; an address is left out of SNI and is still checked against the certificate.
// False when the name could not be set.
bool set_server_name(SSL* connection, const std::string& host);

// One connection's set-up before its handshake: SNI, and verification of the peer as `host`.
// False when the name could not be set, and then nothing else is set. `Stream` is an Asio or Beast
// TLS stream.
template <class Stream>
bool prepare_client_stream(Stream& stream, const std::string& host) {
  if (!set_server_name(stream.native_handle(), host)) return false;
  boost::system::error_code ignored;
  stream.set_verify_mode(boost::asio::ssl::verify_peer, ignored);
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host), ignored);
  return true;
}

}  // namespace tw::tls
