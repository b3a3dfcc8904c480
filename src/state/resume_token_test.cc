/*
 * Checks the token's text form, its parser and its fingerprint. Writer tests compare whole texts,
 * and a round trip ties writer and parser together. Two tables then hold texts the parser must
 * accept, with the fields expected from them, and texts it must refuse, with the exact error. The
 * fingerprint is compared with fixed values and between tokens that differ in a single part.
 */
#include "state/resume_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz4::coordinator {
namespace {

using Ranges = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// A token head with the given body lines appended, every line ended by "\n".
std::string with_head(const std::string& body) {
  // The head is complete except for range_count, which is optional, so a body may add ranges
  // without declaring them. A body may also repeat a head key, and its later value then wins; the
  // epoch and manifest_hash rows rely on this.
  return "qz4_checkpoint_v1\nkind=distributed_loader\nmanifest_hash=h\nepoch=0\n" + body;
}

// The ranges are given in descending order and must be written ascending, because the set sorts
// them.
TEST(WriteResumeToken, SevenLinesForTwoRanges) {
  const DistributedResumeToken token{"h", 3, {{20, 30}, {0, 10}}};
  EXPECT_EQ(write_resume_token(token),
            "qz4_checkpoint_v1\n"
            "kind=distributed_loader\n"
            "manifest_hash=h\n"
            "epoch=3\n"
            "range_count=2\n"
            "C 0 10\n"
            "C 20 30\n");
}

// An empty hash and a zero count still get their lines. The parser requires the manifest_hash key
// to be present but accepts an empty value.
TEST(WriteResumeToken, NoRangeGivesTheHeadOnly) {
  EXPECT_EQ(write_resume_token(DistributedResumeToken{"", 0, {}}),
            "qz4_checkpoint_v1\nkind=distributed_loader\nmanifest_hash=\nepoch=0\nrange_count=0\n");
}

// The last token covers the extremes: a hash with an inner space, the largest epoch, and a range
// that ends at the largest 64-bit id.
TEST(ParseResumeToken, ReadsBackWhatTheWriterWrites) {
  const std::vector<DistributedResumeToken> tokens = {
      {"h", 0, {}},
      {"", 7, {{0, 10}}},
      {"abc def", UINT32_MAX, {{0, 10}, {20, 30}, {UINT64_MAX - 1, UINT64_MAX}}},
  };
  for (const auto& token : tokens) {
    auto parsed = parse_resume_token(write_resume_token(token));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, token);
  }
}

// One accepted text with the fields it must produce. `ranges` is a set, so the order in which a
// row lists them does not matter.
struct Accepted {
  const char* name;
  std::string text;
  std::string hash;
  std::uint32_t epoch;
  Ranges ranges;
};

// Covers texts that differ from what the writer produces but are still valid. Spaces around keys,
// values and lines are trimmed, including Unicode ones such as U+3000 and U+00A0. Numbers may have
// one plus sign and leading zeros, so "+010" is 10. In the row with repeated keys the range_count
// goes from 5 to 0; only the last value is compared with the empty set, so the token passes.
TEST(ParseResumeToken, AcceptsLooseButValidForms) {
  const std::vector<Accepted> cases = {
      {"crlf endings",
       "qz4_checkpoint_v1\r\nkind=distributed_loader\r\nmanifest_hash=h\r\nepoch=1\r\n"
       "range_count=1\r\nC 0 10\r\n",
       "h",
       1,
       {{0, 10}}},
      {"blank lines and spaces",
       "qz4_checkpoint_v1\n\n  kind = distributed_loader  \n\t\nmanifest_hash =  h \n"
       "epoch= 2\n   C   0    10   \n\n",
       "h",
       2,
       {{0, 10}}},
      {"last line without newline", with_head("C 0 10"), "h", 0, {{0, 10}}},
      {"third number ignored", with_head("C 0 10 99\nC 20 30 x y\n"), "h", 0, {{0, 10}, {20, 30}}},
      {"plus sign and leading zeros",
       with_head("C +0 +010\nrange_count=+01\nepoch=+0004\n"),
       "h",
       4,
       {{0, 10}}},
      {"lines in any order",
       "qz4_checkpoint_v1\nC 20 30\nepoch=5\nC 0 10\nmanifest_hash=x\nkind=distributed_loader\n",
       "x",
       5,
       {{0, 10}, {20, 30}}},
      {"later key lines replace earlier",
       with_head("manifest_hash=second\nepoch=9\nrange_count=5\nrange_count=0\n"),
       "second",
       9,
       {}},
      {"empty manifest hash",
       "qz4_checkpoint_v1\nkind=distributed_loader\nmanifest_hash=\nepoch=0\n",
       "",
       0,
       {}},
      {"value keeps inner spaces and later equals signs",
       with_head("manifest_hash= a = b \n"),
       "a = b",
       0,
       {}},
      {"duplicate range held once",
       with_head("C 0 10\nC 0 10\nrange_count=1\n"),
       "h",
       0,
       {{0, 10}}},
      {"widest numbers",
       with_head("epoch=4294967295\nC 18446744073709551614 18446744073709551615\n"),
       "h",
       UINT32_MAX,
       {{UINT64_MAX - 1, UINT64_MAX}}},
      {"unicode white space",
       with_head("\u3000C 0\u00a010\u2003\nmanifest_hash\u00a0=\u00a0u\n"),
       "u",
       0,
       {{0, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_resume_token(c.text);
    // Stops at a refused text, since the lines below read the parsed value, and prints the
    // parser's error.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->manifest_hash, c.hash);
    EXPECT_EQ(parsed->epoch, c.epoch);
    EXPECT_EQ(parsed->ranges, c.ranges);
  }
}

// One refused text. `error` is the complete message, because callers pass it on as text and a
// change of wording would be visible to them.
struct Refused {
  const char* name;
  std::string text;
  std::string error;
};

// Parsing stops at the first fault, so several rows hold two faults to fix the order of the
// checks. The bytes C0 80 are neither valid UTF-8 nor the tag, and the encoding is reported. The
// last row lacks hash and epoch and declares three ranges that are not there, and the hash is
// reported. Index 18 in the UTF-8 rows is the first byte after the 17-character tag and its
// newline. A carriage return is dropped only together with a newline, so a tag followed by a lone
// one does not match.
TEST(ParseResumeToken, RefusesWithExactErrorText) {
  const std::vector<Refused> cases = {
      {"empty", "", "empty resume token"},
      {"one space", " ", "unsupported resume token format"},
      {"only a newline", "\n", "unsupported resume token format"},
      {"first line trailing space", "qz4_checkpoint_v1 \nkind=distributed_loader\n",
       "unsupported resume token format"},
      {"first line leading space", " qz4_checkpoint_v1\n", "unsupported resume token format"},
      {"carriage return without newline", "qz4_checkpoint_v1\r", "unsupported resume token format"},
      {"other version", "qz4_checkpoint_v2\n", "unsupported resume token format"},
      {"not utf-8", "qz4_checkpoint_v1\n\xff\n", "invalid utf-8 sequence of 1 bytes from index 18"},
      {"truncated utf-8", "qz4_checkpoint_v1\n\xe2\x82",
       "incomplete utf-8 byte sequence from index 18"},
      {"bad utf-8 before a bad tag", "\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"start not a number", with_head("C x 10\n"), "invalid resume token start_id"},
      {"start negative", with_head("C -1 10\n"), "invalid resume token start_id"},
      {"start double plus", with_head("C ++1 10\n"), "invalid resume token start_id"},
      {"start lone plus", with_head("C + 10\n"), "invalid resume token start_id"},
      {"start over u64", with_head("C 18446744073709551616 18446744073709551617\n"),
       "invalid resume token start_id"},
      {"end missing", with_head("C 5\n"), "resume token range missing end_id"},
      {"end not a number", with_head("C 5 1e3\n"), "invalid resume token end_id"},
      {"end over u64", with_head("C 5 18446744073709551616\n"), "invalid resume token end_id"},
      {"equal ends", with_head("C 5 5\n"), "invalid resume token range [5, 5)"},
      {"reversed ends", with_head("C 6 5\n"), "invalid resume token range [6, 5)"},
      {"lone C", with_head("C\n"), "invalid resume token line: C"},
      {"C with tab", with_head("C\t0 10\n"), "invalid resume token line: C\t0 10"},
      {"no equals sign", with_head("  what is this  \n"),
       "invalid resume token line: what is this"},
      {"wrong kind", "qz4_checkpoint_v1\nkind = other \n", "unsupported resume token kind other"},
      {"empty kind", "qz4_checkpoint_v1\nkind=\n", "unsupported resume token kind "},
      {"epoch over u32", with_head("epoch=4294967296\n"), "invalid resume token epoch"},
      {"epoch empty", with_head("epoch=\n"), "invalid resume token epoch"},
      {"epoch negative", with_head("epoch=-1\n"), "invalid resume token epoch"},
      {"epoch inner space", with_head("epoch=1 2\n"), "invalid resume token epoch"},
      {"range_count not a number", with_head("range_count=two\n"),
       "invalid resume token range_count"},
      {"range_count over u64", with_head("range_count=18446744073709551616\n"),
       "invalid resume token range_count"},
      {"unknown key", with_head(" seed = 1\n"), "unknown resume token field seed"},
      {"empty key", with_head("=1\n"), "unknown resume token field "},
      {"key case matters", with_head("Epoch=1\n"), "unknown resume token field Epoch"},
      {"first error wins", with_head("foo=1\nC 5 5\n"), "unknown resume token field foo"},
      {"missing kind first", "qz4_checkpoint_v1\n", "resume token missing kind"},
      {"missing hash", "qz4_checkpoint_v1\nkind=distributed_loader\nepoch=0\n",
       "resume token missing manifest_hash"},
      {"missing epoch", "qz4_checkpoint_v1\nkind=distributed_loader\nmanifest_hash=h\n",
       "resume token missing epoch"},
      {"duplicate range counted once", with_head("range_count=2\nC 0 10\nC 0 10\n"),
       "resume token range_count mismatch: declared 2 actual 1"},
      {"count checked after missing fields",
       "qz4_checkpoint_v1\nkind=distributed_loader\nrange_count=3\n",
       "resume token missing manifest_hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_resume_token(c.text);
    // Reading error() needs a refused result, so an accepted text ends the test here.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// Fixed values from another implementation catch a change in field order, width or byte order that
// tests comparing two fingerprints of this code would miss. The first input is 1 + 1 + 4 + 8 + 32
// = 46 bytes, five full words and a tail of six. The second is 13 bytes, one word and a tail of
// five.
TEST(ResumeTokenFingerprint, HashesTheDocumentedByteSequence) {
  // CPython (PYTHONHASHSEED=0, so SipHash-1-3 with a zero key) over
  //   b"h" + b"\xff" + pack("<I", 7) + pack("<Q", 2) + pack("<4Q", 0, 10, 20, 30)
  EXPECT_EQ(resume_token_fingerprint({"h", 7, {{0, 10}, {20, 30}}}), 0xD37E91F134F58F6CULL);
  // b"\xff" + pack("<I", 0) + pack("<Q", 0)
  EXPECT_EQ(resume_token_fingerprint({"", 0, {}}), 0xAB154FA042C994FCULL);
}

// Both texts hold the same three ranges in different orders, and the second also repeats [0, 10),
// which the set drops. Equal fingerprints show that the hash works on the parsed content and not
// on the text.
TEST(ResumeTokenFingerprint, IndependentOfLineOrderButNotOfContent) {
  auto a = parse_resume_token(with_head("C 20 30\nC 0 10\nC 40 50\n"));
  auto b = parse_resume_token(with_head("C 40 50\nC 0 10\nC 20 30\nC 0 10\n"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(resume_token_fingerprint(*a), resume_token_fingerprint(*b));

  const DistributedResumeToken base{"h", 0, {{0, 10}, {20, 30}, {40, 50}}};
  // A token built in code must match a parsed one as well.
  EXPECT_EQ(resume_token_fingerprint(*a), resume_token_fingerprint(base));
  // Each token differs from `base` in one part: a range left out, one end id moved from 50 to 51,
  // another hash, another epoch. A field left out of the hash would make one of them collide with
  // it.
  const std::vector<DistributedResumeToken> others = {
      {"h", 0, {{0, 10}, {20, 30}}},
      {"h", 0, {{0, 10}, {20, 30}, {40, 51}}},
      {"h2", 0, {{0, 10}, {20, 30}, {40, 50}}},
      {"h", 1, {{0, 10}, {20, 30}, {40, 50}}},
  };
  for (const auto& other : others) {
    EXPECT_NE(resume_token_fingerprint(other), resume_token_fingerprint(base));
  }
}

}  // namespace
}  // namespace qz4::coordinator
