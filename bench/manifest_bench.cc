// Throughput of the canonical manifest path on a large manifest: parse (with sorting checks and
// re-rendering), render, and hash.
//
//   manifest_bench [--rows=N] [--write_manifest=PATH] [benchmark flags]
//
// --write_manifest also writes the generated manifest to PATH, to compare with other tools.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/canonical_manifest.h"
#include "manifest_store/sha256.h"

namespace {

// Must be set before the first manifest_bytes() call, because the manifest is generated once and
// kept; a later change would only falsify the reported row count.
std::uint64_t g_rows = 10'000'000;

// A manifest of image samples; every other one is a byte range inside a shard with a hint.
const std::string& manifest_bytes() {
  // Only the rendered text outlives this initializer; the generated records are freed when the
  // lambda returns.
  static const std::string bytes = [] {
    std::vector<qz4::core::ManifestRecord> records;
    records.reserve(g_rows);
    char location[64];
    for (std::uint64_t i = 0; i < g_rows; ++i) {
      qz4::core::ManifestRecord r;
      r.sample_id = i;
      // Row 12346 becomes shard-00001.tar at offset 2346 * 4096 = 9609216, while row 12345 becomes
      // images/00001/sample-00012345.jpg. A shard number covers 10000 ids, of which only the even
      // ones use it, so the ranges in a shard leave gaps of 4096 bytes.
      if (i % 2 == 0) {
        std::snprintf(location, sizeof location, "shard-%05llu.tar",
                      static_cast<unsigned long long>(i / 10000));
        r.location = location;
        r.byte_offset = (i % 10000) * 4096;
        r.byte_length = 4096;
        r.decode_hint = "image/jpeg";
      } else {
        std::snprintf(location, sizeof location, "images/%05llu/sample-%08llu.jpg",
                      static_cast<unsigned long long>(i / 10000),
                      static_cast<unsigned long long>(i));
        // Offset, length and hint keep the record's defaults here.
        r.location = location;
      }
      records.push_back(std::move(r));
    }
    return qz4::dataset::canonicalize_manifest_bytes(records);
  }();
  return bytes;
}

// Taken from parsing the generated text, so the rendering benchmark works on records as the parser
// delivers them. The first call also generates the manifest if nothing has yet.
const std::vector<qz4::core::ManifestRecord>& manifest_records() {
  static const std::vector<qz4::core::ManifestRecord> records =
      qz4::dataset::parse_canonical_manifest_tsv_bytes(manifest_bytes())->records;
  return records;
}

void BM_ParseCanonicalManifest(benchmark::State& state) {
  // Fetched ahead of the loop so that generating the manifest stays out of the measured time.
  const std::string& bytes = manifest_bytes();
  for (auto _ : state) {
    auto parsed = qz4::dataset::parse_canonical_manifest_tsv_bytes(bytes);
    if (!parsed) state.SkipWithError(parsed.error().to_string().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["rows"] = static_cast<double>(g_rows);
}

// The same manifest with its rows in reverse order: the parser must sort them.
void BM_ParseReversedManifest(benchmark::State& state) {
  static const std::string reversed = [] {
    // A copy, since the shared records must keep their order for BM_CanonicalizeManifest.
    std::vector<qz4::core::ManifestRecord> records = manifest_records();
    std::reverse(records.begin(), records.end());
    return qz4::dataset::canonicalize_manifest_bytes(records);
  }();
  for (auto _ : state) {
    auto parsed = qz4::dataset::parse_canonical_manifest_tsv_bytes(reversed);
    if (!parsed) state.SkipWithError(parsed.error().to_string().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reversed.size()));
}

void BM_CanonicalizeManifest(benchmark::State& state) {
  const auto& records = manifest_records();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = qz4::dataset::canonicalize_manifest_bytes(records);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  // The rate counts rendered output bytes, using the size from the last iteration; each iteration
  // renders the same records.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Sha256Hex(benchmark::State& state) {
  const std::string& bytes = manifest_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(qz4::manifest_store::sha256_hex(bytes));
  // Each iteration hashes the whole text, so the rate is in manifest bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// All four are timed by wall clock, so their byte rates can be compared with each other.
BENCHMARK(BM_ParseCanonicalManifest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseReversedManifest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CanonicalizeManifest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Hex)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Takes out this program's two flags and hands the others to the benchmark library, which would
// report them as unrecognized.
int main(int argc, char** argv) {
  std::vector<char*> rest;
  std::string write_to;
  // Starts at 0 so that the program name stays first in rest, where Initialize expects it.
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rows=")) {
      // 7 is the length of "--rows=", as 17 below is that of "--write_manifest=".
      g_rows = std::strtoull(argv[i] + 7, nullptr, 10);
    } else if (arg.starts_with("--write_manifest=")) {
      write_to = std::string(arg.substr(17));
    } else {
      rest.push_back(argv[i]);
    }
  }
  // Runs after the loop so that --rows counts wherever it stands on the command line. The manifest
  // generated here is the one the benchmarks then reuse.
  if (!write_to.empty()) {
    const std::string& bytes = manifest_bytes();
    // The temporary stream is flushed and closed at the end of this statement, before the summary
    // is printed.
    std::ofstream(write_to, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::printf("manifest: %zu bytes, sha256 %s\n", bytes.size(),
                qz4::manifest_store::sha256_hex(bytes).c_str());
  }
  int rest_argc = static_cast<int>(rest.size());
  // Removes the flags it recognizes and lowers rest_argc, so whatever remains is unknown and ends
  // the program with 1.
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
