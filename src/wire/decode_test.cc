/*
 * Feeds hand-written byte strings to the wire decoder and checks the decoded value or the exact
 * error text. The two big tables share one pattern: a row's hex becomes bytes, New() on the row's
 * prototype gives an empty message, decode() fills it, and the outcome is compared with text
 * format or with an error string. Later tests pin single behaviours such as UTF-8 checks, the
 * nesting limit, re-encoding, presence and clearing of the target. The last test walks the
 * package's descriptors, so it also reaches fields the tables leave out.
 */
#include "wire/decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "qz4/v0/coordinator.pb.h"
#include "wire/test_bytes.h"

namespace qz4::wire {
namespace {

namespace pb = google::protobuf;
using test_support::has_unknown_fields;
using test_support::hex;
using test_support::to_hex;

// Default instances serve as type tags: a table row refers to one, and the loop calls New() on it
// to get an empty message of that type. They live as long as the program, so the references held
// in the rows stay valid.
const pb::Message& kRegister = v0::RegisterNodeRequest::default_instance();
const pb::Message& kHeartbeat = v0::HeartbeatRequest::default_instance();
const pb::Message& kRequestLease = v0::RequestLeaseRequest::default_instance();
const pb::Message& kProgress = v0::ReportProgressRequest::default_instance();
const pb::Message& kLeaseResponse = v0::RequestLeaseResponse::default_instance();
const pb::Message& kSnapshotResponse = v0::GetJobSnapshotResponse::default_instance();

// Builds the expected message by parsing into a fresh object of the prototype's type. A text that
// does not parse is recorded as a failure with the text printed, but the function still returns
// the message, so the caller goes on to compare against whatever was read.
std::unique_ptr<pb::Message> from_text(const pb::Message& type, const std::string& text) {
  std::unique_ptr<pb::Message> m(type.New());
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << text;
  return m;
}

// One input the decoder must take and the value it must give. `type` is a reference, so a row must
// name an object that outlives it, as the prototypes above do.
struct Accepted {
  const char* name;
  const pb::Message& type;
  std::string_view input;  // hex
  std::string expected;    // text format of the decoded value
};

// Each row is decoded into a new message and compared with its text form. An empty `expected`
// means that nothing may be set, which is how rows check that a value fell back to its default or
// that a field was skipped.
TEST(Decode, AcceptsAndFillsFields) {
  // A key is the field number times 8 plus the wire type, so 18 is field 3 as a varint. In "18 81
  // 80 80 80 10" the payload is 1 + (0x10 << 28) = 2^32 + 1, and `want` keeps the low 32 bits, 1.
  // In "caps twice merges" the second caps holds only max_ram_bytes, so the 4 from the first
  // survives while 8 becomes 16. The bytes a0 01 are key 160, field 20 as a varint.
  const Accepted cases[] = {
      {"caps present with length 0", kRegister, "0a 01 6a 12 01 6e 1a 00",
       R"(job_id: "j" node_id: "n" caps {})"},
      {"caps absent", kRegister, "0a 01 6a 12 01 6e", R"(job_id: "j" node_id: "n")"},
      {"caps twice merges", kRegister, "1a 04 08 04 20 08  1a 02 20 10",
       "caps { max_fetch_concurrency: 4 max_ram_bytes: 16 }"},
      {"want 2^32 keeps low 32 bits", kRequestLease, "18 80 80 80 80 10", ""},
      {"want 2^32+1 keeps low 32 bits", kRequestLease, "18 81 80 80 80 10", "want: 1"},
      {"want from ten-byte varint", kRequestLease, "18 ff ff ff ff ff ff ff ff ff 01",
       "want: 4294967295"},
      {"uint64 max", kHeartbeat, "18 ff ff ff ff ff ff ff ff ff 01",
       "unix_time_ms: 18446744073709551615"},
      {"non-minimal varint", kRequestLease, "18 85 80 80 00", "want: 5"},
      {"bool from varint 2", kHeartbeat, "22 02 30 02", "stats { autotune_enabled: true }"},
      {"bool from ten-byte varint", kHeartbeat, "22 0b 30 80 80 80 80 80 80 80 80 80 01",
       "stats { autotune_enabled: true }"},
      {"bool from varint 0", kHeartbeat, "22 02 30 00", "stats {}"},
      {"resume_from not UTF-8", kRegister, "22 03 ff fe c0", R"(resume_from: "\377\376\300")"},
      {"scalars keep the last occurrence", kRequestLease, "0a 01 61 0a 01 62 18 05 18 07",
       R"(job_id: "b" want: 7)"},
      {"empty string after a value", kRequestLease, "0a 01 61 0a 00", ""},
      {"unknown field 9 and field 20 inside stats", kHeartbeat, "0a 01 6a 48 05 22 03 a0 01 07",
       R"(job_id: "j" stats {})"},
      {"unknown fields of every wire type", kRegister,
       "78 96 01"                                // 15 varint
       "79 01 02 03 04 05 06 07 08"              // 15 64-bit
       "7a 03 61 62 63"                          // 15 length-delimited
       "7b 08 01 7a 01 00 83 01 08 00 84 01 7c"  // 15 group holding a group 16
       "7d 01 02 03 04"                          // 15 32-bit
       "0a 01 6a",
       R"(job_id: "j")"},
      {"unknown fields inside a nested message", kRegister,
       "1a 16 78 01 79 01 02 03 04 05 06 07 08 7d 01 02 03 04 7b 7c 7a 00 08 03",
       "caps { max_fetch_concurrency: 3 }"},
      {"known field numbers inside a skipped group", kRegister, "7b 0a 01 ff 08 07 7c", ""},
      {"largest field number", kRegister, "fd ff ff ff 0f 01 02 03 04", ""},
      {"repeated messages in order", kLeaseResponse, "0a 03 0a 01 61 0a 03 0a 01 62 10 05",
       R"(leases { lease_id: "a" } leases { lease_id: "b" } wait_ms: 5)"},
      {"repeated message element with length 0", kLeaseResponse, "0a 00 0a 00",
       "leases {} leases {}"},
      {"three levels", kSnapshotResponse, "4a 06 22 04 08 01 20 02 5a 00",
       "nodes { caps { max_fetch_concurrency: 1 max_ram_bytes: 2 } } counters {}"},
      {"empty buffer", kProgress, "", ""},
      {"every progress field", kProgress,
       "0a 01 6a 12 01 6e 1a 07 6c 65 61 73 65 2d 31 20 0a 28 0b 30 0c 38 0d",
       R"(job_id: "j" node_id: "n" lease_id: "lease-1" cursor: 10 delivered_samples: 11
          delivered_bytes: 12 unix_time_ms: 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> got(c.type.New());
    auto r = decode(hex(c.input), got.get());
    // A fatal assertion leaves the whole test, so rows after a refused input do not run; a
    // mismatch reported by the EXPECT lines below lets the loop go on.
    ASSERT_TRUE(r) << r.error().to_string();
    auto want = from_text(c.type, c.expected);
    // Equals tells an absent message field from a present but empty one, so the rows with `caps
    // {}` and without caps cannot pass for each other.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*got, *want))
        << "got: " << got->ShortDebugString() << "\nwant: " << want->ShortDebugString();
    // Skipped fields must be dropped, not kept in the message's unknown field set. The helper also
    // descends into nested messages, which the row with field 20 inside stats needs.
    EXPECT_FALSE(has_unknown_fields(*got));
  }
}

// One input the decoder must refuse. `text` holds the contexts as Message.field, innermost first,
// and then the cause.
struct Refused {
  const char* name;
  const pb::Message& type;
  std::string_view input;  // hex
  std::string_view text;   // after the lead-in
};

// An error inside a known field gains one context for each message level it passes on the way out.
// Errors in a key, or in an unknown field, belong to no field of their own, so at top level they
// show the cause alone and inside caps they show only RegisterNodeRequest.caps.
TEST(Decode, RefusesWithContexts) {
  // Running out of buffer and running past a declared length are different errors. "22 02 18 80"
  // ends in the middle of a varint, which is an invalid varint. "22 02 18 80 01" has the missing
  // byte, but it lies outside the two bytes declared for stats, so the varint reads well and the
  // length check refuses it, with the context of stats only. For values over 64 bits, the tenth
  // varint byte starts at bit 63: 01 still fits, 02 would be bit 64.
  const Refused cases[] = {
      // Varints.
      {"eleven-byte varint in caps", kRegister, "1a 0c 20 ff ff ff ff ff ff ff ff ff ff 01",
       "NodeCaps.max_ram_bytes: RegisterNodeRequest.caps: invalid varint"},
      {"varint cut by the end of the buffer", kRegister, "1a 02 20 ff",
       "NodeCaps.max_ram_bytes: RegisterNodeRequest.caps: invalid varint"},
      {"varint over 64 bits", kHeartbeat, "18 ff ff ff ff ff ff ff ff ff 02",
       "HeartbeatRequest.unix_time_ms: invalid varint"},
      {"stats fetch_queue_depth cut", kHeartbeat, "0a 01 6a 22 02 18 80",
       "NodeStats.fetch_queue_depth: HeartbeatRequest.stats: invalid varint"},
      {"stats fetch_queue_depth wrong wire type", kHeartbeat, "22 02 1a 00",
       "NodeStats.fetch_queue_depth: HeartbeatRequest.stats: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      {"stats fetch_queue_depth past the stats length", kHeartbeat, "22 02 18 80 01",
       "HeartbeatRequest.stats: delimited length exceeded"},
      {"three levels of context", kSnapshotResponse, "4a 04 22 02 08 80",
       "NodeCaps.max_fetch_concurrency: NodeSnapshot.caps: GetJobSnapshotResponse.nodes: "
       "invalid varint"},
      // Strings.
      {"job_id not UTF-8", kRegister, "0a 02 ff fe",
       "RegisterNodeRequest.job_id: invalid string value: data is not UTF-8 encoded"},
      {"lease_id not UTF-8 inside a lease", kLeaseResponse, "0a 04 0a 02 c0 80",
       "Lease.lease_id: RequestLeaseResponse.leases: invalid string value: data is not UTF-8 "
       "encoded"},
      // Wire types of known fields.
      {"string as varint", kRegister, "08 01",
       "RegisterNodeRequest.job_id: invalid wire type: Varint (expected LengthDelimited)"},
      {"string as 64-bit", kRegister, "09 00 00 00 00 00 00 00 00",
       "RegisterNodeRequest.job_id: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {"string as start group", kRegister, "0b 0c",
       "RegisterNodeRequest.job_id: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"string as end group", kRegister, "0c",
       "RegisterNodeRequest.job_id: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"string as 32-bit", kRegister, "0d 00 00 00 00",
       "RegisterNodeRequest.job_id: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"message as varint", kRegister, "18 00",
       "RegisterNodeRequest.caps: invalid wire type: Varint (expected LengthDelimited)"},
      {"uint32 as length-delimited", kRequestLease, "1a 00",
       "RequestLeaseRequest.want: invalid wire type: LengthDelimited (expected Varint)"},
      {"bool as 32-bit", kHeartbeat, "22 05 35 01 00 00 00",
       "NodeStats.autotune_enabled: HeartbeatRequest.stats: invalid wire type: ThirtyTwoBit "
       "(expected Varint)"},
      // Keys.
      {"key above u32", kRegister, "80 80 80 80 10", "invalid key value: 4294967296"},
      {"key u64 max", kRegister, "ff ff ff ff ff ff ff ff ff 01",
       "invalid key value: 18446744073709551615"},
      {"key cut", kRegister, "80", "invalid varint"},
      {"field 0 varint", kRegister, "00 01", "invalid tag value: 0"},
      {"field 0 length-delimited", kRegister, "02 00", "invalid tag value: 0"},
      {"field 0 inside caps", kRegister, "1a 02 00 00",
       "RegisterNodeRequest.caps: invalid tag value: 0"},
      {"wire type 6 on a known number", kRegister, "0e", "invalid wire type value: 6"},
      {"wire type 7", kRegister, "7f", "invalid wire type value: 7"},
      {"wire type 7 in the largest key", kRegister, "ff ff ff ff 0f", "invalid wire type value: 7"},
      {"wire type 6 inside caps", kRegister, "1a 01 0e",
       "RegisterNodeRequest.caps: invalid wire type value: 6"},
      {"wire type 6 inside a skipped group", kRegister, "7b 0e 7c", "invalid wire type value: 6"},
      // Groups.
      {"end group without a group", kRegister, "7c", "unexpected end group tag"},
      {"end group of another number", kRegister, "7b 84 01", "unexpected end group tag"},
      {"end group inside caps", kRegister, "1a 01 7c",
       "RegisterNodeRequest.caps: unexpected end group tag"},
      {"group never closed", kRegister, "7b 08 01", "invalid varint"},
      // Lengths past the end.
      {"string past the end", kRegister, "0a 05 61",
       "RegisterNodeRequest.job_id: buffer underflow"},
      {"string length missing", kRegister, "0a", "RegisterNodeRequest.job_id: invalid varint"},
      {"message past the end", kRegister, "1a 05 08", "RegisterNodeRequest.caps: buffer underflow"},
      {"message length missing", kRegister, "1a", "RegisterNodeRequest.caps: invalid varint"},
      {"bytes past the end", kRegister, "22 03 00",
       "RegisterNodeRequest.resume_from: buffer underflow"},
      {"unknown length-delimited past the end", kRegister, "7a 05 00", "buffer underflow"},
      {"unknown 64-bit cut", kRegister, "79 00 00 00 00 00 00 00", "buffer underflow"},
      {"unknown 32-bit cut", kRegister, "7d 00 00 00", "buffer underflow"},
      {"unknown varint cut", kRegister, "78 80", "invalid varint"},
      {"unknown 32-bit cut inside caps", kRegister, "1a 03 7d 00 00",
       "RegisterNodeRequest.caps: buffer underflow"},
      // Nested fields past the declared length.
      {"caps varint past its length", kRegister, "1a 01 08 96 01",
       "RegisterNodeRequest.caps: delimited length exceeded"},
      {"unknown field past the caps length", kRegister, "1a 02 7a 03 00 00 00",
       "RegisterNodeRequest.caps: delimited length exceeded"},
      {"lease_id past the lease length", kLeaseResponse, "0a 02 0a 03 61 62 63",
       "RequestLeaseResponse.leases: delimited length exceeded"},
  };
  // The message passed in is not checked after a refusal; only the error text counts. What it
  // holds is printed just when an input is wrongly accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> m(c.type.New());
    auto r = decode(hex(c.input), m.get());
    ASSERT_FALSE(r) << "decoded as " << m->ShortDebugString();
    // The rows leave out the common lead-in, so it is put in front here. The whole string is
    // compared, which makes wording, order of contexts and punctuation part of what the test
    // fixes.
    EXPECT_EQ(r.error().to_string(), std::string(kDecodeErrorLeadIn) + std::string(c.text));
  }
}

// Checks the parts of an error separately, where the table above sees only the joined string. The
// input is a caps of length 2 holding key 20, field 4 as a varint, and a byte 80 whose top bit
// announces another byte that never comes.
TEST(Decode, ContextsInnermostFirst) {
  auto r = decode_as<v0::RegisterNodeRequest>(hex("1a 02 20 80"));
  ASSERT_FALSE(r);
  // The description is the bare cause, with neither lead-in nor contexts.
  EXPECT_EQ(r.error().description(), "invalid varint");
  using Ctx = std::pair<std::string, std::string>;
  EXPECT_EQ(r.error().contexts(),
            (std::vector<Ctx>{{"NodeCaps", "max_ram_bytes"}, {"RegisterNodeRequest", "caps"}}));
}

// Wraps each byte sequence as the job_id of a request, so validation is tested through decode and
// not by a direct call. Valid strings must come back unchanged, and invalid ones must give the
// error of the job_id field.
TEST(Decode, ValidAndInvalidUtf8InStrings) {
  struct Case {
    std::string_view bytes;  // hex of the job_id
    bool valid;
  };
  // Many rows sit on both sides of a limit: ed 9f bf is the last code point before the surrogates
  // and ed a0 80 the first surrogate. The ASCII lengths matter because is_valid_utf8 skips eight
  // ASCII bytes at a time: seven letters before c3 a9 put the lead byte inside the first word,
  // while eight letters before 80 leave the stray byte just after it.
  const Case cases[] = {
      {"", true},
      {"6a 6f 62 2d 31 32 33 34 35 36 37 38 39", true},  // longer than one ASCII word
      {"c3 a9", true},                                   // U+00E9
      {"df bf", true},                                   // U+07FF
      {"e0 a0 80", true},                                // U+0800
      {"e2 82 ac", true},                                // U+20AC
      {"ed 9f bf", true},                                // U+D7FF, below the surrogates
      {"ee 80 80", true},                                // U+E000, above them
      {"ef bf bf", true},                                // U+FFFF
      {"f0 90 80 80", true},                             // U+10000
      {"f0 9f 98 80", true},                             // U+1F600
      {"f4 8f bf bf", true},                             // U+10FFFF
      {"61 62 63 64 65 66 67 c3 a9 68", true},           // multi-byte after an ASCII word
      {"c0 80", false},                                  // overlong U+0000
      {"c1 bf", false},                                  // overlong U+007F
      {"e0 9f bf", false},                               // overlong U+07FF
      {"f0 8f bf bf", false},                            // overlong U+FFFF
      {"ed a0 80", false},                               // U+D800
      {"ed bf bf", false},                               // U+DFFF
      {"f4 90 80 80", false},                            // U+110000
      {"f5 80 80 80", false},
      {"f8 88 80 80 80", false},  // five-byte form
      {"ff", false},
      {"80", false},                          // continuation without a lead
      {"61 62 63 64 65 66 67 68 80", false},  // stray byte after an ASCII word
      {"c3", false},                          // cut sequences
      {"e2 82", false},
      {"f0 9f 98", false},
      {"e2 28 a1", false},  // bad continuation
      {"c3 a9 c3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string value = hex(c.bytes);
    std::string input = hex("0a");
    // The length is written as a single byte, which is a complete varint only below 128. The
    // longest row has 13 bytes; a row of 128 or more would need a longer prefix.
    input.push_back(static_cast<char>(value.size()));
    input += value;
    auto r = decode_as<v0::GetJobSnapshotRequest>(input);
    if (c.valid) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->job_id(), value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(),
                "failed to decode Protobuf message: GetJobSnapshotRequest.job_id: invalid string "
                "value: data is not UTF-8 encoded");
    }
  }
}

// Returns `levels` start keys, the innermost bytes, then as many end keys: nested_groups(2,
// hex("08 01")) is 7b 7b 08 01 7c 7c. Field 15 is unknown to the messages used here, so the
// decoder has to skip the groups. `levels` must not be negative, because the cast to size_t would
// turn it into a huge count.
std::string nested_groups(int levels, std::string_view innermost = "") {
  std::string out(static_cast<std::size_t>(levels), '\x7b');  // start group 15
  out += innermost;
  out.append(static_cast<std::size_t>(levels), '\x7c');  // end group 15
  return out;
}

// Pins the exact depth at which nesting is refused, for groups at top level and for groups inside
// a message field.
TEST(Decode, NestingLimit) {
  // Top-level fields are at depth 0; the contents of the 100th group are at depth 100.
  EXPECT_TRUE(decode_as<v0::RegisterNodeRequest>(nested_groups(100)));
  // This field sits at depth 99 and is still read. One group deeper the same two bytes are
  // refused, though an empty 100th group passes, since only its end key is read at depth 100.
  EXPECT_TRUE(decode_as<v0::RegisterNodeRequest>(nested_groups(99, hex("08 01"))));

  struct Case {
    const char* name;
    std::string input;
  };
  // Both inputs put the start of a field at depth 100: the start key of the 101st group in one,
  // the varint field in the other.
  const Case refused[] = {
      {"101 groups", nested_groups(101)},
      {"a field inside the 100th group", nested_groups(100, hex("08 01"))},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = decode_as<v0::RegisterNodeRequest>(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "failed to decode Protobuf message: recursion limit reached");
  }

  // Inside stats the groups start one level down.
  auto in_stats = [](int levels) {
    std::string body = nested_groups(levels);
    std::string out = hex("22");
    // Writes the stats length as a two-byte varint, low seven bits first. For 99 levels the body
    // has 198 bytes, giving c6 01; for 100 it has 200, giving c8 01. Two bytes carry lengths up to
    // 16383, and a body under 128 would get a longer form than needed.
    out.push_back(static_cast<char>(0x80 | (body.size() & 0x7f)));
    out.push_back(static_cast<char>(body.size() >> 7));
    return out + body;
  };
  // Entering stats uses up one level, so 99 groups here reach the same depth as 100 at top level,
  // and the 100th is refused.
  EXPECT_TRUE(decode_as<v0::HeartbeatRequest>(in_stats(99)));
  auto r = decode_as<v0::HeartbeatRequest>(in_stats(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "failed to decode Protobuf message: HeartbeatRequest.stats: recursion limit reached");
}

// Dropping unknown fields must also show in what is sent on, not only in the decoded message.
TEST(Decode, UnknownFieldsAreNotWrittenBack) {
  auto hb = decode_as<v0::HeartbeatRequest>(hex("0a 01 6a 48 05 22 03 a0 01 07"));
  ASSERT_TRUE(hb) << hb.error().to_string();
  EXPECT_TRUE(hb->has_stats());
  // Field 9 and the field 20 inside stats are gone, yet stats itself stays present and is written
  // as key 22 with length 0.
  EXPECT_EQ(to_hex(encode(*hb)), "0a 01 6a 22 00");

  // The same stats carried on into a snapshot leave no trace of field 20 either.
  v0::GetJobSnapshotResponse snap;
  *snap.add_nodes()->mutable_stats() = hb->stats();
  // Reads as field 9, a node of two bytes, holding field 5, stats, with length 0.
  EXPECT_EQ(to_hex(encode(snap)), "4a 02 2a 00");
}

// A nonzero varint other than 1 decodes to true, and the original number is not remembered: 2
// comes in and 1 goes out.
TEST(Decode, BoolIsWrittenBackAsOne) {
  auto hb = decode_as<v0::HeartbeatRequest>(hex("22 02 30 02"));
  ASSERT_TRUE(hb) << hb.error().to_string();
  EXPECT_EQ(to_hex(encode(*hb)), "22 02 30 01");
}

// A message field with length 0 counts as set. Callers can therefore tell a node that sent empty
// caps from one that sent none.
TEST(Decode, CapsPresence) {
  auto empty = decode_as<v0::RegisterNodeRequest>(hex("1a 00"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->has_caps());
  auto absent = decode_as<v0::RegisterNodeRequest>(hex("0a 01 6a"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_caps());
}

// decode() replaces what the target held. Merging happens only between repeated occurrences within
// one buffer, so a reused message carries nothing over from its earlier content, neither scalars
// nor nested messages.
TEST(Decode, ClearsTheTargetFirst) {
  v0::RegisterNodeRequest m;
  m.set_job_id("old");
  m.mutable_caps()->set_max_ram_bytes(7);
  ASSERT_TRUE(decode(hex("12 01 6e"), &m));
  EXPECT_EQ(m.job_id(), "");
  EXPECT_FALSE(m.has_caps());
  EXPECT_EQ(m.node_id(), "n");
}

// Sets `field` of `m` to a value that is not the default, through reflection.
void set_non_default(pb::Message* m, const pb::FieldDescriptor* field) {
  // The scalar setters of protobuf reflection accept singular fields only. Just the message case
  // below tells repeated fields apart, so the scalar cases rely on the package having no repeated
  // scalars.
  const pb::Reflection* refl = m->GetReflection();
  switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      // All 64 bits set makes a ten-byte varint, so a reader that loses high bits gives a
      // different value.
      refl->SetUInt64(m, field, ~0ULL);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      refl->SetUInt32(m, field, ~0U);
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      refl->SetBool(m, field, true);
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      // CPPTYPE_STRING covers both string and bytes fields. These two bytes are valid UTF-8 for
      // U+00E9, so they pass as either and also exercise the non-ASCII path.
      refl->SetString(m, field, "\xc3\xa9");
      break;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // Two elements show that the reader appends; one that merged or overwrote them would return
      // a list of length 1.
      if (field->is_repeated()) {
        refl->AddMessage(m, field);
        refl->AddMessage(m, field);
      } else {
        // Asking for the mutable message is enough to mark it present. It stays empty, so the
        // round trip checks presence with a length of 0.
        refl->MutableMessage(m, field);
      }
      break;
    default:
      // Signed integers, floating point and enums land here. The failure is recorded, and the
      // caller still goes on with the field unset.
      ADD_FAILURE() << field->full_name() << " has a type the wire reader does not handle";
  }
}

// Every field of every message in the package is read back from its own wire form: a field
// added with a type the reader does not handle fails here.
TEST(Decode, ReadsEveryFieldOfThePackage) {
  const pb::FileDescriptor* file = v0::RegisterNodeRequest::descriptor()->file();
  // The count is fixed on purpose as part of the check: adding or removing a top-level message in
  // the .proto file means changing this number too.
  ASSERT_EQ(file->message_type_count(), 21);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* type = file->message_type(i);
    // The factory keeps ownership of the prototype; only the messages made by New() below belong
    // to the test.
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
    for (int j = 0; j < type->field_count(); ++j) {
      const pb::FieldDescriptor* field = type->field(j);
      SCOPED_TRACE(field->full_name());
      std::unique_ptr<pb::Message> want(prototype->New());
      // One field is set at a time, so a failure points to the field named in the trace.
      set_non_default(want.get(), field);
      std::unique_ptr<pb::Message> got(prototype->New());
      // The bytes come from protobuf's own serializer, not from encode(), so an error shared by
      // this library's reader and writer cannot hide.
      auto r = decode(want->SerializeAsString(), got.get());
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*got, *want)) << got->ShortDebugString();
    }
  }
}

}  // namespace
}  // namespace qz4::wire
