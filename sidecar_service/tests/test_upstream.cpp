/*
 * Builds a throwaway CA and server certificate in memory, and runs a scripted HTTP server on
 * loopback with blocking I/O. One thread accepts connections and starts a worker thread for each;
 * the worker performs the optional TLS handshake and then loops over requests. The current answer
 * is read when a worker starts, to settle the handshake phase, and again after each request, so a
 * test can change it between calls on one connection. A single mutex guards the answer, the
 * recorded requests, the counters and the open descriptors. Stopping shuts the sockets down and
 * wakes the timed waits, so stalled workers return and can be joined.
 */
#include "sidecar_service/tests/test_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tw::sidecar_service::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- certificates

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". Text that does not
// parse yields a null extension and throws.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the local extension still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate is self-signed and marked as a CA; otherwise the issuer's
// subject becomes its issuer name and issuer_key signs it. The caller keeps ownership of the keys
// and the issuer.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "new");
  // The version field counts from zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago until two days ahead, so a small clock difference does not make it not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // "hash" derives the identifier from the certificate's public key, so X509_set_pubkey must have
  // run before this.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer refers to memory the BIO still owns, so the text is copied into a string before
  // BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted and the TLS context
  // can load it without a password callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::string& names) {
  Key ca_key(EVP_EC_gen("P-256"));
  check(ca_key != nullptr, "CA key");
  Cert ca = make_cert(ca_key.get(), "Tidewell Test CA", nullptr, nullptr, 1);
  Key server_key(EVP_EC_gen("P-256"));
  check(server_key != nullptr, "server key");
  Cert server(X509_new());
  {
    // The server certificate carries its names before it is signed.
    Cert unsigned_cert = make_cert(server_key.get(), "test upstream", ca.get(), ca_key.get(), 2);
    // make_cert has already signed this certificate, but the signature covers the extensions.
    // Adding these two makes that signature stale, so the CA signs once more below.
    add_extension(unsigned_cert.get(), ca.get(), NID_subject_alt_name, names.c_str());
    add_extension(unsigned_cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    check(X509_sign(unsigned_cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");
    server = std::move(unsigned_cert);
  }
  TestCertificates out;
  out.ca_pem = pem_of(ca.get());
  out.cert_pem = pem_of(server.get());
  out.key_pem = pem_of(server_key.get());
  out.ca_file = dir / "test-ca.pem";
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // path reaches a client.
  std::ofstream(out.ca_file) << out.ca_pem;
  return out;
}

// ---------------------------------------------------------------- answers

UpstreamAnswer UpstreamAnswer::chat(const std::string& content) {
  Json body = {{"id", "chatcmpl-test"},
               {"object", "chat.completion"},
               {"choices", Json::array({{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", content}}},
                                         {"finish_reason", "stop"}}})}};
  return raw(200, body.dump());
}

UpstreamAnswer UpstreamAnswer::raw(unsigned status, std::string body) {
  UpstreamAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

UpstreamAnswer UpstreamAnswer::of(Kind kind) {
  UpstreamAnswer a;
  a.kind = kind;
  return a;
}

// ---------------------------------------------------------------- the server

struct TestUpstream::Impl {
  // This context is never run; it exists because Asio sockets need one, while the reads and writes
  // here are synchronous.
  asio::io_context io;
  std::unique_ptr<ssl::context> tls;
};

TestUpstream::TestUpstream(const TestCertificates* certs) : impl_(new Impl), tls_(certs != nullptr) {
  if (certs != nullptr) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    // The chain holds just the server certificate, so a client has to get the CA from ca_file.
    impl_->tls->use_certificate_chain(asio::buffer(certs->cert_pem));
    impl_->tls->use_private_key(asio::buffer(certs->key_pem), ssl::context::pem);
  }
  listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one, which getsockname reads back below.
  // Servers in the same test therefore do not collide.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_.get(), 64) != 0) {
    throw std::runtime_error("test upstream: bind");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because the loop uses the listening socket and the TLS context. Clients can
  // connect once the constructor returns, as listen has already succeeded.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestUpstream::~TestUpstream() {
  {
    // Setting the flag and shutting down the known sockets under one lock leaves no gap:
    // accept_loop either registered a connection before this or sees stopping_ and drops it.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  ::shutdown(listen_fd_.get(), SHUT_RDWR);
  // The acceptor goes first because it alone adds to workers_. The descriptor is reset and impl_
  // deleted after the joins, since the threads use both.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  listen_fd_.reset();
  delete impl_;
}

std::string TestUpstream::base_url(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + "/v1";
}

void TestUpstream::answer(UpstreamAnswer a) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(a);
}

std::vector<ReceivedRequest> TestUpstream::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

int TestUpstream::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int TestUpstream::closed_connections() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool TestUpstream::wait_stopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns at once if stopping has already begun, and false when the limit passes first, so it
  // serves both as a stall and as an interruptible delay.
  return stopped_cv_.wait_for(lock, limit, [this] { return stopping_; });
}

void TestUpstream::accept_loop() {
  for (;;) {
    // Blocks without holding the mutex, or tests and workers would be locked out while no client
    // connects.
    UniqueFd accepted(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::lock_guard lock(mutex_);
    if (!accepted || stopping_) return;
    // The worker's stream owns it from here on.
    const int fd = accepted.release();
    ++connections_;
    open_fds_.push_back(fd);
    // The new worker's first step takes the mutex held here, so it cannot proceed before its
    // descriptor is registered.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestUpstream::serve(int fd) {
  // This early copy decides the handshake behaviour, so a test must set stall_handshake or
  // never_read before the client connects.
  UpstreamAnswer first;
  {
    std::lock_guard lock(mutex_);
    first = answer_;
  }
  // Unregisters the descriptor before the socket closes it, so that stopping never shuts down a
  // number the system has handed out again.
  struct Unregister {
    TestUpstream* self;
    int fd;
    ~Unregister() {
      std::lock_guard lock(self->mutex_);
      std::erase(self->open_fds_, fd);
      ++self->closed_;
    }
  };
  try {
    tcp::socket socket(impl_->io, tcp::v4(), fd);
    const Unregister unregister{this, fd};
    // Over TLS, never_read is handled after the handshake instead; stalling here would trigger the
    // client's handshake time-out rather than its write time-out.
    if ((!tls_ && first.kind == UpstreamAnswer::Kind::never_read) ||
        (tls_ && first.kind == UpstreamAnswer::Kind::stall_handshake)) {
      wait_stopped(std::chrono::minutes(5));
    } else if (tls_) {
      ssl::stream<tcp::socket&> stream(socket, *impl_->tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec && first.kind == UpstreamAnswer::Kind::never_read) {
        wait_stopped(std::chrono::minutes(5));
      } else if (!ec) {
        exchange_loop(stream, fd);
      }
    } else {
      exchange_loop(socket, fd);
    }
    beast::error_code ignored;
    // Closing here, ahead of unregister's destructor, means closed_ rises after the close has
    // happened, which a test polling closed_connections depends on.
    socket.close(ignored);
  } catch (const std::exception&) {
  }
}

template <class Stream>
void TestUpstream::exchange_loop(Stream& stream, int /*fd*/) {
  // Lives across iterations because a read may take in bytes beyond the current request, and those
  // belong to the next one.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Beast's default limit for request bodies is 1 MB, far below the 64 MiB a test sends.
    parser.body_limit(512u * 1024 * 1024);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    auto req = parser.release();
    ReceivedRequest got;
    got.method = std::string(req.method_string());
    got.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Assignment means a repeated header keeps its last value.
      got.headers[name] = std::string(f.value());
    }
    got.body = std::move(req.body());
    UpstreamAnswer a;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is chosen, so requests that are stalled or closed unanswered
      // still show up in received().
      received_.push_back(std::move(got));
      a = answer_;
    }
    using K = UpstreamAnswer::Kind;
    if (a.kind == K::close_unanswered) return;
    // The two earlier kinds can arrive here when the answer changed after the connection opened,
    // or when stall_handshake is used over plain HTTP.
    if (a.kind == K::stall_head || a.kind == K::stall_handshake || a.kind == K::never_read) {
      wait_stopped(std::chrono::minutes(5));
      return;
    }
    if (a.delay.count() > 0 && wait_stopped(a.delay)) return;
    if (a.kind == K::stall_body) {
      // Promises 1000 bytes but sends 11 of them, so the client keeps waiting for the other 989.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"choices\":";
      asio::write(stream, asio::buffer(head), ec);
      wait_stopped(std::chrono::minutes(5));
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    res.set(http::field::content_type, "application/json");
    // Applied after the default content type, so a test can replace it.
    for (const auto& [k, v] : a.headers) res.set(k, v);
    res.body() = a.body;
    res.keep_alive(req.keep_alive());
    // Computes Content-Length from the body, so it must follow the body assignment.
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !req.keep_alive() || a.close_after) return;
  }
}

}  // namespace tw::sidecar_service::testing
