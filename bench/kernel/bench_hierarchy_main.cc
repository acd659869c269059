// Reading large hierarchies: time and memory of building a dimension from its hierarchy file.
//
//   bench_hierarchy [dir] [members...]     (default sizes 125k 250k 500k 1M 2M)
//
// For each size a hierarchy file of four eight-column fields (leaf, group of 20 leaves, family
// of 20 groups, one top member) with "\r\n" line ends is written, then a parameter file naming
// it is read. Reported: members, records, wall seconds of the record scan alone and of the
// whole read, CPU seconds of the read and members per CPU second, the name-table and
// taxonomy bytes, and the peak resident memory of the process. Reading is one pass over the
// file, so members per CPU second should stay about the same for every size.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "input/par_file.h"
#include "kavf_exception.h"
#include "varsift_io.h"

namespace {

// User + system CPU seconds of the process (wall time is unreliable on a shared machine).
double cpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

std::string field8(int64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%8lld", static_cast<long long>(n));
  return buf;
}

void writeAllOrDie(const std::string& name, const std::string& text) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", name.c_str());
    std::exit(1);
  }
}

// Writes a hierarchy with about `members` members; returns the number of records.
int64_t writeHierarchy(const std::string& name, int64_t members) {
  const int64_t leaves = members * 400 / 421;  // leaves + leaves/20 + leaves/400 + 1
  std::string text;
  text.reserve(static_cast<size_t>(leaves) * 34);
  int64_t item = 1;
  const int64_t top = item++;
  for (int64_t i = 0; i < leaves; ++i) {
    int64_t group = 10000000 + i / 20;
    int64_t family = 20000000 + i / 400;
    text += field8(30000000 + i) + field8(group) + field8(family) + field8(top) + "\r\n";
  }
  writeAllOrDie(name, text);
  return leaves;
}

std::string parText(const std::string& hier, const std::string& data) {
  std::string s =
      "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims 1\r\n\r\n"
      "1 1\r\nDefault -1\r\n" +
      hier + "\r\nRecLen 34\r\nNumFields 4\r\n";
  for (int j = 0; j < 4; ++j) {
    s += std::to_string(j) + " 1 " + std::to_string(8 * j + 1) + " " + std::to_string(8 * j + 8) +
         "\r\n";
  }
  s += "\r\n\r\nData-Parameters\r\nMaxTrans -1\r\nasciiData\r\nNumFiles 1\r\n" + data +
       "\r\nRecLen 24\r\nNumFields 2\r\n1 1 1 6\r\n2 1 8 22\r\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : ".";
  std::vector<int64_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(benchutil::parseCount(argv[i]));
  if (sizes.empty()) sizes = {125000, 250000, 500000, 1000000, 2000000};

  std::printf("%10s %10s %9s %9s %11s %14s %10s %10s %9s\n", "members", "records", "scan s",
              "read s", "read cpu s", "members/cpu s", "names MB", "taxon. MB", "peak MB");
  for (int64_t size : sizes) {
    const std::string hier = dir + "/bench_hier", data = dir + "/bench_dat",
                      par = dir + "/bench_par";
    int64_t records = writeHierarchy(hier, size);
    writeAllOrDie(data, "     1              1\r\n");
    writeAllOrDie(par, parText(hier, data));
    try {
      // The record scan alone, for comparison.
      double s0 = benchutil::now();
      {
        std::vector<Field> fields;
        for (int j = 0; j < 4; ++j) {
          fields.emplace_back(std::to_string(j), std::vector<Field::Segment>{{8 * j, 8}});
        }
        FileDesc desc(hier, 34, std::move(fields));
        DataFileScan scan(desc);
        int n;
        while (scan.next(&n)) {
        }
      }
      double scanSeconds = benchutil::now() - s0;
      double t0 = benchutil::now(), c0 = cpuSeconds();
      ParFile p(par);
      double seconds = benchutil::now() - t0, cpu = cpuSeconds() - c0;
      const Dimension& d = p.schema().dimension(0);
      std::printf("%10u %10lld %9.3f %9.3f %11.3f %14.0f %10.1f %10.1f %9.1f\n", d.numMembers(),
                  static_cast<long long>(records), scanSeconds, seconds, cpu, d.numMembers() / cpu,
                  d.names().memoryBytes() / 1048576.0, d.hierarchy(0).taxonomyBytes() / 1048576.0,
                  benchutil::peakRssMb());
    } catch (const KAVFException&) {
      std::fprintf(stderr, "failed: %d %s\n", KAVFException::getId(),
                   KAVFException::getParam(0) ? KAVFException::getParam(0) : "");
      return 1;
    }
    if (getenv("KEEP")) continue;
    std::remove(hier.c_str());
    std::remove(data.c_str());
    std::remove(par.c_str());
  }
  return 0;
}
