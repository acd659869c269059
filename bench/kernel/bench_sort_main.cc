// bench_sort: the external sort on N generated records of four 32-bit keys and a float value
// (20 bytes) under a memory budget. Prints time, records per second, bytes of temporary
// files and peak resident memory.
//
//   bench_sort [--records N] [--mem MB] [--dir D] [--check]
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "kavf_temp.h"
#include "storage/comparator.h"
#include "storage/record_file.h"
#include "storage/sorter.h"
#include "storage/str_array.h"

namespace {

// Records with keys drawn from a small linear-congruential generator: no memory held.
class GeneratedSource : public RecordSource {
 public:
  // Yields n records lazily, reusing one 20-byte buffer, so each returned pointer holds its record
  // only until the next call.
  explicit GeneratedSource(int64_t n) : left_(n) {}
  const char* next() override {
    if (left_-- <= 0) return nullptr;
    for (int i = 0; i < 4; ++i) {
      // 64-bit LCG step; the top 20 bits (state >> 44) make each key, range 0 to 1048575, so with
      // a million records duplicate keys are frequent.
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      rec_[i] = static_cast<int32_t>(state_ >> 44);  // 20-bit keys
    }
    float v = 1.0f;
    // The value field is always 1.0f, copied as raw bytes after the four keys.
    std::memcpy(&rec_[4], &v, 4);
    return reinterpret_cast<const char*>(rec_);
  }

 private:
  int64_t left_;
  // Fixed seed, so every run sorts the same sequence.
  uint64_t state_ = 42;
  int32_t rec_[5];
};

}  // namespace

int main(int argc, char** argv) {
  int64_t records = 1000000;
  int64_t memMb = 64;
  std::string dir;
  bool check = false;
  // An unknown option, or one missing its value, prints usage and exits with 2.
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--check") {
      check = true;
    } else if (i + 1 < argc && opt == "--records") {
      records = benchutil::parseCount(argv[++i]);
    } else if (i + 1 < argc && opt == "--mem") {
      memMb = benchutil::parseCount(argv[++i]);
    } else if (i + 1 < argc && opt == "--dir") {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_sort [--records N] [--mem MB] [--dir D] [--check]\n");
      return 2;
    }
  }
  // MiB to bytes, e.g. the default 64 gives 67108864.
  const int64_t budget = memMb * 1048576;
  // Orders records by their first four int32 keys.
  Int32KeyComparator cmp(4);
  GeneratedSource source(records);
  double rssBefore = benchutil::currentRssMb();
  double t0 = benchutil::now();
  double c0 = benchutil::cpuSeconds();
  Sorter sorter(budget, 20, cmp, dir);
  // Timing covers only producing the sorted file; --check reads it back afterwards, untimed.
  std::string out = sorter.sortToFile(source, "bench_sort");
  double t = benchutil::now() - t0;
  double cpu = benchutil::cpuSeconds() - c0;
  const SortStats& s = sorter.stats();
  std::printf("external sort: %lld records of 20 bytes, budget %lld MB\n",
              static_cast<long long>(records), static_cast<long long>(memMb));
  std::printf("  time            %.2f s wall, %.2f s CPU\n", t, cpu);
  std::printf("  records/s       %.0f wall, %.0f CPU\n", static_cast<double>(records) / t,
              static_cast<double>(records) / cpu);
  std::printf("  run files       %lld (%.1f MB), output %.1f MB\n",
              static_cast<long long>(s.runFiles), static_cast<double>(s.runBytes) / 1048576.0,
              static_cast<double>(s.recordsOut) * 20 / 1048576.0);
  std::printf("  RSS at start    %.1f MB\n", rssBefore);
  std::printf("  peak RSS        %.1f MB (budget %lld MB)\n", benchutil::peakRssMb(),
              static_cast<long long>(memMb));
  // Reads the output back, checking that each record compares no greater than its predecessor
  // after the previous one was copied into last, and that the count equals records.
  if (check) {
    FileHandle f;
    f.open(out, 1 /*KAVF_IN*/);
    RecordReader r(f.fd(), 20, 1 << 20, "read failed");
    const char* prev = nullptr;
    char last[20];
    int64_t n = 0;
    bool ok = true;
    while (const char* rec = r.next()) {
      if (prev && cmp.compare(last, rec) > 0) ok = false;
      std::memcpy(last, rec, 20);
      prev = last;
      ++n;
    }
    std::printf("  check           %s (%lld records)\n", ok && n == records ? "sorted" : "WRONG",
                static_cast<long long>(n));
  }
  // Temporary files are removed before exit.
  KAVFTemp::removeAll();
  return 0;
}
