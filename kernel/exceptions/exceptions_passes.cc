#include "exceptions/exceptions_passes.h"

#include <algorithm>
#include <cstring>

#include "cube/agg_info.h"
#include "cube/node_streams.h"
#include "kavf_exception.h"
#include "kavf_file.h"
#include "kavf_temp.h"
#include "kernel_options.h"
#include "message_ids.h"
#include "storage/comparator.h"
#include "storage/sorter.h"
#include "storage/timer.h"

namespace {

constexpr size_t kIoBuffer = 1 << 18;

inline void setWord(char* p, int i, const void* v) {
  std::memcpy(p + 4 * i, v, 4);
}

// A NodeReader as a record source.
class NodeSource : public RecordSource {
 public:
  explicit NodeSource(const Node& node) : reader_(node) {}
  const char* next() override { return reader_.next(); }

 private:
  NodeReader reader_;
};

// Orders records by `k` key words and folds equal keys by adding the two floats that follow.
class SumCountComparator : public TypedComparator<SumCountComparator> {
 public:
  explicit SumCountComparator(int k) : key_(k), off_(4 * static_cast<size_t>(k)) {}
  int compareRecords(const char* a, const char* b) const { return key_.compareRecords(a, b); }
  bool combinesEqual() const override { return true; }
  void combine(char* a, const char* b) const override {
    float x[2], y[2];
    std::memcpy(x, a + off_, 8);
    std::memcpy(y, b + off_, 8);
    x[0] += y[0];
    x[1] += y[1];
    std::memcpy(a + off_, x, 8);
  }

 private:
  Int32KeyComparator key_;
  size_t off_;
};

// The largest level: word 0 of the state, an integer; the other words are carried along.
class MaxLevelFunc : public AggFunc {
 public:
  explicit MaxLevelFunc(int words) : words_(words) {}
  const char* name() const override { return "maxLevel"; }
  void init(char* s, const float* in) override {
    aggstate::setN(s, 0, static_cast<int32_t>(in[0]));
  }
  void merge(char* s, const char* t) override {
    if (aggstate::n(t, 0) > aggstate::n(s, 0)) aggstate::setN(s, 0, aggstate::n(t, 0));
  }
  int stateSize() const override { return 4 * words_; }

 private:
  int words_;
};

class FixedSelector : public AggSelector {
 public:
  explicit FixedSelector(const AggInfo& info) : info_(info) {}
  const AggInfo& forNode(const Node&) const override { return info_; }

 private:
  const AggInfo& info_;
};

// A temporary file written record by record and handed over by name.
struct OutFile {
  OutFile(const std::string& dir, const std::string& prefix)
      : file(dir, prefix, "ExceptionPasses::"),
        writer(file.fd(), kIoBuffer, "ExceptionPasses:: Write failed : " + file.name()) {}
  std::string close() {
    writer.flush();
    return file.keep();
  }
  TempFile file;
  RecordWriter writer;
};

// Reads a file of fixed-length records written by OutFile.
class FileSource : public RecordSource {
 public:
  FileSource(const std::string& name, size_t recLen) {
    if (!fh_.open(name, KAVF_IN | KAVF_BINARY)) {
      KAVFException::raise(msg::kInternal, "ExceptionPasses: open failed : ", name);
    }
    reader_ = std::make_unique<RecordReader>(fh_.fd(), recLen, kIoBuffer,
                                             "ExceptionPasses::read failed", name);
  }
  const char* next() override { return reader_->next(); }

 private:
  FileHandle fh_;
  std::unique_ptr<RecordReader> reader_;
};

// Removes a file of ours; after KAVFTemp::removeAll the name is no longer registered.
void removeFile(const std::string& name) {
  if (!name.empty() && KAVFTemp::slotOf(name.c_str()) >= 0) KAVFTemp::removeTempFile(name.c_str());
}

}  // namespace

ScaleParams nodeScale(const Node& node) {
  if (auto* m = dynamic_cast<const NodeModelInfo*>(node.modelNode.get())) {
    return m->finishNode(node.cellCount, node.literal.length(), node.literal.text(), nullptr);
  }
  return ScaleParams{};
}

// ---- KeyOrderedCells ----

KeyOrderedCells::KeyOrderedCells(RunContext& ctx, const Node& node, int64_t sortMem)
    : reader_(node) {
  if (node.keyOrdered || startsWith(node.sortLiteral, node.literal)) return;
  struct Adapter : RecordSource {
    explicit Adapter(NodeReader& r) : r(r) {}
    const char* next() override { return r.next(); }
    NodeReader& r;
  };
  cmp_ = std::make_unique<Int32KeyComparator>(node.literal.length());
  adapter_ = std::make_unique<Adapter>(reader_);
  sort_ = std::make_unique<SortIterator>(*adapter_, sortMem, node.recLen(), *cmp_, ctx.spaceDir,
                                         nullptr, /*useArena=*/true);
}

KeyOrderedCells::~KeyOrderedCells() = default;

const char* KeyOrderedCells::next() {
  return sort_ ? sort_->next() : reader_.next();
}

// ---- KeyedValues ----

KeyedValues::~KeyedValues() {
  removeFile(file_);
}

KeyedValuesReader::KeyedValuesReader(const KeyedValues& values) : k_(values.keyWords()) {
  if (!fh_.open(values.file(), KAVF_IN | KAVF_BINARY)) {
    KAVFException::raise(msg::kInternal, "ExceptionPasses: open failed : ", values.file());
  }
  reader_ = std::make_unique<RecordReader>(fh_.fd(), 4 * static_cast<size_t>(k_) + 4, kIoBuffer,
                                           "ExceptionPasses::read failed", values.file());
}

KeyedValuesReader::~KeyedValuesReader() = default;

float KeyedValuesReader::valueFor(const char* key, float missing) {
  Int32KeyComparator cmp(k_);
  if (!started_) {
    cur_ = reader_->next();
    started_ = true;
  }
  while (cur_ && cmp.compareRecords(cur_, key) < 0) cur_ = reader_->next();
  if (!cur_ || cmp.compareRecords(cur_, key) != 0) return missing;
  float v;
  std::memcpy(&v, cur_ + 4 * static_cast<size_t>(k_), 4);
  return v;
}

// ---- the passes ----

ExceptionPasses::~ExceptionPasses() = default;

int64_t ExceptionPasses::sortMem(int openSorts) const {
  return std::max<int64_t>(ctx_.sortBytes() / openSorts, RunContext::kMinSortBytes);
}

void ExceptionPasses::runSummary() {
  ranSummary_ = true;
  Timer timer;
  timer.start();
  const AggInfo* cur = currentAggInfo();
  if (!cur) KAVFException::raise(msg::kInternal, "ExceptionPasses: no aggregation info");
  // The layout of the fitted blocks: function 0 takes the largest level, the rest is carried.
  std::unique_ptr<AggInfo> info = AggInfo::deepCopy(*cur);
  for (int i = 0; i < info->numFuncs(); ++i) {
    const int words = cur->func(i).stateSize() / 4;
    std::shared_ptr<AggFunc> f;
    if (i == 0) {
      f = std::make_shared<MaxLevelFunc>(words);
    } else {
      f = std::shared_ptr<AggFunc>(AggFunc::newDefunc(words));
    }
    info->setAggFuncInfo(f, i);
  }
  Lattice levels(*info, std::nullopt);
  Node& top = lattice_.top();
  if (top.state != Node::kComputed) return;
  {
    // The most detailed cells with their levels in word 0.
    const ScaleParams params = nodeScale(top);
    const size_t k = static_cast<size_t>(top.literal.length());
    cube_compute::NodeFileWriter out(ctx_.spaceDir, "sum" + top.literal.text(), k, top.recLen(),
                                     kIoBuffer);
    NodeReader reader(top);
    std::vector<char> rec(top.recLen());
    for (const char* c; (c = reader.next());) {
      std::memcpy(rec.data(), c, rec.size());
      FittedCell fc;
      std::memcpy(&fc, c + 4 * k, sizeof fc);
      const int32_t level = exceptionLevel(fc, params);
      setWord(rec.data() + 4 * k, 0, &level);
      out.append(rec.data(), rec.size());
    }
    Node& t2 = levels.top();
    t2.setFile(out.close(), info.get());
    t2.state = Node::kComputed;
    t2.cellCount = top.cellCount;
    t2.sortLiteral = top.sortLiteral;
    t2.keyOrdered = top.keyOrdered;
  }
  if (levels.topDepth() > 0) {
    ComputeSwitches sw;
    sw.writeNodeFiles = sw.aggregate = true;
    ComputeAggs(ctx_, levels, levels.topDepth() - 1, FixedSelector(*info), ALG_SINGLE, sw, nullptr,
                1);
  }
  // Keep the largest level of every cell as (key, value) in key order.
  for (int32_t d = 0; d <= lattice_.topDepth(); ++d) {
    for (size_t i = 0; i < lattice_.list(d).size(); ++i) {
      Node* node = lattice_.list(d)[i];
      Node* l2 = levels.list(d)[i];
      if (l2->state != Node::kComputed) continue;
      const int k = l2->literal.length();
      OutFile out(ctx_.spaceDir, "inx" + l2->literal.text());
      KeyOrderedCells cells(ctx_, *l2, sortMem());
      std::vector<char> rec(4 * static_cast<size_t>(k) + 4);
      for (const char* c; (c = cells.next());) {
        std::memcpy(rec.data(), c, 4 * static_cast<size_t>(k));
        int32_t level;
        std::memcpy(&level, c + 4 * static_cast<size_t>(k), 4);
        const float v = static_cast<float>(level);
        setWord(rec.data(), k, &v);
        out.writer.append(rec.data(), rec.size());
      }
      inExc_[node] = std::make_unique<KeyedValues>(out.close(), k);
    }
  }
  timer.stop();
  ctx_.out << "Summary time ";
  timer.print(ctx_.out);
}

namespace {

// Ancestors of members in the cube's first hierarchies, one level at a time.
class Ancestors {
 public:
  Ancestors(CubeSource& cube, const AggInfo& info) : cube_(cube), info_(info) {}
  uint32_t up(int cubeBy, uint32_t m, int levels) {
    const int d = info_.cubeByDim(cubeBy);
    for (int i = 0; i < levels; ++i) {
      uint32_t p = m == 0 ? 0 : cube_.parent(d, m);
      if (p == 0) break;
      m = p;
    }
    return m;
  }

 private:
  CubeSource& cube_;
  const AggInfo& info_;
};

// The minimal covering set of a node's terms: a term that another term covers is left out.
std::vector<Node*> minimalTerms(const NodeModelInfo& model) {
  std::vector<Node*> terms;
  for (Node* t : model.terms()) {
    bool covered = false;
    for (Node* o : model.terms()) covered = covered || (o != t && covers(o->literal, t->literal));
    if (!covered && std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(t);
  }
  return terms;
}

// The key of term T for a cell of node P: each of T's members climbs from P's to T's level.
class TermKey {
 public:
  TermKey(Ancestors& ancestors, const Literal& p, const Literal& t)
      : ancestors_(ancestors), pr_(projection(p, t)), k_(t.length()) {}
  int words() const { return k_; }
  size_t bytes() const { return 4 * static_cast<size_t>(k_); }
  void operator()(const char* cell, char* out) const {
    for (int j = 0; j < k_; ++j) {
      uint32_t m;
      std::memcpy(&m, cell + 4 * pr_.pos[j], 4);
      m = ancestors_.up(pr_.dims[j], m, pr_.climb[j]);
      std::memcpy(out + 4 * j, &m, 4);
    }
  }

 private:
  Ancestors& ancestors_;
  Projection pr_;
  int k_;
};

// P's cells as (T key, level - 1, 1), for summing the levels per group of the term.
class TermLevelSource : public RecordSource {
 public:
  TermLevelSource(RunContext& ctx, Node& p, int64_t mem, const ScaleParams& params,
                  const TermKey& tKey)
      : cells_(ctx, p, mem),
        pKeyBytes_(4 * static_cast<size_t>(p.literal.length())),
        params_(params),
        tKey_(tKey),
        rec_(tKey.bytes() + 8) {}
  const char* next() override {
    const char* c = cells_.next();
    if (!c) return nullptr;
    FittedCell fc;
    std::memcpy(&fc, c + pKeyBytes_, sizeof fc);
    const float v[2] = {static_cast<float>(exceptionLevel(fc, params_) - 1), 1.0f};
    tKey_(c, rec_.data());
    std::memcpy(rec_.data() + tKey_.bytes(), v, 8);
    return rec_.data();
  }

 private:
  KeyOrderedCells cells_;
  size_t pKeyBytes_;
  ScaleParams params_;
  const TermKey& tKey_;
  std::vector<char> rec_;
};

// P's cells as (T key, P key).
class TermKeyedCells : public RecordSource {
 public:
  TermKeyedCells(RunContext& ctx, Node& p, int64_t mem, const TermKey& tKey)
      : cells_(ctx, p, mem),
        tKey_(tKey),
        pKeyBytes_(4 * static_cast<size_t>(p.literal.length())),
        rec_(tKey.bytes() + pKeyBytes_) {}
  const char* next() override {
    const char* c = cells_.next();
    if (!c) return nullptr;
    tKey_(c, rec_.data());
    std::memcpy(rec_.data() + tKey_.bytes(), c, pKeyBytes_);
    return rec_.data();
  }

 private:
  KeyOrderedCells cells_;
  const TermKey& tKey_;
  size_t pKeyBytes_;
  std::vector<char> rec_;
};

// (T key, P key) records in T key order joined with the term's (T key, sum, count) file:
// (P key, mean of the cell's group).
class MeanJoin : public RecordSource {
 public:
  MeanJoin(RecordSource& cells, const std::string& means, int kT, size_t pKeyBytes)
      : cells_(cells),
        means_(means, 4 * static_cast<size_t>(kT) + 8),
        cmp_(kT),
        tKeyBytes_(4 * static_cast<size_t>(kT)),
        pKeyBytes_(pKeyBytes),
        rec_(pKeyBytes + 4) {}
  const char* next() override {
    const char* c = cells_.next();
    if (!c) return nullptr;
    while (!m_ || cmp_.compareRecords(m_, c) < 0) {
      m_ = means_.next();
      if (!m_) KAVFException::raise(msg::kInternal, "ExceptionPasses: group without a mean");
    }
    float sc[2];
    std::memcpy(sc, m_ + tKeyBytes_, 8);
    const float mean = sc[1] > 0 ? sc[0] / sc[1] : 0.0f;
    std::memcpy(rec_.data(), c + tKeyBytes_, pKeyBytes_);
    std::memcpy(rec_.data() + pKeyBytes_, &mean, 4);
    return rec_.data();
  }

 private:
  RecordSource& cells_;
  FileSource means_;
  Int32KeyComparator cmp_;
  size_t tKeyBytes_, pKeyBytes_;
  std::vector<char> rec_;
  const char* m_ = nullptr;
};

// Step 1 of a term: (T key, sum of level - 1, count) per group of the term, in T key order.
std::string termMeans(RunContext& ctx, Node& p, const ScaleParams& params, const TermKey& tKey,
                      int64_t mem) {
  TermLevelSource src(ctx, p, mem, params, tKey);
  SumCountComparator cmp(tKey.words());
  SortIterator sorted(src, mem, tKey.bytes() + 8, cmp, ctx.spaceDir, nullptr, true);
  OutFile out(ctx.spaceDir, "varm");
  for (const char* r; (r = sorted.next());) out.writer.append(r, tKey.bytes() + 8);
  return out.close();
}

// Step 2 of a term: every cell of P as (P key, sum of the term means so far) in P key order:
// the term's group mean joined to the cell, added to `acc` (the earlier terms'; empty for the
// first).
std::string addTermMeans(RunContext& ctx, Node& p, const TermKey& tKey, const std::string& means,
                         const std::string& acc, int64_t mem) {
  const int kP = p.literal.length();
  const size_t pKeyBytes = 4 * static_cast<size_t>(kP);
  TermKeyedCells src(ctx, p, mem, tKey);
  Int32KeyComparator byT(tKey.words());
  SortIterator sorted(src, mem, tKey.bytes() + pKeyBytes, byT, ctx.spaceDir, nullptr, true);
  MeanJoin joined(sorted, means, tKey.words(), pKeyBytes);
  Int32KeyComparator byP(kP);
  SortIterator byCell(joined, mem, pKeyBytes + 4, byP, ctx.spaceDir, nullptr, true);
  OutFile out(ctx.spaceDir, "varc");
  if (acc.empty()) {
    for (const char* r; (r = byCell.next());) out.writer.append(r, pKeyBytes + 4);
  } else {
    FileSource old(acc, pKeyBytes + 4);
    std::vector<char> rec(pKeyBytes + 4);
    for (const char* r; (r = byCell.next());) {
      const char* o = old.next();
      if (!o || std::memcmp(o, r, pKeyBytes) != 0) {
        KAVFException::raise(msg::kInternal, "ExceptionPasses: cells out of step");
      }
      float a, b;
      std::memcpy(&a, o + pKeyBytes, 4);
      std::memcpy(&b, r + pKeyBytes, 4);
      a += b;
      std::memcpy(rec.data(), r, pKeyBytes);
      std::memcpy(rec.data() + pKeyBytes, &a, 4);
      out.writer.append(rec.data(), rec.size());
    }
  }
  return out.close();
}

// Divides each cell's sum of term means by the number of terms into `out`.
void writeMeanOverTerms(const std::string& sumsFile, size_t pKeyBytes, size_t terms, OutFile& out) {
  FileSource sums(sumsFile, pKeyBytes + 4);
  std::vector<char> rec(pKeyBytes + 4);
  for (const char* r; (r = sums.next());) {
    float s;
    std::memcpy(&s, r + pKeyBytes, 4);
    s /= static_cast<float>(terms);
    std::memcpy(rec.data(), r, pKeyBytes);
    std::memcpy(rec.data() + pKeyBytes, &s, 4);
    out.writer.append(rec.data(), rec.size());
  }
}

}  // namespace

void ExceptionPasses::runVar() {
  ranVar_ = true;
  const AggInfo* info = currentAggInfo();
  if (!info) KAVFException::raise(msg::kInternal, "ExceptionPasses: no aggregation info");
  Ancestors ancestors(ctx_.cube, *info);
  for (int32_t d = lattice_.topDepth(); d >= 0; --d) {
    for (Node* p : lattice_.list(d)) {
      auto* model = dynamic_cast<NodeModelInfo*>(p->modelNode.get());
      if (!model || p->state != Node::kComputed) continue;
      const std::vector<Node*> terms = minimalTerms(*model);
      if (terms.empty()) continue;
      const ScaleParams params = nodeScale(*p);
      const int kP = p->literal.length();
      std::string acc;  // (P key, sum of the term means) in key order
      for (Node* t : terms) {
        const TermKey tKey(ancestors, p->literal, t->literal);
        const std::string means = termMeans(ctx_, *p, params, tKey, sortMem(2));
        const std::string perCell = addTermMeans(ctx_, *p, tKey, means, acc, sortMem(3));
        removeFile(means);
        removeFile(acc);
        acc = perCell;
      }
      // varEx = the mean over the terms.
      OutFile out(ctx_.spaceDir, "var" + p->literal.text());
      writeMeanOverTerms(acc, 4 * static_cast<size_t>(kP), terms.size(), out);
      removeFile(acc);
      var_[p] = std::make_unique<KeyedValues>(out.close(), kP);
    }
  }
}
