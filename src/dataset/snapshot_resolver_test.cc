/*
 * Exercises link resolution end to end against a file-backed store in a temporary directory, with
 * a fake "file" indexer and a clock that advances when the wait loop sleeps. The fixture builds a
 * new resolver for each call over one shared store, so whatever a later resolution sees of an
 * earlier one has passed through that store. Tests play the other process by taking the index lock
 * themselves or by publishing a manifest from inside a sleep. Results are checked by hash, bytes,
 * call counts and the captured "qz4_proof" log lines. Further tests call the development manifest
 * parser, the environment flag and the duration conversion directly, and a last one runs two real
 * processes on the system clock.
 */
#include "dataset/snapshot_resolver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/file_ops.h"
#include "core/temp_dir_for_testing.h"
#include "dataset/canonical_manifest.h"
#include "manifest_store/fork_for_testing.h"
#include "manifest_store/keys.h"
#include "manifest_store/sha256.h"
#include "observe/log.h"

namespace qz4::dataset {
namespace {

using namespace std::chrono_literals;
using manifest_store::intent_key_for_base;
using manifest_store::ManifestStore;
using manifest_store::ManifestStoreError;

// A FsManifestStore that counts the calls the election and the wait loop make.
class CountingStore final : public ManifestStore {
 public:
  explicit CountingStore(std::unique_ptr<ManifestStore> inner) : inner_(std::move(inner)) {}

  std::expected<std::unique_ptr<manifest_store::IndexLockGuard>, ManifestStoreError>
  try_acquire_index_lock(std::string_view key, std::chrono::nanoseconds stale,
                         std::optional<std::string_view> node_id) override {
    // Attempts are counted whether they win or lose, and a test's own attempts through this store
    // count too, so checks for zero come from tests that take no lock themselves.
    ++lock_calls;
    return inner_->try_acquire_index_lock(key, stale, node_id);
  }
  std::expected<void, ManifestStoreError> put_manifest_bytes(std::string_view hash,
                                                             std::string_view bytes) override {
    return inner_->put_manifest_bytes(hash, bytes);
  }
  std::expected<void, ManifestStoreError> put_manifest_file(std::string_view hash,
                                                            const std::string& path) override {
    return inner_->put_manifest_file(hash, path);
  }
  std::expected<std::string, ManifestStoreError> get_manifest_bytes(
      std::string_view hash) override {
    return inner_->get_manifest_bytes(hash);
  }
  std::expected<std::uint64_t, ManifestStoreError> get_manifest_len(
      std::string_view hash) override {
    return inner_->get_manifest_len(hash);
  }
  std::expected<std::string, ManifestStoreError> get_manifest_range(std::string_view hash,
                                                                    std::uint64_t offset,
                                                                    std::size_t len) override {
    return inner_->get_manifest_range(hash, offset, len);
  }
  std::expected<std::optional<std::string>, ManifestStoreError> get_current_snapshot(
      std::string_view key) override {
    // Reads made through the fixture's pointer() land in the same counter, so a test comparing
    // exact numbers must not call it before the comparison.
    ++pointer_reads;
    return inner_->get_current_snapshot(key);
  }
  std::expected<void, ManifestStoreError> set_current_snapshot(std::string_view key,
                                                               std::string_view hash) override {
    return inner_->set_current_snapshot(key, hash);
  }

  int lock_calls = 0;
  int pointer_reads = 0;

 private:
  std::unique_ptr<ManifestStore> inner_;
};

// Time moves only when the wait loop sleeps; `on_sleep` runs after each sleep with its number.
class FakeClock final : public WaitClock {
 public:
  // Starts at the clock's epoch. The tests look at elapsed time, so the starting value does not
  // matter.
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    // Time moves before the callback runs, so a pointer published in on_sleep is first seen by a
    // poll at the new time.
    now_ += d;
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }

  // Not reset by the clock. A test that resolves several times sets it back to zero before each
  // run.
  int sleeps = 0;
  std::function<void(int)> on_sleep;

 private:
  std::chrono::steady_clock::time_point now_{};
};

// The manifest a fake indexer builds for `base`: `n` samples named after it.
std::string manifest_for(std::string_view base, int n = 2) {
  std::vector<core::ManifestRecord> records;
  for (int i = 0; i < n; ++i) {
    // Byte offset, byte length and decode hint stay absent, so each record has just an id and a
    // location such as "data/set/0".
    records.push_back({static_cast<std::uint64_t>(i), std::string(base) + "/" + std::to_string(i),
                       std::nullopt, std::nullopt, std::nullopt});
  }
  // The bytes depend on `base` and `n` alone, so a test can call this again to work out the hash a
  // resolution must return.
  return canonicalize_manifest_bytes(records);
}

// The "file" indexer: builds manifest_for(base), or fails with `fail_with`.
class FakeIndexer final : public SourceResolver {
 public:
  std::string_view scheme() const override { return "file"; }
  std::expected<IndexedManifest, SnapshotError> index_manifest(std::string_view base,
                                                               bool recursive,
                                                               bool materialize) const override {
    ++calls;
    last_base = std::string(base);
    last_recursive = recursive;
    // Runs before the result is chosen, so a callback sees the state during indexing, and does so
    // even when fail_with is set.
    if (on_index) on_index();
    if (fail_with) return std::unexpected(*fail_with);
    auto out = indexed_manifest_from_bytes({}, manifest_for(base), materialize);
    // Replaces the hash after a valid manifest was built, so indexing succeeds and the failure
    // comes from the store, which gets a hash it rejects.
    if (out && hash_override) out->manifest_hash = *hash_override;
    // The path has to be noted here, because the resolver deletes the spooled file after storing
    // it and returns no path.
    if (out && out->temp_path) last_temp_path = *out->temp_path;
    return out;
  }

  // Mutable because index_manifest is const, while the tests need a record of its calls and
  // arguments.
  mutable int calls = 0;
  mutable std::string last_base;
  mutable bool last_recursive = false;
  mutable std::string last_temp_path;
  std::function<void()> on_index;
  std::optional<SnapshotError> fail_with;
  std::optional<std::string> hash_override;
};

std::string write_file(const std::string& path, std::string_view content) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is handed to a reader. An existing file is truncated.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string read_text(const std::string& path) {
  auto bytes = core::read_file(core::FileOps::posix(), path);
  // A read error becomes text in angle brackets, so a failed comparison shows the cause instead of
  // an empty string.
  return bytes ? *bytes : "<" + bytes.error().to_string() + ">";
}

class SnapshotResolverTest : public ::testing::Test {
 protected:
  // The body runs after the default member initializers, so indexer_ already exists when it is
  // registered. The test and the registry share it, which lets a test set its callbacks and read
  // its counters after the resolver is built.
  SnapshotResolverTest() {
    auto fs = manifest_store::open_from_root(dir_.sub("store"));
    store_ = std::make_shared<CountingStore>(std::move(*fs));
    auto registry = std::make_shared<SourceResolverRegistry>();
    registry->register_resolver(indexer_);
    registry_ = registry;
  }

  // The resolver keeps a reference to clock_, so it must not outlive the fixture. The default
  // configuration materializes, waits 30 s and polls every 100 ms.
  SnapshotResolver resolver(SnapshotResolverConfig config = {}) {
    return SnapshotResolver(store_, std::move(config), registry_, clock_);
  }

  // Stores `bytes` and points `base` at them; returns their hash.
  std::string publish(std::string_view base, const std::string& bytes) {
    // The manifest is stored before the pointer names it, so a resolution that finds the pointer
    // can also read the bytes. Swapping the two steps would leave a moment in which the pointer
    // names a missing manifest.
    const std::string hash = manifest_store::sha256_hex(bytes);
    EXPECT_TRUE(store_->put_manifest_bytes(hash, bytes));
    EXPECT_TRUE(store_->set_current_snapshot(intent_key_for_base(base), hash));
    return hash;
  }

  std::optional<std::string> pointer(std::string_view base) {
    auto current = store_->get_current_snapshot(intent_key_for_base(base));
    // A store error becomes "<error>", which keeps it apart from an empty optional, the result for
    // a base with no pointer.
    return current ? *current : std::optional<std::string>("<error>");
  }

  bool lock_is_free(std::string_view base) {
    // Probes by taking the lock: a null guard inside a successful result means somebody else holds
    // it. A guard won here is dropped on return, so the probe leaves the lock free, though it adds
    // one to lock_calls.
    auto guard = store_->try_acquire_index_lock(intent_key_for_base(base), 60s, std::nullopt);
    return guard && *guard != nullptr;
  }

  std::vector<std::string> proof_lines() const { return log_.matching("qz4_proof"); }

  // Declared first and so destroyed last, which keeps the directory in place until the store and
  // the indexer are gone.
  core::TempDirForTesting dir_;
  std::shared_ptr<CountingStore> store_;
  std::shared_ptr<FakeIndexer> indexer_ = std::make_shared<FakeIndexer>();
  std::shared_ptr<const SourceResolverRegistry> registry_;
  FakeClock clock_;
  observe::CapturedLog log_;
};

TEST_F(SnapshotResolverTest, PlainLinkWithPointerTakesItWithoutIndexing) {
  const std::string bytes = manifest_for("stored");
  const std::string hash = publish("data/set", bytes);
  // The key comes from the base without blanks, while the link below has a space on both sides.
  // Equal keys show that trimming happens before the key is computed.
  const std::string key = intent_key_for_base("data/set");
  // Even a configured development manifest is not read when a pointer exists.
  auto got = resolver({.dev_manifest_path = dir_.sub("missing.tsv")}).resolve(" data/set ", "n1");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->manifest_hash, hash);
  EXPECT_EQ(got->manifest_bytes, bytes);
  EXPECT_EQ(got->intent_key, key);
  EXPECT_TRUE(got->materialized);
  EXPECT_EQ(indexer_->calls, 0);
  // An existing pointer ends a plain resolution before the election, so the lock is not even
  // tried.
  EXPECT_EQ(store_->lock_calls, 0);
  EXPECT_EQ(proof_lines(),
            std::vector<std::string>{" INFO qz4_proof: resolved current snapshot "
                                     "event=snapshot_resolved mode=plain intent_key=" +
                                     key + " manifest_hash=" + hash});
}

TEST_F(SnapshotResolverTest, PlainLinkWithoutMaterializeDoesNotReadTheManifest) {
  const std::string key = intent_key_for_base("data/set");
  // The pointer names a manifest that the store does not hold. The store accepts this, which makes
  // it possible to tell whether a resolution reads the manifest.
  ASSERT_TRUE(store_->set_current_snapshot(key, "never-stored"));
  auto got = resolver({.materialize = false}).resolve("data/set", std::nullopt);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->manifest_hash, "never-stored");
  EXPECT_EQ(got->manifest_bytes, "");
  EXPECT_FALSE(got->materialized);

  // The same pointer with materialize on has to fetch the bytes, and the missing manifest then
  // surfaces as a store error.
  auto strict = resolver().resolve("data/set", std::nullopt);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().to_string(), "manifest store error: manifest not found: never-stored");
}

TEST_F(SnapshotResolverTest, FirstResolutionIndexesStoresAndPublishes) {
  const std::string key = intent_key_for_base("data/set");
  std::string lock_text;
  // The lock file is read from inside the indexer because the lock is held at that point and
  // released before resolve returns.
  indexer_->on_index = [&] { lock_text = read_text(dir_.sub("store/locks/" + key + ".lock")); };

  auto got = resolver({.recursive = false}).resolve("data/set", "coordinator");
  ASSERT_TRUE(got) << got.error().to_string();

  const std::string bytes = manifest_for("data/set");
  const std::string hash = manifest_store::sha256_hex(bytes);
  EXPECT_EQ(got->manifest_hash, hash);
  EXPECT_EQ(got->manifest_bytes, bytes);
  EXPECT_EQ(got->intent_key, key);
  EXPECT_EQ(indexer_->calls, 1);
  EXPECT_EQ(indexer_->last_base, "data/set");
  EXPECT_FALSE(indexer_->last_recursive);
  // The newlines on both sides make this match a whole line, so a longer node id that merely
  // contains "coordinator" would fail.
  EXPECT_NE(lock_text.find("\nnode_id=coordinator\n"), std::string::npos) << lock_text;
  EXPECT_EQ(store_->get_manifest_bytes(hash).value_or(""), bytes);
  EXPECT_EQ(pointer("data/set"), hash);
  EXPECT_TRUE(lock_is_free("data/set"));
  EXPECT_EQ(
      proof_lines(),
      (std::vector<std::string>{
          " INFO qz4_proof: elected indexer event=snapshot_indexer_elected intent_key=" + key,
          " INFO qz4_proof: created snapshot event=snapshot_resolved mode=create "
          "intent_key=" +
              key + " manifest_hash=" + hash + " manifest_bytes=" + std::to_string(bytes.size())}));

  // The next plain resolution reuses the pointer.
  auto again = resolver().resolve("data/set/", std::nullopt);
  // The trailing slash in this link does not make a second base: it leads to the same intent key,
  // so the pointer is found and the indexer's count stays at one.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->manifest_hash, hash);
  EXPECT_EQ(indexer_->calls, 1);
}

TEST_F(SnapshotResolverTest, RefreshIndexesAgainAndReplacesThePointer) {
  publish("data/set", manifest_for("older"));
  const std::string key = intent_key_for_base("data/set");
  auto got = resolver().resolve("data/set@refresh", std::nullopt);
  ASSERT_TRUE(got) << got.error().to_string();
  const std::string hash = manifest_store::sha256_hex(manifest_for("data/set"));
  EXPECT_EQ(got->manifest_hash, hash);
  EXPECT_EQ(indexer_->calls, 1);
  EXPECT_EQ(pointer("data/set"), hash);
  const auto lines = proof_lines();
  // A refresh logs its request ahead of the election and creation lines, and it takes part in the
  // election although a pointer already exists.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      " INFO qz4_proof: refresh requested event=snapshot_refresh_requested intent_key=" + key);
  EXPECT_EQ(lines[1],
            " INFO qz4_proof: elected indexer event=snapshot_indexer_elected intent_key=" + key);
  // rfind with position 0 tests for a prefix. The byte count that ends the line is left out of the
  // comparison.
  EXPECT_EQ(lines[2].rfind(" INFO qz4_proof: created snapshot event=snapshot_resolved "
                           "mode=refresh intent_key=" +
                               key + " manifest_hash=" + hash + " manifest_bytes=",
                           0),
            0u)
      << lines[2];
}

TEST_F(SnapshotResolverTest, SpooledManifestIsStoredFromItsFileAndTheFileRemoved) {
  auto got = resolver({.materialize = false}).resolve("data/set", std::nullopt);
  ASSERT_TRUE(got) << got.error().to_string();
  const std::string bytes = manifest_for("data/set");
  EXPECT_EQ(got->manifest_hash, manifest_store::sha256_hex(bytes));
  EXPECT_EQ(got->manifest_bytes, "");
  EXPECT_FALSE(got->materialized);
  EXPECT_EQ(store_->get_manifest_bytes(got->manifest_hash).value_or(""), bytes);
  // Checked first because exists() is false for an empty path, so the next check would pass even
  // if nothing had been spooled.
  ASSERT_FALSE(indexer_->last_temp_path.empty());
  EXPECT_FALSE(std::filesystem::exists(indexer_->last_temp_path));
}

TEST_F(SnapshotResolverTest, PinnedLinks) {
  const std::string bytes = manifest_for("pinned");
  const std::string stored = manifest_store::sha256_hex(bytes);
  ASSERT_TRUE(store_->put_manifest_bytes(stored, bytes));
  struct Case {
    std::string hash;
    bool materialize;
    std::string want_error;  // empty: resolves
    std::string want_bytes;
  };
  // Just the first hash is in the store. "not-stored" still resolves without materialize because
  // the store is not asked, and fails with it. ".." fails on its form, before any question of
  // whether it exists.
  const Case cases[] = {
      {stored, true, "", bytes},
      {stored, false, "", ""},
      {"not-stored", false, "", ""},
      {"not-stored", true, "manifest store error: manifest not found: not-stored", ""},
      {"..", true, "manifest store error: invalid manifest_hash", ""},
  };
  for (const auto& c : cases) {
    log_.clear();
    // The link carries both suffixes: the final "@sha256:" decides, and "@refresh" in front of it
    // triggers no indexing. The blank at each end is trimmed off, so the hash comes back exactly
    // as given.
    auto got = resolver({.materialize = c.materialize})
                   .resolve(" any/base@refresh@sha256:" + c.hash + " ", std::nullopt);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.hash;
      EXPECT_EQ(got.error().to_string(), c.want_error);
      EXPECT_TRUE(proof_lines().empty());
      continue;
    }
    ASSERT_TRUE(got) << c.hash << ": " << got.error().to_string();
    EXPECT_EQ(got->manifest_hash, c.hash);
    EXPECT_EQ(got->manifest_bytes, c.want_bytes);
    EXPECT_EQ(got->intent_key, std::nullopt);
    EXPECT_EQ(got->materialized, c.materialize);
    EXPECT_EQ(proof_lines(),
              std::vector<std::string>{" INFO qz4_proof: resolved pinned snapshot "
                                       "event=snapshot_resolved mode=pinned manifest_hash=" +
                                       c.hash});
  }
  EXPECT_EQ(indexer_->calls, 0);
  EXPECT_EQ(store_->lock_calls, 0);
  // Both counters cover all the cases together, so no pinned link, failing or not, has read a
  // pointer or tried a lock.
  EXPECT_EQ(store_->pointer_reads, 0);
}

TEST_F(SnapshotResolverTest, UnparsableLinks) {
  // The first link is empty once trimmed. The second has the pin marker but no hash after it, and
  // it is rejected instead of being treated as a plain base.
  const std::pair<std::string, std::string> cases[] = {
      {" \t ", "dataset link parse error: empty dataset link"},
      {"data@sha256: ",
       "dataset link parse error: invalid pinned link; expected '@sha256:<hash>' suffix"},
  };
  for (const auto& [link, want] : cases) {
    auto got = resolver().resolve(link, std::nullopt);
    ASSERT_FALSE(got) << link;
    EXPECT_EQ(got.error().kind(), SnapshotError::Kind::kLink);
    EXPECT_EQ(got.error().to_string(), want);
  }
}

TEST_F(SnapshotResolverTest, WaiterReturnsThePointerOnceItAppears) {
  const std::string key = intent_key_for_base("data/set");
  // The test holds the lock under another node id, so the resolver loses the election. `held` must
  // stay alive until the end of the test, or the resolver would win and index.
  auto held = store_->try_acquire_index_lock(key, 60s, "other");
  ASSERT_TRUE(held && *held);
  const std::string bytes = manifest_for("by-the-other");
  std::string hash;
  // The reads at 0 ms and 100 ms find nothing. The second sleep moves the clock to 200 ms and
  // publishes, so the next read succeeds, giving two sleeps and waited_ms=200.
  clock_.on_sleep = [&](int n) {
    if (n == 2) hash = publish("data/set", bytes);
  };

  auto got = resolver().resolve("data/set", std::nullopt);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->manifest_hash, hash);
  EXPECT_EQ(got->manifest_bytes, bytes);
  EXPECT_EQ(got->intent_key, key);
  EXPECT_EQ(indexer_->calls, 0);
  EXPECT_EQ(clock_.sleeps, 2);
  EXPECT_EQ(proof_lines(),
            (std::vector<std::string>{
                " INFO qz4_proof: waiting for indexer event=snapshot_index_wait intent_key=" + key +
                    " wait_timeout_ms=30000",
                " INFO qz4_proof: observed snapshot event=snapshot_resolved mode=wait intent_key=" +
                    key + " manifest_hash=" + hash + " waited_ms=200"}));
}

// A refresh that loses the election accepts whatever pointer is there, even one set before the
// refresh was requested. The first read precedes any sleep, hence zero sleeps.
TEST_F(SnapshotResolverTest, RefreshWaiterTakesTheOlderPointerAtOnce) {
  const std::string older = publish("data/set", manifest_for("older"));
  auto held = store_->try_acquire_index_lock(intent_key_for_base("data/set"), 60s, "other");
  ASSERT_TRUE(held && *held);
  auto got = resolver().resolve("data/set@refresh", std::nullopt);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->manifest_hash, older);
  EXPECT_EQ(clock_.sleeps, 0);
  EXPECT_EQ(indexer_->calls, 0);
}

TEST_F(SnapshotResolverTest, WaitTimesOut) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::chrono::nanoseconds poll;
    std::string want;
    int sleeps;  // = pointer reads
    std::string waited_ms;
  };
  // The loop checks the deadline, reads, then sleeps. With 250 ms and 100 ms it reads at 0, 100
  // and 200, sleeps to 300 and stops, so it has waited 300 ms, longer than the limit. With 10 s
  // polls it reads at 0, 10 and 20 s and stops at exactly 30 s without another read. A zero
  // timeout gives no read and no sleep.
  const Case cases[] = {
      {250ms, 100ms, "snapshot wait timed out after 250ms", 3, "300"},
      {0ns, 100ms, "snapshot wait timed out after 0ns", 0, "0"},
      {30000ms, 10000ms, "snapshot wait timed out after 30s", 3, "30000"},
      {1500ms, 1000ms, "snapshot wait timed out after 1.5s", 2, "2000"},
  };
  const std::string key = intent_key_for_base("data/set");
  auto held = store_->try_acquire_index_lock(key, 60s, "other");
  ASSERT_TRUE(held && *held);
  for (const auto& c : cases) {
    log_.clear();
    // The clock itself is not set back, so each case starts at a later time. This works because
    // the wait is measured from its own start.
    clock_.sleeps = 0;
    store_->pointer_reads = 0;
    auto got = resolver({.wait_timeout = c.timeout, .poll_interval = c.poll})
                   .resolve("data/set", std::nullopt);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().kind(), SnapshotError::Kind::kWaitTimeout);
    // The message names the configured timeout, not the time waited, in the largest fitting unit:
    // 1500 ms appears as 1.5s.
    EXPECT_EQ(got.error().to_string(), c.want);
    EXPECT_EQ(clock_.sleeps, c.sleeps) << c.want;
    // One read before the election, then one per poll.
    EXPECT_EQ(store_->pointer_reads, 1 + c.sleeps) << c.want;
    EXPECT_EQ(proof_lines(),
              (std::vector<std::string>{
                  " INFO qz4_proof: waiting for indexer event=snapshot_index_wait intent_key=" +
                      key + " wait_timeout_ms=" +
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::milliseconds>(c.timeout).count()),
                  " WARN qz4_proof: timed out waiting for snapshot "
                  "event=snapshot_index_wait_timeout intent_key=" +
                      key + " waited_ms=" + c.waited_ms}));
  }
  EXPECT_EQ(indexer_->calls, 0);
}

TEST_F(SnapshotResolverTest, IndexingFailureReleasesTheLockAndKeepsThePointer) {
  const std::string older = publish("data/set", manifest_for("older"));
  // Indexing fails after the lock is won and before anything is stored, so the older pointer must
  // survive and the lock must be free for the next attempt.
  indexer_->fail_with = SnapshotError::index_io("boom");
  auto got = resolver().resolve("data/set@refresh", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "indexing IO error: boom");
  EXPECT_EQ(pointer("data/set"), older);
  EXPECT_TRUE(lock_is_free("data/set"));
  EXPECT_EQ(log_.matching("created snapshot").size(), 0u);
}

TEST_F(SnapshotResolverTest, StoreFailureReleasesTheLockAndKeepsThePointer) {
  // The manifest is built, but the store refuses this hash. The pointer is set after a successful
  // store, so the base is left without one.
  indexer_->hash_override = "bad/hash";
  auto got = resolver().resolve("data/set", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), SnapshotError::Kind::kStore);
  EXPECT_EQ(got.error().to_string(), "manifest store error: invalid manifest_hash");
  EXPECT_EQ(pointer("data/set"), std::nullopt);
  EXPECT_TRUE(lock_is_free("data/set"));
}

TEST_F(SnapshotResolverTest, DevManifestReplacesTheIndexer) {
  // The rows are out of order on purpose. The base uses a scheme for which no resolver is
  // registered here, so success shows that the registry is not consulted.
  const std::string path = write_file(dir_.sub("dev.tsv"), "1\tb\n0\ta\n");
  auto got = resolver({.dev_manifest_path = path}).resolve("gs://anything", std::nullopt);
  ASSERT_TRUE(got) << got.error().to_string();
  // Every row has five columns, so a row without byte range and hint ends in three tabs.
  const std::string want = "schema_version=0\n0\ta\t\t\t\n1\tb\t\t\t\n";
  EXPECT_EQ(got->manifest_bytes, want);
  EXPECT_EQ(got->manifest_hash, manifest_store::sha256_hex(want));
  EXPECT_EQ(pointer("gs://anything"), got->manifest_hash);
  EXPECT_EQ(indexer_->calls, 0);

  // The development file is read while the index lock is held, so a missing file must release the
  // lock as an indexer failure does.
  auto missing = resolver({.dev_manifest_path = dir_.sub("missing.tsv")})
                     .resolve("other@refresh", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "dev manifest read error: No such file or directory (os error 2)");
  EXPECT_TRUE(lock_is_free("other"));
}

TEST(DevManifest, Rows) {
  struct Case {
    std::string content;
    // The test compares one string either way, so a case that fails where it should succeed prints
    // the error next to the expected bytes.
    std::string want;  // the canonical bytes, or the error's display text
  };
  // Among the accepted rows, "+0" and "00" both parse to 0, the line and the location are trimmed
  // (a carriage return included), and a sixth column is ignored. A byte that is not UTF-8 becomes
  // U+FFFD.
  const Case cases[] = {
      {"", "schema_version=0\n"},
      {"1\tb\n0\ta\n", "schema_version=0\n0\ta\t\t\t\n1\tb\t\t\t\n"},
      {"+0\t a \t\t\t\r\n", "schema_version=0\n0\ta\t\t\t\n"},
      {"\t0\ta\t\n", "schema_version=0\n0\ta\t\t\t\n"},
      {"00\ta\t1\t2\thint\textra\n", "schema_version=0\n0\ta\t1\t2\thint\n"},
      {"0\ta\t0\t7", "schema_version=0\n0\ta\t0\t7\t\n"},
      {"  # comment\n\n0\ta\n", "schema_version=0\n0\ta\t\t\t\n"},
      {"0\ta\xff\n", "schema_version=0\n0\ta\xef\xbf\xbd\t\t\t\n"},
      {"0\ta\n2\tb\n", "dev manifest invariant violated: expected sample_id 1 but found 2"},
      {"1\tx\n1\ty\n0\tz\n", "dev manifest invariant violated: expected sample_id 2 but found 1"},
      {"# c\n\n0\n",
       "dev manifest parse error: line 3: expected at least 2 columns "
       "(sample_id<TAB>location)"},
      {"x\ta\n", "dev manifest parse error: line 1: bad sample_id"},
      {"-1\ta\n", "dev manifest parse error: line 1: bad sample_id"},
      {"18446744073709551616\ta\n", "dev manifest parse error: line 1: bad sample_id"},
      {"x\ta\t5\n", "dev manifest parse error: line 1: bad sample_id"},
      {"0\ta\t5\n",
       "dev manifest parse error: line 1: byte_offset and byte_length must be set "
       "together"},
      {"0\ta\t\t10\n", "dev manifest parse error: line 1: bad byte_offset"},
      // Trailing tabs go with the line's trimming, leaving three columns.
      {"0\ta\t5\t\n\n",
       "dev manifest parse error: line 1: byte_offset and byte_length must be "
       "set together"},
      {"0\ta\t5\tx \ty\n", "dev manifest parse error: line 1: bad byte_length"},
      {"0\ta\t5\t0\n",
       "dev manifest invariant violated: line 1: byte_length must be > 0 when "
       "byte range is specified"},
      {"0\t \t\t\n",
       "dev manifest parse error: line 1: expected at least 2 columns "
       "(sample_id<TAB>location)"},
      {"0\t \t1\t2\n", "dev manifest invariant violated: line 1: location must be non-empty"},
  };
  core::TempDirForTesting dir;
  // For the failing rows, line numbers count comments and blank lines. Ids 1, 1, 0 sort to 0, 1,
  // 1, so position 2 finds a 1. 18446744073709551616 is one more than an unsigned 64-bit id can
  // hold. The id is checked before the byte range, so "x" with a lone offset reports the id. A
  // blank location is cut off with the line's trailing blanks unless later columns follow it,
  // which explains the two different errors for it.
  for (const auto& c : cases) {
    const std::string path = write_file(dir.sub("dev.tsv"), c.content);
    auto got = index_dev_manifest(path, /*materialize=*/true);
    EXPECT_EQ(got ? got->bytes : got.error().to_string(), c.want) << c.content;
  }
}

TEST(DevManifest, SpoolsWithoutMaterialize) {
  core::TempDirForTesting dir;
  auto got = index_dev_manifest(write_file(dir.sub("dev.tsv"), "0\ta\n"), false);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->temp_path);
  EXPECT_EQ(got->bytes, "");
  EXPECT_EQ(read_text(*got->temp_path), "schema_version=0\n0\ta\t\t\t\n");
  // The header line takes 17 bytes with its newline and the row takes 7: two characters, four tabs
  // and a newline.
  EXPECT_EQ(got->byte_len, 24u);
  // The spooled file belongs to the caller of index_dev_manifest. No resolver is involved here to
  // store and delete it, so the test removes it.
  std::filesystem::remove(*got->temp_path);
}

TEST(SnapshotEnvBool, Words) {
  // "E" is wrapped in a no-break space and an ideographic space, so trimming covers Unicode blanks
  // and not just ASCII ones. "J" starts with an accepted word but is not valid UTF-8, and "y" is
  // not among the accepted words.
  const std::map<std::string, std::string> env = {
      {"A", " TRUE "},         {"B", "On"},       {"C", "1"},   {"D", "yes"},
      {"E", "\u00a0on\u3000"}, {"F", "2"},        {"G", "y"},   {"H", ""},
      {"I", "\xff"},           {"J", "true\xff"}, {"K", "off"}, {"L", "1 1"}};
  const EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    // A name missing from the map yields an empty optional, which stands for an unset variable, as
    // "UNSET" does below.
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  for (const char* yes : {"A", "B", "C", "D", "E"}) EXPECT_TRUE(snapshot_env_bool(yes, lookup));
  for (const char* no : {"F", "G", "H", "I", "J", "K", "L", "UNSET"}) {
    EXPECT_FALSE(snapshot_env_bool(no, lookup)) << no;
  }
}

TEST(SnapshotEnvBool, ReadsTheProcessEnvironment) {
  ::setenv("QZ4_TEST_SNAPSHOT_FLAG", " Yes ", 1);
  // Without a lookup argument the flag is read from the process environment, so the variable has
  // to be really set, and it is removed again afterwards.
  EXPECT_TRUE(snapshot_env_bool("QZ4_TEST_SNAPSHOT_FLAG"));
  ::unsetenv("QZ4_TEST_SNAPSHOT_FLAG");
  EXPECT_FALSE(snapshot_env_bool("QZ4_TEST_SNAPSHOT_FLAG"));
}

TEST(DurationFromMillis, Saturates) {
  EXPECT_EQ(duration_from_millis(250), 250ms);
  EXPECT_EQ(duration_from_millis(0), 0ns);
  // One millisecond is 1,000,000 ns, so this value multiplied out would not fit a signed 64-bit
  // count. The result stops at the largest duration instead of wrapping to a negative one.
  EXPECT_EQ(duration_from_millis(UINT64_MAX), std::chrono::nanoseconds::max());
}

// Two processes resolve one unindexed base at the same moment with a slow indexer: one wins the
// lock and indexes, the other waits for its pointer; both end with the same hash.
TEST(SnapshotResolverProcesses, OneIndexerPerBase) {
  core::TempDirForTesting dir;
  const std::string calls_path = dir.sub("index-calls");
  // The body runs in separate processes, so results come back as exit codes and files. Code 10
  // means that the store did not open and 11 that the resolution failed.
  const auto codes = manifest_store::run_in_processes(2, [&](int i) {
    auto fs = manifest_store::open_from_root(dir.sub("store"));
    if (!fs) return 10;
    auto indexer = std::make_shared<FakeIndexer>();
    indexer->on_index = [&] {
      // O_APPEND makes each indexing run add a byte instead of overwriting the last one, so two
      // runs would leave "xx".
      const int fd = ::open(calls_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      if (fd >= 0) {
        (void)::write(fd, "x", 1);
        ::close(fd);
      }
      // Keeps the lock held with no pointer set for half a second, so that the other process
      // arrives in that window and has to wait. Should it arrive later, it finds the pointer and
      // the outcome is the same.
      std::this_thread::sleep_for(500ms);
    };
    auto registry = std::make_shared<SourceResolverRegistry>();
    registry->register_resolver(indexer);
    // No clock is passed, so the wait runs in real time. The 20 s limit leaves ample room for the
    // 500 ms indexer, and the default 60 s stale age keeps the loser from taking over the lock
    // meanwhile.
    SnapshotResolver resolver(std::shared_ptr<ManifestStore>(std::move(*fs)),
                              {.wait_timeout = 20s, .poll_interval = 10ms}, registry);
    auto got = resolver.resolve("shared/base", "node-" + std::to_string(i));
    if (!got) return 11;
    // Each process writes to a file of its own, so the parent can compare both hashes without the
    // two writers colliding.
    write_file(dir.sub("hash-" + std::to_string(i)), got->manifest_hash);
    return 0;
  });
  ASSERT_EQ(codes, (std::vector<int>{0, 0}));
  // A single byte proves that one process indexed. The hash checks below show that the other one
  // returned the same snapshot.
  EXPECT_EQ(read_text(calls_path), "x");
  const std::string want = manifest_store::sha256_hex(manifest_for("shared/base"));
  EXPECT_EQ(read_text(dir.sub("hash-0")), want);
  EXPECT_EQ(read_text(dir.sub("hash-1")), want);
}

}  // namespace
}  // namespace qz4::dataset
