/*
 * Implements each aggregation keyword as an AggFunc that works on one function's state, a run of
 * 32-bit words read and written through the aggstate helpers. The cube code starts a state from a
 * cell's inputs with init, or with initLog, initSelf or initFromParent. It turns a finished state
 * back into a mergeable form with reopen, folds other cells' states in with merge, and turns the
 * totals into the written value with finish. remove folds a state out or rescales by it, and
 * update rewrites a state stored in a node file. create maps a keyword to one of these classes;
 * among them only MaxExFunc keeps a record per state between calls.
 */
#include "cube/agg_func.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "kavf_exception.h"
#include "message_ids.h"

using aggstate::f;
using aggstate::n;
using aggstate::setF;
using aggstate::setN;

namespace {

// "sum": one word, s0 = x0, s0 += t0. Also the common base of the one-input accumulators.
class SumFunc : public AggFunc {
 public:
  const char* name() const override { return "sum"; }
  // A one-word state that starts at input 0; merging adds the other total, so no reopen or finish
  // is needed.
  void init(char* s, const float* in) override { setF(s, 0, in[0]); }
  void merge(char* s, const char* t) override { setF(s, 0, f(s, 0) + f(t, 0)); }
  void initLog(char* s, const float* in) override { init(s, in); }
  int stateSize() const override { return 4; }
};

// "sum2": as "sum" in a two-word state.
class Sum2Func : public AggFunc {
 public:
  const char* name() const override { return "sum2"; }
  // Only word 0 is used; word 1 of the default eight-byte state is left as it is.
  void init(char* s, const float* in) override { setF(s, 0, in[0]); }
  void merge(char* s, const char* t) override { setF(s, 0, f(s, 0) + f(t, 0)); }
};

class Sum2LogFunc : public Sum2Func {
 public:
  const char* name() const override { return "sum2log"; }
  // Replaces the merged total by its natural log after all merges: a total of 0 gives minus
  // infinity and a negative one NaN.
  void finish(char* s) override { setF(s, 0, std::log(f(s, 0))); }
};

class DivFunc : public AggFunc {
 public:
  const char* name() const override { return "div"; }
  void init(char* s, const float* in) override { setF(s, 0, in[0]); }
  // Merging divides the running value by the other's, so order matters: 8 merged with 2 and then
  // with 2 gives 2.
  void merge(char* s, const char* t) override { setF(s, 0, f(s, 0) / f(t, 0)); }
  int stateSize() const override { return 4; }
};

// (value, weight): a weighted mean that is reopened to a weighted sum for merging.
class AvgFunc : public AggFunc {
 public:
  const char* name() const override { return "avg"; }
  // A fresh state is one value of weight 1.
  void init(char* s, const float* in) override {
    setF(s, 0, in[0]);
    setF(s, 1, 1.0f);
  }
  // Turns the stored mean back into a weighted total that merge can add to: mean 3 at weight 2
  // becomes 6.
  void reopen(char* s) override { setF(s, 0, f(s, 0) * f(s, 1)); }
  // The other state is still a mean, so it is weighted here: s reopened to (2, 1) merged with t =
  // (4, 1) gives (6, 2), and finish then gives 3.
  void merge(char* s, const char* t) override {
    setF(s, 0, f(s, 0) + f(t, 0) * f(t, 1));
    setF(s, 1, f(s, 1) + f(t, 1));
  }
  // A weight of 0 yields 0 instead of a division by zero.
  void finish(char* s) override {
    float w = f(s, 1);
    setF(s, 0, w == 0 ? 0.0f : f(s, 0) / w);
  }
};

class NumFunc : public AggFunc {
 public:
  const char* name() const override { return "num"; }
  // Ignores its inputs and starts at 0; reopen turns 0 into 1, so a started and reopened state
  // holds 1, and each merge adds the other's word 0.
  void init(char* s, const float*) override { setF(s, 0, 0.0f); }
  void reopen(char* s) override {
    if (f(s, 0) == 0) setF(s, 0, 1.0f);
  }
  void merge(char* s, const char* t) override { setF(s, 0, f(s, 0) + f(t, 0)); }
  int stateSize() const override { return 4; }
};

// The residual of the model: (mean residual, weight).
class AvgExFunc : public AvgFunc {
 public:
  const char* name() const override { return "avgEx"; }
  // Subtracts the other state's word 0 and leaves this state's weight unchanged.
  void remove(char* s, const char* t) override { setF(s, 0, f(s, 0) - f(t, 0)); }
  void initLog(char* s, const float* in) override { init(s, in); }
  bool isException() const override { return true; }
  bool startsFromParent() const override { return true; }
  // Only word 0 is written back; other then receives that word with the stored word 1.
  void update(const char* s, char* stored, char* other) const override {
    std::memcpy(stored, s, 4);
    if (other) std::memcpy(other, stored, 8);
  }
};

class AvgMsgExFunc : public AvgExFunc {
 public:
  const char* name() const override { return "avgMsgEx"; }
  // Besides subtracting word 0, it scales this weight by the other's weight minus 1: weights 3 and
  // 4 give 3 * (4 - 1) = 9.
  void remove(char* s, const char* t) override {
    setF(s, 0, f(s, 0) - f(t, 0));
    setF(s, 1, (f(t, 1) - 1.0f) * f(s, 1));
  }
  // Both words of the new state go to the stored copy and to other.
  void update(const char* s, char* stored, char* other) const override {
    std::memcpy(stored, s, 8);
    if (other) std::memcpy(other, s, 8);
  }
};

// "med": (value, count). Merged like "avgEx" here; an aggregate run replaces the merged value by
// the exact median of the group's input values (see AggFunc::isMedian).
class MedFunc : public AvgExFunc {
 public:
  const char* name() const override { return "med"; }
  bool isMedian() const override { return true; }
};

// The count function of the "Counts" model: (observed, expected), both plain totals.
class CountFunc : public AvgExFunc {
 public:
  const char* name() const override { return "count"; }
  // No reopen or finish, so both words stay plain totals through every merge.
  void reopen(char*) override {}
  void finish(char*) override {}
  void merge(char* s, const char* t) override {
    setF(s, 0, f(s, 0) + f(t, 0));
    setF(s, 1, f(s, 1) + f(t, 1));
  }
  // One step of iterative proportional fitting: the parent cell's expected count is scaled by
  // the group's observed / expected total. A group whose observed total is 0 sets its cells'
  // expected counts to 0 (they stay 0 in later sweeps); a group whose expected total is not
  // positive is left as it is, so that no ratio is ever 0/0 or x/0.
  void remove(char* s, const char* t) override {
    // Example: a group with observed total 30 and expected total 20 scales a cell's expected count
    // of 4 to 30 / 20 * 4 = 6.
    const float observed = f(t, 0), expected = f(t, 1);
    if (observed == 0) {
      setF(s, 1, 0.0f);
    } else if (expected > 0) {
      setF(s, 1, observed / expected * f(s, 1));
    }
  }
};

class EmptyFunc : public AggFunc {
 public:
  // Reserves 4 * words bytes that init and merge never touch; every width made by newDefunc
  // reports the name defunc.
  explicit EmptyFunc(int words, const char* name) : words_(words), name_(name) {}
  const char* name() const override { return name_; }
  void init(char*, const float*) override {}
  void merge(char*, const char*) override {}
  int stateSize() const override { return 4 * words_; }

 private:
  int words_;
  const char* name_;
};

class Empty2ExFunc : public AggFunc {
 public:
  const char* name() const override { return "empty2Ex"; }
  // Starts as (value, 1) like avg, but merge leaves the state as it is, so a merged state keeps
  // its own start values.
  void init(char* s, const float* in) override {
    setF(s, 0, in[0]);
    setF(s, 1, 1.0f);
  }
  void merge(char*, const char*) override {}
  void initLog(char* s, const float* in) override { init(s, in); }
  bool isException() const override { return true; }
  bool startsFromParent() const override { return true; }
};

// "sumEx": the largest integer folded into it; word 0 is a 32-bit signed integer.
class SumExFunc : public AggFunc {
 public:
  const char* name() const override { return "sumEx"; }
  // Reads inputs 0 and 1 as the bit patterns of 32-bit integers, not as floats, and keeps the
  // largest of them and 0: inputs holding 5 and -2 give 5, and two negatives give 0.
  void init(char* s, const float* in) override {
    int32_t a, b;
    std::memcpy(&a, &in[0], 4);
    std::memcpy(&b, &in[1], 4);
    int32_t v = 0;
    if (a > v) v = a;
    if (b != 0 && b > v) v = b;
    setN(s, 0, v);
  }
  void merge(char* s, const char* t) override {
    if (n(t, 0) > n(s, 0)) setN(s, 0, n(t, 0));
  }
  bool isException() const override { return true; }
  bool startsFromParent() const override { return false; }
  bool isSummary() const override { return true; }
  bool countsInSummary() const override { return true; }
  // Hands the stored integer to callers that read values as floats.
  float getVal(const char* s, int i) const override { return static_cast<float>(n(s, i)); }
  int stateSize() const override { return 4; }
};

class VarExFunc : public AvgFunc {
 public:
  const char* name() const override { return "varEx"; }
  // Adds the other state's word 0 but raises word 1 by 1, whatever the other state's weight is.
  void merge(char* s, const char* t) override {
    setF(s, 0, f(s, 0) + f(t, 0));
    setF(s, 1, f(s, 1) + 1.0f);
  }
  // Raises the weight by 1 and adds the other state's word 0 divided by the new weight: (2, 1)
  // with t0 = 6 gives w = 2 and (2 * 2 + 6) / 2 = 5.
  void remove(char* s, const char* t) override {
    float w = f(s, 1) + 1.0f;
    setF(s, 1, w);
    setF(s, 0, (w * f(s, 0) + f(t, 0)) / w);
  }
  void initLog(char* s, const float*) override {
    setF(s, 0, 0.0f);
    setF(s, 1, 0.0f);
  }
  bool isException() const override { return true; }
  bool startsFromParent() const override { return false; }
  // Both words overwrite the stored copy and go to other.
  void update(const char* s, char* stored, char* other) const override {
    std::memcpy(stored, s, 8);
    if (other) std::memcpy(other, stored, 8);
  }
};

}  // namespace

// A buffer shorter than the state raises instead of being read past its end.
void AggFunc::read(char* s, const char* in, size_t avail) const {
  if (avail < static_cast<size_t>(stateSize())) {
    KAVFException::raise(msg::kInternal, "AggFunc::read: Binary Aggregation file to small");
  }
  std::memcpy(s, in, stateSize());
}

// The default leaves the stored state as it is and only hands a copy of it to other.
void AggFunc::update(const char*, char* stored, char* other) const {
  if (other) std::memcpy(other, stored, stateSize());
}

// Keywords are compared in turn; an unknown one falls through to the raise at the end.
std::unique_ptr<AggFunc> AggFunc::create(const std::string& k) {
  if (k == "sum") return std::make_unique<SumFunc>();
  if (k == "sum2") return std::make_unique<Sum2Func>();
  if (k == "sum2log") return std::make_unique<Sum2LogFunc>();
  if (k == "div") return std::make_unique<DivFunc>();
  if (k == "avg") return std::make_unique<AvgFunc>();
  if (k == "num") return std::make_unique<NumFunc>();
  if (k == "med") return std::make_unique<MedFunc>();
  if (k == "clust") return std::make_unique<ClustFunc>();
  if (k == "avgEx") return std::make_unique<AvgExFunc>();
  if (k == "avgMsgEx") return std::make_unique<AvgMsgExFunc>();
  if (k == "empty2") return std::make_unique<EmptyFunc>(2, "empty2");
  if (k == "empty1") return std::make_unique<EmptyFunc>(1, "empty1");
  if (k == "empty2Ex") return std::make_unique<Empty2ExFunc>();
  if (k.compare(0, 6, "defunc") == 0) {
    // The rest of the word is the number of words; no number reserves none.
    long words = std::strtol(k.c_str() + 6, nullptr, 10);
    // defunc3 reserves 3 words (12 bytes), and defuncx reads as 0 words; defunc-1 or more than
    // 2^20 words raises.
    if (words < 0 || words > (1 << 20)) {
      KAVFException::raise(msg::kInternal,
                           "AggFuncInfo::AggFuncInfo: Unknown aggregation type " + k + " ");
    }
    return newDefunc(static_cast<int>(words));
  }
  if (k == "maxEx") return std::make_unique<MaxExFunc>();
  if (k == "sumEx") return std::make_unique<SumExFunc>();
  if (k == "varEx") return std::make_unique<VarExFunc>();
  if (k == "scale") return std::make_unique<ScaleFunc>();
  KAVFException::raise(msg::kInternal,
                       "AggFuncInfo::AggFuncInfo: Unknown aggregation type " + k + " ");
}

std::unique_ptr<AggFunc> AggFunc::newCount() {
  return std::make_unique<CountFunc>();
}

std::unique_ptr<AggFunc> AggFunc::newDefunc(int words) {
  return std::make_unique<EmptyFunc>(words, "defunc");
}

// ---- scale ----

float ScaleFunc::standardize(float r, float w, float y) const {
  // Delegates to standardizedScore with this node's scale and model code.
  return static_cast<float>(standardizedScore(r, w, y, scale_, modelCode_));
}

// A deviation at or below the threshold counts as 0, which gives level 1. Any other deviation is
// rounded with 0.499 and shifted up by 1: with threshold 0.5, x = 2.6 gives floor(3.099) + 1 = 4,
// which getVal reports as 3.
void ScaleFunc::init(char* s, const float* in) {
  float r = in[0];
  float x = standardize(r, in[1], in[2]);
  if (x <= threshold_) x = 0;
  double level = std::floor(static_cast<double>(x) + 0.499) + 1.0;
  int32_t v;
  // NaN fails every comparison, so a NaN deviation is stored as level 0 and getVal reports it as
  // -1.
  if (!(level >= 0)) {
    v = 0;  // NaN and negative levels
  } else if (level > 2147483647.0) {
    v = 2147483647;
  } else {
    v = static_cast<int32_t>(level);
  }
  setN(s, 0, v);
  setF(s, 1, r);
}

float ScaleFunc::getVal(const char* s, int i) const {
  // Word 0 holds the level, so a stored 1 reads as 0.
  if (i == 0) return static_cast<float>(n(s, 0) - 1);
  return f(s, i);
}

void ScaleSummaryFunc::initFromParent(char* s, const float* in) {
  float x = getVal(s, 0);
  // Keeps the inherited state only when level minus 3 exceeds input 2; otherwise, including when
  // either side is NaN, the cell becomes level 1 with residual 0. With input 2 at 2.5, level 6 is
  // kept (5 - 2 = 3) and level 4 is reset.
  if (!(x - 2 > in[2])) {
    setN(s, 0, 1);
    setF(s, 1, 0.0f);
  }
}

// ---- maxEx ----

void MaxExFunc::init(char* s, const float* in) {
  // Starts as (value, 1); while merging, the side record holds the count rather than word 1.
  setF(s, 0, in[0]);
  setF(s, 1, 1.0f);
}

void MaxExFunc::reopen(char* s) {
  // The side record is keyed by the state's address, so the state must stay at the same address
  // from reopen until finish.
  side_[s] = Side{1.0f, f(s, 0) * f(s, 0)};
}

void MaxExFunc::merge(char* s, const char* t) {
  Side& side = side_[s];  // a state merged without reopen starts a side record too
  float v = f(t, 0);
  // Word 0 collects the plain sum; the count and the sum of squares go to the side record.
  setF(s, 0, f(s, 0) + v);
  side.count += 1;
  side.sumSq += v * v;
}

void MaxExFunc::finish(char* s) {
  // A state without a side record is left as it is. Reopened at 2 and merged with 4, a state has
  // sum 6, count 2 and sum of squares 20, so the mean is 3, the variance 20 / 2 - 9 = 1 and the
  // deviation 1; the record is then dropped.
  auto it = side_.find(s);
  if (it == side_.end()) return;
  float mean = f(s, 0) / it->second.count;
  float var = it->second.sumSq / it->second.count - mean * mean;
  setF(s, 0, mean);
  setF(s, 1, std::sqrt(std::max(var, 0.0f)));  // rounding can leave equal values a variance below 0
  side_.erase(it);
}

void MaxExFunc::initLog(char* s, const float* in) {
  setF(s, 0, 0.0f);
  setF(s, 1, in[0]);
}

void MaxExFunc::read(char* s, const char* in, size_t avail) const {
  AggFunc::read(s, in, avail);
  // Swaps the two words after the copy, so word 0 receives the second word read from the buffer.
  float a = f(s, 0), b = f(s, 1);
  setF(s, 0, b);
  setF(s, 1, a);
}

void MaxExFunc::update(const char* s, char* stored, char* other) const {
  // Both words of the new state overwrite the stored copy and go to other.
  std::memcpy(stored, s, 8);
  if (other) std::memcpy(other, s, 8);
}

// ---- clust ----

void ClustFunc::init(char* s, const float* in) {
  setF(s, 0, in[0]);
  setF(s, 1, 1.0f);
}

// A cell of the function's own starts like init, as (value, 1).
void ClustFunc::initSelf(char* s, const float* in) {
  setF(s, 0, in[0]);
  setF(s, 1, 1.0f);
}

// As in avg: the stored mean is turned back into a weighted total.
void ClustFunc::reopen(char* s) {
  setF(s, 0, f(s, 0) * f(s, 1));
}

// The other state's mean is weighted before it is added, as in avg.
void ClustFunc::merge(char* s, const char* t) {
  setF(s, 0, f(s, 0) + f(t, 0) * f(t, 1));
  setF(s, 1, f(s, 1) + f(t, 1));
}

void ClustFunc::finish(char* s) {
  float w = f(s, 1);
  setF(s, 0, w == 0 ? 0.0f : f(s, 0) / w);
}

void ClustFunc::update(const char* s, char* stored, char* other) const {
  // Writes back only word 0, so the stored weight stays, and other receives the new value with
  // that stored weight.
  std::memcpy(stored, s, 4);
  if (other) std::memcpy(other, stored, 8);
}

void ClustFunc::copyWeight(char* s, const char* other) const {
  setF(s, 1, aggstate::f(other, 1));
}
