#pragma once
// Which account a loopback client belongs to. Any account of the machine can connect to a loopback
// port; only connections made by the service's own user may stand for the desktop.

#include <sys/types.h>

#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace tw::sidecar_service {

// The user owning the socket at `client` that is connected to `server`, as the kernel's socket
// diagnostics tell it; nothing when they cannot tell (no such connection, another network
// namespace, a socket already closed).
std::optional<uid_t> tcp_client_owner(const boost::asio::ip::tcp::endpoint& client,
                                      const boost::asio::ip::tcp::endpoint& server);

// The question asked for one accepted connection, at most once and only when a request needs it.
class PeerUser {
 public:
  PeerUser(const boost::asio::ip::tcp::socket& socket, uid_t own) : socket_(&socket), own_(own) {}
  // An answer fixed in advance (for connections that never stand for the desktop).
  static PeerUser fixed(bool same) {
    PeerUser p;
    p.answer_ = same;
    return p;
  }
  // True only when the connecting socket is known to belong to the service's own user.
  bool same_user();

 private:
  PeerUser() = default;
  const boost::asio::ip::tcp::socket* socket_ = nullptr;
  uid_t own_ = 0;
  std::optional<bool> answer_;
};

}  // namespace tw::sidecar_service
