/*
 * Runs the local directory indexer against temporary trees built on disk and compares its records,
 * manifest bytes, error texts and log lines with exact expectations. Settings reach the indexer
 * through an EnvLookup built from a map, so the QZ4 variables of the surrounding shell have no
 * influence. PATH and the working directory are the exception: they belong to the whole process,
 * so tests that change them put them back and must not run beside others in the same process. The
 * video tests use either an installed ffmpeg and ffprobe, a shell script named ffprobe placed
 * first on PATH, or estimates from file size.
 */
#include "dataset/local_directory.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/files_for_testing.h"
#include "core/temp_dir_for_testing.h"
#include "core/text.h"
#include "manifest_store/sha256.h"
#include "observe/log.h"

// POSIX leaves it to the program to declare this variable. run() hands it to the child, which
// therefore sees the current environment.
extern char** environ;

namespace qz4::dataset {
namespace {

using core::file_text;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// ---- Fixtures ----------------------------------------------------------------------------------

void write_file(const std::string& path, std::string_view content = "x") {
  // Tests pass nested paths such as "a/shards/y" without making the directories first, so they
  // depend on put_file creating the parents.
  core::put_file(path, content);
}

// Throws when the path does not exist, so call it after the tree is built. Expected locations go
// through it because the temporary directory may itself be reached through a symbolic link.
std::string canonical(const std::string& path) { return fs::canonical(path).string(); }

// An environment of exactly these variables.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The closure owns the map, so the lookup stays valid after the argument is gone. An absent name
  // gives nullopt, which is distinct from a name set to the empty string.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const EnvLookup kNoEnv = env_of({});
const EnvLookup kVideoOn = env_of({{"QZ4_VIDEO_STAGE1_INDEX", "1"}});
// With ffprobe disabled the stage derives its hints from extension and file size, so expectations
// do not depend on installed tools.
const EnvLookup kVideoEstimate =
    env_of({{"QZ4_VIDEO_STAGE1_INDEX", "1"}, {"QZ4_VIDEO_STAGE1_DISABLE_FFPROBE", "true"}});

// Replaces PATH for the life of the object.
class ScopedPath {
 public:
  // Tests list their own directory first to shadow an installed ffprobe, or alone to hide it.
  explicit ScopedPath(const std::string& path) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. If
    // PATH was unset, old_ stays empty and the destructor unsets it again instead of leaving an
    // empty PATH behind.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Runs a program found on PATH with its output discarded; returns its exit status or -1.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must not change until the spawn
  // returns. The closing null pointer is how posix_spawnp finds the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number directly and does not report through errno, hence the
  // test of rc. No shell is involved, so arguments need no quoting.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit status and also yields -1, which cannot be mistaken for
  // a status between 0 and 255.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Makes a one-second 64x48 clip of 10 frames; returns the codec used, or nullopt.
std::optional<std::string> make_clip(const std::string& path) {
  // The second encoder is tried when the first fails, for instance because ffmpeg was built
  // without libx264. The -y option lets that second attempt overwrite whatever the first one left
  // at the path.
  for (const auto& [encoder, codec] : {std::pair{"libx264", "h264"}, {"mpeg4", "mpeg4"}}) {
    if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             "testsrc=duration=1:size=64x48:rate=10", "-c:v", encoder, "-pix_fmt", "yuv420p",
             path}) == 0) {
      return codec;
    }
  }
  return std::nullopt;
}

// An executable ffprobe stand-in in `dir` that records its arguments one per line in `args_file`,
// prints `output` and exits with `status`.
void write_fake_ffprobe(const std::string& dir, const std::string& args_file,
                        std::string_view output, int status) {
  const std::string path = dir + "/ffprobe";
  // The output text becomes the format string of the shell's printf, so "\\n" in a test case turns
  // into a newline there, and a percent sign or single quote would need escaping. The ">"
  // truncates args_file on each run, so it holds the arguments of the latest run alone.
  write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file +
                       "'\nprintf '" + std::string(output) + "'\nexit " + std::to_string(status) +
                       "\n");
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> locations(const ParsedManifest& m) {
  std::vector<std::string> out;
  for (const auto& r : m.records) out.push_back(r.location);
  return out;
}

std::vector<std::optional<std::string>> hints(const ParsedManifest& m) {
  std::vector<std::optional<std::string>> out;
  for (const auto& r : m.records) out.push_back(r.decode_hint);
  return out;
}

// Spells the hint text out by hand, so a change of format in the indexer shows up as a failure
// here.
std::string hint(std::uint64_t frames, std::string_view codec) {
  return "qz4:video;frames=" + std::to_string(frames) + ";stream_id=0;codec=" + std::string(codec);
}
const std::string kCorrupt = "qz4:video;frames=1;stream_id=0;corrupt=true";

// Maps success to a visible marker, so an unexpected success fails the comparison with readable
// text instead of reading an error that is not there.
std::string error_text(const std::expected<ParsedManifest, SnapshotError>& r) {
  return r ? "<success>" : r.error().to_string();
}

// The value of `name=` in a log line, up to the next blank.
std::string field(const std::string& line, const std::string& name) {
  // The leading blank prevents a match on the tail of a longer name: "scanned" does not find
  // "dirs_scanned=".
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return "<absent>";
  // The 2 covers the blank and the equals sign. When no blank follows, find gives npos and substr
  // clamps the huge length to the end of the line. A value that itself contains a blank is cut
  // short.
  const auto begin = at + name.size() + 2;
  return line.substr(begin, line.find(' ', begin) - begin);
}

// ---- is_video_extension ------------------------------------------------------------------------

TEST(IsVideoExtension, LastComponentExtensionInAnyCase) {
  // A trailing slash is ignored, and a leading dot alone makes no extension: ".mp4" is a bare
  // name, while "..mpeg" has the stem "." and counts. Blanks are not trimmed, so "a.mp4 " is
  // refused.
  const std::pair<std::string, bool> cases[] = {
      {"a.mp4", true},  {"/d/A.MP4", true}, {"x.WebM", true},        {"clip.m4v/", true},
      {"..mpeg", true}, {"a.mov", true},    {"a.avi", true},         {"a.mkv", true},
      {"a.mpg", true},  {".mp4", false},    {"dir.mp4/file", false}, {"a.mp4.txt", false},
      {"noext", false}, {"a.", false},      {"a.mp4 ", false},       {"a.mp\xff", false},
      {"", false},      {"a.ts", false},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(is_video_extension(path), want) << path;
  }
}

// ---- Walk --------------------------------------------------------------------------------------

TEST(IndexLocalPrefix, WalkOrderSkippingAndNumbering) {
  core::TempDirForTesting tmp;
  const std::string root = tmp.sub("data");
  // The names _qz4 and shards are placed at the root and below it, as directories and, for
  // sub/shards, as a plain file. None of them may show up in the results.
  for (const char* f : {"a/b", "a-c", "b.txt", "Z", "a b/x", "sub/deep/z", "_qz4/other.tsv",
                        "shards/s0", "sub/shards", "sub/_qz4/m", "a/shards/y"}) {
    write_file(root + "/" + f);
  }
  // An empty directory adds no record but counts as scanned. The recursive total of 6 is the root,
  // a, "a b", sub, sub/deep and empty; skipped directories are not counted.
  fs::create_directories(root + "/empty");

  struct Case {
    bool recursive;
    std::vector<std::string> want;  // relative to the root
    std::uint64_t dirs_scanned;
  };
  const Case cases[] = {
      // Component order: "/" ranks below every byte, so "a/b" precedes "a b" and "a-c".
      {true, {"Z", "a/b", "a b/x", "a-c", "b.txt", "sub/deep/z"}, 6},
      {false, {"Z", "a-c", "b.txt"}, 1},
  };
  // Expected paths are built on the canonical root, since locations are recorded in that form.
  const std::string croot = canonical(root);
  for (const auto& c : cases) {
    observe::CapturedLog log;
    auto got = index_local_prefix(root, c.recursive, kNoEnv);
    ASSERT_TRUE(got) << got.error().to_string();
    std::vector<std::string> want;
    for (const auto& rel : c.want) want.push_back(croot + "/" + rel);
    EXPECT_THAT(locations(*got), ElementsAreArray(want)) << "recursive=" << c.recursive;
    for (std::size_t i = 0; i < got->records.size(); ++i) {
      const auto& r = got->records[i];
      // Ids follow the sorted order from 0 without gaps, so the same tree gives the same manifest.
      EXPECT_EQ(r.sample_id, i);
      EXPECT_FALSE(r.byte_offset || r.byte_length || r.decode_hint);
    }
    EXPECT_EQ(got->bytes, canonicalize_manifest_bytes(got->records));
    const auto summary = log.matching("snapshot index summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(field(summary[0], "dirs_scanned"), std::to_string(c.dirs_scanned));
    EXPECT_EQ(field(summary[0], "objects_indexed"), std::to_string(c.want.size()));
  }
}

TEST(IndexLocalPrefix, LocationsAreCanonicalWhateverTheRootSpelling) {
  core::TempDirForTesting tmp;
  const std::string root = tmp.sub("set");
  write_file(root + "/one");
  write_file(root + "/deeper/two");
  fs::create_directory_symlink(root, tmp.sub("link"));
  const std::string croot = canonical(root);

  // Blanks around the root are trimmed, dot components are resolved and a link given as the root
  // is followed. This differs from links found inside the tree, which are ignored.
  for (const std::string& spelling :
       {root, root + "/", "  " + root + "\t\n", tmp.path() + "/./set/../set", tmp.sub("link"),
        tmp.sub("link") + "/deeper/.."}) {
    auto got = index_local_prefix(spelling, true, kNoEnv);
    ASSERT_TRUE(got) << spelling << ": " << got.error().to_string();
    EXPECT_THAT(locations(*got), ElementsAre(croot + "/deeper/two", croot + "/one")) << spelling;
  }
}

TEST(IndexLocalPrefix, RelativeRootIsResolvedAgainstTheWorkingDirectory) {
  core::TempDirForTesting tmp;
  write_file(tmp.sub("rel/f"));
  const auto old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto got = index_local_prefix("rel", true, kNoEnv);
  // The working directory is restored before the first ASSERT, because a failing ASSERT returns
  // from the test at once and would leave later tests in a deleted directory.
  fs::current_path(old_cwd);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_THAT(locations(*got), ElementsAre(canonical(tmp.sub("rel/f"))));
}

TEST(IndexLocalPrefix, SymbolicLinksInsideTheTreeAreIgnored) {
  core::TempDirForTesting tmp;
  const std::string root = tmp.sub("root");
  write_file(tmp.sub("outside/file"));
  write_file(root + "/real");
  // One link each to a file, to a directory and to nothing. None yields a record, and the dangling
  // one does not make the walk fail either.
  fs::create_symlink(tmp.sub("outside/file"), root + "/to_file");
  fs::create_directory_symlink(tmp.sub("outside"), root + "/to_dir");
  fs::create_symlink(tmp.sub("nowhere"), root + "/dangling");

  auto got = index_local_prefix(root, true, kNoEnv);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_THAT(locations(*got), ElementsAre(canonical(root) + "/real"));
}

TEST(IndexLocalPrefix, NonUtf8NamesAreShownWithReplacementCharacters) {
  core::TempDirForTesting tmp;
  write_file(tmp.sub("bad\xff.bin"));
  auto got = index_local_prefix(tmp.path(), true, kNoEnv);
  ASSERT_TRUE(got) << got.error().to_string();
  // The byte 0xFF cannot occur in UTF-8 and is written as EF BF BD, the encoding of U+FFFD. The
  // recorded location therefore no longer spells the name on disk.
  EXPECT_THAT(locations(*got), ElementsAre(canonical(tmp.path()) + "/bad\xef\xbf\xbd.bin"));
}

TEST(IndexLocalPrefix, NamesARowCannotHoldAreRefused) {
  // Manifest rows separate columns with tabs and rows with line feeds, so such a name would split
  // its row. One bad name fails the whole indexing even though "fine" could be indexed.
  for (const std::string name : {"tab\there", "line\nfeed"}) {
    core::TempDirForTesting tmp;
    write_file(tmp.sub("fine"));
    write_file(tmp.sub(name));
    observe::CapturedLog log;
    auto got = index_local_prefix(tmp.path(), true, kNoEnv);
    EXPECT_EQ(error_text(got),
              "indexing parse error: indexed record invalid: location holds a tab or a line "
              "feed: " +
                  core::escape_quoted(canonical(tmp.path()) + "/" + name));
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

TEST(IndexLocalPrefix, FailuresAndTheirTexts) {
  core::TempDirForTesting tmp;
  // Creates the directory even when the file list is empty, which write_file alone would not do.
  const auto mk = [&](const std::string& name, std::initializer_list<std::string> files) {
    fs::create_directories(tmp.sub(name));
    for (const auto& f : files) write_file(tmp.sub(name + "/" + f));
    return tmp.sub(name);
  };
  const std::string empty = mk("empty", {});
  const std::string links = mk("links", {});
  // This link points to the directory that holds it, so a walk that followed links would descend
  // without end.
  fs::create_symlink(tmp.sub("links"), links + "/self");
  fs::create_symlink(tmp.sub("nowhere"), links + "/dangling");
  // The _qz4 directory holds no manifest.tsv, so the walk runs and finds nothing but reserved
  // names. The next two files check the same names as plain files.
  const std::string reserved = mk("reserved", {"_qz4/x", "shards/y"});
  write_file(tmp.sub("reserved2/shards"));
  write_file(tmp.sub("reserved2/_qz4"));
  // Has a file one level down, so it yields zero files when recursive is false.
  const std::string subdirs_only = mk("subdirs", {"a/file"});
  write_file(tmp.sub("regular"));

  const std::string zero = "indexing parse error: local index produced zero files";
  const std::pair<std::string, bool> zero_cases[] = {{empty, true},
                                                     {links, true},
                                                     {reserved, true},
                                                     {tmp.sub("reserved2"), true},
                                                     {subdirs_only, false}};
  for (const auto& [dir, recursive] : zero_cases) {
    observe::CapturedLog log;
    EXPECT_EQ(error_text(index_local_prefix(dir, recursive, kNoEnv)), zero) << dir;
    EXPECT_THAT(log.lines(), IsEmpty()) << "no summary for a failed walk";
  }
  // Errors about the root quote the path as given, not its canonical form, which does not exist
  // for a missing directory.
  EXPECT_EQ(error_text(index_local_prefix(tmp.sub("missing"), true, kNoEnv)),
            "indexing IO error: read_dir failed: " + tmp.sub("missing") +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(error_text(index_local_prefix(tmp.sub("regular"), true, kNoEnv)),
            "indexing IO error: read_dir failed: " + tmp.sub("regular") +
                ": Not a directory (os error 20)");
}

// ---- Precomputed manifest ----------------------------------------------------------------------

TEST(IndexLocalPrefix, PrecomputedManifestReplacesTheWalk) {
  core::TempDirForTesting tmp;
  const std::string root = tmp.sub("ds");
  write_file(root + "/ignored.mp4");
  // Covers what the parser tolerates: blank lines, a comment, CRLF, blanks around the equals sign,
  // rows out of order, a plus sign before an id and blanks around a location. The result is
  // rewritten in canonical form, with row 0 before row 1.
  write_file(root + "/_qz4/manifest.tsv",
             "\n"
             "schema_version = 0\r\n"
             "# written by hand\n"
             "1\ts3://b/k1\t\t\t\n"
             "\n"
             "+0\t /x/a \t0\t10\thint\n");
  for (bool recursive : {true, false}) {
    observe::CapturedLog log;
    // The leading blank is trimmed for finding the directory but kept in the log, hence "base= "
    // in the expected line. With video on, ignored.mp4 would be a candidate in a walk, yet neither
    // summary is logged.
    auto got = index_local_prefix(" " + root, recursive, kVideoOn);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->bytes, "schema_version=0\n0\t/x/a\t0\t10\thint\n1\ts3://b/k1\t\t\t\n");
    EXPECT_EQ(got->records.size(), 2u);
    EXPECT_THAT(log.lines(), ElementsAre(" INFO qz4_proof: indexed from precomputed manifest "
                                         "event=snapshot_index_precomputed_manifest base= " +
                                         root + " manifest_path=" + root + "/_qz4/manifest.tsv"));
  }
}

TEST(IndexLocalPrefix, PrecomputedManifestFailures) {
  core::TempDirForTesting tmp;
  // Each failing root except "gap" also holds an indexable file, which shows that a bad manifest
  // is reported and not replaced by a walk.
  write_file(tmp.sub("blank/_qz4/manifest.tsv"), "\n \n");
  write_file(tmp.sub("blank/file"));
  // A directory in the manifest's place can be opened for reading, but reading it fails, which
  // gives error 21.
  fs::create_directories(tmp.sub("dir/_qz4/manifest.tsv"));
  write_file(tmp.sub("dir/file"));
  // Ids must start at 0 and have no gaps. The single row has id 1, so the message expects 0 and
  // finds 1.
  write_file(tmp.sub("gap/_qz4/manifest.tsv"), "schema_version=0\n1\t/a\t\t\t\n");

  EXPECT_EQ(error_text(index_local_prefix(tmp.sub("blank"), true, kNoEnv)),
            "indexing parse error: empty manifest");
  EXPECT_EQ(error_text(index_local_prefix(tmp.sub("dir"), true, kNoEnv)),
            "indexing IO error: read precomputed manifest failed: " +
                tmp.sub("dir/_qz4/manifest.tsv") + ": Is a directory (os error 21)");
  EXPECT_EQ(error_text(index_local_prefix(tmp.sub("gap"), true, kNoEnv)),
            "dev manifest invariant violated: expected sample_id 0 but found 1");
}

TEST(IndexLocalPrefix, PrecomputedManifestThroughASymbolicLink) {
  core::TempDirForTesting tmp;
  write_file(tmp.sub("elsewhere.tsv"), "schema_version=0\n0\t/a\t\t\t\n");
  fs::create_directories(tmp.sub("ds/_qz4"));
  // The manifest is followed through a link, although the walk ignores links.
  fs::create_symlink(tmp.sub("elsewhere.tsv"), tmp.sub("ds/_qz4/manifest.tsv"));
  auto got = index_local_prefix(tmp.sub("ds"), true, kNoEnv);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->bytes, "schema_version=0\n0\t/a\t\t\t\n");
}

// ---- Summary events ----------------------------------------------------------------------------

TEST(IndexLocalPrefix, SummaryEventsExactLines) {
  core::TempDirForTesting tmp;
  write_file(tmp.sub("d/a.mp4"), std::string(120000, 'v'));
  write_file(tmp.sub("d/sub/b.txt"));
  const std::string base = tmp.sub("d") + "/ ";  // as received, before trimming

  struct Case {
    EnvLookup env;
    std::string video_summary_tail;
  };
  // With the stage off, a.mp4 is not even counted as a candidate, but the video summary line is
  // still written, with zeros.
  const Case cases[] = {
      {kNoEnv,
       "video_stage1_enabled=false video_candidates_total=0 video_hints_emitted_total=0 "
       "video_codec_unsupported_total=0 video_probe_corrupt_total=0"},
      {kVideoEstimate,
       "video_stage1_enabled=true video_candidates_total=1 video_hints_emitted_total=1 "
       "video_codec_unsupported_total=0 video_probe_corrupt_total=0"},
  };
  for (const auto& c : cases) {
    observe::CapturedLog log;
    ASSERT_TRUE(index_local_prefix(base, true, c.env));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string head =
        " INFO qz4_proof: snapshot index summary event=snapshot_index_summary backend=local base=" +
        base + " recursive=true objects_indexed=2 dirs_scanned=2 scan_ms=";
    // The scan time varies between runs, so the line is compared up to it and the rest is only
    // checked to be digits. This must be an ASSERT: on a shorter line the substr below would
    // throw.
    ASSERT_EQ(lines[0].substr(0, head.size()), head);
    const std::string ms = lines[0].substr(head.size());
    EXPECT_FALSE(ms.empty());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1],
              " INFO qz4_proof: video stage1 metadata extraction summary "
              "event=snapshot_video_stage1_metadata_summary backend=local base=" +
                  base + " recursive=true " + c.video_summary_tail);
  }
}

// ---- Video stage -------------------------------------------------------------------------------

TEST(VideoStage, RealFfprobeReadsCodecAndFrames) {
  core::TempDirForTesting tmp;
  const std::string root = tmp.sub("v");
  fs::create_directories(root);
  const auto codec = make_clip(root + "/clip.mp4");
  // The test fails rather than skips when ffmpeg is absent or can make no clip.
  ASSERT_TRUE(codec) << "ffmpeg could not make a test clip";
  // An audio-only file: ffprobe succeeds and prints no video stream.
  ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", "-c:a",
                 "aac", root + "/sound.mp4"}),
            0);
  write_file(root + "/garbage.mkv", "definitely not matroska");
  write_file(root + "/notes.txt", "not a video");

  observe::CapturedLog log;
  auto got = index_local_prefix(root, true, kVideoOn);
  ASSERT_TRUE(got) << got.error().to_string();
  // Hints come in path order: clip.mp4, garbage.mkv, notes.txt, sound.mp4. The clip has 10 frames,
  // one second at rate 10. A file with no video stream is marked corrupt just like an unreadable
  // one.
  EXPECT_THAT(hints(*got), ElementsAre(hint(10, *codec), kCorrupt, std::nullopt, kCorrupt));
  const auto summary = log.matching("video stage1");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(field(summary[0], "video_candidates_total"), "3");
  // A corrupt hint counts as emitted too, so three candidates give three hints, two of which also
  // appear in the corrupt total.
  EXPECT_EQ(field(summary[0], "video_hints_emitted_total"), "3");
  EXPECT_EQ(field(summary[0], "video_codec_unsupported_total"), "0");
  EXPECT_EQ(field(summary[0], "video_probe_corrupt_total"), "2");
}

TEST(VideoStage, ProbeOutputsAndExactArguments) {
  struct Case {
    std::string output;  // printf format text
    int status;
    std::string want;
  };
  // The first line of output decides, so a blank one is corrupt even if a good one follows. Codec
  // names are trimmed and lowercased, fields after the second are ignored, and a frame count that
  // is missing, unreadable or 0 becomes 1. A failing exit status outweighs good output. An unknown
  // codec keeps its count: "prores,240" gives 240 frames with codec=unsupported.
  const Case cases[] = {
      {"prores,240\\n", 0, hint(240, "unsupported")},
      {"H264,N/A\\n", 0, hint(1, "h264")},
      {"  HEVC , +25 ,extra\\r\\nvp9,3\\n", 0, hint(25, "hevc")},
      {"vp9,0", 0, hint(1, "vp9")},
      {"mjpeg\\n", 0, hint(1, "mjpeg")},
      {"h264,10\\n", 1, kCorrupt},
      {"", 0, kCorrupt},
      {"\\n\\nh264,5\\n", 0, kCorrupt},
      {"corrupt,5\\n", 0, kCorrupt},
      {" ,5\\n", 0, kCorrupt},
  };
  core::TempDirForTesting tmp;
  const std::string bin = tmp.sub("bin");
  fs::create_directories(bin);
  const std::string args_file = tmp.sub("args");
  // Shell metacharacters in the name prove the path is passed as one argument.
  const std::string name = "we ird;$(touch pwned)'q.MOV";
  write_file(tmp.sub("data/" + name));
  // The script's directory comes first, so it is found before an installed ffprobe.
  ScopedPath path(bin + ":/usr/bin:/bin");

  for (const auto& c : cases) {
    write_fake_ffprobe(bin, args_file, c.output, c.status);
    observe::CapturedLog log;
    auto got = index_local_prefix(tmp.sub("data"), true, kVideoOn);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_THAT(hints(*got), ElementsAre(c.want)) << c.output;
    const auto summary = log.matching("video stage1");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(field(summary[0], "video_codec_unsupported_total"),
              c.want.find("unsupported") != std::string::npos ? "1" : "0");
    EXPECT_EQ(field(summary[0], "video_probe_corrupt_total"), c.want == kCorrupt ? "1" : "0");
  }
  // What remains in the file comes from the last case. One argument per line works because the
  // name holds no line feed.
  std::vector<std::string> args;
  std::istringstream lines(file_text(args_file));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  EXPECT_THAT(args, ElementsAre("-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,nb_frames", "-of", "csv=p=0",
                                canonical(tmp.sub("data")) + "/" + name));
  // Had a shell expanded the name, touch would have created this file in the working directory of
  // the process.
  EXPECT_FALSE(fs::exists(tmp.sub("data/pwned")) || fs::exists("pwned"));
}

TEST(VideoStage, EstimatesWhenFfprobeIsMissingOrDisabled) {
  core::TempDirForTesting tmp;
  const std::string root = tmp.sub("v");
  write_file(root + "/clip.webm", std::string(120000, 'v'));
  write_file(root + "/x.MP4", std::string(10, 'v'));
  write_file(root + "/y.avi", "");
  write_file(root + "/z.mpeg", std::string(99999, 'v'));
  // The sizes fit whole division by 50000 with a minimum of 1: 120000 gives 2, 99999 gives 1, and
  // 10 bytes or an empty file still give 1. The codec is derived from the extension.
  const std::vector<std::optional<std::string>> want = {hint(2, "vp9"), hint(1, "h264"),
                                                        hint(1, "mpeg4"), hint(1, "mpeg4")};
  // "clip.webm" < "x.MP4" < "y.avi" < "z.mpeg" in byte order.
  {
    const std::string nothing = tmp.sub("no-bin");
    fs::create_directories(nothing);
    // PATH names a single empty directory, so no ffprobe can be found. This is not an error: the
    // stage falls back to estimates.
    ScopedPath path(nothing);
    auto got = index_local_prefix(root, true, kVideoOn);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_THAT(hints(*got), ElementsAreArray(want)) << "ffprobe missing";
  }
  {
    const std::string bin = tmp.sub("bin");
    // If this script ran, the hints would say 240 frames and the args file would exist. Both are
    // checked.
    write_fake_ffprobe(bin, tmp.sub("args"), "prores,240\\n", 0);
    ScopedPath path(bin + ":/usr/bin:/bin");
    auto got = index_local_prefix(root, true, kVideoEstimate);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_THAT(hints(*got), ElementsAreArray(want)) << "ffprobe disabled";
    EXPECT_FALSE(fs::exists(tmp.sub("args"))) << "a disabled ffprobe must not run";
  }
}

TEST(VideoStage, BytesPerFrameEstimateVariable) {
  core::TempDirForTesting tmp;
  write_file(tmp.sub("clip.mkv"), std::string(120000, 'v'));
  // Values that are not a positive u64 fall back to the default, which gives 2 frames for 120000
  // bytes. 18446744073709551616 is 2^64, one past the range. Blanks and one plus sign are
  // accepted, so " +1000 " gives 120. An estimate larger than the file, 120001, still gives 1.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 2},
      {"0", 2},
      {"-5", 2},
      {"abc", 2},
      {"18446744073709551616", 2},
      {"\xff", 2},
      {"", 2},
      {" +1000 ", 120},
      {"1000\n", 120},
      {"120001", 1},
      {"++1000", 2},
      {"40000", 3},
  };
  for (const auto& [value, frames] : cases) {
    std::map<std::string, std::string> vars = {{"QZ4_VIDEO_STAGE1_INDEX", "on"},
                                               {"QZ4_VIDEO_STAGE1_DISABLE_FFPROBE", "1"}};
    // Leaves the variable out for nullopt, so "unset" and "set to nothing" are tested as separate
    // cases.
    if (value) vars["QZ4_VIDEO_STAGE1_BYTES_PER_FRAME_ESTIMATE"] = *value;
    auto got = index_local_prefix(tmp.path(), true, env_of(vars));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_THAT(hints(*got), ElementsAre(hint(frames, "h264"))) << value.value_or("<unset>");
  }
}

TEST(VideoStage, FlagWords) {
  core::TempDirForTesting tmp;
  write_file(tmp.sub("clip.mp4"), std::string(100000, 'v'));
  // Accepted words are 1, true, yes and on, in any case and with blanks around them trimmed.
  // Anything else means off, without an error.
  const std::pair<std::string, bool> cases[] = {
      {"1", true},      {" TRUE ", true}, {"Yes", true},    {"on", true},
      {"\toN\n", true}, {"0", false},     {"2", false},     {"y", false},
      {"", false},      {"off", false},   {"true1", false}, {"o n", false},
  };
  for (const auto& [word, on] : cases) {
    observe::CapturedLog log;
    auto got = index_local_prefix(
        tmp.path(), true,
        env_of({{"QZ4_VIDEO_STAGE1_INDEX", word}, {"QZ4_VIDEO_STAGE1_DISABLE_FFPROBE", "YES"}}));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_THAT(hints(*got),
                ElementsAre(on ? std::optional<std::string>(hint(2, "h264")) : std::nullopt))
        << '"' << word << '"';
    // The summary appears for both outcomes, so the flag can be read from the log even when the
    // stage is off.
    const auto summary = log.matching("video stage1");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(field(summary[0], "video_stage1_enabled"), on ? "true" : "false");
  }
}

TEST(VideoStage, FfprobeThatCannotBeStartedFailsTheIndexing) {
  core::TempDirForTesting tmp;
  const std::string bin = tmp.sub("bin");
  write_file(bin + "/ffprobe", "#!/bin/sh\necho h264,1\n");
  ::chmod((bin + "/ffprobe").c_str(), 0644);  // present but not executable
  write_file(tmp.sub("v/a.mp4"));
  // PATH holds this directory alone, so the search cannot go on to an installed ffprobe. A program
  // that is found but cannot be executed fails the indexing, unlike a missing one, which leads to
  // estimates.
  ScopedPath path(bin);
  observe::CapturedLog log;
  EXPECT_EQ(error_text(index_local_prefix(tmp.sub("v"), true, kVideoOn)),
            "indexing IO error: ffprobe invocation failed for " + canonical(tmp.sub("v/a.mp4")) +
                ": Permission denied (os error 13)");
  EXPECT_THAT(log.lines(), IsEmpty());
}

// ---- LocalDirectorySourceResolver --------------------------------------------------------------

TEST(LocalDirectorySourceResolver, BasesAndTheirDirectories) {
  core::TempDirForTesting tmp;
  const std::string root = tmp.sub("ds");
  write_file(root + "/a");
  write_file(tmp.sub("regular"));
  const LocalDirectorySourceResolver resolver(kNoEnv);
  EXPECT_EQ(resolver.scheme(), "file");

  // With true as the third argument the manifest is returned in bytes and temp_path stays empty;
  // false writes it to a file instead.
  auto plain = resolver.index_manifest(root, true, true);
  ASSERT_TRUE(plain) << plain.error().to_string();
  const std::string want_bytes = "schema_version=0\n0\t" + canonical(root) + "/a\t\t\t\n";
  EXPECT_EQ(plain->bytes, want_bytes);
  EXPECT_EQ(plain->manifest_hash, manifest_store::sha256_hex(want_bytes));
  EXPECT_EQ(plain->byte_len, want_bytes.size());
  EXPECT_FALSE(plain->temp_path);

  auto prefixed = resolver.index_manifest("file://" + root, true, true);
  ASSERT_TRUE(prefixed) << prefixed.error().to_string();
  // The same directory under either spelling gives the same bytes and hence the same hash.
  EXPECT_EQ(prefixed->manifest_hash, plain->manifest_hash);

  // The refusal names the base as received; its cause, the directory it looked for and why it
  // is none.
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string enotdir = "Not a directory (os error 20)";
  const std::pair<std::string, std::string> cases[] = {
      {"FILE://" + root, "FILE://" + root + ": " + enoent},
      {"file://" + tmp.sub("missing"), tmp.sub("missing") + ": " + enoent},
      {tmp.sub("regular"), tmp.sub("regular") + ": " + enotdir},
      {"file://" + tmp.sub("regular"), tmp.sub("regular") + ": " + enotdir},
      {"file://", enoent},
      {"", enoent},
  };
  for (const auto& [base, cause] : cases) {
    auto got = resolver.index_manifest(base, true, true);
    // Must be an ASSERT, since the lines below read the error, which a success does not have.
    ASSERT_FALSE(got) << base;
    EXPECT_EQ(got.error().to_string(), "indexing is not supported for dataset link base: " + base);
    EXPECT_EQ(got.error().kind(), SnapshotError::Kind::kIndexUnsupported);
    EXPECT_EQ(got.error().causes(), std::vector<std::string>{cause}) << base;
  }
}

TEST(LocalDirectorySourceResolver, RelativeFileBaseAndSpooledManifest) {
  core::TempDirForTesting tmp;
  write_file(tmp.sub("rel/a"));
  const LocalDirectorySourceResolver resolver(kNoEnv);
  const auto old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  // After the scheme is removed, "rel" is resolved against the working directory. The manifest
  // still records the canonical absolute path.
  auto got = resolver.index_manifest("file://rel", true, false);
  fs::current_path(old_cwd);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(got->temp_path);
  const std::string want = "schema_version=0\n0\t" + canonical(tmp.sub("rel/a")) + "\t\t\t\n";
  EXPECT_TRUE(got->bytes.empty());
  EXPECT_EQ(file_text(*got->temp_path), want);
  EXPECT_EQ(got->byte_len, want.size());
  // The spooled file outlives the call, so the receiver of temp_path has to remove it.
  fs::remove(*got->temp_path);
}

TEST(LocalDirectorySourceResolver, IndexingErrorsPassThrough) {
  core::TempDirForTesting tmp;
  const LocalDirectorySourceResolver resolver(kNoEnv);
  auto got = resolver.index_manifest(tmp.path(), true, true);
  ASSERT_FALSE(got);
  // The directory exists, so the base is accepted. The indexer's own error then comes back
  // unchanged, not wrapped as an unsupported base.
  EXPECT_EQ(got.error().to_string(), "indexing parse error: local index produced zero files");
}

}  // namespace
}  // namespace qz4::dataset
