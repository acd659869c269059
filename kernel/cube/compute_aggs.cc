#include "cube/compute_aggs.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "cube/group_median.h"
#include "kavf_exception.h"
#include "kavf_file.h"
#include "kernel_options.h"
#include "message_stream.h"
#include "storage/arena.h"
#include "storage/comparator.h"
#include "storage/group_median.h"
#include "storage/record_file.h"
#include "storage/sorter.h"

namespace {

constexpr size_t kIoBuffer = 1 << 20;

// An I/O buffer for about `bytes` of data: small nodes get small buffers, so that the many
// small nodes of a lattice do not each touch a whole megabyte of fresh memory.
size_t ioBuffer(int64_t bytes) {
  return static_cast<size_t>(std::clamp<int64_t>(bytes, 4096, kIoBuffer));
}

inline int32_t word(const char* p, int i) {
  int32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}

int compareKeys(const char* a, const char* b, int k) {
  for (int i = 0; i < k; ++i) {
    int32_t x = word(a, i), y = word(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Two layouts whose blocks can be merged state by state.
bool sameLayout(const AggInfo& a, const AggInfo& b) {
  if (&a == &b) return true;
  if (a.numFuncs() != b.numFuncs()) return false;
  for (int i = 0; i < a.numFuncs(); ++i) {
    if (a.funcInfo(i).func != b.funcInfo(i).func) return false;
  }
  return true;
}

// Ancestors of members, climbing first parents, as tables per cube-by dimension and number of
// levels (built on first use, when the data have been read).
class Climber {
 public:
  Climber(CubeSource& cube, const AggInfo& info) : cube_(cube), info_(info) {
    tables_.resize(info.numCubeBy());
  }

  uint32_t up(int i, uint32_t m, int k) {
    if (k <= 0) return m;
    const std::vector<uint32_t>& t = table(i, k);
    if (m < t.size()) return t[m];
    int d = info_.cubeByDim(i);
    for (int j = 0; j < k; ++j) {
      uint32_t p = cube_.parent(d, m);
      if (p == 0) break;
      m = p;
    }
    return m;
  }

 private:
  const std::vector<uint32_t>& table(int i, int k) {
    auto& per = tables_[i];
    if (static_cast<int>(per.size()) > k && !per[k].empty()) return per[k];
    if (static_cast<int>(per.size()) <= k) per.resize(k + 1);
    int d = info_.cubeByDim(i);
    uint32_t n = cube_.numMembers(d) + 1;
    if (per.size() < 2 || per[1].empty()) {
      if (per.size() < 2) per.resize(2);
      per[1].resize(n);
      for (uint32_t m = 0; m < n; ++m) {
        uint32_t p = m == 0 ? 0 : cube_.parent(d, m);
        per[1][m] = p == 0 ? m : p;
      }
    }
    for (int j = 2; j <= k; ++j) {
      if (!per[j].empty()) continue;
      per[j].resize(n);
      for (uint32_t m = 0; m < n; ++m) per[j][m] = per[1][per[j - 1][m]];
    }
    return per[k];
  }

  CubeSource& cube_;
  const AggInfo& info_;
  std::vector<std::vector<std::vector<uint32_t>>> tables_;
};

// The cells of a node file.
class NodeFileSource : public RecordSource {
 public:
  NodeFileSource(const Node& node, std::ostream& out) : keyBytes_(4 * node.literal.length()) {
    if (!fh_.open(node.fileName, KAVF_IN | KAVF_BINARY)) {
      out << "OutputIterNode:: open failed : " << node.fileName << '\n';
      KAVFException::raise(8200, "OutputIterNode:: open failed : ");
    }
    reader_ = std::make_unique<RecordReader>(fh_.fd(), node.recLen(),
                                             ioBuffer(node.cellCount * node.recLen()),
                                             "OutputIterNode::read failed", node.fileName);
  }
  const char* next() override {
    const char* r = reader_->next();
    if (!r && reader_->partial() > 0) {
      if (reader_->partial() < keyBytes_) {
        KAVFException::raise(8200, "OutputIterNode:: gcount < LINT");
      }
      KAVFException::raise(8200, "AggFunc::read: Binary Aggregation file to small");
    }
    return r;
  }

 private:
  size_t keyBytes_;
  FileHandle fh_;
  std::unique_ptr<RecordReader> reader_;
};

// The input cells, each started as a cell of the data node: the cube-by members, then the
// values block of the first-level info.
class DataCellSource : public RecordSource {
 public:
  DataCellSource(CubeSource& cube, const AggInfo& info)
      : cells_(cube.openCells()),
        info_(info),
        n_(cube.numDimensions()),
        u_(info.numCubeBy()),
        members_(u_),
        rec_(4 * static_cast<size_t>(u_) + info.blockSize()) {}
  const char* next() override {
    const char* r = cells_->next();
    if (!r) return nullptr;
    for (int i = 0; i < u_; ++i) members_[i] = word(r, info_.cubeByDim(i));
    std::memcpy(rec_.data(), members_.data(), 4 * static_cast<size_t>(u_));
    float v;
    std::memcpy(&v, r + 4 * static_cast<size_t>(n_), 4);
    info_.startFromData(rec_.data() + 4 * static_cast<size_t>(u_), members_.data(), v);
    return rec_.data();
  }

 private:
  std::unique_ptr<RecordSource> cells_;
  const AggInfo& info_;
  int n_, u_;
  std::vector<int32_t> members_;
  std::vector<char> rec_;
};

// Maps every parent record to [node key][payload]: the payload is the parent's values block,
// or (keepParent) the whole parent record.
class ProjectSource : public RecordSource {
 public:
  ProjectSource(RecordSource& base, Projection pr, size_t parentKeyBytes, size_t parentRecLen,
                bool keepParent, Climber& climber)
      : base_(base),
        pr_(std::move(pr)),
        parentKeyBytes_(parentKeyBytes),
        parentRecLen_(parentRecLen),
        keepParent_(keepParent),
        climber_(climber),
        k_(static_cast<int>(pr_.pos.size())),
        rec_(4 * pr_.pos.size() + (keepParent ? parentRecLen : parentRecLen - parentKeyBytes)) {}
  const char* next() override {
    const char* r = base_.next();
    if (!r) return nullptr;
    char* o = rec_.data();
    for (int j = 0; j < k_; ++j) {
      uint32_t m = static_cast<uint32_t>(word(r, pr_.pos[j]));
      if (pr_.climb[j] > 0) m = climber_.up(pr_.dims[j], m, pr_.climb[j]);
      std::memcpy(o + 4 * j, &m, 4);
    }
    o += 4 * k_;
    if (keepParent_) {
      std::memcpy(o, r, parentRecLen_);
    } else {
      std::memcpy(o, r + parentKeyBytes_, parentRecLen_ - parentKeyBytes_);
    }
    return rec_.data();
  }

 private:
  RecordSource& base_;
  Projection pr_;
  size_t parentKeyBytes_, parentRecLen_;
  bool keepParent_;
  Climber& climber_;
  int k_;
  std::vector<char> rec_;
};

// Orders projected records by the node key, then by the rest of their bytes: a total order, so
// that the cells of one group reach the merge in the same order however the sort splits its
// input into runs (float sums then do not change with the budget or the thread count).
class KeyComparator : public TypedComparator<KeyComparator> {
 public:
  KeyComparator(int k, size_t recLen) : k_(k), words_(static_cast<int>(recLen / 4)) {}
  int compareRecords(const char* a, const char* b) const {
    int c = compareKeys(a, b, k_);
    if (c != 0) return c;
    // The rest (whole words: values blocks and parent records) as unsigned words.
    for (int i = k_; i < words_; ++i) {
      uint32_t x = static_cast<uint32_t>(word(a, i)), y = static_cast<uint32_t>(word(b, i));
      if (x != y) return x < y ? -1 : 1;
    }
    return 0;
  }
  int radixKeyWords() const { return k_; }

 private:
  int k_;
  int words_;
};

// A new node file and its writer.
struct NodeFileWriter {
  NodeFileWriter(const std::string& dir, const std::string& prefix, int64_t expectBytes)
      : file(std::make_unique<TempFile>(dir, prefix, "OutputNode::")),
        writer(file->fd(), ioBuffer(expectBytes), "OutputNode:: Write failed : " + file->name()) {}
  // Flushes and hands the file over; returns its name.
  std::string close() {
    writer.flush();
    return file->keep();
  }
  std::unique_ptr<TempFile> file;
  RecordWriter writer;
};

// One parent's cells in the order of the node's key, as projected records.
struct ParentStream {
  Node* node = nullptr;
  const AggInfo* layout = nullptr;  // layout of the parent's blocks
  int kP = 0;
  size_t keyBytes = 0;   // node key
  size_t blockOff = 0;   // parent block within a projected record
  size_t parentOff = 0;  // parent record within a projected record (keepParent)
  size_t parentRecLen = 0;
  bool sorted = false;
  bool keep = false;  // projected records carry the whole parent record
  std::unique_ptr<RecordSource> base;
  std::unique_ptr<ProjectSource> project;
  std::unique_ptr<KeyComparator> cmp;
  std::unique_ptr<SortIterator> sort;
  RecordSource* src = nullptr;
  const char* cur = nullptr;
  std::unique_ptr<NodeFileWriter> rewrite;  // the parent's cells as they are read back

  const char* next() { return cur = src->next(); }
};

// Cells of one group, kept in their read order; spills to a file beyond `capBytes`. The memory
// is one block of at most `capBytes`, taken on first use and committed page by page as cells
// arrive, so a large group never holds more than the cap (no growth by copying).
class GroupBuffer {
 public:
  GroupBuffer(size_t recLen, size_t capBytes, std::string dir)
      : recLen_(recLen), cap_(std::max<size_t>(capBytes / recLen, 1)), dir_(std::move(dir)) {}
  // Cells held in memory; further cells go to a file.
  size_t capacity() const { return cap_; }
  void clear() {
    used_ = 0;
    count_ = 0;
    spilled_ = 0;
    spill_.reset();
    spillWriter_.reset();
  }
  void add(const char* r) {
    if (count_ < cap_) {
      if (!mem_.data()) mem_ = MemoryBlock(cap_ * recLen_);
      std::memcpy(mem_.data() + used_, r, recLen_);
      used_ += recLen_;
    } else {
      if (!spill_) {
        spill_ = std::make_unique<TempFile>(dir_, "grp", "ComputeAggs::");
        spillWriter_ = std::make_unique<RecordWriter>(
            spill_->fd(), kIoBuffer, "ComputeAggs:: Write failed : " + spill_->name());
      }
      spillWriter_->append(r, recLen_);
      ++spilled_;
    }
    ++count_;
  }
  // Calls f(record) for every cell in order, the record may be changed; then, when `out` is
  // given, appends the changed cells to it in the same order (the cells held in memory in one
  // block).
  template <class F>
  void forEachThenWrite(F&& f, RecordWriter* out) {
    for (size_t i = 0; i < used_; i += recLen_) f(mem_.data() + i);
    if (out && used_ > 0) out->append(mem_.data(), used_);
    if (!spill_) return;
    spillWriter_->flush();
    RecordReader reader(spill_->fd(), recLen_, kIoBuffer, "ComputeAggs::read failed",
                        spill_->name());
    std::vector<char> rec(recLen_);
    for (const char* r; (r = reader.next());) {
      std::memcpy(rec.data(), r, recLen_);
      f(rec.data());
      if (out) out->append(rec.data(), recLen_);
    }
  }
  // Calls f(record) for every cell in order; the record may be changed.
  template <class F>
  void forEach(F&& f) {
    forEachThenWrite(std::forward<F>(f), nullptr);
  }

 private:
  size_t recLen_, cap_;
  std::string dir_;
  MemoryBlock mem_;
  size_t used_ = 0;
  size_t count_ = 0, spilled_ = 0;
  std::unique_ptr<TempFile> spill_;
  std::unique_ptr<RecordWriter> spillWriter_;
};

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

 private:
  bool computeFromSet(Node& n, const std::vector<Node*>& parents, const AggInfo& info,
                      const ComputeSwitches& sw, bool lastSet, bool adjust);
  std::unique_ptr<ParentStream> open(Node& p, Node& n, int64_t mem, bool keepParent,
                                     const AggInfo& info);
  std::unique_ptr<MedianStream> openMedian(Node& n, const AggInfo& info, int func, int64_t mem,
                                           size_t groupMem);
  Climber& climber(const AggInfo& info) {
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
    KAVFException::raise(8200, "Node::getNewIter Cannot open iter on an uncomputed node");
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
  if (!startsWith(p.sortLiteral, n.literal)) {
    s->cmp = std::make_unique<KeyComparator>(kN, recLen);
    // The working memory comes from the process arena, so successive sorts reuse the same
    // pages.
    s->sort = std::make_unique<SortIterator>(*s->src, mem, recLen, *s->cmp, ctx_.spaceDir, nullptr,
                                             /*useArena=*/true);
    s->src = s->sort.get();
    s->sort->setThreads(ctx_.threads);
    s->sorted = true;
    ctx_.stats.sorts++;
  }
  return s;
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
    KAVFException::raise(8200, "ComputeAggs: no aggregation functions");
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
    if (computeFromSet(n, sets[i], info, sw, i + 1 == sets.size(), adjust)) break;
  }
}

bool Computation::computeFromSet(Node& n, const std::vector<Node*>& parents, const AggInfo& info,
                                 const ComputeSwitches& sw, bool lastSet, bool adjust) {
  const int kN = n.literal.length();
  const size_t kb = 4 * static_cast<size_t>(kN);
  const size_t blockSize = info.blockSize();
  const bool fit = sw.fitModel;
  // With the fit, the parents' cells receive the node's effect.
  const bool adjustParents = fit && adjust;

  // The "med" functions of an aggregate run, each with a sort of its own.
  std::vector<int> medianFuncs;
  if (sw.aggregate && !fit) {
    for (int f = 0; f < info.numFuncs(); ++f) {
      if (info.func(f).isMedian()) medianFuncs.push_back(f);
    }
  }
  int needSort = static_cast<int>(medianFuncs.size());
  for (Node* p : parents) {
    p->visitCount++;
    if (p->modelNode && adjust) p->modelNode->addSkip(-1);
    if (!startsWith(p->sortLiteral, n.literal)) ++needSort;
  }
  const int64_t mem = needSort > 0 ? sortMem_ / needSort : sortMem_;

  std::vector<std::unique_ptr<ParentStream>> streams;
  for (Node* p : parents) {
    bool self = p == &n;
    bool keep = !self && (adjustParents || sw.rereadOwnFile) && p->state == Node::kComputed;
    streams.push_back(open(*p, n, mem, keep, info));
    ParentStream& s = *streams.back();
    if (keep && (adjustParents || s.sorted)) {
      s.rewrite = std::make_unique<NodeFileWriter>(ctx_.spaceDir, p->literal.text(),
                                                   p->cellCount * p->recLen());
    }
  }
  int main = selector_.mainParent(n, parents);
  if (main < 0 || main >= static_cast<int>(streams.size())) main = 0;
  ParentStream& s0 = *streams[main];

  std::unique_ptr<NodeFileWriter> out;
  if (sw.writeNodeFiles) {
    // N has at most as many cells as its smallest computed parent.
    int64_t expect = kIoBuffer;
    for (Node* p : parents) {
      if (p->state == Node::kComputed) {
        expect = std::min<int64_t>(expect, p->cellCount * (kb + blockSize));
      }
    }
    out = std::make_unique<NodeFileWriter>(ctx_.spaceDir, n.literal.text(), expect);
    if (n.modelNode) n.modelNode->start(n);
  }
  std::unique_ptr<ParentStream> self;
  if ((sw.rereadOwnFile || sw.writeNodeFiles) && n.state == Node::kComputed &&
      std::find(parents.begin(), parents.end(), &n) == parents.end()) {
    self = open(n, n, mem, false, info);
    if (!self->next()) KAVFException::raise(8200, "ComputeAggs: selfStr equal NULL");
  }
  if (sw.finishNodes && n.modelNode) n.modelNode->finishNode(n, const_cast<AggInfo&>(info));
  if (adjustParents && model_) {
    for (Node* p : parents) {
      if (p->modelNode) p->modelNode->start(*p);
    }
  }
  ctx_.out << "Literal " << n.literal.text() << ": ";

  // A parent without cells (only an empty input has one) leaves the node without cells.
  const char* r = s0.next();
  for (size_t i = 0; i < streams.size(); ++i) {
    if (static_cast<int>(i) != main) streams[i]->next();
  }

  std::vector<char> g(kb + blockSize);
  std::vector<char> record(kb + blockSize);
  std::vector<char> tmp(blockSize);
  std::vector<int32_t> members(info.numCubeBy(), 0);
  char* gb = g.data() + kb;
  const bool needMembers = info.readsMembers();
  auto setMembers = [&]() {
    if (!needMembers) return;
    std::fill(members.begin(), members.end(), 0);
    for (int j = 0; j < kN; ++j) members[n.literal.dim(j)] = word(g.data(), j);
  };
  const int32_t* mem_ptr = needMembers ? members.data() : nullptr;

  // Folds a further cell into G.
  auto mergeCell = [&](const ParentStream& s, const char* rec, bool onlyEx) {
    const char* pb = rec + s.blockOff;
    if (sameLayout(*s.layout, info)) {
      info.merge(gb, pb, onlyEx);
    } else {
      info.startFromCell(tmp.data(), mem_ptr, *s.layout, pb, onlyEx);
      info.finish(tmp.data(), onlyEx);
      info.merge(gb, tmp.data(), onlyEx);
    }
  };
  // Takes G's effect out of every buffered cell of a parent's group, writes the cells back and
  // hands them to the parent's model.
  auto adjustGroup = [&](ParentStream& s, GroupBuffer& buf) {
    NodeModel* model = s.node->modelNode.get();
    const size_t blockOff = 4 * static_cast<size_t>(s.kP);
    buf.forEachThenWrite(
        [&](char* c) {
          s.layout->remove(c + blockOff, gb);
          if (model) model->process(*s.node, c);
        },
        s.rewrite ? &s.rewrite->writer : nullptr);
  };
  // The median of word 0 of function 0 over a buffered group becomes G's effect. At most as
  // many values are held as the group buffer holds cells (their share of the step's memory was
  // set aside for them); a larger group is read in passes.
  std::vector<float> medianValues;
  auto setMedian = [&](ParentStream& s, GroupBuffer& buf) {
    const size_t at = 4 * static_cast<size_t>(s.kP) + s.layout->funcInfo(0).offset;
    std::optional<float> m = groupMedian(
        [&](const std::function<void(float)>& f) {
          buf.forEach([&](char* c) {
            float v;
            std::memcpy(&v, c + at, 4);
            f(v);
          });
        },
        buf.capacity(), medianValues);
    if (m) std::memcpy(gb + info.funcInfo(0).offset, &*m, 4);
  };
  auto initSelf = [&]() {
    int sf = info.selfFunc();
    if (sf < 0 || sf >= info.numFuncs()) return;
    float in[1] = {info.getVal(gb, sf, 0)};
    info.func(sf).initSelf(gb + info.funcInfo(sf).offset, in);
  };

  // With fitModel the cells of a computed parent's group are kept until G is finished.
  const bool bufferMain = adjustParents && s0.keep;
  const bool medianMain = bufferMain && selector_.medianEffect(n, *s0.node);
  // The step's buffers share the buffer part of the budget: a file buffer for every parent's
  // reader, rewritten file and group spill and two for the node's own files; the rest is split
  // among the group buffers, one per parent at most.
  const int64_t fileBuffers = 3 * static_cast<int64_t>(streams.size()) + 2;
  const size_t groupMem = static_cast<size_t>(
      std::max<int64_t>((bufferMem_ - fileBuffers * static_cast<int64_t>(kIoBuffer)) /
                            static_cast<int64_t>(streams.size()),
                        RunContext::kMinBufferBytes));
  // A group whose effect is its median leaves room beside its cells for their values.
  auto groupBytes = [&](const ParentStream& s, bool median) {
    return median ? groupMem / (s.parentRecLen + 4) * s.parentRecLen : groupMem;
  };
  GroupBuffer group(s0.parentRecLen, groupBytes(s0, medianMain), ctx_.spaceDir);
  std::vector<std::unique_ptr<MedianStream>> medians;
  for (int f : medianFuncs) medians.push_back(openMedian(n, info, f, mem, groupMem));
  // Word 0 of each "med" state becomes the median of the group's input values, word 1 their
  // count.
  auto setMedians = [&]() {
    for (auto& m : medians) {
      float v;
      int64_t count;
      if (!m->medians->median(g.data(), &v, &count)) continue;
      char* state = gb + info.funcInfo(m->func).offset;
      const float c = static_cast<float>(count);
      std::memcpy(state, &v, 4);
      std::memcpy(state + 4, &c, 4);
    }
  };
  std::vector<std::unique_ptr<GroupBuffer>> otherGroups(streams.size());
  int64_t groups = 0;
  while (r) {
    std::memcpy(g.data(), r, kb);
    setMembers();
    if (self) {
      const char* c = self->cur;
      while (c && compareKeys(c, g.data(), kN) < 0) c = self->next();
      if (c && compareKeys(c, g.data(), kN) == 0) {
        std::memcpy(gb, c + self->blockOff, std::min<size_t>(blockSize, self->layout->blockSize()));
      } else {
        std::memset(gb, 0, blockSize);
      }
    }
    if (bufferMain) group.clear();
    // The main parent's group.
    if (sw.aggregate) info.startFromCell(gb, mem_ptr, *s0.layout, r + s0.blockOff);
    for (;;) {
      if (bufferMain) {
        group.add(r + s0.parentOff);
      } else if (s0.rewrite) {
        s0.rewrite->writer.append(r + s0.parentOff, s0.parentRecLen);
      }
      r = s0.next();
      if (!r || std::memcmp(r, g.data(), kb) != 0) break;
      if (sw.aggregate) mergeCell(s0, r, false);
    }
    if (sw.aggregate) info.finish(gb);
    setMedians();
    if (fit) {
      if (bufferMain) {
        if (medianMain) setMedian(s0, group);
        adjustGroup(s0, group);
      }
      initSelf();
    }
    if (sw.writeNodeFiles) {
      if (fit && info.numFuncs() > 1) {
        // Function 0 starts again from the log of the cell's measure (function 1).
        float v = info.getVal(gb, 1, 0);
        const AggFuncInfo& f1 = info.funcInfo(1);
        if (singleAlg() && !s0.node->isData() && f1.numInputs > 0 && f1.logFlags[0]) {
          v = AggInfo::symExp(v);
        }
        const AggFuncInfo& f0 = info.funcInfo(0);
        float in[1] = {f0.numInputs > 0 && f0.logFlags[0] ? AggInfo::symLog(v) : v};
        f0.func->initLog(gb + f0.offset, in);
      }
      std::memcpy(record.data(), g.data(), kb + blockSize);
      if (n.modelNode) n.modelNode->process(n, g.data());
    }
    // Further parents: their exception functions, and their own adjustment.
    for (size_t i = 0; i < streams.size(); ++i) {
      if (static_cast<int>(i) == main) continue;
      ParentStream& s = *streams[i];
      while (s.cur && compareKeys(s.cur, g.data(), kN) < 0) {
        if (s.rewrite) s.rewrite->writer.append(s.cur + s.parentOff, s.parentRecLen);
        s.next();
      }
      if (!s.cur || compareKeys(s.cur, g.data(), kN) != 0) continue;
      info.startFromCell(gb, mem_ptr, *s.layout, s.cur + s.blockOff, true);
      if (!otherGroups[i]) {
        otherGroups[i] = std::make_unique<GroupBuffer>(
            s.parentRecLen, groupBytes(s, selector_.medianEffect(n, *s.node)), ctx_.spaceDir);
      }
      GroupBuffer& others = *otherGroups[i];
      others.clear();
      for (bool first = true; s.cur && std::memcmp(s.cur, g.data(), kb) == 0; s.next()) {
        if (!first) mergeCell(s, s.cur, true);
        first = false;
        if (adjustParents && s.keep) {
          others.add(s.cur + s.parentOff);
        } else if (s.rewrite) {
          s.rewrite->writer.append(s.cur + s.parentOff, s.parentRecLen);
        }
      }
      info.finish(gb, true);
      if (adjustParents && s.keep) {
        if (selector_.medianEffect(n, *s.node)) setMedian(s, others);
        adjustGroup(s, others);
        initSelf();
      }
      if (sw.writeNodeFiles) {
        for (int f = 0; f < info.numFuncs(); ++f) {
          const AggFuncInfo& fi = info.funcInfo(f);
          if (fi.func->isSummary()) {
            std::memcpy(record.data() + kb + fi.offset, gb + fi.offset, fi.func->stateSize());
          }
        }
      }
    }
    if (out) out->writer.append(record.data(), kb + blockSize);
    ++groups;
  }

  // Cells of further parents beyond the main parent's last key.
  for (auto& s : streams) {
    if (!s->rewrite || s.get() == &s0) continue;
    for (; s->cur; s->next()) s->rewrite->writer.append(s->cur + s->parentOff, s->parentRecLen);
  }

  for (auto& m : medians) {
    ctx_.stats.recordsSorted += m->sort->stats().recordsIn;
    ctx_.stats.sortRunBytes += m->sort->stats().runBytes;
  }
  medians.clear();
  bool stop = false;
  for (auto& s : streams) {
    if (s->sort) {
      ctx_.stats.recordsSorted += s->sort->stats().recordsIn;
      ctx_.stats.sortRunBytes += s->sort->stats().runBytes;
    }
    if (s->rewrite) {
      ctx_.stats.nodeFileBytes += s->rewrite->writer.bytesWritten();
      Node* p = s->node;
      std::string name = s->rewrite->close();
      p->setFile(name, p->layout);
      if (s->sorted) p->sortLiteral = n.literal;
    }
    s->sort.reset();
    s->project.reset();
    s->base.reset();
  }
  if (adjustParents && model_) {
    for (Node* p : parents) {
      if (p->modelNode && p->modelNode->stop(*p, n, lastSet)) stop = true;
    }
  }
  if (out) {
    ctx_.stats.nodeFileBytes += out->writer.bytesWritten();
    ctx_.stats.cellsWritten += groups;
    ctx_.stats.nodesComputed++;
    std::string name = out->close();
    n.setFile(name, &info);
    n.state = Node::kComputed;
    n.cellCount = groups;
    n.sortLiteral = n.literal;
    ctx_.out << "Literal " << n.literal.text() << " NumStrings: " << groups << '\n';
  }
  return stop;
}

}  // namespace

const AggInfo& AggSelector::forNode(const Node& node) const {
  const AggInfo* info = node.isData() ? firstLevelAggInfo() : currentAggInfo();
  if (!info) KAVFException::raise(8200, "ComputeAggs: no aggregation info");
  return *info;
}

void ComputeAggs(RunContext& ctx, Lattice& lattice, int32_t topDepth, const AggSelector& selector,
                 int32_t alg, const ComputeSwitches& sw, Model* model, int32_t iterations,
                 int32_t lowDepth) {
  Computation c(ctx, lattice, selector, alg, model);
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
      for (Node* n : lattice.list(d)) c.computeNode(*n, s);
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
  NodeFileSource src;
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
