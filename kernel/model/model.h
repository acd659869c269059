// Model selection for exception detection: which finer nodes serve as a node's parents (the
// nodes whose cells receive its effect), and the per-node model objects.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cube/compute_aggs.h"
#include "kernel_options.h"
#include "model/node_model_info.h"

// Model code of a "-modelType" text (exact comparison): "Counts" 4, "Normal" 1, anything else
// (also "Log_normal" and empty) 0.
int32_t modelCodeFor(const std::string& modelType);

// Whether the algorithm is one of the time-series algorithms ("timeSingle", "timeMulti").
bool isTimeAlg(int32_t alg);
// Whether the algorithm takes one parent per node ("single", "timeSingle").
bool isSingleAlg(int32_t alg);

// The time rule of the time-series algorithms: a finer node `parent` refines `node` along the
// time dimension (`timeDim`, a cube-by number; -1 for none). Such parents are taken first, and
// their effect is the median of the group's residuals instead of the weighted mean.
bool alongTime(const Node& parent, const Node& node, int32_t timeDim);

// The model of "-model" empty or a comma-separated list of terms: every allowed finer node that
// is not nearly one-to-one is a parent ("single", "timeSingle": only the first).
class TermListModel : public Model {
 public:
  // Writes "Model contains " and the literal text of each term, then a line end, to `out`;
  // creates every node's NodeModelInfo (code, "-thres", "-thresPercent") and its skip count.
  // `trace` receives the model trace ("-debug m"), or is nullptr.
  TermListModel(const std::string& terms, Lattice& lattice, int32_t alg, int32_t code,
                const KernelOptions& options, int32_t timeDim, std::ostream& out,
                std::ostream* trace);

  void selectParents(Node& node, std::vector<std::vector<Node*>>& sets, Lattice& lattice) override;
  bool ascending() const override { return false; }
  // A node's parents are among its finer nodes; the trace ("-debug m") is one stream.
  bool siblingsApart() const override { return trace_ == nullptr; }

  // A finer node P is allowed as a parent of N unless P has 3 or more pairs and some excluded
  // term has the same dimensions as the refinement minus(P, N).
  bool termAllowed(const Node& p, const Node& n) const;
  // P is nearly one-to-one when a computed coarser node has at least 0.8 times P's cells; such
  // a P is made inactive (never scored).
  static bool nearlyOneToOne(Node& p);
  // N's finer nodes in the order parents are taken (the time rule first for the time-series
  // algorithms).
  std::vector<Node*> candidates(const Node& n) const;
  const std::vector<Literal>& excludedTerms() const { return excluded_; }

 private:
  std::vector<Literal> excluded_;
  int32_t alg_;
  int32_t timeDim_;
  std::ostream* trace_;
};
