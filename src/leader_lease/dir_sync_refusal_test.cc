// Directory syncs that the file system refuses, in every place that syncs a directory: the state
// file's save, the leader lease's write and the opening of a new lease log.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/fault_file_ops.h"
#include "core/files_for_testing.h"
#include "core/temp_dir_for_testing.h"
#include "durable/lease_log_file.h"
#include "durable/state_store.h"
#include "leader_lease/lease_record.h"
#include "observe/dir_sync_warning.h"
#include "observe/log.h"

namespace qz4::coordinator {
namespace {

using core::FaultFileOps;

// One place that syncs a directory: `write` writes its file at `path` through `ops` and returns
// the failure's text, or "ok".
struct Place {
  const char* name;
  std::function<std::string(const std::string& path, core::FileOps& ops)> write;
};

std::string text_of(const FileCoordinatorStore::Result& r) { return r ? "ok" : r.error().text; }

const Place kPlaces[] = {
    {"state save",
     [](const std::string& path, core::FileOps& ops) {
       return text_of(FileCoordinatorStore(path, ops).save("{}"));
     }},
    {"leader lease write",
     [](const std::string& path, core::FileOps& ops) {
       auto r = leader_lease::write_record(path, {"me", 1, 2}, ops);
       return r ? "ok" : r.error().message();
     }},
    {"new lease log",
     [](const std::string& path, core::FileOps& ops) {
       auto r = FileLeaseLog::open(path, "h", ops);
       return r ? "ok" : r.error();
     }},
};

TEST(DirSyncRefusal, GoesOnWithOneWarningPerDirectoryOnlyWhenTheFileSystemRefuses) {
  struct Case {
    int err;
    bool goes_on;
  };
  const Case cases[] = {{EINVAL, true}, {ENOTSUP, true}, {EBADF, true}, {EIO, false}};
  for (const Place& place : kPlaces) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(place.name) + " " + std::to_string(c.err));
      core::TempDirForTesting dir;
      FaultFileOps ops;
      for (const std::string sub : {"a", "b"}) {
        ops.fail_exactly(FaultFileOps::Op::kFsync, c.err, dir.sub(sub));
      }
      observe::reset_dir_sync_warnings_for_testing();
      observe::CapturedLog log;
      // Two files in one directory, then one in another: one warning per directory.
      std::vector<std::string> outcomes;
      for (const std::string file : {"a/one", "a/two", "b/one"}) {
        outcomes.push_back(place.write(dir.sub(file), ops));
      }
      const std::string failure = core::IoError::from_errno(c.err).to_string();
      if (!c.goes_on) {
        EXPECT_EQ(outcomes, std::vector<std::string>(3, failure));
        EXPECT_TRUE(log.matching("directory sync refused").empty());
        continue;
      }
      EXPECT_EQ(outcomes, std::vector<std::string>(3, "ok"));
      std::vector<std::string> expected;
      for (const std::string sub : {"a", "b"}) {
        expected.push_back(
            " WARN qz4_coordinator: directory sync refused by the file system; renames there may "
            "not survive a power failure dir=" +
            dir.sub(sub) + " error=" + failure);
      }
      EXPECT_EQ(log.matching("directory sync refused"), expected);
    }
  }
}

}  // namespace
}  // namespace qz4::coordinator
