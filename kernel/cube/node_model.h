// The interfaces through which a model takes part in the cube computation.
#pragma once

#include <cstdint>
#include <vector>

class AggInfo;
class Lattice;
class Node;

// What the computation calls on the per-node object of a model (residual statistics and
// scoring).
class NodeModel {
 public:
  virtual ~NodeModel() = default;
  // Computations that still use the node as a parent before its residuals are final.
  int32_t skipCount() const { return skip_; }
  void setSkipCount(int32_t s) { skip_ = s; }
  void addSkip(int32_t d) { skip_ += d; }
  // Before the node's cells are written (own node) or adjusted (as a parent).
  virtual void start(Node& /*node*/) {}
  // One cell of the node (key words then values block), after its last adjustment.
  virtual void process(Node& /*node*/, const char* /*cell*/) {}
  // Before a node's cells are recomputed with finishNodes.
  virtual void finishNode(Node& /*node*/, AggInfo& /*info*/) {}
  // After `node` was computed from `parent` (one parent set); true ends the node's sets.
  virtual bool stop(Node& /*parent*/, Node& /*node*/, bool /*lastSet*/) { return false; }

 protected:
  int32_t skip_ = 0;
};

// Chooses the parents of a node.
class Model {
 public:
  virtual ~Model() = default;
  // Fills `sets` with one or more parent sets (each a list of finer nodes, the main parent
  // first) to compute `node` from, in turn. An empty result means no parent remains.
  virtual void selectParents(Node& node, std::vector<std::vector<Node*>>& sets,
                             Lattice& lattice) = 0;
  // Whether depths are processed from the coarsest up.
  virtual bool ascending() const = 0;
  // Whether nodes of one depth may be computed side by side when no two of them that share a
  // finer node run at the same time, each after those of its list that come before it: true
  // when choosing a node's parents reads and changes nothing beyond its finer nodes, their
  // per-node objects and their coarser nodes.
  virtual bool siblingsApart() const { return false; }
};
