// A small blocking HTTP/1.1 client on libcurl for the dataset indexers that talk to outside
// services. Every request opens a connection of its own; HTTPS certificates are always verified
// against the system's certificate authorities.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz4::dataset {

// The longest time-out libcurl takes: 2^31-1 ms (about 24.8 days).
inline constexpr std::chrono::milliseconds kMaxHttpTimeout{2'147'483'647};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";       // "GET" or "POST"; other methods are sent as written
  std::string url;                  // "http://" or "https://" only
  std::vector<HttpHeader> headers;  // sent in this order after the client's own (Host, ...)
  std::string body;                 // sent when non-empty or when the method is "POST"

  // Each time-out is capped at kMaxHttpTimeout.

  // Bounds the TCP connect and the TLS handshake together.
  std::chrono::milliseconds connect_timeout{5000};
  // Fails the request when no byte is sent or received for this long once connected; this is
  // the read and write time-out of each socket operation.
  std::chrono::milliseconds idle_timeout{5000};
  // Bounds the whole request; none when absent.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Redirects followed (http and https only); 0 reports a 3xx answer as it is.
  long max_redirects = 5;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A failure to exchange a request and its answer: no connection, name resolution, TLS,
// time-out, a broken answer, or a request that cannot be sent (a header holding CR, LF or NUL).
// `description` is libcurl's text for the fault; it never holds header values.
struct HttpTransportError {
  std::string description;
};

// Sends `request` and waits for the whole answer. Any HTTP status, 4xx and 5xx included, is an
// answer; only the exchange itself can fail.
std::expected<HttpResponse, HttpTransportError> http_send(const HttpRequest& request);

// `text` with every occurrence of `secret` replaced by "[redacted]"; unchanged for no secret or
// an empty one. A server may echo a credential it was sent (in an error body, say), and such
// texts end up in error messages and logs.
std::string redact_secret(std::string text, std::optional<std::string_view> secret);

// A JSON library error text without its leading "[json.exception.<kind>.<id>] " tag; unchanged
// when it has none.
std::string_view without_json_error_tag(std::string_view what);

// `s` percent-encoded as one URL path segment: everything but ASCII letters, digits and
// "-", ".", "_", "~" becomes %XX (upper-case hex).
std::string percent_encode_segment(std::string_view s);

}  // namespace qz4::dataset
