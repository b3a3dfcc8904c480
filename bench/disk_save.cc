// qz4-disk-save: the disk's own limits for the coordinator's file replacements.
//
// A snapshot save: writes a file of --bytes to a temporary name in --dir, syncs it, renames it
// over a fixed name and syncs the directory, --runs times, and prints the median time of one
// such save in milliseconds, then the median time of its directory sync alone.
//
//   qz4-disk-save --dir build/bench-run --bytes 60000000 [--runs 7]
//
// A leader-lease renewal (--lease): the same replacement of a lease-sized file (about 80 bytes),
// and prints three medians in milliseconds: one raw fsync of such a file after its write, the
// renewal's write and rename without any sync (as the coordinator wrote the lease before), and
// with both syncs (write, fsync, rename, directory fsync, as it writes it now).
//
//   qz4-disk-save --dir build/bench-run --lease [--runs 201]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Fails the run with the name of the call that failed.
void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

void write_whole(int fd, const std::string& data) {
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    check(n > 0, "write");
    off += static_cast<std::size_t>(n);
  }
}

// Where the timings of one replacement go; `dir_ms` is its directory sync's part.
struct Timing {
  double ms = 0;
  double dir_ms = 0;
};

// One replacement of `path` by `tmp` holding `data`, with the file's and the directory's syncs
// when `durable`.
Timing replace(const std::string& tmp, const std::string& path, const std::string& data, int dir_fd,
               bool durable) {
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  check(fd >= 0, "open");
  write_whole(fd, data);
  check(!durable || fsync(fd) == 0, "fsync");
  check(close(fd) == 0, "close");
  check(rename(tmp.c_str(), path.c_str()) == 0, "rename");
  const auto t1 = std::chrono::steady_clock::now();
  check(!durable || fsync(dir_fd) == 0, "sync dir");
  const auto t2 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(t2 - t0).count(),
          std::chrono::duration<double, std::milli>(t2 - t1).count()};
}

// The time of one fsync of `path` right after `data` was written to it.
double raw_fsync_ms(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  check(fd >= 0, "open");
  write_whole(fd, data);
  const auto t0 = std::chrono::steady_clock::now();
  check(fsync(fd) == 0, "fsync");
  const auto t1 = std::chrono::steady_clock::now();
  check(close(fd) == 0, "close");
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  std::size_t bytes = 0;
  bool lease = false;
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--lease") lease = true;
    if (i + 1 >= argc) continue;
    if (flag == "--dir") dir = argv[i + 1];
    if (flag == "--bytes") bytes = std::stoull(argv[i + 1]);
    if (flag == "--runs") runs = std::stoi(argv[i + 1]);
  }
  if (runs == 0) runs = lease ? 201 : 7;
  if ((!lease && bytes == 0) || runs <= 0) {
    std::fprintf(stderr, "usage: %s --dir DIR (--bytes N | --lease) [--runs N]\n", argv[0]);
    return 2;
  }
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  check(dir_fd >= 0, "open dir");
  const std::string tmp = dir + "/disk-save.tmp";
  const std::string path = dir + "/disk-save.json";
  if (lease) {
    const std::string record =
        "v=1\nterm=1\nleader_id=coordinator-0123456789\nexpires_unix_time_ms=1700000000000\n";
    std::vector<double> raw, before, now;
    for (int r = 0; r < runs; ++r) {
      raw.push_back(raw_fsync_ms(tmp, record));
      before.push_back(replace(tmp, path, record, dir_fd, /*durable=*/false).ms);
      now.push_back(replace(tmp, path, record, dir_fd, /*durable=*/true).ms);
    }
    std::printf("%.3f %.3f %.3f\n", median(raw), median(before), median(now));
  } else {
    // Printable bytes, as a JSON document has.
    const std::string data(bytes, '7');
    std::vector<double> ms, dir_ms;
    for (int r = 0; r < runs; ++r) {
      const Timing t = replace(tmp, path, data, dir_fd, /*durable=*/true);
      ms.push_back(t.ms);
      dir_ms.push_back(t.dir_ms);
    }
    std::printf("%.1f %.3f\n", median(ms), median(dir_ms));
  }
  close(dir_fd);
  unlink(path.c_str());
  return 0;
}
