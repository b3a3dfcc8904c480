// The state file: its save, and its clean-up of interrupted saves.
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

namespace qz4::coordinator {
namespace {

using core::file_text;
using core::put_file;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

void make_old(const std::string& path) {
  const timeval old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(utimes(path.c_str(), old), 0);
}

TEST(StateStoreTest, StartUpRemovesOnlyTemporariesNoSaveCanStillWrite) {
  const std::string own = std::to_string(getpid());
  // No process has an id this large (the kernel's limit is 2^22).
  const std::string gone = "99999999";
  struct File {
    std::string name;
    std::string content = "x";
    bool old = false;
    bool held = false;  // a save holds its lock
    bool removed = false;
  };
  const std::vector<File> files = {
      {.name = "h.json." + own + ".1.tmp", .removed = true},  // this process's: no save runs yet
      {.name = "h.json." + gone + ".2.tmp", .old = true, .removed = true},
      // A dead process's save that nobody holds: gone at once, not only after a minute.
      {.name = "h.json." + gone + ".3.tmp", .removed = true},
      {.name = "h.json." + gone + ".4.tmp", .held = true},     // a save holds it (another host's)
      {.name = "h.json." + gone + ".5.tmp", .content = ""},    // created, not locked yet
      {.name = "h.json.1.6.tmp", .old = true},                 // a live process's (init)
      {.name = "other.json." + gone + ".7.tmp", .old = true},  // another snapshot's
      {.name = "h.json.x.8.tmp", .old = true},                 // not a temporary name of a save
      {.name = "h.json", .old = true},                         // the snapshot itself
  };
  // Where the file system refuses locks, a dead process's file goes only once it is a minute
  // old: a save on another host may still be writing it.
  for (const bool locks_refused : {false, true}) {
    SCOPED_TRACE(locks_refused ? "locks refused" : "locks work");
    core::TempDirForTesting dir;
    std::vector<int> holders;
    std::vector<std::string> kept;
    std::size_t removed = 0;
    for (const File& f : files) {
      put_file(dir.sub(f.name), f.content);
      if (f.old) make_old(dir.sub(f.name));
      if (f.held) {
        holders.push_back(::open(dir.sub(f.name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(holders.back(), LOCK_EX), 0);
      }
      const bool goes = f.removed && !(locks_refused && f.name.ends_with(".3.tmp"));
      if (goes) {
        ++removed;
      } else {
        kept.push_back(f.name);
      }
    }
    core::FaultFileOps ops;
    if (locks_refused) ops.fail(core::FaultFileOps::Op::kFlock, ENOLCK);
    FileCoordinatorStore store(dir.sub("h.json"), ops);
    EXPECT_EQ(store.remove_dead_temporaries(), removed);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(kept));
    for (const int fd : holders) ::close(fd);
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
      [&](std::uint64_t, std::uint64_t) -> std::expected<std::shared_ptr<void>, std::string> {
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
          if (!e.path().string().ends_with(".tmp")) continue;
          const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
          locked_at_fence.push_back(::flock(fd, LOCK_EX | LOCK_NB) != 0);
          ::close(fd);
        }
        return std::shared_ptr<void>();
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

}  // namespace
}  // namespace qz4::coordinator
