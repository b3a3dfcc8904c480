// The state file: its save, its clean-up of interrupted saves, and its load.
#include "durable/state_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/fault_file_ops.h"
#include "core/files_for_testing.h"
#include "core/temp_dir_for_testing.h"
#include "durable/snapshot_document.h"

namespace qz4::coordinator {
namespace {

using core::file_text;
using core::put_file;
using ::testing::ElementsAre;

void make_old(const std::string& path) {
  const timeval old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(utimes(path.c_str(), old), 0);
}

// A start-up removes a temporary file only when no save can still be writing it. The process id
// in its name decides nothing: in containers every coordinator is process 1, and on a shared
// file system ids of different hosts coincide.
TEST(StateStoreTest, StartUpRemovesOnlyTemporariesNoSaveCanStillWrite) {
  const std::string own = std::to_string(getpid());
  struct Case {
    std::string name;
    std::string file;  // its name beside "h.json"
    bool empty = false;
    bool old = false;            // unchanged for more than a minute
    bool held = false;           // another open file description holds its lock
    bool locks_refused = false;  // the file system refuses flock
    bool removed = false;
  };
  const Case cases[] = {
      {.name = "own pid, locked", .file = "h.json." + own + ".1.tmp", .held = true},
      {.name = "own pid, unlocked", .file = "h.json." + own + ".2.tmp", .removed = true},
      // A save creates its file before it locks it.
      {.name = "own pid, empty, young", .file = "h.json." + own + ".3.tmp", .empty = true},
      {.name = "own pid, empty, old",
       .file = "h.json." + own + ".4.tmp",
       .empty = true,
       .old = true,
       .removed = true},
      {.name = "another pid, locked", .file = "h.json.1.5.tmp", .old = true, .held = true},
      {.name = "another pid, unlocked", .file = "h.json.1.6.tmp", .removed = true},
      {.name = "locks refused, young", .file = "h.json.1.7.tmp", .locks_refused = true},
      {.name = "locks refused, old",
       .file = "h.json.1.8.tmp",
       .old = true,
       .locks_refused = true,
       .removed = true},
      {.name = "another snapshot's", .file = "other.json.1.9.tmp", .old = true},
      {.name = "not a save's name", .file = "h.json.x.10.tmp", .old = true},
      {.name = "the snapshot itself", .file = "h.json", .old = true},
      // The lock file a coordinator holds for its life beside the snapshot, which must never go.
      {.name = "the job's lock file", .file = "h.json.lock", .empty = true, .old = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::TempDirForTesting dir;
    const std::string path = dir.sub(c.file);
    put_file(path, c.empty ? "" : "x");
    if (c.old) make_old(path);
    const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (c.held) {
      ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    }
    core::FaultFileOps ops;
    if (c.locks_refused) ops.fail(core::FaultFileOps::Op::kFlock, ENOLCK);
    FileCoordinatorStore store(dir.sub("h.json"), ops);
    EXPECT_EQ(store.remove_dead_temporaries(), c.removed ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(path), !c.removed);
    ::close(holder);
  }
}

// A save locks its temporary file before it writes a byte and keeps the lock until the file is
// renamed, so a start-up never takes a live save's file for a dead one.
TEST(StateStoreTest, ASaveHoldsTheLockOfItsTemporaryFile) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("h.json");
  std::vector<bool> locked_at_fence;
  FileCoordinatorStore store(
      path, core::FileOps::posix(),
      [&](std::uint64_t, std::uint64_t) -> std::expected<core::Hold, std::string> {
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
          if (!e.path().string().ends_with(".tmp")) continue;
          const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
          locked_at_fence.push_back(::flock(fd, LOCK_EX | LOCK_NB) != 0);
          ::close(fd);
        }
        return core::Hold();
      });
  ASSERT_TRUE(store.save("{}"));
  EXPECT_THAT(locked_at_fence, ElementsAre(true));
  EXPECT_EQ(file_text(path), "{}");
}

// The directory is synced after the rename, so that a power failure cannot bring the previous
// snapshot back; a failed directory sync fails the save.
TEST(StateStoreTest, SaveSyncsTheDirectoryAfterTheRename) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("state/h.json");
  core::FaultFileOps ops;
  FileCoordinatorStore store(path, ops);
  ASSERT_TRUE(store.save("{\"a\":1}"));
  EXPECT_EQ(ops.calls(core::FaultFileOps::Op::kFsync), 2);  // the file, then its directory
  // The second sync of the next save is the directory's.
  ops.fail(core::FaultFileOps::Op::kFsync, EIO, dir.sub("state"), 2, 1);
  const auto r = store.save("{\"a\":2}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            (SaveError{SaveError::Kind::kDisk, core::IoError::from_errno(EIO).to_string()}));
}

// A start-up of another coordinator with the same process id (process 1 in two containers) that
// runs while a save is written leaves the save's file alone.
TEST(StateStoreTest, StartUpDuringASaveLeavesItsFile) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("h.json");
  FileCoordinatorStore starting(path);
  std::size_t removed_meanwhile = 99;
  FileCoordinatorStore store(
      path, core::FileOps::posix(),
      [&](std::uint64_t, std::uint64_t) -> std::expected<core::Hold, std::string> {
        removed_meanwhile = starting.remove_dead_temporaries();
        return core::Hold();
      });
  ASSERT_TRUE(store.save("{\"a\":1}"));
  EXPECT_EQ(removed_meanwhile, 0u);
  EXPECT_EQ(file_text(path), "{\"a\":1}");
}

// A save whose new temporary file someone else keeps locked fails rather than go on unlocked,
// where a start-up would take its written file for a dead one; where the file system refuses
// locks it goes on.
TEST(StateStoreTest, SaveThatCannotLockItsTemporaryFile) {
  struct Case {
    int err;
    std::string expect;  // "ok" or the failure's text
  };
  const Case cases[] = {
      {EWOULDBLOCK, "failed to lock state store temporary file {tmp}: " +
                        core::IoError::from_errno(EWOULDBLOCK).to_string()},
      {EIO, "failed to lock state store temporary file {tmp}: " +
                core::IoError::from_errno(EIO).to_string()},
      {ENOLCK, "ok"},
      {EOPNOTSUPP, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    core::TempDirForTesting dir;
    const std::string path = dir.sub("h.json");
    put_file(path, "old");
    core::FaultFileOps ops;
    ops.fail(core::FaultFileOps::Op::kFlock, c.err, ".tmp");
    FileCoordinatorStore store(path, ops);
    const auto r = store.save("new");
    const std::vector<std::string> created = ops.paths(core::FaultFileOps::Op::kFlock);
    ASSERT_FALSE(created.empty());
    std::string expect = c.expect;
    if (const auto at = expect.find("{tmp}"); at != std::string::npos) {
      expect.replace(at, 5, created.front());
    }
    EXPECT_EQ(r ? "ok" : r.error().text, expect);
    EXPECT_EQ(file_text(path), r ? "new" : "old");
    EXPECT_THAT(core::names_in(dir.path()), ElementsAre("h.json"));  // no temporary file left
  }
}

// A document that reads but contradicts itself is refused as one that does not read: the same
// message, and the contradiction as its cause. The schema is tested first.
TEST(StateStoreTest, LoadRefusesADocumentThatContradictsItself) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("h.json");
  FileCoordinatorStore store(path);
  DurableCoordinatorSnapshot doc;
  doc.manifest_hash = "h";
  doc.available_ranges = {{0, 10, 0, 0}, {50, 5, 0, 0}};
  put_file(path, encode_durable_snapshot_json(doc));
  const auto refused = store.load(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid state store json " + path);
  EXPECT_THAT(refused.error().causes(),
              ElementsAre("available_ranges[1]: end_id 5 is not after start_id 50"));

  doc.schema_version = 2;
  put_file(path, encode_durable_snapshot_json(doc));
  const auto schema = store.load(0);
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().message(), "unsupported state store schema_version 2");

  doc.schema_version = 1;
  doc.available_ranges.pop_back();
  put_file(path, encode_durable_snapshot_json(doc));
  const auto loaded = store.load(0);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().report();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, doc);
}

}  // namespace
}  // namespace qz4::coordinator
