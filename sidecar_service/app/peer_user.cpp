#include "sidecar_service/app/peer_user.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/unique_fd.hpp"

namespace tw::sidecar_service {

namespace {

namespace ip = boost::asio::ip;

// The kernel's state of a connection request not yet accepted (not in the C library's list).
constexpr unsigned kNewSynRecv = 12;

// Writes the address into the diagnostics' four 32-bit words (an IPv4 address takes the first).
void put_address(const ip::address& a, std::array<__be32, 4>& out) {
  out.fill(0);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out.data(), b.data(), b.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out.data(), b.data(), b.size());
  }
}

// An IPv4 client seen through a dual-stack socket is looked up as the IPv4 socket it is.
ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::optional<uid_t> tcp_client_owner(const ip::tcp::endpoint& client, const ip::tcp::endpoint& server) {
  const ip::address from = plain(client.address());
  const ip::address to = plain(server.address());
  if (from.is_v4() != to.is_v4()) return std::nullopt;

  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = from.is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  // The client's socket: its own side is the address our side sees as the remote one.
  request.body.id.idiag_sport = htons(client.port());
  request.body.id.idiag_dport = htons(server.port());
  std::array<__be32, 4> src{};
  std::array<__be32, 4> dst{};
  put_address(from, src);
  put_address(to, dst);
  std::memcpy(request.body.id.idiag_src, src.data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, dst.data(), sizeof request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

  std::array<char, 8192> answer{};
  ssize_t got = -1;
  do {
    got = ::recv(fd.get(), answer.data(), answer.size(), 0);
  } while (got < 0 && errno == EINTR);
  // One request, one message back: the socket's own, or an error. Copied out rather than cast in
  // place, so that nothing depends on the buffer's alignment.
  if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
  nlmsghdr header{};
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end: no answer
  if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) || header.nlmsg_len > static_cast<std::size_t>(got)) {
    return std::nullopt;
  }
  inet_diag_msg msg{};
  std::memcpy(&msg, answer.data() + NLMSG_HDRLEN, sizeof msg);
  // A socket in TIME_WAIT or a half-open one is reported with no owner (as user 0): it tells
  // nothing of who connected.
  if (msg.idiag_state == TCP_TIME_WAIT || msg.idiag_state == TCP_SYN_RECV || msg.idiag_state == kNewSynRecv) {
    return std::nullopt;
  }
  if (msg.id.idiag_sport != request.body.id.idiag_sport || msg.id.idiag_dport != request.body.id.idiag_dport) {
    return std::nullopt;
  }
  return static_cast<uid_t>(msg.idiag_uid);
}

bool PeerUser::same_user() {
  if (answer_) return *answer_;
  bool same = false;
  if (socket_ != nullptr) {
    boost::system::error_code local_ec;
    boost::system::error_code remote_ec;
    const auto local = socket_->local_endpoint(local_ec);
    const auto remote = socket_->remote_endpoint(remote_ec);
    if (!local_ec && !remote_ec) {
      const auto owner = tcp_client_owner(remote, local);
      same = owner && *owner == own_;
    }
  }
  answer_ = same;
  return same;
}

}  // namespace tw::sidecar_service
