// Manifest reads from the real binary: GetManifest in one message, GetManifestStream in 1 MiB
// chunks, their failures, the reply size limit, and clients that go away mid-stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "coordinator_process.h"
#include "manifest_store/manifest_store.h"

namespace qz4::e2e {
namespace {

using ::testing::ElementsAreArray;
using ::testing::SizeIs;

constexpr std::size_t kMiB = 1 << 20;

// Bytes that differ from chunk to chunk, so a reordered or repeated chunk shows.
std::string manifest_of(std::size_t n) {
  std::string out(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ n;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

void put_manifest(const std::string& root, const std::string& hash, const std::string& bytes) {
  auto store = manifest_store::open_from_root(root);
  ASSERT_TRUE(store.has_value());
  auto put = (*store)->put_manifest_bytes(hash, bytes);
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
}

v0::GetManifestRequest manifest_request(const std::string& hash) {
  v0::GetManifestRequest req;
  req.set_job_id(kJob);
  req.set_manifest_hash(hash);
  return req;
}

struct Streamed {
  grpc::Status status;
  std::vector<std::size_t> chunk_sizes;
  std::string bytes;
};

Streamed stream_manifest(v0::Coordinator::Stub& stub, const std::string& hash) {
  grpc::ClientContext ctx;
  set_deadline(ctx);
  auto reader = stub.GetManifestStream(&ctx, manifest_request(hash));
  Streamed out;
  v0::ManifestChunk chunk;
  while (reader->Read(&chunk)) {
    EXPECT_EQ(chunk.schema_version(), 0u);
    out.chunk_sizes.push_back(chunk.data().size());
    out.bytes += chunk.data();
  }
  out.status = reader->Finish();
  return out;
}

Reply<v0::GetManifestResponse> get_manifest(v0::Coordinator::Stub& stub, const std::string& hash) {
  grpc::ClientContext ctx;
  set_deadline(ctx);
  Reply<v0::GetManifestResponse> r;
  r.status = stub.GetManifest(&ctx, manifest_request(hash), &r.msg);
  return r;
}

class ManifestReads : public ::testing::Test {
 protected:
  struct Case {
    std::string hash;
    std::size_t size;
    std::vector<std::size_t> chunks;
  };

  static const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"manifest-empty", 0, {}},
        {"manifest-1mib", kMiB, {kMiB}},
        {"manifest-1mib-plus-1", kMiB + 1, {kMiB, 1}},
        {"manifest-3mib", 3 * kMiB, {kMiB, kMiB, kMiB}},
    };
    return table;
  }

  void SetUp() override {
    for (const Case& c : cases()) {
      ASSERT_NO_FATAL_FAILURE(put_manifest(coord_.store_root(), c.hash, manifest_of(c.size)));
    }
    ASSERT_TRUE(coord_.start({}));
    channel_ = coord_.make_channel(-1);  // manifests of several MiB come back in one message
    stub_ = v0::Coordinator::NewStub(channel_);
  }

  CoordinatorProcess coord_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v0::Coordinator::Stub> stub_;
};

TEST_F(ManifestReads, StreamIsCutIntoMebibyteChunksAndMatchesGetManifest) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.hash);
    const std::string expected = manifest_of(c.size);
    Streamed s = stream_manifest(*stub_, c.hash);
    ASSERT_TRUE(s.status.ok()) << s.status.error_message();
    EXPECT_THAT(s.chunk_sizes, ElementsAreArray(c.chunks));
    EXPECT_TRUE(s.bytes == expected);

    auto whole = get_manifest(*stub_, c.hash);
    ASSERT_TRUE(whole.status.ok()) << whole.status.error_message();
    EXPECT_EQ(whole.msg.schema_version(), 0u);
    EXPECT_TRUE(whole.msg.manifest_bytes() == expected);
  }
}

TEST_F(ManifestReads, FailuresAreTheCallStatusForBothMethods) {
  struct Failure {
    std::string hash;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Failure> failures = {
      {"not-stored", grpc::StatusCode::NOT_FOUND, "manifest not found"},
      {"a/b", grpc::StatusCode::INVALID_ARGUMENT, "invalid manifest_hash"},
      {"..", grpc::StatusCode::INVALID_ARGUMENT, "invalid manifest_hash"},
      // Cut at the NUL, the path would name the stored "manifest-1mib".
      {std::string("manifest-1mib\0zz", 16), grpc::StatusCode::INVALID_ARGUMENT,
       "invalid manifest_hash"},
      {" ", grpc::StatusCode::INVALID_ARGUMENT, "manifest_hash must be non-empty"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE("hash '" + f.hash + "'");
    Streamed s = stream_manifest(*stub_, f.hash);
    EXPECT_EQ(s.status.error_code(), f.code);
    EXPECT_EQ(s.status.error_message(), f.message);
    EXPECT_THAT(s.chunk_sizes, SizeIs(0));

    auto whole = get_manifest(*stub_, f.hash);
    EXPECT_EQ(whole.status.error_code(), f.code);
    EXPECT_EQ(whole.status.error_message(), f.message);
  }
}

TEST_F(ManifestReads, ClientsThatLeaveMidStreamDoNotHurtTheServer) {
  const std::string expected = manifest_of(3 * kMiB);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    grpc::ClientContext ctx;
    set_deadline(ctx);
    auto reader = stub_->GetManifestStream(&ctx, manifest_request("manifest-3mib"));
    v0::ManifestChunk chunk;
    ASSERT_TRUE(reader->Read(&chunk));
    EXPECT_EQ(chunk.data().size(), kMiB);
    ctx.TryCancel();
    while (reader->Read(&chunk)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // A client that drops its channel without reading anything.
  {
    auto channel = coord_.make_channel(-1);
    auto stub = v0::Coordinator::NewStub(channel);
    grpc::ClientContext ctx;
    set_deadline(ctx);
    auto reader = stub->GetManifestStream(&ctx, manifest_request("manifest-3mib"));
    ctx.TryCancel();
    reader->Finish();
  }
  ASSERT_TRUE(coord_.running());
  Streamed s = stream_manifest(*stub_, "manifest-3mib");
  ASSERT_TRUE(s.status.ok()) << s.status.error_message();
  EXPECT_TRUE(s.bytes == expected);
}

// A FIFO where a manifest belongs would hold each call that opens it until a writer came, and
// enough such calls would hold every worker thread, so that no other call was answered (and a
// leader kept renewing its lease while serving nothing). Each read of it fails at once instead,
// saying what is there, while the other calls are answered; the log names the path.
TEST(ManifestStoreFiles, AFifoInPlaceOfAManifestFailsItsReadsAtOnce) {
  CoordinatorProcess coord;
  std::filesystem::create_directories(coord.store_root() + "/by-hash");
  const std::string fifo = coord.store_root() + "/by-hash/fifo-hash";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_TRUE(coord.start({}));
  auto& stub = coord.stub();
  ASSERT_TRUE(register_node(stub, "node-a").status.ok());

  // More calls than the server has worker threads.
  const int n = std::max(20, 2 * static_cast<int>(std::thread::hardware_concurrency()) + 4);
  std::vector<grpc::Status> statuses(static_cast<std::size_t>(n));
  std::vector<std::thread> callers;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&, i] {
      statuses[static_cast<std::size_t>(i)] = i % 2 == 0
                                                  ? get_manifest(stub, "fifo-hash").status
                                                  : stream_manifest(stub, "fifo-hash").status;
    });
  }
  const grpc::Status beat_meanwhile = heartbeat(stub, "node-a", unix_ms());
  for (std::thread& t : callers) t.join();
  const auto took = std::chrono::steady_clock::now() - started;
  // Calls held in the FIFO's open would hold their worker threads for good, calls that timed out
  // included: the server must still answer afterwards.
  const grpc::Status beat_after = heartbeat(stub, "node-a", unix_ms());
  const auto snapshot = job_snapshot(stub);

  EXPECT_TRUE(beat_meanwhile.ok()) << beat_meanwhile.error_message();
  EXPECT_TRUE(beat_after.ok()) << beat_after.error_message();
  EXPECT_TRUE(snapshot.status.ok()) << snapshot.status.error_message();
  for (const grpc::Status& s : statuses) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(s.error_message(), "manifest_store error: io error: not a regular file: a FIFO");
  }
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_THAT(coord.log_lines_with({" ERROR qz4_manifest_store: manifest store file could not be "
                                    "read path=" +
                                    fifo + " error=not a regular file: a FIFO"}),
              SizeIs(n))
      << coord.log();
  EXPECT_TRUE(coord.running());
}

TEST(ManifestLimits, ReplyAndChunkOverTheLimitAreOutOfRange) {
  CoordinatorProcess coord;
  ASSERT_NO_FATAL_FAILURE(put_manifest(coord.store_root(), "small", manifest_of(500)));
  ASSERT_NO_FATAL_FAILURE(put_manifest(coord.store_root(), "large", manifest_of(2000)));
  ASSERT_TRUE(coord.start({"--grpc-max-message-bytes", "1000"}));
  auto& stub = coord.stub();

  EXPECT_TRUE(get_manifest(stub, "small").status.ok());
  Streamed small = stream_manifest(stub, "small");
  EXPECT_TRUE(small.status.ok());
  EXPECT_THAT(small.chunk_sizes, ElementsAreArray({500u}));

  // Field 1 of 2000 bytes: key, two length bytes, the data.
  const std::string text =
      "encoded message length too large: found 2003 bytes, the limit is: 1000 bytes";
  auto whole = get_manifest(stub, "large");
  EXPECT_EQ(whole.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(whole.status.error_message(), text);
  Streamed streamed = stream_manifest(stub, "large");
  EXPECT_EQ(streamed.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(streamed.status.error_message(), text);
  EXPECT_THAT(streamed.chunk_sizes, SizeIs(0));
}

// protobuf cannot encode a message past 2 GiB - 1, so a limit above that still refuses it. The
// stored file is sparse, but the coordinator reads all of it into memory: the test needs about
// 2 GiB and runs only when QZ4_E2E_LARGE is set.
TEST(ManifestLimits, ReplyPastTwoGiBIsOutOfRangeAndTheServerLivesOn) {
  if (std::getenv("QZ4_E2E_LARGE") == nullptr) GTEST_SKIP() << "needs 2 GiB; set QZ4_E2E_LARGE";
  CoordinatorProcess coord;
  ASSERT_NO_FATAL_FAILURE(put_manifest(coord.store_root(), "small", manifest_of(500)));
  ASSERT_NO_FATAL_FAILURE(put_manifest(coord.store_root(), "huge", "x"));
  const std::string huge = coord.store_root() + "/by-hash/huge";
  ASSERT_EQ(truncate(huge.c_str(), (off_t{1} << 31) + 10), 0);
  ASSERT_TRUE(coord.start({"--grpc-max-message-bytes", "4294967296"}));
  auto& stub = coord.stub();

  // Field 1 of 2^31 + 10 bytes: key, five length bytes, the data.
  auto whole = get_manifest(stub, "huge");
  EXPECT_EQ(whole.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(whole.status.error_message(),
            "encoded message length too large: found 2147483664 bytes, the limit is: "
            "2147483647 bytes");
  ASSERT_TRUE(coord.running());
  EXPECT_TRUE(get_manifest(stub, "small").status.ok());
}

}  // namespace
}  // namespace qz4::e2e
