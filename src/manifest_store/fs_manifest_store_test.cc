/*
 * Checks the filesystem manifest store from the outside: each test calls the store's public
 * operations on a root inside a fresh temporary directory, then looks at the returned value or
 * error and often at the names left on disk. Plain cases come first (roots, bad names, round
 * trips, collisions, the current pointer), then files that are not regular, injected system call
 * failures, and processes racing on one root. Tests that need faults or call counts pass a
 * FaultFileOps to the store, declared before it because the store keeps only a reference. Errors
 * are compared by kind, and in many places by their exact text.
 */
#include "manifest_store/fs_manifest_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/fault_file_ops.h"
#include "core/files_for_testing.h"
#include "core/links_for_testing.h"
#include "core/temp_dir_for_testing.h"
#include "manifest_store/fifo_for_testing.h"
#include "manifest_store/fork_for_testing.h"
#include "manifest_store/sha256.h"

namespace qz4::manifest_store {
namespace {

using core::FaultFileOps;
using core::names_in;
using core::put_file;
using Kind = ManifestStoreError::Kind;
namespace fs = std::filesystem;

// Runs a xorshift generator and keeps the low byte of its state for each character, so the same
// `n` and `seed` give the same bytes on each run and a failure can be repeated. The "+ 1" starts
// seed 0 from state 1: a state of zero would stay zero through the shifts and fill the whole
// string with NULs.
std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Gives each test its own store over a root that does not exist yet. The order of the members
// matters: `root_` is built from `dir_` and `store_` from `root_`, and members are initialised in
// the order they are declared.
class FsManifestStoreTest : public testing::Test {
 protected:
  core::TempDirForTesting dir_;
  std::string root_ = dir_.sub("store");
  FsManifestStore store_{root_};
};

// The root is trimmed before it is judged, but the error repeats it as it was given: three spaces
// come back as three spaces, and the s3 message keeps the leading space inside its quotes, with
// quote, backslash and tab escaped. The s3 prefix is matched by case, so the same scheme in
// capitals is taken as an ordinary path.
TEST(OpenFromRoot, RefusesBlankAndS3Roots) {
  struct Case {
    std::string root;
    std::string want_error;  // empty: a filesystem store over `want_root`
    std::string want_root;
  };
  const Case cases[] = {
      {"", "unsupported manifest_store root: ", ""},
      {"   ", "unsupported manifest_store root:    ", ""},
      {" s3://bucket/prefix",
       "unsupported manifest_store root: s3://... requires feature 's3' (got \" "
       "s3://bucket/prefix\")",
       ""},
      {"s3://b\"q\\\t",
       "unsupported manifest_store root: s3://... requires feature 's3' (got "
       "\"s3://b\\\"q\\\\\\t\")",
       ""},
      {core::scheme_in_capitals("s3://bucket"), "", core::scheme_in_capitals("s3://bucket")},
      {"  relative/dir \n", "", "relative/dir"},
      {"/abs/root", "", "/abs/root"},
  };
  for (const auto& c : cases) {
    auto store = open_from_root(c.root);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(store.has_value()) << c.root;
      EXPECT_EQ(store.error().kind(), Kind::kUnsupportedRoot);
      EXPECT_EQ(store.error().to_string(), c.want_error);
    } else {
      ASSERT_TRUE(store.has_value()) << c.root;
      // open_from_root hands out the base interface, so the cast both proves which store was made
      // and gives access to root().
      auto* fs_store = dynamic_cast<FsManifestStore*>(store->get());
      ASSERT_NE(fs_store, nullptr);
      EXPECT_EQ(fs_store->root(), c.want_root);
      // Opening a store must not create its root; directories appear only when something is
      // written. The check also relies on no such path existing on the machine that runs the test.
      EXPECT_FALSE(fs::exists(c.want_root));
    }
  }
}

// No fault is armed here: the FaultFileOps serves as a counter, which shows at the end that the
// names were refused before any open, stat or mkdir was made through it.
TEST(FsManifestStoreKeys, BadNamesNeverReachTheDisk) {
  core::TempDirForTesting dir;
  FaultFileOps ops;
  FsManifestStore store(dir.sub("store"), ops);
  const std::string good = "abc";
  // The last name is built with an explicit length of 6. Without it the string would end at the
  // NUL and become "abc", which is a valid name.
  const std::vector<std::string> bad_names = {
      "", "  ", "a/b", "a\\b", "..", "x..y", std::string("abc\0zz", 6)};
  for (const std::string& bad : bad_names) {
    SCOPED_TRACE(bad);
    // Generic because the calls return `expected` with different value types. A failed ASSERT
    // leaves only this lambda, so the remaining calls for the same name still run.
    auto expect_kind = [](const auto& r, Kind kind) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), kind);
    };
    expect_kind(store.put_manifest_bytes(bad, "x"), Kind::kInvalidManifestHash);
    // The source does not exist either, so getting kInvalidManifestHash rather than an I/O error
    // shows that the hash is checked before the source is opened.
    expect_kind(store.put_manifest_file(bad, dir.sub("missing")), Kind::kInvalidManifestHash);
    expect_kind(store.get_manifest_bytes(bad), Kind::kInvalidManifestHash);
    expect_kind(store.get_manifest_len(bad), Kind::kInvalidManifestHash);
    expect_kind(store.get_manifest_range(bad, 0, 1), Kind::kInvalidManifestHash);
    expect_kind(store.get_current_snapshot(bad), Kind::kInvalidIntentKey);
    expect_kind(store.set_current_snapshot(good, bad), Kind::kInvalidManifestHash);
    // The hash is checked before the key.
    expect_kind(store.set_current_snapshot(bad, bad), Kind::kInvalidManifestHash);
    expect_kind(store.set_current_snapshot(bad, good), Kind::kInvalidIntentKey);
    expect_kind(store.try_acquire_index_lock(bad, std::chrono::seconds(1), std::nullopt),
                Kind::kInvalidIntentKey);
  }
  // A zero-length range is answered without looking at the hash at all.
  auto empty = store.get_manifest_range("a/b", 0, 0);
  // The hash "a/b" would be refused for any other length, so success here means that the length
  // was looked at first.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  for (auto op : {FaultFileOps::Op::kOpen, FaultFileOps::Op::kStat, FaultFileOps::Op::kMkdir}) {
    EXPECT_EQ(ops.calls(op), 0);
  }
}

TEST_F(FsManifestStoreTest, PutThenReadWholeLengthAndRanges) {
  // The text is 24 bytes long: 17 in the first line and 7 in the second. Offset 15 is therefore
  // the "0" before the first line feed, and a range of 100 bytes from offset 20 yields just the
  // last 4, three tabs and a line feed.
  const std::string bytes = "schema_version=0\n0\ta\t\t\t\n";
  const std::string hash = sha256_hex(bytes);
  ASSERT_TRUE(store_.put_manifest_bytes(hash, bytes).has_value());
  // A put creates only the directory it needs, so neither "intent" nor "locks" may appear, and
  // by-hash must hold the manifest without a leftover temporary name.
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"by-hash"});
  EXPECT_EQ(names_in(root_ + "/by-hash"), std::vector<std::string>{hash});
  EXPECT_EQ(store_.get_manifest_bytes(hash).value(), bytes);
  EXPECT_EQ(store_.get_manifest_len(hash).value(), bytes.size());

  struct RangeCase {
    std::uint64_t offset;
    std::size_t len;
    std::string want;
  };
  const RangeCase ranges[] = {
      {0, 6, "schema"},
      {15, 2, "0\n"},
      {20, 100, bytes.substr(20)},  // across the end: what remains
      {bytes.size(), 5, ""},        // at the end
      {bytes.size() + 100, 5, ""},  // past the end
      {3, 0, ""},
  };
  for (const auto& r : ranges) {
    auto got = store_.get_manifest_range(hash, r.offset, r.len);
    ASSERT_TRUE(got.has_value()) << r.offset;
    EXPECT_EQ(*got, r.want) << r.offset << "+" << r.len;
  }
  // A store does not check that the hash names the bytes: any valid name is taken.
  ASSERT_TRUE(store_.put_manifest_bytes("dev", "anything").has_value());
  EXPECT_EQ(store_.get_manifest_bytes("dev").value(), "anything");
}

TEST_F(FsManifestStoreTest, MissingManifestIsNotFoundWithItsHash) {
  const std::string hash = std::string(64, 'f');
  auto bytes = store_.get_manifest_bytes(hash);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().to_string(), "manifest not found: " + hash);
  // The errors are compared whole, so the hash they carry has to match as well as the kind.
  EXPECT_EQ(store_.get_manifest_len(hash).error(), ManifestStoreError::not_found(hash));
  EXPECT_EQ(store_.get_manifest_range(hash, 0, 4).error(), ManifestStoreError::not_found(hash));
  // Reads create nothing.
  EXPECT_FALSE(fs::exists(root_));
}

// Putting equal bytes again succeeds, while other bytes under the same hash are a collision and
// leave the stored file as it was. The 3 MiB + 5 byte content makes the comparison work through a
// large file that does not end on a round size.
TEST_F(FsManifestStoreTest, SecondPutComparesAndReportsCollision) {
  const std::string big = pseudo_random_bytes(3 * (1 << 20) + 5, 1);
  ASSERT_TRUE(store_.put_manifest_bytes("h", big).has_value());
  ASSERT_TRUE(store_.put_manifest_bytes("h", big).has_value());
  std::string last_byte_differs = big;
  last_byte_differs.back() ^= 1;
  // Each variant catches a different shortcut in the comparison: a difference in the very last
  // byte, a stored file one byte longer or shorter than the new bytes, nothing at all, and a
  // prefix of exactly 1 MiB. A prefix must not pass as equal merely because all of its own bytes
  // match.
  const std::string variants[] = {last_byte_differs, big.substr(0, big.size() - 1), big + "x", "",
                                  big.substr(0, 1 << 20)};
  for (const auto& other : variants) {
    auto r = store_.put_manifest_bytes("h", other);
    ASSERT_FALSE(r.has_value()) << other.size();
    EXPECT_EQ(r.error().to_string(), "manifest bytes do not match existing content for hash h");
    EXPECT_EQ(r.error().text(), "h");
  }
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(store_.get_manifest_bytes("h").value() == big);
  EXPECT_EQ(names_in(root_ + "/by-hash"), std::vector<std::string>{"h"});

  // An empty manifest is a real one: it is stored, equals another empty put, and collides with "x"
  // rather than being treated as absent and overwritten.
  ASSERT_TRUE(store_.put_manifest_bytes("empty", "").has_value());
  EXPECT_TRUE(store_.put_manifest_bytes("empty", "").has_value());
  EXPECT_FALSE(store_.put_manifest_bytes("empty", "x").has_value());
}

TEST_F(FsManifestStoreTest, PutFileStreamsAndLeavesTheSource) {
  const std::string content = pseudo_random_bytes((1 << 20) * 2 + 3, 2);
  const std::string source = dir_.sub("spool.tsv");
  put_file(source, content);
  ASSERT_TRUE(store_.put_manifest_file("h", source).has_value());
  EXPECT_TRUE(fs::exists(source));
  EXPECT_TRUE(store_.get_manifest_bytes("h").value() == content);
  // Again with the same content: success; with other content: collision, whichever way it was
  // stored first.
  EXPECT_TRUE(store_.put_manifest_file("h", source).has_value());
  ASSERT_TRUE(store_.put_manifest_bytes("b", "bytes").has_value());
  put_file(source, "bytes");
  EXPECT_TRUE(store_.put_manifest_file("b", source).has_value());
  // Same length as "bytes", so only comparing the content, not the size, can reveal the collision.
  put_file(source, "bytez");
  auto r = store_.put_manifest_file("b", source);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::kHashCollision);
  // The source now holds "bytez", while "h" still has the 2 MiB + 3 bytes streamed at the start.
  EXPECT_FALSE(store_.put_manifest_file("h", source).has_value());

  auto missing = store_.put_manifest_file("new", dir_.sub("no-such-file"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory (os error 2)");
  // The failed put must not leave an empty manifest under the new hash.
  EXPECT_FALSE(store_.get_manifest_len("new").has_value());
}

TEST_F(FsManifestStoreTest, CurrentPointer) {
  const std::string key = "sha256_k";
  // A key that was never set is a successful answer without a value, not an error.
  EXPECT_EQ(store_.get_current_snapshot(key).value(), std::nullopt);
  ASSERT_TRUE(store_.set_current_snapshot(key, "h1").has_value());
  EXPECT_EQ(store_.get_current_snapshot(key).value(), "h1");
  const std::string pointer = root_ + "/intent/" + key + "/current";
  {
    std::ifstream in(pointer);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "h1");  // no line feed
  }
  ASSERT_TRUE(store_.set_current_snapshot(key, "h2").has_value());
  EXPECT_EQ(store_.get_current_snapshot(key).value(), "h2");
  EXPECT_EQ(names_in(root_ + "/intent/" + key), std::vector<std::string>{"current"});

  // Written straight into the pointer file, past the store, to pin down how a read treats content
  // the store would not write itself: surrounding white space is trimmed, blank content counts as
  // no pointer, and a byte that is not valid UTF-8 becomes U+FFFD. The literals are split because
  // "\xffb" would be read as one longer hex escape.
  const std::pair<std::string, std::optional<std::string>> contents[] = {
      {" \n\t", std::nullopt},
      {"", std::nullopt},
      {"abc\n", "abc"},
      {"  abc  ", "abc"},
      {"a\xff"
       "b",
       "a\ufffd"
       "b"},
      {"not/a/key", "not/a/key"},  // the pointer's content is not put through the key rule
  };
  for (const auto& [content, want] : contents) {
    put_file(pointer, content);
    EXPECT_EQ(store_.get_current_snapshot(key).value(), want) << content;
  }
}

// A FIFO where the store keeps a manifest or a pointer (or the spool file a put streams from)
// would hold the caller in its open until a writer came. Every operation that opens one fails at
// once instead, naming the path; a directory in a manifest's place has no length either.
TEST_F(FsManifestStoreTest, FilesThatAreNotRegularFailAtOnceNamingThePath) {
  const std::string manifest = root_ + "/by-hash/h";
  const std::string pointer = root_ + "/intent/k/current";
  const std::string source = dir_.sub("spool.fifo");
  // The parents must exist before mkfifo, which does not create them. "d" is the directory that
  // stands in a manifest's place.
  fs::create_directories(root_ + "/by-hash/d");
  fs::create_directories(root_ + "/intent/k");
  for (const std::string& fifo : {manifest, pointer, source}) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0) << fifo;
  }
  const std::string fifo = "not a regular file: a FIFO";
  struct Case {
    const char* name;
    std::function<std::expected<void, ManifestStoreError>()> call;
    std::string path;
    std::string error;
  };
  // Drops the value and keeps the error, so that calls with different value types fit in one
  // table.
  auto drop = [](const auto& r) -> std::expected<void, ManifestStoreError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The put over "h" has nothing to store because the name is taken, so it turns to comparing and
  // fails on opening the FIFO. The put from `source` must blame the source path, not the manifest
  // it was going to create.
  const Case cases[] = {
      {"get bytes", [&] { return drop(store_.get_manifest_bytes("h")); }, manifest, fifo},
      {"get length", [&] { return drop(store_.get_manifest_len("h")); }, manifest, fifo},
      {"get range", [&] { return drop(store_.get_manifest_range("h", 0, 4)); }, manifest, fifo},
      {"put bytes over it", [&] { return store_.put_manifest_bytes("h", "x"); }, manifest, fifo},
      {"put file from it", [&] { return store_.put_manifest_file("new", source); }, source, fifo},
      {"get pointer", [&] { return drop(store_.get_current_snapshot("k")); }, pointer, fifo},
      {"length of a directory", [&] { return drop(store_.get_manifest_len("d")); },
       root_ + "/by-hash/d", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<void, ManifestStoreError> r;
    // `r` is set inside the timed call, so it may be read only once the call is known to have
    // ended; the ASSERT stops the test otherwise.
    ASSERT_TRUE(ends_within([&] { r = c.call(); }, c.path, std::chrono::seconds(5)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::kIo);
    EXPECT_EQ(r.error().to_string(), "io error: " + c.error);
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{c.path + ": " + c.error});
  }
  // The FIFO is still in place, and neither "new" nor a temporary file was left by the two failed
  // puts.
  EXPECT_EQ(names_in(root_ + "/by-hash"), (std::vector<std::string>{"d", "h"}));
}

// Each injected failure of a put must leave the by-hash directory as it was: no partial manifest,
// no temporary file; a later put of the same hash then succeeds.
TEST(FsManifestStoreFaults, FailedPutLeavesNothingVisible) {
  struct Case {
    FaultFileOps::Op op;
    std::string path_part;
  };
  // The path part aims each fault at one step of a put: making the directory, looking for an
  // existing manifest, or opening, writing, syncing, checking and linking the temporary file.
  const Case cases[] = {
      {FaultFileOps::Op::kOpen, "..new"},    {FaultFileOps::Op::kWrite, "..new"},
      {FaultFileOps::Op::kFsync, "..new"},   {FaultFileOps::Op::kFstat, "..new"},
      {FaultFileOps::Op::kLink, "..new"},    {FaultFileOps::Op::kStat, "by-hash/h"},
      {FaultFileOps::Op::kMkdir, "by-hash"},
  };
  const std::string bytes = pseudo_random_bytes(100000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    core::TempDirForTesting dir;
    FaultFileOps ops;
    // At 4096 bytes a write, the 100000 bytes need at least 25 writes, so failing the third one
    // leaves a partly written temporary file to clean up.
    ops.limit_writes(4096);  // the failure can strike between two partial writes
    ops.fail(c.op, ENOSPC, c.path_part, c.op == FaultFileOps::Op::kWrite ? 3 : 1);
    FsManifestStore store(dir.sub("store"), ops);
    auto r = store.put_manifest_bytes("h", bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "io error: No space left on device (os error 28)");
    // When mkdir is what fails there is no by-hash directory at all, and names_in has to give an
    // empty list for that too.
    EXPECT_EQ(names_in(dir.sub("store/by-hash")), std::vector<std::string>{});
    EXPECT_EQ(store.get_manifest_bytes("h").error().kind(), Kind::kNotFound);

    ops.clear();
    ASSERT_TRUE(store.put_manifest_bytes("h", bytes).has_value());
    EXPECT_TRUE(store.get_manifest_bytes("h").value() == bytes);
  }
}

TEST(FsManifestStoreFaults, FailedReadsAreIoErrors) {
  core::TempDirForTesting dir;
  FaultFileOps ops;
  FsManifestStore store(dir.sub("store"), ops);
  // Stored before the faults are armed, so that the calls below have an existing file to fail on.
  ASSERT_TRUE(store.put_manifest_bytes("h", "content").has_value());
  ops.fail(FaultFileOps::Op::kRead, EIO);
  ops.fail(FaultFileOps::Op::kPread, EIO);
  ops.fail(FaultFileOps::Op::kStat, EIO);
  ops.fail(FaultFileOps::Op::kFstat, EIO);  // a length is read from the file opened
  EXPECT_EQ(store.get_manifest_bytes("h").error().kind(), Kind::kIo);
  EXPECT_EQ(store.get_manifest_len("h").error().kind(), Kind::kIo);
  EXPECT_EQ(store.get_manifest_range("h", 0, 3).error().kind(), Kind::kIo);
  // The hash exists, so this put has to read the stored file to compare it. A failed read must be
  // reported as such, neither as a match nor as a collision.
  EXPECT_EQ(store.put_manifest_bytes("h", "content").error().kind(), Kind::kIo);
}

// An I/O failure names the file or directory it hit among its causes, while its display text stays
// the bare "io error: ..." text: here a root below a regular file, which no operation can use.
TEST(FsManifestStoreFaults, IoErrorsNameThePathTheyHit) {
  core::TempDirForTesting dir;
  put_file(dir.sub("file"), "");
  const std::string root = dir.sub("file/store");
  FsManifestStore store(root);
  const std::string enotdir = "Not a directory (os error 20)";
  struct Case {
    const char* name;
    std::expected<void, ManifestStoreError> result;
    std::string path;
  };
  auto drop = [](const auto& r) -> std::expected<void, ManifestStoreError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The calls run while the table is built; the loop only inspects their results. The put from a
  // missing source names that source and not by-hash, which shows that the source is opened before
  // the directory is created.
  const Case cases[] = {
      {"lock", drop(store.try_acquire_index_lock("k", std::chrono::seconds(60), "n")),
       root + "/locks"},
      {"put bytes", store.put_manifest_bytes("h", "x"), root + "/by-hash"},
      {"put file from a missing source", store.put_manifest_file("h", dir.sub("missing")),
       dir.sub("missing")},
      {"get bytes", drop(store.get_manifest_bytes("h")), root + "/by-hash/h"},
      {"get length", drop(store.get_manifest_len("h")), root + "/by-hash/h"},
      {"get range", drop(store.get_manifest_range("h", 0, 1)), root + "/by-hash/h"},
      {"get pointer", drop(store.get_current_snapshot("k")), root + "/intent/k/current"},
      {"set pointer", store.set_current_snapshot("k", "h"), root + "/intent/k/current"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    const ManifestStoreError& e = c.result.error();
    // The gets report kIo here and not kNotFound: a root that cannot be a directory is a broken
    // store, not a missing manifest.
    EXPECT_EQ(e.kind(), Kind::kIo);
    EXPECT_EQ(e.path(), c.path);
    const std::string os =
        c.path == dir.sub("missing") ? "No such file or directory (os error 2)" : enotdir;
    EXPECT_EQ(e.to_string(), "io error: " + os);
    EXPECT_EQ(e.causes(), std::vector<std::string>{c.path + ": " + os});
  }
}

// Several processes store the same manifest at once. None may see another's half-written file:
// all succeed and exactly one file holds the bytes.
TEST(FsManifestStoreConcurrency, SamePutFromManyProcesses) {
  core::TempDirForTesting dir;
  const std::string root = dir.sub("store");
  // 4 MiB takes long enough to write that the processes are likely to overlap.
  const std::string bytes = pseudo_random_bytes(4 << 20, 4);
  for (int round = 0; round < 3; ++round) {
    const std::string hash = std::string("h") + std::to_string(round);
    // Each process builds its own store, so they share nothing but the root. The outcome comes
    // back as a number: 0 for success, 1 for a collision, which would mean that another's
    // incomplete file was compared, and 2 for any other error. In round 0 they also race to create
    // the directories.
    const auto codes = run_in_processes(6, [&](int) {
      FsManifestStore store(root);
      auto r = store.put_manifest_bytes(hash, bytes);
      if (r) return 0;
      return r.error().kind() == Kind::kHashCollision ? 1 : 2;
    });
    EXPECT_EQ(codes, std::vector<int>(6, 0)) << "round " << round;
  }
  EXPECT_EQ(names_in(root + "/by-hash"), (std::vector<std::string>{"h0", "h1", "h2"}));
  FsManifestStore store(root);
  EXPECT_TRUE(store.get_manifest_bytes("h2").value() == bytes);
}

}  // namespace
}  // namespace qz4::manifest_store
