/*
 * Checks both forms of the result: bytes kept in memory, and bytes spooled under TMPDIR. The spool
 * tests steer the target directory through the process environment, which a scoped helper changes
 * and puts back. Failures are provoked at two stages, opening the file and writing to it, and both
 * must surface as an index error with the operating system's text.
 */
#include "dataset/indexed_manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/fault_file_ops.h"
#include "core/temp_dir_for_testing.h"
#include "dataset/canonical_manifest.h"
#include "manifest_store/sha256.h"

namespace qz4::dataset {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR somewhere else for the life of the object.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& dir) {
    // The old value is copied into a string, since the pointer from getenv may not survive the
    // setenv below.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    // An unset variable and an empty one differ, so a variable that was absent is removed again
    // rather than set to "".
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::vector<core::ManifestRecord> two_records() {
  return {{0, "a", std::nullopt, std::nullopt, std::nullopt}, {1, "b", 0, 9, "h"}};
}

TEST(IndexedManifestFromBytes, MaterializedKeepsTheBytes) {
  auto records = two_records();
  const std::string bytes = canonicalize_manifest_bytes(records);
  // The bytes are passed as a copy, which leaves the local string intact for the comparisons
  // below.
  const auto got = indexed_manifest_from_bytes(std::move(records), bytes, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->manifest_hash, manifest_store::sha256_hex(bytes));
  EXPECT_EQ(got->bytes, bytes);
  EXPECT_EQ(got->temp_path, std::nullopt);
  EXPECT_EQ(got->byte_len, bytes.size());
}

TEST(IndexedManifestFromBytes, SpoolsUnderTmpdir) {
  core::TempDirForTesting dir;
  ScopedTmpdir tmpdir(dir.path());
  auto records = two_records();
  const std::string bytes = canonicalize_manifest_bytes(records);
  const auto got = indexed_manifest_from_bytes(std::move(records), bytes, false);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->manifest_hash, manifest_store::sha256_hex(bytes));
  EXPECT_TRUE(got->bytes.empty());
  EXPECT_EQ(got->byte_len, bytes.size());
  ASSERT_TRUE(got->temp_path.has_value());
  const fs::path path(*got->temp_path);
  EXPECT_EQ(path.parent_path(), fs::path(dir.path()));
  const std::string name = path.filename().string();
  const std::string prefix = "qz4-manifest-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".tsv")) << name;
  // The 4 is the length of ".tsv", so only the digits between prefix and suffix remain.
  const std::string nanos = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  EXPECT_GT(nanos.size(), 15u);
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos);
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), bytes);
}

TEST(IndexedManifestFromBytes, SpoolFailureIsAnIndexIoError) {
  core::TempDirForTesting dir;
  {
    // O_CREAT creates the file but not its parent directory, so the open fails with ENOENT, which
    // is error 2 here.
    ScopedTmpdir tmpdir(dir.sub("missing"));
    const auto got = indexed_manifest_from_bytes(two_records(), "schema_version=0\n", false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), SnapshotError::Kind::kIndexIo);
    EXPECT_EQ(got.error().to_string(),
              "indexing IO error: write temp manifest file failed: No such file or directory (os "
              "error 2)");
  }
  ScopedTmpdir tmpdir(dir.path());
  core::FaultFileOps ops;
  // The directory exists this time, so the open succeeds and the injected error reaches the write
  // step.
  ops.fail(core::FaultFileOps::Op::kWrite, ENOSPC);
  const auto got = indexed_manifest_from_bytes({}, "schema_version=0\n", false, ops);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "write temp manifest file failed: No space left on device (os error 28)");
}

}  // namespace
}  // namespace qz4::dataset
