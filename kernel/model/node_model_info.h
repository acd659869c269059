// Per-node residual statistics and the scoring of residuals into exception levels.
//
// Model codes: 0 log-normal (the default), 1 normal with an estimated variance power, 3 the
// residual itself is the score, 4 counts (iterative proportional fitting of expected counts).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "cube/compute_aggs.h"
#include "model/residual_top_list.h"

enum ModelCode : int32_t {
  MODEL_LOG_NORMAL = 0,
  MODEL_NORMAL = 1,
  MODEL_RESIDUAL = 3,
  MODEL_COUNTS = 4,
};

// The scale used for a node that is not scored: the largest float.
inline constexpr float kInfiniteScale = std::numeric_limits<float>::max();

// Sign-symmetric logarithm: ln(1 + v) for v >= 0, -ln(1 - v) for v < 0; and its inverse.
double symLog(double v);
double symExp(double d);

// The three words of a fitted cell: residual r (counts: observed), weight w (counts: expected
// count), measure sum y.
struct FittedCell {
  float r;
  float w;
  float y;
};

// Scale, threshold and model code of a node, as the scoring reads them.
struct ScaleParams {
  float scale = 1.0f;
  float threshold = 0.5f;
  int32_t code = MODEL_LOG_NORMAL;
};

// The standardized residual of a cell; 0 when the scale is infinite (codes other than 3). NaN
// where the score is undefined: under the normal model for a measure of 0 or below; for counts
// for an expected count that is not positive, except for a cell whose expected and observed
// counts are both 0 (an empty group), which fits exactly and scores 0.
inline double standardize(const FittedCell& c, float scale, int32_t code) {
  return standardizedScore(c.r, c.w, c.y, scale, code);
}
// Whether a cell of a scored node has a finite score, residual, weight, measure and expected
// value; a cell of a node that is not scored (infinite scale) counts as defined.
bool scoreDefined(const FittedCell& c, const ScaleParams& p);
// The self-exception level: 1 means no exception. A standardized residual at or below the
// threshold scores 1; so does a score that is not finite (see scoreDefined).
int32_t exceptionLevel(const FittedCell& c, const ScaleParams& p);

// Whether a node with scale `s` is scored (its scale is finite).
inline bool scaledNode(float s) {
  return s < kInfiniteScale;
}

// Whether the cell's expected value is finite as a float: for counts the expected count, else
// symExp(symLog(y) - r). A bound on y and r answers for the common cell without computing it:
// |symLog(y)| <= log1p(1e19) < 43.8, so |symLog(y) - r| < 83.8 and |symExp| < expm1(83.8),
// about 2.5e36, far below the largest float. NaN fails the comparisons.
inline bool expectedFinite(const FittedCell& c, int32_t code) {
  if (code == MODEL_COUNTS) return std::isfinite(c.w);
  if (std::fabs(c.y) <= 1e19f && std::fabs(c.r) <= 40.0f) return true;
  return std::isfinite(static_cast<float>(symExp(symLog(c.y) - c.r)));
}

// The same answers with the cell's standardized residual `x` (standardize) computed once, for
// scoring many cells: scoreDefined and exceptionLevel given `x`.
inline bool scoreDefined(const FittedCell& c, const ScaleParams& p, double x) {
  if (p.code != MODEL_RESIDUAL && !scaledNode(p.scale)) return true;
  return std::isfinite(static_cast<float>(x)) && std::isfinite(c.r) && std::isfinite(c.w) &&
         std::isfinite(c.y) && expectedFinite(c, p.code);
}
inline int32_t levelOf(double x, float threshold) {
  if (!std::isfinite(x) || x <= threshold) return 1;  // an undefined score is no exception
  const double level = std::floor(x + 0.499) + 1;
  if (level >= 2147483647.0) return 2147483647;
  return level < 0 ? 0 : static_cast<int32_t>(level);
}

// The model object of one node of the lattice: residual statistics and the node's scale. The
// model creates one for every node; the cube computation calls the node-level operations
// (start, process, finishNode, stop), which read the cells and hand their values to the
// value-level core (start(cellCount), process(FittedCell), getScale). A subclass may extend
// either level.
class NodeModelInfo : public NodeModel {
 public:
  // `trace`, when given, receives the model trace ("-debug m").
  NodeModelInfo(int64_t cellCount, float thres, float thresPercent, int32_t code,
                std::ostream* trace = nullptr);

  // ---- node level ----

  // start(cellCount) with the node's cell count; for a node not yet computed the smallest
  // cell count among its computed finer nodes.
  void start(Node& node) override;
  // A cell of the node (key words, then the values block): block words 0, 1, 2 are the
  // residual r (counts: observed), the weight w (counts: expected) and the measure sum y.
  void process(Node& node, const char* cell) override;
  // Puts the node's scale, threshold and model code into the scale function (function 0 of
  // `info`) when that function is one.
  void finishNode(Node& node, AggInfo& info) override;
  // The scale parameters the node's cells are scored with.
  ScaleParams scaleParams(const Node& node) const;
  // The term-list model asks for nothing more after a parent set.
  bool stop(Node& /*parent*/, Node& /*node*/, bool /*lastSet*/) override { return false; }
  // The nodes that took this node as a parent (its terms).
  virtual void addTerm(Node& node) { terms_.push_back(&node); }
  virtual int32_t termCount() const { return static_cast<int32_t>(terms_.size()); }
  const std::vector<Node*>& terms() const { return terms_; }
  virtual float weight() const { return 0; }
  // Reports the node's final model equation (the automatic model); nothing here.
  virtual void finalEquation(const Node& /*node*/) {}

  // ---- value level ----

  // Called before the node's cells are adjusted: when not done and no coarser node still uses
  // the node as a term, clears the statistics and resets the top list with `cellCount`.
  virtual void start(int64_t cellCount);
  // Called for every cell after its residual was updated.
  virtual void process(const FittedCell& c);

  // The node's scale: infinite for an inactive node; per model code otherwise. `trace`, when
  // given, receives the model trace ("-debug m").
  virtual float getScale(int64_t cellCount, int literalLength, const std::string& literal,
                         std::ostream* trace) const;
  // Scale and threshold for scoring the node's cells.
  ScaleParams finishNode(int64_t cellCount, int literalLength, const std::string& literal,
                         std::ostream* trace) const;

  int32_t modelCode() const { return code_; }
  bool active() const { return active_; }
  void setActive(bool a) { active_ = a; }
  bool done() const { return done_; }
  void setDone(bool d) { done_ = d; }
  double sumOfSquares() const { return sumSq_; }
  // Cells of the last collection that had no defined score and were left out of the
  // statistics.
  int64_t undefinedCells() const { return undefined_; }
  const ResidualTopList& topList() const { return top_; }
  double powerScore(int i) const { return power_[i]; }
  static double power(int i) { return 0.1 + 0.3 * i; }
  std::ostream* trace() const { return trace_; }
  void setTrace(std::ostream* t) { trace_ = t; }

 protected:
  // Once every coarser node that uses the node as a term has taken its effect out (the skip
  // count is down to 0), each further adjustment (a repeated sweep takes the count below 0)
  // collects the statistics afresh, so the scale comes from the residuals of the last sweep.
  bool collecting() const { return !done_ && skip_ <= 0; }

 private:
  ResidualTopList top_;
  int32_t code_;
  bool active_ = true;
  bool done_ = false;
  double sumSq_ = 0;
  int64_t undefined_ = 0;
  double power_[10] = {};
  std::ostream* trace_ = nullptr;
  std::vector<Node*> terms_;
};
