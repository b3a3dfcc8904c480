// The exact bytes of the document writer, and encode-then-decode over generated documents.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "durable/snapshot_document.h"

namespace qz4::coordinator {
namespace {

// Checks the JSON encoder in two ways. Hand-built documents are compared with literal text, so a
// change in key order, escaping, number form or null handling shows up as a byte difference. A
// seeded generator then makes 300 documents that are encoded, decoded and compared with the
// original; this would miss a change made alike in encoder and decoder, which the literals catch.
// The two constants are the largest values of their types, 20 and 10 digits long, the lengths the
// encoder's size bound allows for.
constexpr std::uint64_t kMax64 = UINT64_MAX;
constexpr std::uint32_t kMax32 = UINT32_MAX;

// Every value is set, strings hold every kind of escape and non-ASCII text, and the numbers
// cover every decimal length from 1 to 20 digits on both sides of each power of ten.
DurableCoordinatorSnapshot full_document() {
  DurableCoordinatorSnapshot d;
  d.schema_version = 1;
  // The length of 27 bytes is given because the text holds a NUL; without it the string would end
  // after the first 11 bytes. The space after \x7f is needed as well, since a hex escape would
  // otherwise take in the letters of "caf" as further digits.
  d.manifest_hash =
      std::string("q\"b\\s/\b\t\n\f\r\x00\x01\x1b\x1f\x7f caf\xc3\xa9 \xf0\x9f\x98\x80", 27);
  d.epoch = kMax32;
  d.write_term = kMax64;
  d.updated_unix_time_ms = 1700000000999ULL;
  // The four nodes cover each pairing of caps and heartbeat, present or null. The first has a
  // heartbeat of 0, which must not be written as null.
  d.nodes = {
      {"", std::nullopt, 0},
      {"node-\"a\"", DurableNodeCaps{kMax32, 0, kMax64, 2147483648ULL}, 1700000000123ULL},
      {"node-b\\", std::nullopt, std::nullopt},
      {"n\xc3\xa9ud", DurableNodeCaps{1, 2, 3, 4}, std::nullopt},
  };
  d.available_ranges = {{0, 1, 0, 0}, {40, 50, kMax32, kMax64}};
  // The empty middle queue has to appear as [] between its neighbours, not be dropped.
  d.rank_ranges = std::vector<std::vector<DurableWorkRange>>{
      {{10, 20, 1, 7}, {20, 30, 1, 7}}, {}, {{30, 40, 2, 9}}};
  d.frozen_membership = std::vector<std::string>{"node-b\\", "", "\x1f"};
  d.departed_nodes = {"gone\n", "x"};
  d.leases = {
      {"lease-10", "node-\"a\"", {20, 30, 1, 7}, 25, 1700000030000ULL},
      {"lease-2", "\t", {kMax64 - 1, kMax64, kMax32, kMax64}, kMax64, 0},
  };
  d.progress = {{"node-\"a\"", "lease-10", 25}, {"\x01", "\xe2\x82\xac", 0}};
  std::uint64_t power = 1;
  // Each step adds a pair on either side of a power of ten: first 9 and 10, at digits 8 the pair
  // 99999999 and 100000000, where write_u64 goes from one group of eight digits to two. The last
  // step adds 10^19 - 1 and 10^19, which still fits in 64 bits; one step more would overflow, so
  // 20 digits are completed by the pair after the loop.
  for (int digits = 1; digits < 20; ++digits) {
    d.completed_ranges.push_back({power * 10 - 1, power * 10});
    power *= 10;
  }
  d.completed_ranges.push_back({kMax64 - 1, kMax64});
  d.resume_checkpoint_fingerprint = kMax64;
  d.next_lease_id = 11;
  d.drained_emitted = true;
  // Given in report order. The values sit on edges of the number writer: 99 is the last taken from
  // its two-digit table, 123456789 splits into 1 and 23456789, and 4294967296 is the first that
  // needs more than 32 bits.
  d.metrics = {0,         1,           9,           10,          99,           100,
               123456789, 4294967295U, 4294967296U, 9999999999U, 10000000000U, kMax64};
  return d;
}

constexpr std::string_view kFullDocumentJson =
    R"({"schema_version":1,)"
    "\"manifest_hash\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0000\\u0001\\u001b\\u001f\x7f caf\xc3\xa9 "
    "\xf0\x9f\x98\x80\",\"epoch\":4294967295,\"write_term\":18446744073709551615,"
    R"("updated_unix_time_ms":1700000000999,"nodes":[{"node_id":"","caps":null,)"
    R"("last_heartbeat_unix_time_ms":0},{"node_id":"node-\"a\"",)"
    R"("caps":{"max_fetch_concurrency":4294967295,"max_decode_concurrency":0,)"
    R"("max_inflight_bytes":18446744073709551615,"max_ram_bytes":2147483648},)"
    R"("last_heartbeat_unix_time_ms":1700000000123},{"node_id":"node-b\\","caps":null,)"
    "\"last_heartbeat_unix_time_ms\":null},{\"node_id\":\"n\xc3\xa9ud\","
    R"("caps":{"max_fetch_concurrency":1,"max_decode_concurrency":2,"max_inflight_bytes":3,)"
    R"("max_ram_bytes":4},"last_heartbeat_unix_time_ms":null}],"available_ranges":[{"start_id":0,)"
    R"("end_id":1,"epoch":0,"seed":0},{"start_id":40,"end_id":50,"epoch":4294967295,)"
    R"("seed":18446744073709551615}],"rank_ranges":[[{"start_id":10,"end_id":20,"epoch":1,)"
    R"("seed":7},{"start_id":20,"end_id":30,"epoch":1,"seed":7}],[],[{"start_id":30,"end_id":40,)"
    R"("epoch":2,"seed":9}]],"frozen_membership":["node-b\\","","\u001f"],)"
    R"("departed_nodes":["gone\n","x"],"leases":[{"lease_id":"lease-10","node_id":"node-\"a\"",)"
    R"("range":{"start_id":20,"end_id":30,"epoch":1,"seed":7},"cursor":25,)"
    R"("expires_unix_time_ms":1700000030000},{"lease_id":"lease-2","node_id":"\t",)"
    R"("range":{"start_id":18446744073709551614,"end_id":18446744073709551615,"epoch":4294967295,)"
    R"("seed":18446744073709551615},"cursor":18446744073709551615,"expires_unix_time_ms":0}],)"
    R"("progress":[{"node_id":"node-\"a\"","lease_id":"lease-10","cursor":25},)"
    "{\"node_id\":\"\\u0001\",\"lease_id\":\"\xe2\x82\xac\",\"cursor\":0}],"
    R"("completed_ranges":[{"start_id":9,"end_id":10},{"start_id":99,"end_id":100},)"
    R"({"start_id":999,"end_id":1000},{"start_id":9999,"end_id":10000},{"start_id":99999,)"
    R"("end_id":100000},{"start_id":999999,"end_id":1000000},{"start_id":9999999,)"
    R"("end_id":10000000},{"start_id":99999999,"end_id":100000000},{"start_id":999999999,)"
    R"("end_id":1000000000},{"start_id":9999999999,"end_id":10000000000},{"start_id":99999999999,)"
    R"("end_id":100000000000},{"start_id":999999999999,"end_id":1000000000000},)"
    R"({"start_id":9999999999999,"end_id":10000000000000},{"start_id":99999999999999,)"
    R"("end_id":100000000000000},{"start_id":999999999999999,"end_id":1000000000000000},)"
    R"({"start_id":9999999999999999,"end_id":10000000000000000},{"start_id":99999999999999999,)"
    R"("end_id":100000000000000000},{"start_id":999999999999999999,"end_id":1000000000000000000},)"
    R"({"start_id":9999999999999999999,"end_id":10000000000000000000},)"
    R"({"start_id":18446744073709551614,"end_id":18446744073709551615}],)"
    R"("resume_checkpoint_fingerprint":18446744073709551615,"next_lease_id":11,)"
    R"("drained_emitted":true,"metrics":{"register_total":0,"heartbeat_total":1,)"
    R"("request_lease_total":9,"leases_granted_total":10,"leases_expired_total":99,)"
    R"("ranges_requeued_total":100,"progress_total":123456789,)"
    R"("resume_checkpoint_applied_total":4294967295,)"
    R"("resume_checkpoint_rejected_total":4294967296,"resume_ranges_applied_total":9999999999,)"
    R"("active_leases":10000000000,"registered_nodes":18446744073709551615}})";

// Optional values present but empty, as opposed to null.
DurableCoordinatorSnapshot present_but_empty_document() {
  DurableCoordinatorSnapshot d;
  d.rank_ranges.emplace();
  d.frozen_membership.emplace();
  d.resume_checkpoint_fingerprint = 0;
  return d;
}

TEST(DurableSnapshotWriteBytes, FixedDocumentsGiveExactBytes) {
  struct Case {
    const char* name;
    DurableCoordinatorSnapshot doc;
    // A view is enough, since the expected texts are string literals and live as long as the
    // program.
    std::string_view json;
  };
  const std::vector<Case> cases = {
      {"every value set", full_document(), kFullDocumentJson},
      {"default document: nulls and empty arrays", DurableCoordinatorSnapshot{},
       R"({"schema_version":1,"manifest_hash":"","epoch":0,"write_term":0,)"
       R"("updated_unix_time_ms":0,"nodes":[],"available_ranges":[],"rank_ranges":null,)"
       R"("frozen_membership":null,"departed_nodes":[],"leases":[],"progress":[],)"
       R"("completed_ranges":[],"resume_checkpoint_fingerprint":null,"next_lease_id":0,)"
       R"("drained_emitted":false,"metrics":{"register_total":0,"heartbeat_total":0,)"
       R"("request_lease_total":0,"leases_granted_total":0,"leases_expired_total":0,)"
       R"("ranges_requeued_total":0,"progress_total":0,"resume_checkpoint_applied_total":0,)"
       R"("resume_checkpoint_rejected_total":0,"resume_ranges_applied_total":0,"active_leases":0,)"
       R"("registered_nodes":0}})"},
      {"optional values present but empty", present_but_empty_document(),
       R"({"schema_version":1,"manifest_hash":"","epoch":0,"write_term":0,)"
       R"("updated_unix_time_ms":0,"nodes":[],"available_ranges":[],"rank_ranges":[],)"
       R"("frozen_membership":[],"departed_nodes":[],"leases":[],"progress":[],)"
       R"("completed_ranges":[],"resume_checkpoint_fingerprint":0,"next_lease_id":0,)"
       R"("drained_emitted":false,"metrics":{"register_total":0,"heartbeat_total":0,)"
       R"("request_lease_total":0,"leases_granted_total":0,"leases_expired_total":0,)"
       R"("ranges_requeued_total":0,"progress_total":0,"resume_checkpoint_applied_total":0,)"
       R"("resume_checkpoint_rejected_total":0,"resume_ranges_applied_total":0,"active_leases":0,)"
       R"("registered_nodes":0}})"},
  };
  for (const Case& c : cases) {
    // A mismatch does not stop the loop, so the other documents are still compared.
    EXPECT_EQ(encode_durable_snapshot_json(c.doc), c.json) << c.name;
  }
}

// Puts the top bits of the code point in the lead byte and six bits in each byte after it: 0x20ac
// gives e2 82 ac. Surrogates and values above 0x10ffff are not checked for, so callers must pass
// neither.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
  } else if (cp < 0x10000) {
    out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            static_cast<char>(0x80 | (cp & 0x3F))};
  } else {
    out += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
  }
}

// Random documents: numbers of every decimal length, strings drawn from control characters,
// quotes, reverse solidi, ASCII and two- to four-byte UTF-8 (now and then hundreds of control
// characters, the longest escaped form), optional values present or null, arrays of 0 to 4.
class DocGenerator {
 public:
  explicit DocGenerator(std::uint64_t seed) : rng_(seed) {}

  // Fields are drawn independently, so a lease may name a node that is not listed and a range may
  // end before it starts. That suits a test that only encodes and decodes. The schema version is
  // random too, so decoding must hand back any version number unchanged.
  DurableCoordinatorSnapshot doc() {
    DurableCoordinatorSnapshot d;
    d.schema_version = u32();
    d.manifest_hash = text();
    d.epoch = u32();
    d.write_term = u64();
    d.updated_unix_time_ms = u64();
    d.nodes = list([&] {
      return DurableNodeEntry{text(), maybe([&] { return caps(); }), maybe([&] { return u64(); })};
    });
    d.available_ranges = list([&] { return range(); });
    d.rank_ranges = maybe([&] { return list([&] { return list([&] { return range(); }); }); });
    d.frozen_membership = maybe([&] { return list([&] { return text(); }); });
    d.departed_nodes = list([&] { return text(); });
    d.leases = list([&] { return DurableLease{text(), text(), range(), u64(), u64()}; });
    d.progress = list([&] { return DurableProgress{text(), text(), u64()}; });
    d.completed_ranges = list([&] { return DurableRangeKey{u64(), u64()}; });
    d.resume_checkpoint_fingerprint = maybe([&] { return u64(); });
    d.next_lease_id = u64();
    d.drained_emitted = coin();
    d.metrics = {u64(), u64(), u64(), u64(), u64(), u64(),
                 u64(), u64(), u64(), u64(), u64(), u64()};
    return d;
  }

 private:
  bool coin() { return (rng_() & 1) != 0; }

  std::uint64_t u64() {
    // Shifting by 0 to 63 spreads the values over all bit lengths; unshifted draws would mostly
    // have 19 or 20 digits. A shift of 60, for example, leaves 0 to 15. A shift by 64 is undefined
    // for this type, so that draw stands for 0 instead.
    const unsigned shift = static_cast<unsigned>(rng_() % 65);
    return shift == 64 ? 0 : rng_() >> shift;
  }

  // Keeps the upper half, so shifts of 32 and more in u64() give 0: at least 33 of the 65 shifts,
  // or just over half the results. The others range up to ten digits.
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64() >> 32); }

  std::string text() {
    // The run of control characters below brings the NUL byte.
    static constexpr char32_t kPoints[] = {'"',  '\\', '/', 0x01, '\b', '\t', '\n',   '\f',   '\r',
                                           0x1f, 0x7f, 'a', 'Z',  ' ',  0xe9, 0x20ac, 0x1f600};
    std::string out;
    // About one text in 16 is a run of up to 399 control characters. Most of these take six bytes
    // when escaped, so a run can need up to 2394 bytes plus the quotes, which puts the encoder's
    // size bound to the test.
    if (rng_() % 16 == 0) {
      for (std::uint64_t n = rng_() % 400; n > 0; --n) out += static_cast<char>(rng_() % 0x20);
      return out;
    }
    // Mixing 0 to 11 plain and escaped characters gives the string writer unescaped stretches of
    // varied length, including none, before, between and after escapes.
    for (std::uint64_t n = rng_() % 12; n > 0; --n) {
      append_utf8(out, kPoints[rng_() % std::size(kPoints)]);
    }
    return out;
  }

  DurableWorkRange range() { return {u64(), u64(), u32(), u64()}; }

  DurableNodeCaps caps() { return {u32(), u32(), u64(), u64()}; }

  template <class F>
  auto maybe(F make) -> std::optional<decltype(make())> {
    // When the value is absent, make is not called and draws nothing from the engine.
    if (coin()) return std::nullopt;
    return make();
  }

  template <class F>
  auto list(F make) -> std::vector<decltype(make())> {
    std::vector<decltype(make())> out;
    // Calls make afresh for each element, so elements differ, and nested calls give inner lists of
    // different lengths, some of them empty.
    for (std::uint64_t n = rng_() % 5; n > 0; --n) out.push_back(make());
    return out;
  }

  // Shared by all the helpers, so a draw added, removed or moved changes every value drawn after
  // it. Braced initialisers are evaluated left to right, which keeps the order of draws fixed for
  // a given seed.
  std::mt19937_64 rng_;
};

TEST(DurableSnapshotWriteBytes, EncodeThenDecodeGivesTheDocumentBack) {
  // The fixed seed repeats the same documents on each run. The generator carries on through the
  // loop, so document i can be reached only by generating the ones before it.
  DocGenerator gen(20250117);
  for (int i = 0; i < 300; ++i) {
    const DurableCoordinatorSnapshot doc = gen.doc();
    const std::string json = encode_durable_snapshot_json(doc);
    const auto back = decode_durable_snapshot_json(json);
    // Must come before the comparison, which dereferences the result. The streamed message is
    // evaluated only on failure, so error() is called only when there is an error to read.
    ASSERT_TRUE(back.has_value()) << i << ": " << back.error() << "\n" << json;
    ASSERT_EQ(*back, doc) << i << ": " << json;
  }
}

}  // namespace
}  // namespace qz4::coordinator
