// The lattice of group-bys: one node per combination of levels of the cube-by dimensions,
// listed by depth (the sum of a node's levels), and the data node below the most detailed one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cube/literal.h"

class AggInfo;
class NodeModel;

class Node {
 public:
  enum State : int32_t { kHeld = 0, kComputed = 1, kData = 2, kUncomputed = 3 };

  explicit Node(Literal literal) : literal(std::move(literal)) {}
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool isData() const { return state == kData; }
  // Bytes of one record of the node file: the key words and the values block.
  size_t recLen() const;

  Literal literal;
  std::optional<Literal> sortLiteral;  // the order of the node's cells; none = unknown
  // The node's cells are also in the order of its own key (a file rewritten in a coarser
  // order that keeps it).
  bool keyOrdered = false;
  int32_t state = kUncomputed;
  std::vector<Node*> finer;    // one level more detailed, covering it (its parents)
  std::vector<Node*> coarser;  // one level less detailed, covered by it
  int64_t cellCount = 0;
  uint8_t flag = 0;
  std::unique_ptr<NodeModel> modelNode;
  std::atomic<int32_t> visitCount = 0;  // nodes of one depth may share a parent

  // The node file (a registered temporary file in the space directory) and the layout of its
  // records; empty before the node is computed. The file is removed with the node.
  std::string fileName;
  const AggInfo* layout = nullptr;
  // Replaces the node file, removing the previous one.
  void setFile(std::string name, const AggInfo* info);
};

class Lattice {
 public:
  // Builds every group-by of `info`'s cube-by dimensions, links finer and coarser nodes and
  // puts the data node (sorted by `order`, when given) below the most detailed node.
  Lattice(const AggInfo& info, std::optional<Literal> order);
  ~Lattice();

  // Total levels L: the highest depth.
  int32_t topDepth() const { return static_cast<int32_t>(lists_.size()) - 1; }
  // Nodes of a depth, in list order.
  const std::vector<Node*>& list(int depth) const { return lists_[depth]; }
  Node& top() const { return *lists_.back().front(); }
  Node& data() const { return *data_; }
  int64_t numNodes() const { return static_cast<int64_t>(nodes_.size()); }

  // For each depth "\n Level <depth>", then " <literal text> <cell count>" per node; a final
  // line end.
  void print(std::ostream& out) const;

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::vector<Node*>> lists_;
  std::unique_ptr<Node> data_;
};
