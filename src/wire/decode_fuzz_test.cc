// Malformed input never crashes the reader: random bytes, every cut and every bit flip of valid
// encodings. What it accepts, protobuf's own parser accepts too with the same known fields.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qz4/v0/coordinator.pb.h"
#include "wire/decode.h"
#include "wire/test_bytes.h"

namespace qz4::wire {
namespace {

namespace pb = google::protobuf;
using test_support::has_unknown_fields;
using test_support::hex;
using test_support::to_hex;

// type is a default instance, which lives as long as the program, so holding a reference is fine.
// It serves as a factory: each check calls New() on it for empty messages of the same type.
struct Sample {
  const pb::Message& type;
  std::string bytes;
};

// EXPECT_TRUE does not stop the run, so a text that fails to parse is reported and whatever was
// read of it is still encoded.
std::string encoded(const pb::Message& type, const std::string& text) {
  std::unique_ptr<pb::Message> m(type.New());
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << text;
  return encode(*m);
}

std::vector<Sample> samples() {
  const auto& reg = v0::RegisterNodeRequest::default_instance();
  const auto& hb = v0::HeartbeatRequest::default_instance();
  const auto& lease = v0::RequestLeaseRequest::default_instance();
  const auto& progress = v0::ReportProgressRequest::default_instance();
  const auto& manifest = v0::GetManifestRequest::default_instance();
  const auto& snapshot = v0::GetJobSnapshotRequest::default_instance();
  const auto& resume = v0::GetResumeCheckpointRequest::default_instance();
  const auto& lease_resp = v0::RequestLeaseResponse::default_instance();
  const auto& snapshot_resp = v0::GetJobSnapshotResponse::default_instance();
  // Text-built entries hold known fields only, so skip() gets its valid starting input from the
  // hex entry. The responses bring in repeated messages, and range {} is written as a key with
  // length 0, a nested message whose field loop never runs.
  return {
      {reg, encoded(reg, R"(job_id: "job" node_id: "n\303\251" resume_from: "\377tok"
                            caps { max_fetch_concurrency: 8 max_decode_concurrency: 300
                                   max_inflight_bytes: 1048576 max_ram_bytes: 17179869184 })")},
      // Unknown fields of every wire type, groups included, inside and outside caps.
      {reg, hex("0a 01 6a 78 96 01 7b 08 01 83 01 7a 01 00 84 01 7c 1a 10 7d 01 02 03 04 08 04"
                "79 00 00") +
                std::string(6, '\0')},
      {hb, encoded(hb, R"(job_id: "j" node_id: "n" unix_time_ms: 1700000000000
                          stats { inflight_bytes: 1 ram_high_water_bytes: 2 fetch_queue_depth: 3
                                  decode_queue_depth: 4 pack_queue_depth: 5 autotune_enabled: true
                                  effective_prefetch_batches: 7 effective_max_queue_batches: 8
                                  effective_want: 9 autotune_pressure_milli: 1000
                                  autotune_cooldown_ticks: 11
                                  batch_payload_p95_over_p50_milli: 1200
                                  batch_jitter_slo_breaches_total: 13 })")},
      {lease, encoded(lease, R"(job_id: "j" node_id: "n" want: 4294967295)")},
      {progress, encoded(progress, R"(job_id: "j" node_id: "n" lease_id: "lease-12" cursor: 99
                                      delivered_samples: 5 delivered_bytes: 65536
                                      unix_time_ms: 1700000000000)")},
      {manifest, encoded(manifest, R"(job_id: "j" manifest_hash: "abc123")")},
      {snapshot, encoded(snapshot, R"(job_id: "job-\342\202\254")")},
      {resume, encoded(resume, R"(job_id: "j")")},
      {lease_resp, encoded(lease_resp, R"(leases { lease_id: "lease-1" node_id: "n"
                                          range { start_id: 0 end_id: 64 epoch: 1 seed: 7 }
                                          cursor: 3 expires_unix_time_ms: 9 }
                                          leases { lease_id: "lease-2" range {} }
                                          transition_kind: "none" job_drained: true)")},
      {snapshot_resp, encoded(snapshot_resp, R"(now_unix_time_ms: 1 manifest_hash: "h" world_size: 2
                                 nodes { node_id: "a" rank: 1 caps { max_ram_bytes: 5 }
                                         stats { effective_want: 2 } }
                                 leases { lease_id: "lease-10" range { end_id: 3 } }
                                 counters { register_total: 4 })")},
  };
}

// Decodes one input and checks what may come out of it.
void check(const pb::Message& type, const std::string& input) {
  std::unique_ptr<pb::Message> got(type.New());
  auto r = decode(input, got.get());
  // A refusal is a good outcome as long as the error has its lead-in and a description. The
  // message is not looked at, since decode leaves it unspecified on failure.
  if (!r) {
    const std::string text = r.error().to_string();
    ASSERT_TRUE(text.starts_with(kDecodeErrorLeadIn)) << text;
    ASSERT_FALSE(r.error().description().empty()) << to_hex(input);
    return;
  }
  ASSERT_FALSE(has_unknown_fields(*got)) << to_hex(input);
  // Whatever was read is written back and read again unchanged.
  std::unique_ptr<pb::Message> again(type.New());
  // Messages are compared instead of bytes because the new encoding may rightly differ from the
  // input: unknown fields are gone, repeated occurrences of a singular field are merged, and
  // overlong varints such as 80 00 shrink.
  auto r2 = decode(encode(*got), again.get());
  ASSERT_TRUE(r2) << to_hex(input) << ": " << r2.error().to_string();
  ASSERT_TRUE(pb::util::MessageDifferencer::Equals(*got, *again)) << to_hex(input);
  // protobuf's parser is looser, so it must accept it too and see the same known fields.
  std::unique_ptr<pb::Message> theirs(type.New());
  // The comparison runs one way only. Input that decode refuses has already returned above, so
  // protobuf accepting it is no failure.
  ASSERT_TRUE(theirs->ParseFromString(input)) << to_hex(input);
  // decode skipped the unknown fields while protobuf kept them, so the two messages would differ
  // without this step.
  theirs->DiscardUnknownFields();
  ASSERT_TRUE(pb::util::MessageDifferencer::Equals(*got, *theirs))
      << to_hex(input) << "\nours: " << got->ShortDebugString()
      << "\ntheirs: " << theirs->ShortDebugString();
}

TEST(DecodeFuzz, CutsAndBitFlipsOfValidEncodings) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.type.GetDescriptor()->name() + " " + to_hex(s.bytes));
    // The whole encoding must decode first; otherwise the cuts and flips would start from input
    // that was already bad. The temporary pointer lives until the full expression ends, so the
    // message outlasts the call.
    ASSERT_TRUE(decode(s.bytes, std::unique_ptr<pb::Message>(s.type.New()).get()));
    // Both ends are included: length 0 is a valid empty message, and the full length runs the
    // untouched encoding through check as well.
    for (std::size_t n = 0; n <= s.bytes.size(); ++n) {
      // A failed ASSERT inside check only leaves check, so this wrapper is what stops the test at
      // the first bad input.
      ASSERT_NO_FATAL_FAILURE(check(s.type, s.bytes.substr(0, n)));
    }
    for (std::size_t bit = 0; bit < s.bytes.size() * 8; ++bit) {
      std::string flipped = s.bytes;
      // Bit 10, for example, is bit 2 of byte 1, flipped with mask 4.
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      ASSERT_NO_FATAL_FAILURE(check(s.type, flipped));
    }
  }
}

// Half the random bytes come from keys, group markers and varint bytes so that inputs get past
// the first key and into nested messages and groups.
char random_byte(std::mt19937_64& rng) {
  static constexpr unsigned char kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x08,
                                                   0x0a, 0x12, 0x1a, 0x22, 0x2a, 0x4a, 0x5a,
                                                   0x7b, 0x7c, 0x7f, 0x80, 0xc3, 0xff};
  // One draw serves both choices: the lowest bit picks the source, and the bits above it pick the
  // table entry, or bits 8 to 15 become the byte itself.
  const std::uint64_t r = rng();
  return static_cast<char>((r & 1) ? kInteresting[(r >> 1) % sizeof kInteresting] : (r >> 8));
}

TEST(DecodeFuzz, RandomBytes) {
  // The fixed seed gives the same inputs on each run. The generator is shared by all samples, so
  // adding or moving one changes the inputs of those after it.
  std::mt19937_64 rng(0x5eed);
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.type.GetDescriptor()->name());
    for (int i = 0; i < 5000; ++i) {
      // Lengths run from 0 to 47, so empty input is drawn too.
      std::string input(rng() % 48, '\0');
      for (auto& c : input) c = random_byte(rng);
      ASSERT_NO_FATAL_FAILURE(check(s.type, input));
    }
  }
}

TEST(DecodeFuzz, RandomEditsOfValidEncodings) {
  std::mt19937_64 rng(0xed175);
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.type.GetDescriptor()->name() + " " + to_hex(s.bytes));
    for (int i = 0; i < 5000; ++i) {
      std::string input = s.bytes;
      // One to three edits, each applied to the result of the one before.
      for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
        // The test for empty input avoids a remainder by zero, as erasures can use up a short
        // input. Replacing and erasing then do nothing, while inserting still works at position 0.
        const std::size_t at = input.empty() ? 0 : rng() % input.size();
        switch (rng() % 3) {
          case 0:
            if (!input.empty()) input[at] = random_byte(rng);
            break;
          // Inserting or erasing leaves the length prefixes around the spot as they were, so a
          // nested message's fields may no longer end where its length says. That drives the
          // length checks in merge_nested.
          case 1:
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), random_byte(rng));
            break;
          default:
            if (!input.empty()) input.erase(at, 1);
        }
      }
      ASSERT_NO_FATAL_FAILURE(check(s.type, input));
    }
  }
}

}  // namespace
}  // namespace qz4::wire
