/*
 * Pins down how dataset links are parsed and which texts the modes and errors give. Table-driven
 * cases cover accepted links and refused ones separately, because a result holds either a link or
 * an error and each needs its own checks. The last two tests fix the exact strings, so a change of
 * wording shows up here.
 */
#include "core/dataset_link.h"

#include <gtest/gtest.h>

#include <string>

namespace qz4::core {
namespace {

// One accepted input and the link it must give; `want` is built with the same factories that the
// parser uses.
struct LinkCase {
  std::string input;
  DatasetLink want;
};

TEST(DatasetLinkParse, GivesTheVariant) {
  // The cases vary one thing at a time: outer white space, letter case, an empty base, inner white
  // space, and several "@" signs, where the last one decides.
  const LinkCase cases[] = {
      LinkCase{"/data/set", DatasetLink::plain("/data/set")},
      LinkCase{"  \t/data/set\n ", DatasetLink::plain("/data/set")},
      // Unicode white space (NO-BREAK SPACE, IDEOGRAPHIC SPACE) is trimmed too.
      LinkCase{"\u00a0/data/set\u3000", DatasetLink::plain("/data/set")},
      LinkCase{"/data/set@refresh", DatasetLink::refresh("/data/set")},
      LinkCase{"  /data/set@refresh  ", DatasetLink::refresh("/data/set")},
      LinkCase{"/data/set@REFRESH", DatasetLink::plain("/data/set@REFRESH")},
      LinkCase{"/data/set@refreshed", DatasetLink::plain("/data/set@refreshed")},
      LinkCase{"@refresh", DatasetLink::refresh("")},
      LinkCase{"@sha256:abc", DatasetLink::pinned("", "abc")},
      LinkCase{"/data/set @refresh", DatasetLink::refresh("/data/set ")},
      LinkCase{"/data/set\t@sha256:abc", DatasetLink::pinned("/data/set\t", "abc")},
      LinkCase{"hf://org/repo@sha256:0123abcd", DatasetLink::pinned("hf://org/repo", "0123abcd")},
      // The hash is not checked for form, only for being non-empty.
      LinkCase{"/d@sha256:not hex!", DatasetLink::pinned("/d", "not hex!")},
      LinkCase{"/data/set@SHA256:abc", DatasetLink::plain("/data/set@SHA256:abc")},
      LinkCase{"/d@refresh@sha256:abc", DatasetLink::pinned("/d@refresh", "abc")},
      LinkCase{"/d@sha256:abc@refresh", DatasetLink::refresh("/d@sha256:abc")},
      LinkCase{"s3://user@bucket/prefix", DatasetLink::plain("s3://user@bucket/prefix")},
      LinkCase{"/data/set@", DatasetLink::plain("/data/set@")},
  };
  for (const auto& c : cases) {
    const auto got = DatasetLink::parse(c.input);
    // ASSERT leaves the test at once, which matters because the lines below read the link. The
    // streamed text, with its call to error(), is evaluated only on failure.
    ASSERT_TRUE(got.has_value()) << c.input << ": " << to_string(got.error());
    EXPECT_EQ(got->mode(), c.want.mode()) << c.input;
    EXPECT_EQ(got->base, c.want.base) << c.input;
    // For plain and refresh links this also checks that the hash stays empty.
    EXPECT_EQ(got->manifest_hash, c.want.manifest_hash) << c.input;
  }
}

TEST(DatasetLinkParseError, EmptyAndInvalidPinned) {
  struct Case {
    std::string input;
    DatasetLinkParseError want;
  };
  // Two routes to failure: nothing left after trimming, and a "sha256:" suffix with no hash behind
  // it. An empty base is not an error by itself; "@sha256:" fails for its missing hash.
  const Case cases[] = {
      {"", DatasetLinkParseError::kEmpty},
      {" \t\r\n", DatasetLinkParseError::kEmpty},
      {"\u2028\u00a0", DatasetLinkParseError::kEmpty},
      {"/data/set@sha256:", DatasetLinkParseError::kInvalidPinned},
      // Trailing white space is trimmed before the suffix is looked at.
      {"/data/set@sha256:   ", DatasetLinkParseError::kInvalidPinned},
      {"@sha256:", DatasetLinkParseError::kInvalidPinned},
  };
  for (const auto& c : cases) {
    const auto got = DatasetLink::parse(c.input);
    // Guards the error() call below, which needs a result that holds no link.
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error(), c.want) << c.input;
  }
}

TEST(DatasetLinkParseError, DisplayAndDebugTexts) {
  EXPECT_EQ(to_string(DatasetLinkParseError::kEmpty), "empty dataset link");
  EXPECT_EQ(to_string(DatasetLinkParseError::kInvalidPinned),
            "invalid pinned link; expected '@sha256:<hash>' suffix");
  EXPECT_EQ(debug_name(DatasetLinkParseError::kEmpty), "Empty");
  EXPECT_EQ(debug_name(DatasetLinkParseError::kInvalidPinned), "InvalidPinned");
}

TEST(DatasetLink, ModeNames) {
  // The base and hash are placeholders, since the mode depends on the kind alone.
  EXPECT_EQ(DatasetLink::plain("b").mode(), "plain");
  EXPECT_EQ(DatasetLink::pinned("b", "h").mode(), "pinned");
  EXPECT_EQ(DatasetLink::refresh("b").mode(), "refresh");
}

}  // namespace
}  // namespace qz4::core
