/*
 * Sends one HTTP request on a new libcurl easy handle and returns either the response or a
 * description of the transport failure. http_send checks and builds the headers, sets the options
 * and then blocks in curl_easy_perform, which hands the callbacks a Transfer living on http_send's
 * stack. The header, body and connect callbacks refresh its activity time, and the progress
 * callback reads that time to end a stalled transfer. The remaining functions work on text alone:
 * they mask a secret, drop a leading bracketed tag and percent-encode a string.
 */
#include "snapshot/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace qz4::snapshot {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init has to finish before a handle is created and is not thread-safe in every
// libcurl build; call_once makes concurrent first requests wait for the one that runs it.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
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
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;
};

// Returning any count other than the one received would make libcurl fail the transfer with a
// write error.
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

// libcurl calls this once the connection is up and before the request goes out, so the idle clock
// starts from here.
int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Moving byte counters in either direction count as activity, so a long upload does not expire
// while it progresses. libcurl calls this only about once a second when nothing moves, so expiry
// can be noticed a little after idle_timeout.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->connected) return 0;
  const auto now = Clock::now();
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->idle_timeout) {
    // libcurl reports just an abort by callback; this flag lets http_send describe it as a
    // time-out.
    t->idle_expired = true;
    return 1;  // aborts the transfer
  }
  return 0;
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
  // Later appends return the head already owned, and resetting to that same pointer would free the
  // list still in use.
  if (list == nullptr) list.reset(head);
  return true;
}

std::unexpected<HttpTransportError> failure(std::string description) {
  return std::unexpected(HttpTransportError{std::move(description)});
}

}  // namespace

// An HTTP error status such as 404 or 500 is still a successful result here, so callers must check
// the status themselves.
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
  // Without a total time-out the transfer may last as long as data keeps moving; the connect and
  // idle limits still apply.
  if (request.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::min(*request.total_timeout, kMaxHttpTimeout).count()));
  }
  // With zero redirects following stays off, and a 3xx answer comes back as an ordinary response.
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
    // libcurl keeps this pointer without copying, so the body must stay unchanged until
    // curl_easy_perform returns. The explicit size below lets it contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  // Progress reporting is off by default; without this on_progress is not called and the idle
  // time-out cannot fire.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (transfer.idle_expired) {
      return failure("operation timed out after " + std::to_string(request.idle_timeout.count()) +
                     " milliseconds without data");
    }
    // libcurl does not fill the buffer for every error, so the generic text for the code stands in
    // when it is empty.
    std::string description = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return failure(std::move(description));
  }
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

std::string redact_secret(std::string text, std::optional<std::string_view> secret) {
  // An empty secret would match at every position, so the text is returned unchanged.
  if (!secret || secret->empty()) return text;
  constexpr std::string_view kMark = "[redacted]";
  // The search resumes after the inserted mark, so a secret contained in the mark cannot loop
  // forever: "red" in "key=red" matches at 4, and the next search starts at 14.
  for (std::size_t at = text.find(*secret); at != std::string::npos;
       at = text.find(*secret, at + kMark.size())) {
    text.replace(at, secret->size(), kMark);
  }
  return text;
}

// "[a.b] text" becomes "text", while "[a.b]text" stays whole because the bracket must be followed
// by a space. The result views the caller's characters and must not outlive them.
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
    // Where char is signed, bytes from 0x80 up are negative and would give a bad index into kHex;
    // as unsigned, 0xC3 yields 12 and 3, hence "%C3".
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

}  // namespace qz4::snapshot
