#include "cube/compute_aggs.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "cube/computation.h"
#include "cube/node_streams.h"
#include "cube/node_workers.h"
#include "cube/radix_median.h"
#include "kavf_exception.h"
#include "kernel_options.h"
#include "message_ids.h"
#include "message_stream.h"
#include "storage/arena.h"
#include "storage/sorted_medians.h"

namespace cube_compute {

std::unique_ptr<ParentStream> Computation::open(Node& p, Node& n, int64_t mem, bool keepParent,
                                                const AggInfo& info) {
  auto s = std::make_unique<ParentStream>();
  s->node = &p;
  s->keep = keepParent;
  if (p.state == Node::kData) {
    s->layout = &selector_.forNode(p);
    s->base = std::make_unique<DataCellSource>(ctx_.cube, *s->layout);
  } else if (p.state == Node::kComputed) {
    s->layout = p.layout;
    s->base = std::make_unique<NodeFileSource>(p, ctx_.out, ioCap_);
  } else {
    KAVFException::raise(msg::kInternal, "Node::getNewIter Cannot open iter on an uncomputed node");
  }
  s->kP = p.literal.length();
  const size_t parentKeyBytes = 4 * static_cast<size_t>(s->kP);
  s->parentRecLen = parentKeyBytes + s->layout->blockSize();
  const int kN = n.literal.length();
  s->keyBytes = 4 * static_cast<size_t>(kN);
  Projection pr = projection(p.literal, n.literal);
  size_t recLen;
  if (pr.identity && !keepParent) {
    s->src = s->base.get();
    s->blockOff = parentKeyBytes;
    recLen = s->parentRecLen;
  } else {
    s->project = std::make_unique<ProjectSource>(*s->base, std::move(pr), parentKeyBytes,
                                                 s->parentRecLen, keepParent, climber(info));
    s->src = s->project.get();
    s->parentOff = s->keyBytes;
    s->blockOff = keepParent ? s->keyBytes + parentKeyBytes : s->keyBytes;
    recLen = s->keyBytes + (keepParent ? s->parentRecLen : s->layout->blockSize());
  }
  const ReadOrder order = readOrder(p, n, keepParent, info);
  s->nodeOrder = order.nodeOrder;
  if (order.sort) {
    s->cmp = std::make_unique<KeyComparator>(kN, recLen);
    if (order.sortedWords > 0) s->groups = std::make_unique<KeyPrefixGroups>(order.sortedWords);
    // The working memory comes from the process arena, so successive sorts reuse the same
    // pages.
    s->sort = std::make_unique<SortIterator>(*s->src, mem, recLen, *s->cmp, ctx_.spaceDir,
                                             s->groups.get(), /*useArena=*/true);
    s->src = s->sort.get();
    s->sort->setThreads(ctx_.threads);
    s->sorted = true;
    ++(s->groups ? ctx_.stats.groupSorts : ctx_.stats.sorts);
  }
  s->recLen = recLen;
  return s;
}

// Equal keys reach the merge in the order of the sort's comparator (key, then the rest of the
// record), unless the parent is read in an order its file already has: a sort group by group
// keeps that order, so the sums are folded in the same order whichever way the cells are read.
Computation::ReadOrder Computation::readOrder(Node& p, Node& n, bool keepParent,
                                              const AggInfo& info) {
  ReadOrder o;
  if (startsWith(p.sortLiteral, n.literal)) return o;
  o.nodeOrder = true;
  o.sort = true;
  if (!ctx_.sortByGroups) return o;
  auto keeps = [&](int32_t d, int32_t from, int32_t to) {
    return climber(info).keepsOrder(d, from, to);
  };
  o.sortedWords = sortedPrefix(p.sortLiteral, n.literal, keeps);
  if (p.keyOrdered) {
    const int32_t own = sortedPrefix(p.literal, n.literal, keeps);
    // The rest of a record is the whole parent record, whose key words come first: the cells
    // of one node key are already in the sort's order.
    if (own == n.literal.length() && keepParent) {
      o.sort = false;
      return o;
    }
    o.sortedWords = std::max(o.sortedWords, own);
  }
  return o;
}

std::unique_ptr<MedianStream> Computation::openMedian(Node& n, const AggInfo& info, int func,
                                                      int64_t mem, size_t groupMem) {
  auto m = std::make_unique<MedianStream>();
  m->func = func;
  const Node& data = lattice_.data();
  const size_t dataKeyBytes = 4 * static_cast<size_t>(data.literal.length());
  const size_t keyBytes = 4 * static_cast<size_t>(n.literal.length());
  m->cells = std::make_unique<DataCellSource>(ctx_.cube, info);
  m->project =
      std::make_unique<ProjectSource>(*m->cells, projection(data.literal, n.literal), dataKeyBytes,
                                      dataKeyBytes + info.blockSize(), false, climber(info));
  m->pick = std::make_unique<MedianStream::Pick>(*m->project, keyBytes,
                                                 keyBytes + info.funcInfo(func).offset);
  m->cmp = std::make_unique<KeyValueComparator>(n.literal.length());
  m->sort = std::make_unique<SortIterator>(*m->pick, mem, keyBytes + 4, *m->cmp, ctx_.spaceDir,
                                           nullptr, /*useArena=*/true);
  m->medians =
      std::make_unique<GroupMedians>(*m->sort, n.literal.length(), groupMem, ctx_.spaceDir);
  ctx_.stats.sorts++;
  return m;
}

void Computation::computeNode(Node& n, const ComputeSwitches& sw) {
  const AggInfo& info = selector_.forNode(n);
  if (info.numFuncs() == 0) {
    KAVFException::raise(msg::kInternal, "ComputeAggs: no aggregation functions");
  }
  // The grand total's records would have no bytes at all.
  if (info.blockSize() == 0) {
    KAVFException::raise(msg::kInternal, "ComputeAggs: no aggregation function keeps a state");
  }
  std::vector<std::vector<Node*>> sets;
  if (!info.hasExceptionFunc() && !sw.fitModel) {
    Node* best = nullptr;
    for (Node* f : n.finer) {
      if (!best || f->cellCount < best->cellCount) best = f;
    }
    if (best) sets.push_back({best});
  } else if (model_) {
    model_->selectParents(n, sets, lattice_);
  } else {
    std::vector<Node*> cands = n.finer;
    if (singleAlg() && cands.size() > 1) cands.resize(1);
    if (!cands.empty()) sets.push_back(cands);
  }
  sets.erase(std::remove_if(sets.begin(), sets.end(), [](auto& s) { return s.empty(); }),
             sets.end());
  // Without a parent the node is still computed (aggregated, and with the model re-seeded) from
  // its first finer node, but no effect is taken out of that node.
  bool adjust = true;
  if (sets.empty()) {
    if (!sw.writeNodeFiles) return;
    adjust = false;
    if (n.state == Node::kComputed) {
      sets.push_back({&n});
    } else if (!n.finer.empty()) {
      sets.push_back({n.finer.front()});
    } else {
      return;
    }
  }
  for (size_t i = 0; i < sets.size(); ++i) {
    if (SetComputation(*this, n, sets[i], info, sw, adjust).run(i + 1 == sets.size())) break;
  }
}

bool Computation::independent(const std::vector<Node*>& nodes, const ComputeSwitches& sw) const {
  if (sw.fitModel || sw.rereadOwnFile || sw.finishNodes || model_) return false;
  if (selector_.forNode(*nodes.front()).keepsSideState()) return false;
  for (const Node* n : nodes) {
    if (n->state == Node::kComputed || n->modelNode) return false;
    for (const Node* p : n->finer) {
      if (p->modelNode || p->isData()) return false;
    }
  }
  return true;
}

std::vector<std::vector<size_t>> Computation::siblingWaits(const std::vector<Node*>& nodes,
                                                           const ComputeSwitches& sw) const {
  if (!sw.fitModel || sw.rereadOwnFile || sw.finishNodes || !model_ || !model_->siblingsApart())
    return {};
  if (selector_.forNode(*nodes.front()).keepsSideState()) return {};
  std::vector<std::vector<size_t>> waits(nodes.size());
  // The longest chain of waits ending at each node, in nodes.
  std::vector<size_t> chain(nodes.size(), 1);
  size_t longest = 0;
  for (size_t j = 0; j < nodes.size(); ++j) {
    for (size_t i = 0; i < j; ++i) {
      const auto& a = nodes[i]->finer;
      const auto& b = nodes[j]->finer;
      const bool share = std::any_of(a.begin(), a.end(), [&](const Node* p) {
        return std::find(b.begin(), b.end(), p) != b.end();
      });
      if (!share) continue;
      waits[j].push_back(i);
      chain[j] = std::max(chain[j], chain[i] + 1);
    }
    longest = std::max(longest, chain[j]);
  }
  if (longest == nodes.size()) return {};
  return waits;
}

void Computation::computeDepth(const std::vector<Node*>& nodes, const ComputeSwitches& sw) {
  // As many workers as there are threads and nodes, and as the budget has minimum shares for.
  const int64_t shares =
      std::min(sortMem_ / RunContext::kMinSortBytes, bufferMem_ / RunContext::kMinBufferBytes);
  int workers = static_cast<int>(
      std::min<int64_t>({std::max(ctx_.threads, 1), static_cast<int64_t>(nodes.size()), shares}));
  std::vector<std::vector<size_t>> waits;
  size_t ioCap = kIoBuffer;
  if (workers > 1 && !independent(nodes, sw)) {
    waits = siblingWaits(nodes, sw);
    // A fitted node's step holds a file buffer for each parent's reader, rewritten file and
    // group spill, one for its read-ahead, two for its own files, one for the blocks of each
    // file written behind (its own and the rewritten ones), and a group buffer per parent.
    // Where the budget has no room for every worker's step, the workers' file buffers are
    // smaller (down to kMinIoBuffer): results do not depend on them.
    size_t parents = 1;
    for (const Node* n : nodes) parents = std::max(parents, n->finer.size());
    auto step = [&](size_t cap) {
      return static_cast<int64_t>((5 * parents + 3) * cap) +
             static_cast<int64_t>(parents) * RunContext::kMinBufferBytes;
    };
    while (ioCap > kMinIoBuffer && bufferMem_ / step(ioCap) < workers) ioCap /= 2;
    workers = static_cast<int>(std::min<int64_t>(workers, bufferMem_ / step(ioCap)));
    if (waits.empty()) workers = 1;
  }
  if (workers <= 1) {
    for (Node* n : nodes) computeNode(*n, sw);
    return;
  }
  // The climber's tables are built before the workers share it.
  climber(selector_.forNode(*nodes.front())).buildAll();
  // The budget is split evenly: each worker's sorts take a piece of the process arena as an
  // arena of their own, and its buffers a share of the buffer memory.
  const int64_t sortShare = sortMem_ / workers;
  const int64_t bufferShare = bufferMem_ / workers;
  ArenaShares arenas(static_cast<size_t>(sortMem_), workers);
  // The largest nodes first, so that the last ones to finish are small.
  std::vector<int64_t> cost(nodes.size(), 0);
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (const Node* p : nodes[i]->finer) {
      if (cost[i] == 0 || p->cellCount < cost[i]) cost[i] = p->cellCount;
    }
  }
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return cost[a] > cost[b]; });

  std::vector<ComputeStats> stats(static_cast<size_t>(workers));
  // The threads are split between the workers: a worker's own threads reading ahead and writing
  // behind would only compete with the other workers for the cores, at the cost of copying
  // every record once more. A node that starts while other workers have nothing to take (the
  // nodes left wait for it or for another) has their threads too.
  const int sortThreads = std::max(ctx_.threads / workers, 1);
  runNodeTasks(
      workers, order, ctx_.out,
      [&](int w, size_t i, std::ostream& log) {
        Arena::Scope scope(arenas.share(w));
        RunContext part{ctx_.cube, ctx_.spaceDir, ctx_.memBytes, log, {}};
        part.heldBytes = ctx_.heldBytes;
        part.threads = std::min(sortThreads * (1 + spareWorkers()), std::max(ctx_.threads, 1));
        part.sortByGroups = ctx_.sortByGroups;
        Computation c(*this, part, sortShare, bufferShare, ioCap);
        c.computeNode(*nodes[i], sw);
        ++part.stats.nodesOnWorkers;
        stats[static_cast<size_t>(w)] += part.stats;
      },
      waits);
  for (const ComputeStats& s : stats) ctx_.stats += s;
}

}  // namespace cube_compute

void ComputeAggs(RunContext& ctx, Lattice& lattice, int32_t topDepth, const AggSelector& selector,
                 int32_t alg, const ComputeSwitches& sw, Model* model, int32_t iterations,
                 int32_t lowDepth) {
  cube_compute::Computation c(ctx, lattice, selector, alg, model);
  topDepth = std::min(topDepth, lattice.topDepth());
  lowDepth = std::max(lowDepth, 0);
  for (int32_t d = 0; d <= lattice.topDepth(); ++d) {
    for (Node* n : lattice.list(d)) n->visitCount = 0;
  }
  lattice.data().visitCount = 0;
  std::vector<int32_t> depths;
  for (int32_t d = topDepth; d >= lowDepth; --d) depths.push_back(d);
  if (sw.ascending) std::reverse(depths.begin(), depths.end());
  for (int32_t d : depths) {
    int32_t passes = d == topDepth ? 1 : std::max(iterations, 1);
    for (int32_t pass = 0; pass < passes; ++pass) {
      ComputeSwitches s = sw;
      if (pass > 0) s.writeNodeFiles = false;
      c.computeDepth(lattice.list(d), s);
    }
  }
  // The sorts' pages go back to the system until the next stage sorts again.
  if (Arena* arena = Arena::get()) arena->trim();
}

// ---- NodeReader ----

class NodeReader::Impl {
 public:
  Impl(const Node& node) : src(node, varsift::messageStream()) {}
  cube_compute::NodeFileSource src;
};

NodeReader::NodeReader(const Node& node) : impl_(std::make_unique<Impl>(node)) {}
NodeReader::~NodeReader() = default;
const char* NodeReader::next() {
  return impl_->src.next();
}

// ---- the order of the data node ----

std::optional<Literal> dataOrder(RunContext& ctx, const AggInfo& info,
                                 const KernelOptions& options) {
  std::optional<Literal> given;
  if (options.hasOrder) {
    given = Literal::parse(options.order);
    given->check(info, "-order");
  }
  if (!ctx.cube.cellsSorted()) return given;
  // Cells sorted by the schema's dimensions are in the order of the leading cube-by dimensions
  // that are schema dimensions 0, 1, ... at their leaf level.
  std::vector<int32_t> dims, levels;
  for (int32_t i = 0; i < info.numCubeBy() && info.cubeByDim(i) == i; ++i) {
    dims.push_back(i);
    levels.push_back(info.levelCount(i) - 1);
  }
  std::optional<Literal> actual;
  if (!dims.empty()) actual = Literal(dims, levels);
  if (given && !given->empty() && !(actual && prefix(*given, *actual))) {
    ctx.out << "-order " << options.order << " ignored: the input is sorted by "
            << (actual ? actual->text(&info) : std::string("L")) << '\n';
  }
  return actual;
}
