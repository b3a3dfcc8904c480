// qz4-disk-save: the disk's own limit for a snapshot save. Writes a file of --bytes to a
// temporary name in --dir, syncs it, renames it over a fixed name and syncs the directory, --runs
// times, and prints the median time of one such save in milliseconds, then the median time of
// its directory sync alone.
//
//   qz4-disk-save --dir build/bench-run --bytes 60000000 [--runs 7]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  std::string dir = ".";
  std::size_t bytes = 0;
  int runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--dir") dir = argv[i + 1];
    if (flag == "--bytes") bytes = std::stoull(argv[i + 1]);
    if (flag == "--runs") runs = std::stoi(argv[i + 1]);
  }
  if (bytes == 0 || runs <= 0) {
    std::fprintf(stderr, "usage: %s --dir DIR --bytes N [--runs 7]\n", argv[0]);
    return 2;
  }
  // Printable bytes, as a JSON document has.
  std::string data(bytes, '7');
  const std::string tmp = dir + "/disk-save.tmp";
  const std::string path = dir + "/disk-save.json";
  std::vector<double> ms;
  std::vector<double> dir_ms;
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) {
    std::perror("open dir");
    return 1;
  }
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
      std::perror("open");
      return 1;
    }
    for (std::size_t off = 0; off < data.size();) {
      const ssize_t n = write(fd, data.data() + off, data.size() - off);
      if (n <= 0) {
        std::perror("write");
        return 1;
      }
      off += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
      std::perror("sync");
      return 1;
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (fsync(dir_fd) != 0) {
      std::perror("sync dir");
      return 1;
    }
    const auto t2 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    dir_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  close(dir_fd);
  unlink(path.c_str());
  std::sort(ms.begin(), ms.end());
  std::sort(dir_ms.begin(), dir_ms.end());
  std::printf("%.1f %.3f\n", ms[ms.size() / 2], dir_ms[dir_ms.size() / 2]);
  return 0;
}
