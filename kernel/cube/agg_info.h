// Aggregation info: which dimensions the cube is computed over, and the list of aggregation
// functions whose states form the values block of every cell.
//
// Input fields of a function are 0-based record fields; -1 names the first measure. When a
// function enters an AggInfo its fields are mapped: with u cube-by dimensions and d schema
// dimensions, a field below 0 becomes d; a field below u stays (a member of that cube-by
// dimension), any other becomes field - d + u (measure number mapped - u).
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cube/agg_func.h"

// What the aggregation info needs of the schema: the level count of each dimension's first
// hierarchy ("All" included), in schema order.
struct CubeShape {
  std::vector<int32_t> levelCounts;
  int numDimensions() const { return static_cast<int>(levelCounts.size()); }
};

// One aggregation function bound to its inputs. Copies share the function object.
struct AggFuncInfo {
  std::shared_ptr<AggFunc> func;
  int32_t numInputs = 0;
  std::vector<int32_t> fields;  // 0-based; -1 = the first measure
  std::vector<int32_t> mapped;  // after mapping into an AggInfo
  std::vector<int32_t> logFlags;
  int32_t offset = 0;  // byte offset of the state in the values block

  // Reads one function description of an "-agg" file: the type keyword ("scale" followed by a
  // word, scale, threshold and model code), a word and the input count, and when the count is
  // above 0 a word and that many (tag, 1-based field) pairs; the tag "Log" sets the log flag.
  explicit AggFuncInfo(std::istream& in);
  // fields1 holds 1-based fields (nullptr: every input is the first measure); logFlags nullptr:
  // no input is tagged "Log".
  AggFuncInfo(std::shared_ptr<AggFunc> func, int32_t numInputs, const int32_t* fields1 = nullptr,
              const int32_t* logFlags = nullptr);
};

class AggInfo {
 public:
  // Reads the cube-by part, the functions and an optional "TimeDim" from an "-agg" stream. No
  // cube-by dimension (an empty stream reads so) raises 8200.
  AggInfo(std::istream& in, const CubeShape& shape);
  // Every dimension is a cube-by dimension in schema order, no time dimension, no functions.
  explicit AggInfo(const CubeShape& shape);
  // First-level info: the cube-by part of `cubeBy`, functions and time dimension from `in`.
  AggInfo(const AggInfo& cubeBy, std::istream& in);
  // A copy of `base` with `more` appended (mapped into it).
  AggInfo(const AggInfo& base, const std::vector<AggFuncInfo>& more);
  // Shallow copy: shares the function objects and is marked shared.
  static std::unique_ptr<AggInfo> shallowCopy(const AggInfo& other);
  // Deep copy: the function list is its own (function objects still shared).
  static std::unique_ptr<AggInfo> deepCopy(const AggInfo& other);

  // Replaces function i (raises 8200 when i >= numFuncs()); the block layout is recomputed.
  void setAggFuncInfo(const AggFuncInfo& info, int i);
  void setAggFuncInfo(std::shared_ptr<AggFunc> func, int i);
  // Appends functions, mapping each and growing the block and summary sizes.
  void append(const std::vector<AggFuncInfo>& more);
  void append(const AggFuncInfo& one) { append(std::vector<AggFuncInfo>{one}); }

  bool firstLevel() const { return firstLevel_; }
  void setFirstLevel(bool v) { firstLevel_ = v; }
  int32_t selfFunc() const { return selfFunc_; }
  void setSelfFunc(int32_t i) { selfFunc_ = i; }
  int32_t numDims() const { return numDims_; }
  int32_t numCubeBy() const { return static_cast<int32_t>(cubeBy_.size()); }
  int32_t totalLevels() const { return offsets_.back(); }
  int32_t cubeByDim(int i) const { return cubeBy_[i]; }
  int32_t levelCount(int i) const { return levelCounts_[i]; }
  // offset[0] = 0, offset[i+1] = offset[i] + levelCount(i) - 1.
  int32_t levelOffset(int i) const { return offsets_[i]; }
  int32_t timeDim() const { return timeDim_; }
  void setTimeDim(int32_t d) { timeDim_ = d; }
  int32_t numFuncs() const { return static_cast<int32_t>(funcs_.size()); }
  const AggFuncInfo& funcInfo(int i) const { return funcs_[i]; }
  AggFunc& func(int i) const { return *funcs_[i].func; }
  int32_t blockSize() const { return blockSize_; }
  int32_t summarySize() const { return summarySize_; }
  bool shared() const { return shared_; }
  bool hasExceptionFunc() const;
  // Whether a function keeps state of its own (AggFunc::keepsSideState).
  bool keepsSideState() const;
  // Every function merges a finished state into a finished state with no reopen or finish
  // step, in any order (sums and placeholders): equal keys may then be folded early.
  bool plainMerge() const;

  // ---- cell operations; `block` is a values block of this info's layout ----

  // Starts every state from a data record: `members` holds the u cube-by members, `measure`
  // the record's value; inputs tagged "Log" are transformed first. initLog selects the initLog
  // form of every function.
  void startFromData(char* block, const int32_t* members, float measure,
                     bool initLog = false) const;
  // Starts every state from a cell of `src`'s layout: functions that start from a parent copy
  // (or, with a different layout, gather) their state, the others start from gathered inputs;
  // then every state is reopened. `members` holds the u cube-by members of the cell (0 for
  // dimensions the cell is aggregated over); it may be nullptr when no input reads a member.
  // With onlyExceptions, only the exception functions are started, merged or finished.
  void startFromCell(char* block, const int32_t* members, const AggInfo& src, const char* srcBlock,
                     bool onlyExceptions = false) const;
  void merge(char* block, const char* other, bool onlyExceptions = false) const;
  void finish(char* block, bool onlyExceptions = false) const;
  void remove(char* block, const char* other) const;
  float getVal(const char* block, int func, int i) const {
    return funcs_[func].func->getVal(block + funcs_[func].offset, i);
  }
  // Whether any input reads a cube-by member.
  bool readsMembers() const { return readsMembers_; }

  // "Aggregation Information", the cube-by dimensions with their level counts and the inputs of
  // every function.
  void print(std::ostream& out) const;

  // The symmetric logarithm: ln(1 + v), 0, -ln(1 + |v|); and its inverse.
  static float symLog(float v);
  static float symExp(float v);

 private:
  AggInfo() = default;
  void setCubeBy(const std::vector<int32_t>& dims, const CubeShape& shape);
  void readFunctions(std::istream& in);
  void relayout();
  void mapInput(AggFuncInfo& info) const;
  void gather(const AggFuncInfo& fi, float* in, const int32_t* members, const AggInfo& src,
              const char* srcBlock) const;

  bool firstLevel_ = false;
  int32_t selfFunc_ = 0;
  int32_t numDims_ = 0;
  std::vector<int32_t> cubeBy_;
  std::vector<int32_t> levelCounts_;
  std::vector<int32_t> offsets_{0};
  int32_t timeDim_ = -1;
  std::vector<AggFuncInfo> funcs_;
  int32_t blockSize_ = 0;
  bool allStartFromParent_ = false;  // every function starts from the parent's state
  int32_t summarySize_ = 0;
  bool shared_ = false;
  bool readsMembers_ = false;
  int32_t maxInputs_ = 0;
};

// The process-wide aggregation infos: the current one (used for every node) and the
// first-level one (used for the data node).
AggInfo* currentAggInfo();
AggInfo* firstLevelAggInfo();
void setCurrentAggInfo(AggInfo* info);

// Reads the "-agg" file (or builds the default info when the name is empty) and makes it both
// the current and the first-level info; a "First-level-agg" section builds a first-level info
// of its own. The infos live until the next call. A file that cannot be opened raises 8200 with
// "SetAggInfo: Error opening aggregate info file". The info read from a file is printed to `out`.
void SetAggInfo(const std::string& fileName, const CubeShape& shape, std::ostream& out);
