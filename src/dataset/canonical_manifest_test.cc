/*
 * Pins down the manifest text format from both sides: what the writer emits byte for byte, and
 * what the parser accepts, rejects and normalises. Most inputs are written out by hand, while the
 * round-trip and shuffle tests feed the writer's own output to the parser. Error texts are
 * compared whole, so rewording a message or changing which fault is reported first breaks a test.
 * The sequence check is also called directly, without any parsing.
 */
#include "dataset/canonical_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz4::dataset {
namespace {

using core::ManifestRecord;

// Its 17 bytes also fix the byte positions quoted in the UTF-8 error texts below.
constexpr std::string_view kHeader = "schema_version=0\n";
// Common tail of the column-count errors; each case puts "line N" in front of it.
const std::string kColumns =
    ": expected 5 columns (sample_id<TAB>location<TAB>byte_offset<TAB>byte_length<TAB>"
    "decode_hint)";

// Offset and length have the same type and are passed by position, so swapping them compiles
// without complaint. Arguments left out become absent values, which the writer renders as empty
// columns.
ManifestRecord rec(std::uint64_t id, std::string location,
                   std::optional<std::uint64_t> offset = std::nullopt,
                   std::optional<std::uint64_t> length = std::nullopt,
                   std::optional<std::string> hint = std::nullopt) {
  return ManifestRecord{id, std::move(location), offset, length, std::move(hint)};
}

TEST(CanonicalizeManifestBytes, WritesHeaderAndOneRowPerRecord) {
  EXPECT_EQ(canonicalize_manifest_bytes({}), kHeader);
  EXPECT_EQ(kHeader.size(), 17u);
  // The ids 0, 1, 2^64-1, 2 are deliberately not a valid sequence, and one location holds a tab.
  // The writer must emit them all as given, since checking belongs to the parser and to
  // ensure_sequential_sample_ids.
  const std::vector<ManifestRecord> records = {
      rec(0, "/data/a.mp4", 0, 4096, "video:h264;frames=10"), rec(1, "s3://b/k"),
      rec(18446744073709551615ull, " spaced ", 7, 1),
      rec(2, "tab\there"),  // written unchanged, in the given order
  };
  EXPECT_EQ(canonicalize_manifest_bytes(records),
            "schema_version=0\n"
            "0\t/data/a.mp4\t0\t4096\tvideo:h264;frames=10\n"
            "1\ts3://b/k\t\t\t\n"
            "18446744073709551615\t spaced \t7\t1\t\n"
            "2\ttab\there\t\t\t\n");
}

// Several inputs hold two faults, so the table fixes the order of the checks as well as the texts.
// With a blank location and the offset "x", for example, the offset is reported.
TEST(ParseCanonicalManifest, FaultsAndTheirTexts) {
  struct Case {
    std::string input;
    std::string want;  // the error's display text
  };
  // A std::string copy, because a string_view cannot be joined to a literal with "+".
  const std::string h(kHeader);
  const Case cases[] = {
      {"\xff",
       "indexing parse error: manifest is not utf-8: invalid utf-8 sequence of 1 bytes "
       "from index 0"},
      {h + "0\tcaf\xc3",
       "indexing parse error: manifest is not utf-8: incomplete utf-8 byte "
       "sequence from index 22"},
      {"", "indexing parse error: empty manifest"},
      {" \n\t\r\n\n", "indexing parse error: empty manifest"},
      {"# a comment\nschema_version=0\n",
       "indexing parse error: manifest header missing schema_version"},
      {"version=0\n", "indexing parse error: manifest header must be schema_version=<n>"},
      {"Schema_Version=0\n", "indexing parse error: manifest header must be schema_version=<n>"},
      {"schema_version=\n", "indexing parse error: invalid schema_version"},
      {"schema_version=-0\n", "indexing parse error: invalid schema_version"},
      {"schema_version=zero\n", "indexing parse error: invalid schema_version"},
      {"schema_version=4294967296\n", "indexing parse error: invalid schema_version"},
      {"schema_version=2\n", "indexing parse error: unsupported schema_version 2"},
      {"schema_version=+002\n", "indexing parse error: unsupported schema_version 2"},
      {h + "0\ta\t\t\n", "indexing parse error: line 2" + kColumns},
      {h + "0\ta\t\t\t\t\n", "indexing parse error: line 2" + kColumns},
      {h + "0 a\n", "indexing parse error: line 2" + kColumns},
      {h + "\ta\t\t\t\n", "indexing parse error: line 2: bad sample_id"},
      {h + "-1\ta\t\t\t\n", "indexing parse error: line 2: bad sample_id"},
      {h + "18446744073709551616\ta\t\t\t\n", "indexing parse error: line 2: bad sample_id"},
      {h + "0\ta\tx\t1\t\n", "indexing parse error: line 2: bad byte_offset"},
      {h + "0\ta\t1\t1.5\t\n", "indexing parse error: line 2: bad byte_length"},
      {h + "0\t \t\t\t\n", "indexing parse error: line 2: location must be non-empty"},
      {h + "0\t \tx\t\t\n", "indexing parse error: line 2: bad byte_offset"},
      {h + "0\ta\t5\t\t\n",
       "indexing parse error: line 2: byte_offset and byte_length must be "
       "set together (both Some or both None)"},
      {h + "0\ta\t5\t0\t\n",
       "indexing parse error: line 2: byte_length must be > 0 when byte range is specified"},
      // Blank lines before the header are not counted; every line after it is.
      {"\n \n" + h + "0\ta\t\t\n", "indexing parse error: line 2" + kColumns},
      {h + "\n# note\r\n0\ta\t\t\t\n1\tb\t\t\n", "indexing parse error: line 5" + kColumns},
      // A "#" after white space does not make a comment.
      {h + " #0\ta\t\t\t\n", "indexing parse error: line 2: bad sample_id"},
      // Every row is read before the order is checked.
      {h + "5\ta\t\t\t\n0\t\t\t\t\n", "indexing parse error: line 3: location must be non-empty"},
      {h + "0\ta\t\t\t\n0\tb\t\t\t\n",
       "dev manifest invariant violated: expected sample_id 1 but found 0"},
      {h + "0\ta\t\t\t\n2\tb\t\t\t\n",
       "dev manifest invariant violated: expected sample_id 1 but found 2"},
      {h + "1\ta\t\t\t\n", "dev manifest invariant violated: expected sample_id 0 but found 1"},
  };
  for (const auto& c : cases) {
    const auto got = parse_canonical_manifest_tsv_bytes(c.input);
    // Stops the test if an input parses, because error() may not be called on a result that holds
    // a value.
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error().to_string(), c.want) << c.input;
  }
}

// A caller can tell a malformed text from a well-formed one whose ids are out of sequence by the
// kind alone, without reading the message.
TEST(ParseCanonicalManifest, FaultKinds) {
  EXPECT_EQ(parse_canonical_manifest_tsv_bytes("").error().kind(),
            SnapshotError::Kind::kIndexParse);
  EXPECT_EQ(parse_canonical_manifest_tsv_bytes("schema_version=0\n1\ta\t\t\t\n").error().kind(),
            SnapshotError::Kind::kDevManifestInvariant);
}

TEST(ParseCanonicalManifest, HeaderAloneGivesTheCanonicalHeader) {
  // Each spelling of version zero, with or without a final line feed, must come out as the same 17
  // bytes, so that equal manifests hash alike.
  for (const std::string input :
       {"schema_version=0", "schema_version=0\n", "schema_version=0\r\n", " schema_version = 0 \n",
        "schema_version=+0\n", "schema_version=000\n\n\n", "\n\n\tschema_version=0\n# only\n"}) {
    const auto got = parse_canonical_manifest_tsv_bytes(input);
    // The streamed error() is evaluated only when the assertion fails, that is, when there is an
    // error to read.
    ASSERT_TRUE(got.has_value()) << input << ": " << got.error().to_string();
    EXPECT_TRUE(got->records.empty());
    EXPECT_EQ(got->bytes, kHeader) << input;
  }
}

TEST(ParseCanonicalManifest, NormalisesFormAndOrder) {
  // Each row bends the form in its own way. The extra CR after row 2 lands in the hint column and
  // is trimmed to an absent hint. "010" is decimal 10, not octal, and "+0001" is id 1. The last
  // row has no line feed and ends in a no-break space, which counts as white space. The space
  // inside "d e.bin" belongs to the location and stays.
  const std::string input =
      "\r\n"
      "schema_version = +0\r\n"
      "# rows may come in any order\r\n"
      "2\tc.bin\t\t\t\r\r\n"
      "\t\n"
      " +0001 \t  a.bin \t 010 \t +5 \t hint \n"
      "0\tb.bin\t0\t1\t\n"
      "#3\tnot\ta\trow\n"
      "3\td e.bin\t\t\t\u00a0";
  const auto got = parse_canonical_manifest_tsv_bytes(input);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // Listed by id, although the input rows come as 2, 1, 0, 3.
  const std::vector<ManifestRecord> want = {rec(0, "b.bin", 0, 1), rec(1, "a.bin", 10, 5, "hint"),
                                            rec(2, "c.bin"), rec(3, "d e.bin")};
  EXPECT_EQ(got->records, want);
  EXPECT_EQ(got->bytes,
            "schema_version=0\n"
            "0\tb.bin\t0\t1\t\n"
            "1\ta.bin\t10\t5\thint\n"
            "2\tc.bin\t\t\t\n"
            "3\td e.bin\t\t\t\n");
}

// Blank lines are legal anywhere and cost nothing: the records take room for the rows read,
// not for every line feed (a large manifest of blank lines once asked for gigabytes).
TEST(ParseCanonicalManifest, BlankLinesReserveNoRecords) {
  const std::string input = std::string(kHeader) + "0\ta\t\t\t\n" + std::string(1'000'000, '\n');
  const auto got = parse_canonical_manifest_tsv_bytes(input);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->records, std::vector<ManifestRecord>{rec(0, "a")});
  EXPECT_EQ(got->bytes, std::string(kHeader) + "0\ta\t\t\t\n");
  // A loose bound that leaves room for the vector's growth policy, yet fails if capacity follows
  // the million line feeds.
  EXPECT_LE(got->records.capacity(), 16u);
}

// Covers the reverse direction: for valid records in id order, parsing must change nothing, either
// in the fields or in the bytes.
TEST(ParseCanonicalManifest, WriterOutputParsesBackToTheSameBytes) {
  std::vector<ManifestRecord> records;
  for (std::uint64_t i = 0; i < 500; ++i) {
    // Every third record has a range and a hint, the others a non-ASCII location and no range. The
    // length is i + 1 because record 0 would otherwise have length 0, which the parser rejects.
    // Record 9 gets offset 900, length 10 and "kind=2".
    records.push_back(i % 3 == 0 ? rec(i, "/d/f" + std::to_string(i) + ".bin", i * 100, i + 1,
                                       "kind=" + std::to_string(i % 7))
                                 : rec(i, "https://h/x/\u00e9t\u00e9/" + std::to_string(i)));
  }
  const std::string bytes = canonicalize_manifest_bytes(records);
  const auto got = parse_canonical_manifest_tsv_bytes(bytes);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->bytes, bytes);
  EXPECT_EQ(got->records, records);
}

TEST(ParseCanonicalManifest, SortsShuffledRows) {
  std::vector<ManifestRecord> records;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    std::string location = "f";
    location += std::to_string(i);
    records.push_back(rec(i, std::move(location)));
  }
  const std::string canonical = canonicalize_manifest_bytes(records);
  std::vector<ManifestRecord> shuffled = records;
  // A fixed seed gives the same shuffle on every run, so a failure can be repeated.
  std::uint64_t x = 7;
  // A Fisher-Yates shuffle from the back: position i swaps with one in 0 to i. The unsigned
  // arithmetic wraps modulo 2^64 by definition, and the shift takes the high bits because the low
  // bits of such a generator repeat quickly.
  for (std::size_t i = shuffled.size() - 1; i > 0; --i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(shuffled[i], shuffled[(x >> 33) % (i + 1)]);
  }
  // The writer keeps the order it is given, so the parser really does receive the rows out of
  // order.
  const auto got = parse_canonical_manifest_tsv_bytes(canonicalize_manifest_bytes(shuffled));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->records, records);
  EXPECT_EQ(got->bytes, canonical);

  // A duplicate id among shuffled rows is found once they are sorted.
  const auto dup = parse_canonical_manifest_tsv_bytes(
      "schema_version=0\n2\tc\t\t\t\n1\tfirst\t\t\t\n0\ta\t\t\t\n1\tsecond\t\t\t\n");
  // Sorted, the ids are 0, 1, 1, 2, so position 2 holds a 1. The message names the position's
  // expected id and does not speak of a duplicate.
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "expected sample_id 2 but found 1");
}

TEST(EnsureSequentialSampleIds, ReportsTheFirstGap) {
  EXPECT_TRUE(ensure_sequential_sample_ids({}).has_value());
  const std::vector<ManifestRecord> ok = {rec(0, "a"), rec(1, "b")};
  EXPECT_TRUE(ensure_sequential_sample_ids(ok).has_value());
  // The check does not sort: position 2 holds 3 and is reported, even though id 2 follows right
  // after it.
  const std::vector<ManifestRecord> gap = {rec(0, "a"), rec(1, "b"), rec(3, "c"), rec(2, "d")};
  const auto r = ensure_sequential_sample_ids(gap);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SnapshotError::Kind::kDevManifestInvariant);
  EXPECT_EQ(r.error().text(), "expected sample_id 2 but found 3");
}

}  // namespace
}  // namespace qz4::dataset
