/*
 * Builds Hub requests and addresses, and turns replies into file names or error texts.
 * HfHubClient::create checks the endpoint and token once; the const methods then just read them.
 * list_files sends one GET and passes the body to file_names_of, or to status_description when the
 * status is 400 or more. Each error it returns goes through redact_secret first, and a new error
 * path must do the same. download_url is pure string building and sends nothing.
 */
#include "dataset/hf_hub_client.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/text.h"
#include "dataset/http_client.h"

namespace qz4::dataset {
namespace {

using Json = nlohmann::json;

// list_files puts both limits on its request: 30 seconds to connect and 60 seconds idle.
constexpr std::chrono::milliseconds kConnectTimeout{30'000};
constexpr std::chrono::milliseconds kIdleTimeout{60'000};
// Enough of the hub's own error message to tell what went wrong, never a whole page.
constexpr std::size_t kMaxHubMessage = 200;

std::string_view repo_type_api_path(HfRepoType type) {
  switch (type) {
    case HfRepoType::kModel:
      return "models";
    case HfRepoType::kDataset:
      return "datasets";
    case HfRepoType::kSpace:
      return "spaces";
  }
  // Reached only by a value outside the three enumerators, which is then treated as a dataset.
  return "datasets";
}

// Unlike the API path, a model has no segment here at all. The trailing slash is part of the
// prefix so that the empty case leaves no double slash.
std::string_view repo_type_url_prefix(HfRepoType type) {
  switch (type) {
    case HfRepoType::kModel:
      return "";
    case HfRepoType::kDataset:
      return "datasets/";
    case HfRepoType::kSpace:
      return "spaces/";
  }
  return "datasets/";
}

// The hub answers failures with {"error": "..."}; its text, quoted, helps tell a missing
// repository from refused credentials.
std::string status_description(long status, std::string_view body) {
  std::string out = "status code " + std::to_string(status);
  // With exceptions off, a body that is not JSON, such as a proxy's HTML page, gives a discarded
  // value that is not an object, and the text stays at "status code 502".
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    auto it = doc.find("error");
    if (it != doc.end() && it->is_string()) {
      std::string_view message = it->get_ref<const std::string&>();
      // Cutting by bytes can split a character, so the cut comes before the lossy decoding, which
      // deals with the broken end.
      if (message.size() > kMaxHubMessage) message = message.substr(0, kMaxHubMessage);
      out += ": " + core::escape_quoted(core::decode_utf8_lossy(message));
    }
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> file_names_of(std::string_view body) {
  Json doc;
  try {
    // Parsed with exceptions here, because the parser's message goes into the error text.
    doc = Json::parse(body);
  } catch (const Json::exception& e) {
    return std::unexpected("invalid repository information: " +
                           std::string(without_json_error_tag(e.what())));
  }
  // Null means the array is missing, which is an error; an empty array is valid and gives an empty
  // list.
  const Json* siblings = nullptr;
  if (doc.is_object()) {
    if (auto it = doc.find("siblings"); it != doc.end() && it->is_array()) siblings = &*it;
  }
  if (siblings == nullptr) {
    return std::unexpected(std::string("invalid repository information: no `siblings` array"));
  }
  std::vector<std::string> names;
  names.reserve(siblings->size());
  for (std::size_t i = 0; i < siblings->size(); ++i) {
    const Json& entry = (*siblings)[i];
    const Json* name = nullptr;
    if (entry.is_object()) {
      if (auto it = entry.find("rfilename"); it != entry.end() && it->is_string()) name = &*it;
    }
    // One bad entry fails the whole listing, so a caller does not mistake a partial list for the
    // full one. The index in the text counts from 0.
    if (name == nullptr) {
      return std::unexpected("invalid repository information: siblings[" + std::to_string(i) +
                             "] has no `rfilename` string");
    }
    names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace

std::expected<HfHubClient, std::string> HfHubClient::create(std::string_view endpoint,
                                                            std::optional<std::string> token) {
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    return std::unexpected("hub endpoint must start with http:// or https:// (got " +
                           core::escape_quoted(endpoint) + ")");
  }
  while (endpoint.back() == '/') endpoint.remove_suffix(1);
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  // The error text leaves the token out.
  if (token && token->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::unexpected(std::string("the hub token holds a character not allowed in a header"));
  }
  return HfHubClient(std::string(endpoint), std::move(token));
}

std::expected<std::vector<std::string>, std::string> HfHubClient::list_files(
    std::string_view repo_id, HfRepoType type, std::string_view revision) const {
  HttpRequest request;
  request.method = "GET";
  request.url = endpoint_ + "/api/" + std::string(repo_type_api_path(type));
  // Each part of the id is one path segment: a "#" or "?" in it must not end the path.
  for (std::size_t start = 0;;) {
    // For the last part slash is npos, and substr cuts the oversized count to the end of the id.
    const std::size_t slash = repo_id.find('/', start);
    request.url += '/';
    request.url += percent_encode_segment(repo_id.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  request.url += "/revision/";
  // Encoded as a whole, so a slash inside the revision does not start a new path segment.
  request.url += percent_encode_segment(revision);
  request.headers.push_back({"Accept", "application/json"});
  if (token_) request.headers.push_back({"Authorization", "Bearer " + *token_});
  request.connect_timeout = kConnectTimeout;
  request.idle_timeout = kIdleTimeout;

  std::expected<HttpResponse, HttpTransportError> response = http_send(request);
  if (!response)
    return std::unexpected(redact_secret(std::move(response.error().description), token_));
  // Any lower status goes on to the JSON parser, where a body that is not a listing fails.
  if (response->status >= 400) {
    return std::unexpected(
        redact_secret(status_description(response->status, response->body), token_));
  }
  // The JSON parser's message can quote part of the body, so this error is redacted too.
  auto names = file_names_of(response->body);
  if (!names) return std::unexpected(redact_secret(std::move(names.error()), token_));
  return names;
}

std::string HfHubClient::download_url(std::string_view repo_id, HfRepoType type,
                                      std::string_view revision, std::string_view file) const {
  std::string out = endpoint_;
  out += '/';
  out += repo_type_url_prefix(type);
  out += repo_id;
  out += "/resolve/";
  // Just the slash is replaced: "a/b" becomes "a%2Fb" and stays one segment. Slashes in the file
  // name remain as path separators.
  for (const char c : revision) {
    if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  out += '/';
  out += file;
  return out;
}

}  // namespace qz4::dataset
