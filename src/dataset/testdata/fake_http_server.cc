/*
 * Runs an HTTP/1.1 server on loopback, plain or under TLS with a self-signed certificate, that
 * answers as a test's handler decides, including hang-ups and long silences. One thread accepts a
 * connection and serves it to its end before taking the next: it parses a request, records it and
 * then asks the handler. mu_ guards the recorded requests and the wait for failed handshakes,
 * which test threads use. Waits for input and deliberate silences are cut into short slices so
 * that the destructor's stop flag is soon noticed.
 */
#include "dataset/testdata/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace qz4::dataset::fakes {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded: 'A' (65) + 32 is 'a' (97). Other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// A self-signed certificate for 127.0.0.1 (also as its subject alternative name, so that the only
// fault a client can find is the untrusted issuer), valid for one day.
SSL_CTX* make_self_signed_context() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means version 3, which the extension below requires.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Clients match a numeric address against IP entries, not DNS names, hence the IP: form.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the fields set above.
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to both, so they can be released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// One accepted connection, closed when this object leaves scope. buffered holds bytes received but
// not yet consumed, so what follows one request stays for the next.
struct FakeHttpServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buffered;

  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  // Waits up to 20 ms for bytes; false at end of stream or on error.
  bool read_more(const std::atomic<bool>& stop, bool& timed_out) {
    timed_out = false;
    // Bytes already decrypted inside the TLS object would not wake poll, so they are read without
    // waiting.
    if (ssl == nullptr || SSL_pending(ssl) == 0) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 20);
      if (ready == 0 || stop.load()) {
        timed_out = true;
        // A quiet 20 ms is no failure: the result is true with nothing added, and callers check
        // the buffer again. A stop gives false, which ends the connection.
        return !stop.load();
      }
      if (ready < 0) return false;
    }
    char buf[16384];
    const long n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  void write_all(std::string_view data) {
    while (!data.empty()) {
      // A call may take part of the data, so the loop goes on with the rest. MSG_NOSIGNAL covers
      // the plain send alone; SSL_write relies on the constructor having ignored SIGPIPE.
      const long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                    : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

FakeHttpServer::FakeHttpServer(Handler handler, Transport transport)
    : handler_(std::move(handler)), transport_(transport) {
  ::signal(SIGPIPE, SIG_IGN);
  // A proxy configured in the environment must not stand between the client and this server.
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  if (transport_ == Transport::kSelfSignedTls) tls_ctx_ = make_self_signed_context();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread reads the listening socket and the TLS context without a
  // lock.
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  stop_ = true;
  // The thread uses both handles released below, so it must have ended first.
  thread_.join();
  ::close(listen_fd_);
  if (tls_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

std::string FakeHttpServer::url() const {
  return std::string(transport_ == Transport::kPlain ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_);
}

bool FakeHttpServer::wait_for_failed_handshakes(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return handshake_failed_.wait_for(lock, limit, [&] { return failed_handshakes_.load() >= n; });
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    Conn conn;
    conn.fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn.fd < 0) continue;
    ++connections_;
    // A peer that goes quiet inside a TLS handshake must not hold the server thread for ever;
    // the bound is far above what a handshake takes on a loaded machine, so that a slow client
    // is never refused by it.
    timeval limit{60, 0};
    ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (tls_ctx_ != nullptr) {
      conn.ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
      SSL_set_fd(conn.ssl, conn.fd);
      if (SSL_accept(conn.ssl) != 1) {
        {
          // The count changes under the mutex so that a waiter cannot miss the wake-up between
          // testing it and going to sleep.
          std::lock_guard lock(mu_);
          ++failed_handshakes_;
        }
        handshake_failed_.notify_all();
        continue;
      }
    }
    serve_connection(conn);
  }
}

bool FakeHttpServer::stay_silent(std::chrono::milliseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stop_;
}

// Serves requests until the peer closes, the handler's reply ends the connection or the server
// stops; returning lets the caller's Conn close the socket.
void FakeHttpServer::serve_connection(Conn& conn) {
  while (!stop_) {
    // Read one request: head, then a Content-Length body.
    std::size_t head_end;
    bool timed_out = false;
    while ((head_end = conn.buffered.find("\r\n\r\n")) == std::string::npos) {
      if (!conn.read_more(stop_, timed_out)) return;
    }
    FakeRequest request;
    // head and line point into conn.buffered, so they must not be used once the body loop reads
    // more and the string may move; the request keeps copies.
    std::string_view head = std::string_view(conn.buffered).substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    request.method = std::string(line.substr(0, sp1));
    // For "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 6 - 3 - 1 = 2
    // characters from 4.
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t content_length = 0;
    while (line_end != std::string_view::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      // The last header has no line break within head: npos takes the rest of it and then ends the
      // loop.
      line = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
      const std::size_t colon = line.find(':');
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (iequals(name, "content-length")) content_length = std::stoul(std::string(value));
      request.headers.emplace_back(std::move(name), std::string(value));
    }
    const std::size_t body_start = head_end + 4;
    while (conn.buffered.size() < body_start + content_length) {
      if (!conn.read_more(stop_, timed_out)) return;
    }
    request.body = conn.buffered.substr(body_start, content_length);
    conn.buffered.erase(0, body_start + content_length);

    {
      // Recorded before the handler runs, so a request that is hung up on is still listed. The
      // lock is released first, so the handler may call requests().
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    const FakeReply reply = handler_(request);
    if (reply.kind == FakeReply::Kind::kHangUp) return;
    if (reply.kind == FakeReply::Kind::kStall) {
      if (!stay_silent(reply.pause)) return;
      // The body goes out as written, without status line or headers, and the connection is then
      // held open for reply.stall before it closes.
      conn.write_all(reply.body);
      stay_silent(reply.stall);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      std::string(reason(reply.status)) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    conn.write_all(out);
  }
}

FakeHttpServer::Handler scripted(std::vector<FakeReply> replies) {
  auto script = std::make_shared<std::vector<FakeReply>>(std::move(replies));
  auto next = std::make_shared<std::size_t>(0);
  return [script, next](const FakeRequest&) {
    // The last reply repeats: with two replies, three requests get the first, the second and the
    // second again. The list must hold at least one.
    const std::size_t i = std::min(*next, script->size() - 1);
    ++*next;
    return (*script)[i];
  };
}

// Binding to port 0 lets the system pick a port, and closing the socket frees it again, so that a
// connection there is normally refused. Nothing reserves it afterwards.
std::uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace qz4::dataset::fakes
