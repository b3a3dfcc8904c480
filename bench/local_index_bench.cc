// Indexing a local directory tree of many small files: the walk, the sort, the record list and the
// canonical rendering (index_local_prefix), and the same plus hashing (the "file" resolver).
//
//   local_index_bench [--files=N] [benchmark flags]
//
// The tree (N files of 16 bytes, 1000 to a directory, in two levels) is made once under TMPDIR
// and removed at exit.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "dataset/local_directory.h"

namespace {

namespace fs = std::filesystem;

// Both benchmarks check or report against this count and the tree is built from it once, so it
// must be final before the first call of tree().
std::uint64_t g_files = 100'000;

// Owns the temporary directory from construction to destruction. Sample 123456, for example, lands
// in part-01/dir-0123 as sample-00123456.jpg.
class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "qz4-local-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the template must be a writable string, and it holds
    // the real directory name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root_ = tmpl;
    char name[64];
    for (std::uint64_t i = 0; i < g_files; ++i) {
      std::snprintf(name, sizeof name, "part-%02llu/dir-%04llu",
                    static_cast<unsigned long long>(i / 100'000),
                    static_cast<unsigned long long>(i / 1000));
      const fs::path dir = fs::path(root_) / name;
      // Files are made in index order, so creating the directory at each multiple of 1000 is
      // enough for the 999 files that follow.
      if (i % 1000 == 0) fs::create_directories(dir);
      std::snprintf(name, sizeof name, "sample-%08llu.jpg", static_cast<unsigned long long>(i));
      std::ofstream(dir / name, std::ios::binary) << "0123456789abcdef";
    }
  }
  ~Tree() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Built on the first call and shared by both benchmarks, which call it ahead of their loops so
// that making the files is not timed.
const Tree& tree() {
  static const Tree t;
  return t;
}

// Answers every lookup with an empty optional, so the process's environment cannot influence a run
// through it.
const qz4::dataset::EnvLookup kNoEnv = [](const char*) { return std::optional<std::string>(); };

void BM_IndexLocalPrefix(benchmark::State& state) {
  const std::string& root = tree().root();
  for (auto _ : state) {
    auto indexed = qz4::dataset::index_local_prefix(root, true, kNoEnv);
    // A count other than g_files would make the item rate below wrong, so it ends the benchmark as
    // an error.
    if (!indexed || indexed->records.size() != g_files) {
      state.SkipWithError("indexing failed");
      break;
    }
    benchmark::DoNotOptimize(indexed->bytes.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g_files));
}
// UseRealTime bases the rate on wall-clock time, which also covers waiting on the file system.
BENCHMARK(BM_IndexLocalPrefix)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalResolverIndexManifest(benchmark::State& state) {
  const std::string& root = tree().root();
  const qz4::dataset::LocalDirectorySourceResolver resolver(kNoEnv);
  for (auto _ : state) {
    auto indexed = resolver.index_manifest(root, true, /*materialize=*/true);
    if (!indexed) {
      state.SkipWithError("indexing failed");
      break;
    }
    benchmark::DoNotOptimize(indexed->manifest_hash.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g_files));
}
BENCHMARK(BM_LocalResolverIndexManifest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kFiles = "--files=";
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFiles)) {
      // The view runs to the end of the argument, so its data is still null-terminated as strtoull
      // needs. Text without a leading number gives 0, which becomes 1 below.
      g_files = std::strtoull(arg.substr(kFiles.size()).data(), nullptr, 10);
      // The flag is cut out because ReportUnrecognizedArguments would reject it. Later arguments
      // move down one slot, and stepping i back makes the loop read the one that moved into this
      // slot.
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  if (g_files == 0) g_files = 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
