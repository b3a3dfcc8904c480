#include "durable/group_commit.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <utility>

namespace qz4::coordinator {

namespace {

// How long a free disk waits for callers to come back, as a share of a save's write time and
// within fixed bounds: long enough for a burst of replies to turn into new calls, short against
// the save itself.
constexpr std::chrono::microseconds kGatherMin{500};
constexpr std::chrono::milliseconds kGatherMax{50};
constexpr int kGatherShareOfWrite = 4;  // a quarter
// How many loads of the state the committer remembers its last passed save of.
constexpr std::size_t kLoadsRemembered = 4;

// A running estimate that follows recent samples.
CommitClock::duration blend(CommitClock::duration estimate, CommitClock::duration sample) {
  if (estimate == CommitClock::duration::zero()) return sample;
  return (estimate * 3 + sample) / 4;
}

class SteadyCommitClock final : public CommitClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  time_point until) const override {
    cv.wait_until(lock, until);
  }
};

SaveError replaced(std::uint64_t made_on, std::uint64_t saved) {
  return SaveError{SaveError::Kind::kReplaced,
                   "the change was made on load " + std::to_string(made_on) +
                       " of the job state, which a reload of the stored snapshot replaced (load " +
                       std::to_string(saved) + " was saved); the change is lost"};
}

}  // namespace

CommitClock& CommitClock::steady() {
  static SteadyCommitClock clock;
  return clock;
}

GroupCommitter::GroupCommitter(Build build, Write write, const CommitClock& clock)
    : build_(std::move(build)), write_(std::move(write)), clock_(clock) {
  encoder_ = std::thread([this] { run_encoder(); });
  try {
    writer_ = std::thread([this] { run_writer(); });
  } catch (...) {
    // A std::thread that is still joinable when it is destroyed ends the process: the encoder,
    // which has nothing to build yet, ends before the failure goes on to the caller.
    stop_encoder();
    throw;
  }
}

GroupCommitter::~GroupCommitter() {
  stop_encoder();
  {
    std::lock_guard lock(mu_);
    encoder_done_ = true;
  }
  writer_cv_.notify_all();
  writer_.join();
}

void GroupCommitter::stop_encoder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  encoder_cv_.notify_all();
  encoder_.join();
}

void GroupCommitter::request(Done done, bool rejoins, ChangePoint change) {
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) first_arrival_ = clock_.now();
    pending_.push_back(Pending{std::move(done), change});
    if (rejoins) ++pending_rejoining_;
  }
  encoder_cv_.notify_one();
}

GroupCommitter::Result GroupCommitter::request_and_wait(ChangePoint change) {
  auto outcome = std::make_shared<std::promise<Result>>();
  std::future<Result> result = outcome->get_future();
  request([outcome](const Result& r) { outcome->set_value(r); }, true, change);
  return result.get();
}

GroupCommitter::Result GroupCommitter::answer(const Pending& p, const Built& built,
                                              const Result& result) const {
  // A document of the change's load built after it holds the change: once one of them is on disk,
  // so is the change, whatever became of the saves after it.
  if (auto saved = last_saved_.find(p.change.load);
      saved != last_saved_.end() && saved->second > p.change.builds) {
    return {};
  }
  if (!built.error && p.change.load < built.doc.load) {
    // The save may well have succeeded, but with a state that no longer holds this change.
    return std::unexpected(replaced(p.change.load, built.doc.load));
  }
  return result;
}

GroupCommitter::time_point GroupCommitter::next_build_time() const {
  if (stopping_) return time_point::min();
  if (writing_) {
    // Built early only when building is the slower stage; see the class comment.
    if (encode_estimate_ <= write_estimate_) return time_point::max();
    return write_started_ + write_estimate_ - encode_estimate_;
  }
  // Callers that the last save answered are on their way back; one that comes late is already
  // waiting when the next save gathers.
  if (pending_rejoining_ >= expected_callers_) return clock_.now();
  const duration wait =
      std::clamp<duration>(write_estimate_ / kGatherShareOfWrite, kGatherMin, kGatherMax);
  return std::max(first_arrival_, idle_since_) + wait;
}

void GroupCommitter::run_encoder() {
  std::unique_lock lock(mu_);
  while (true) {
    if (pending_.empty() || queued_) {
      if (stopping_ && pending_.empty()) return;
      encoder_cv_.wait(lock);
      continue;
    }
    const time_point when = next_build_time();
    if (when == time_point::max()) {
      encoder_cv_.wait(lock);
      continue;
    }
    if (clock_.now() < when) {
      clock_.wait_until(encoder_cv_, lock, when);
      continue;
    }
    // Every request taken now was made after its change, so the document built next holds them.
    Built built;
    built.dones.swap(pending_);
    built.rejoining = std::exchange(pending_rejoining_, 0);
    lock.unlock();

    const time_point started = clock_.now();
    try {
      std::expected<Document, SaveError> doc = build_();
      if (doc) {
        built.doc = std::move(*doc);
      } else {
        built.error = std::move(doc.error());
      }
    } catch (const std::exception& e) {
      built.error = SaveError{SaveError::Kind::kDisk, e.what()};
    }
    const duration took = clock_.now() - started;

    lock.lock();
    encode_estimate_ = blend(encode_estimate_, took);
    queued_ = std::move(built);
    writer_cv_.notify_one();
  }
}

void GroupCommitter::run_writer() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queued_) {
      if (encoder_done_) return;
      writer_cv_.wait(lock);
      continue;
    }
    Built built = std::move(*queued_);
    queued_.reset();
    writing_ = true;
    write_started_ = clock_.now();
    lock.unlock();
    encoder_cv_.notify_one();

    const Result result = built.error ? Result(std::unexpected(*built.error)) : write_(built.doc);
    const duration took = clock_.now() - write_started_;
    // The document's memory goes before the callers are answered.
    std::string().swap(built.doc.bytes);
    lock.lock();
    // Every caller of the moment: those about to be answered, and those waiting already.
    expected_callers_ = built.rejoining + pending_rejoining_;
    if (result && built.doc.number != 0) {
      last_saved_[built.doc.load] = built.doc.number;
      if (last_saved_.size() > kLoadsRemembered) last_saved_.erase(last_saved_.begin());
    }
    std::vector<Result> answers;
    answers.reserve(built.dones.size());
    for (const Pending& p : built.dones) answers.push_back(answer(p, built, result));
    lock.unlock();
    for (std::size_t i = 0; i < built.dones.size(); ++i) built.dones[i].done(answers[i]);

    lock.lock();
    writing_ = false;
    idle_since_ = clock_.now();
    write_estimate_ = blend(write_estimate_, took);
    encoder_cv_.notify_one();
  }
}

}  // namespace qz4::coordinator
