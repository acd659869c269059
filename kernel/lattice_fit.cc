/*
 * Builds the lattice of group-bys over every dimension's hierarchy levels and fits the additive
 * model by computing each node from its finer nodes. The constructor sizes each dimension's key
 * bits and ancestor tables, then buildLattice creates the nodes depth by depth and links each to
 * the nodes one level finer and coarser. load packs the input cells into data_, and run walks the
 * depths from the most detailed node to the grand total. For each node, computeNode picks its
 * parents, projects their keys onto the node's, builds its cells and takes its effect out of the
 * parents' residuals. When spilling, loadNode, storeNode and dropNode keep the least recently used
 * cells in temporary files; the order of use is construct, load, run.
 */
#include "lattice_fit.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <deque>
#include <sstream>

#include "kavf_exception.h"
#include "varsift_io.h"

// Dimensions are read as 1-based and stored 0-based; an unreadable or non-positive dimension ends
// the list. Example "3^2:1": 3, then '^' and level 2, then ':' gives (2,2); 1 with no separator
// left gives (0,1) and stops; the sort yields {(0,1),(2,2)}.
FitLiteral parseTermLiteral(const std::string& text) {
  FitLiteral lit;
  std::istringstream in(text);
  while (true) {
    int dim = 0;
    if (!(in >> dim) || dim <= 0) break;
    int level = 1;
    char sep = 0;
    bool more = static_cast<bool>(in >> sep);
    if (more && sep == '^') {
      if (!(in >> level)) level = 1;
      more = static_cast<bool>(in >> sep);
    }
    lit.emplace_back(dim - 1, level);
    if (!more) break;
  }
  std::sort(lit.begin(), lit.end());
  return lit;
}

// Keeps a's order; a pair whose level differs from b's pair of the same dimension is kept.
FitLiteral literalMinus(const FitLiteral& a, const FitLiteral& b) {
  FitLiteral out;
  for (const auto& p : a) {
    if (std::find(b.begin(), b.end(), p) == b.end()) out.push_back(p);
  }
  return out;
}

// Relies on both literals being ascending by dimension, so a single forward index into a suffices.
// Example: a={(0,2),(1,1)}, b={(0,1)} is covered; a={(0,1)}, b={(0,2)} is not.
bool literalCovers(const FitLiteral& a, const FitLiteral& b) {
  size_t i = 0;
  for (const auto& [dim, level] : b) {
    while (i < a.size() && a[i].first < dim) ++i;
    if (i == a.size() || a[i].first != dim || a[i].second < level) return false;
  }
  return true;
}

namespace {
// Same length and every dimension of d occurs in t.
bool sameDimensions(const FitLiteral& t, const FitLiteral& d) {
  // Compares dimensions only; levels are ignored, so an excluded term matches a difference at any
  // level.
  if (t.size() != d.size()) return false;
  for (const auto& p : d) {
    bool found = false;
    for (const auto& q : t) found = found || q.first == p.first;
    if (!found) return false;
  }
  return true;
}
}  // namespace

LatticeFit::LatticeFit(const FitSchema& schema, FitSettings settings)
    : schema_(schema), settings_(std::move(settings)), dims_(schema.numDims()) {
  // Only dimensions with more than one level can appear in a literal (buildLattice skips the
  // others), so only they count toward the key width.
  int totalBits = 0;
  levelOffsets_.push_back(0);
  for (int d = 0; d < dims_; ++d) {
    int lc = std::max(1, schema.levelCount(d));
    levelCounts_.push_back(lc);
    // Prefix sums of (levels - 1) give each pair a global number levelOffsets_[d] - 1 + level.
    // Example: A with 3 levels and B with 2 give offsets 0, 2, 3, so (A,2) is 1, (B,1) is 2, and
    // the lattice has 3 + 1 depths.
    levelOffsets_.push_back(levelOffsets_.back() + lc - 1);
    // Enough bits for the largest member number, at least 1; e.g. maxMember 6 takes 3 bits.
    int bits = std::max(1, static_cast<int>(std::bit_width(schema.maxMember(d))));
    bits_.push_back(bits);
    if (lc > 1) totalBits += bits;
  }
  if (totalBits > 128) {
    KAVFException::raise(8200, "LatticeFit: cell keys wider than 128 bits");
  }
  // Ancestor tables for every climb a projection can ask for (at most level count - 2 levels).
  for (int d = 0; d < dims_; ++d) {
    const int lc = levelCounts_[d];
    const uint32_t maxMember = schema.maxMember(d);
    std::vector<std::vector<uint32_t>> tables(std::max(1, lc - 1));
    // Tables are built only for dimensions with fewer than 2^26 members; otherwise climb walks the
    // parents one by one. Entry k = 0 stays empty.
    if (maxMember < (1u << 26)) {
      for (int k = 1; k < lc - 1; ++k) {
        tables[k].resize(static_cast<size_t>(maxMember) + 1);
        for (uint32_t m = 0; m <= maxMember; ++m) {
          uint32_t from = k == 1 ? m : tables[k - 1][m];
          uint32_t p = from == 0 ? 0 : schema.parent(d, from);
          // A member without a parent stays where it is, so further climbs keep returning it;
          // member 0 maps to 0.
          tables[k][m] = p == 0 ? from : p;
        }
      }
    }
    ancestors_.push_back(std::move(tables));
  }
  buildLattice();
}

uint32_t LatticeFit::climb(int d, uint32_t member, int levels) const {
  if (levels <= 0) return member;
  const auto& tables = ancestors_[d];
  // The table is used only when it covers this many levels and this member; any other request
  // falls back to walking schema_.parent.
  if (levels < static_cast<int>(tables.size()) && member < tables[levels].size()) {
    return tables[levels][member];
  }
  for (int k = 0; k < levels; ++k) {
    uint32_t p = member == 0 ? 0 : schema_.parent(d, member);
    if (p == 0) break;
    member = p;
  }
  return member;
}

// The depth is the sum of the levels, which makes it the node's depth in the lattice.
std::unique_ptr<FitNode> LatticeFit::makeNode(FitLiteral lit) {
  auto node = std::make_unique<FitNode>();
  node->text = "L";
  for (const auto& [dim, level] : lit) {
    node->text += std::to_string(levelOffsets_[dim] - 1 + level);
    node->depth += level;
  }
  node->literal = std::move(lit);
  node->model =
      std::make_unique<NodeModelInfo>(0, settings_.thres, settings_.thresPercent, settings_.code);
  return node;
}

// Each literal is created once: a node either appends a dimension above its last one at level 1 or
// raises its last pair by one level. Example: {(0,1)} yields {(0,1),(1,1)} and {(0,2)}. Walking
// the previous depth in reverse while pushing to the front fixes the order of each depth list.
void LatticeFit::buildLattice() {
  int total = levelOffsets_.back();
  std::vector<std::deque<int>> lists(total + 1);
  nodes_.push_back(makeNode({}));
  lists[0].push_front(0);
  for (int depth = 1; depth <= total; ++depth) {
    const auto& prev = lists[depth - 1];
    for (auto it = prev.rbegin(); it != prev.rend(); ++it) {
      const FitLiteral lit = nodes_[*it]->literal;
      int a = lit.empty() ? -1 : lit.back().first;
      int l = lit.empty() ? 0 : lit.back().second;
      for (int b = dims_ - 1; b > a; --b) {
        if (levelCounts_[b] < 2) continue;
        FitLiteral ext = lit;
        ext.emplace_back(b, 1);
        nodes_.push_back(makeNode(std::move(ext)));
        lists[depth].push_front(static_cast<int>(nodes_.size()) - 1);
      }
      if (a >= 0 && l + 1 < levelCounts_[a]) {
        FitLiteral up = lit;
        up.back().second = l + 1;
        nodes_.push_back(makeNode(std::move(up)));
        lists[depth].push_front(static_cast<int>(nodes_.size()) - 1);
      }
    }
  }
  for (auto& l : lists) lists_.emplace_back(l.begin(), l.end());
  // Nodes at adjacent depths that cover each other are linked both ways; this compares every pair
  // of nodes of the two depths.
  for (int depth = 0; depth < total; ++depth) {
    for (int x : lists_[depth]) {
      for (int y : lists_[depth + 1]) {
        if (literalCovers(nodes_[y]->literal, nodes_[x]->literal)) {
          nodes_[x]->finer.push_back(y);
          nodes_[y]->coarser.push_back(x);
        }
      }
    }
  }
  // The input node is keyed like the single most detailed node, one depth below it, so the top
  // node's only parent is data_.
  data_.literal = nodes_[topNode()]->literal;
  data_.text = "data";
  data_.depth = total + 1;
  if (settings_.out) {
    for (int depth = 0; depth <= total; ++depth) {
      *settings_.out << "\n Level " << depth;
      for (int n : lists_[depth]) *settings_.out << ' ' << nodes_[n]->text << ' ' << 0;
    }
    *settings_.out << '\n';
  }
}

// Pairs after `pos` sit in the lower bits, so the shift is the sum of their widths.
uint32_t LatticeFit::member(const FitNode& n, FitKey key, int pos) const {
  int shift = 0;
  for (size_t i = pos + 1; i < n.literal.size(); ++i) shift += bits_[n.literal[i].first];
  int bits = bits_[n.literal[pos].first];
  return static_cast<uint32_t>((key >> shift) & ((FitKey{1} << bits) - 1));
}

// The first pair lands in the most significant bits; a member too wide for its dimension's bits
// raises 8200.
void LatticeFit::load(FitInput& input) {
  const FitLiteral& lit = data_.literal;
  std::vector<uint32_t> members(dims_ > 0 ? dims_ : 1);
  std::vector<std::pair<FitKey, float>> records;
  float value = 0;
  while (input.next(members.data(), value)) {
    FitKey key = 0;
    for (const auto& [dim, level] : lit) {
      uint32_t m = members[dim];
      if (m >= (uint64_t{1} << bits_[dim])) {
        KAVFException::raise(8200, "LatticeFit::load: member number out of range");
      }
      key = (key << bits_[dim]) | m;
    }
    records.emplace_back(key, value);
  }
  // The stable sort runs only when the input is not already in key order.
  if (!std::is_sorted(records.begin(), records.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; })) {
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  data_.keys.clear();
  data_.cells.clear();
  // Records with equal keys are summed in double, so each distinct key becomes one cell holding
  // the total.
  for (size_t i = 0; i < records.size();) {
    size_t j = i;
    double sum = 0;
    while (j < records.size() && records[j].first == records[i].first) sum += records[j++].second;
    data_.keys.push_back(records[i].first);
    data_.cells.push_back({0, 1, static_cast<float>(sum)});
    i = j;
  }
  data_.count = static_cast<int64_t>(data_.cells.size());
  data_.computed = true;
  records.clear();
  records.shrink_to_fit();
  storeNode(data_);
}

// Only parents of three or more pairs are checked. Example: parent ABC and node AB differ by {C};
// an excluded term "3" has the same dimensions, so ABC is not a parent of AB.
bool LatticeFit::termAllowed(const FitNode& p, const FitNode& n) const {
  if (settings_.excludedTerms.empty() || p.literal.size() < 3) return true;
  FitLiteral d = literalMinus(p.literal, n.literal);
  if (settings_.trace) {
    std::string text = "L";
    for (const auto& [dim, level] : d) text += std::to_string(levelOffsets_[dim] - 1 + level);
    *settings_.trace << p.text << ' ' << n.text << ' ' << text << '\n';
  }
  for (const auto& t : settings_.excludedTerms) {
    if (sameDimensions(t, d)) return false;
  }
  return true;
}

// A parent that some already computed coarser node nearly matches in cell count (at least 80%,
// e.g. 8 of 10) has its model switched off and is not used as a parent.
bool LatticeFit::nearlyOneToOne(FitNode& p) {
  for (int c : p.coarser) {
    if (nodes_[c]->computed && nodes_[c]->cellCount() >= 0.8 * p.cellCount()) {
      p.model->setActive(false);
      return true;
    }
  }
  return false;
}

namespace {
// Releases the memory of a node's cells (assigning {} would keep the capacity).
void freeCells(FitNode& node) {
  // Swapping with an empty vector releases the capacity that nodeBytes counts toward the budget.
  std::vector<FitKey>().swap(node.keys);
  std::vector<FittedCell>().swap(node.cells);
}

bool isSingleAlg(int32_t alg) {
  return alg == 15 || alg == 17;
}
bool isTimeAlg(int32_t alg) {
  return alg == 17 || alg == 18;
}
}  // namespace

bool LatticeFit::alongTime(const FitNode& parent, const FitNode& node) const {
  // The rule never applies to data_ as parent, outside the time algorithms or without a time
  // dimension.
  if (!isTimeAlg(settings_.alg) || settings_.timeDim < 0 || &parent == &data_) return false;
  // True when the parent differs from the node in its time pair, whether the node lacks it or has
  // it at a lower level.
  for (const auto& p : literalMinus(parent.literal, node.literal)) {
    if (p.first == settings_.timeDim) return true;
  }
  return false;
}

std::vector<int> LatticeFit::candidates(const FitNode& node) const {
  std::vector<int> out = node.finer;
  if (isTimeAlg(settings_.alg)) {
    // The time rule: parents that refine the node along time come first.
    std::stable_partition(out.begin(), out.end(),
                          [&](int p) { return alongTime(*nodes_[p], node); });
  }
  return out;
}

std::vector<int> LatticeFit::selectParents(int n) {
  std::vector<int> parents;
  FitNode& node = *nodes_[n];
  for (int p : candidates(node)) {
    FitNode& parent = *nodes_[p];
    // termAllowed is checked first, so only allowed parents can be switched off by nearlyOneToOne.
    if (!termAllowed(parent, node) || nearlyOneToOne(parent)) continue;
    parents.push_back(p);
    // Besides returning them, each chosen parent records this node in its terms.
    parent.terms.push_back(n);
    if (isSingleAlg(settings_.alg)) break;
  }
  return parents;
}

// Each finer node gets one skip per coarser node that may take it as a parent; computeNode takes
// one back for each parent it uses. Single algorithms count only the first allowed candidate.
void LatticeFit::initSkipCounts() {
  for (auto& x : nodes_) {
    for (int y : candidates(*x)) {
      if (!termAllowed(*nodes_[y], *x)) continue;
      nodes_[y]->model->addSkip(1);
      if (isSingleAlg(settings_.alg)) break;
    }
  }
}

void LatticeFit::project(const FitNode& parent, const FitNode& node,
                         std::vector<std::pair<FitKey, uint32_t>>& out) {
  struct Part {
    int shiftIn, bitsIn, dim, climb;
  };
  std::vector<Part> parts;
  std::vector<int> shifts(parent.literal.size());
  int shift = 0;
  // shifts[i] is the bit offset of the parent's pair i, counted from the last pair upward.
  for (int i = static_cast<int>(parent.literal.size()) - 1; i >= 0; --i) {
    shifts[i] = shift;
    shift += bits_[parent.literal[i].first];
  }
  for (const auto& [dim, level] : node.literal) {
    for (size_t i = 0; i < parent.literal.size(); ++i) {
      if (parent.literal[i].first == dim) {
        // Each node pair takes its member from the parent's pair of the same dimension, climbed by
        // the level difference; e.g. parent (A,2) to node (A,1) climbs one level.
        parts.push_back({shifts[i], bits_[dim], dim, parent.literal[i].second - level});
        break;
      }
    }
  }
  const size_t n = parent.keys.size();
  out.resize(n);
  bool sorted = true;
  FitKey prev = 0;
  for (size_t i = 0; i < n; ++i) {
    FitKey in = parent.keys[i];
    FitKey key = 0;
    for (const Part& p : parts) {
      uint32_t m = static_cast<uint32_t>((in >> p.shiftIn) & ((FitKey{1} << p.bitsIn) - 1));
      key = (key << p.bitsIn) | climb(p.dim, m, p.climb);
    }
    out[i] = {key, static_cast<uint32_t>(i)};
    if (key < prev) sorted = false;
    prev = key;
  }
  // Keys that already came out ascending skip the sort; the indices are in order as they were
  // written.
  if (!sorted) {
    int bits = 0;
    for (const Part& p : parts) bits += p.bitsIn;
    radixSort(out, bits);
  }
}

// Stable sort by key: least significant digit first over the key's `bits`, 16 bits a pass;
// small inputs go through std::sort with the index as tie-break (the same order).
void LatticeFit::radixSort(std::vector<std::pair<FitKey, uint32_t>>& v, int bits) {
  const size_t n = v.size();
  // Keys over 64 bits or fewer than 65536 entries go to std::sort.
  if (n < 65536 || bits > 64) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      return a.first < b.first || (a.first == b.first && a.second < b.second);
    });
    return;
  }
  radixTmp_.resize(n);
  std::vector<uint32_t> counts(65536);
  auto* src = &v;
  auto* dst = &radixTmp_;
  // One stable counting pass per 16 bits; e.g. 40 bits take 3 passes, leaving the result in
  // radixTmp_, which the swap below moves back into v.
  for (int shift = 0; shift < bits; shift += 16) {
    std::fill(counts.begin(), counts.end(), 0);
    for (const auto& e : *src) ++counts[static_cast<uint32_t>(e.first >> shift) & 0xFFFF];
    uint32_t sum = 0;
    for (uint32_t& c : counts) {
      uint32_t t = c;
      c = sum;
      sum += t;
    }
    for (const auto& e : *src) {
      (*dst)[counts[static_cast<uint32_t>(e.first >> shift) & 0xFFFF]++] = e;
    }
    std::swap(src, dst);
  }
  if (src != &v) v.swap(radixTmp_);
}

// Groups the parent's cells by the node's key. With `build`, the groups become the node's cells
// (measure sums). With `fit`, each group's effect is taken out of the parent's cells, which then
// go to the parent's model.
void LatticeFit::adjustParent(FitNode& node, FitNode& parent, bool build, bool fit) {
  project(parent, node, work_);
  const bool counts = settings_.code == MODEL_COUNTS;
  // The median applies only when fitting a parent along time and not for counts.
  const bool median = !counts && fit && alongTime(parent, node);
  if (build) {
    node.keys.clear();
    node.cells.clear();
  }
  size_t match = 0;  // position in node.keys for parents that do not build
  for (size_t i = 0; i < work_.size();) {
    size_t j = i;
    const FitKey key = work_[i].first;
    double y = 0, a = 0, w = 0;
    for (; j < work_.size() && work_[j].first == key; ++j) {
      const FittedCell& c = parent.cells[work_[j].second];
      y += c.y;
      // Counts sum the residuals and weights separately, so a / w is the ratio that scales each
      // parent cell's weight; other models take the weighted mean of the residuals.
      if (counts) {
        a += c.r;
        w += c.w;
      } else {
        a += static_cast<double>(c.r) * c.w;
        w += c.w;
      }
    }
    bool has = true;
    if (build) {
      node.keys.push_back(key);
      // Only the measure sum is set; residual and weight are filled in by computeNode.
      node.cells.push_back({0, 0, static_cast<float>(y)});
    } else {
      while (match < node.keys.size() && node.keys[match] < key) ++match;
      has = match < node.keys.size() && node.keys[match] == key;
    }
    if (fit && has) {
      if (counts) {
        const double ratio = a / w;
        for (size_t k = i; k < j; ++k) {
          FittedCell& c = parent.cells[work_[k].second];
          c.w = static_cast<float>(ratio * c.w);
          parent.model->process(c);
        }
      } else {
        float effect = w == 0 ? 0.0f : static_cast<float>(a / w);
        if (median) {
          median_.clear();
          for (size_t k = i; k < j; ++k) median_.push_back(parent.cells[work_[k].second].r);
          auto mid = median_.begin() + median_.size() / 2;
          std::nth_element(median_.begin(), mid, median_.end());
          effect = *mid;
          // For an even count, the mean of the two middle values: e.g. {1,2,3,4} gives nth element
          // 3 and the lower half's maximum 2, so 2.5.
          if (median_.size() % 2 == 0) {
            effect = (effect + *std::max_element(median_.begin(), mid)) / 2;
          }
        }
        for (size_t k = i; k < j; ++k) {
          FittedCell& c = parent.cells[work_[k].second];
          c.r -= effect;
          parent.model->process(c);
        }
      }
    }
    i = j;
  }
}

void LatticeFit::computeNode(int n, bool firstPass) {
  FitNode& node = *nodes_[n];
  // The top node's only parent is data_, which is aggregated but never fitted.
  const bool top = node.depth == numDepths() - 1;
  std::vector<FitNode*> parents;
  if (top) {
    parents.push_back(&data_);
  } else {
    for (int p : selectParents(n)) parents.push_back(nodes_[p].get());
  }
  // Later passes only refit parents; a node without parents has nothing to do.
  if (!firstPass) {
    if (parents.empty()) return;
    loadNode(node);
  }
  node.pinned = true;
  // With every candidate rejected, the node takes its cells from its first finer node without
  // fitting.
  if (parents.empty()) {
    if (node.finer.empty()) return;
    // Nothing to fit against: the node is aggregated from its first finer node.
    FitNode& first = *nodes_[node.finer.front()];
    loadNode(first);
    adjustParent(node, first, true, false);
    dropNode(first);
  } else {
    for (FitNode* p : parents) {
      if (p != &data_) p->model->addSkip(-1);
    }
    if (firstPass) {
      // The model starts from the smallest cell count among the finer nodes, or the input's count
      // for the top node.
      int64_t count = 0;
      for (size_t i = 0; i < node.finer.size(); ++i) {
        int64_t c = nodes_[node.finer[i]]->cellCount();
        count = i == 0 ? c : std::min(count, c);
      }
      node.model->start(top ? data_.cellCount() : count);
    }
    for (FitNode* p : parents) {
      if (p != &data_) p->model->start(p->cellCount());
    }
    for (size_t i = 0; i < parents.size(); ++i) {
      FitNode* p = parents[i];
      loadNode(*p);
      // The node's cells are built from the first parent on the first pass only; later parents are
      // matched against them.
      adjustParent(node, *p, firstPass && i == 0, p != &data_);
      if (p == &data_) {
        // The input cells serve only the most detailed node.
        freeCells(data_);
        data_.file.reset();
      } else {
        storeNode(*p);
      }
    }
  }
  if (firstPass) {
    node.count = static_cast<int64_t>(node.cells.size());
    // The node's own cells start again from their measure, to be modelled by coarser nodes.
    const bool counts = settings_.code == MODEL_COUNTS;
    // Cells restart from the measure (its symLog, or the raw count for counts) with weight 1.
    // Later passes skip this, so the residuals left by coarser nodes stay.
    for (FittedCell& c : node.cells) {
      c.r = counts ? c.y : static_cast<float>(symLog(c.y));
      c.w = 1;
      node.model->process(c);
    }
    node.computed = true;
    if (settings_.out) {
      *settings_.out << "Literal " << node.text << " NumStrings: " << node.cellCount() << '\n';
    }
  }
  node.pinned = false;
  storeNode(node);
}

namespace {
size_t nodeBytes(const FitNode& n) {
  return n.keys.capacity() * sizeof(FitKey) + n.cells.capacity() * sizeof(FittedCell);
}
}  // namespace

// Marks the cells as differing from the file, so eviction writes them.
void LatticeFit::storeNode(FitNode& node) {
  node.dirty = true;
  node.lastUse = ++clock_;
  enforceBudget();
}

void LatticeFit::dropNode(FitNode& node) {
  node.lastUse = ++clock_;
  enforceBudget();
}

// Half of memBytes holds cells; e.g. 2048 gives 1024 bytes. Nodes are evicted least recently used
// first, skipping pinned ones; only dirty nodes or nodes without a file are written, the rest are
// simply freed.
void LatticeFit::enforceBudget() {
  if (!settings_.spill || settings_.memBytes <= 0) return;
  const int64_t budget = settings_.memBytes / 2;
  std::vector<FitNode*> resident;
  int64_t total = 0;
  auto consider = [&](FitNode* n) {
    size_t b = nodeBytes(*n);
    if (b == 0) return;
    resident.push_back(n);
    total += static_cast<int64_t>(b);
  };
  consider(&data_);
  for (auto& n : nodes_) consider(n.get());
  if (total <= budget) return;
  std::sort(resident.begin(), resident.end(),
            [](const FitNode* a, const FitNode* b) { return a->lastUse < b->lastUse; });
  for (FitNode* n : resident) {
    if (total <= budget) break;
    if (n->pinned) continue;
    total -= static_cast<int64_t>(nodeBytes(*n));
    if (n->dirty || !n->file) writeNode(*n);
    freeCells(*n);
  }
}

void LatticeFit::writeNode(FitNode& node) {
  // The file is created on first write, named after the node's text.
  if (!node.file)
    node.file = std::make_unique<TempFile>(settings_.spaceDir, node.text, "LatticeFit");
  const int fd = node.file->fd();
  const size_t keyBytes = node.keys.size() * sizeof(FitKey);
  const size_t cellBytes = node.cells.size() * sizeof(FittedCell);
  // Rewrites from the start: all keys, then all cells; loadNode reads the same layout.
  if (::lseek(fd, 0, SEEK_SET) != 0 || !varsift::io::writeAll(fd, node.keys.data(), keyBytes) ||
      !varsift::io::writeAll(fd, node.cells.data(), cellBytes)) {
    if (settings_.out)
      *settings_.out << "OutputNode:: Write failed : " << node.file->name() << '\n';
    KAVFException::raise(8214);
  }
  // Counts every write, including rewrites of the same node.
  spillBytes_ += static_cast<int64_t>(keyBytes + cellBytes);
  node.dirty = false;
}

void LatticeFit::loadNode(FitNode& node) {
  // Every use refreshes lastUse, even when nothing is read.
  node.lastUse = ++clock_;
  // Reads only when spilling, the node has a file and its cells were freed; `count` gives the
  // number of cells.
  if (!settings_.spill || !node.file || !node.keys.empty()) return;
  const size_t n = static_cast<size_t>(node.count);
  node.keys.resize(n);
  node.cells.resize(n);
  const int fd = node.file->fd();
  auto readAll = [&](void* data, size_t bytes) {
    char* p = static_cast<char*>(data);
    while (bytes > 0) {
      ptrdiff_t got = varsift::io::readSome(fd, p, bytes);
      if (got <= 0) return false;
      p += got;
      bytes -= static_cast<size_t>(got);
    }
    return true;
  };
  if (::lseek(fd, 0, SEEK_SET) != 0 || !readAll(node.keys.data(), n * sizeof(FitKey)) ||
      !readAll(node.cells.data(), n * sizeof(FittedCell))) {
    KAVFException::raise(8200, "OutputIterNode:: open failed : ", node.file->name());
  }
}

void LatticeFit::run() {
  initSkipCounts();
  const int topDepth = numDepths() - 1;
  for (int depth = topDepth; depth >= 0; --depth) {
    // The top depth runs once because data_ is released after its first use; the others run
    // maxIter passes, the first of which builds the cells.
    int passes = depth == topDepth ? 1 : std::max(1, settings_.maxIter);
    for (int pass = 0; pass < passes; ++pass) {
      for (int n : lists_[depth]) computeNode(n, pass == 0);
    }
  }
  for (auto& node : nodes_) node->model->setDone(true);
  freeCells(data_);
  data_.file.reset();
}
