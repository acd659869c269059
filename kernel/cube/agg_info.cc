/*
 * Reads an "-agg" file into AggInfo, the layout of a cell's values block: the cube-by dimensions,
 * each function's state offset and the source of each of its inputs. Inputs are mapped into one
 * index space: cube-by member positions first, then the measure, then the functions' values in
 * list order. relayout recomputes offsets and indices whenever the function list changes. The cell
 * operations start a block from a data record or from another cell's block, and merge, finish and
 * remove run the functions over their states in list order. SetAggInfo builds the process-wide
 * current info and, for a First-level-agg section, a second info over the same cube-by dimensions.
 */
#include "cube/agg_info.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "kavf_exception.h"
#include "kavf_file.h"
#include "kernel_options.h"
#include "message_ids.h"

namespace {

// Inputs of one function (summary functions take whole states, so leave room).
constexpr int kMaxInputWords = 256;
// Limits on counts read from a file, far above any real cube.
constexpr int64_t kMaxFuncs = 4096;
constexpr int64_t kMaxInputs = 64;

// The "-agg" file is a stream of words; a word that is not a number reads as 0.
std::string word(std::istream& in) {
  // An exhausted stream leaves the word empty, which number reads as 0.
  std::string w;
  in >> w;
  return w;
}
int64_t number(std::istream& in) {
  return kernelToInt(word(in));
}

int64_t checkedCount(int64_t v, int64_t hi, const char* what) {
  // Keeps a count read from the file within 0 to hi, so a negative or huge count raises before any
  // vector is sized by it.
  if (v < 0 || v > hi) {
    KAVFException::raise(msg::kInternal,
                         std::string("AggInfo: ") + what + " out of range: " + std::to_string(v));
  }
  return v;
}

// A function given fewer inputs than it reads (at most three) reads 0 for the others.
inline void zeroMissing(float* in, int given) {
  // Clears the slots past the given inputs up to the third, so a function reading in[0..2] never
  // sees values left by the previous function.
  for (int k = given; k < 3; ++k) in[k] = 0.0f;
}

// The unique_ptrs own what SetAggInfo builds; the raw pointers are what the accessors return, and
// setCurrentAggInfo may point one elsewhere.
std::unique_ptr<AggInfo> g_current;
std::unique_ptr<AggInfo> g_firstLevel;
AggInfo* g_currentPtr = nullptr;
AggInfo* g_firstLevelPtr = nullptr;

}  // namespace

// ---- AggFuncInfo ----

AggFuncInfo::AggFuncInfo(std::istream& in) {
  // An entry is the type; for scale, a skipped word then scale, threshold and model code; a
  // skipped word and the input count; then, if there are inputs, a skipped word and a tag and
  // 1-based field per input. For example, sum Inputs 1 Fields x 3 gives one input at field index 2
  // with no log flag.
  std::string type = word(in);
  // "clust" is a state of the time-series fit. Named here it would start each coarser cell
  // from its parent cells with weight 1 and give the mean of their means, not of the cells.
  if (type == "clust") {
    KAVFException::raise(msg::kInternal,
                         "AggFuncInfo::AggFuncInfo: clust serves the time-series fit only and "
                         "cannot be named in an aggregation file");
  }
  func = AggFunc::create(type);
  if (type == "scale") {
    auto* scale = static_cast<ScaleFunc*>(func.get());
    word(in);
    scale->setScale(static_cast<float>(kernelToDouble(word(in))));
    scale->setThreshold(static_cast<float>(kernelToDouble(word(in))));
    scale->setModelCode(static_cast<int32_t>(number(in)));
  }
  word(in);
  numInputs = static_cast<int32_t>(checkedCount(number(in), kMaxInputs, "number of inputs"));
  fields.assign(numInputs, -1);
  logFlags.assign(numInputs, 0);
  if (numInputs > 0) {
    word(in);
    for (int i = 0; i < numInputs; ++i) {
      std::string tag = word(in);
      // Fields are numbered from 1 in the file; 0, a negative number or a word that is no
      // number would silently read the first measure.
      const std::string field = word(in);
      const int64_t f = kernelToInt(field);
      if (f < 1 || f > INT32_MAX) {
        KAVFException::raise(msg::kInternal, "AggFuncInfo: input field " + field + " of " + type +
                                                 " is not a field number (1, 2, ...)");
      }
      fields[i] = static_cast<int32_t>(f - 1);
      // Only the exact tag Log turns on symLog for this input; any other tag word is ignored.
      logFlags[i] = tag == "Log" ? 1 : 0;
    }
  }
  // mapped holds field indices until AggInfo::mapInput rewrites it for a layout.
  mapped = fields;
}

// fields1 is 1-based like the file; a null fields1 leaves every input at -1, which mapInput reads
// as the measure, and a null flags leaves every input unlogged.
AggFuncInfo::AggFuncInfo(std::shared_ptr<AggFunc> f, int32_t n, const int32_t* fields1,
                         const int32_t* flags)
    : func(std::move(f)), numInputs(n), fields(n, -1), logFlags(n, 0) {
  for (int i = 0; i < n; ++i) {
    if (fields1) fields[i] = fields1[i] - 1;
    if (flags) logFlags[i] = flags[i];
  }
  mapped = fields;
}

// ---- AggInfo construction ----

void AggInfo::setCubeBy(const std::vector<int32_t>& dims, const CubeShape& shape) {
  // offsets_ accumulates one less than each cube-by dimension's level count: level counts 3 and 2
  // give offsets {0, 2, 3}.
  numDims_ = shape.numDimensions();
  cubeBy_ = dims;
  levelCounts_.clear();
  offsets_.assign(1, 0);
  for (int32_t d : dims) {
    if (d < 0 || d >= numDims_) {
      KAVFException::raise(msg::kInternal,
                           "AggInfo: cube-by dimension out of range: " + std::to_string(d + 1));
    }
    int32_t lc = shape.levelCounts[d];
    levelCounts_.push_back(lc);
    offsets_.push_back(offsets_.back() + lc - 1);
  }
}

// Groups by every dimension in order and has no functions.
AggInfo::AggInfo(const CubeShape& shape) {
  std::vector<int32_t> dims;
  for (int d = 0; d < shape.numDimensions(); ++d) dims.push_back(d);
  setCubeBy(dims, shape);
}

AggInfo::AggInfo(std::istream& in, const CubeShape& shape) {
  // Reads CubeBy n Dims d1 .. dn with 1-based dimensions; n may not exceed the number of
  // dimensions. CubeBy 1 Dims 2 groups by dimension index 1 only.
  word(in);
  int64_t n = checkedCount(number(in), shape.numDimensions(), "number of cube-by dimensions");
  // Also what an empty file, or one of other text, reads as.
  if (n == 0) KAVFException::raise(msg::kInternal, "AggInfo: no cube-by dimension");
  word(in);
  std::vector<int32_t> dims;
  for (int64_t i = 0; i < n; ++i) dims.push_back(static_cast<int32_t>(number(in) - 1));
  setCubeBy(dims, shape);
  readFunctions(in);
}

// Takes the cube-by dimensions of an existing info and reads only a function list, as the
// First-level-agg section needs.
AggInfo::AggInfo(const AggInfo& cubeBy, std::istream& in) {
  numDims_ = cubeBy.numDims_;
  cubeBy_ = cubeBy.cubeBy_;
  levelCounts_ = cubeBy.levelCounts_;
  offsets_ = cubeBy.offsets_;
  readFunctions(in);
}

// The added functions get offsets after base's states.
AggInfo::AggInfo(const AggInfo& base, const std::vector<AggFuncInfo>& more) : AggInfo(base) {
  shared_ = false;
  append(more);
}

// Reads NumAggs m and m entries, then an optional TimeDim whose 1-based number is stored 0-based.
// relayout runs once all entries are read, so each input is checked against the full list.
void AggInfo::readFunctions(std::istream& in) {
  word(in);
  int64_t m = checkedCount(number(in), kMaxFuncs, "number of functions");
  std::vector<AggFuncInfo> list;
  for (int64_t i = 0; i < m; ++i) list.emplace_back(in);
  append(list);
  std::string w;
  if (in >> w && w == "TimeDim") {
    int64_t t = number(in) - 1;
    if (t < 0 || t >= numDims_) {
      KAVFException::raise(msg::kInternal,
                           "AggInfo: time dimension out of range: " + std::to_string(t + 1));
    }
    timeDim_ = static_cast<int32_t>(t);
  }
}

// shallowCopy and deepCopy both copy the info by value and differ only in shared_.
std::unique_ptr<AggInfo> AggInfo::shallowCopy(const AggInfo& other) {
  auto copy = std::unique_ptr<AggInfo>(new AggInfo(other));
  copy->shared_ = true;
  return copy;
}

std::unique_ptr<AggInfo> AggInfo::deepCopy(const AggInfo& other) {
  auto copy = std::unique_ptr<AggInfo>(new AggInfo(other));
  copy->shared_ = false;
  return copy;
}

// A new function may have another state size, so relayout recomputes every later offset and
// rechecks all inputs.
void AggInfo::setAggFuncInfo(const AggFuncInfo& info, int i) {
  if (i < 0 || i >= numFuncs()) {
    KAVFException::raise(msg::kInternal,
                         "AggInfo::setAggFuncInfo: i is greater or equal than numAggs");
  }
  // The function list is held by value, so a shared copy already owns its AggFuncInfos.
  shared_ = false;
  funcs_[i] = info;
  relayout();
}

void AggInfo::setAggFuncInfo(std::shared_ptr<AggFunc> func, int i) {
  if (i < 0 || i >= numFuncs()) {
    KAVFException::raise(msg::kInternal,
                         "AggInfo::setAggFuncInfo: i is greater or equal than numAggs");
  }
  shared_ = false;
  funcs_[i].func = std::move(func);
  relayout();
}

void AggInfo::append(const std::vector<AggFuncInfo>& more) {
  for (const AggFuncInfo& fi : more) funcs_.push_back(fi);
  relayout();
}

// With d dimensions and u cube-by dimensions, a field below u stays a member position and any
// other field shifts down by d - u. With d = 2 and u = 1, file field 3 (index 2) maps to 1, the
// measure, and field 4 maps to 2, function 0. A field of -1 stands for the measure.
void AggInfo::mapInput(AggFuncInfo& fi) const {
  int32_t u = numCubeBy(), d = numDims_;
  fi.mapped.resize(fi.numInputs);
  for (int k = 0; k < fi.numInputs; ++k) {
    int32_t f = fi.fields[k] < 0 ? d : fi.fields[k];
    fi.mapped[k] = f < u ? f : f - d + u;
  }
}

// States are laid out back to back in list order: sum then avg give offsets 0 and 4 and a 12-byte
// block. It also records whether every function starts from its parent, which enables the copy
// path of startFromCell.
void AggInfo::relayout() {
  int32_t u = numCubeBy();
  blockSize_ = 0;
  summarySize_ = 0;
  readsMembers_ = false;
  maxInputs_ = 0;
  allStartFromParent_ = true;
  for (int i = 0; i < numFuncs(); ++i) {
    AggFuncInfo& fi = funcs_[i];
    mapInput(fi);
    fi.offset = blockSize_;
    blockSize_ += fi.func->stateSize();
    if (!fi.func->startsFromParent()) allStartFromParent_ = false;
    if (fi.func->countsInSummary()) summarySize_ += fi.func->stateSize();
    for (int k = 0; k < fi.numInputs; ++k) {
      int32_t m = fi.mapped[k];
      // A measure input names the record's measure or the value of an earlier function.
      if (m < 0 || (m >= u && m - u > i)) {
        KAVFException::raise(
            msg::kInternal, "AggInfo: input " + std::to_string(fi.fields[k] + 1) + " of function " +
                                std::to_string(i + 1) +
                                " names no dimension, measure or earlier function");
      }
      // A plain input reads the first value of the function it names.
      if (m > u && !fi.func->isSummary() && funcs_[m - u - 1].func->stateSize() < 4) {
        // CubeBy 1 with defunc Inputs 0 followed by sum reading field 4 is refused here: field 4
        // maps to function 0, a defunc of zero words.
        KAVFException::raise(msg::kInternal, "AggInfo: input " + std::to_string(fi.fields[k] + 1) +
                                                 " of function " + std::to_string(i + 1) +
                                                 " names a function that keeps no value");
      }
      if (m < u) readsMembers_ = true;
    }
    maxInputs_ = std::max(maxInputs_, fi.numInputs);
  }
}

bool AggInfo::hasExceptionFunc() const {
  for (const AggFuncInfo& fi : funcs_) {
    if (fi.func->isException()) return true;
  }
  return false;
}

bool AggInfo::keepsSideState() const {
  for (const AggFuncInfo& fi : funcs_) {
    if (fi.func->keepsSideState()) return true;
  }
  return false;
}

bool AggInfo::plainMerge() const {
  for (const AggFuncInfo& fi : funcs_) {
    std::string n = fi.func->name();
    // Every function must merge by adding word 0 or not at all; an empty function list counts as
    // plain.
    if (n != "sum" && n != "sum2" && n != "empty1" && n != "empty2" && n != "defunc") return false;
  }
  return true;
}

// ---- cell operations ----

float AggInfo::symLog(float v) {
  // Keeps the sign: symLog(3) = ln 4 and symLog(-3) = -ln 4, while 0 and NaN pass through; symExp
  // undoes it.
  if (v > 0) return std::log1p(v);
  if (v < 0) return -std::log1p(-v);
  return v;
}

float AggInfo::symExp(float v) {
  if (v > 0) return std::expm1(v);
  if (v < 0) return -std::expm1(-v);
  return v;
}

void AggInfo::startFromData(char* block, const int32_t* members, float measure,
                            bool initLog) const {
  // States start in list order, so an input at index u + 1 + j reads function j's value as it was
  // just started in this same block.
  int32_t u = numCubeBy();
  float in[kMaxInputWords];
  for (const AggFuncInfo& fi : funcs_) {
    for (int k = 0; k < fi.numInputs; ++k) {
      int32_t m = fi.mapped[k];
      float v;
      if (m < u) {
        v = static_cast<float>(members[m]);
      } else if (m == u) {
        v = measure;
      } else {
        v = getVal(block, m - u - 1, 0);
      }
      in[k] = fi.logFlags[k] ? symLog(v) : v;
    }
    zeroMissing(in, fi.numInputs);
    char* s = block + fi.offset;
    // initLog lets a function start a log pass differently; most functions there either copy init
    // or zero their state.
    if (initLog) {
      fi.func->initLog(s, in);
    } else {
      fi.func->init(s, in);
    }
  }
}

void AggInfo::gather(const AggFuncInfo& fi, float* in, const int32_t* members, const AggInfo& src,
                     const char* srcBlock) const {
  int32_t u = numCubeBy();
  bool summary = fi.func->isSummary();
  int pos = 0;
  for (int k = 0; k < fi.numInputs; ++k) {
    int32_t m = fi.mapped[k];
    if (m < u) {
      in[pos++] = members ? static_cast<float>(members[m]) : 0.0f;
      continue;
    }
    int32_t j = m - u;
    if (j >= src.numFuncs() || (!summary && src.funcs_[j].func->stateSize() < 4)) {
      in[pos++] = 0.0f;  // nothing there to read
      continue;
    }
    // A summary function takes the raw words of the whole source state, so one input can fill
    // several slots; copying stops at kMaxInputWords.
    if (summary) {
      int words = src.funcs_[j].func->stateSize() / 4;
      if (pos + words > kMaxInputWords) words = kMaxInputWords - pos;
      std::memcpy(in + pos, srcBlock + src.funcs_[j].offset, 4 * static_cast<size_t>(words));
      pos += words;
    } else {
      in[pos++] = src.getVal(srcBlock, j, 0);
    }
  }
  zeroMissing(in, pos);
}

void AggInfo::startFromCell(char* block, const int32_t* members, const AggInfo& src,
                            const char* srcBlock, bool onlyExceptions) const {
  // Only when the source has this very layout and every state is taken over can the block be
  // copied in one piece.
  if (&src == this && allStartFromParent_ && !onlyExceptions) {
    // A block of this layout whose every state is taken over: one copy.
    std::memcpy(block, srcBlock, static_cast<size_t>(blockSize_));
    for (const AggFuncInfo& fi : funcs_) fi.func->reopen(block + fi.offset);
    return;
  }
  float in[kMaxInputWords];
  for (int i = 0; i < numFuncs(); ++i) {
    const AggFuncInfo& fi = funcs_[i];
    if (onlyExceptions && !fi.func->isException()) continue;
    char* s = block + fi.offset;
    int size = fi.func->stateSize();
    // A state is taken over only when its function starts from the parent and the source has a
    // state of the same size at the same index; any other state is rebuilt from gathered inputs.
    if (fi.func->startsFromParent() && i < src.numFuncs() &&
        src.funcs_[i].func->stateSize() == size) {
      std::memcpy(s, srcBlock + src.funcs_[i].offset, size);
    } else {
      gather(fi, in, members, src, srcBlock);
      fi.func->init(s, in);
    }
  }
  // Reopen runs after all states are filled, on copied and started states alike; for num it turns
  // the 0 from init into 1.
  for (const AggFuncInfo& fi : funcs_) {
    if (!onlyExceptions || fi.func->isException()) fi.func->reopen(block + fi.offset);
  }
}

// other must have this layout, since each state is read at the same offset in both blocks.
void AggInfo::merge(char* block, const char* other, bool onlyExceptions) const {
  for (const AggFuncInfo& fi : funcs_) {
    if (!onlyExceptions || fi.func->isException()) {
      fi.func->merge(block + fi.offset, other + fi.offset);
    }
  }
}

void AggInfo::finish(char* block, bool onlyExceptions) const {
  for (const AggFuncInfo& fi : funcs_) {
    if (!onlyExceptions || fi.func->isException()) fi.func->finish(block + fi.offset);
  }
}

// Runs every function, with no exceptions-only filter.
void AggInfo::remove(char* block, const char* other) const {
  for (const AggFuncInfo& fi : funcs_) fi.func->remove(block + fi.offset, other + fi.offset);
}

void AggInfo::print(std::ostream& out) const {
  out << "Aggregation Information " << '\n';
  out << "CubeByFields " << numCubeBy() << "  ";
  // Dimensions and fields print 0-based: CubeBy 1 Dims 2 prints 1:2, dimension index 1 with its
  // level count.
  for (int i = 0; i < numCubeBy(); ++i) out << cubeBy_[i] << ':' << levelCounts_[i] << "   ";
  out << '\n' << "Number of Aggregates " << numFuncs() << "  ";
  for (const AggFuncInfo& fi : funcs_) {
    out << fi.numInputs << "  ";
    for (int k = 0; k < fi.numInputs; ++k) out << fi.fields[k] << "  ";
  }
  out << '\n';
}

// ---- process-wide infos ----

AggInfo* currentAggInfo() {
  return g_currentPtr;
}
AggInfo* firstLevelAggInfo() {
  return g_firstLevelPtr;
}
void setCurrentAggInfo(AggInfo* info) {
  // Only repoints the accessor; ownership stays with the caller, and the next SetAggInfo resets
  // the pointer.
  g_currentPtr = info;
}

void SetAggInfo(const std::string& fileName, const CubeShape& shape, std::ostream& out) {
  // The pointers go first: a file that fails to load must not leave them at freed infos.
  g_currentPtr = nullptr;
  g_firstLevelPtr = nullptr;
  g_current.reset();
  g_firstLevel.reset();
  // With no file, every dimension is cube-by and nothing is printed.
  if (fileName.empty()) {
    g_current = std::make_unique<AggInfo>(shape);
  } else {
    KAVFIFStream in(fileName.c_str(), KAVF_IN);
    if (!in.is_open()) {
      KAVFException::raise(msg::kInternal, "SetAggInfo: Error opening aggregate info file");
    }
    g_current = std::make_unique<AggInfo>(in, shape);
    std::string w;
    // An optional First-level-agg section reads a second function list over the same cube-by
    // dimensions.
    if (in >> w && w == "First-level-agg") {
      g_firstLevel = std::make_unique<AggInfo>(*g_current, in);
    }
    g_current->print(out);
  }
  g_currentPtr = g_current.get();
  // Without that section, the first-level accessor returns the current info.
  g_firstLevelPtr = g_firstLevel ? g_firstLevel.get() : g_current.get();
}
