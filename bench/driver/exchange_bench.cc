// Benchmark of the driver's data exchange on a generated cube in a scratch server store:
//
//   exchange_bench [--cells N] [--dir DIR] [--siftcore PATH] [--limit L]
//
// Stages, each timed: extraction (level-0 report to data file), hierarchy files and parameter
// file, the kernel (siftcore as a child process, when found), and the result file to CSV. Prints
// one line per stage with time, cells per second and peak memory; the driver's peak is that of
// this process after the store was loaded in a child, the kernel's that of its process.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "admin_runner.h"
#include "hierarchy_writer.h"
#include "kernel_parameters.h"
#include "olap_connection.h"
#include "parameter.h"
#include "result_reader.h"
#include "write_report.h"

// environ is handed to posix_spawn below, so the kernel child inherits this process's environment,
// including VARSIFT_SERVER_STORE set in main.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Wall seconds since t0 on the steady clock, so stage times do not jump if the system clock is
// changed.
double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Scans /proc/self/status for the VmHWM line (resident high-water mark in kB) and returns it in
// MiB, or 0 when no such line is found; atof stops at the " kB" suffix, so "VmHWM:   20480 kB"
// gives 20.0.
double peakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Flushes after each row so that a stage's line appears as soon as it finishes, even when stdout
// goes to a file or pipe.
void report(const char* stage, double secs, long cells, double mib) {
  std::printf("%-18s %9.3f s %12.0f cells/s %9.1f MiB peak\n", stage, secs, cells / secs, mib);
  std::fflush(stdout);
}

// Time (12 months) x Branch (regions of branches) x Product (families of items) x Plan (2),
// one measure; the market and product counts are chosen for about N cells.
struct Shape {
  int markets, products;
  // Picks markets as half the square root of cells/24 (at least 5), then products as
  // cells/(24*markets) rounded up. For 100000 cells: sqrt(4166.7) is about 64.5, halved gives 32
  // markets; products = ceil(100000/768) = 131, so cells() = 100608.
  explicit Shape(long cells) {
    markets = std::max(5, static_cast<int>(std::sqrt(cells / 24.0) / 2));
    products = static_cast<int>((cells + 24L * markets - 1) / (24L * markets));
  }
  // One cell per month (12), plan (2), market and product; the single measure adds no factor.
  long cells() const { return 24L * markets * products; }
};

// Writes outline.csv (parent, member, consolidation, storage, type) and data.csv with level-0
// values into dir for the admin loader; cities go round-robin over 8 regions and items over 30
// families, so with fewer cities or items some regions or families stay childless.
void writeCube(const Shape& s, const std::string& dir) {
  std::ofstream o(dir + "/outline.csv");
  o << "parent,member,consolidation,storage,type\n,Measures,,dense,accounts\nMeasures,Sales,+,,\n"
    << ",Time,,dense,time\n";
  // Term q holds months 3q-2 to 3q, e.g. term 2 holds months 4, 5 and 6.
  for (int q = 1; q <= 4; ++q) {
    o << "Time,Term " << q << ",+,,\n";
    for (int m = 3 * q - 2; m <= 3 * q; ++m) o << "Term " << q << ",Month " << m << ",+,,\n";
  }
  o << ",Branch,,sparse,\n";
  for (int r = 0; r < 8; ++r) o << "Branch,Region " << r << ",+,,\n";
  for (int m = 0; m < s.markets; ++m) o << "Region " << m % 8 << ",City " << m << ",+,,\n";
  o << ",Product,,sparse,\n";
  for (int f = 0; f < 30; ++f) o << "Product,Family " << f << ",+,,\n";
  for (int p = 0; p < s.products; ++p) o << "Family " << p % 30 << ",Item " << p << ",+,,\n";
  o << ",Plan,,dense,\nPlan,Booked,+,,\nPlan,Target,+,,\n";

  std::ofstream d(dir + "/data.csv");
  d << "Measures,Time,Branch,Product,Plan,value\n";
  // xorshift64 state with a fixed seed, so the same shape always yields the same data file.
  uint64_t x = 88172645463325252ULL;
  for (int m = 1; m <= 12; ++m) {
    for (int c = 0; c < s.markets; ++c) {
      for (int p = 0; p < s.products; ++p) {
        for (int sc = 0; sc < 2; ++sc) {
          // One xorshift step (13, 7, 17) per cell; the loop order month, city, item, plan decides
          // which cell receives which draw.
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          // Base value varies with item (p mod 17), month (a sine swing of up to 30%) and city
          // (factor 1 to 5), plus noise of 0.0 to 9.9 from the draw.
          double v = (50 + p % 17) * (1 + 0.3 * std::sin(m)) * (1 + c % 5) + (x % 100) / 10.0;
          // About one draw in 9973 is multiplied by 20, giving outliers for the kernel to find.
          if (x % 9973 == 0) v *= 20;  // a few planted deviations
          d << "Sales,Month " << m << ",City " << c << ",Item " << p << ','
            << (sc ? "Target" : "Booked") << ',' << v << '\n';
        }
      }
    }
  }
}

// Runs one admin command on the store, with input handed to the command (the password line for
// add-user), and prints args[0] with the error text when the status is nonzero; args must
// therefore not be empty.
int admin(const std::string& store, std::vector<std::string> args, const std::string& input = "") {
  auto r = varsift::server::testing::RunAdminOn(store, args, input);
  if (r.status != 0) std::cerr << "siftadmin " << args[0] << ": " << r.err;
  return r.status;
}

// Loads the store in a child process so that its memory is not counted for the driver.
bool loadStore(const std::string& dir, const std::string& store) {
  pid_t pid = fork();
  // The child runs the five admin steps in order, stopping at the first failure, and leaves
  // through _exit so none of the parent's inherited exit handlers or stdio buffers run twice.
  if (pid == 0) {
    bool ok = admin(store, {"create-app", "Bench"}) == 0 &&
              admin(store, {"create-db", "Bench", "Cube"}) == 0 &&
              admin(store, {"load-outline", "Bench", "Cube", dir + "/outline.csv"}) == 0 &&
              admin(store, {"load-data", "Bench", "Cube", dir + "/data.csv"}) == 0 &&
              admin(store, {"add-user", "bench", "--supervisor"}, "bench\n") == 0;
    _exit(ok ? 0 : 1);
  }
  // Success needs a normal exit with status 0; a child ended by a signal counts as failure.
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Builds a dimension parameter with exactly one include member, which is also set as its member;
// main passes each dimension's top member, or Sales for Measures.
std::unique_ptr<KAVFDimensionParameter> dimension(const char* name, KAVFDimensionType type,
                                                  KAVFStorageType storage, int32_t position,
                                                  const char* member) {
  auto dim = std::make_unique<KAVFDimensionParameter>(name, type, storage, position);
  dim->setNumberIncludeMember(1);
  auto im = std::make_unique<KAVFIncludeMember>();
  im->setName(member);
  dim->setIncludeMember(0, std::move(im));
  dim->setMember(member);
  return dim;
}

// The CSV writer on its own: a result file of one line per cell.
void timeCsvWriter(const std::string& dir, KAVFOlapWriteReport& writer, KAVFParameter& param,
                   long cells) {
  // Writes cells lines in the result layout: four member columns, each a four-space indent plus 1
  // + one byte of the draw modulo the writer's item count, then a level of 4 to 43, a measure and
  // an expected value; only reading and CSV writing are timed, not this generation.
  const std::string synthetic = dir + "/res_synthetic";
  std::ofstream out(synthetic);
  out << "Time\tBranch\tProduct\tPlan\tSelf-exception\tMeasure\tExpected-value\n";
  const int32_t items = writer.items().count();
  uint64_t x = 2463534242ULL;
  for (long i = 0; i < cells; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (int d = 0; d < 4; ++d) out << "    " << 1 + (x >> (8 * d)) % items << '\t';
    out << 4 + x % 40 << '\t' << (x % 100000) / 7.0 << '\t' << (x % 777) * 1.5 << '\n';
  }
  out.close();
  auto t0 = Clock::now();
  KAVFKernelResultReader reader;
  reader.read(synthetic.c_str(), &writer, &param);
  reader.writeCsv((dir + "/synthetic.csv").c_str());
  report("CSV (1 line/cell)", since(t0), cells, peakMiB());
}

}  // namespace

int main(int argc, char** argv) {
  long cells = 100000;
  int32_t limit = 1000;
  std::string dir, siftcore;
  // Options come in flag/value pairs; an unknown flag and its value are skipped, and a trailing
  // flag with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--cells") cells = std::atol(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--siftcore") siftcore = argv[i + 1];
    if (a == "--limit") limit = std::atoi(argv[i + 1]);
  }
  // Without --dir a fresh directory under /tmp is created and removed at the end; a given --dir is
  // kept.
  bool ownDir = dir.empty();
  if (ownDir) {
    char tmpl[] = "/tmp/exchange_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }
  // Without --siftcore, looks for kernel/siftcore two levels above the directory that holds this
  // executable, and skips the kernel stage when it is not there.
  if (siftcore.empty()) {
    std::filesystem::path beside =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path() /
        "kernel" / "siftcore";
    if (std::filesystem::exists(beside)) siftcore = beside.string();
  }

  Shape shape(cells);
  writeCube(shape, dir);
  const std::string store = dir + "/bench.db";
  if (!loadStore(dir, store)) return 1;
  // The store path goes into the environment after loading, where the spawned kernel also inherits
  // it.
  setenv("VARSIFT_SERVER_STORE", store.c_str(), 1);
  std::printf("cube: %ld level-0 cells (%d markets, %d products)\n", shape.cells(), shape.markets,
              shape.products);

  // Five dimensions in the outline and data column order; each position equals its index.
  KAVFParameter param;
  param.setSubjectApplication("Bench");
  param.setSubjectDatabase("Cube");
  param.setTargetLimit(limit);
  param.setNumberOfDimensions(5);
  param.setDimension(0, dimension("Measures", KAVFMeasure, KAVFDense, 0, "Sales"));
  param.setDimension(1, dimension("Time", KAVFInclude, KAVFDense, 1, "Time"));
  param.setDimension(2, dimension("Branch", KAVFInclude, KAVFSparse, 2, "Branch"));
  param.setDimension(3, dimension("Product", KAVFInclude, KAVFSparse, 3, "Product"));
  param.setDimension(4, dimension("Plan", KAVFInclude, KAVFDense, 4, "Plan"));

  KAVFOlapConnection olap;
  if (olap.initApi() != 0 || olap.login("localhost", "bench", "bench") != 0 ||
      olap.setActive("Bench", "Cube") != 0) {
    return 1;
  }
  // Logging in hashes the password with much memory; the stages start a new peak.
  std::ofstream("/proc/self/clear_refs") << "5";

  // The writer keeps param and the connection; its item list is reused later by the result readers
  // and the synthetic CSV timing.
  KAVFOlapWriteReport writer(&param, &olap);
  if (writer.setReport(&param) != 0) return 1;
  const std::string data = dir + "/dat_bench", par = dir + "/par_bench", res = dir + "/res_bench";
  auto t0 = Clock::now();
  if (writer.writeReport(data.c_str()) != 0) return 1;
  report("extraction", since(t0), shape.cells(), peakMiB());

  t0 = Clock::now();
  // The outline is open only while the kernel parameters and hierarchy files are written; the
  // connection is then closed in reverse order of setup, so the kernel runs with the driver logged
  // out.
  if (olap.openOutline("Bench", "Cube") != 0) return 1;
  KAVFHierarchyWriter hierarchy(&writer, &olap);
  KAVFKernelParameters kernel;
  if (kernel.write(par.c_str(), dir.c_str(), &writer, &param, &hierarchy) != 0) return 1;
  olap.closeOutline();
  olap.clearActive();
  olap.logout();
  olap.term();
  report("hierarchy files", since(t0), shape.cells(), peakMiB());

  if (siftcore.empty()) {
    std::printf("kernel             skipped (no siftcore; give --siftcore PATH)\n");
  } else {
    // Parameter file, result file, scratch space (with trailing slash) and kernel log, all inside
    // dir.
    std::vector<std::string> args = {siftcore, "-par",    par,        "-resFile",         res,
                                     "-space", dir + "/", "-logfile", dir + "/kernel.log"};
    std::vector<char*> av;
    // a.data() yields writable pointers into args, which outlives the spawn; posix_spawn needs the
    // trailing nullptr.
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, siftcore.c_str(), nullptr, nullptr, av.data(), environ) != 0) return 1;
    int status = 0;
    rusage usage{};
    // wait4 returns the exit status and the child's resource usage; Linux reports ru_maxrss in kB,
    // so /1024 gives the kernel's own peak in MiB.
    wait4(pid, &status, 0, &usage);
    double secs = since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("kernel             failed (status %d), see %s/kernel.log\n", status,
                  dir.c_str());
      return 1;
    }
    report("kernel", secs, shape.cells(), usage.ru_maxrss / 1024.0);

    t0 = Clock::now();
    KAVFKernelResultReader reader;
    // Reading the result with the writer's items and param, then writing CSV, are timed together.
    reader.read(res.c_str(), &writer, &param);
    reader.writeCsv((dir + "/result.csv").c_str());
    report("result to CSV", since(t0), shape.cells(), peakMiB());
  }

  // Runs even when the kernel stage was skipped, since it builds its own result file.
  timeCsvWriter(dir, writer, param, shape.cells());
  std::printf("driver peak memory %.1f MiB\n", peakMiB());
  // Only a directory this run created is removed; early returns leave dir in place.
  if (ownDir) std::filesystem::remove_all(dir);
  return 0;
}
