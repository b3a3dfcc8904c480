// The state store's save pipeline and its clean-up of interrupted saves.
#include "durable/state_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/files_for_testing.h"
#include "core/temp_dir_for_testing.h"

namespace qz4::coordinator {
namespace {

using core::file_text;
using core::put_file;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A gate that holds builds back until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(StateStoreTest, AsyncPersistReturnsAtOnceAndAnswersInRequestOrder) {
  core::TempDirForTesting dir;
  const std::string path = dir.sub("h.json");
  Gate gate;
  std::mutex mu;
  std::vector<int> answered;
  std::atomic<int> changes{0};
  {
    FileCoordinatorStore store(path);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 5; ++i) {
      changes = i;
      store.persist_async(
          [&] {
            gate.pass();
            return std::to_string(changes.load());
          },
          [&, i](const FileCoordinatorStore::Result& r) {
            EXPECT_TRUE(r.has_value());
            // A request is answered only once its change is in the file.
            EXPECT_GE(std::stoi(file_text(path)), i);
            std::lock_guard lock(mu);
            answered.push_back(i);
          });
    }
    // Nothing waited for the held build.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(answered.empty());
    }
    gate.open();
    // Blocking persist is answered after every earlier request.
    EXPECT_TRUE(store.persist([&] { return std::to_string(changes.load()); }).has_value());
    std::lock_guard lock(mu);
    EXPECT_THAT(answered, ElementsAre(1, 2, 3, 4, 5));
  }
  EXPECT_EQ(file_text(path), "5");
}

TEST(StateStoreTest, DestroyingTheStoreAnswersWhatIsPending) {
  core::TempDirForTesting dir;
  std::atomic<int> answered{0};
  {
    FileCoordinatorStore store(dir.sub("h.json"));
    for (int i = 0; i < 50; ++i) {
      store.persist_async([] { return std::string("{}"); },
                          [&](const FileCoordinatorStore::Result& r) {
                            EXPECT_TRUE(r.has_value());
                            ++answered;
                          });
    }
  }
  EXPECT_EQ(answered.load(), 50);
}

TEST(StateStoreTest, AFailedBuildFailsTheRequestsItCovers) {
  core::TempDirForTesting dir;
  FileCoordinatorStore store(dir.sub("h.json"));
  auto r = store.persist([]() -> std::string { throw std::runtime_error("out of memory"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "out of memory");
  EXPECT_FALSE(std::filesystem::exists(dir.sub("h.json")));
}

void make_old(const std::string& path) {
  const timeval old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(utimes(path.c_str(), old), 0);
}

TEST(StateStoreTest, StartUpRemovesOnlyTemporariesNoSaveCanStillWrite) {
  core::TempDirForTesting dir;
  const std::string own = std::to_string(getpid());
  // No process has an id this large (the kernel's limit is 2^22).
  const std::string gone = "99999999";
  struct File {
    std::string name;
    bool old;
  };
  const std::vector<File> files = {
      {"h.json." + own + ".1.tmp", false},      // this process's own: no save runs yet
      {"h.json." + gone + ".2.tmp", true},      // a dead process's, untouched for long
      {"h.json." + gone + ".3.tmp", false},     // a dead process's, but just written
      {"h.json.1.4.tmp", true},                 // a live process's (init)
      {"other.json." + gone + ".5.tmp", true},  // another snapshot's
      {"h.json.x.6.tmp", true},                 // not a temporary name of a save
      {"h.json", true},                         // the snapshot itself
  };
  for (const File& f : files) {
    put_file(dir.sub(f.name), "x");
    if (f.old) make_old(dir.sub(f.name));
  }
  FileCoordinatorStore store(dir.sub("h.json"));
  EXPECT_EQ(store.remove_dead_temporaries(), 2u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_THAT(left,
              UnorderedElementsAre("h.json." + gone + ".3.tmp", "h.json.1.4.tmp",
                                   "other.json." + gone + ".5.tmp", "h.json.x.6.tmp", "h.json"));
}

}  // namespace
}  // namespace qz4::coordinator
