/*
 * Pins the exact texts of the store's errors, one table for display text and variant name and
 * another for the source chain. The wording is compared whole, so a change of even one word in the
 * implementation has to be made here too.
 */
#include "manifest_store/manifest_store_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "core/io_error.h"

namespace qz4::manifest_store {
namespace {

// Walks one error of each kind through to_string() and debug_name(), then checks the two shapes of
// debug_string() that carry a hash. The I/O case relies on EACCES being error 13 with the message
// "Permission denied".
TEST(ManifestStoreErrorText, EveryVariant) {
  const std::tuple<ManifestStoreError, std::string, std::string> cases[] = {
      {ManifestStoreError::invalid_manifest_hash(), "invalid manifest_hash", "InvalidManifestHash"},
      {ManifestStoreError::invalid_intent_key(), "invalid intent_key", "InvalidIntentKey"},
      {ManifestStoreError::not_found("abc"), "manifest not found: abc", "NotFound"},
      {ManifestStoreError::hash_collision("abc"),
       "manifest bytes do not match existing content for hash abc", "HashCollision"},
      {ManifestStoreError::unsupported_root("x"), "unsupported manifest_store root: x",
       "UnsupportedRoot"},
      {ManifestStoreError::io(core::IoError::from_errno(EACCES)),
       "io error: Permission denied (os error 13)", "Io"},
  };
  for (const auto& [err, display, debug] : cases) {
    EXPECT_EQ(err.to_string(), display);
    EXPECT_EQ(err.debug_name(), debug);
  }
  // A collision prints its hash as a named field, whereas not_found prints it in parentheses.
  EXPECT_EQ(ManifestStoreError::hash_collision("h").debug_string(),
            "HashCollision { hash: \"h\" }");
  EXPECT_EQ(ManifestStoreError::not_found("h").debug_string(), "NotFound(\"h\")");
}

// Only an I/O error has a source: its I/O error, after the path it hit when that is known.
TEST(ManifestStoreErrorText, CausesNameThePathOfAnIoError) {
  // The same EACCES appears with and without a path, so the "/r/locks: " prefix is the sole
  // difference between the two expected texts.
  const std::tuple<ManifestStoreError, std::vector<std::string>> cases[] = {
      {ManifestStoreError::io(core::IoError::from_errno(EACCES), "/r/locks"),
       {"/r/locks: Permission denied (os error 13)"}},
      {ManifestStoreError::io(core::IoError::from_errno(EACCES)),
       {"Permission denied (os error 13)"}},
      {ManifestStoreError::not_found("abc"), {}},
      {ManifestStoreError::unsupported_root("x"), {}},
  };
  for (const auto& [err, causes] : cases) {
    // Names the failing row, since the loop's expectation is one line shared by the whole table.
    SCOPED_TRACE(err.debug_string());
    EXPECT_EQ(err.causes(), causes);
  }
  // The display text and the debug form leave the path out.
  const ManifestStoreError with_path =
      ManifestStoreError::io(core::IoError::from_errno(EACCES), "/r/locks");
  EXPECT_EQ(with_path.to_string(), "io error: Permission denied (os error 13)");
  EXPECT_EQ(with_path.debug_string(), "Io(\"Permission denied (os error 13)\")");
}

}  // namespace
}  // namespace qz4::manifest_store
