/*
 * Gathers per-node residual statistics while the cube computation sweeps a node's cells, then
 * turns them into a scale and threshold that score each cell into an exception level. start clears
 * the sums and the top list. process reads each fitted cell and adds only cells whose score is
 * defined. finishNode derives the scale according to the model code and copies scale, threshold
 * and code into the node's scale function. Every collecting step is skipped unless collecting()
 * holds.
 */
#include "model/node_model_info.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cube/agg_info.h"

double symLog(double v) {
  return v >= 0 ? std::log1p(v) : -std::log1p(-v);
}

double symExp(double d) {
  return d >= 0 ? std::expm1(d) : -std::expm1(-d);
}

namespace {
bool infinite(float s) {
  return !scaledNode(s);
}
}  // namespace

bool scoreDefined(const FittedCell& c, const ScaleParams& p) {
  if (p.code != MODEL_RESIDUAL && infinite(p.scale)) return true;  // a node that is not scored
  // For counts the expected value is the weight; otherwise it is symExp(symLog(y) - r). For
  // example, y = 10 and r = 0 give back 10.
  const double expected = p.code == MODEL_COUNTS ? c.w : symExp(symLog(c.y) - c.r);
  return std::isfinite(static_cast<float>(standardize(c, p.scale, p.code))) && std::isfinite(c.r) &&
         std::isfinite(c.w) && std::isfinite(c.y) && std::isfinite(static_cast<float>(expected));
}

int32_t exceptionLevel(const FittedCell& c, const ScaleParams& p) {
  return levelOf(standardize(c, p.scale, p.code), p.threshold);
}

NodeModelInfo::NodeModelInfo(int64_t cellCount, float thres, float thresPercent, int32_t code,
                             std::ostream* trace)
    : top_(thres, thresPercent), code_(code), trace_(trace) {
  (void)cellCount;
}

void NodeModelInfo::start(Node& node) {
  int64_t count = node.cellCount;
  // A node not yet computed has no cell count of its own. It takes the smallest count among its
  // computed finer nodes, or 0 if there are none.
  if (node.state != Node::kComputed) {
    count = 0;
    for (const Node* f : node.finer) {
      if (f->state == Node::kComputed && (count == 0 || f->cellCount < count)) {
        count = f->cellCount;
      }
    }
  }
  start(count);
}

void NodeModelInfo::process(Node& node, const char* cell) {
  if (!collecting()) return;
  // The key comes first, 4 bytes per literal character. memcpy then reads the three floats without
  // relying on the block's alignment.
  const char* block = cell + 4 * static_cast<size_t>(node.literal.length());
  FittedCell c;
  std::memcpy(&c, block, sizeof c);
  process(c);
}

ScaleParams NodeModelInfo::scaleParams(const Node& node) const {
  return finishNode(node.cellCount, node.literal.length(), node.literal.text(), trace_);
}

void NodeModelInfo::finishNode(Node& node, AggInfo& info) {
  ScaleParams p = scaleParams(node);
  // The parameters are computed (and traced) even when there is no function to receive them.
  if (info.numFuncs() == 0) return;
  if (auto* scale = dynamic_cast<ScaleFunc*>(&info.func(0))) {
    scale->setScale(p.scale);
    scale->setThreshold(p.threshold);
    scale->setModelCode(p.code);
  }
}

void NodeModelInfo::start(int64_t cellCount) {
  if (!collecting()) return;
  sumSq_ = 0;
  undefined_ = 0;
  std::fill(std::begin(power_), std::end(power_), 0.0);
  // A repeated sweep collects the node's residuals again: the list starts empty, so the
  // threshold is that of the last sweep's residuals alone (on the first window the list is
  // empty already).
  top_.clear();
  top_.reset(cellCount);
}

void NodeModelInfo::process(const FittedCell& c) {
  if (!collecting()) return;
  // A cell without a defined score (a non-finite residual, a measure of 0 or below under the
  // normal model, an expected count of 0 for an observed count that is not 0) is counted and
  // left out of the node's statistics, so that it cannot make the whole node's scale undefined.
  double offered = std::numeric_limits<double>::quiet_NaN();
  switch (code_) {
    case MODEL_COUNTS:
      if (std::isfinite(c.r) && std::isfinite(c.w)) offered = countsScore(c.y, c.w);
      break;
    case MODEL_NORMAL: {
      if (!(c.y > 0) || !std::isfinite(c.r)) break;
      // Each cell gives ten scores, one per variance power power(i) = 0.1 + 0.3i (0.1 to 2.8). A
      // cell is summed only when all ten are finite, so every sum covers the same cells.
      const double lnE = std::log(static_cast<double>(c.y)) - c.r;
      const double e = std::exp(lnE);
      const double d = c.y - e;
      double terms[10];
      for (int i = 0; i < 10; ++i) terms[i] = d * d * lnE / std::pow(e, power(i)) - lnE;
      if (!std::all_of(terms, terms + 10, [](double t) { return std::isfinite(t); })) break;
      for (int i = 0; i < 10; ++i) power_[i] += terms[i];
      offered = std::fabs(d / e);
      break;
    }
    default:
      if (!std::isfinite(c.r)) break;
      sumSq_ += static_cast<double>(c.r) * c.r;
      offered = std::fabs(static_cast<double>(c.r));
  }
  if (!std::isfinite(offered)) {
    ++undefined_;
    return;
  }
  // Only scores that pass the finiteness check reach the list. With a fixed threshold the list
  // receives nothing.
  if (!top_.hasFixedThreshold()) top_.offer(static_cast<float>(offered));
}

float NodeModelInfo::getScale(int64_t cellCount, int literalLength, const std::string& literal,
                              std::ostream* trace) const {
  if (!active_) return kInfiniteScale;
  switch (code_) {
    case MODEL_COUNTS:
      return 1.0f;
    case MODEL_NORMAL: {
      for (int i = 1; i < 10; ++i) {
        if (trace) *trace << "Power " << power(i - 1) << " score " << power_[i - 1] << '\n';
        // The scale is the power at which the summed score changes sign, interpolated from
        // power(i-1) toward power(i) and capped at one step. For example, scores 2 and -2 give t =
        // 0.5, so power(i-1) + 0.15. With no sign change the node is not scored.
        if (power_[i - 1] * power_[i] < 0) {
          double t = std::min(power_[i - 1] / (power_[i - 1] - power_[i]), 1.0);
          return static_cast<float>(power(i - 1) + 0.3 * t);
        }
      }
      return kInfiniteScale;
    }
    default: {
      // For example, 5 cells with literal length 2 give df 3, and a sum of squares of 10 gives
      // scale sqrt(10/3). All-zero residuals give scale 1 instead of 0.
      int64_t df = std::max<int64_t>(cellCount - literalLength, 1);
      float scale = sumSq_ == 0 ? 1.0f : static_cast<float>(std::sqrt(sumSq_ / df));
      if (trace) {
        *trace << literal << " Scale " << scale << " sumSq " << sumSq_ << " df " << df << '\n';
      }
      return scale;
    }
  }
}

ScaleParams NodeModelInfo::finishNode(int64_t cellCount, int literalLength,
                                      const std::string& literal, std::ostream* trace) const {
  ScaleParams p;  // (1.0, 0.5, 0) as the scale function is created
  float scale = getScale(cellCount, literalLength, literal, trace);
  // A zero scale leaves the defaults (1.0, 0.5, log-normal). An inactive node gets an infinite
  // threshold, so each of its cells scores level 1.
  if (scale != 0) {
    p.scale = scale;
    p.code = code_;
    p.threshold =
        active_ ? top_.threshold(scale, code_, trace) : std::numeric_limits<float>::infinity();
  }
  if (trace) {
    *trace << literal << " Scale " << p.scale << " Thres " << p.threshold << '\n';
    if (undefined_ > 0) *trace << literal << " Cells without a score " << undefined_ << '\n';
  }
  return p;
}
