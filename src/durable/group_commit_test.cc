// The group commit: who is answered by which save, in what order, and when a save gathers.
#include "durable/group_commit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qz4::coordinator {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
using Result = GroupCommitter::Result;

// A clock that moves only when the test says so.
class ManualClock final : public CommitClock {
 public:
  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Polls: the waiter looks at the clock again after a moment of real time.
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  time_point) const override {
    cv.wait_for(lock, 200us);
  }
  void advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  time_point now_{std::chrono::hours(1)};
};

// Polls `done` for up to five seconds of real time.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Answers recorded for a failed save, and for a change that a reload replaced.
constexpr int kFailed = -1;
constexpr int kReplaced = -2;

// A committer over a job whose state is a change counter. Documents hold the counter; writes are
// recorded in order, and each first runs `on_write` (a test clock's write time). reload() stands
// for a reload of the stored state, which begins a new load.
class Job {
 public:
  explicit Job(
      const CommitClock& clock = CommitClock::steady(), std::function<void()> on_write = [] {})
      : committer_(
            [this]() -> std::expected<GroupCommitter::Document, SaveError> {
              std::lock_guard lock(mu_);
              ++builds_;
              return GroupCommitter::Document{std::to_string(changes_), 0, 0, load_,
                                              static_cast<std::uint64_t>(builds_)};
            },
            [this, on_write](const GroupCommitter::Document& doc) -> Result {
              on_write();
              std::unique_lock lock(mu_);
              cv_.wait(lock, [this] { return !writes_held_; });
              written_.push_back(std::stoi(doc.bytes));
              if (fail_writes_) return std::unexpected(SaveError{SaveError::Kind::kDisk, "full"});
              return {};
            },
            clock) {}

  // Makes a change, then asks for a save; the answer records the document then on disk.
  // A change, the load of the state it was made on and the documents built before it.
  struct Change {
    int id;
    std::uint64_t load;
    std::uint64_t builds;
  };
  Change change() {
    std::lock_guard lock(mu_);
    return {++changes_, load_, static_cast<std::uint64_t>(builds_)};
  }

  int change_and_request(bool rejoins = true, std::function<void()> then = {}) {
    return request(change(), rejoins, std::move(then));
  }
  // Asks for a save of `c`; the answer records the document then on disk.
  int request(Change c, bool rejoins = true, std::function<void()> then = {}) {
    const int mine = c.id;
    committer_.request(
        [this, mine, then](const Result& r) {
          {
            std::lock_guard lock(mu_);
            const bool replaced = !r && r.error().kind == SaveError::Kind::kReplaced;
            answers_[mine].push_back(r ? written_.back() : replaced ? kReplaced : kFailed);
          }
          if (then) then();
        },
        rejoins, ChangePoint{c.load, c.builds});
    return mine;
  }
  void reload() {
    std::lock_guard lock(mu_);
    ++load_;
  }

  std::vector<int> written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<int> answers_of(int change) {
    std::lock_guard lock(mu_);
    return answers_[change];
  }
  std::size_t answered() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }
  int builds() {
    std::lock_guard lock(mu_);
    return builds_;
  }
  void hold_writes(bool held) {
    {
      std::lock_guard lock(mu_);
      writes_held_ = held;
    }
    cv_.notify_all();
  }
  void fail_writes(bool fail) {
    std::lock_guard lock(mu_);
    fail_writes_ = fail;
  }
  GroupCommitter& committer() { return committer_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int changes_ = 0;
  std::uint64_t load_ = 0;
  int builds_ = 0;
  bool writes_held_ = false;
  bool fail_writes_ = false;
  std::vector<int> written_;
  std::map<int, std::vector<int>> answers_;  // change -> documents it was answered with
  GroupCommitter committer_;                 // last: its threads go first
};

TEST(GroupCommit, RequestsReturnAtOnceAndAreAnsweredInOrderAfterTheirChange) {
  std::vector<int> order;
  std::mutex mu;
  {
    Job job;
    job.hold_writes(true);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
      job.change_and_request(true, [&, i] {
        std::lock_guard lock(mu);
        order.push_back(i + 1);
      });
    }
    // Nothing waited for the held disk.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(job.answered(), 0u);
    job.hold_writes(false);
    // A waiting request is answered after every earlier one.
    EXPECT_TRUE(job.committer().request_and_wait().has_value());
    for (int change = 1; change <= 5; ++change) {
      const std::vector<int> answers = job.answers_of(change);
      ASSERT_THAT(answers, ::testing::SizeIs(1)) << change;
      EXPECT_GE(answers[0], change);  // a document built after this change
    }
    // Documents reach the disk in the order they were built.
    const std::vector<int> written = job.written();
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
  }
  EXPECT_THAT(order, ElementsAre(1, 2, 3, 4, 5));
}

TEST(GroupCommit, DestroyingTheCommitterAnswersWhatIsPending) {
  std::atomic<int> answered{0};
  {
    Job job;
    for (int i = 0; i < 50; ++i) job.change_and_request(true, [&] { ++answered; });
  }
  EXPECT_EQ(answered.load(), 50);
}

TEST(GroupCommit, AFailedBuildFailsTheRequestsItCoversAndWritesNothing) {
  std::atomic<int> writes{0};
  GroupCommitter committer(
      []() -> std::expected<GroupCommitter::Document, SaveError> {
        throw std::runtime_error("out of memory");
      },
      [&](const GroupCommitter::Document&) -> Result {
        ++writes;
        return {};
      });
  auto r = committer.request_and_wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (SaveError{SaveError::Kind::kDisk, "out of memory"}));
  GroupCommitter refusing(
      []() -> std::expected<GroupCommitter::Document, SaveError> {
        return std::unexpected(SaveError{SaveError::Kind::kLeadership, "not now"});
      },
      [&](const GroupCommitter::Document&) -> Result {
        ++writes;
        return {};
      });
  EXPECT_EQ(refusing.request_and_wait().error(),
            (SaveError{SaveError::Kind::kLeadership, "not now"}));
  EXPECT_EQ(writes.load(), 0);
}

// Every caller of a failed save learns the failure exactly once; the next save succeeds.
TEST(GroupCommit, AFailedSaveAnswersEachOfItsCallersOnce) {
  Job job;
  job.hold_writes(true);
  job.fail_writes(true);
  for (int i = 0; i < 4; ++i) job.change_and_request();
  ASSERT_TRUE(eventually([&] { return job.builds() >= 1; }));
  job.hold_writes(false);
  ASSERT_TRUE(eventually([&] { return job.answered() == 4; }));
  job.fail_writes(false);
  const int after = job.change_and_request();
  ASSERT_TRUE(eventually([&] { return job.answered() == 5; }));
  for (int change = 1; change <= 4; ++change) {
    const std::vector<int> answers = job.answers_of(change);
    EXPECT_EQ(answers.size(), 1u) << change;
  }
  EXPECT_THAT(job.answers_of(1), ElementsAre(kFailed));
  EXPECT_THAT(job.answers_of(after), ElementsAre(after));
}

// A change that a passed save's document holds is on disk, whoever asked for that save: a later
// save of its own that fails does not make it a failure. A change that no passed save holds learns
// its own save's failure.
TEST(GroupCommit, AChangeThatAnEarlierSaveStoredIsOkWhateverItsOwnSave) {
  Job job;
  const Job::Change stored = job.change();
  // Another caller's save, whose document holds `stored`.
  ASSERT_TRUE(job.committer().request_and_wait().has_value());
  const Job::Change after = job.change();
  job.fail_writes(true);
  const int stored_id = job.request(stored);
  const int after_id = job.request(after);
  ASSERT_TRUE(eventually([&] { return job.answered() == 2; }));
  EXPECT_THAT(job.answers_of(stored_id), ElementsAre(::testing::Gt(0)));
  EXPECT_THAT(job.answers_of(after_id), ElementsAre(kFailed));
}

// A reload replaces the state that pending changes were made on: a document built after it no
// longer holds them, so they are answered kReplaced even though the save succeeds, while the
// requests of the new load and those of a document built before the reload are answered by the
// save.
TEST(GroupCommit, OnlyADocumentOfTheRequestsLoadAnswersItOk) {
  Job job;
  job.hold_writes(true);
  const int built_before = job.change_and_request();
  ASSERT_TRUE(eventually([&] { return job.builds() == 1; }));
  // Made before the reload, asked for after it: no document can be built before the reload.
  const Job::Change lost_change = job.change();
  job.reload();
  const int lost = job.request(lost_change);
  const int after = job.change_and_request();
  job.hold_writes(false);
  ASSERT_TRUE(eventually([&] { return job.answered() == 3; }));
  EXPECT_THAT(job.answers_of(built_before), ElementsAre(built_before));
  EXPECT_THAT(job.answers_of(lost), ElementsAre(kReplaced));
  EXPECT_THAT(job.answers_of(after), ElementsAre(after));
}

// Many callers at once share saves, and each is answered by a document that holds its change.
TEST(GroupCommit, ConcurrentCallersShareSavesAndEachSeesItsChange) {
  // Each write takes a moment, as a sync does: however slowly the callers run (under a
  // sanitizer), those that ask meanwhile share the next save.
  Job job(CommitClock::steady(), [] { std::this_thread::sleep_for(2ms); });
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        bool done = false;
        job.change_and_request(true, [&] {
          std::lock_guard lock(mu);
          done = true;
          cv.notify_all();
        });
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done; });
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int change = 1; change <= 320; ++change) {
    const std::vector<int> answers = job.answers_of(change);
    ASSERT_EQ(answers.size(), 1u) << change;
    EXPECT_GE(answers[0], change);
  }
  EXPECT_LT(job.builds(), 320);  // callers shared saves
  EXPECT_EQ(job.written().back(), 320);
}

// A free disk waits for the callers the last save answered to come back, a bounded moment only
// (a quarter of a write's time), and a request that does not rejoin (the tick) does not count.
TEST(GroupCommit, GatherWaitIsBoundedAndCountsOnlyRejoiningCallers) {
  ManualClock clock;
  Job job(clock, [&] { clock.advance(40ms); });  // the gather waits at most 10 ms
  // Three callers and the tick wait while a first save is written.
  job.hold_writes(true);
  job.change_and_request(false);
  ASSERT_TRUE(eventually([&] { return job.builds() == 1; }));
  for (int i = 0; i < 3; ++i) job.change_and_request();
  job.change_and_request(false);
  job.hold_writes(false);
  ASSERT_TRUE(eventually([&] { return job.answered() == 5; }));
  ASSERT_EQ(job.builds(), 2);

  // Two of the three come back, and the tick: the save waits for the third...
  job.change_and_request();
  job.change_and_request();
  job.change_and_request(false);
  std::this_thread::sleep_for(50ms);
  clock.advance(9ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(job.builds(), 2);
  // ...no longer than the bound.
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return job.answered() == 8; }));
  EXPECT_EQ(job.builds(), 3);

  // The two that were answered come back: the save goes at once, with no time passing.
  job.change_and_request();
  job.change_and_request();
  ASSERT_TRUE(eventually([&] { return job.answered() == 10; }));
  EXPECT_EQ(job.builds(), 4);
}

// A caller that arrives while a save is written is answered by the next save, not the one after:
// with writing the slower stage, the next document is built when the write ends, so that it holds
// both the late arrivals and the callers that write answered when they come back.
TEST(GroupCommit, NoCallerWaitsTwoSaves) {
  ManualClock clock;
  Job job(clock, [&] { clock.advance(40ms); });
  // A first save teaches the committer that writing takes longer than building.
  job.change_and_request(false);
  ASSERT_TRUE(eventually([&] { return job.answered() == 1; }));

  job.hold_writes(true);
  // `first` rejoins when answered, as a node's call does.
  int rejoined = 0;
  const int first = job.change_and_request(true, [&] { rejoined = job.change_and_request(); });
  ASSERT_TRUE(eventually([&] { return job.builds() == 2; }));
  // Arrivals during the write.
  const int late1 = job.change_and_request();
  const int late2 = job.change_and_request();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(job.builds(), 2);  // not built early: it would miss `first` coming back
  job.hold_writes(false);
  ASSERT_TRUE(eventually([&] { return job.answered() == 5; }));
  EXPECT_EQ(job.builds(), 3);
  EXPECT_THAT(job.answers_of(first), ElementsAre(first));
  // The late ones and the one that came back share the save right after the write.
  EXPECT_THAT(job.answers_of(late1), ElementsAre(rejoined));
  EXPECT_THAT(job.answers_of(late2), ElementsAre(rejoined));
  EXPECT_THAT(job.answers_of(rejoined), ElementsAre(rejoined));
}

}  // namespace
}  // namespace qz4::coordinator
