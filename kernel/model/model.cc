/*
 * Chooses, for each lattice node, the finer nodes it is fitted against, and sets up the per-node
 * model objects. The constructor parses the excluded terms and gives every node a NodeModelInfo.
 * It then counts, for each node, how many coarser nodes will take it as a term, using the same
 * candidate order and one-parent rule as selectParents. selectParents walks the candidates and
 * stops at the data node. It skips excluded or nearly one-to-one nodes and records each kept
 * parent's term in that parent's model info.
 */
#include "model/model.h"

#include <algorithm>
#include <memory>

#include "cube/agg_info.h"
#include "kavf_exception.h"

int32_t modelCodeFor(const std::string& modelType) {
  if (modelType == "Counts") return MODEL_COUNTS;
  if (modelType == "Normal") return MODEL_NORMAL;
  return MODEL_LOG_NORMAL;
}

bool isTimeAlg(int32_t alg) {
  return alg == ALG_TIME_SINGLE || alg == ALG_TIME_MULTI;
}

bool isSingleAlg(int32_t alg) {
  return alg == ALG_SINGLE || alg == ALG_TIME_SINGLE;
}

// Example: parent (A,T), node (A) and timeDim T give the difference T, so the result is true.
bool alongTime(const Node& parent, const Node& node, int32_t timeDim) {
  if (timeDim < 0 || parent.isData()) return false;
  const Literal d = minus(parent.literal, node.literal);
  for (int i = 0; i < d.length(); ++i) {
    if (d.dim(i) == timeDim) return true;
  }
  return false;
}

TermListModel::TermListModel(const std::string& terms, Lattice& lattice, int32_t alg, int32_t code,
                             const KernelOptions& options, int32_t timeDim, std::ostream& out,
                             std::ostream* trace)
    : alg_(alg), timeDim_(isTimeAlg(alg) ? timeDim : -1), trace_(trace) {
  out << "Model contains ";
  if (!terms.empty()) {
    size_t start = 0;
    // Using <= lets the segment after the last comma be parsed. For "2,3", start goes 0, 2, then 4
    // and the loop ends. An empty segment, as from a trailing comma, is printed but not stored.
    while (start <= terms.size()) {
      size_t comma = terms.find(',', start);
      if (comma == std::string::npos) comma = terms.size();
      Literal term = Literal::parse(std::string_view(terms).substr(start, comma - start));
      out << term.text() << ' ';
      if (!term.empty()) excluded_.push_back(std::move(term));
      start = comma + 1;
    }
  }
  out << '\n';
  // Every node needs its info before the skip pass, which calls addSkip on finer nodes of other
  // depths.
  for (int32_t d = lattice.topDepth(); d >= 0; --d) {
    for (Node* n : lattice.list(d)) {
      n->modelNode = std::make_unique<NodeModelInfo>(n->cellCount, options.thres,
                                                     options.thresPercent, code, trace);
    }
  }
  // Skip counts: how many coarser nodes will take each node as a term.
  for (int32_t d = lattice.topDepth(); d >= 0; --d) {
    for (Node* x : lattice.list(d)) {
      for (Node* y : candidates(*x)) {
        if (!y->modelNode || !termAllowed(*y, *x)) continue;
        y->modelNode->addSkip(1);
        if (isSingleAlg(alg_)) break;
      }
    }
  }
}

std::vector<Node*> TermListModel::candidates(const Node& n) const {
  std::vector<Node*> out = n.finer;
  if (timeDim_ >= 0) {
    // stable_partition keeps the finer order within each group, so the parent order stays fixed.
    std::stable_partition(out.begin(), out.end(),
                          [&](const Node* p) { return alongTime(*p, n, timeDim_); });
  }
  return out;
}

bool TermListModel::termAllowed(const Node& p, const Node& n) const {
  // Parents of fewer than 3 pairs always pass, whatever the excluded terms.
  if (excluded_.empty() || p.literal.length() < 3) return true;
  const Literal d = minus(p.literal, n.literal);
  if (trace_) {
    *trace_ << p.literal.text() << ' ' << n.literal.text() << ' ' << d.text() << '\n';
  }
  for (const Literal& t : excluded_) {
    if (sameDimensions(t, d)) return false;
  }
  return true;
}

bool TermListModel::nearlyOneToOne(Node& p) {
  for (const Node* c : p.coarser) {
    // Example: P with 100 cells and a computed coarser node of 80 qualifies. Any qualifying call
    // also deactivates P.
    if (c->state == Node::kComputed && c->cellCount >= 0.8 * static_cast<double>(p.cellCount)) {
      if (auto* info = dynamic_cast<NodeModelInfo*>(p.modelNode.get())) info->setActive(false);
      return true;
    }
  }
  return false;
}

void TermListModel::selectParents(Node& node, std::vector<std::vector<Node*>>& sets, Lattice&) {
  std::vector<Node*> parents;
  for (Node* p : candidates(node)) {
    // The data node skips both the term checks and addTerm, and it ends the search even for
    // multi-parent algorithms.
    if (p->isData()) {
      parents.push_back(p);  // the most detailed node is computed from the input
      break;
    }
    if (!termAllowed(*p, node) || nearlyOneToOne(*p)) continue;
    parents.push_back(p);
    if (auto* info = dynamic_cast<NodeModelInfo*>(p->modelNode.get())) info->addTerm(node);
    if (isSingleAlg(alg_)) break;
  }
  if (!parents.empty()) sets.push_back(std::move(parents));
}
