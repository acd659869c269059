#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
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
      s.ahead = std::make_unique<ReadAhead>(*s.src, s.recLen, c_.ioCap_ / ReadAhead::kBlocks);
      s.src = s.ahead.get();
    }
    if (keep(p) && (adjustParents_ || s.sorted)) {
      s.rewrite =
          std::make_unique<NodeFileWriter>(ctx_.spaceDir, p->literal.text(), s.kP, s.parentRecLen,
                                           p->cellCount * p->recLen(), readAhead_, c_.ioCap_);
    }
  }
  main_ = c_.selector_.mainParent(n_, parents_);
  if (main_ < 0 || main_ >= static_cast<int>(streams_.size())) main_ = 0;
  s0_ = streams_[main_].get();
}

void SetComputation::openOutputs() {
  if (sw_.writeNodeFiles) {
    // N has at most as many cells as its smallest computed parent (the data's are not known).
    int64_t expect = std::numeric_limits<int64_t>::max();
    for (Node* p : parents_) {
      if (p->state == Node::kComputed) {
        expect = std::min<int64_t>(expect, p->cellCount * (kb_ + blockSize_));
      }
    }
    // With threads to spare a large file is written behind, as large parents are read ahead.
    out_ = std::make_unique<NodeFileWriter>(ctx_.spaceDir, n_.literal.text(), kN_, kb_ + blockSize_,
                                            expect, readAhead_, c_.ioCap_);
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
  // reader, rewritten file and group spill, two for the node's own files, and the blocks of the
  // parents read ahead and of the files written behind; the rest is split among the group
  // buffers, one per parent at most.
  const int64_t parents = static_cast<int64_t>(streams_.size());
  int64_t blocks = readAhead_ ? parents : 0;
  if (out_ && out_->writesBehind()) ++blocks;
  for (const auto& s : streams_) {
    if (s->rewrite && s->rewrite->writesBehind()) ++blocks;
  }
  const int64_t fixed = (3 * parents + 2 + blocks) * static_cast<int64_t>(c_.ioCap_);
  groupMem_ = static_cast<size_t>(
      std::max<int64_t>((c_.bufferMem_ - fixed) / parents, RunContext::kMinBufferBytes));
  group_ = std::make_unique<GroupBuffer>(s0_->parentRecLen, groupBytes(*s0_, medianMain_),
                                         ctx_.spaceDir, c_.ioCap_);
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
    if (out_) out_->append(record_.data(), kb_ + blockSize_);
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
      s0.rewrite->append(r + s0.parentOff, s0.parentRecLen);
    }
    r = s0.next();
    if (!r || !sameKey(r, g_.data(), kb_)) break;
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
    if (s.rewrite) s.rewrite->append(s.cur + s.parentOff, s.parentRecLen);
    s.next();
  }
  if (!s.cur || compareKeys(s.cur, g_.data(), kN_) != 0) return;
  info_.startFromCell(gb_, memberPtr_, *s.layout, s.cur + s.blockOff, true);
  if (!otherGroups_[i]) {
    otherGroups_[i] = std::make_unique<GroupBuffer>(
        s.parentRecLen, groupBytes(s, c_.selector_.medianEffect(n_, *s.node)), ctx_.spaceDir,
        c_.ioCap_);
  }
  GroupBuffer& others = *otherGroups_[i];
  others.clear();
  for (bool first = true; s.cur && sameKey(s.cur, g_.data(), kb_); s.next()) {
    if (!first) mergeCell(s, s.cur, true);
    first = false;
    if (adjustParents_ && s.keep) {
      others.add(s.cur + s.parentOff);
    } else if (s.rewrite) {
      s.rewrite->append(s.cur + s.parentOff, s.parentRecLen);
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
    for (; s->cur; s->next()) s->rewrite->append(s->cur + s->parentOff, s->parentRecLen);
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
      std::string name = s->rewrite->close();
      ctx_.stats.nodeFileBytes += s->rewrite->bytesWritten();
      ctx_.stats.writtenBehind += s->rewrite->writesBehind();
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
  std::string name = out_->close();
  ctx_.stats.nodeFileBytes += out_->bytesWritten();
  ctx_.stats.writtenBehind += out_->writesBehind();
  ctx_.stats.cellsWritten += groups_;
  ctx_.stats.nodesComputed++;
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
      s.rewrite.get());
}

void SetComputation::setMedian(ParentStream& s, GroupBuffer& buf) {
  const size_t at = 4 * static_cast<size_t>(s.kP) + s.layout->funcInfo(0).offset;
  size_t present = 0;
  bool counting = true;
  std::optional<float> m = groupMedian(
      [&](const std::function<void(float)>& f) {
        buf.forEach([&](char* c) {
          float v;
          std::memcpy(&v, c + at, 4);
          if (counting && v == v) ++present;
          f(v);
        });
        counting = false;
      },
      buf.capacity(), medianValues_);
  if (!m) return;
  float effect = *m;
  if (present < kMinMedianGroup) {
    // Too few cells to set an effect of their own: the group's median weighs as many cells as
    // it has, the median of the whole parent the cells it lacks.
    if (!s.nodeMedianKnown) {
      s.nodeMedian = nodeMedian(s, buf.capacity());
      s.nodeMedianKnown = true;
    }
    if (s.nodeMedian) {
      const double n = static_cast<double>(present);
      const double k = static_cast<double>(kMinMedianGroup);
      effect = static_cast<float>((n * *m + (k - n) * *s.nodeMedian) / k);
    }
  }
  std::memcpy(gb_ + info_.funcInfo(0).offset, &effect, 4);
}

std::optional<float> SetComputation::nodeMedian(const ParentStream& s, size_t maxHeld) {
  // The parent's file still holds its cells as they were before this computation: its
  // rewritten cells go to a new file, which replaces it when the computation ends.
  const Node& p = *s.node;
  const size_t at = 4 * static_cast<size_t>(s.kP) + s.layout->funcInfo(0).offset;
  return groupMedian(
      [&](const std::function<void(float)>& f) {
        NodeFileSource cells(p, ctx_.out, c_.ioCap_);
        for (const char* r; (r = cells.next());) {
          float v;
          std::memcpy(&v, r + at, 4);
          f(v);
        }
      },
      maxHeld, medianValues_);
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
}  // namespace cube_compute
