/*
 * Turns a local directory into a canonical manifest. A precomputed manifest, when present, is
 * parsed and returned at once; otherwise the tree is walked, the files are sorted, and each one
 * passes through the video stage and record validation before the records are rendered to bytes.
 * Sorting has to come before numbering, because a record's id is its position in the sorted list.
 * The video stage is one object per indexing, and its counters feed the closing log event. An
 * error on one file ends the whole indexing, so no partial manifest is returned.
 */
#include "dataset/local_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/file_ops.h"
#include "core/io_error.h"
#include "core/manifest_record.h"
#include "core/saturating.h"
#include "core/text.h"
#include "dataset/snapshot_resolver.h"
#include "observe/log.h"
#include "observe/targets.h"

// POSIX leaves the declaration of this variable to the program. It stands outside the namespaces
// so that it names the C library's own global.
extern char** environ;

namespace qz4::dataset {
namespace {

using core::IoError;

constexpr std::uint64_t kDefaultBytesPerFrame = 50000;
// There is no codec field in this form, so the searches for "codec=unsupported" and "corrupt=true"
// in VideoStage::hint_for never both match one hint.
constexpr std::string_view kCorruptHint = "qz4:video;frames=1;stream_id=0;corrupt=true";

// A path as shown to people: invalid UTF-8 replaced by U+FFFD.
std::string display(std::string_view path) { return core::decode_utf8_lossy(path); }

// ---- Environment -------------------------------------------------------------------------------

std::uint64_t bytes_per_frame(const EnvLookup& env) {
  const auto v = core::trimmed_env(env, "QZ4_VIDEO_STAGE1_BYTES_PER_FRAME_ESTIMATE");
  if (!v) return kDefaultBytesPerFrame;
  const auto n = core::parse_u64(*v);
  // Zero is refused along with unparsable text, because estimate() divides by this value.
  return n && *n != 0 ? *n : kDefaultBytesPerFrame;
}

// ---- Paths -------------------------------------------------------------------------------------

// The extension of the last component in ASCII lower case: nullopt when the component has no "."
// or only a leading one, or when the extension is not UTF-8.
std::optional<std::string> lower_extension(std::string_view path) {
  // Trailing separators and "." components do not name a component of their own.
  while (true) {
    // The size checks keep the root "/" from being stripped to nothing. "clip.MP4/./" loses "/",
    // then "/.", and ends as "clip.MP4", whose extension is "mp4".
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Without this case the last dot of ".." would sit at index 1 and give an empty extension
  // instead of none.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 marks a hidden file, so ".mp4" has no extension, while ".a.mp4" has "mp4".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  // check_utf8 yields a value when the text is invalid, so a true result here means bad UTF-8.
  if (core::check_utf8(ext)) return std::nullopt;
  return core::ascii_lower(ext);
}

// Component-wise byte order: a component that is a prefix of another sorts first, so "a/b" comes
// before "a-c". Names hold no "/" or NUL, so ranking "/" below every other byte is exactly that.
bool component_less(std::string_view a, std::string_view b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  // This test comes first so that equal paths compare as not less; std::sort needs that
  // strictness. After it, reaching the end of a means that a is a proper prefix of b and sorts
  // first.
  if (ib == b.end()) return false;
  if (ia == a.end()) return true;
  // The cast to unsigned char puts bytes from 0x80 upward after ASCII, even where plain char is
  // signed. For "a/b" and "a-c" the first difference is "/" against "-", so 0 is compared with 45.
  const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c); };
  return rank(*ia) < rank(*ib);
}

std::optional<std::string> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free, not delete. The text is copied into a string before that happens.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// ---- Walk --------------------------------------------------------------------------------------

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct WalkResult {
  std::vector<std::string> files;  // root-prefixed walked paths, unsorted
  std::uint64_t dirs_scanned = 0;
};

std::unexpected<SnapshotError> io_failure(std::string text) {
  return std::unexpected(SnapshotError::index_io(std::move(text)));
}

// Lists `root` with an explicit stack, so that the depth of the tree never touches the call stack.
std::expected<WalkResult, SnapshotError> walk(const std::string& root, bool recursive) {
  WalkResult out;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    // The root counts as well, so a walk that is not recursive reports 1.
    out.dirs_scanned = core::saturating_add(out.dirs_scanned, 1);
    // The handle is closed at the end of each round, and sub-directories are only pushed as names.
    // One directory is open at a time, however deep the tree is.
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) {
      return io_failure("read_dir failed: " + display(dir) + ": " +
                        IoError::from_errno(errno).to_string());
    }
    while (true) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // must be cleared before each call, or a leftover value would turn a normal end into a
      // failure.
      errno = 0;
      const dirent* entry = ::readdir(handle.get());
      if (entry == nullptr) {
        if (errno != 0) return io_failure(IoError::from_errno(errno).to_string());
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || name == "_qz4" || name == "shards") continue;
      unsigned char type = entry->d_type;
      // Some file systems do not fill in the entry type, so it is looked up with fstatat.
      // AT_SYMLINK_NOFOLLOW keeps a link from being reported as its target. Links and special
      // files then stay DT_UNKNOWN and match neither branch below.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return io_failure(IoError::from_errno(errno).to_string());
        }
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (type == DT_REG) {
        out.files.push_back(core::join_path(dir, name));
      } else if (type == DT_DIR && recursive) {
        // The stack is last in, first out, and readdir promises no order either, so the files come
        // out in no useful order. The caller sorts them.
        stack.push_back(core::join_path(dir, name));
      }
    }
  }
  return out;
}

// ---- ffprobe -----------------------------------------------------------------------------------

struct ProbeOutput {
  bool success = false;    // exited with status 0
  std::string first_line;  // standard output up to its first line feed
};

// Ties the init and destroy calls of the spawn actions to one scope, so each return path of
// run_ffprobe releases them. Copying is disabled because two copies would destroy the same actions
// twice.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Runs ffprobe on `path` with no input and waits for it. nullopt when the program is not found.
// The path is one argument of the program, never shell text.
std::expected<std::optional<ProbeOutput>, IoError> run_ffprobe(const std::string& path) {
  int pipe_fds[2];
  // O_CLOEXEC closes both original pipe ends in the child when the program starts. The copy that
  // dup2 places on standard output does not carry the flag and stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  core::ScopedFd read_end(core::FileOps::posix(), pipe_fds[0]);
  core::ScopedFd write_end(core::FileOps::posix(), pipe_fds[1]);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  // Standard error is taken from the child and never read.
  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // Ten arguments and the terminating null pointer that the spawn call needs make up the 11
  // entries. The path pointer borrows from the parameter, which outlives the call.
  std::array<const char*, 11> argv = {"ffprobe",
                                      "-v",
                                      "error",
                                      "-select_streams",
                                      "v:0",
                                      "-show_entries",
                                      "stream=codec_name,nb_frames",
                                      "-of",
                                      "csv=p=0",
                                      path.c_str(),
                                      nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH for the program and returns the error number directly instead of
  // setting errno, so the checks below use the return value. The parent's write end is closed
  // right after the call, since the read loop would otherwise never see the end of the stream.
  const int spawned = ::posix_spawnp(&pid, "ffprobe", actions.get(), nullptr,
                                     const_cast<char* const*>(argv.data()), environ);
  (void)write_end.close();
  if (spawned == ENOENT) return std::nullopt;
  if (spawned != 0) return std::unexpected(IoError::from_errno(spawned));

  // Drain everything so the child never blocks on a full pipe; keep only the first line.
  ProbeOutput out;
  bool line_done = false;
  std::optional<IoError> read_error;
  char buf[4096];
  while (true) {
    const auto n = core::FileOps::posix().read(read_end.get(), buf, sizeof buf);
    if (!n) {
      // A read error does not return at once, because the child must still be waited for or it
      // would remain as a zombie. The error is reported after waitpid.
      read_error = n.error();
      break;
    }
    if (*n == 0) break;
    if (line_done) continue;
    const std::string_view chunk(buf, *n);
    const std::size_t lf = chunk.find('\n');
    // Without a line feed lf is npos and the whole chunk is appended, so a line split over several
    // reads is put together. For "h264,30\nrest" only "h264,30" is kept.
    out.first_line.append(chunk.substr(0, lf));
    line_done = lf != std::string_view::npos;
  }
  (void)read_end.close();

  int status = 0;
  pid_t waited;
  // A signal can interrupt the wait before the child has ended, so EINTR repeats the call. Closing
  // the read end beforehand keeps a child that is still writing after a read error from blocking
  // on a full pipe and stalling this wait.
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(IoError::from_errno(errno));
  if (read_error) return std::unexpected(*read_error);
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first. A child
  // killed by a signal counts as a failed run.
  out.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// ---- Video stage -------------------------------------------------------------------------------

bool is_supported_codec(std::string_view codec) {
  static constexpr std::array<std::string_view, 7> kSupported = {"vp9",  "av1",   "h264", "hevc",
                                                                 "h263", "mpeg4", "mjpeg"};
  return std::find(kSupported.begin(), kSupported.end(), codec) != kSupported.end();
}

// Codecs outside the list keep their frame count but lose their name: 12 frames of "vp8" become
// "qz4:video;frames=12;stream_id=0;codec=unsupported". The comparison is exact, so callers pass
// lower case.
std::string video_hint(std::uint64_t frames, std::string_view codec) {
  std::string hint = "qz4:video;frames=" + std::to_string(frames) + ";stream_id=0;codec=";
  hint.append(is_supported_codec(codec) ? codec : "unsupported");
  return hint;
}

// The hint for one probe run: the codec and frame count of its first output line, or the corrupt
// form for a failed run or an unusable line.
std::string hint_from_probe(const ProbeOutput& probe) {
  if (!probe.success) return std::string(kCorruptHint);
  std::string_view line = probe.first_line;
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string decoded = core::decode_utf8_lossy(line);
  const std::string_view trimmed = core::trim(decoded);
  if (trimmed.empty()) return std::string(kCorruptHint);

  const std::size_t comma = trimmed.find(',');
  // Without a comma the whole line is the codec and the frame count stays 1.
  const std::string codec = core::ascii_lower(core::trim(trimmed.substr(0, comma)));
  std::uint64_t frames = 1;
  if (comma != std::string_view::npos) {
    std::string_view rest = trimmed.substr(comma + 1);
    // Fields after the second are cut off, so "h264,30,x" still gives 30 frames. A count that is
    // not a number, such as "N/A", falls back to 1, and so does 0, which means a usable line never
    // yields fewer than one frame.
    rest = rest.substr(0, rest.find(','));
    frames = core::parse_u64(core::trim(rest)).value_or(1);
    if (frames == 0) frames = 1;
  }
  if (codec.empty() || codec == "corrupt") return std::string(kCorruptHint);
  return video_hint(frames, codec);
}

// Guesses the codec when no probe result exists. Any extension not named here, "mkv" for instance,
// is taken as h264.
std::string_view codec_from_extension(std::string_view path) {
  const auto ext = lower_extension(path);
  if (ext && (*ext == "avi" || *ext == "mpg" || *ext == "mpeg")) return "mpeg4";
  if (ext && *ext == "webm") return "vp9";
  return "h264";
}

// Totals over one indexing. The last two count subsets of the emitted hints, since unsupported and
// corrupt files still receive a hint.
struct VideoCounters {
  std::uint64_t candidates = 0;
  std::uint64_t hints_emitted = 0;
  std::uint64_t codec_unsupported = 0;
  std::uint64_t probe_corrupt = 0;
};

// Decides the hint of each file and keeps the totals. The environment is read once in the
// constructor, so the settings cannot change between the files of one indexing. With the stage
// off, the other two settings are not looked up.
class VideoStage {
 public:
  explicit VideoStage(const EnvLookup& env)
      : enabled_(snapshot_env_bool("QZ4_VIDEO_STAGE1_INDEX", env)),
        ffprobe_disabled_(enabled_ && snapshot_env_bool("QZ4_VIDEO_STAGE1_DISABLE_FFPROBE", env)),
        bytes_per_frame_(enabled_ ? bytes_per_frame(env) : kDefaultBytesPerFrame) {}

  bool enabled() const { return enabled_; }
  const VideoCounters& counters() const { return counters_; }

  // The hint of `path` when the stage is on and it is a video file, else nullopt.
  std::expected<std::optional<std::string>, SnapshotError> hint_for(const std::string& path) {
    if (!enabled_ || !is_video_extension(path)) return std::nullopt;
    counters_.candidates = core::saturating_add(counters_.candidates, 1);
    // A failure here leaves the candidate counted without a hint, but it also ends the indexing,
    // so a logged summary has equal totals for both.
    auto hint = compute(path);
    if (!hint) return std::unexpected(std::move(hint.error()));
    counters_.hints_emitted = core::saturating_add(counters_.hints_emitted, 1);
    if (hint->find("codec=unsupported") != std::string::npos) {
      counters_.codec_unsupported = core::saturating_add(counters_.codec_unsupported, 1);
    }
    if (hint->find("corrupt=true") != std::string::npos) {
      counters_.probe_corrupt = core::saturating_add(counters_.probe_corrupt, 1);
    }
    return std::move(*hint);
  }

 private:
  std::expected<std::string, SnapshotError> compute(const std::string& path) const {
    // Three outcomes differ here: a failure to run or read the program is an error, a run that
    // ends badly gives the corrupt hint, and a missing program falls through to the estimate.
    if (!ffprobe_disabled_) {
      auto probe = run_ffprobe(path);
      if (!probe) {
        return io_failure("ffprobe invocation failed for " + display(path) + ": " +
                          probe.error().to_string());
      }
      if (*probe) return hint_from_probe(**probe);
      // Without the program every video file is estimated.
    }
    return estimate(path);
  }

  std::expected<std::string, SnapshotError> estimate(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return io_failure("stat " + display(path) +
                        " failed: " + IoError::from_errno(errno).to_string());
    }
    const auto len = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 1;
    // Integer division rounds down, and the maximum lifts small files to one frame. With the
    // default of 50000 bytes per frame, 120000 bytes give 2 frames and 10 bytes give 1.
    return video_hint(std::max<std::uint64_t>(1, len / bytes_per_frame_),
                      codec_from_extension(path));
  }

  // Members are initialized in the order of declaration, and the next two initializers read
  // enabled_, so it must stay first.
  bool enabled_;
  bool ffprobe_disabled_;
  std::uint64_t bytes_per_frame_;
  VideoCounters counters_;
};

// ---- Records -----------------------------------------------------------------------------------

std::unexpected<SnapshotError> invalid_record(std::string text) {
  return std::unexpected(SnapshotError::index_parse("indexed record invalid: " + std::move(text)));
}

std::expected<core::ManifestRecord, SnapshotError> make_record(std::uint64_t id,
                                                               std::string location,
                                                               std::optional<std::string> hint) {
  core::ManifestRecord record;
  record.sample_id = id;
  // Valid text is moved through unchanged; only invalid UTF-8 is rewritten with replacement
  // characters. The caller has finished probing by then, so the file was opened under its real
  // bytes.
  record.location = core::check_utf8(location) ? display(location) : std::move(location);
  record.decode_hint = std::move(hint);
  if (auto valid = record.validate(); !valid) {
    return invalid_record(std::string(core::to_string(valid.error())));
  }
  // The hint is always one of the video stage's own texts, so only the location can fail here.
  if (!record.fits_one_row()) {
    return invalid_record("location holds a tab or a line feed: " +
                          core::escape_quoted(record.location));
  }
  return record;
}

std::expected<ParsedManifest, SnapshotError> index_precomputed(std::string_view base,
                                                               const std::string& path) {
  auto bytes = core::read_file(core::FileOps::posix(), path);
  if (!bytes) {
    return io_failure("read precomputed manifest failed: " + display(path) + ": " +
                      bytes.error().to_string());
  }
  const std::string shown_base = display(base);
  const std::string shown_path = display(path);
  // The event is written before parsing, so it also appears for a manifest that then fails to
  // parse.
  observe::event(
      observe::Level::kInfo, observe::target::kProof, "indexed from precomputed manifest",
      {observe::display("event", "snapshot_index_precomputed_manifest"),
       observe::display("base", shown_base), observe::display("manifest_path", shown_path)});
  return parse_canonical_manifest_tsv_bytes(*bytes);
}

}  // namespace

bool is_video_extension(std::string_view path) {
  static constexpr std::array<std::string_view, 8> kVideo = {"mp4", "mov", "avi",  "mkv",
                                                             "m4v", "mpg", "webm", "mpeg"};
  const auto ext = lower_extension(path);
  return ext && std::find(kVideo.begin(), kVideo.end(), *ext) != kVideo.end();
}

std::expected<ParsedManifest, SnapshotError> index_local_prefix(std::string_view dir,
                                                                bool recursive,
                                                                const EnvLookup& env) {
  const auto start = std::chrono::steady_clock::now();
  const std::string root(core::trim(dir));

  const std::string precomputed = core::join_path(core::join_path(root, "_qz4"), "manifest.tsv");
  // Any stat failure, not only a missing file, leads to the walk. When the file is found, neither
  // `recursive` nor the video settings have an effect, and the two summary events are not logged.
  if (struct stat st{}; ::stat(precomputed.c_str(), &st) == 0) {
    return index_precomputed(dir, precomputed);
  }

  auto walked = walk(root, recursive);
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::vector<std::string>& files = walked->files;
  std::sort(files.begin(), files.end(),
            [](const std::string& a, const std::string& b) { return component_less(a, b); });
  if (files.empty()) {
    return std::unexpected(SnapshotError::index_parse("local index produced zero files"));
  }

  // Every walked entry below the root is a real directory or regular file, never a symbolic link,
  // so resolving the root once resolves every path under it.
  const std::size_t walked_prefix = core::join_path(root, "").size();
  const std::optional<std::string> canonical_root = canonical_path(root);

  VideoStage video(env);
  ParsedManifest out;
  out.records.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // If the root could not be resolved, the walked path itself becomes the location.
    std::string location =
        canonical_root
            ? core::join_path(*canonical_root, std::string_view(files[i]).substr(walked_prefix))
            : std::move(files[i]);
    // The hint is computed before the location is moved into the record, because the probe needs
    // the path.
    auto hint = video.hint_for(location);
    if (!hint) return std::unexpected(std::move(hint.error()));
    auto record = make_record(i, std::move(location), std::move(*hint));
    if (!record) return std::unexpected(std::move(record.error()));
    out.records.push_back(std::move(*record));
    // Swapping with a temporary releases the path's memory at once, which assigning an empty
    // string need not do. The path list thus shrinks while the records grow.
    std::string().swap(files[i]);
  }
  out.bytes = canonicalize_manifest_bytes(out.records);

  const std::string shown_base = display(dir);
  observe::event(
      observe::Level::kInfo, observe::target::kProof, "snapshot index summary",
      {observe::display("event", "snapshot_index_summary"), observe::display("backend", "local"),
       observe::display("base", shown_base), observe::flag("recursive", recursive),
       observe::num("objects_indexed", out.records.size()),
       observe::num("dirs_scanned", walked->dirs_scanned),
       observe::num("scan_ms", core::whole_millis(std::chrono::steady_clock::now() - start))});
  const VideoCounters& counts = video.counters();
  observe::event(observe::Level::kInfo, observe::target::kProof,
                 "video stage1 metadata extraction summary",
                 {observe::display("event", "snapshot_video_stage1_metadata_summary"),
                  observe::display("backend", "local"), observe::display("base", shown_base),
                  observe::flag("recursive", recursive),
                  observe::flag("video_stage1_enabled", video.enabled()),
                  observe::num("video_candidates_total", counts.candidates),
                  observe::num("video_hints_emitted_total", counts.hints_emitted),
                  observe::num("video_codec_unsupported_total", counts.codec_unsupported),
                  observe::num("video_probe_corrupt_total", counts.probe_corrupt)});
  return out;
}

std::expected<IndexedManifest, SnapshotError> LocalDirectorySourceResolver::index_manifest(
    std::string_view base, bool recursive, bool materialize) const {
  constexpr std::string_view kFilePrefix = "file://";
  // This is a view into `base`, so the stat call below needs a std::string copy to get a
  // terminating NUL.
  const std::string_view dir =
      base.starts_with(kFilePrefix) ? base.substr(kFilePrefix.size()) : base;
  struct stat st {};
  // errno is kept as a value, with 0 for success. An existing path that is no directory sets no
  // errno, so ENOTDIR stands in for it in the message.
  const int found = ::stat(std::string(dir).c_str(), &st) == 0 ? 0 : errno;
  if (found != 0 || !S_ISDIR(st.st_mode)) {
    // The refusal names the base as given; its cause, the directory looked for and why it is none.
    const std::string why = IoError::from_errno(found != 0 ? found : ENOTDIR).to_string();
    return std::unexpected(SnapshotError::index_unsupported(
        std::string(base), dir.empty() ? why : display(dir) + ": " + why));
  }
  auto indexed = index_local_prefix(dir, recursive, env_);
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  return indexed_manifest_from_bytes(std::move(indexed->records), std::move(indexed->bytes),
                                     materialize);
}

}  // namespace qz4::dataset
