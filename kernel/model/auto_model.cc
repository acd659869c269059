/*
 * Fits the automatic model. Each lattice node gets a StatModelInfo. It sums per-cell deviance
 * contributions and keeps the largest ones as outliers. As each chosen term is fitted, it counts
 * the degrees of freedom that term costs, and finally accepts or rejects the fit. AutoModel first
 * runs a preliminary computation with every finer node as a parent and keeps each node's deviance.
 * It then greedily selects every node's terms, coarsest nodes first. During the fit, selectParents
 * hands each term its users set by set, and stop routes every fitted term into addFittedTerm until
 * the node's final equation is reported.
 */
#include "model/auto_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kavf_exception.h"
#include "message_stream.h"
#include "model/model.h"

// ---- StatModelInfo ----

StatModelInfo::StatModelInfo(int64_t cellCount, float thres, float thresPercent, int32_t code,
                             std::ostream* trace)
    : NodeModelInfo(cellCount, thres, thresPercent, code, trace),
      merit_(std::numeric_limits<float>::max()),
      modelDf_(cellCount) {
  // Stays inactive until addFittedTerm accepts the fit; merit_ starts at the float maximum and is
  // seeded on the first fitted term.
  setActive(false);
}

void StatModelInfo::start(int64_t cellCount) {
  // An explicit setting above kMaxOutliers is rejected; zero or less means derive it from the cell
  // count below.
  if (outliersAllowed_ > kMaxOutliers) {
    KAVFException::raise(8200, "StatModelInfo::start numOutliers");
  }
  if (outliersAllowed_ < 1) {
    // Five percent of the cells, rounded up and capped at kMaxOutliers: 130 cells give ceil(6.5) =
    // 7, 300 cells give 15 capped to 10, and 0 cells leave 0, so addContribution keeps no outlier
    // list.
    double n = std::ceil(0.05 * static_cast<double>(std::max<int64_t>(cellCount, 0)));
    outliersAllowed_ = static_cast<int32_t>(std::min<double>(n, kMaxOutliers));
  }
  // The list and deviance are reset only while collecting, so a pass that is not collecting leaves
  // the earlier sums intact.
  if (collecting()) {
    outliers_.clear();
    deviance_ = 0;
  }
  NodeModelInfo::start(cellCount);
}

double StatModelInfo::contribution(const FittedCell& c, int32_t code) {
  const double y = c.y, r = c.r, w = c.w;
  switch (code) {
    case MODEL_NORMAL: {
      // E equals y / exp(r); for y = 4 and r = ln 2, E = 2 and the contribution is (4 - 2)^2 / 2 =
      // 2.
      double e = std::exp(std::log(y) - r);
      return (y - e) * (y - e) / e;
    }
    // For y = 5 and w = 4 the contribution is 1 / 4 = 0.25.
    case MODEL_COUNTS:
      return w == 0 && y == 0 ? 0.0 : (y - w) * (y - w) / w;  // an empty group fits exactly
    default: {
      double lnE = std::log(y) - r;
      return lnE == 0 ? 0.0 : r * r / lnE;
    }
  }
}

void StatModelInfo::addContribution(double c) {
  // Non-finite contributions reach neither the deviance nor the outlier list.
  if (!std::isfinite(c)) return;
  deviance_ += c;
  // With no outliers allowed the deviance still accumulates, but no list is kept.
  if (outliersAllowed_ < 1) return;
  // outliers_ is kept descending; the insertion point is the first entry smaller than c, so an
  // equal value goes after its peers. With room for 2 and [9, 5], c = 7 gives [9, 7, 5], then the
  // smallest is dropped, leaving [9, 7].
  auto at = std::find_if(outliers_.begin(), outliers_.end(), [&](float o) { return o < c; });
  // A value no larger than every stored one is kept only while the list still has room.
  if (at == outliers_.end() && static_cast<int32_t>(outliers_.size()) >= outliersAllowed_) return;
  outliers_.insert(at, static_cast<float>(c));
  if (static_cast<int32_t>(outliers_.size()) > outliersAllowed_) outliers_.pop_back();
}

void StatModelInfo::process(const FittedCell& c) {
  // Only collecting passes feed the deviance; the base statistics are updated on every pass.
  if (collecting()) addContribution(contribution(c, modelCode()));
  NodeModelInfo::process(c);
}

bool StatModelInfo::accept(int64_t df) const {
  double dev = deviance_;
  int64_t d = df;
  // With df below 1 this test is skipped and the loop below ends at once, so the fit is rejected.
  if (d >= 1 && dev / static_cast<double>(d) <= kAcceptRatio) return true;
  std::ostream* t = trace();
  if (t && !outliers_.empty()) *t << "Outliers ";
  int removed = 0;
  bool ok = false;
  // Largest contributions go first, and at least one degree of freedom always remains. With
  // deviance 60 and df 10 (ratio 6), removing 12 gives 48 / 9 = 5.33, and removing 8 gives 40 / 8
  // = 5, accepted after 2.
  for (float o : outliers_) {
    if (d <= 1) break;
    dev -= o;
    d -= 1;
    ++removed;
    if (t) *t << o << ' ';
    if (dev / static_cast<double>(d) <= kAcceptRatio) {
      ok = true;
      break;
    }
  }
  if (t && !outliers_.empty()) *t << '\n';
  if (t && ok) *t << "model accepted after removing " << removed << " numbers\n";
  return ok;
}

int64_t StatModelInfo::degreesOfFreedom(const Node& parent, const Node& node) const {
  (void)parent;
  // Starts from the term's cell count. For each of the term's own chosen terms covered by a term
  // the owner already fitted, it refunds that term's modelDf, or its cell count without a
  // StatModelInfo, since that freedom was already paid.
  int64_t df = node.cellCount;
  if (const StatModelInfo* ni = statInfo(node)) {
    for (const Node* t : ni->chosen()) {
      bool spanned = std::any_of(terms().begin(), terms().end(),
                                 [&](const Node* u) { return covers(u->literal, t->literal); });
      if (!spanned) continue;
      const StatModelInfo* ti = statInfo(*t);
      df -= ti ? ti->modelDf() : t->cellCount;
    }
  }
  if (df < 0) KAVFException::raise(8200, "StatModelInfo::degreesOfFreedom DF <0");
  return df;
}

bool StatModelInfo::stop(Node& parent, Node& node, bool /*lastSet*/) {
  addFittedTerm(parent, node);
  // Always false, so the parent sets of node that hold its other users still run; completion shows
  // through reported() instead.
  return false;
}

bool StatModelInfo::addFittedTerm(Node& parent, Node& node) {
  // A node recomputed from itself is no term; once reported, every later call returns true at
  // once.
  if (&parent == &node || reported_) return reported_;
  // A term fitted once more in a repeated pass costs nothing more.
  if (std::find(terms().begin(), terms().end(), &node) != terms().end()) return false;
  if (chosen_.empty()) KAVFException::raise(8200, "StatModelInfo::stop last node empty");
  // previousDf_ of 0 marks the first term: the budget starts at the owner's cell count and the
  // merit is seeded from the term size. Owner 100 cells, term 10 cells and deviance 50 give merit
  // (1000 + 50) / 100 = 10.5.
  if (previousDf_ == 0) {
    previousDf_ = parent.cellCount;
    merit_ = static_cast<float>((static_cast<double>(node.cellCount) * 100 + deviance_) /
                                static_cast<double>(parent.cellCount));
  }
  // Continuing the example, a term costing 10 leaves df = 90.
  const int64_t df = previousDf_ - degreesOfFreedom(parent, node);
  if (df < 1) {
    // No degrees of freedom left to judge the fit by.
    setActive(false);
    finalEquation(parent);
    return true;
  }
  // Only when skipCount() reads 0 is the fit judged; in the example 50 / 90 is far under
  // kAcceptRatio, so the node turns active.
  if (skipCount() == 0) {
    const bool ok = accept(df);
    setActive(ok);
    if (std::ostream* t = trace()) {
      *t << "Rabs val " << deviance_ << " df " << df << " merit " << merit_ << " accepted "
         << (ok ? 1 : 0) << '\n';
    }
    // Deviance drop per degree of freedom this term costs: (100 × 10.5 − 50) / (100 − 90) = 100,
    // not below kMinGain, so the term is kept. Below kMinGain the equation is reported without
    // this term.
    const double gain = (static_cast<double>(previousDf_) * merit_ - deviance_) /
                        static_cast<double>(previousDf_ - df);
    if (gain < kMinGain) {
      finalEquation(parent);
      return true;
    }
    // In the example the merit becomes 50 / 10 = 5.
    merit_ = static_cast<float>(deviance_ / static_cast<double>(node.cellCount));
  }
  previousDf_ = df;
  addTerm(node);
  // Earlier terms only record the budget and the term, then wait for the next one.
  if (skipCount() == 0) {
    finalEquation(parent);
    return true;
  }
  return false;
}

void StatModelInfo::finalEquation(const Node& node) {
  // Later calls, from addFittedTerm or selectTerms, print nothing more.
  if (reported_) return;
  reported_ = true;
  setDone(true);
  // Without a stream set by setOut the equation goes to the shared message stream.
  std::ostream& out = out_ ? *out_ : varsift::messageStream();
  out << "Final Eqn for " << node.literal.text() << ":";
  // An inactive node prints No fit even when it has terms.
  if (active()) {
    for (const Node* t : terms()) out << ' ' << t->literal.text();
    out << '\n';
  } else {
    out << " No fit\n";
  }
}

StatModelInfo* statInfo(const Node& n) {
  // nullptr when the node has no model object or one of another type.
  return dynamic_cast<StatModelInfo*>(n.modelNode.get());
}

// ---- AutoModel ----

AutoModel::AutoModel(RunContext& ctx, Lattice& lattice, const AggSelector& selector, int32_t alg,
                     int32_t code, const KernelOptions& options, std::ostream* trace)
    : trace_(trace) {
  // Each node listed at depths 0 to topDepth gets its own StatModelInfo before any computation, so
  // the later statInfo calls find one.
  const int32_t top = lattice.topDepth();
  for (int32_t d = top; d >= 0; --d) {
    for (Node* n : lattice.list(d)) {
      auto info = std::make_unique<StatModelInfo>(n->cellCount, options.thres, options.thresPercent,
                                                  code, trace);
      info->setOut(&ctx.out);
      n->modelNode = std::move(info);
    }
  }
  // The preliminary computation takes every finer node as a parent: each is used once by every
  // node it covers one level down.
  for (int32_t d = top; d >= 0; --d) {
    for (Node* x : lattice.list(d)) {
      for (Node* y : x->finer) {
        // A node's skip count ends up as the number of nodes that list it as finer.
        if (y->modelNode) y->modelNode->addSkip(1);
      }
    }
  }
  ComputeSwitches sw;
  sw.writeNodeFiles = sw.aggregate = sw.fitModel = true;
  // The preliminary pass writes node files, aggregates and fits; the deviance each node collects
  // here is what the selection weighs.
  ComputeAggs(ctx, lattice, top, selector, alg, sw, nullptr, 1);
  // Resets every node for the real fit: the preliminary deviance is set aside, degrees of freedom
  // revert to the cell count and skip counts clear.
  for (int32_t d = 0; d <= top; ++d) {
    for (Node* n : lattice.list(d)) {
      StatModelInfo* info = statInfo(*n);
      info->keepDeviance();
      info->setModelDf(n->cellCount);
      info->setSkipCount(0);
      // The fit allows outliers by the node's own cell count, now known.
      info->setOutliersAllowed(0);
      // Deviance per cell; the max avoids dividing by a zero cell count.
      if (trace_) {
        *trace_ << n->literal.text() << ' '
                << info->keptDeviance() / static_cast<double>(std::max<int64_t>(n->cellCount, 1))
                << '\n';
      }
    }
  }
  // A separate pass after all resets, from depth 0 upward, because dfOf reads each candidate's
  // modelDf, which that candidate's own selectTerms must already have set.
  for (int32_t d = 0; d <= top; ++d) {
    for (Node* n : lattice.list(d)) selectTerms(*n, lattice);
  }
}

void AutoModel::selectTerms(Node& n, Lattice& lattice) {
  StatModelInfo* ni = statInfo(n);
  // Clears preliminary leftovers before any early return below.
  ni->setSkipCount(0);
  ni->setChosen({});
  // A node with (nearly) as many cells as a coarser node, a node without coarser nodes (the
  // grand total) and a node whose full model leaves no degree of freedom have no model.
  if (TermListModel::nearlyOneToOne(n) || n.coarser.empty()) {
    ni->setActive(false);
    ni->finalEquation(n);
    return;
  }
  const double cells = static_cast<double>(n.cellCount);
  auto dfOf = [](const Node* c) {
    const StatModelInfo* ci = statInfo(*c);
    return ci ? ci->modelDf() : c->cellCount;
  };
  // The first coarser node costs its full cell count, the others their modelDf: 24 cells, a first
  // coarser node of 6 cells and a second with modelDf 3 give fullDf = 24 − 6 − 3 = 15.
  int64_t fullDf = n.cellCount - n.coarser.front()->cellCount;
  for (size_t i = 1; i < n.coarser.size(); ++i) fullDf -= dfOf(n.coarser[i]);
  if (fullDf < 1) {
    ni->setActive(false);
    ni->finalEquation(n);
    return;
  }

  // Every coarser node that n covers, weighed by its merit.
  struct Candidate {
    Node* node;
    double merit;
  };
  std::vector<Candidate> cands;
  const double nDev = ni->keptDeviance();
  // Candidates are all lower-depth nodes that n covers, not only its direct coarser nodes; empty
  // ones are skipped to avoid dividing by zero.
  for (int32_t d = 0; d < n.literal.depth(); ++d) {
    for (Node* c : lattice.list(d)) {
      if (c->cellCount <= 0 || !covers(n.literal, c->literal)) continue;
      const double cDev = statInfo(*c)->keptDeviance();
      // The candidate's deviance scaled to n's cell count plus n's own, per degree of freedom of
      // both.
      double m = (cells * cDev / static_cast<double>(c->cellCount) + nDev) /
                 static_cast<double>(dfOf(c) + fullDf);
      // NaN would break the sort's ordering; infinity puts such a candidate last.
      if (std::isnan(m)) m = std::numeric_limits<double>::infinity();
      cands.push_back({c, m});
    }
  }
  // Stable, so candidates with equal merit keep lattice order.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& a, const Candidate& b) { return a.merit < b.merit; });
  std::vector<Node*> picked;
  double devSum = nDev, dfSum = static_cast<double>(fullDf);
  double ratio = devSum / dfSum;
  // A candidate enters only if it lowers the deviance per degree of freedom, and the first that
  // fails ends the selection. With nDev 30 and fullDf 15 (ratio 2), one adding 8 and 6 df gives 38
  // / 21 ≈ 1.81 and is picked; one then adding 20 and 4 df gives 58 / 25 = 2.32 and stops.
  for (const Candidate& c : cands) {
    // A candidate that an already picked term covers is skipped without ending the loop.
    bool covered = std::any_of(picked.begin(), picked.end(),
                               [&](const Node* t) { return covers(t->literal, c.node->literal); });
    if (covered) continue;
    const double dev =
        devSum + cells * statInfo(*c.node)->keptDeviance() / static_cast<double>(c.node->cellCount);
    const double df = dfSum + static_cast<double>(dfOf(c.node));
    const double r = dev / df;
    // A negative ratio is also taken; a NaN ratio stops the loop.
    if (!(r < ratio || r < 0)) break;
    picked.push_back(c.node);
    devSum = dev;
    dfSum = df;
    ratio = r;
  }
  // Fitting order: finer terms first, as the descending computation reaches them.
  std::vector<Node*> chosen;
  for (int32_t d = lattice.topDepth(); d >= 0; --d) {
    for (Node* c : lattice.list(d)) {
      if (std::find(picked.begin(), picked.end(), c) != picked.end()) chosen.push_back(c);
    }
  }
  if (trace_) {
    *trace_ << "Select terms: ";
    for (const Node* t : chosen) *trace_ << t->literal.text() << ' ';
    *trace_ << '\n';
  }
  // No term lowered the ratio, so the node is reported now with no terms.
  if (chosen.empty()) {
    ni->finalEquation(n);
    return;
  }
  // chosen.front() is the finest term and costs its full cell count; the rest cost their modelDf,
  // as in fullDf.
  int64_t df = n.cellCount - chosen.front()->cellCount;
  for (size_t i = 1; i < chosen.size(); ++i) df -= dfOf(chosen[i]);
  ni->setModelDf(df);
  ni->setSkipCount(static_cast<int32_t>(chosen.size()));
  // Registers n with each term, so selectParents offers n as a parent when that term is computed.
  for (Node* t : chosen) users_[t].push_back(&n);
  ni->setChosen(std::move(chosen));
}

const std::vector<Node*>& AutoModel::users(const Node& n) const {
  // A static empty list, so the returned reference stays valid for nodes nobody chose.
  static const std::vector<Node*> kNone;
  auto it = users_.find(&n);
  return it == users_.end() ? kNone : it->second;
}

void AutoModel::selectParents(Node& node, std::vector<std::vector<Node*>>& sets, Lattice&) {
  // A node reached a second time marks a repeated pass.
  const bool again = !seen_.insert(&node).second;
  std::vector<Node*> open;
  for (Node* u : users(node)) {
    StatModelInfo* ui = statInfo(*u);
    // Users whose equation is already reported get no more sets.
    if (ui->reported()) continue;
    // A repeated pass fits the term again but does not count it again.
    if (again) ui->addSkip(1);
    open.push_back(u);
  }
  // Chunks of kUsersPerSet users, the last possibly shorter; with the value 1 each open user forms
  // its own set.
  for (size_t i = 0; i < open.size(); i += kUsersPerSet) {
    size_t end = std::min(open.size(), i + kUsersPerSet);
    sets.emplace_back(open.begin() + static_cast<ptrdiff_t>(i),
                      open.begin() + static_cast<ptrdiff_t>(end));
  }
  // Without users the computation rewrites the node from its own file (re-seeded from its
  // measure) and takes no effect out of anything.
}

std::unique_ptr<Model> makeAutoModel(RunContext& ctx, const KernelOptions& options,
                                     Lattice& lattice, int32_t alg, int32_t code,
                                     std::ostream* trace) {
  // The preliminary computation takes effects as the fit will: medians for the robust fit.
  class Preliminary : public AggSelector {
   public:
    // AutoModel reads the selector only in its constructor and keeps no reference to it.
    explicit Preliminary(bool median) : median_(median) {}
    bool medianEffect(const Node&, const Node&) const override { return median_; }

   private:
    bool median_;
  } selector(options.robust && code != MODEL_COUNTS);
  return std::make_unique<AutoModel>(ctx, lattice, selector, alg, code, options, trace);
}
