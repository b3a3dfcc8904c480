// Jobs started on a dataset link: a local directory indexed into a manifest at start-up, the
// stored snapshot reused, refreshed and pinned across restarts, two coordinators racing to index
// one directory, and the links that end start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "calls.h"
#include "coordinator_process.h"

namespace qz4::e2e {
namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr char kClipHint[] = "qz4:video;frames=5;stream_id=0;codec=h264";
const Env kNoHa = {{"QZ4_COORD_HA_ENABLE", "false"}, {"QZ4_COORD_STATE_STORE_ENABLE", "false"}};

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr), 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// A private copy of the repository's sample dataset, so that tests may add files to it.
std::string copy_sample(const std::string& dest) {
  fs::copy(QZ4_SAMPLE_DATASET_DIR, dest, fs::copy_options::recursive);
  return fs::canonical(dest).string();
}

// The canonical manifest of `dir` as a client expects it: every regular file below it, sorted
// by path component, one row each with its absolute path and `hint(path)` as the decode hint.
std::string expected_manifest(const std::string& dir,
                              const std::function<std::string(const fs::path&)>& hint = {}) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(fs::canonical(e.path()));
  }
  std::sort(files.begin(), files.end());
  std::string out = "schema_version=0\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += std::to_string(i) + "\t" + files[i].string() + "\t\t\t" + (hint ? hint(files[i]) : "") +
           "\n";
  }
  return out;
}

std::size_t file_count(const std::string& dir) {
  return static_cast<std::size_t>(
      std::count_if(fs::recursive_directory_iterator(dir), fs::recursive_directory_iterator(),
                    [](const fs::directory_entry& e) { return e.is_regular_file(); }));
}

std::size_t row_count(const std::string& manifest) {
  const auto lines = static_cast<std::size_t>(std::count(manifest.begin(), manifest.end(), '\n'));
  return lines == 0 ? 0 : lines - 1;
}

// The value of `name=` on a log line, up to the next blank.
std::string field(const std::string& line, const std::string& name) {
  const std::string key = " " + name + "=";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return line.substr(from, line.find(' ', from) - from);
}

// The index of the first log line holding `needle`, or the number of lines.
std::size_t index_of(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(
      std::find_if(lines.begin(), lines.end(),
                   [needle](const std::string& l) { return l.find(needle) != std::string::npos; }) -
      lines.begin());
}

std::string served_hash(CoordinatorProcess& coord) {
  auto snap = job_snapshot(coord.stub());
  EXPECT_TRUE(snap.status.ok()) << snap.status.error_message();
  return snap.msg.manifest_hash();
}

v0::GetManifestRequest manifest_request(const std::string& hash) {
  v0::GetManifestRequest req;
  req.set_job_id(kJob);
  req.set_manifest_hash(hash);
  return req;
}

std::string get_manifest(v0::Coordinator::Stub& stub, const std::string& hash) {
  grpc::ClientContext ctx;
  set_deadline(ctx);
  v0::GetManifestResponse resp;
  const grpc::Status s = stub.GetManifest(&ctx, manifest_request(hash), &resp);
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.schema_version(), 0u);
  return resp.manifest_bytes();
}

std::string stream_manifest(v0::Coordinator::Stub& stub, const std::string& hash) {
  grpc::ClientContext ctx;
  set_deadline(ctx);
  auto reader = stub.GetManifestStream(&ctx, manifest_request(hash));
  std::string out;
  v0::ManifestChunk chunk;
  while (reader->Read(&chunk)) out += chunk.data();
  const grpc::Status s = reader->Finish();
  EXPECT_TRUE(s.ok()) << s.error_message();
  return out;
}

struct Range {
  std::uint64_t start;
  std::uint64_t end;
  friend bool operator==(const Range&, const Range&) = default;
  friend bool operator<(const Range& a, const Range& b) { return a.start < b.start; }
  friend std::ostream& operator<<(std::ostream& os, const Range& r) {
    return os << "[" << r.start << "," << r.end << ")";
  }
};

// Registers one node and leases until nothing more is dealt; the ranges sorted by start.
std::vector<Range> lease_everything(v0::Coordinator::Stub& stub) {
  auto reg = register_node(stub, "node-a");
  EXPECT_TRUE(reg.status.ok()) << reg.status.error_message();
  EXPECT_TRUE(reg.msg.job_ready());
  std::vector<Range> out;
  for (int round = 0; round < 100; ++round) {
    auto r = request_lease(stub, "node-a", 4);
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
    if (!r.status.ok() || r.msg.leases().empty()) break;
    for (const v0::Lease& l : r.msg.leases())
      out.push_back({l.range().start_id(), l.range().end_id()});
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Range> blocks(std::uint64_t total, std::uint64_t block) {
  std::vector<Range> out;
  for (std::uint64_t s = 0; s < total; s += block) out.push_back({s, std::min(total, s + block)});
  return out;
}

// No index lock is left behind in the store: only the lock file that serializes the removals of
// index locks stays.
void expect_no_lock_left(const std::string& store_root) {
  if (!fs::exists(store_root + "/locks")) return;
  for (const auto& e : fs::directory_iterator(store_root + "/locks")) {
    EXPECT_EQ(e.path().filename(), "..remove.lock");
  }
}

// No dataset base has a published pointer.
void expect_no_pointer(const std::string& store_root) {
  if (!fs::exists(store_root)) return;
  for (const auto& e : fs::recursive_directory_iterator(store_root)) {
    EXPECT_NE(e.path().filename(), "current") << e.path();
  }
}

TEST(DatasetLink, LocalDirectoryIsIndexedAtStartUpAndServed) {
  CoordinatorProcess coord;
  const std::string data = copy_sample(coord.temp_dir() + "/data");
  const std::size_t files = file_count(data);
  ASSERT_GE(files, 20u);
  const std::string expected = expected_manifest(data);
  const std::string hash = sha256_hex(expected);

  // Default settings (leader election and the state store on); blocks of 4 samples.
  ASSERT_TRUE(coord.start({"--dataset-link", data, "--world-size", "1", "--dev-block-size", "4"}));
  auto& stub = coord.stub();

  const auto lines = coord.log_lines();
  const std::size_t elected = index_of(lines, "qz4_proof: elected indexer");
  const std::size_t summary = index_of(lines, "qz4_proof: snapshot index summary");
  const std::size_t video = index_of(lines, "qz4_proof: video stage1 metadata extraction summary");
  const std::size_t created = index_of(lines, "qz4_proof: created snapshot");
  const std::size_t started = index_of(lines, "qz4_coordinator: starting coordinator");
  ASSERT_LT(started, lines.size()) << coord.log();
  EXPECT_LT(elected, summary);
  EXPECT_LT(summary, video);
  EXPECT_LT(video, created);
  EXPECT_LT(created, started);

  const std::string intent_key = field(lines[elected], "intent_key");
  EXPECT_THAT(intent_key, StartsWith("sha256_"));
  EXPECT_THAT(lines[elected], HasSubstr("event=snapshot_indexer_elected intent_key="));
  EXPECT_THAT(lines[summary], HasSubstr("event=snapshot_index_summary backend=local base=" + data +
                                        " recursive=true objects_indexed=" + std::to_string(files) +
                                        " dirs_scanned=4 scan_ms="));
  EXPECT_THAT(lines[video],
              HasSubstr("event=snapshot_video_stage1_metadata_summary backend=local base=" + data +
                        " recursive=true video_stage1_enabled=false video_candidates_total=0 "
                        "video_hints_emitted_total=0 video_codec_unsupported_total=0 "
                        "video_probe_corrupt_total=0"));
  EXPECT_THAT(lines[created], HasSubstr("event=snapshot_resolved mode=create intent_key=" +
                                        intent_key + " manifest_hash=" + hash +
                                        " manifest_bytes=" + std::to_string(expected.size())));
  EXPECT_THAT(lines[started], HasSubstr("manifest_hash=" + hash + "}"));

  EXPECT_EQ(served_hash(coord), hash);
  const std::string manifest = get_manifest(stub, hash);
  EXPECT_EQ(manifest, expected);
  EXPECT_EQ(row_count(manifest), files);
  EXPECT_EQ(stream_manifest(stub, hash), manifest);

  // The record count is the job's sample count: one node leases [0, files) in blocks of 4.
  EXPECT_THAT(lease_everything(stub), ElementsAreArray(blocks(files, 4)));
  auto snap = job_snapshot(stub);
  ASSERT_TRUE(snap.status.ok());
  EXPECT_EQ(snap.msg.available_ranges(), 0u);
  EXPECT_EQ(snap.msg.live_leases(), blocks(files, 4).size());
}

TEST(DatasetLink, StoredSnapshotIsReusedRefreshedAndPinnedAcrossRestarts) {
  CoordinatorProcess coord;
  const std::string data = copy_sample(coord.temp_dir() + "/data");
  const std::string first_manifest = expected_manifest(data);
  const std::string first = sha256_hex(first_manifest);

  // Starts on `link`, checks the served hash against `hash`, and leaves the process running.
  const auto serve = [&](const std::string& link, const std::string& hash) {
    coord.kill();
    ASSERT_TRUE(coord.start({"--dataset-link", link}, kNoHa));
    EXPECT_EQ(served_hash(coord), hash);
  };

  ASSERT_NO_FATAL_FAILURE(serve(data, first));
  const auto created = coord.log_lines_with({"qz4_proof: created snapshot", "mode=create"});
  ASSERT_THAT(created, SizeIs(1));
  const std::string intent_key = field(created[0], "intent_key");

  // A plain link with a published pointer: no election, no walk.
  ASSERT_NO_FATAL_FAILURE(serve(data, first));
  EXPECT_THAT(coord.log_lines_with({"qz4_proof: resolved current snapshot",
                                    "event=snapshot_resolved mode=plain intent_key=" + intent_key +
                                        " manifest_hash=" + first}),
              SizeIs(1))
      << coord.log();
  EXPECT_THAT(coord.log_lines_with({"elected indexer"}), IsEmpty());
  EXPECT_THAT(coord.log_lines_with({"snapshot index summary"}), IsEmpty());

  // A new file changes nothing for a plain link: the snapshot is what was published.
  { std::ofstream(data + "/captions/extra.txt") << "A file added after the first index.\n"; }
  ASSERT_NO_FATAL_FAILURE(serve(data, first));

  const std::string second_manifest = expected_manifest(data);
  const std::string second = sha256_hex(second_manifest);
  ASSERT_NE(second, first);
  ASSERT_NO_FATAL_FAILURE(serve(data + "@refresh", second));
  const auto lines = coord.log_lines();
  const std::size_t requested = index_of(lines, "qz4_proof: refresh requested");
  const std::size_t elected = index_of(lines, "qz4_proof: elected indexer");
  const std::size_t refreshed = index_of(lines, "qz4_proof: created snapshot");
  ASSERT_LT(refreshed, lines.size()) << coord.log();
  EXPECT_LT(requested, elected);
  EXPECT_LT(elected, refreshed);
  EXPECT_THAT(lines[requested],
              HasSubstr("event=snapshot_refresh_requested intent_key=" + intent_key));
  EXPECT_THAT(coord.log_lines_with({"snapshot index summary",
                                    "objects_indexed=" + std::to_string(file_count(data))}),
              SizeIs(1));
  EXPECT_THAT(lines[refreshed], HasSubstr("event=snapshot_resolved mode=refresh intent_key=" +
                                          intent_key + " manifest_hash=" + second));
  EXPECT_EQ(get_manifest(coord.stub(), second), second_manifest);

  // The refresh moved the pointer for plain links too.
  ASSERT_NO_FATAL_FAILURE(serve(data, second));

  // A pinned link serves the older snapshot, still in the store, without indexing.
  ASSERT_NO_FATAL_FAILURE(serve(data + "@sha256:" + first, first));
  EXPECT_THAT(coord.log_lines_with({"qz4_proof: resolved pinned snapshot",
                                    "event=snapshot_resolved mode=pinned manifest_hash=" + first}),
              SizeIs(1));
  EXPECT_THAT(coord.log_lines_with({"elected indexer"}), IsEmpty());
  EXPECT_EQ(get_manifest(coord.stub(), first), first_manifest);
  EXPECT_EQ(stream_manifest(coord.stub(), first), first_manifest);
}

TEST(DatasetLink, TwoCoordinatorsStartedTogetherIndexOnceAndServeOneSnapshot) {
  CoordinatorProcess a;
  CoordinatorProcess b;
  const std::string data = copy_sample(a.temp_dir() + "/data");

  // A slow ffprobe holds the indexer inside its walk long enough for the other process to find
  // the lock taken; each call leaves a line in `calls`.
  const std::string bin = a.temp_dir() + "/bin";
  const std::string calls = a.temp_dir() + "/probe-calls";
  fs::create_directories(bin);
  {
    std::ofstream script(bin + "/ffprobe");
    script << "#!/bin/sh\necho \"$@\" >> '" << calls << "'\nsleep 2\necho h264,5\n";
  }
  fs::permissions(bin + "/ffprobe", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  Env env = kNoHa;
  env.emplace_back("PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  env.emplace_back("QZ4_VIDEO_STAGE1_INDEX", "1");

  const std::vector<std::string> args = {
      "--dataset-link", data, "--lease-log-path", "none", "--manifest-store-root", a.store_root()};
  ASSERT_TRUE(a.launch(args, env));
  ASSERT_TRUE(b.launch(args, env));
  ASSERT_TRUE(a.wait_serving());
  ASSERT_TRUE(b.wait_serving());

  const std::string expected = expected_manifest(data, [](const fs::path& p) {
    return p.extension() == ".mp4" ? std::string(kClipHint) : std::string();
  });
  const std::string hash = sha256_hex(expected);
  EXPECT_EQ(served_hash(a), hash);
  EXPECT_EQ(served_hash(b), hash);
  EXPECT_EQ(get_manifest(b.stub(), hash), expected);

  const bool a_indexed = !a.log_lines_with({"qz4_proof: elected indexer"}).empty();
  CoordinatorProcess& indexer = a_indexed ? a : b;
  CoordinatorProcess& waiter = a_indexed ? b : a;
  ASSERT_THAT(indexer.log_lines_with({"qz4_proof: elected indexer"}), SizeIs(1));
  const std::string intent_key =
      field(indexer.log_lines_with({"qz4_proof: elected indexer"})[0], "intent_key");
  EXPECT_THAT(indexer.log_lines_with(
                  {"qz4_proof: created snapshot", "mode=create", "manifest_hash=" + hash}),
              SizeIs(1));
  EXPECT_THAT(indexer.log_lines_with({"video stage1 metadata extraction summary",
                                      "video_stage1_enabled=true video_candidates_total=1 "
                                      "video_hints_emitted_total=1"}),
              SizeIs(1));

  EXPECT_THAT(waiter.log_lines_with({"elected indexer"}), IsEmpty()) << waiter.log();
  EXPECT_THAT(waiter.log_lines_with({"snapshot index summary"}), IsEmpty());
  EXPECT_THAT(waiter.log_lines_with({"qz4_proof: waiting for indexer",
                                     "event=snapshot_index_wait intent_key=" + intent_key +
                                         " wait_timeout_ms=30000"}),
              SizeIs(1))
      << waiter.log();
  const auto observed = waiter.log_lines_with(
      {"qz4_proof: observed snapshot",
       "event=snapshot_resolved mode=wait intent_key=" + intent_key + " manifest_hash=" + hash});
  ASSERT_THAT(observed, SizeIs(1)) << waiter.log();
  EXPECT_THAT(field(observed[0], "waited_ms"), Not(IsEmpty()));

  // The directory was walked and its clip probed once, by the indexer alone.
  std::ifstream in(calls);
  std::vector<std::string> probe_calls;
  for (std::string l; std::getline(in, l);) probe_calls.push_back(l);
  ASSERT_THAT(probe_calls, SizeIs(1));
  EXPECT_THAT(probe_calls[0], HasSubstr("-show_entries stream=codec_name,nb_frames -of csv=p=0 "));
  expect_no_lock_left(a.store_root());
}

TEST(DatasetLink, SampleClipIsProbedByTheRealFfprobe) {
  const char* path = std::getenv("PATH");
  const bool found = path != nullptr && [&] {
    std::string_view rest = path;
    while (!rest.empty()) {
      const std::string_view dir = rest.substr(0, rest.find(':'));
      if (fs::exists(fs::path(dir) / "ffprobe")) return true;
      rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    }
    return false;
  }();
  if (!found) GTEST_SKIP() << "ffprobe is not installed";

  CoordinatorProcess coord;
  const std::string data = copy_sample(coord.temp_dir() + "/data");
  Env env = kNoHa;
  env.emplace_back("QZ4_VIDEO_STAGE1_INDEX", "true");
  ASSERT_TRUE(coord.start({"--dataset-link", data}, env));
  const std::string expected = expected_manifest(data, [](const fs::path& p) {
    return p.extension() == ".mp4" ? std::string(kClipHint) : std::string();
  });
  EXPECT_EQ(served_hash(coord), sha256_hex(expected));
  EXPECT_EQ(get_manifest(coord.stub(), sha256_hex(expected)), expected);
  EXPECT_THAT(coord.log_lines_with({"video stage1 metadata extraction summary",
                                    "video_stage1_enabled=true video_candidates_total=1 "
                                    "video_hints_emitted_total=1 video_codec_unsupported_total=0 "
                                    "video_probe_corrupt_total=0"}),
              SizeIs(1))
      << coord.log();
}

// An indexer killed inside its index (a SIGKILL here, as a ^C ends it too) cannot remove its
// index lock file, but the kernel drops the flock it kept on it: the next start takes the lock
// over at once instead of waiting for the lock's minute to pass. While the indexer lives, a
// waiter whose wait times out says which lock it waited for and when that turns stale.
TEST(DatasetLink, IndexLockOfAKilledIndexerIsTakenOverAtOnce) {
  CoordinatorProcess indexer;
  const std::string data = copy_sample(indexer.temp_dir() + "/data");
  // Reading a FIFO waits for a writer: an index that never ends.
  const std::string slow = indexer.temp_dir() + "/slow-manifest";
  ASSERT_EQ(::mkfifo(slow.c_str(), 0666), 0);
  const std::string manifest = indexer.temp_dir() + "/manifest.tsv";
  put_file(manifest, "0\t" + data + "/a\n1\t" + data + "/b\n");
  auto args = [&](const std::string& dev_manifest, const std::string& wait_ms) {
    return std::vector<std::string>{"--dataset-link",
                                    data,
                                    "--lease-log-path",
                                    "none",
                                    "--manifest-store-root",
                                    indexer.store_root(),
                                    "--dev-manifest-path",
                                    dev_manifest,
                                    "--snapshot-wait-timeout-ms",
                                    wait_ms};
  };
  ASSERT_TRUE(indexer.launch(args(slow, "30000"), kNoHa));
  ASSERT_TRUE(indexer.wait_for_log({"qz4_proof: elected indexer"}, std::chrono::seconds(10)))
      << indexer.log();
  const std::string lock =
      indexer.store_root() + "/locks/" +
      field(indexer.log_lines_with({"qz4_proof: elected indexer"})[0], "intent_key") + ".lock";
  EXPECT_THAT(file_text(lock), EndsWith("\nnode_id=coordinator\nlock=flock\n"));

  CoordinatorProcess waiter;
  std::vector<std::string> wait_args = args(manifest, "500");
  wait_args.insert(wait_args.end(), {"--addr", "127.0.0.1:" + std::to_string(pick_free_port())});
  const RunResult waited = waiter.run_to_completion(wait_args, kNoHa, std::chrono::seconds(20));
  EXPECT_EQ(waited.exit_status, 1) << waited.err;
  const std::string head =
      "Error: snapshot wait timed out after 500ms\n\nCaused by:\n    index lock " + lock +
      " is held by a live process and turns stale at unix_time_ms=";
  EXPECT_THAT(waited.err, StartsWith(head));
  if (waited.err.starts_with(head)) {
    EXPECT_THAT(waited.err.substr(head.size()), MatchesRegex("[0-9]+, in [0-9.]+s\n"));
  }

  indexer.kill();
  ASSERT_TRUE(fs::exists(lock));
  CoordinatorProcess next;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(next.start(args(manifest, "30000"), kNoHa, std::chrono::seconds(10))) << next.log();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_THAT(next.log_lines_with({"qz4_proof: elected indexer"}), SizeIs(1)) << next.log();
  EXPECT_THAT(next.log_lines_with({"waiting for indexer"}), IsEmpty());
  EXPECT_THAT(next.log_lines_with({"qz4_proof: created snapshot", "mode=create"}), SizeIs(1));
  EXPECT_THAT(served_hash(next), Not(IsEmpty()));
  expect_no_lock_left(indexer.store_root());
}

TEST(DatasetLink, LinksThatDoNotResolveEndStartUpWithOne) {
  CoordinatorProcess proc;
  const std::string data = copy_sample(proc.temp_dir() + "/data");
  const std::string missing = proc.temp_dir() + "/no-such-dir";
  const std::string empty = proc.temp_dir() + "/empty";
  fs::create_directories(empty);
  const std::string plain = proc.temp_dir() + "/plain-file";
  put_file(plain, "not a directory\n");
  const std::string unknown(64, '0');

  struct Case {
    std::string link;
    std::string err;  // standard error starts with this
    bool exact;       // ... and holds nothing else but a line feed
  };
  const std::vector<Case> cases = {
      {"s3://bucket/x", "Error: s3 indexing requires feature 's3' (dataset base: s3://bucket/x)",
       true},
      {missing,
       "Error: indexing is not supported for dataset link base: " + missing +
           "\n\nCaused by:\n    " + missing + ": No such file or directory (os error 2)",
       true},
      {"file://" + missing,
       "Error: indexing is not supported for dataset link base: file://" + missing +
           "\n\nCaused by:\n    " + missing + ": No such file or directory (os error 2)",
       true},
      {plain,
       "Error: indexing is not supported for dataset link base: " + plain + "\n\nCaused by:\n    " +
           plain + ": Not a directory (os error 20)",
       true},
      {empty, "Error: indexing parse error: local index produced zero files", true},
      {data + "@sha256:" + unknown,
       "Error: manifest store error: manifest not found: " + unknown + "\n", false},
      {data + "@sha256:",
       "Error: dataset link parse error: invalid pinned link; expected '@sha256:<hash>' suffix",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    RunResult r = proc.run_to_completion(
        {"--dataset-link", c.link, "--manifest-store-root", proc.store_root(), "--addr",
         "127.0.0.1:" + std::to_string(pick_free_port())},
        kNoHa, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_status, 1) << r.err;
    if (c.exact) {
      EXPECT_EQ(r.err, c.err + "\n");
    } else {
      EXPECT_THAT(r.err, StartsWith(c.err));
    }
    EXPECT_THAT(r.out, Not(HasSubstr("starting coordinator")));
    // A failed indexing releases its lock and publishes nothing.
    expect_no_lock_left(proc.store_root());
    expect_no_pointer(proc.store_root());
  }
}

// A FIFO or a directory where the store keeps a dataset's index lock or its snapshot pointer is
// no lock that anybody releases and no pointer that anybody publishes: start-up ends with 1 at
// once, naming the path, instead of holding in an open for ever or waiting out the snapshot wait
// (also with a lock that is never reaped, --snapshot-lock-stale-ms 0).
TEST(DatasetLink, StoreFilesThatAreNotRegularEndStartUpNamingThem) {
  struct Case {
    std::string name;
    bool pointer;  // else the index lock
    bool fifo;     // else a directory
    std::string lock_stale_ms;
    std::string error;  // the I/O error's text
  };
  const std::string fifo_error = "not a regular file: a FIFO";
  const std::vector<Case> cases = {
      {"FIFO at the index lock", false, true, "60000", fifo_error},
      {"FIFO at an index lock never reaped", false, true, "0", fifo_error},
      {"directory at an index lock never reaped", false, false, "0",
       "Is a directory (os error 21)"},
      {"FIFO at the snapshot pointer", true, true, "60000", fifo_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorProcess proc;
    const std::string data = copy_sample(proc.temp_dir() + "/data");
    const std::string key = "sha256_" + sha256_hex(data);
    const std::string path = c.pointer ? proc.store_root() + "/intent/" + key + "/current"
                                       : proc.store_root() + "/locks/" + key + ".lock";
    fs::create_directories(fs::path(path).parent_path());
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    } else {
      fs::create_directories(path);
    }

    const auto started = std::chrono::steady_clock::now();
    const RunResult r = proc.run_to_completion(
        {"--dataset-link", data, "--manifest-store-root", proc.store_root(),
         "--snapshot-wait-timeout-ms", "5000", "--snapshot-lock-stale-ms", c.lock_stale_ms,
         "--lease-log-path", "none", "--addr", "127.0.0.1:" + std::to_string(pick_free_port())},
        kNoHa, std::chrono::seconds(15));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.err, "Error: manifest store error: io error: " + c.error +
                         "\n\nCaused by:\n    0: io error: " + c.error + "\n    1: " + path + ": " +
                         c.error + "\n");
    EXPECT_THAT(r.out, Not(HasSubstr("waiting for indexer")));
    EXPECT_THAT(r.out, Not(HasSubstr("starting coordinator")));
  }
}

}  // namespace
}  // namespace qz4::e2e
