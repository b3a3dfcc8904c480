// A minimal client of the Hugging Face Hub: the file list of a repository at a revision, and the
// download address of one of its files. Nothing is downloaded or cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz4::dataset {

enum class HfRepoType : std::uint8_t { kModel, kDataset, kSpace };

inline constexpr std::string_view kDefaultHfEndpoint = "https://huggingface.co";

class HfHubClient {
 public:
  // `endpoint` must start with "http://" or "https://"; trailing "/" are dropped. A token that
  // cannot travel in a header (CR, LF, NUL) is refused. Error texts never hold the token.
  static std::expected<HfHubClient, std::string> create(std::string_view endpoint,
                                                        std::optional<std::string> token);

  // GET {endpoint}/api/{models|datasets|spaces}/{owner}/{name}/revision/{revision} (each of
  // owner, name and revision percent-encoded as one path segment) and the `rfilename` of every
  // entry of its `siblings` array, in the hub's order. With a token, "Authorization: Bearer".
  std::expected<std::vector<std::string>, std::string> list_files(std::string_view repo_id,
                                                                  HfRepoType type,
                                                                  std::string_view revision) const;

  // {endpoint}/{"" | "datasets/" | "spaces/"}{repo_id}/resolve/{revision, "/" as %2F}/{file};
  // the repository id and the file name are written as given.
  std::string download_url(std::string_view repo_id, HfRepoType type, std::string_view revision,
                           std::string_view file) const;

 private:
  HfHubClient(std::string endpoint, std::optional<std::string> token)
      : endpoint_(std::move(endpoint)), token_(std::move(token)) {}

  std::string endpoint_;
  std::optional<std::string> token_;
};

}  // namespace qz4::dataset
