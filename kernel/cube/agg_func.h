// Aggregation functions: the operations on one function's state inside a cell's values block.
//
// A values block is an array of 32-bit words; each function owns `stateSize()` bytes of it at a
// fixed offset. States are addressed as raw bytes and read and written word by word, so a block
// needs no particular alignment.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

namespace aggstate {
inline float f(const char* s, int i) {
  float v;
  std::memcpy(&v, s + 4 * i, 4);
  return v;
}
inline void setF(char* s, int i, float v) {
  std::memcpy(s + 4 * i, &v, 4);
}
inline int32_t n(const char* s, int i) {
  int32_t v;
  std::memcpy(&v, s + 4 * i, 4);
  return v;
}
inline void setN(char* s, int i, int32_t v) {
  std::memcpy(s + 4 * i, &v, 4);
}
}  // namespace aggstate

class AggFunc {
 public:
  virtual ~AggFunc() = default;

  // Creates the function of an "-agg" type keyword ("sum", "avgEx", "defunc3", ...); the
  // parameters of "scale" are set afterwards. An unknown keyword raises 8200.
  static std::unique_ptr<AggFunc> create(const std::string& keyword);
  // The count function of the "Counts" model (no keyword).
  static std::unique_ptr<AggFunc> newCount();
  // A placeholder of `words` words that nothing computes ("defunc<words>").
  static std::unique_ptr<AggFunc> newDefunc(int words);

  // The keyword the function was made from (for the printout and tests).
  virtual const char* name() const = 0;

  virtual void init(char* s, const float* in) = 0;
  virtual void initSelf(char* /*s*/, const float* /*in*/) {}
  virtual void reopen(char* /*s*/) {}
  virtual void merge(char* s, const char* t) = 0;
  virtual void finish(char* /*s*/) {}
  virtual void prepare(char* /*s*/) {}
  virtual void remove(char* /*s*/, const char* /*t*/) {}
  virtual void initLog(char* /*s*/, const float* /*in*/) {}
  virtual void initFromParent(char* /*s*/, const float* /*in*/) {}
  virtual void adjust(char* /*s*/, float /*a*/, float /*b*/) {}
  virtual bool isException() const { return false; }
  virtual bool startsFromParent() const { return !isException(); }
  // Whether the function keeps state of its own beside the states it is handed (so that two
  // nodes cannot be computed with it at the same time).
  virtual bool keepsSideState() const { return false; }
  virtual bool isSummary() const { return false; }
  virtual bool countsInSummary() const { return false; }
  // "med": in an aggregate run the cube computation sets word 0 of the state to the median of
  // the input values of the cell's group and word 1 to their count.
  virtual bool isMedian() const { return false; }
  virtual float getVal(const char* s, int i) const { return aggstate::f(s, i); }
  virtual int stateSize() const { return 8; }

  // Binary node-file form: write copies the state to `out`; read copies it back from `in`,
  // of which `avail` bytes are there (fewer than the state size raises 8200).
  virtual void write(const char* s, char* out) const { std::memcpy(out, s, stateSize()); }
  virtual void read(char* s, const char* in, size_t avail) const;
  // Rewrites the stored state `stored` of a node file in place from `s` while the file is
  // rewritten; `other`, when given, receives the state as it then stands in the file.
  virtual void update(const char* s, char* stored, char* other) const;
};

// The score of counts: |y - w| / sqrt(w); 0 for w = y = 0 (a cell of an empty group fits
// exactly); NaN for any other w <= 0.
inline double countsScore(double y, double w) {
  if (w == 0 && y == 0) return 0;  // a cell of an empty group fits exactly
  if (!(w > 0)) return std::numeric_limits<double>::quiet_NaN();
  return std::fabs(y - w) / std::sqrt(w);
}

// The standardized residual of a cell with residual r (counts: observed), weight w (counts:
// expected count) and measure y, for model code `code` (1 normal, 3 the residual itself, 4
// counts, others log-normal): 0 when the scale is infinite (at least the largest float; codes
// other than 3); NaN where the score is undefined: under the normal model for a measure of 0
// or below (its ln y), for counts as countsScore says.
inline double standardizedScore(float r, float w, float y, float scale, int32_t code) {
  // Codes: 1 normal, 3 the residual itself, 4 counts, any other log-normal.
  if (code != 3 && !(scale < std::numeric_limits<float>::max())) return 0;
  switch (code) {
    case 1: {
      if (!(y > 0)) return std::numeric_limits<double>::quiet_NaN();
      const double e = std::exp(std::log(static_cast<double>(y)) - r);
      return std::fabs(y - e) / std::pow(e, scale / 2.0);
    }
    case 3:
      return r;
    case 4:
      return countsScore(y, w);
    default:
      return std::fabs(static_cast<double>(r)) / scale;
  }
}

// "scale": level of a cell (integer word 0) and its residual (word 1) from the block words r,
// w, y given as the three inputs. Carries the node's scale, threshold and model code.
class ScaleFunc : public AggFunc {
 public:
  ScaleFunc(float scale = 1.0f, float threshold = 0.5f, int32_t modelCode = 0)
      : scale_(scale), threshold_(threshold), modelCode_(modelCode) {}
  const char* name() const override { return "scale"; }
  void init(char* s, const float* in) override;
  void merge(char*, const char*) override {}
  bool isException() const override { return false; }
  bool startsFromParent() const override { return false; }
  // Level minus 1 for word 0; the residual for word 1.
  float getVal(const char* s, int i) const override;

  // The standardized deviation x of a cell (0 when the scale is infinite).
  float standardize(float r, float w, float y) const;

  float scale() const { return scale_; }
  float threshold() const { return threshold_; }
  int32_t modelCode() const { return modelCode_; }
  void setScale(float v) { scale_ = v; }
  void setThreshold(float v) { threshold_ = v; }
  void setModelCode(int32_t v) { modelCode_ = v; }

 private:
  float scale_, threshold_;
  int32_t modelCode_;
};

// The summary variant of "scale": every operation empty except initFromParent, which resets a
// cell to "no exception" when its level minus 3 is not above input 2.
class ScaleSummaryFunc : public ScaleFunc {
 public:
  explicit ScaleSummaryFunc(const ScaleFunc& from)
      : ScaleFunc(from.scale(), from.threshold(), from.modelCode()) {}
  const char* name() const override { return "scaleSummary"; }
  void init(char*, const float*) override {}
  void initFromParent(char* s, const float* in) override;
};

// "maxEx": (mean, deviation); between reopen and finish each state being built keeps a side
// record of its count and sum of squares.
class MaxExFunc : public AggFunc {
 public:
  const char* name() const override { return "maxEx"; }
  void init(char* s, const float* in) override;
  void reopen(char* s) override;
  void merge(char* s, const char* t) override;
  void finish(char* s) override;
  void initLog(char* s, const float* in) override;
  bool isException() const override { return true; }
  bool startsFromParent() const override { return true; }
  bool keepsSideState() const override { return true; }
  void read(char* s, const char* in, size_t avail) const override;
  void update(const char* s, char* stored, char* other) const override;

 private:
  struct Side {
    float count = 1;
    float sumSq = 0;
  };
  std::unordered_map<const char*, Side> side_;
};

// "clust": (value, weight) of the time-series algorithms; its own cells start through initSelf.
class ClustFunc : public AggFunc {
 public:
  const char* name() const override { return "clust"; }
  void init(char* s, const float* in) override;
  void initSelf(char* s, const float* in) override;
  void reopen(char* s) override;
  void merge(char* s, const char* t) override;
  void finish(char* s) override;
  bool isException() const override { return true; }
  void update(const char* s, char* stored, char* other) const override;
  // Copies word 1 of `other` into word 1 of `s`.
  void copyWeight(char* s, const char* other) const;
};
