/*
 * Checks how the registry routes a dataset base: which indexer answers, what base and flags it
 * receives, and which error comes back when none does. Recording indexers note their calls and
 * answer with a text that shows both the chosen indexer and the base it got. The remote fallback
 * is driven over a real loopback socket by a peer that answers one request on its own thread. Its
 * recorded body is read after the registry call has returned, since reading it joins that thread.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/links_for_testing.h"
#include "dataset/remote_resolver.h"
#include "dataset/source_resolver.h"

namespace qz4::dataset {
namespace {

// Records what it was asked to index and answers with a text naming its scheme and the base.
class RecordingIndexer : public SourceResolver {
 public:
  explicit RecordingIndexer(std::string scheme) : scheme_(std::move(scheme)) {}

  std::string_view scheme() const override { return scheme_; }
  std::expected<IndexedManifest, SnapshotError> index_manifest(std::string_view base,
                                                               bool recursive,
                                                               bool materialize) const override {
    calls_.push_back({std::string(base), recursive, materialize});
    IndexedManifest out;
    // The hash field carries readable text here: scheme "file" and base "/data" give "file:/data".
    // The scheme keeps the letter case it was built with.
    out.manifest_hash = scheme_ + ":" + std::string(base);
    return out;
  }

  struct Call {
    std::string base;
    bool recursive;
    bool materialize;
  };
  // Mutable because index_manifest is const; tests keep their own shared_ptr to the indexer and
  // read the calls through it.
  mutable std::vector<Call> calls_;

 private:
  std::string scheme_;
};

struct RoutingCase {
  std::string base;
  // "<scheme>:<base as received>" when an indexer answers, else the error's display text.
  std::string want;
};

TEST(SourceRegistry, RoutesEachBaseByItsScheme) {
  const RoutingCase cases[] = {
      {"/data/set", "file:/data/set"},
      {"relative/dir", "file:relative/dir"},
      {"  FILE:///data \t", "file:FILE:///data"},
      {"\u3000/data\u00a0\n", "file:/data"},
      {"hf://org/repo", "hf:hf://org/repo"},
      {"Custom ://bucket/x", "custom:Custom ://bucket/x"},
      {"s3://bucket/prefix",
       "s3 indexing requires feature 's3' (dataset base: s3://bucket/prefix)"},
      {" " + core::scheme_in_capitals("s3://bucket") + " ",
       "s3 indexing requires feature 's3' (dataset base: " +
           core::scheme_in_capitals("s3://bucket") + ")"},
      {" gs://bucket/x ",
       "indexing is not supported for dataset link base: gs://bucket/x (scheme=gs; configure "
       "QZ4_SOURCE_RESOLVER_URL for remote source adapters)"},
      {"GS://b",
       "indexing is not supported for dataset link base: GS://b (scheme=gs; configure "
       "QZ4_SOURCE_RESOLVER_URL for remote source adapters)"},
      {"://x",
       "indexing is not supported for dataset link base: ://x (scheme=; configure "
       "QZ4_SOURCE_RESOLVER_URL for remote source adapters)"},
  };
  SourceResolverRegistry registry;
  registry.register_resolver(std::make_shared<S3PrefixSourceResolver>());
  registry.register_resolver(std::make_shared<RecordingIndexer>("file"));
  registry.register_resolver(std::make_shared<RecordingIndexer>("hf"));
  registry.register_resolver(std::make_shared<RecordingIndexer>("custom"));
  for (const auto& c : cases) {
    auto got = registry.index_manifest_for_base(c.base, true, true, false);
    EXPECT_EQ(got ? got->manifest_hash : got.error().to_string(), c.want) << c.base;
  }
}

TEST(SourceRegistry, PassesTheFlagsToTheIndexer) {
  auto file = std::make_shared<RecordingIndexer>("file");
  SourceResolverRegistry registry;
  registry.register_resolver(file);
  // The two flags differ within each call and flip between the calls, so swapped or fixed
  // arguments would fail the checks below.
  ASSERT_TRUE(registry.index_manifest_for_base("/a", false, true, true));
  ASSERT_TRUE(registry.index_manifest_for_base("/b", true, false, false));
  ASSERT_EQ(file->calls_.size(), 2u);
  EXPECT_FALSE(file->calls_[0].recursive);
  EXPECT_TRUE(file->calls_[0].materialize);
  EXPECT_TRUE(file->calls_[1].recursive);
  EXPECT_FALSE(file->calls_[1].materialize);
}

// The refusal comes back as the indexer made it, with no scheme or setup hint appended. Its text
// is the trimmed base, since trimming happens before the lookup.
TEST(SourceRegistry, IndexerErrorsPassUnchanged) {
  SourceResolverRegistry registry;
  registry.register_resolver(std::make_shared<S3PrefixSourceResolver>());
  auto got = registry.index_manifest_for_base(" s3://b/p ", true, true, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), SnapshotError::Kind::kS3FeatureRequired);
  EXPECT_EQ(got.error().text(), "s3://b/p");
}

TEST(SourceRegistry, RegisteringTheSameSchemeInOtherCaseReplaces) {
  auto first = std::make_shared<RecordingIndexer>("file");
  // Both schemes become the key "file", so the second takes the first one's place; the answer
  // still shows "FiLe" because only the key is lowered.
  auto second = std::make_shared<RecordingIndexer>("FiLe");
  SourceResolverRegistry registry;
  registry.register_resolver(first);
  registry.register_resolver(second);
  auto got = registry.index_manifest_for_base("/data", true, true, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->manifest_hash, "FiLe:/data");
  EXPECT_TRUE(first->calls_.empty());
  EXPECT_EQ(second->calls_.size(), 1u);
  // The registry let go of the replaced indexer.
  EXPECT_EQ(first.use_count(), 1);
}

// "/data" gets the scheme "file" by default, but no indexer is built in for it: an empty registry
// refuses local paths too.
TEST(SourceRegistry, WithoutIndexersEveryBaseIsUnsupported) {
  SourceResolverRegistry registry;
  auto got = registry.index_manifest_for_base("/data", true, true, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            "indexing is not supported for dataset link base: /data (scheme=file; configure "
            "QZ4_SOURCE_RESOLVER_URL for remote source adapters)");
}

// A one-request HTTP peer on a loopback port: records the request body and answers 200 with
// `answer`.
class OneShotHttpPeer {
 public:
  // The zeroed sin_port makes the system choose a free port, which getsockname reads back. listen
  // comes before the thread starts, so a client may connect before accept runs. If setup fails, no
  // thread exists, which is why the joins test joinable().
  explicit OneShotHttpPeer(std::string answer) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] { serve(answer); });
  }
  ~OneShotHttpPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The shutdown above wakes an accept that no client reached; without it this join could wait
    // for ever. The descriptor is closed after the join because the thread still uses it.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits for the one request to be answered; call only after a request reached the peer.
  const std::string& body() {
    // The join also makes the thread's write to body_ visible here; a second call finds nothing to
    // join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return body_;
  }

 private:
  void serve(const std::string& answer) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    char buf[4096];
    for (;;) {
      const std::size_t head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t cl = request.find("Content-Length: ");
        const std::size_t want = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
        // One read may return any part of a request, so completeness is worked out from the sizes:
        // a head of 100 bytes with Content-Length 56 needs 100 + 4 + 56 = 160 bytes. Without that
        // header the body counts as empty.
        if (request.size() >= head_end + 4 + want) {
          body_ = request.substr(head_end + 4, want);
          break;
        }
      }
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
    (void)::write(fd, reply.data(), reply.size());
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::string body_;
  std::thread thread_;
};

TEST(SourceRegistry, UnregisteredSchemesGoToTheRemoteResolverWithRefresh) {
  OneShotHttpPeer peer(R"({"records":[{"sample_id":0,"location":"gs://bucket/x/0"}]})");
  SourceResolverRegistry registry;
  registry.register_resolver(std::make_shared<RecordingIndexer>("file"));
  registry.set_remote(std::make_shared<RemoteHttpSourceResolver>(
      peer.url(), std::nullopt, std::chrono::milliseconds(60'000), 1));
  // refresh is true here and must show up in the body below; the blanks around the base must not.
  auto got = registry.index_manifest_for_base(" gs://bucket/x ", true, true, true);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->bytes, "schema_version=0\n0\tgs://bucket/x/0\t\t\t\n");
  EXPECT_EQ(peer.body(), R"({"link":"gs://bucket/x","refresh":true,"recursive":true})");
}

TEST(SourceRegistry, RegisteredSchemesNeverReachTheRemoteResolver) {
  // Nothing listens there: a call to the remote resolver would fail with RemoteResolver.
  SourceResolverRegistry registry;
  registry.register_resolver(std::make_shared<S3PrefixSourceResolver>());
  auto file = std::make_shared<RecordingIndexer>("file");
  registry.register_resolver(file);
  registry.set_remote(std::make_shared<RemoteHttpSourceResolver>(
      "http://127.0.0.1:1", std::nullopt, std::chrono::milliseconds(200), 1));

  // A registered indexer's refusal is final: its error is returned without trying the remote
  // resolver.
  auto s3 = registry.index_manifest_for_base("s3://bucket/p", true, true, false);
  ASSERT_FALSE(s3);
  EXPECT_EQ(s3.error().to_string(),
            "s3 indexing requires feature 's3' (dataset base: s3://bucket/p)");
  auto local = registry.index_manifest_for_base("/data", true, true, false);
  ASSERT_TRUE(local);
  EXPECT_EQ(file->calls_.size(), 1u);
}

}  // namespace
}  // namespace qz4::dataset
