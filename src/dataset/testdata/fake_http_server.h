// Test support: an HTTP/1.1 server on 127.0.0.1 (ephemeral port) that plays an outside service
// (the remote resolver, the hub). It serves one connection at a time on its own thread, keeps
// connections open between requests, records every request, and can answer over TLS with a
// self-signed certificate made when the server starts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qz4::dataset::fakes {

struct FakeRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The first header of this name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeReply {
  enum class Kind { kAnswer, kHangUp, kStall };
  Kind kind = Kind::kAnswer;
  int status = 200;
  std::string body;
  std::chrono::milliseconds stall{0};
  std::chrono::milliseconds pause{0};  // before the partial answer of a stall

  static FakeReply answer(int status, std::string body = {}) {
    return {Kind::kAnswer, status, std::move(body), {}};
  }
  // Closes the connection without answering.
  static FakeReply hang_up() { return {Kind::kHangUp, 0, {}, {}}; }
  // Holds the connection silent for `d`, then closes it.
  static FakeReply stall_for(std::chrono::milliseconds d) { return {Kind::kStall, 0, {}, d}; }
  // Holds the connection silent for `pause`, sends `partial` (the start of an answer), then holds
  // it silent for `d` and closes it.
  static FakeReply stall_after(std::chrono::milliseconds pause, std::string partial,
                               std::chrono::milliseconds d) {
    return {Kind::kStall, 0, std::move(partial), d, pause};
  }
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;
  enum class Transport { kPlain, kSelfSignedTls };

  explicit FakeHttpServer(Handler handler, Transport transport = Transport::kPlain);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:<port>" (or "https://...").
  std::string url() const;
  std::vector<FakeRequest> requests() const;
  int connections() const { return connections_.load(); }
  int failed_handshakes() const { return failed_handshakes_.load(); }
  // Waits until at least `n` TLS handshakes have failed: a client that refuses the certificate
  // returns before this server has read its refusal. False when that has not happened within
  // `limit`, which only bounds a broken test.
  bool wait_for_failed_handshakes(int n,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  struct Conn;
  void serve();
  void serve_connection(Conn& conn);
  // Sleeps for `d` or until the server stops; false when it stops.
  bool stay_silent(std::chrono::milliseconds d) const;

  Handler handler_;
  Transport transport_;
  void* tls_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> failed_handshakes_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable handshake_failed_;
  std::vector<FakeRequest> requests_;
  std::thread thread_;
};

// Answers with `replies` in order; the last one repeats.
FakeHttpServer::Handler scripted(std::vector<FakeReply> replies);

// A loopback port on which nothing listens (bound, then released).
std::uint16_t unused_loopback_port();

}  // namespace qz4::dataset::fakes
