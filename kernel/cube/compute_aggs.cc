#include "cube/compute_aggs.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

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
namespace {

// The input values of one "med" function projected onto a node: records of the node key
// followed by the function's value for the input cell, in key-then-value order, and the
// medians read from them group by group.
struct MedianStream {
  // Picks the node key and word 0 of the function's state from projected records.
  class Pick : public RecordSource {
   public:
    Pick(RecordSource& src, size_t keyBytes, size_t valueOff)
        : src_(src), keyBytes_(keyBytes), valueOff_(valueOff), rec_(keyBytes + 4) {}
    const char* next() override {
      const char* r = src_.next();
      if (!r) return nullptr;
      std::memcpy(rec_.data(), r, keyBytes_);
      std::memcpy(rec_.data() + keyBytes_, r + valueOff_, 4);
      return rec_.data();
    }

   private:
    RecordSource& src_;
    size_t keyBytes_, valueOff_;
    std::vector<char> rec_;
  };

  int func = 0;
  std::unique_ptr<DataCellSource> cells;
  std::unique_ptr<ProjectSource> project;
  std::unique_ptr<Pick> pick;
  std::unique_ptr<KeyValueComparator> cmp;
  std::unique_ptr<SortIterator> sort;
  std::unique_ptr<GroupMedians> medians;
};

class SetComputation;

// Parents of this many cells and more are read ahead when the run has threads to spare.
constexpr int64_t kReadAheadCells = 1 << 14;

// The computation of a lattice's nodes: chooses every node's parent sets and opens parents
// as streams in the node's key order.
class Computation {
 public:
  Computation(RunContext& ctx, Lattice& lattice, const AggSelector& selector, int32_t alg,
              Model* model)
      : ctx_(ctx),
        lattice_(lattice),
        selector_(selector),
        alg_(alg),
        model_(model),
        sortMem_(ctx.sortBytes()),
        bufferMem_(ctx.bufferBytes()) {
    // Every sort of the computation works in the arena: sized for all sorts open at one time,
    // so that no sort needs a block of its own beside it.
    Arena::reserve(static_cast<size_t>(sortMem_));
  }

  void computeNode(Node& n, const ComputeSwitches& sw);
  // Computes the nodes of one depth: side by side when they are independent and the run has
  // threads to spare, else one after another.
  void computeDepth(const std::vector<Node*>& nodes, const ComputeSwitches& sw);

 private:
  friend class SetComputation;

  // One worker's computation: its share of the memory and the shared climber.
  Computation(const Computation& whole, RunContext& ctx, int64_t sortMem, int64_t bufferMem)
      : ctx_(ctx),
        lattice_(whole.lattice_),
        selector_(whole.selector_),
        alg_(whole.alg_),
        model_(whole.model_),
        sortMem_(sortMem),
        bufferMem_(bufferMem),
        sharedClimber_(whole.climber_.get()) {}

  // Whether the nodes only read their parents and write their own files: no fit, no model, no
  // node read back. Such nodes of one depth may be computed in any order.
  bool independent(const std::vector<Node*>& nodes, const ComputeSwitches& sw) const;

  // How a parent's cells reach a node in the node's key order.
  struct ReadOrder {
    bool sort = false;        // through a sort
    int32_t sortedWords = 0;  // leading key words they are in order on already (sorted by group)
    bool nodeOrder = false;   // equal keys come in the order of the sort (else the parent's)
  };
  ReadOrder readOrder(Node& p, Node& n, bool keepParent, const AggInfo& info);

  std::unique_ptr<ParentStream> open(Node& p, Node& n, int64_t mem, bool keepParent,
                                     const AggInfo& info);
  std::unique_ptr<MedianStream> openMedian(Node& n, const AggInfo& info, int func, int64_t mem,
                                           size_t groupMem);
  Climber& climber(const AggInfo& info) {
    if (sharedClimber_) return *sharedClimber_;
    if (!climber_) climber_ = std::make_unique<Climber>(ctx_.cube, info);
    return *climber_;
  }
  bool singleAlg() const { return alg_ == ALG_SINGLE || alg_ == ALG_TIME_SINGLE; }

  RunContext& ctx_;
  Lattice& lattice_;
  const AggSelector& selector_;
  int32_t alg_;
  Model* model_;
  int64_t sortMem_;
  int64_t bufferMem_;
  std::unique_ptr<Climber> climber_;
  Climber* sharedClimber_ = nullptr;  // a worker's: the whole computation's, built in full
};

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
    s->base = std::make_unique<NodeFileSource>(p, ctx_.out);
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

// One computation of a node from one set of its parents. The parents' cells are read in the
// node's key order; every group of equal keys becomes one cell of the node (aggregated, and
// with the fit its effect is taken out of the parents' cells), and the parents' files are
// rewritten as they are read where they change or were sorted. The steps, in order: open the
// parents, open the node's outputs, compute the groups, copy what remains of further parents,
// then close the parents and the node.
class SetComputation {
 public:
  SetComputation(Computation& c, Node& n, const std::vector<Node*>& parents, const AggInfo& info,
                 const ComputeSwitches& sw, bool adjust);

  // Runs every step; true when a parent's model ends the node's sets.
  bool run(bool lastSet);

 private:
  void openParents();
  void openOutputs();
  void computeGroups();
  // Steps of one group, whose key is in g_.
  void readOwnCell();
  const char* aggregateMainGroup(const char* r);
  void fitMainGroup();
  void seedCell();
  void foldFurtherParent(size_t i);
  void setMedians();
  void copyRestOfParents();
  bool closeParents(bool lastSet);
  void closeNode();

  void setMembers();
  // Folds a further cell into the group's block.
  void mergeCell(const ParentStream& s, const char* rec, bool onlyEx);
  // Takes the group's effect out of every buffered cell of a parent's group, writes the cells
  // back and hands them to the parent's model.
  void adjustGroup(ParentStream& s, GroupBuffer& buf);
  // The median of word 0 of function 0 over a buffered group becomes the group's effect. At
  // most as many values are held as the group buffer holds cells (their share of the step's
  // memory was set aside for them); a larger group is read in passes.
  void setMedian(ParentStream& s, GroupBuffer& buf);
  // A group buffer's memory: a group whose effect is its median leaves room beside its cells
  // for their values.
  size_t groupBytes(const ParentStream& s, bool median) const;
  void initSelf();
  bool isMain(size_t i) const { return static_cast<int>(i) == main_; }

  Computation& c_;
  RunContext& ctx_;
  Node& n_;
  const std::vector<Node*>& parents_;
  const AggInfo& info_;
  const ComputeSwitches& sw_;
  const bool adjust_;
  const int kN_;
  const size_t kb_;
  const size_t blockSize_;
  const bool fit_;
  const bool adjustParents_;  // with the fit, the parents' cells receive the node's effect
  int64_t sortMem_ = 0;       // of each parent that needs a sort

  std::vector<std::unique_ptr<ParentStream>> streams_;
  int main_ = 0;
  ParentStream* s0_ = nullptr;  // the main parent, whose cells drive the merge
  std::unique_ptr<NodeFileWriter> out_;
  std::unique_ptr<ParentStream> self_;  // the node's own cells, read back

  std::vector<char> g_;       // the group: key words, then its block
  std::vector<char> record_;  // the node's cell as written
  std::vector<char> tmp_;
  std::vector<int32_t> members_;
  char* gb_ = nullptr;
  const int32_t* memberPtr_ = nullptr;
  std::vector<float> medianValues_;

  bool readAhead_ = false;   // the parents are read ahead on threads of their own
  bool bufferMain_ = false;  // the main parent's group is kept until the group is finished
  bool medianMain_ = false;
  size_t groupMem_ = 0;
  std::unique_ptr<GroupBuffer> group_;
  std::vector<std::unique_ptr<GroupBuffer>> otherGroups_;
  std::vector<int> medianFuncs_;                        // the "med" functions of an aggregate run
  std::vector<std::unique_ptr<MedianStream>> medians_;  // one sort of its own each
  int64_t groups_ = 0;
};

SetComputation::SetComputation(Computation& c, Node& n, const std::vector<Node*>& parents,
                               const AggInfo& info, const ComputeSwitches& sw, bool adjust)
    : c_(c),
      ctx_(c.ctx_),
      n_(n),
      parents_(parents),
      info_(info),
      sw_(sw),
      adjust_(adjust),
      kN_(n.literal.length()),
      kb_(4 * static_cast<size_t>(kN_)),
      blockSize_(info.blockSize()),
      fit_(sw.fitModel),
      adjustParents_(sw.fitModel && adjust) {}

bool SetComputation::run(bool lastSet) {
  openParents();
  openOutputs();
  computeGroups();
  copyRestOfParents();
  const bool stop = closeParents(lastSet);
  closeNode();
  return stop;
}

void SetComputation::openParents() {
  // The "med" functions of an aggregate run, each with a sort of its own.
  if (sw_.aggregate && !fit_) {
    for (int f = 0; f < info_.numFuncs(); ++f) {
      if (info_.func(f).isMedian()) medianFuncs_.push_back(f);
    }
  }
  // With threads to spare every large parent is read ahead on a thread of its own, which then
  // shares the climber.
  readAhead_ = ctx_.threads > 1;
  if (readAhead_) c_.climber(info_).buildAll();
  int needSort = static_cast<int>(medianFuncs_.size());
  auto keep = [&](const Node* p) {
    return p != &n_ && (adjustParents_ || sw_.rereadOwnFile) && p->state == Node::kComputed;
  };
  for (Node* p : parents_) {
    p->visitCount++;
    if (p->modelNode && adjust_) p->modelNode->addSkip(-1);
    if (c_.readOrder(*p, n_, keep(p), info_).sort) ++needSort;
  }
  sortMem_ = needSort > 0 ? c_.sortMem_ / needSort : c_.sortMem_;
  for (Node* p : parents_) {
    streams_.push_back(c_.open(*p, n_, sortMem_, keep(p), info_));
    ++ctx_.stats.parentsRead;
    ParentStream& s = *streams_.back();
    // A small parent is read in less time than a thread takes to start.
    if (readAhead_ && (p->isData() || p->cellCount >= kReadAheadCells)) {
      s.ahead = std::make_unique<ReadAhead>(*s.src, s.recLen);
      s.src = s.ahead.get();
    }
    if (keep(p) && (adjustParents_ || s.sorted)) {
      s.rewrite = std::make_unique<NodeFileWriter>(ctx_.spaceDir, p->literal.text(), s.kP,
                                                   s.parentRecLen, p->cellCount * p->recLen());
    }
  }
  main_ = c_.selector_.mainParent(n_, parents_);
  if (main_ < 0 || main_ >= static_cast<int>(streams_.size())) main_ = 0;
  s0_ = streams_[main_].get();
}

void SetComputation::openOutputs() {
  if (sw_.writeNodeFiles) {
    // N has at most as many cells as its smallest computed parent.
    int64_t expect = kIoBuffer;
    for (Node* p : parents_) {
      if (p->state == Node::kComputed) {
        expect = std::min<int64_t>(expect, p->cellCount * (kb_ + blockSize_));
      }
    }
    out_ = std::make_unique<NodeFileWriter>(ctx_.spaceDir, n_.literal.text(), kN_, kb_ + blockSize_,
                                            expect);
    if (n_.modelNode) n_.modelNode->start(n_);
  }
  if ((sw_.rereadOwnFile || sw_.writeNodeFiles) && n_.state == Node::kComputed &&
      std::find(parents_.begin(), parents_.end(), &n_) == parents_.end()) {
    self_ = c_.open(n_, n_, sortMem_, false, info_);
    if (!self_->next()) KAVFException::raise(msg::kInternal, "ComputeAggs: selfStr equal NULL");
  }
  if (sw_.finishNodes && n_.modelNode) n_.modelNode->finishNode(n_, const_cast<AggInfo&>(info_));
  if (adjustParents_ && c_.model_) {
    for (Node* p : parents_) {
      if (p->modelNode) p->modelNode->start(*p);
    }
  }
}

void SetComputation::computeGroups() {
  ctx_.out << "Literal " << n_.literal.text() << ": ";
  // A parent without cells (only an empty input has one) leaves the node without cells.
  const char* r = s0_->next();
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (!isMain(i)) streams_[i]->next();
  }

  g_.assign(kb_ + blockSize_, 0);
  record_.assign(kb_ + blockSize_, 0);
  tmp_.assign(blockSize_, 0);
  members_.assign(info_.numCubeBy(), 0);
  gb_ = g_.data() + kb_;
  memberPtr_ = info_.readsMembers() ? members_.data() : nullptr;

  // With fitModel the cells of a computed parent's group are kept until G is finished.
  bufferMain_ = adjustParents_ && s0_->keep;
  medianMain_ = bufferMain_ && c_.selector_.medianEffect(n_, *s0_->node);
  // The step's buffers share the buffer part of the budget: a file buffer for every parent's
  // reader, rewritten file and group spill, two for the node's own files and the blocks of the
  // parents read ahead; the rest is split among the group buffers, one per parent at most.
  const int64_t parents = static_cast<int64_t>(streams_.size());
  const int64_t fixed =
      (3 * parents + 2 + (readAhead_ ? parents : 0)) * static_cast<int64_t>(kIoBuffer);
  groupMem_ = static_cast<size_t>(
      std::max<int64_t>((c_.bufferMem_ - fixed) / parents, RunContext::kMinBufferBytes));
  group_ = std::make_unique<GroupBuffer>(s0_->parentRecLen, groupBytes(*s0_, medianMain_),
                                         ctx_.spaceDir);
  for (int f : medianFuncs_) medians_.push_back(c_.openMedian(n_, info_, f, sortMem_, groupMem_));
  otherGroups_.resize(streams_.size());
  while (r) {
    std::memcpy(g_.data(), r, kb_);
    setMembers();
    readOwnCell();
    r = aggregateMainGroup(r);
    setMedians();
    if (fit_) fitMainGroup();
    if (sw_.writeNodeFiles) seedCell();
    // Further parents: their exception functions, and their own adjustment.
    for (size_t i = 0; i < streams_.size(); ++i) {
      if (!isMain(i)) foldFurtherParent(i);
    }
    if (out_) out_->writer.append(record_.data(), kb_ + blockSize_);
    ++groups_;
  }
}

// The node's own cell of the group's key (when it is read back) starts the group's block.
void SetComputation::readOwnCell() {
  if (!self_) return;
  const char* c = self_->cur;
  while (c && compareKeys(c, g_.data(), kN_) < 0) c = self_->next();
  if (c && compareKeys(c, g_.data(), kN_) == 0) {
    std::memcpy(gb_, c + self_->blockOff, std::min<size_t>(blockSize_, self_->layout->blockSize()));
  } else {
    std::memset(gb_, 0, blockSize_);
  }
}

// Reads the main parent's cells of the group from `r` on; returns the first cell of the next
// group (nullptr at the end).
const char* SetComputation::aggregateMainGroup(const char* r) {
  ParentStream& s0 = *s0_;
  if (bufferMain_) group_->clear();
  if (sw_.aggregate) info_.startFromCell(gb_, memberPtr_, *s0.layout, r + s0.blockOff);
  for (;;) {
    if (bufferMain_) {
      group_->add(r + s0.parentOff);
    } else if (s0.rewrite) {
      s0.rewrite->writer.append(r + s0.parentOff, s0.parentRecLen);
    }
    r = s0.next();
    if (!r || std::memcmp(r, g_.data(), kb_) != 0) break;
    if (sw_.aggregate) mergeCell(s0, r, false);
  }
  if (sw_.aggregate) info_.finish(gb_);
  return r;
}

void SetComputation::fitMainGroup() {
  if (bufferMain_) {
    if (medianMain_) setMedian(*s0_, *group_);
    adjustGroup(*s0_, *group_);
  }
  initSelf();
}

// The node's cell as it is written: with the fit, function 0 starts again from the log of the
// cell's measure (function 1); the node's model sees the cell.
void SetComputation::seedCell() {
  if (fit_ && info_.numFuncs() > 1) {
    float v = info_.getVal(gb_, 1, 0);
    const AggFuncInfo& f1 = info_.funcInfo(1);
    if (c_.singleAlg() && !s0_->node->isData() && f1.numInputs > 0 && f1.logFlags[0]) {
      v = AggInfo::symExp(v);
    }
    const AggFuncInfo& f0 = info_.funcInfo(0);
    float in[1] = {f0.numInputs > 0 && f0.logFlags[0] ? AggInfo::symLog(v) : v};
    f0.func->initLog(gb_ + f0.offset, in);
  }
  std::memcpy(record_.data(), g_.data(), kb_ + blockSize_);
  if (n_.modelNode) n_.modelNode->process(n_, g_.data());
}

void SetComputation::foldFurtherParent(size_t i) {
  ParentStream& s = *streams_[i];
  while (s.cur && compareKeys(s.cur, g_.data(), kN_) < 0) {
    if (s.rewrite) s.rewrite->writer.append(s.cur + s.parentOff, s.parentRecLen);
    s.next();
  }
  if (!s.cur || compareKeys(s.cur, g_.data(), kN_) != 0) return;
  info_.startFromCell(gb_, memberPtr_, *s.layout, s.cur + s.blockOff, true);
  if (!otherGroups_[i]) {
    otherGroups_[i] = std::make_unique<GroupBuffer>(
        s.parentRecLen, groupBytes(s, c_.selector_.medianEffect(n_, *s.node)), ctx_.spaceDir);
  }
  GroupBuffer& others = *otherGroups_[i];
  others.clear();
  for (bool first = true; s.cur && std::memcmp(s.cur, g_.data(), kb_) == 0; s.next()) {
    if (!first) mergeCell(s, s.cur, true);
    first = false;
    if (adjustParents_ && s.keep) {
      others.add(s.cur + s.parentOff);
    } else if (s.rewrite) {
      s.rewrite->writer.append(s.cur + s.parentOff, s.parentRecLen);
    }
  }
  info_.finish(gb_, true);
  if (adjustParents_ && s.keep) {
    if (c_.selector_.medianEffect(n_, *s.node)) setMedian(s, others);
    adjustGroup(s, others);
    initSelf();
  }
  if (sw_.writeNodeFiles) {
    for (int f = 0; f < info_.numFuncs(); ++f) {
      const AggFuncInfo& fi = info_.funcInfo(f);
      if (fi.func->isSummary()) {
        std::memcpy(record_.data() + kb_ + fi.offset, gb_ + fi.offset, fi.func->stateSize());
      }
    }
  }
}

// Word 0 of each "med" state becomes the median of the group's input values, word 1 their
// count.
void SetComputation::setMedians() {
  for (auto& m : medians_) {
    float v;
    int64_t count;
    if (!m->medians->median(g_.data(), &v, &count)) continue;
    char* state = gb_ + info_.funcInfo(m->func).offset;
    const float c = static_cast<float>(count);
    std::memcpy(state, &v, 4);
    std::memcpy(state + 4, &c, 4);
  }
}

// Cells of further parents beyond the main parent's last key.
void SetComputation::copyRestOfParents() {
  for (auto& s : streams_) {
    if (!s->rewrite || s.get() == s0_) continue;
    for (; s->cur; s->next()) s->rewrite->writer.append(s->cur + s->parentOff, s->parentRecLen);
  }
}

bool SetComputation::closeParents(bool lastSet) {
  for (auto& m : medians_) {
    ctx_.stats.recordsSorted += m->sort->stats().recordsIn;
    ctx_.stats.sortRunBytes += m->sort->stats().runBytes;
  }
  medians_.clear();
  for (auto& s : streams_) {
    s->ahead.reset();  // its thread may still be reading a parent not read to the end
    if (s->sort) {
      ctx_.stats.recordsSorted += s->sort->stats().recordsIn;
      ctx_.stats.sortRunBytes += s->sort->stats().runBytes;
    }
    Node* p = s->node;
    if (s->rewrite) {
      ctx_.stats.nodeFileBytes += s->rewrite->writer.bytesWritten();
      std::string name = s->rewrite->close();
      p->setFile(name, p->layout);
    }
    if (s->keep && s->nodeOrder) {
      // Rewritten (or found) in the node's order: by node key, then by the parent's key.
      p->sortLiteral = n_.literal;
      p->keyOrdered =
          sortedPrefix(p->literal, n_.literal, [&](int32_t d, int32_t from, int32_t to) {
            return c_.climber(info_).keepsOrder(d, from, to);
          }) == kN_;
    }
    s->sort.reset();
    s->project.reset();
    s->base.reset();
  }
  bool stop = false;
  if (adjustParents_ && c_.model_) {
    for (Node* p : parents_) {
      if (p->modelNode && p->modelNode->stop(*p, n_, lastSet)) stop = true;
    }
  }
  return stop;
}

void SetComputation::closeNode() {
  if (!out_) return;
  ctx_.stats.nodeFileBytes += out_->writer.bytesWritten();
  ctx_.stats.cellsWritten += groups_;
  ctx_.stats.nodesComputed++;
  std::string name = out_->close();
  n_.setFile(name, &info_);
  n_.state = Node::kComputed;
  n_.cellCount = groups_;
  n_.sortLiteral = n_.literal;
  n_.keyOrdered = true;
  ctx_.out << "Literal " << n_.literal.text() << " NumStrings: " << groups_ << '\n';
}

void SetComputation::setMembers() {
  if (!memberPtr_) return;
  std::fill(members_.begin(), members_.end(), 0);
  for (int j = 0; j < kN_; ++j) members_[n_.literal.dim(j)] = word(g_.data(), j);
}

void SetComputation::mergeCell(const ParentStream& s, const char* rec, bool onlyEx) {
  const char* pb = rec + s.blockOff;
  if (sameLayout(*s.layout, info_)) {
    info_.merge(gb_, pb, onlyEx);
  } else {
    info_.startFromCell(tmp_.data(), memberPtr_, *s.layout, pb, onlyEx);
    info_.finish(tmp_.data(), onlyEx);
    info_.merge(gb_, tmp_.data(), onlyEx);
  }
}

void SetComputation::adjustGroup(ParentStream& s, GroupBuffer& buf) {
  NodeModel* model = s.node->modelNode.get();
  const size_t blockOff = 4 * static_cast<size_t>(s.kP);
  buf.forEachThenWrite(
      [&](char* c) {
        s.layout->remove(c + blockOff, gb_);
        if (model) model->process(*s.node, c);
      },
      s.rewrite ? &s.rewrite->writer : nullptr);
}

void SetComputation::setMedian(ParentStream& s, GroupBuffer& buf) {
  const size_t at = 4 * static_cast<size_t>(s.kP) + s.layout->funcInfo(0).offset;
  std::optional<float> m = groupMedian(
      [&](const std::function<void(float)>& f) {
        buf.forEach([&](char* c) {
          float v;
          std::memcpy(&v, c + at, 4);
          f(v);
        });
      },
      buf.capacity(), medianValues_);
  if (m) std::memcpy(gb_ + info_.funcInfo(0).offset, &*m, 4);
}

size_t SetComputation::groupBytes(const ParentStream& s, bool median) const {
  return median ? groupMem_ / (s.parentRecLen + 4) * s.parentRecLen : groupMem_;
}

void SetComputation::initSelf() {
  int sf = info_.selfFunc();
  if (sf < 0 || sf >= info_.numFuncs()) return;
  float in[1] = {info_.getVal(gb_, sf, 0)};
  info_.func(sf).initSelf(gb_ + info_.funcInfo(sf).offset, in);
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
  for (const Node* n : nodes) {
    if (n->state == Node::kComputed || n->modelNode) return false;
    for (const Node* p : n->finer) {
      if (p->modelNode || p->isData()) return false;
    }
  }
  return true;
}

void Computation::computeDepth(const std::vector<Node*>& nodes, const ComputeSwitches& sw) {
  // As many workers as there are threads and nodes, and as the budget has minimum shares for.
  const int64_t shares =
      std::min(sortMem_ / RunContext::kMinSortBytes, bufferMem_ / RunContext::kMinBufferBytes);
  const int workers = static_cast<int>(
      std::min<int64_t>({std::max(ctx_.threads, 1), static_cast<int64_t>(nodes.size()), shares}));
  if (workers <= 1 || !independent(nodes, sw)) {
    for (Node* n : nodes) computeNode(*n, sw);
    return;
  }
  // The climber's tables are built before the workers share it.
  climber(selector_.forNode(*nodes.front())).buildAll();
  // The budget is split evenly: each worker's sorts take a piece of the process arena as an
  // arena of their own, and its buffers a share of the buffer memory.
  const int64_t sortShare = sortMem_ / workers;
  const int64_t bufferShare = bufferMem_ / workers;
  Arena& whole = Arena::reserve(static_cast<size_t>(sortMem_));
  std::vector<std::unique_ptr<Arena>> arenas;
  for (int w = 0; w < workers; ++w) {
    char* piece = whole.allocate(static_cast<size_t>(sortShare));
    arenas.push_back(std::make_unique<Arena>(piece, piece ? static_cast<size_t>(sortShare) : 0));
  }
  struct Pieces {
    Arena& whole;
    std::vector<std::unique_ptr<Arena>>& arenas;
    ~Pieces() {
      for (auto& a : arenas) {
        if (a->size() > 0) whole.release(a->base());
      }
    }
  } pieces{whole, arenas};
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
  const int sortThreads = std::max(ctx_.threads / workers, 1);
  runNodeTasks(workers, order, ctx_.out, [&](int w, size_t i, std::ostream& log) {
    Arena::Scope scope(arenas[static_cast<size_t>(w)].get());
    RunContext part{ctx_.cube, ctx_.spaceDir, ctx_.memBytes, log, {}};
    part.heldBytes = ctx_.heldBytes;
    part.threads = sortThreads;
    part.sortByGroups = ctx_.sortByGroups;
    Computation c(*this, part, sortShare, bufferShare);
    c.computeNode(*nodes[i], sw);
    stats[static_cast<size_t>(w)] += part.stats;
  });
  for (const ComputeStats& s : stats) ctx_.stats += s;
}

}  // namespace
}  // namespace cube_compute

const AggInfo& AggSelector::forNode(const Node& node) const {
  const AggInfo* info = node.isData() ? firstLevelAggInfo() : currentAggInfo();
  if (!info) KAVFException::raise(msg::kInternal, "ComputeAggs: no aggregation info");
  return *info;
}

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

// ---- the budget ----

int64_t RunContext::availableBytes() const {
  return std::max<int64_t>(memBytes - heldBytes, 0);
}

int64_t RunContext::sortBytes() const {
  return std::max<int64_t>(availableBytes() * 2 / 3, kMinSortBytes);
}

int64_t RunContext::bufferBytes() const {
  const int64_t a = availableBytes();
  return std::max<int64_t>(a - a * 2 / 3, kMinBufferBytes);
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
