/*
 * Runs the text helpers on fixed inputs and compares whole results, mostly through tables of
 * cases. The inputs sit at the edges of what is accepted: numeric limits, characters cut short,
 * and code points next to the allowed ranges. Error texts are compared in full, so a change of
 * wording or index fails here.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace qz4::core {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  x  ", "x"},
      {"\t\n\v\f\rx y\r\n", "x y"},
      {"\u0085\u00a0\u1680x\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "x"},
      // ZERO WIDTH SPACE and the BOM are not White_Space.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      // Invalid bytes stop the trim; a lone continuation byte is not white space.
      {" \xa0x\xc2 ", "\xa0x\xc2"},
      {"\xe2\x80", "\xe2\x80"},
  };
  // The input is streamed so that a failure shows which row it came from.
  for (const auto& [in, want] : cases) EXPECT_EQ(trim(in), want) << in;
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  EXPECT_TRUE(is_blank(" \u3000\t"));
  EXPECT_FALSE(is_blank(" # "));
}

TEST(ParseUnsigned, DigitsWithOptionalPlus) {
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("+7"), 7u);
  EXPECT_EQ(parse_u64("000123"), 123u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  // The last entry is one above the 64-bit maximum accepted just before.
  for (const char* bad :
       {"", "+", "++1", "-0", "-1", " 1", "1 ", "1a", "0x10", "18446744073709551616"}) {
    EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_u32("4294967295"), UINT32_MAX);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
}

TEST(CheckUtf8, NamesTheFirstFault) {
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  };
  // In the row with 0x80 after ten digits, eight bytes are skipped as one word and two singly,
  // giving index 10.
  const Case cases[] = {
      {"plain ascii text that is longer than eight bytes", std::nullopt},
      {"caf\u00e9 \u20ac \U0001F600", std::nullopt},
      {"abc\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"0123456789\x80", "invalid utf-8 sequence of 1 bytes from index 10"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xf0", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    const auto got = check_utf8(c.bytes);
    if (c.want) {
      // Stops the test before got is dereferenced while empty.
      ASSERT_TRUE(got.has_value()) << *c.want;
      EXPECT_EQ(got->to_string(), *c.want);
    } else {
      // The streamed text is evaluated only on failure, when got holds a fault.
      EXPECT_FALSE(got.has_value()) << got->to_string();
    }
  }
}

TEST(DecodeUtf8Lossy, ReplacesEachInvalidSequence) {
  EXPECT_EQ(decode_utf8_lossy("ok"), "ok");
  EXPECT_EQ(decode_utf8_lossy("a\xffz"), "a\ufffdz");
  // 0xe2 0x82 is one invalid sequence of two bytes and gives one replacement, while each 0xff
  // gives its own.
  EXPECT_EQ(decode_utf8_lossy("\xe2\x82x\xff\xff"), "\ufffdx\ufffd\ufffd");
  EXPECT_EQ(decode_utf8_lossy("end\xf0\x9f"), "end\ufffd");
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(escape_quoted(""), "\"\"");
  EXPECT_EQ(escape_quoted(" s3://b"), "\" s3://b\"");
  EXPECT_EQ(escape_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(escape_quoted("\t\r\n"), "\"\\t\\r\\n\"");
  // The explicit length is needed because a plain literal would end at its leading zero byte.
  EXPECT_EQ(escape_quoted(std::string("\0\x1b\x7f", 3)), "\"\\0\\u{1b}\\u{7f}\"");
  // U+0085 is a control character and is escaped; U+00E9 and the apostrophe pass unchanged.
  EXPECT_EQ(escape_quoted("\u0085 \u00e9 '"), "\"\\u{85} \u00e9 '\"");
}

}  // namespace
}  // namespace qz4::core
