#include "dataset/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace qz4::dataset {
namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one transfer share. The idle clock starts once the connection is up, so
// that a slow connect is governed by the connect time-out alone.
struct Transfer {
  std::string body;
  std::chrono::milliseconds idle_timeout{};
  bool connected = false;
  bool idle_expired = false;
  Clock::time_point last_activity{};
  curl_off_t last_ul = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * count);
  t->last_activity = Clock::now();
  return size * count;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// How long to wait for the sockets before looking again: what is left of the idle time-out once
// connected, else a bound that libcurl shortens to its own connect and total time-outs. Marks
// the transfer expired (and returns nothing) when the idle time-out has run out.
std::optional<int> next_wait_ms(CURL* h, Transfer& t) {
  constexpr int kUnconnectedWaitMs = 1000;
  if (!t.connected) return kUnconnectedWaitMs;
  const auto now = Clock::now();
  // Received bytes are seen by the header and body callbacks; sent bytes only by this counter.
  curl_off_t ul = 0;
  if (curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &ul) == CURLE_OK && ul != t.last_ul) {
    t.last_ul = ul;
    t.last_activity = now;
  }
  const auto idle = now - t.last_activity;
  if (idle >= t.idle_timeout) {
    t.idle_expired = true;
    return std::nullopt;
  }
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(t.idle_timeout - idle).count());
}

// Runs the transfer of `h` to its end and returns its result, or a failure of the multi handle
// itself. curl_easy_perform would look at an idle connection only about once a second, so an
// idle time-out could fire up to a second late; here the wait for the sockets never outlasts
// what is left of it.
std::expected<CURLcode, std::string> run_transfer(CURL* h, Transfer& t) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (multi == nullptr) return std::unexpected("failed to create an HTTP client");
  CURLM* m = multi.get();
  if (const CURLMcode mc = curl_multi_add_handle(m, h); mc != CURLM_OK) {
    return std::unexpected(curl_multi_strerror(mc));
  }
  // The easy handle leaves the multi handle before either is cleaned up.
  struct Attached {
    CURLM* m;
    CURL* h;
    ~Attached() { curl_multi_remove_handle(m, h); }
  } attached{m, h};

  while (true) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      return std::unexpected(curl_multi_strerror(mc));
    }
    if (running == 0) break;
    const std::optional<int> wait_ms = next_wait_ms(h, t);
    if (!wait_ms) return CURLE_OPERATION_TIMEDOUT;
    if (const CURLMcode mc = curl_multi_poll(m, nullptr, 0, *wait_ms, nullptr); mc != CURLM_OK) {
      return std::unexpected(curl_multi_strerror(mc));
    }
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return msg->data.result;
  }
  return std::unexpected("HTTP transfer ended without a result");
}

// A header line that would let a value break out of its line is never sent.
bool is_sendable(const HttpHeader& h) {
  if (h.name.empty() || h.name.find_first_of(":\r\n", 0) != std::string::npos) return false;
  for (char c : h.name) {
    if (c == '\0') return false;
  }
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the head it was given, or a new head for an empty list.
bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  if (list == nullptr) list.reset(head);
  return true;
}

std::unexpected<HttpTransportError> failure(std::string description) {
  return std::unexpected(HttpTransportError{std::move(description)});
}

}  // namespace

std::expected<HttpResponse, HttpTransportError> http_send(const HttpRequest& request) {
  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (easy == nullptr) return failure("failed to create an HTTP client");
  CURL* h = easy.get();

  HeaderList headers;
  for (const HttpHeader& header : request.headers) {
    if (!is_sendable(header)) {
      // The value may be a secret: name the header only.
      return failure("invalid value for header " + header.name);
    }
    if (!append_header(headers, header.name + ": " + header.value)) {
      return failure("failed to build request headers");
    }
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for the server.
  if (!append_header(headers, "Expect:")) return failure("failed to build request headers");

  Transfer transfer;
  // Longer waits would overflow the clock arithmetic; libcurl caps its own at the same value.
  transfer.idle_timeout = std::min(request.idle_timeout, kMaxHttpTimeout);
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Nothing is shared with an earlier request: every attempt opens its own connection.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(request.connect_timeout, kMaxHttpTimeout).count()));
  if (request.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::min(*request.total_timeout, kMaxHttpTimeout).count()));
  }
  if (request.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);

  const std::expected<CURLcode, std::string> result = run_transfer(h, transfer);
  if (!result) return failure(result.error());
  const CURLcode code = *result;
  if (code != CURLE_OK) {
    if (transfer.idle_expired) {
      return failure("operation timed out after " + std::to_string(request.idle_timeout.count()) +
                     " milliseconds without data");
    }
    std::string description = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return failure(std::move(description));
  }
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

std::string redact_secret(std::string text, std::optional<std::string_view> secret) {
  if (!secret || secret->empty()) return text;
  constexpr std::string_view kMark = "[redacted]";
  for (std::size_t at = text.find(*secret); at != std::string::npos;
       at = text.find(*secret, at + kMark.size())) {
    text.replace(at, secret->size(), kMark);
  }
  return text;
}

std::string_view without_json_error_tag(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    if (const std::size_t end = what.find("] "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  return what;
}

std::string percent_encode_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace qz4::dataset
