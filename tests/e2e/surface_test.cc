// What every kind of request gets from the gRPC surface of the real binary: routing by path,
// compression, the one-message rule, decode failures, the two size limits and handler statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "calls.h"
#include "coordinator_process.h"
#include "raw_call.h"

namespace qz4::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

constexpr char kHeartbeat[] = "/qz4.v0.Coordinator/Heartbeat";
constexpr char kRegister[] = "/qz4.v0.Coordinator/RegisterNode";
constexpr char kSnapshot[] = "/qz4.v0.Coordinator/GetJobSnapshot";
constexpr char kRequestLease[] = "/qz4.v0.Coordinator/RequestLease";
constexpr char kReportProgress[] = "/qz4.v0.Coordinator/ReportProgress";

std::string heartbeat_bytes(const std::string& node_id) {
  v0::HeartbeatRequest req;
  req.set_job_id(kJob);
  req.set_node_id(node_id);
  req.set_unix_time_ms(5);
  return req.SerializeAsString();
}

std::string register_bytes(const std::string& node_id) {
  v0::RegisterNodeRequest req;
  req.set_job_id(kJob);
  req.set_node_id(node_id);
  req.mutable_caps();
  return req.SerializeAsString();
}

std::string snapshot_bytes(const std::string& job_id) {
  v0::GetJobSnapshotRequest req;
  req.set_job_id(job_id);
  return req.SerializeAsString();
}

// A RegisterNodeRequest whose job_id (field 1, length-delimited) holds one byte that is not UTF-8.
const std::string kBadUtf8Register("\x0a\x01\xff", 3);
constexpr char kBadUtf8Text[] =
    "failed to decode Protobuf message: RegisterNodeRequest.job_id: invalid string value: data "
    "is not UTF-8 encoded";

v0::CoordinatorCounters counters(CoordinatorProcess& coord) {
  auto snap = job_snapshot(coord.stub());
  EXPECT_TRUE(snap.status.ok()) << snap.status.error_message();
  return snap.msg.counters();
}

class Surface : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(coord_.start({"--world-size", "2"})); }
  CoordinatorProcess coord_;
};

TEST_F(Surface, UnknownPathsAreUnimplementedWithAnEmptyMessage) {
  for (const char* path : {"/qz4.v0.Coordinator/Nope", "/qz4.v0.Coordinator/heartbeat",
                           "/qz4.v0.Coordinator/Heartbeat/", "/qz4.v0.Coordinator/",
                           "/other.Service/Heartbeat", "/qz4.v0.Coordinator/RegisterNode/x"}) {
    SCOPED_TRACE(path);
    RawReply r = raw_call(*coord_.channel(), path, {heartbeat_bytes("node-a")});
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(r.status.error_message(), "");
    EXPECT_THAT(r.messages, SizeIs(0));
  }
  EXPECT_EQ(counters(coord_).heartbeat_total(), 0u);
}

TEST_F(Surface, QueryPartOfThePathIsIgnored) {
  // The handler answers (the node is unknown), so the call reached Heartbeat.
  RawReply r =
      raw_call(*coord_.channel(), std::string(kHeartbeat) + "?x=1", {heartbeat_bytes("node-a")});
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(r.status.error_message(), "node must RegisterNode before using coordinator APIs");
  EXPECT_EQ(counters(coord_).heartbeat_total(), 1u);

  RawReply reg =
      raw_call(*coord_.channel(), std::string(kRegister) + "?a=b&c", {register_bytes("node-a")});
  ASSERT_TRUE(reg.status.ok()) << reg.status.error_message();
  ASSERT_THAT(reg.messages, SizeIs(1));
  v0::RegisterNodeResponse resp;
  ASSERT_TRUE(resp.ParseFromString(reg.messages[0]));
  EXPECT_EQ(resp.registered_nodes(), 1u);
}

TEST_F(Surface, RequestWithoutAFieldItsOperationNeedsIsInvalid) {
  v0::RegisterNodeRequest no_caps;
  no_caps.set_job_id(kJob);
  no_caps.set_node_id("node-a");
  v0::RequestLeaseRequest no_want;
  no_want.set_job_id(kJob);
  no_want.set_node_id("node-a");
  v0::ReportProgressRequest no_lease;
  no_lease.set_job_id(kJob);
  no_lease.set_node_id("node-a");
  no_lease.set_cursor(1);
  struct Case {
    const char* path;
    std::string bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {kRegister, no_caps.SerializeAsString(), "caps is required"},
      {kRegister, register_bytes(" "), "node_id must be non-empty"},
      {kRequestLease, no_want.SerializeAsString(), "want must be > 0"},
      {kReportProgress, no_lease.SerializeAsString(), "lease_id must be non-empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RawReply r = raw_call(*coord_.channel(), c.path, {c.bytes});
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(r.status.error_message(), c.message);
  }
  auto snapshot = job_snapshot(coord_.stub());
  ASSERT_TRUE(snapshot.status.ok()) << snapshot.status.error_message();
  EXPECT_EQ(snapshot.msg.registered_nodes(), 0u);

  // Caps without a field set are caps all the same.
  RawReply reg = raw_call(*coord_.channel(), kRegister, {register_bytes("node-a")});
  EXPECT_TRUE(reg.status.ok()) << reg.status.error_message();
}

TEST_F(Surface, CompressedRequestIsRefusedBeforeTheOperation) {
  v0::HeartbeatRequest req;
  req.set_job_id(kJob);
  req.set_node_id("node-a");
  for (grpc_compression_algorithm algo : {GRPC_COMPRESS_GZIP, GRPC_COMPRESS_DEFLATE}) {
    grpc::ClientContext ctx;
    set_deadline(ctx);
    ctx.set_compression_algorithm(algo);
    v0::HeartbeatResponse resp;
    grpc::Status s = coord_.stub().Heartbeat(&ctx, req, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << s.error_message();
    EXPECT_THAT(s.error_message(), HasSubstr(algo == GRPC_COMPRESS_GZIP ? "gzip" : "deflate"));
  }
  // An uncompressed request ("identity") is served.
  EXPECT_TRUE(register_node(coord_.stub(), "node-a").status.ok());
  const auto c = counters(coord_);
  EXPECT_EQ(c.heartbeat_total(), 0u);
  EXPECT_EQ(c.register_total(), 1u);
}

TEST_F(Surface, BodyWithoutMessageIsMissingRequestMessage) {
  for (const char* path : {kRegister, kSnapshot, "/qz4.v0.Coordinator/GetManifestStream"}) {
    SCOPED_TRACE(path);
    RawReply r = raw_call(*coord_.channel(), path, {});
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(r.status.error_message(), "Missing request message.");
  }
  const auto c = counters(coord_);
  EXPECT_EQ(c.register_total(), 0u);
}

TEST_F(Surface, OnlyTheFirstOfSeveralMessagesIsTheRequest) {
  // A blank job_id in the second message would be refused if it were the request.
  RawReply snap = raw_call(*coord_.channel(), kSnapshot,
                           {snapshot_bytes("job-1"), snapshot_bytes(""), snapshot_bytes("x")});
  ASSERT_TRUE(snap.status.ok()) << snap.status.error_message();
  ASSERT_THAT(snap.messages, SizeIs(1));

  RawReply reg =
      raw_call(*coord_.channel(), kRegister, {register_bytes("node-a"), register_bytes("node-b")});
  ASSERT_TRUE(reg.status.ok()) << reg.status.error_message();
  auto s = job_snapshot(coord_.stub());
  ASSERT_TRUE(s.status.ok());
  ASSERT_THAT(s.msg.nodes(), SizeIs(1));
  EXPECT_EQ(s.msg.nodes(0).node_id(), "node-a");
  EXPECT_EQ(s.msg.counters().register_total(), 1u);
}

TEST_F(Surface, OpenRequestStreamIsNotServedBeforeItEnds) {
  // The message is sent but the stream stays open: no answer comes, the client's deadline ends
  // the call, and the cancelled call never reaches RegisterNode.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    RawReply r = raw_call(*coord_.channel(), kRegister, {register_bytes("node-a")},
                          std::chrono::milliseconds(300), {}, /*half_close=*/false);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
        << r.status.error_message();
    EXPECT_THAT(r.messages, SizeIs(0));
  }
  // Give a late operation, if one were started, time to show in the counters.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto s = job_snapshot(coord_.stub());
  ASSERT_TRUE(s.status.ok());
  EXPECT_EQ(s.msg.counters().register_total(), 0u);
  EXPECT_THAT(s.msg.nodes(), SizeIs(0));
}

TEST_F(Surface, UndecodableMessageFailsTheCallWithTheDecodeText) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"first message", {kBadUtf8Register}},
      {"second message", {register_bytes("node-a"), kBadUtf8Register}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r = raw_call(*coord_.channel(), kRegister, c.messages);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(r.status.error_message(), kBadUtf8Text);
    EXPECT_THAT(r.messages, SizeIs(0));
  }
  // Neither call reached the operation.
  auto s = job_snapshot(coord_.stub());
  ASSERT_TRUE(s.status.ok());
  EXPECT_EQ(s.msg.counters().register_total(), 0u);
  EXPECT_THAT(s.msg.nodes(), SizeIs(0));

  // A known field sent with the wrong wire type is refused, not kept as an unknown field.
  RawReply wrong_type = raw_call(*coord_.channel(), kSnapshot, {std::string("\x08\x01", 2)});
  EXPECT_EQ(wrong_type.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(wrong_type.status.error_message(),
              HasSubstr("failed to decode Protobuf message: GetJobSnapshotRequest.job_id: "));
}

TEST_F(Surface, UnknownFieldsDoNotComeBack) {
  ASSERT_TRUE(register_node(coord_.stub(), "node-a").status.ok());
  // NodeStats with field 20 (varint 7) after the known inflight_bytes.
  const std::string stats("\x08\x05\xa0\x01\x07", 5);
  v0::HeartbeatRequest req;
  req.set_job_id(kJob);
  req.set_node_id("node-a");
  std::string bytes = req.SerializeAsString();
  bytes += '\x22';  // field 4 (stats), length-delimited
  bytes += static_cast<char>(stats.size());
  bytes += stats;
  RawReply r = raw_call(*coord_.channel(), kHeartbeat, {bytes});
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();

  auto s = job_snapshot(coord_.stub());
  ASSERT_TRUE(s.status.ok());
  ASSERT_THAT(s.msg.nodes(), SizeIs(1));
  EXPECT_EQ(s.msg.nodes(0).stats().inflight_bytes(), 5u);
  EXPECT_EQ(s.msg.nodes(0)
                .stats()
                .GetReflection()
                ->GetUnknownFields(s.msg.nodes(0).stats())
                .field_count(),
            0);
}

// A GetJobSnapshotRequest of exactly `len` bytes (len >= 2): field 1 with a job id of 'j's.
v0::GetJobSnapshotRequest snapshot_request_of_len(std::size_t len) {
  v0::GetJobSnapshotRequest req;
  std::size_t header = 2;
  while (true) {
    req.set_job_id(std::string(len - header, 'j'));
    if (req.ByteSizeLong() == len) return req;
    ++header;  // the job id's length takes one more varint byte
  }
}

grpc::Status snapshot_call(CoordinatorProcess& coord, const v0::GetJobSnapshotRequest& req) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  v0::GetJobSnapshotResponse resp;
  return coord.stub().GetJobSnapshot(&ctx, req, &resp);
}

std::string too_large_text(std::size_t len, std::size_t limit) {
  return "decoded message length too large: found " + std::to_string(len) +
         " bytes, the limit is: " + std::to_string(limit) + " bytes";
}

TEST(SurfaceLimits, RequestOverTheLimitIsOutOfRange) {
  CoordinatorProcess coord;
  ASSERT_TRUE(coord.start({"--grpc-max-message-bytes", "64"}));
  EXPECT_TRUE(snapshot_call(coord, snapshot_request_of_len(64)).ok());  // exactly the limit
  grpc::Status over = snapshot_call(coord, snapshot_request_of_len(65));
  EXPECT_EQ(over.error_code(), grpc::StatusCode::OUT_OF_RANGE) << over.error_message();
  EXPECT_EQ(over.error_message(), too_large_text(65, 64));
  RecordProperty("over_limit_request_status",
                 std::to_string(over.error_code()) + " " + over.error_message());

  // Neither an over-limit request nor an over-limit second message reaches RegisterNode.
  v0::RegisterNodeRequest big;
  big.set_job_id(std::string(100, 'j'));
  big.set_node_id("node-a");
  big.mutable_caps();
  const std::size_t big_len = big.ByteSizeLong();
  for (const auto& messages : std::vector<std::vector<std::string>>{
           {big.SerializeAsString()}, {register_bytes("node-a"), big.SerializeAsString()}}) {
    SCOPED_TRACE(messages.size());
    RawReply r = raw_call(*coord.channel(), kRegister, messages);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::OUT_OF_RANGE) << r.status.error_message();
    EXPECT_EQ(r.status.error_message(), too_large_text(big_len, 64));
    EXPECT_THAT(r.messages, SizeIs(0));
  }

  // A request a million times over the limit is refused the same way, and the process serves
  // on, on the same connection.
  constexpr std::size_t kFarOver = 64 << 20;
  grpc::Status far = snapshot_call(coord, snapshot_request_of_len(kFarOver));
  EXPECT_EQ(far.error_code(), grpc::StatusCode::OUT_OF_RANGE) << far.error_message();
  EXPECT_EQ(far.error_message(), too_large_text(kFarOver, 64));
  ASSERT_TRUE(coord.running());
  auto s = job_snapshot(coord.stub());
  ASSERT_TRUE(s.status.ok()) << s.status.error_message();
  EXPECT_EQ(s.msg.counters().register_total(), 0u);
  EXPECT_TRUE(register_node(coord.stub(), "node-a").status.ok());
}

TEST(SurfaceLimits, DefaultLimitTakesExactly64MiB) {
  CoordinatorProcess coord;
  ASSERT_TRUE(coord.start({}));
  constexpr std::size_t kDefault = 67108864;
  grpc::Status at = snapshot_call(coord, snapshot_request_of_len(kDefault));
  EXPECT_TRUE(at.ok()) << at.error_message();
  grpc::Status over = snapshot_call(coord, snapshot_request_of_len(kDefault + 1));
  EXPECT_EQ(over.error_code(), grpc::StatusCode::OUT_OF_RANGE) << over.error_message();
  EXPECT_EQ(over.error_message(), too_large_text(kDefault + 1, kDefault));
}

TEST(SurfaceLimits, ReplyOverTheLimitIsOutOfRange) {
  CoordinatorProcess coord;
  ASSERT_TRUE(coord.start({"--grpc-max-message-bytes", "12"}));
  // The reply holds the clock, "dev", the world size and the counters: more than 12 bytes.
  auto s = job_snapshot(coord.stub());
  EXPECT_EQ(s.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_THAT(s.status.error_message(),
              MatchesRegex("encoded message length too large: found 1[3-9] bytes, the limit is: "
                           "12 bytes"));
  // The limit is measured after the operation: a registration (8 bytes in) runs and counts,
  // but its reply does not fit; the node's heartbeat (6 bytes in, empty reply) then succeeds.
  v0::RegisterNodeRequest reg;
  reg.set_job_id("j");
  reg.set_node_id("a");
  reg.mutable_caps();
  grpc::ClientContext reg_ctx;
  set_deadline(reg_ctx);
  v0::RegisterNodeResponse reg_resp;
  grpc::Status r = coord.stub().RegisterNode(&reg_ctx, reg, &reg_resp);
  EXPECT_EQ(r.error_code(), grpc::StatusCode::OUT_OF_RANGE) << r.error_message();
  EXPECT_THAT(r.error_message(), HasSubstr("the limit is: 12 bytes"));

  v0::HeartbeatRequest beat;
  beat.set_job_id("j");
  beat.set_node_id("a");
  grpc::ClientContext beat_ctx;
  set_deadline(beat_ctx);
  v0::HeartbeatResponse beat_resp;
  grpc::Status b = coord.stub().Heartbeat(&beat_ctx, beat, &beat_resp);
  EXPECT_TRUE(b.ok()) << b.error_message();
}

TEST(SurfaceLimits, ZeroLimitPassesOnlyEmptyMessages) {
  CoordinatorProcess coord;
  ASSERT_TRUE(
      coord.start({"--grpc-max-message-bytes", "0", "--metrics-snapshot-interval-ms", "100"}));
  // All fields at their defaults: a message of length 0 reaches the operation.
  v0::HeartbeatRequest empty;
  grpc::ClientContext ctx;
  set_deadline(ctx);
  v0::HeartbeatResponse resp;
  grpc::Status s = coord.stub().Heartbeat(&ctx, empty, &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "job_id must be non-empty");

  // One field set: refused before the operation.
  v0::HeartbeatRequest one_field;
  one_field.set_node_id("node-a");
  grpc::ClientContext set_ctx;
  set_deadline(set_ctx);
  grpc::Status set = coord.stub().Heartbeat(&set_ctx, one_field, &resp);
  EXPECT_EQ(set.error_code(), grpc::StatusCode::OUT_OF_RANGE) << set.error_message();
  EXPECT_EQ(set.error_message(), too_large_text(8, 0));

  // The counter (seen through the metrics event, as every snapshot request is refused) counted
  // only the first call.
  ASSERT_TRUE(
      coord.wait_for_log({"qz4_metrics: metrics", "heartbeat_total=1 "}, std::chrono::seconds(3)))
      << coord.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_THAT(coord.log_lines_with({"qz4_metrics: metrics", "heartbeat_total=2"}), SizeIs(0));
}

}  // namespace
}  // namespace qz4::e2e
