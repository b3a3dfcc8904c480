#include "core/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/fault_file_ops.h"
#include "core/temp_dir_for_testing.h"

namespace qz4::core {
namespace {

TEST(ParentDir, SplitsAtTheLastSlash) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt}, {"/", std::nullopt}, {"///", std::nullopt}, {"name", ""}, {"a/b", "a"},
      {"a//b", "a"},      {"/a", "/"},         {"/a/b/", "/a"},       {"./x", "."},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(parent_dir(path), want) << path;
  EXPECT_EQ(join_path("a", "b"), "a/b");
  EXPECT_EQ(join_path("a/", "b"), "a/b");
  EXPECT_EQ(join_path("", "b"), "b");
}

TEST(CreateDirAll, MakesEveryMissingAncestor) {
  TempDirForTesting dir;
  const std::string deep = dir.sub("a/b/c");
  ASSERT_TRUE(create_dir_all(FileOps::posix(), deep).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // Existing directories are fine; an existing file in the way is not.
  EXPECT_TRUE(create_dir_all(FileOps::posix(), deep).has_value());
  std::ofstream(dir.sub("file")) << "x";
  auto r = create_dir_all(FileOps::posix(), dir.sub("file"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), EEXIST);
  r = create_dir_all(FileOps::posix(), dir.sub("file/below"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ENOTDIR);
}

TEST(WriteAllAndReadFile, SurviveShortTransfersAndLargeFiles) {
  TempDirForTesting dir;
  FaultFileOps ops;
  ops.limit_writes(1000);
  std::string data(3 * (1 << 20) + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  const std::string path = dir.sub("big");
  {
    auto fd = ops.open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_TRUE(fd.has_value());
    ScopedFd file(ops, *fd);
    ASSERT_TRUE(write_all(ops, file.get(), data).has_value());
    ASSERT_TRUE(file.close().has_value());
  }
  EXPECT_GT(ops.calls(FaultFileOps::Op::kWrite), 3000);
  auto back = read_file(ops, path);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == data);
  auto missing = read_file(ops, dir.sub("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
}

// A shared lock excludes only exclusive ones; an exclusive lock excludes both. Locks of one
// process's two descriptors exclude each other as those of two processes do.
TEST(LockFileWithin, SharedLocksExcludeOnlyExclusiveOnes) {
  struct Case {
    LockKind first;
    LockKind second;
    FileLock::State want;
  };
  const Case cases[] = {
      {LockKind::kExclusive, LockKind::kExclusive, FileLock::State::kBusy},
      {LockKind::kExclusive, LockKind::kShared, FileLock::State::kBusy},
      {LockKind::kShared, LockKind::kExclusive, FileLock::State::kBusy},
      {LockKind::kShared, LockKind::kShared, FileLock::State::kHeld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.first) << static_cast<int>(c.second));
    TempDirForTesting dir;
    const std::string path = dir.sub("x.lock");
    auto first = lock_file_within(FileOps::posix(), path, std::chrono::milliseconds(0),
                                  /*create=*/true, c.first);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->state, FileLock::State::kHeld);
    FaultFileOps ops;
    auto second =
        lock_file_within(ops, path, std::chrono::milliseconds(20), /*create=*/false, c.second);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->state, c.want);
    // Opened for reading and writing, whichever the kind: a network file system locks shared
    // only through a descriptor open for reading, exclusively only through one open for writing.
    if (c.want == FileLock::State::kHeld) {
      EXPECT_EQ(::fcntl(second->fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);
    } else {
      EXPECT_EQ(second->fd.get(), -1);
    }
    // Once the first is gone, the second kind is had at once.
    first = FileLock();
    auto again = lock_file_within(ops, path, std::chrono::milliseconds(0), false, c.second);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->state, FileLock::State::kHeld);
  }
}

// A FIFO would hold an open for reading until a writer came, and every read through a descriptor
// open for reading and writing: neither may wait, through a symbolic link either.
TEST(OpenRegular, RefusesAFifoAtOnceAndLeavesARegularFileBlocking) {
  TempDirForTesting dir;
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0666), 0);
  std::filesystem::create_symlink(dir.sub("fifo"), dir.sub("link"));
  for (const char* name : {"fifo", "link"}) {
    // Opened for writing without a reader, a FIFO refuses a non-blocking open with ENXIO.
    for (int flags :
         {O_RDONLY, O_RDWR, O_RDWR | O_APPEND | O_CREAT, O_WRONLY, O_WRONLY | O_CREAT | O_TRUNC}) {
      auto fd = open_regular(FileOps::posix(), dir.sub(name), flags);
      ASSERT_FALSE(fd.has_value()) << name;
      EXPECT_EQ(fd.error().to_string(), "not a regular file: a FIFO");
    }
    auto read = read_regular_file(FileOps::posix(), dir.sub(name));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().to_string(), "not a regular file: a FIFO");
    auto lock = lock_file_within(FileOps::posix(), dir.sub(name), std::chrono::milliseconds(0),
                                 /*create=*/true);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().to_string(), "not a regular file: a FIFO");
  }

  std::ofstream(dir.sub("file")) << "bytes";
  auto fd = open_regular(FileOps::posix(), dir.sub("file"), O_RDWR);
  ASSERT_TRUE(fd.has_value());
  ScopedFd file(FileOps::posix(), *fd);
  EXPECT_EQ(::fcntl(file.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(read_regular_file(FileOps::posix(), dir.sub("file")), "bytes");
}

// A failure to make the directories above a file names the file that stands where a directory
// belongs; other failures keep their own text.
TEST(ParentDirsFailureText, NamesTheFileInTheWay) {
  TempDirForTesting dir;
  std::ofstream(dir.sub("state")) << "";
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0666), 0);
  struct Case {
    std::string file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {dir.sub("state/h1.json"), dir.sub("state") + " is a regular file, not a directory"},
      {dir.sub("state/a/b/h1.json"), dir.sub("state") + " is a regular file, not a directory"},
      {dir.sub("fifo/h1.json"), dir.sub("fifo") + " is a FIFO, not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto made = create_parent_dirs(FileOps::posix(), c.file);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(parent_dirs_failure_text(FileOps::posix(), c.file, made.error()), c.want);
  }
  EXPECT_EQ(parent_dirs_failure_text(FileOps::posix(), dir.sub("ok/h1.json"),
                                     IoError::from_errno(EACCES)),
            IoError::from_errno(EACCES).to_string());
}

// Every name of one file gives one path, also where the file is not there yet.
TEST(PathWithLinksResolved, EveryNameOfOneFileGivesOnePath) {
  namespace fs = std::filesystem;
  TempDirForTesting tmp;
  const std::string dir = fs::canonical(tmp.path()).string();
  fs::create_directories(dir + "/real");
  fs::create_directory_symlink(dir + "/real", dir + "/dirlink");
  std::ofstream(dir + "/real/file") << "x";
  fs::create_symlink("real/file", dir + "/rel");
  fs::create_symlink(dir + "/rel", dir + "/chain");
  fs::create_symlink("missing", dir + "/real/dangling");
  fs::create_symlink("loop", dir + "/loop");
  const std::pair<std::string, std::string> cases[] = {
      {dir + "/real/file", dir + "/real/file"},
      {dir + "/dirlink/file", dir + "/real/file"},
      {dir + "/rel", dir + "/real/file"},
      {dir + "/chain", dir + "/real/file"},
      {dir + "/dirlink/../real/./file", dir + "/real/file"},
      // Not there yet: the link's target name, in the resolved directory.
      {dir + "/dirlink/dangling", dir + "/real/missing"},
      {dir + "/dirlink/new", dir + "/real/new"},
      {dir + "/dirlink/new/deeper", dir + "/real/new/deeper"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(path_with_links_resolved(path), want) << path;
  // A loop of links resolves to something without hanging; opening it fails later with ELOOP.
  (void)path_with_links_resolved(dir + "/loop");
}

}  // namespace
}  // namespace qz4::core
