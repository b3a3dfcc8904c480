/*
 * Pins the two halves of the JSON exchange with literal bodies, without any HTTP. Accepting tests
 * compare the parsed fields, and most refusals compare the whole error string, so wording and path
 * prefixes such as `records[1]` are part of the contract. Syntax errors are matched loosely
 * because part of their text is the JSON parser's own.
 */
#include "dataset/remote_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qz4::dataset {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(RemoteProtocolTest, RequestBodyIsCompactWithKeysInOrder) {
  // The body is compared as text, not parsed again, so an added space or a changed key order fails
  // here.
  EXPECT_EQ(remote_resolve_request_body("gs://b/x", true, false),
            R"({"link":"gs://b/x","refresh":true,"recursive":false})");
  // The quote, the backslash and the line feed must each leave as a two-character JSON escape; the
  // raw literal on the right shows those escapes as sent.
  EXPECT_EQ(remote_resolve_request_body("a\"b\\c\n", false, true),
            R"({"link":"a\"b\\c\n","refresh":false,"recursive":true})");
  // Bytes that are not UTF-8 travel as U+FFFD instead of breaking the document.
  EXPECT_EQ(remote_resolve_request_body("x\xff", false, false),
            "{\"link\":\"x\xef\xbf\xbd\",\"refresh\":false,\"recursive\":false}");
}

TEST(RemoteProtocolTest, ReadsEveryKeyAndTreatsNullAsAbsent) {
  // The value 18446744073709551615 is 2^64-1, which a detour through a double would round. `extra`
  // holds a negative number and a fraction, both refused under a known integer key but harmless in
  // an ignored one.
  auto r = parse_remote_resolve_response(R"({
    "manifest_hash": "sha256:ab", "manifest_tsv": null, "extra": {"deep": [1, -2, 3.5, null]},
    "records": [
      {"sample_id": 0, "location": "s3://b/0", "byte_offset": 0, "byte_length": 18446744073709551615,
       "decode_hint": "h", "note": true},
      {"sample_id": 1, "location": "s3://b/1", "byte_offset": null, "byte_length": null,
       "decode_hint": null}
    ]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->manifest_hash, "sha256:ab");
  EXPECT_FALSE(r->manifest_tsv.has_value());
  ASSERT_TRUE(r->records.has_value());
  ASSERT_EQ(r->records->size(), 2u);
  const core::ManifestRecord& first = (*r->records)[0];
  EXPECT_EQ(first.sample_id, 0u);
  EXPECT_EQ(first.location, "s3://b/0");
  // A stated 0 must arrive as a present value; the second record's null offset must arrive as an
  // empty one.
  EXPECT_EQ(first.byte_offset, 0u);
  EXPECT_EQ(first.byte_length, 18446744073709551615u);
  EXPECT_EQ(first.decode_hint, "h");
  EXPECT_EQ((*r->records)[1], (core::ManifestRecord{1, "s3://b/1", {}, {}, {}}));

  // All three keys null still parse. Refusing an answer that has neither manifest form is left to
  // the resolver.
  auto nulls =
      parse_remote_resolve_response(R"({"manifest_hash":null,"manifest_tsv":null,"records":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->manifest_hash || nulls->manifest_tsv || nulls->records);
}

// Keys this system does not read are ignored, however often they come; only a known key given
// twice is refused.
TEST(RemoteProtocolTest, RepeatedUnknownKeysAreIgnored) {
  // Besides plain repeats, the cases repeat names that are known elsewhere: `records` twice inside
  // `extra`, or `location` twice inside a record's `meta`. Only the object where a key has its
  // meaning counts for the duplicate check.
  const std::pair<std::string_view, std::vector<core::ManifestRecord>> cases[] = {
      {R"({"x":1,"x":2,"records":[]})", {}},
      {R"({"x":{"a":1},"x":[true],"x":null,"records":[]})", {}},
      {R"({"extra":{"a":1,"a":2,"b":{"c":0,"c":0}},"records":[]})", {}},
      {R"({"extra":[{"records":1,"records":2},{"manifest_tsv":"","manifest_tsv":""}],"records":[]})",
       {}},
      {R"({"records":[{"sample_id":0,"note":1,"note":2,"location":"a"}]})", {{0, "a", {}, {}, {}}}},
      {R"({"records":[{"sample_id":0,"location":"a","meta":{"location":"x","location":"y"}}]})",
       {{0, "a", {}, {}, {}}}},
  };
  for (const auto& [body, want] : cases) {
    auto r = parse_remote_resolve_response(body);
    ASSERT_TRUE(r.has_value()) << body << ": " << r.error();
    // One case carries `manifest_tsv` inside `extra`; it must not surface as the top-level field.
    EXPECT_FALSE(r->manifest_tsv.has_value()) << body;
    EXPECT_EQ(r->records, want) << body;
  }
}

TEST(RemoteProtocolTest, RefusesWhatIsNotExactlyTheDocument) {
  // Each error must match in full. 18446744073709551616 is 2^64, one past the range, and 1.0 is
  // refused although it is a whole number. A null `location` is reported as missing, not as a
  // wrong type, while a null second `manifest_tsv` still counts as a duplicate.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"records":[],"records":[]})", "duplicate key `records`"},
      {R"({"manifest_tsv":"a","manifest_tsv":null})", "duplicate key `manifest_tsv`"},
      {R"({"records":[{"sample_id":0,"location":"a","location":"b"}]})",
       "records[0]: duplicate key `location`"},
      {R"({"x":1,"x":2,"manifest_hash":"a","x":3,"manifest_hash":"a"})",
       "duplicate key `manifest_hash`"},
      {R"({"records":[{"sample_id":0,"location":"a"},{"sample_id":1,"n":0,"n":0,"sample_id":1}]})",
       "records[1]: duplicate key `sample_id`"},
      {R"({"records":[{"sample_id":18446744073709551616,"location":"a"}]})",
       "records[0].sample_id: expected an unsigned 64-bit integer"},
      {R"({"records":[{"sample_id":-1,"location":"a"}]})",
       "records[0].sample_id: expected an unsigned 64-bit integer"},
      {R"({"records":[{"sample_id":1.0,"location":"a"}]})",
       "records[0].sample_id: expected an unsigned 64-bit integer"},
      {R"({"records":[{"sample_id":"0","location":"a"}]})",
       "records[0].sample_id: expected an unsigned 64-bit integer"},
      {R"({"records":[{"sample_id":0,"location":"a","byte_offset":1e2}]})",
       "records[0].byte_offset: expected an unsigned 64-bit integer"},
      {R"({"records":[{"sample_id":0,"location":"a"},{"sample_id":1}]})",
       "records[1]: missing key `location`"},
      {R"({"records":[{"location":"a"}]})", "records[0]: missing key `sample_id`"},
      {R"({"records":[{"sample_id":0,"location":null}]})", "records[0]: missing key `location`"},
      {R"({"records":[{"sample_id":0,"location":7}]})", "records[0].location: expected a string"},
      {R"({"records":[{"sample_id":0,"location":"a","decode_hint":{}}]})",
       "records[0].decode_hint: expected a string"},
      {R"({"records":[null]})", "records[0]: expected an object"},
      {R"({"records":[[]]})", "records[0]: expected an object"},
      {R"({"records":{}})", "records: expected an array"},
      {R"({"records":"x"})", "records: expected an array"},
      {R"({"manifest_tsv":["x"]})", "manifest_tsv: expected a string"},
      {R"({"manifest_hash":1})", "manifest_hash: expected a string"},
      {R"([])", "expected a JSON object"},
      {R"(null)", "expected a JSON object"},
  };
  for (const auto& [body, want] : cases) {
    auto r = parse_remote_resolve_response(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error(), want) << body;
  }
}

TEST(RemoteProtocolTest, SyntaxErrorsCarryTheReadersDescription) {
  // The last two bodies are well formed in outline: one has a byte that is not UTF-8 inside a
  // string, the other a number too large for a double under a key that is otherwise ignored.
  for (std::string_view body : {"", "not json", R"({"records":[]} trailing)", R"({"a":1,})",
                                "{\"manifest_tsv\":\"\xff\"}", R"({"x":1e999})"}) {
    auto r = parse_remote_resolve_response(body);
    ASSERT_FALSE(r.has_value()) << body;
    // The JSON library starts its exception texts with a bracketed tag, which must not reach the
    // caller.
    EXPECT_THAT(r.error(), Not(StartsWith("[json.exception"))) << body;
    EXPECT_FALSE(r.error().empty());
  }
  auto r = parse_remote_resolve_response("nope");
  EXPECT_THAT(r.error(), HasSubstr("line 1, column"));
}

}  // namespace
}  // namespace qz4::dataset
