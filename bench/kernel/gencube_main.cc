// gencube: writes a deterministic synthetic cube (parameter, hierarchy and data files).
//
//   gencube [--dir D] [--name N] [--dims d] [--cells N] [--seed S]
//           [--fanouts 10x10x20,4x5x10,...] [--top-member yes|no] [--deviations D] [--factor F]
//           [--realistic yes|no]
//
// --top-member no puts each dimension's first level directly under "All" instead of under one
// top member of its own (which the kernel counts as a level).
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include "bench_util.h"
#include "cube_gen.h"

namespace {

// Commas separate dimensions and 'x' separates fan-outs, top first, so "10x10x20,4x5" gives {{10,
// 10, 20}, {4, 5}}. Each part goes through std::stoi. An empty text gives no dimensions, so the
// default palette applies.
std::vector<std::vector<int>> parseFanouts(const std::string& text) {
  std::vector<std::vector<int>> dims;
  std::stringstream all(text);
  std::string dim;
  while (std::getline(all, dim, ',')) {
    std::vector<int> f;
    std::stringstream one(dim);
    std::string part;
    while (std::getline(one, part, 'x')) f.push_back(std::stoi(part));
    dims.push_back(f);
  }
  return dims;
}

void usage() {
  std::fprintf(stderr,
               "usage: gencube [--dir D] [--name N] [--dims d] [--cells N] [--seed S]\n"
               "               [--fanouts 10x10x20,4x5x10,...] [--top-member yes|no]\n"
               "               [--deviations D] [--factor F] [--realistic yes|no]\n");
}

}  // namespace

int main(int argc, char** argv) {
  cubegen::CubeShape shape;
  // Options are read in pairs, and i steps past each value.
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    // Every option takes a value. A flag without one, an unknown option, or a yes/no option with
    // any other value prints usage and exits with 2.
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    std::string val = argv[++i];
    if (opt == "--dir") {
      shape.dir = val;
    } else if (opt == "--name") {
      shape.name = val;
    } else if (opt == "--dims") {
      // --dims counts only when --fanouts is empty; otherwise generateCube takes the dimension
      // count from the fan-out list.
      shape.dims = std::stoi(val);
    } else if (opt == "--cells") {
      // Accepts k, M and G suffixes, so "5M" gives 5000000.
      shape.cells = benchutil::parseCount(val);
    } else if (opt == "--seed") {
      shape.seed = std::stoull(val);
    } else if (opt == "--fanouts") {
      shape.fanouts = parseFanouts(val);
    } else if (opt == "--top-member" && (val == "yes" || val == "no")) {
      shape.topMember = val == "yes";
    } else if (opt == "--deviations") {
      shape.deviations = std::stoi(val);
    } else if (opt == "--factor") {
      shape.factor = std::stod(val);
    } else if (opt == "--realistic" && (val == "yes" || val == "no")) {
      shape.realistic = val == "yes";
    } else {
      usage();
      return 2;
    }
  }
  // Shape errors and failed writes from generateCube end here with exit status 1, and only
  // generation is timed.
  try {
    double t0 = benchutil::now();
    cubegen::CubeFiles files = cubegen::generateCube(shape);
    double t = benchutil::now() - t0;
    std::printf("parameter file  %s\n", files.parFile.c_str());
    std::printf("data file       %s (%lld cells, %.1f MB)\n", files.dataFile.c_str(),
                static_cast<long long>(files.cells), static_cast<double>(files.dataBytes) / 1e6);
    // One line per dimension, using the leaf and member counts that generateCube recorded.
    for (size_t d = 0; d < files.hierarchyFiles.size(); ++d) {
      std::printf("hierarchy %zu     %s (%lld leaves, %lld members)\n", d,
                  files.hierarchyFiles[d].c_str(), static_cast<long long>(files.leaves[d]),
                  static_cast<long long>(files.members[d]));
    }
    // This prints the requested deviation count, which generateCube caps at the cell count.
    std::printf("planted         %s (%d deviations, factor %g)\n", files.plantedFile.c_str(),
                shape.deviations, shape.factor);
    std::printf("time            %.2f s\n", t);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gencube: %s\n", e.what());
    return 1;
  }
  return 0;
}
