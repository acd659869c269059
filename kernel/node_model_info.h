// Per-node residual statistics and the scoring of residuals into exception levels.
//
// Model codes: 0 log-normal (the default), 1 normal with an estimated variance power, 3 the
// residual itself is the score, 4 counts (iterative proportional fitting of expected counts).
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "residual_top_list.h"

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

// The standardized residual of a cell; 0 when the scale is infinite (codes other than 3).
double standardize(const FittedCell& c, float scale, int32_t code);
// The self-exception level: 1 means no exception. A standardized residual at or below the
// threshold scores 1; a NaN score (for instance 0/0 expected counts) scores 1 as well.
int32_t exceptionLevel(const FittedCell& c, const ScaleParams& p);

// The model object of one node of the lattice: residual statistics and the node's scale.
class NodeModelInfo {
 public:
  NodeModelInfo(int64_t cellCount, float thres, float thresPercent, int32_t code);
  virtual ~NodeModelInfo() = default;

  // Called before the node's cells are adjusted: when not done and no coarser node still uses
  // the node as a term, clears the statistics and resets the top list with `cellCount`.
  virtual void start(int64_t cellCount);
  // Called for every cell after its residual was updated.
  virtual void process(const FittedCell& c);

  // The node's scale: infinite for an inactive node; per model code otherwise. `trace`, when
  // given, receives the model trace ("-debug m").
  float getScale(int64_t cellCount, int literalLength, const std::string& literal,
                 std::ostream* trace) const;
  // Scale and threshold for scoring the node's cells.
  ScaleParams finishNode(int64_t cellCount, int literalLength, const std::string& literal,
                         std::ostream* trace) const;

  int32_t modelCode() const { return code_; }
  bool active() const { return active_; }
  void setActive(bool a) { active_ = a; }
  bool done() const { return done_; }
  void setDone(bool d) { done_ = d; }
  int32_t skipCount() const { return skip_; }
  void setSkipCount(int32_t s) { skip_ = s; }
  void addSkip(int32_t d) { skip_ += d; }
  double sumOfSquares() const { return sumSq_; }
  const ResidualTopList& topList() const { return top_; }
  double powerScore(int i) const { return power_[i]; }
  static double power(int i) { return 0.1 + 0.3 * i; }

 protected:
  bool collecting() const { return !done_ && skip_ == 0; }

 private:
  ResidualTopList top_;
  int32_t code_;
  int32_t skip_ = 0;
  bool active_ = true;
  bool done_ = false;
  double sumSq_ = 0;
  double power_[10] = {};
};
