/*
 * Generates a synthetic cube on disk. generateCube first lays out each dimension's levels, item
 * numbers and leaf effects. It then writes the hierarchy files, the data file with its list of
 * planted deviations, and last the parameter file, which names the paths the earlier steps stored
 * in CubeFiles. Every random choice comes from mix applied to the seed, so the same shape gives
 * the same files. Cells are distinct level-0 combinations drawn by a keyed Feistel Permutation
 * over the leaf product and decoded with the last dimension varying fastest. Output buffers each
 * file, and its close is what writes the rest of the buffer.
 */
#include "cube_gen.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "varsift_io.h"

namespace cubegen {
namespace {

// Spreads every input bit over the whole 64-bit result; it seeds the leaf effects, the noise and
// the series, and it serves as the Feistel round function.
uint64_t mix(uint64_t x) {  // splitmix64 finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Keeps the top 53 bits and scales them by 2^-53, giving a double in [0, 1); e.g. h = 2^63 gives
// 2^52 / 2^53 = 0.5.
double unit(uint64_t h) {
  return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

// A keyed permutation of [0, size): a four-round Feistel network on the smallest even number
// of bits that covers size, walked until it lands inside the range.
class Permutation {
 public:
  // Picks the smallest even bit count, at least 2, whose range 2^bits covers size, so the two
  // Feistel halves are equal. E.g. size 2000 gives bits 12, half_ 6, mask_ 63 and a domain of
  // 4096.
  Permutation(uint64_t size, uint64_t key) : size_(size), key_(key) {
    int bits = 2;
    while (bits < 62 && (uint64_t{1} << bits) < size) bits += 2;
    half_ = bits / 2;
    mask_ = (uint64_t{1} << half_) - 1;
  }
  // Cycle-walking: round is a bijection on [0, 2^bits), so applying it again from a value inside
  // [0, size) comes back inside the range, and the map restricted to [0, size) is still a
  // bijection. size must be at least 1, and the domain is at most four times size.
  uint64_t operator()(uint64_t x) const {
    do {
      x = round(x);
    } while (x >= size_);
    return x;
  }

 private:
  // Each of the four balanced rounds swaps the halves and XORs in a keyed hash of the right half.
  // Any round function keeps this invertible, and the round index in the top byte makes each round
  // differ.
  uint64_t round(uint64_t x) const {
    uint64_t l = x >> half_, r = x & mask_;
    for (int i = 0; i < 4; ++i) {
      uint64_t f = mix(key_ ^ (static_cast<uint64_t>(i) << 56) ^ r) & mask_;
      uint64_t nl = r;
      r = l ^ f;
      l = nl;
    }
    return (l << half_) | r;
  }
  uint64_t size_, key_;
  int half_;
  uint64_t mask_;
};

// Writes a file through a 4 MiB buffer, and bytes_ counts everything passed to put, whether
// flushed or not. The destructor only closes the descriptor, so buffered bytes reach the file
// through flush or close, where a failed write throws.
class Output {
 public:
  explicit Output(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot create " + path);
    buf_.reserve(kBuf);
  }
  ~Output() {
    if (fd_ >= 0) ::close(fd_);
  }
  void put(const char* s, size_t n) {
    // A piece larger than the buffer is still appended whole after the flush, and the string then
    // grows past kBuf.
    if (buf_.size() + n > kBuf) flush();
    buf_.append(s, n);
    bytes_ += static_cast<int64_t>(n);
  }
  void put(const std::string& s) { put(s.data(), s.size()); }
  // Every line of the parameter file ends in "\r\n", which the kernel's record lengths count.
  void line(const std::string& s) { put(s + "\r\n"); }
  void flush() {
    if (!buf_.empty() && !varsift::io::writeAll(fd_, buf_.data(), buf_.size())) {
      throw std::runtime_error("write failed: " + path_);
    }
    buf_.clear();
  }
  void close() {
    flush();
    ::close(fd_);
    fd_ = -1;
  }
  int64_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kBuf = 4 << 20;
  std::string path_;
  int fd_;
  std::string buf_;
  int64_t bytes_ = 0;
};

// An item number right-aligned in six columns.
void item6(char* out, int64_t n) {
  // Blanks come first, then digits from column 5 leftward, so n = 117 gives "   117". Zero leaves
  // six blanks, and digits beyond six would be dropped; layOutDims keeps item numbers at or below
  // 999999.
  std::memset(out, ' ', 6);
  for (int i = 5; i >= 0 && n > 0; --i) {
    out[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
}

// fanoutInto maps a level to the fan-out that produced it. With a top member, level l uses
// fanouts[l - 1]; without one, it uses fanouts[l].
struct Dim {
  std::vector<int> fanouts;
  bool top = true;                  // level 0 is the single top member
  std::vector<int64_t> levelCount;  // members per level, top first
  std::vector<int64_t> levelBase;   // item number of the first member of each level
  std::vector<double> effect;       // per leaf
  int64_t leaves() const { return levelCount.back(); }
  int64_t leafItem(int64_t leaf) const { return levelBase.back() + leaf; }
  // Children per member of the level above `level` (level > 0).
  int fanoutInto(int level) const { return fanouts[static_cast<size_t>(level - (top ? 1 : 0))]; }
};

}  // namespace

std::vector<int> defaultFanouts(int dimension) {
  static const std::vector<std::vector<int>> palette = {
      {10, 10, 20},  // products: families, groups, items
      {4, 5, 10},    // markets: regions, states, cities
      {2, 4, 3},     // time: years, quarters, months
      {2, 5},        // channels
      {3, 4},        // scenarios
      {5, 6},        // customer segments
  };
  // Dimension numbers past the six palette entries wrap around, so dimension 6 gets the products
  // fan-outs again.
  return palette[static_cast<size_t>(dimension) % palette.size()];
}

namespace {

// The dimensions' levels, item numbers and leaf effects; the leaf and member counts into files.
// *size is the number of leaf combinations.
std::vector<Dim> layOutDims(const CubeShape& shape, CubeFiles& files, uint64_t* size) {
  // A non-empty fan-out list decides the dimension count and overrides shape.dims.
  const int k = shape.fanouts.empty() ? shape.dims : static_cast<int>(shape.fanouts.size());
  if (k < 1) throw std::runtime_error("a cube needs at least one dimension");
  std::vector<Dim> dims(static_cast<size_t>(k));
  // With k = 4, names are 1 to 4, the measure is 5 and members start at 6. The default products
  // dimension with a top member has levelCount {1, 10, 100, 2000} and levelBase {6, 7, 17, 117},
  // so leaf 0 is item 117 and the next dimension starts at 2117.
  int64_t nextItem = k + 2;  // 1..k dimension names, k+1 the measure
  // The leaf product is kept as a double so that an oversized product is caught by the check below
  // instead of wrapping.
  double space = 1;
  for (int d = 0; d < k; ++d) {
    Dim& dim = dims[d];
    dim.fanouts = shape.fanouts.empty() ? defaultFanouts(d) : shape.fanouts[d];
    if (dim.fanouts.empty()) throw std::runtime_error("a dimension needs at least one fan-out");
    dim.top = shape.topMember;
    if (dim.top) dim.levelCount = {1};
    for (int f : dim.fanouts) {
      if (f < 1) throw std::runtime_error("fan-outs must be positive");
      // Each level's count is the previous count times its fan-out, starting from 1 when there is
      // no top member.
      dim.levelCount.push_back((dim.levelCount.empty() ? 1 : dim.levelCount.back()) * f);
    }
    int64_t members = 0;
    for (int64_t c : dim.levelCount) {
      dim.levelBase.push_back(nextItem);
      nextItem += c;
      members += c;
    }
    files.leaves.push_back(dim.leaves());
    files.members.push_back(members);
    space *= static_cast<double>(dim.leaves());
    dim.effect.resize(static_cast<size_t>(dim.leaves()));
    for (int64_t l = 0; l < dim.leaves(); ++l) {
      // The effect depends only on seed, dimension and leaf, so every cell with that leaf shares
      // it. Plain mode gives 2^(2u - 1), between 0.5 and 2. Realistic mode gives (1 -
      // 0.999u)^-0.8, from 1 at u = 0 up to about 251 as u nears 1.
      double u = unit(mix(shape.seed * 0x100000001b3ULL ^ (static_cast<uint64_t>(d) << 40) ^
                          static_cast<uint64_t>(l)));
      dim.effect[l] =
          shape.realistic ? std::pow(1 - u * 0.999, -0.8) : std::exp((u * 2 - 1) * std::log(2.0));
    }
  }
  if (nextItem - 1 > 999999) throw std::runtime_error("more than 999999 item numbers");
  // Cells are distinct leaf combinations, so they cannot outnumber the product, and the 4e18 cap
  // keeps the conversion to uint64_t in range.
  if (static_cast<double>(shape.cells) > space || space > 4e18) {
    throw std::runtime_error("more cells than the leaf product holds");
  }
  *size = static_cast<uint64_t>(space);
  return dims;
}

// Hierarchy files: one record per leaf, leaf first, the highest level last.
void writeHierarchies(const CubeShape& shape, const std::vector<Dim>& dims, CubeFiles& files) {
  const int k = static_cast<int>(dims.size());
  for (int d = 0; d < k; ++d) {
    const Dim& dim = dims[d];
    const int fields = static_cast<int>(dim.levelCount.size());
    std::string path = shape.dir + "/hier_" + shape.name + "_" + std::to_string(d);
    Output out(path);
    // Six columns per level plus "\r\n", the RecLen that writeParFile declares for this file.
    std::string rec(static_cast<size_t>(6 * fields + 2), ' ');
    rec[rec.size() - 2] = '\r';
    rec[rec.size() - 1] = '\n';
    for (int64_t leaf = 0; leaf < dim.leaves(); ++leaf) {
      int64_t j = leaf;
      for (int f = 0; f < fields; ++f) {
        // Fields run from the leaf level up, and dividing by the fan-out into each level gives the
        // ancestor's index one level higher. E.g. products leaf 1234 with a top member: item 1351,
        // then 1234/20 = 61 gives group 78, 61/10 = 6 gives family 13, and 6/10 = 0 gives top 6.
        int level = fields - 1 - f;
        item6(&rec[6 * f], dim.levelBase[level] + j);
        if (level > 0) j /= dim.fanoutInto(level);
      }
      out.put(rec);
    }
    out.close();
    // Paths are stored in dimension order, and writeParFile reads them by index, so this step must
    // run before it.
    files.hierarchyFiles.push_back(path);
  }
}

// The data file, and the planted deviations in a file of their own.
void writeData(const CubeShape& shape, const std::vector<Dim>& dims, uint64_t size,
               CubeFiles& files) {
  const int k = static_cast<int>(dims.size());
  files.dataFile = shape.dir + "/dat_" + shape.name;
  files.plantedFile = shape.dir + "/planted_" + shape.name;
  Output data(files.dataFile);
  std::string planted;
  const int64_t n = shape.cells;
  const int devs =
      shape.deviations > 0 && n > 0 ? static_cast<int>(std::min<int64_t>(shape.deviations, n)) : 0;
  int nextDev = 0;
  auto devPos = [&](int j) {
    // Deviation j sits at floor((j + 0.5) n / devs); e.g. n = 1000 and devs = 4 give cells 125,
    // 375, 625 and 875. Positions rise with j, so checking only the next one while i increases
    // finds each in turn.
    return static_cast<int64_t>((j + 0.5) * static_cast<double>(n) / devs);
  };
  Permutation perm(size, mix(shape.seed ^ 0x5eedULL));
  // Each dimension takes six columns and a blank, the value takes 15, and "\r\n" takes 2.
  const size_t recLen = static_cast<size_t>(7 * k + 17);
  std::string rec(recLen, ' ');
  rec[recLen - 2] = '\r';
  rec[recLen - 1] = '\n';
  std::vector<int64_t> leaf(static_cast<size_t>(k));
  for (int64_t i = 0; i < n; ++i) {
    // The i-th drawn cell is decoded in mixed radix with the last dimension as the lowest digit;
    // e.g. leaf counts {2000, 200} and x = 401 give leaves 2 and 1.
    uint64_t x = perm(static_cast<uint64_t>(i));
    double value = 100;
    for (int d = k - 1; d >= 0; --d) {
      uint64_t count = static_cast<uint64_t>(dims[d].leaves());
      leaf[d] = static_cast<int64_t>(x % count);
      x /= count;
      value *= dims[d].effect[leaf[d]];
    }
    uint64_t h = mix(shape.seed ^ (static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ULL));
    double g = 0;
    // The sum of four 16-bit uniforms has mean 2 and variance 1/3, so (g - 2)·√3 has mean 0 and
    // variance 1 and is close to normal.
    for (int q = 0; q < 4; ++q) g += static_cast<double>((h >> (16 * q)) & 0xffff) / 65535.0;
    g = (g - 2) * std::sqrt(3.0);
    double sigma = 0.1;
    if (shape.realistic) {
      uint64_t series = shape.seed ^ 0x5e71e5ULL;
      // The series hash covers the leaves of every dimension but the last, so all cells of a
      // series share one sigma between 0.05 and 0.4. t is the last dimension's leaf index, giving
      // 2% growth per step and a season of period 12.
      for (int d = 0; d + 1 < k; ++d) series = mix(series ^ static_cast<uint64_t>(leaf[d]));
      sigma = 0.05 + 0.35 * unit(series);
      const double t = static_cast<double>(leaf[k - 1]);
      value *= std::exp(0.02 * t) * (1 + 0.3 * std::sin(2 * 3.141592653589793 * t / 12));
    }
    value *= std::exp(sigma * g);
    double applied = 1;
    if (nextDev < devs && i == devPos(nextDev)) {
      // In realistic mode the factor is raised to at least exp(4 sigma) of this cell's series,
      // which is about 4.95 at sigma 0.4. Even deviations multiply by the factor and odd ones
      // divide by it.
      const double f = shape.realistic ? std::max(shape.factor, std::exp(4 * sigma)) : shape.factor;
      applied = (nextDev % 2 == 0) ? f : 1 / f;
      value *= applied;
    }
    for (int d = 0; d < k; ++d) item6(&rec[7 * d], dims[d].leafItem(leaf[d]));
    char num[32];
    auto [end, ec] = std::to_chars(num, num + sizeof num, value, std::chars_format::fixed, 2);
    size_t len = ec == std::errc() ? static_cast<size_t>(end - num) : 0;
    if (len > 15) len = 15;  // the driver keeps the first 15 characters
    char* field = &rec[7 * k];
    std::memset(field, ' ', 15);
    // The value is right-aligned in its 15 columns, and a failed conversion leaves them blank.
    std::memcpy(field + 15 - len, num, len);
    data.put(rec.data(), recLen);
    if (applied != 1) {
      for (int d = 0; d < k; ++d) planted += std::to_string(dims[d].leafItem(leaf[d])) + " ";
      // The planted line repeats the truncated text actually written, so it matches the data file.
      planted += std::to_string(applied) + " " + std::string(num, len) + "\n";
      ++nextDev;
    }
  }
  data.close();
  files.cells = n;
  files.dataBytes = data.bytes();
  {
    // This file is written only after the data file is closed, and it lists only the deviations
    // that were applied.
    Output p(files.plantedFile);
    p.put(planted);
    p.close();
  }
}

// The parameter file, as the driver's kernel job writer lays it out.
void writeParFile(const CubeShape& shape, const std::vector<Dim>& dims, CubeFiles& files) {
  const int k = static_cast<int>(dims.size());
  files.parFile = shape.dir + "/par_" + shape.name;
  Output par(files.parFile);
  par.line("Version 1.2");
  par.line("DataType ZORFILE");
  par.line("");
  par.line("Schema-Parameters");
  par.line("NumDims " + std::to_string(k));
  par.line("");
  for (int d = 0; d < k; ++d) {
    const int levels = static_cast<int>(dims[d].levelCount.size());
    par.line(std::to_string(d + 1) + " 1");
    par.line("Default -1");
    par.line(files.hierarchyFiles[d]);
    // Declared lengths and 1-based column ranges must match the records writeHierarchies writes;
    // field j spans columns 6j + 1 to 6j + 6.
    par.line("RecLen " + std::to_string(6 * levels + 2));
    par.line("NumFields " + std::to_string(levels));
    for (int j = 0; j < levels; ++j) {
      par.line(std::to_string(j) + " 1 " + std::to_string(6 * j + 1) + " " +
               std::to_string(6 * j + 6));
    }
    par.line("");
  }
  par.line("");
  par.line("Data-Parameters");
  par.line("MaxTrans -1");
  par.line("asciiData");
  par.line("NumFiles 1");
  par.line(files.dataFile);
  // This is the same 7k + 17 that writeData uses. Item field i spans columns 7i + 1 to 7i + 6, and
  // the value spans 7k + 1 to 7k + 15.
  par.line("RecLen " + std::to_string(7 * k + 15 + 2));
  par.line("NumFields " + std::to_string(k + 1));
  for (int i = 0; i < k; ++i) {
    par.line(std::to_string(i + 1) + " 1 " + std::to_string(7 * i + 1) + " " +
             std::to_string(7 * i + 6));
  }
  par.line(std::to_string(k + 1) + " 1 " + std::to_string(7 * k + 1) + " " +
           std::to_string(7 * k + 15));
  par.close();
}

}  // namespace

CubeFiles generateCube(const CubeShape& shape) {
  CubeFiles files;
  uint64_t size = 0;
  // layOutDims supplies the leaf product that writeData needs, and the hierarchy paths must exist
  // before writeParFile names them. A throw at any step leaves the files already written in place.
  const std::vector<Dim> dims = layOutDims(shape, files, &size);
  writeHierarchies(shape, dims, files);
  writeData(shape, dims, size, files);
  writeParFile(shape, dims, files);
  return files;
}

}  // namespace cubegen
