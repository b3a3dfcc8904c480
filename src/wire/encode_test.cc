/*
 * Checks the output of encode() byte for byte. The table test parses each value from text format,
 * encodes it and compares the result with hand-written hex, checking encoded_len() on the same
 * message. The other tests cover a nested length too large for one byte, and equal bytes for equal
 * values, including a value that has gone through decode_as().
 */
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "qz4/v0/coordinator.pb.h"
#include "wire/decode.h"
#include "wire/test_bytes.h"

namespace qz4::wire {
namespace {

namespace pb = google::protobuf;
using test_support::hex;
using test_support::to_hex;

// A value and the only byte sequence accepted for it. As `type` is a reference, it must outlive
// the row; default instances do.
struct Written {
  const char* name;
  const pb::Message& type;
  std::string value;       // text format
  std::string_view bytes;  // hex
};

// Proves that the writer's choices are fixed: which fields are left out, in which order the rest
// appear, and how long each varint is.
TEST(Encode, WritesExactBytes) {
  // Scalars at their default are not written, but a present message is, even when empty: in the
  // lease row, range becomes 1a 02 10 0a, with end_id 10 and no start_id, and cursor is missing.
  // Fields follow their numbers and not the order in the text, as the work range row shows. The
  // wait of 500 is 3 * 128 + 116, so it is written as f4 03.
  const Written cases[] = {
      {"heartbeat response", v0::HeartbeatResponse::default_instance(), "", ""},
      {"progress response", v0::ReportProgressResponse::default_instance(), "", ""},
      {"empty manifest", v0::GetManifestResponse::default_instance(), "schema_version: 0", ""},
      {"manifest bytes, schema_version 0 not written", v0::GetManifestResponse::default_instance(),
       R"(manifest_bytes: "ab" schema_version: 0)", "0a 02 61 62"},
      {"manifest chunk", v0::ManifestChunk::default_instance(), R"(data: "xyz")", "0a 03 78 79 7a"},
      {"counters all zero", v0::GetJobSnapshotResponse::default_instance(), "counters {}", "5a 00"},
      {"counters first and last", v0::GetJobSnapshotResponse::default_instance(),
       "counters { resume_ranges_applied_total: 2 register_total: 1 }", "5a 04 08 01 50 02"},
      {"lease with cursor 0 and range start 0", v0::Lease::default_instance(),
       R"(lease_id: "lease-1" node_id: "n" range { start_id: 0 end_id: 10 } cursor: 0
          expires_unix_time_ms: 5)",
       "0a 07 6c 65 61 73 65 2d 31 12 01 6e 1a 02 10 0a 28 05"},
      {"lease with an all-default range", v0::Lease::default_instance(), "range {}", "1a 00"},
      {"no leases, wait 500, kind none", v0::RequestLeaseResponse::default_instance(),
       R"(wait_ms: 500 transition_kind: "none" transition_pending: false transition_seq: 0)",
       "10 f4 03 2a 04 6e 6f 6e 65"},
      {"true bools as 1", v0::RequestLeaseResponse::default_instance(),
       "job_drained: true transition_pending: true", "18 01 48 01"},
      {"work range in number order", v0::WorkRange::default_instance(),
       "seed: 4 epoch: 3 end_id: 2 start_id: 1", "08 01 10 02 18 03 20 04"},
      {"uint32 max in five bytes", v0::RegisterNodeResponse::default_instance(),
       "assigned_rank: 4294967295", "08 ff ff ff ff 0f"},
      {"uint64 max in ten bytes", v0::RegisterNodeResponse::default_instance(),
       "transition_unix_time_ms: 18446744073709551615", "68 ff ff ff ff ff ff ff ff ff 01"},
      {"register response fields ascending", v0::RegisterNodeResponse::default_instance(),
       R"(transition_unix_time_ms: 9 transition_kind: "node_added" job_ready: true
          manifest_hash: "h" assigned_rank: 1)",
       "08 01 1a 01 68 38 01 52 0a 6e 6f 64 65 5f 61 64 64 65 64 68 09"},
      {"repeated leases in list order", v0::RequestLeaseResponse::default_instance(),
       R"(leases { lease_id: "lease-2" } leases { lease_id: "lease-10" })",
       "0a 09 0a 07 6c 65 61 73 65 2d 32 0a 0a 0a 08 6c 65 61 73 65 2d 31 30"},
      {"nested lengths", v0::GetJobSnapshotResponse::default_instance(),
       R"(nodes { node_id: "a" caps {} stats { autotune_enabled: true } } counters {})",
       "4a 09 0a 01 61 22 00 2a 02 30 01 5a 00"},
      {"resume token", v0::GetResumeCheckpointResponse::default_instance(),
       R"(resume_token: "\377")", "0a 01 ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> m(c.type.New());
    ASSERT_TRUE(pb::TextFormat::ParseFromString(c.value, m.get()));
    const std::string out = encode(*m);
    // The expected hex is parsed and formatted again, so blanks in a row do not matter and a
    // mismatch prints as readable hex.
    EXPECT_EQ(to_hex(out), to_hex(hex(c.bytes)));
    // Also holds for the rows with no bytes, where encode() returns before it sets up a stream.
    EXPECT_EQ(encoded_len(*m), out.size());
  }
}

// A length above 127 needs two bytes, and the outer length must count the longer inner prefix: 1 +
// 2 + 200 = 203 for the lease, then 1 + 2 more around it.
TEST(Encode, LongNestedLengthIsAVarint) {
  v0::RequestLeaseResponse m;
  m.add_leases()->set_lease_id(std::string(200, 'x'));
  const std::string out = encode(m);
  // Lease: key, length 203 as two bytes; lease_id inside: key, length 200 as two bytes.
  ASSERT_EQ(out.size(), 206u);
  // 203 is 128 + 75, so the low seven bits 4b gain the continuation bit and give cb, followed by
  // 01. In the same way 200 gives c8 01.
  EXPECT_EQ(to_hex(out.substr(0, 6)), "0a cb 01 0a c8 01");
  EXPECT_EQ(out.substr(6), std::string(200, 'x'));
}

// Encodes one value in three ways: the same object twice, a copy, and the result of decoding the
// first output. The message mixes nested and repeated fields with numbers above 32 bits, so a loss
// in any of these shows as different bytes.
TEST(Encode, SameValueSameBytes) {
  v0::GetJobSnapshotResponse m;
  m.set_now_unix_time_ms(1700000000000);
  auto* node = m.add_nodes();
  node->set_node_id("n-1");
  node->mutable_caps()->set_max_ram_bytes(1ULL << 40);
  m.add_leases()->mutable_range()->set_end_id(64);
  m.mutable_counters()->set_progress_total(3);
  const std::string first = encode(m);
  // The first call left cached sizes in the message; the second must not be changed by them.
  EXPECT_EQ(encode(m), first);
  v0::GetJobSnapshotResponse copy = m;
  EXPECT_EQ(encode(copy), first);
  auto back = decode_as<v0::GetJobSnapshotResponse>(first);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(encode(*back), first);
}

}  // namespace
}  // namespace qz4::wire
