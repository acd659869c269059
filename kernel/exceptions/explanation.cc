/*
 * Explains exceptional cells by choosing, for each cell, the pair of coarser terms whose combined
 * slot values come closest to the sum of the cell's slots, and turns that pair into a sentence.
 * The constructor first extends every node file with a LitMap coefficient block seeded with the
 * cell's residual. It then runs one more aggregate pass in which PassSelector switches each finer
 * node to a join layout; the last function of that layout, a MaxConcat, maps term values of the
 * coarser node into the finer node's slots. With a cell filter, only the selected cells and the
 * term cells they reach go into a second lattice, and getExpln reads their states back from that
 * lattice. initNode builds the per-node tables that getExplnFromState needs, and it is rerun
 * whenever the node changes.
 */
#include "exceptions/explanation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "cube/node_streams.h"
#include "exceptions/exceptions_passes.h"
#include "input/cube.h"
#include "kavf_exception.h"
#include "kernel_options.h"
#include "message_ids.h"
#include "storage/record_file.h"

using aggstate::f;
using aggstate::setF;

// ---- LitMap ----

void LitMap::init(char* s, const float* in) {
  // The state is zeroed so that slots no merge fills stay 0. Word 0 is the next free slot, held as
  // a float; it starts at 3 because words 0 to 2 form the header.
  std::memset(s, 0, stateSize());
  setF(s, 0, 3.0f);
  initFromParent(s, in);
}

// Words 1 and 2 both start at the input. Word 1 keeps it, and word 2 becomes the running sum.
void LitMap::initFromParent(char* s, const float* in) {
  setF(s, 1, in[0]);
  setF(s, 2, in[0]);
}

void LitMap::merge(char* s, const char* t) {
  const float next = f(s, 0);
  // Slots run from word 3 to word slots_ + 2. A merge past the last slot, or on a state whose
  // counter was never set, is dropped. Example: with slots_ = 2, only next = 3 and next = 4 are
  // accepted.
  if (next < 3.0f || next >= static_cast<float>(slots_ + 3)) return;
  // The slot receives the merged state's sum (word 2), but this state's sum grows only by the
  // merged state's own value (word 1).
  setF(s, static_cast<int>(next), f(t, 2));
  setF(s, 0, next + 1.0f);
  setF(s, 2, f(s, 2) + f(t, 1));
}

std::unique_ptr<AggInfo> LitMap::insert(const Node& node, const std::vector<Node*>& nodeTerms,
                                        const std::vector<Node*>& parentTerms,
                                        const std::vector<bool>& take,
                                        const AggInfo& parentLayout) {
  // Slot numbers and positions are stored as int16_t, so more terms than that type can hold are
  // refused.
  const int32_t parentSlots = static_cast<int32_t>(parentTerms.size());
  auto fail = [] { KAVFException::raise(msg::kInternal, "LitMap::insert wrong position"); };
  if (parentSlots > std::numeric_limits<int16_t>::max() ||
      nodeTerms.size() > static_cast<size_t>(std::numeric_limits<int16_t>::max())) {
    fail();
  }
  // Maps each of the coarser node's terms to its slot in the coarser node, to translate the finer
  // node's term positions.
  std::unordered_map<const Node*, int16_t> slotInNode;
  for (size_t k = 0; k < nodeTerms.size(); ++k) {
    slotInNode.emplace(nodeTerms[k], static_cast<int16_t>(k));
  }
  std::vector<MaxConcat::Pos> map;
  for (int32_t p = 0; p < parentSlots; ++p) {
    if (!take[p]) continue;
    const Node* t = parentTerms[p];
    // A term that is the coarser node itself takes that node's own value rather than one of its
    // slots.
    int16_t c = MaxConcat::kOwn;
    if (t != &node) {
      auto it = slotInNode.find(t);
      if (it == slotInNode.end()) fail();
      c = it->second;
    }
    if (static_cast<int32_t>(map.size()) >= parentSlots) fail();
    map.push_back({static_cast<int16_t>(p), c});
  }
  // Only the last function, the coefficient block, is replaced. The other functions of the parent
  // layout are kept as deep copies.
  const int last = parentLayout.numFuncs() - 1;
  if (last < 0) fail();
  std::unique_ptr<AggInfo> info = AggInfo::deepCopy(parentLayout);
  info->setAggFuncInfo(std::make_shared<MaxConcat>(parentSlots, std::move(map)), last);
  return info;
}

// ---- MaxConcat ----

void MaxConcat::remove(char* s, const char* t) {
  // A node that takes no term from this coarser node is left as it is, before any counter is
  // checked.
  if (map_.empty()) return;
  // Both states must have been started by LitMap::init, whose counter begins at 3.
  if (f(t, 0) < 3.0f) KAVFException::raise(msg::kInternal, "MaxConcat::joinCompute val2 < 3");
  if (f(s, 0) < 3.0f) KAVFException::raise(msg::kInternal, "MaxConcat::joinCompute val1 < 3");
  for (const Pos& p : map_) {
    // kOwn reads the coarser cell's own value (word 1); any other position reads that slot of the
    // coarser cell.
    const float v = p.coarser == kOwn ? f(t, 1) : f(t, 3 + p.coarser);
    const float next = f(s, 0) + 1.0f;
    // The counter may reach slots_ + 3, one past the last slot, but not go beyond it.
    if (next > static_cast<float>(slots_ + 3)) {
      KAVFException::raise(msg::kInternal, "MaxConcat::joinCompute val1 > size");
    }
    // The target slot follows the finer node's term order, so each value lands in the slot of its
    // term. The sum and counter grow as they do in LitMap::merge.
    setF(s, 3 + p.finer, v);
    setF(s, 2, f(s, 2) + v);
    setF(s, 0, next);
  }
}

// ---- Explanation ----

struct Explanation::NodeTerms {
  // The node in the working lattice, which is the copy when cells are selected.
  Node* node = nullptr;
  // Every node at a lower depth whose literal this node covers, finest depth first; this is also
  // the slot order of the coefficient block.
  std::vector<Node*> terms;
  // Per term: the index in node->coarser of the coarser node that fills its slot.
  std::vector<int32_t> source;
  std::unique_ptr<AggInfo> passLayout;  // placeholders, then the coefficient function
  std::unique_ptr<AggInfo> outLayout;   // the fitted functions, then the coefficient function
  // The node's layout while a coarser node is computed, by coarser node.
  std::unordered_map<const Node*, std::unique_ptr<AggInfo>> joins;
};

// Gives every node its pass layout and, just before a node is computed, hands each of its
// finer nodes the layout whose last function joins the node's cells into theirs.
class Explanation::PassSelector : public AggSelector {
 public:
  explicit PassSelector(const Explanation& e) : e_(e) {}
  // Before a node is computed, each computed finer node is switched to its join layout for this
  // node. Data nodes keep the default selection.
  const AggInfo& forNode(const Node& node) const override {
    if (node.isData()) return AggSelector::forNode(node);
    for (Node* p : node.finer) {
      if (p->state != Node::kComputed) continue;
      const NodeTerms& pt = e_.termsOf(*p);
      auto it = pt.joins.find(&node);
      if (it == pt.joins.end())
        KAVFException::raise(msg::kInternal, "LitMap::insert wrong position");
      // The layout is stored in the finer node itself. It stays in force until another coarser
      // node switches it, or until the constructor sets it to outLayout.
      p->layout = it->second.get();
    }
    return *e_.termsOf(node).passLayout;
  }

 private:
  const Explanation& e_;
};

namespace {

// Keeps the nodes' model objects aside while the explanation pass adjusts their cells, so that
// no residual statistics see the coefficient blocks.
class ModelsAside {
 public:
  // Moves every model out of the lattice. The destructor moves them back, so they also return when
  // the computation throws.
  explicit ModelsAside(Lattice& lattice) {
    for (int32_t d = 0; d <= lattice.topDepth(); ++d) {
      for (Node* n : lattice.list(d)) {
        if (n->modelNode) kept_.emplace_back(n, std::move(n->modelNode));
      }
    }
  }
  ~ModelsAside() {
    for (auto& [n, m] : kept_) n->modelNode = std::move(m);
  }

 private:
  std::vector<std::pair<Node*, std::unique_ptr<NodeModel>>> kept_;
};

// Each finer node is a parent set of its own, so that every one is joined in full even when
// the nodes hold different subsets of their cells.
class EachParentApart : public Model {
 public:
  // Only computed nodes with cells take part, either as the child or as a parent.
  void selectParents(Node& node, std::vector<std::vector<Node*>>& sets, Lattice&) override {
    if (node.state != Node::kComputed || node.cellCount == 0) return;
    for (Node* p : node.finer) {
      if (p->state == Node::kComputed && p->cellCount > 0) sets.push_back({p});
    }
  }
  bool ascending() const override { return true; }
};

}  // namespace

// Keys of one node's cells (k words each), kept sorted and unique once compact() ran.
class Explanation::KeySet {
 public:
  // k is the key length in words. With k = 0 (the grand total) the set only records whether any
  // key was added.
  explicit KeySet(int k = 0) : k_(k) {}
  // Memory held by the keys.
  int64_t bytes() const { return static_cast<int64_t>(4 * words_.capacity()); }
  void shrink() { words_.shrink_to_fit(); }
  bool empty() const { return !any_; }
  void add(const uint32_t* key) {
    any_ = true;
    words_.insert(words_.end(), key, key + k_);
    // Keys are appended unsorted. Once the words exceed twice the size after the last compaction
    // (and at least 2^17 words), duplicates are removed. Example: right after compacting to 100000
    // words, the next compaction comes past 200000.
    if (words_.size() > 2 * std::max<size_t>(compacted_, size_t{1} << 16)) compact();
  }
  // Sorts key indexes rather than the keys, then copies each distinct key once in ascending order.
  // contains() depends on this order, so keys added after the last compact() may not be found.
  void compact() {
    if (k_ == 0) return;
    const size_t n = words_.size() / k_;
    std::vector<uint32_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
    auto at = [&](uint32_t i) { return words_.data() + static_cast<size_t>(i) * k_; };
    auto less = [&](uint32_t a, uint32_t b) {
      return std::lexicographical_compare(at(a), at(a) + k_, at(b), at(b) + k_);
    };
    std::sort(idx.begin(), idx.end(), less);
    std::vector<uint32_t> out;
    out.reserve(words_.size());
    for (size_t i = 0; i < n; ++i) {
      // After the sort, equal keys are adjacent, so comparing each key with the previous one drops
      // every duplicate.
      if (i > 0 && std::equal(at(idx[i]), at(idx[i]) + k_, at(idx[i - 1]))) continue;
      out.insert(out.end(), at(idx[i]), at(idx[i]) + k_);
    }
    words_.swap(out);
    // The new size becomes the baseline for the next automatic compaction.
    compacted_ = words_.size();
  }
  bool contains(const char* key) const {
    // The grand total's only cell matches whenever any key was added.
    if (k_ == 0) return any_;
    // Compares a stored key with the key bytes of a record: <0, 0, >0.
    auto cmp = [&](const uint32_t* m) {
      for (int i = 0; i < k_; ++i) {
        uint32_t w;
        std::memcpy(&w, key + 4 * i, 4);
        if (m[i] != w) return m[i] < w ? -1 : 1;
      }
      return 0;
    };
    // Binary search over the sorted keys, comparing words as unsigned integers in the same order
    // compact() sorts them.
    size_t lo = 0, hi = words_.size() / k_;
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      const int c = cmp(words_.data() + mid * k_);
      if (c == 0) return true;
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return false;
  }

 private:
  int k_;
  bool any_ = false;
  std::vector<uint32_t> words_;
  size_t compacted_ = 0;
};

Explanation::Explanation(RunContext& ctx, Lattice& lattice, const AggInfo& fitted,
                         const CellFilter& wanted) {
  if (fitted.numFuncs() < 1) {
    KAVFException::raise(msg::kInternal, "Explanation: no aggregation functions");
  }
  // capacity_ is the product of the level counts of the cube-by dimensions, and initNode refuses a
  // node with more terms than this. Example: level counts 4, 3 and 2 give 24.
  capacity_ = 1;
  for (int i = 0; i < fitted.numCubeBy(); ++i) capacity_ *= fitted.levelCount(i);
  // In each extended record the coefficient block follows the fitted blocks, so its state starts
  // at the fitted block size after the key.
  stateOffset_ = fitted.blockSize();
  for (int i = 0; i < fitted.numCubeBy(); ++i) {
    // timeDim_ is set to the cube-by index that is the time dimension, when the time dimension is
    // among the cube-by dimensions.
    if (fitted.timeDim() >= 0 && fitted.cubeByDim(i) == fitted.timeDim()) timeDim_ = i;
  }
  // Without a filter every cell is explained, in place, in the fitted lattice.
  selective_ = static_cast<bool>(wanted);
  setUp(lattice, fitted);
  KeySets keep;
  if (selective_) {
    // The selected keys are held in memory, within the budget (they are released before the
    // pass sorts anything); beyond it every cell is explained instead.
    const int64_t limit = std::max<int64_t>(ctx.availableBytes(), 1);
    if (!neededCells(ctx, lattice, fitted, wanted, limit, keep)) {
      ctx.out << "Explanations: the selected cells exceed the memory budget; all cells are "
                 "explained\n";
      keep.clear();
      selective_ = false;
      // setUp runs again so that the nodes and layouts refer to the fitted lattice instead of the
      // discarded copy.
      setUp(lattice, fitted);
    }
  }
  // Every computed node file gets the coefficient block. In selective mode the extended files
  // belong to the copy and hold only the needed cells.
  extendFiles(ctx, lattice, fitted, selective_ ? &keep : nullptr);
  keep.clear();
  Lattice* work = selective_ ? copy_.get() : &lattice;

  const int32_t top = work->topDepth();
  // An empty input leaves every node empty: there is nothing to join (and the computation
  // refuses parents without cells).
  if (top > 0 && work->top().cellCount > 0) {
    ModelsAside aside(*work);
    PassSelector selector(*this);
    EachParentApart apart;
    ComputeSwitches sw;
    sw.fitModel = true;
    sw.rereadOwnFile = true;
    sw.ascending = true;
    // Parents are kept apart only in the copy, where nodes may hold different subsets of their
    // cells.
    ComputeAggs(ctx, *work, top - 1, selector, ALG_MULTI, sw, selective_ ? &apart : nullptr, 1);
  }
  for (auto& [node, t] : nodes_) {
    // After the pass, each computed node is read with its fitted functions followed by the
    // coefficient block.
    if (t->node->state == Node::kComputed) t->node->layout = t->outLayout.get();
  }
  // result_ is sized again by initNode on first use.
  result_.clear();
}

void Explanation::setUp(Lattice& lattice, const AggInfo& fitted) {
  nodes_.clear();
  work_.clear();
  // The copy is dropped only after nodes_ and work_, which refer to its nodes, have been cleared.
  copy_.reset();
  Lattice* work = &lattice;
  if (selective_) {
    // The copy uses the fitted layout and the data node's sort order. It must match the lattice in
    // depths and node order, because nodes are paired by position below.
    copy_ = std::make_unique<Lattice>(fitted, lattice.data().sortLiteral);
    work = copy_.get();
  }
  for (int32_t d = 0; d <= lattice.topDepth(); ++d) {
    for (size_t i = 0; i < lattice.list(d).size(); ++i) {
      work_[lattice.list(d)[i]] = work->list(d)[i];
    }
  }
  // Terms and layouts are built on the work lattice, so termsOf first maps an original node to its
  // work node.
  buildTerms(*work);
  buildLayouts(fitted);
}

bool Explanation::neededCells(RunContext& ctx, Lattice& lattice, const AggInfo& fitted,
                              const CellFilter& wanted, int64_t limitBytes, KeySets& need) {
  need.clear();
  // One set per work node, keyed by the work node and sized to that node's key length.
  for (auto& [node, t] : nodes_) need.emplace(node, KeySet(node->literal.length()));
  // bytes follows the total capacity of all sets by adding each set's change around every add.
  int64_t bytes = 0;
  std::vector<uint32_t> key;
  for (int32_t d = 0; d <= lattice.topDepth(); ++d) {
    for (Node* n : lattice.list(d)) {
      if (n->state != Node::kComputed) continue;
      const NodeTerms& t = termsOf(*n);
      const Literal& lit = n->literal;
      NodeReader reader(*n);
      for (const char* r; (r = reader.next());) {
        // An unselected cell adds nothing, either for its own node or for its terms.
        if (!wanted(*n, r)) continue;
        key.resize(lit.length());
        if (!key.empty()) std::memcpy(key.data(), r, 4 * key.size());  // none for the total
        KeySet& own = need.at(work_.at(n));
        bytes -= own.bytes();
        own.add(key.data());
        bytes += own.bytes();
        // Each term cell that the selected cell draws on must be kept as well, so the cell's key
        // lifted to the term's level is added to the term's set.
        for (const Node* term : t.terms) {
          // The member of each of the term's pairs: the cell's member climbed to its level.
          const Literal& to = term->literal;
          std::vector<uint32_t> up(to.length());
          for (int j = 0; j < to.length(); ++j) {
            for (int i = 0; i < lit.length(); ++i) {
              if (lit.dim(i) != to.dim(j)) continue;
              uint32_t m = key[i];
              // Climbs as many parent steps as the two levels differ in that dimension, and stops
              // early at a member without a parent (parent 0).
              for (int l = lit.level(i) - to.level(j); l > 0; --l) {
                const uint32_t p = ctx.cube.parent(fitted.cubeByDim(lit.dim(i)), m);
                if (p == 0) break;
                m = p;
              }
              up[j] = m;
            }
          }
          KeySet& keys = need.at(term);
          bytes -= keys.bytes();
          keys.add(up.data());
          bytes += keys.bytes();
        }
        if (bytes > limitBytes) {
          // Duplicates may still fill the sets: count again without them.
          bytes = 0;
          for (auto& [node, keys] : need) {
            keys.compact();
            keys.shrink();
            bytes += keys.bytes();
          }
          // Only when the deduplicated sets still exceed the budget does the selection give up;
          // the caller then explains every cell.
          if (bytes > limitBytes) return false;
        }
      }
    }
  }
  // The final compaction sorts every set so that contains() can search it.
  for (auto& [node, keys] : need) keys.compact();
  return true;
}

Explanation::~Explanation() = default;

Explanation::NodeTerms& Explanation::termsOf(const Node& node) const {
  // An original node is first mapped to its work node. A node not found in work_ is looked up
  // directly.
  auto w = work_.find(&node);
  auto it = nodes_.find(w != work_.end() ? w->second : &node);
  if (it == nodes_.end())
    KAVFException::raise(msg::kInternal, "Explanation: node outside the lattice");
  return *it->second;
}

const AggInfo& Explanation::layout(const Node& node) const {
  return *termsOf(node).outLayout;
}

const std::vector<Node*>& Explanation::terms(const Node& node) const {
  return termsOf(node).terms;
}

void Explanation::buildTerms(Lattice& lattice) {
  for (int32_t d = 0; d <= lattice.topDepth(); ++d) {
    for (Node* n : lattice.list(d)) {
      auto t = std::make_unique<NodeTerms>();
      t->node = n;
      // Depths run downward from d - 1, so the terms come finest first; initNode's meet search
      // relies on this order.
      for (int32_t dd = d - 1; dd >= 0; --dd) {
        for (Node* c : lattice.list(dd)) {
          if (covers(n->literal, c->literal)) t->terms.push_back(c);
        }
      }
      for (Node* term : t->terms) {
        int32_t src = -1;
        // The source is the first coarser neighbour that either is the term or covers it. That
        // neighbour's join is the one that fills the term's slot.
        for (size_t i = 0; i < n->coarser.size() && src < 0; ++i) {
          const Node* c = n->coarser[i];
          if (c == term || covers(c->literal, term->literal)) src = static_cast<int32_t>(i);
        }
        if (src < 0) KAVFException::raise(msg::kInternal, "LitMap::insert wrong position");
        t->source.push_back(src);
      }
      nodes_.emplace(n, std::move(t));
    }
  }
}

void Explanation::buildLayouts(const AggInfo& fitted) {
  // The pass layout keeps the fitted state sizes but replaces every function with a placeholder of
  // the same word count, so the records keep the fitted file layout.
  passBase_ = AggInfo::deepCopy(fitted);
  for (int i = 0; i < fitted.numFuncs(); ++i) {
    passBase_->setAggFuncInfo(
        std::shared_ptr<AggFunc>(AggFunc::newDefunc(fitted.func(i).stateSize() / 4)), i);
  }
  for (auto& [node, t] : nodes_) {
    // One input: the first value of function 0, the cell's residual.
    AggFuncInfo coeff(std::make_shared<LitMap>(static_cast<int32_t>(t->terms.size())), 1);
    t->passLayout = std::make_unique<AggInfo>(*passBase_, std::vector<AggFuncInfo>{coeff});
    t->outLayout = std::make_unique<AggInfo>(fitted, std::vector<AggFuncInfo>{coeff});
  }
  // Each coarser neighbour gets its own join layout. take marks the terms whose source is that
  // neighbour, and because every term has a single source, each term slot is filled by exactly one
  // join.
  for (auto& [node, t] : nodes_) {
    for (size_t i = 0; i < t->node->coarser.size(); ++i) {
      const Node* c = t->node->coarser[i];
      std::vector<bool> take(t->terms.size());
      for (size_t k = 0; k < t->terms.size(); ++k) take[k] = t->source[k] == static_cast<int>(i);
      t->joins.emplace(c, LitMap::insert(*c, termsOf(*c).terms, t->terms, take, *t->passLayout));
    }
  }
}

void Explanation::extendFiles(RunContext& ctx, Lattice& lattice, const AggInfo& fitted,
                              KeySets* keep) {
  for (int32_t d = 0; d <= lattice.topDepth(); ++d) {
    for (Node* n : lattice.list(d)) {
      if (n->state != Node::kComputed) continue;
      // Copying each record below assumes it is the key followed by exactly the fitted blocks.
      if (!n->layout || n->layout->blockSize() != fitted.blockSize()) {
        KAVFException::raise(msg::kInternal, "Explanation: node file not of the fitted layout");
      }
      Node* w = work_.at(n);
      const KeySet* only = keep ? &keep->at(w) : nullptr;
      const NodeTerms& t = termsOf(*n);
      const AggInfo& to = *t.passLayout;
      // The last function of the pass layout is the LitMap that buildLayouts placed there.
      LitMap& coeff = static_cast<LitMap&>(to.func(to.numFuncs() - 1));
      const size_t keyBytes = 4 * static_cast<size_t>(n->literal.length());
      const size_t oldLen = n->recLen();
      const size_t newLen = keyBytes + to.blockSize();
      std::vector<char> rec(newLen);
      cube_compute::NodeFileWriter out(ctx.spaceDir, n->literal.text(),
                                       static_cast<size_t>(n->literal.length()), newLen,
                                       only ? 0 : n->cellCount * static_cast<int64_t>(newLen));
      int64_t kept = 0;
      // A node none of whose cells is needed is not read.
      std::unique_ptr<NodeReader> reader;
      if (!only || !only->empty()) reader = std::make_unique<NodeReader>(*n);
      for (const char* r; reader && (r = reader->next());) {
        // In selective mode, only cells whose key is in the node's set (compacted by neededCells)
        // are copied.
        if (only && !only->contains(r)) continue;
        std::memcpy(rec.data(), r, oldLen);
        // The coefficient block is seeded with value 0 of function 0, the cell's residual, and is
        // appended after the unchanged old record.
        float in[1] = {fitted.getVal(r + keyBytes, 0, 0)};
        coeff.init(rec.data() + oldLen, in);
        out.append(rec.data(), newLen);
        ++kept;
      }
      // The extended file replaces the work node's file and is read with the pass layout.
      w->setFile(out.close(), &to);
      ctx.stats.nodeFileBytes += out.bytesWritten();
      if (w != n) {
        w->state = Node::kComputed;
        // Records keep their order, so the copy inherits the original's sort order.
        w->cellCount = kept;
        w->sortLiteral = n->sortLiteral;
        w->keyOrdered = n->keyOrdered;
      }
    }
  }
}

void Explanation::initNode(const Node& node) {
  const NodeTerms& t = termsOf(node);
  current_ = &node;
  const int32_t nd = node.literal.length();
  // result_ holds list one, a -1 separator, list two and trailing -1s. Example: nd = 3 gives 10
  // entries, set here to the default lists one = {0} and two = {1}; for nd = 1, two stays empty.
  result_.assign(2 * (static_cast<size_t>(nd) + 1) + 2, -1);
  result_[0] = 0;
  if (nd > 1) result_[2] = 1;
  timeTerm_ = -1;
  differences_.clear();
  intersect_.clear();
  subTerms_.clear();
  // Nodes of depth 2 or less, or with fewer than two key words, keep the default lists, and their
  // tables stay empty.
  if (node.literal.depth() <= 2 || nd < 2) return;

  const int32_t p = static_cast<int32_t>(t.terms.size());
  if (p > capacity_) KAVFException::raise(msg::kInternal, "Explanation::initNode P > coeffSize");
  if (timeDim_ >= 0) {
    const auto& dims = node.literal.dims();
    if (std::find(dims.begin(), dims.end(), timeDim_) != dims.end()) {
      // When the node contains the time dimension, timeTerm_ is the first term that also contains
      // it, and getExplnFromState then accepts only pairs that include this term.
      for (int32_t k = 0; k < p && timeTerm_ < 0; ++k) {
        const auto& td = t.terms[k]->literal.dims();
        if (std::find(td.begin(), td.end(), timeDim_) != td.end()) timeTerm_ = k;
      }
    }
  }
  // differences_[k] is the node's literal minus the literal of term k. Its dimensions are the ones
  // named when term k is chosen.
  for (const Node* term : t.terms) differences_.push_back(minus(node.literal, term->literal));
  try {
    // intersect_ is a p-by-p table that holds -1 for pairs without a common term. Only the entries
    // with a < b are filled.
    intersect_.assign(static_cast<size_t>(p) * p, -1);
    subTerms_.resize(p);
  } catch (const std::bad_alloc&) {
    KAVFException::raise(msg::kInternal, "Explanation::initNode intersect == NULL");
  }
  for (int32_t k = 0; k < p; ++k) {
    for (int32_t s = 0; s < p; ++s) {
      // subTerms_[k] lists every other term that term k covers; their slots are added to term k's
      // when scoring.
      if (s != k && covers(t.terms[k]->literal, t.terms[s]->literal)) subTerms_[k].push_back(s);
    }
  }
  // Terms run from the finest depth down: the first term that both cover is their meet.
  for (int32_t a = 0; a < p; ++a) {
    for (int32_t b = a + 1; b < p; ++b) {
      for (int32_t m = 0; m < p; ++m) {
        if (covers(t.terms[a]->literal, t.terms[m]->literal) &&
            covers(t.terms[b]->literal, t.terms[m]->literal)) {
          intersect_[static_cast<size_t>(a) * p + b] = m;
          break;
        }
      }
    }
  }
}

const ExplnLists& Explanation::getExpln(const Node& node, const char* cell, float* value) {
  const NodeTerms& t = termsOf(node);
  const size_t keyBytes = 4 * static_cast<size_t>(node.literal.length());
  // The coefficient block has three header words plus one slot per term.
  const int32_t words = static_cast<int32_t>(t.terms.size()) + 3;
  if (selective_) {
    // States are loaded one node at a time, so cells should arrive node by node. Each change of
    // node rereads the whole work file.
    if (loaded_ != &node) loadStates(node);
    auto it = states_.find(std::string(cell, keyBytes));
    if (it != states_.end()) return getExplnFromState(node, it->second.data(), value);
    // A cell that was not selected: its own residual and the default lists.
    if (value) std::memcpy(value, cell + keyBytes, 4);
    lists_.one = {0};
    lists_.two.clear();
    if (node.literal.length() > 1) lists_.two = {1};
    return lists_;
  }
  std::vector<float> state(words);
  // Without a selection the cell record itself holds the coefficient block, after the fitted
  // blocks.
  std::memcpy(state.data(), cell + keyBytes + stateOffset_, 4 * static_cast<size_t>(words));
  return getExplnFromState(node, state.data(), value);
}

void Explanation::loadStates(const Node& node) {
  states_.clear();
  loaded_ = &node;
  const Node& w = *termsOf(node).node;
  // If the work node was never computed, the map stays empty and every cell falls back to the
  // default lists.
  if (w.state != Node::kComputed) return;
  const size_t keyBytes = 4 * static_cast<size_t>(w.literal.length());
  const size_t words = termsOf(node).terms.size() + 3;
  // Every record of the work node is kept in memory, keyed by its key bytes, until another node is
  // loaded.
  NodeReader reader(w);
  for (const char* r; (r = reader.next());) {
    std::vector<float> s(words);
    std::memcpy(s.data(), r + keyBytes + stateOffset_, 4 * words);
    states_.emplace(std::string(r, keyBytes), std::move(s));
  }
}

const ExplnLists& Explanation::getExplnFromState(const Node& node, const float* s, float* value) {
  if (current_ != &node) initNode(node);
  if (s[0] > static_cast<float>(capacity_) + 2) {
    KAVFException::raise(msg::kInternal, "Explanation::getExpln vals[0] > coeffSize +2");
  }
  // Word 1 is the cell's own residual. It is reported as the value, and the remainder of a chosen
  // pair must agree with its sign.
  const float v = s[1];
  if (value) *value = v;
  const Literal& lit = node.literal;
  const int32_t nd = lit.length();
  std::fill(result_.begin(), result_.end(), -1);
  result_[0] = 0;
  if (nd > 1) result_[2] = 1;

  if (lit.depth() > 2 && nd >= 2) {
    const int32_t p = static_cast<int32_t>(termsOf(node).terms.size());
    std::vector<double> r(p);
    for (int32_t k = 0; k < p; ++k) {
      // r[k] is the slot of term k plus the slots of every term it covers.
      double sum = s[3 + k];
      for (int32_t sub : subTerms_[k]) sum += s[3 + sub];
      r[k] = sum;
    }
    // total is the state's sum without the cell's own value; a pair's contribution is measured
    // against it.
    const double total = static_cast<double>(s[2]) - s[1];
    double best = std::numeric_limits<float>::max();
    int32_t bi = -1, bj = -1;
    for (int32_t i = 0; i < p; ++i) {
      for (int32_t j = i + 1; j < p; ++j) {
        const int32_t m = intersect_[static_cast<size_t>(i) * p + j];
        if (m < 0) continue;
        if (timeTerm_ >= 0 && i != timeTerm_ && j != timeTerm_) continue;
        // The pair's contribution by inclusion–exclusion: both terms, minus their common term,
        // which both of them include.
        const double e = r[i] + r[j] - r[m];
        const double rest = s[2] - e;
        // The remainder must have the residual's sign and be at least a tenth of it. Example: v =
        // 2 and rest = 0.1 give 0.05, so the pair is skipped; rest = -1 fails the sign test.
        if (!(rest * v > 0 && rest / v >= 0.1)) continue;
        const double dist = std::fabs(e - total);
        // A pair wins when it is more than 1% closer than the best so far. best starts at the
        // largest float, so the first accepted pair normally wins.
        bool take = dist < 0.99 * best;
        // For a pair within 1% of the best, the pair wins unless its two literals have more words
        // in all than the best pair's. Example: with best 10, a distance of 10.05 is within 0.1,
        // so this rule decides.
        if (!take && bi >= 0 && std::fabs(dist - best) <= 0.01 * best) {
          const auto& terms = termsOf(node).terms;
          const int32_t bestPairs = terms[bi]->literal.length() + terms[bj]->literal.length();
          const int32_t pairs = terms[i]->literal.length() + terms[j]->literal.length();
          take = !(bestPairs < pairs);
        }
        if (take) {
          best = dist;
          bi = i;
          bj = j;
        }
      }
    }
    if (bi >= 0) {
      // Positions counted from the end of the node's literal.
      auto position = [&](int32_t dim) {
        for (int32_t q = 0; q < nd; ++q) {
          if (lit.dim(q) == dim) return nd - 1 - q;
        }
        return -1;
      };
      size_t ed = 0;
      // put raises once nd + 1 entries have been written, counting the separator.
      auto put = [&](int32_t x) {
        if (ed >= static_cast<size_t>(nd) + 1) {
          KAVFException::raise(msg::kInternal, "Explanation::getExpln ed > nd +1");
        }
        result_[ed++] = x;
      };
      const Literal& di = differences_[bi];
      const Literal& dj = differences_[bj];
      // List one names the dimensions of the first term's difference. List two names those of the
      // second term's difference that are not already in list one.
      for (int32_t dim : di.dims()) put(position(dim));
      result_[ed++] = -1;
      for (int32_t dim : dj.dims()) {
        const auto& d = di.dims();
        if (std::find(d.begin(), d.end(), dim) == d.end()) put(position(dim));
      }
      // Entries left over from the defaults are cleared, so list two ends at its last position.
      std::fill(result_.begin() + static_cast<std::ptrdiff_t>(ed), result_.end(), -1);
    }
  }
  lists_.one.clear();
  lists_.two.clear();
  size_t i = 0;
  // The lists are read back from result_: list one up to the first -1, and list two after it up to
  // the next -1.
  for (; i < result_.size() && result_[i] >= 0; ++i) lists_.one.push_back(result_[i]);
  for (++i; i < result_.size() && result_[i] >= 0; ++i) lists_.two.push_back(result_[i]);
  return lists_;
}

std::string Explanation::sentence(const Literal& literal, const AggInfo& info,
                                  const ExplnLists& lists, float value, const LevelNamer& names) {
  const int32_t nd = literal.length();
  auto levels = [&](const std::vector<int32_t>& list) {
    std::string text;
    for (size_t k = 0; k < list.size(); ++k) {
      // Positions are turned back into key indexes, and positions outside the literal are skipped.
      const int32_t q = nd - 1 - list[k];
      if (q < 0 || q >= nd) continue;
      const int32_t dim = literal.dim(q);
      if (k > 0) text += '.';
      // The level index given to the namer counts from the other end of the dimension's levels.
      // Example: with 4 levels and the key at level 1, the index is 2.
      text += names(dim, info.levelCount(dim) - literal.level(q) - 1);
    }
    return text;
  };
  std::string s = " Relative revenue along [" + levels(lists.one) + "] ";
  // The sign of the cell's value chooses between low and high.
  s += value < 0 ? "low " : "high ";
  if (!lists.two.empty()) s += "compared to other [" + levels(lists.two) + "]";
  return s;
}

// ---- the stage of exception detection ----

LevelNamer cubeLevelNames(const Cube& cube, const AggInfo& info) {
  // The namer holds references to cube and info, which must outlive it. Names come only from the
  // first hierarchy, and a dimension or level out of range gives an empty name.
  return [&cube, &info](int32_t dim, int32_t index) -> std::string {
    if (dim < 0 || dim >= info.numCubeBy()) return "";
    const CubeDimension& d = cube.dimension(info.cubeByDim(dim));
    if (d.hierarchies.empty()) return "";
    const auto& levels = d.hierarchies[0].levels;
    if (index < 0 || index >= static_cast<int32_t>(levels.size())) return "";
    return levels[index].name;
  };
}

void ExplanationRun::run(RunContext& ctx, Lattice& lattice) {
  const AggInfo* info = currentAggInfo();
  if (!info) KAVFException::raise(msg::kInternal, "Explanation: no aggregation info");
  // Only the cells whose lines carry a sentence (level above 2) need their coefficients.
  std::unordered_map<const Node*, ScaleParams> scales;
  // Scale parameters are computed once per node and cached, because the filter runs for every
  // cell.
  auto wanted = [&](const Node& node, const char* cell) {
    auto it = scales.find(&node);
    if (it == scales.end()) it = scales.emplace(&node, nodeScale(node)).first;
    ScoredCell scored;
    const size_t keyBytes = 4 * static_cast<size_t>(node.literal.length());
    // A cell is selected only when it can be scored and its level is above 2.
    return scoreCell(cell, keyBytes, it->second, scored) && scored.level > 2;
  };
  // Without sentences no cell needs them: the pass runs over an empty selection.
  auto none = [](const Node&, const char*) { return false; };
  // Under the none filter the copy's most detailed node ends up with no cells, so the constructor
  // skips the computation and writes only empty extended files.
  explanation_ = std::make_unique<Explanation>(
      ctx, lattice, *info, text_ ? Explanation::CellFilter(wanted) : Explanation::CellFilter(none));
}

void ExplanationRun::prepareNode(Node& node) {
  // Setting up the node here lets getExplnFromState skip initNode for each of the node's cells.
  if (explanation_) explanation_->initNode(node);
}

std::string ExplanationRun::sentence(const Node& node, const char* cell) {
  // Without text mode or an explanation, no sentence is produced.
  if (!text_ || !explanation_) return "";
  float value = 0;
  const ExplnLists& lists = explanation_->getExpln(node, cell, &value);
  return Explanation::sentence(node.literal, explanation_->layout(node), lists, value, names_);
}
