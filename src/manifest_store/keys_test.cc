#include "manifest_store/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "manifest_store/sha256.h"

namespace qz4::manifest_store {
namespace {

TEST(ValidateKeyComponent, RefusesBlankSeparatorsAndParentSteps) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"   ", false},
      {"\t\u3000", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {"..", false},
      {"a..b", false},
      {"...", false},
      {std::string("small\0zz", 8), false},  // the system would read the path as "small"
      {std::string("\0", 1), false},
      {".", true},
      {" abc ", true},  // used with its spaces
      {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", true},
      {"dev", true},
      {"a.b", true},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(validate_key_component(key), want) << key;
}

TEST(IntentKeyForBase, SpellingsOfOneBaseShareAKey) {
  const std::string key = intent_key_for_base("/data/set");
  EXPECT_EQ(key, "sha256_" + sha256_hex("/data/set"));
  EXPECT_EQ(intent_key_for_base("/data/set/"), key);
  EXPECT_EQ(intent_key_for_base("  /data/set//  "), key);
  EXPECT_NE(intent_key_for_base("/Data/Set"), key);
  // Slashes are removed after trimming, so white space before a trailing slash stays.
  EXPECT_EQ(intent_key_for_base("/data/set /"), "sha256_" + sha256_hex("/data/set "));
  EXPECT_EQ(intent_key_for_base("///"), "sha256_" + sha256_hex(""));
  EXPECT_TRUE(validate_key_component(key));
}

}  // namespace
}  // namespace qz4::manifest_store
