// The automatic model ("-model auto"): every node chooses its own terms among the coarser
// group-bys it covers, by a greedy forward selection that weighs each candidate's deviance
// against the degrees of freedom it costs, and its fit is accepted when the deviance per degree
// of freedom is small enough, possibly after leaving out a few outlying cells.
//
// How the pieces meet the cube computation:
//
//  1. Construction runs a preliminary computation of the whole lattice with the default
//     model (every finer node a parent) and keeps every node's deviance from it.
//  2. The terms of every node are then chosen, from the grand total up, so that each
//     candidate's own degrees of freedom are known when a finer node weighs it.
//  3. The fit itself is an ordinary descending computation: when a node X is computed, its
//     parents are the nodes that chose X as a term, and X's effect is taken out of each of
//     them from that node's own residuals. A node's terms are therefore fitted from the finest
//     to the coarsest, and a node is rewritten from its own measure before any of its terms
//     touches it. (Processing the grand total first would rewrite every node from its measure
//     after its terms were taken out, and lose the fit.)
//  4. Every user of X is a parent set of its own (kUsersPerSet), computed in turn: a coarse X
//     such as the grand total has users of every size, and one parent at a time keeps the whole
//     sort budget and one group buffer instead of splitting the budget among several parents that
//     each buffer a large group. X's own file is rewritten for each set (it is small beside its
//     users). A user whose model is complete (its final equation was reported) is left out of
//     later sets; finishing one user never cuts the other users of X short.
//  5. After each term, the user's StatModelInfo::stop counts the degrees of freedom the term
//     costs; after its last term it decides acceptance and reports its final equation.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cube/compute_aggs.h"
#include "kernel_options.h"
#include "model/node_model_info.h"

// The per-node model object of the automatic model: the residual statistics of NodeModelInfo
// plus the deviance of the fit, its largest contributions, the degrees of freedom and merit of
// the terms fitted so far, and the chosen terms.
class StatModelInfo : public NodeModelInfo {
 public:
  static constexpr int kMaxOutliers = 10;
  // Acceptance: deviance per degree of freedom at most this.
  static constexpr double kAcceptRatio = 5.0;
  // A term must lower the deviance by at least this much per degree of freedom it costs.
  static constexpr double kMinGain = 2.0;

  // Starts inactive: a node is scored only once its fit was accepted.
  StatModelInfo(int64_t cellCount, float thres, float thresPercent, int32_t code,
                std::ostream* trace = nullptr);

  // ---- node level ----

  // After `node` (a term of `parent`, which owns this object) was fitted: addFittedTerm. Never
  // ends the parent sets of `node`, which hold its other users.
  bool stop(Node& parent, Node& node, bool lastSet) override;
  // Counts the degrees of freedom `node` costs and, once the last term is in, decides acceptance
  // and reports the final equation. Returns true when the model of `parent` is complete. A node
  // recomputed from itself is no term.
  bool addFittedTerm(Node& parent, Node& node);
  // "Final Eqn for <literal>:" and the terms (" No fit" for an inactive node), once per node;
  // marks the node done.
  void finalEquation(const Node& node) override;
  // The degrees of freedom that term `node` costs the model of `parent` (the owner): its cell
  // count less the degrees of freedom of its own terms that an earlier term of the parent
  // already spans. Below 0 fails with 8200.
  int64_t degreesOfFreedom(const Node& parent, const Node& node) const;

  // ---- value level ----

  // Outliers allowed, cleared outlier list and deviance, then the base statistics; only while
  // the node is collecting (not done, no term left to fit). More than kMaxOutliers allowed fails
  // with 8200.
  void start(int64_t cellCount) override;
  // Adds the cell's deviance contribution, then the base statistics.
  void process(const FittedCell& c) override;
  // The deviance contribution of a cell by model code: Normal (y - E)^2 / E with
  // E = exp(ln y - r); Counts (y - w)^2 / w; otherwise r^2 / (ln y - r), 0 when ln y - r is 0.
  static double contribution(const FittedCell& c, int32_t code);
  // Adds a contribution to the deviance and keeps it among the largest ones. Undefined
  // contributions (a non-positive measure) are left out.
  void addContribution(double c);
  // Accepted when deviance / df <= kAcceptRatio, or at the first point where it is after
  // leaving out the largest contributions one by one (each also costing one degree of freedom).
  bool accept(int64_t df) const;

  int32_t outliersAllowed() const { return outliersAllowed_; }
  void setOutliersAllowed(int32_t n) { outliersAllowed_ = n; }
  // The largest contributions, descending.
  const std::vector<float>& outliers() const { return outliers_; }
  double deviance() const { return deviance_; }
  // The deviance of the preliminary computation, which the selection weighs.
  double keptDeviance() const { return keptDeviance_; }
  void keepDeviance() { keptDeviance_ = deviance_; }
  int64_t previousDf() const { return previousDf_; }
  float merit() const { return merit_; }
  // Degrees of freedom the chosen terms leave: the cell count when there are none.
  int64_t modelDf() const { return modelDf_; }
  void setModelDf(int64_t df) { modelDf_ = df; }
  // The chosen terms, in the order they are fitted (a term before the terms it covers).
  const std::vector<Node*>& chosen() const { return chosen_; }
  void setChosen(std::vector<Node*> c) { chosen_ = std::move(c); }
  bool reported() const { return reported_; }
  // Where the final equation goes (the kernel output stream).
  void setOut(std::ostream* out) { out_ = out; }

 private:
  int32_t outliersAllowed_ = 0;
  std::vector<float> outliers_;
  double deviance_ = 0;
  double keptDeviance_ = 0;
  int64_t previousDf_ = 0;
  float merit_;
  int64_t modelDf_ = 0;
  std::vector<Node*> chosen_;
  bool reported_ = false;
  std::ostream* out_ = nullptr;
};

class AutoModel : public Model {
 public:
  // Parents of one computation: this many users of a term at once.
  static constexpr size_t kUsersPerSet = 1;

  // Creates every node's StatModelInfo, runs the preliminary computation of the lattice with
  // `selector` and algorithm `alg`, keeps the deviances and chooses every node's terms. `trace`
  // receives the model trace ("-debug m"), or is nullptr.
  AutoModel(RunContext& ctx, Lattice& lattice, const AggSelector& selector, int32_t alg,
            int32_t code, const KernelOptions& options, std::ostream* trace);

  // The parent sets of `node`: the nodes that chose it as a term and whose model is not yet
  // complete, kUsersPerSet to a set. None for a node that nobody chose (the computation then
  // rewrites it from its own file).
  void selectParents(Node& node, std::vector<std::vector<Node*>>& sets, Lattice& lattice) override;
  // Terms are fitted finest first (see the top of this file).
  bool ascending() const override { return false; }

  // The greedy selection of `n`'s terms, once the nodes it covers have theirs.
  void selectTerms(Node& n, Lattice& lattice);
  // The nodes that chose `n` as a term.
  const std::vector<Node*>& users(const Node& n) const;

 private:
  std::unordered_map<const Node*, std::vector<Node*>> users_;
  std::unordered_set<const Node*> seen_;  // nodes the fit has reached
  std::ostream* trace_;
};

// The StatModelInfo of a node, or nullptr.
StatModelInfo* statInfo(const Node& n);

// The automatic model for exception detection ("-model auto") with model code `code`.
std::unique_ptr<Model> makeAutoModel(RunContext& ctx, const KernelOptions& options,
                                     Lattice& lattice, int32_t alg, int32_t code,
                                     std::ostream* trace);
