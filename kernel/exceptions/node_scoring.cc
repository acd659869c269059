#include "exceptions/node_scoring.h"

#include <algorithm>
#include <cstring>

#include "exceptions/exceptions_passes.h"
#include "exceptions/result_file.h"
#include "storage/comparator.h"
#include "storage/sorter.h"

namespace {

// Whether a cell of `level` is written: not at level 1, and at level 2 only when its residual
// word, read as an integer, minus 1 is greater than 1: in effect when the residual is a
// positive number.
bool written(int32_t level, float r) {
  if (level == 1) return false;
  if (level - 1 <= 1) {
    int32_t bits;
    std::memcpy(&bits, &r, sizeof bits);
    if (!(static_cast<int64_t>(bits) - 1 > 1)) return false;
  }
  return true;
}

}  // namespace

bool scoreCell(const char* cell, size_t keyBytes, const ScaleParams& params, ScoredCell& out) {
  FittedCell c;
  std::memcpy(&c, cell + keyBytes, sizeof c);
  out.level = exceptionLevel(c, params);
  return written(out.level, c.r);
}

void completeScore(const char* cell, size_t keyBytes, const ScaleParams& params, ScoredCell& out) {
  FittedCell c;
  std::memcpy(&c, cell + keyBytes, sizeof c);
  out.score = static_cast<float>(standardize(c, params.scale, params.code));
  out.measure = c.y;
  out.expected = expectedOf(c, params.code);
}

CellVerdict scoreOnce(const FittedCell& c, const ScaleParams& params, ScoredCell& out) {
  const double x = standardize(c, params.scale, params.code);
  if (!scoreDefined(c, params, x)) return CellVerdict::kUndefined;
  out.level = levelOf(x, params.threshold);
  out.score = static_cast<float>(x);
  out.measure = c.y;
  return written(out.level, c.r) ? CellVerdict::kWritten : CellVerdict::kNotWritten;
}

float expectedOf(const FittedCell& c, int32_t code) {
  // For counts the fitted expected count is the expected value (word 1), not the value the
  // log-space formula gives from word 0, which holds the observed count there.
  return static_cast<float>(code == MODEL_COUNTS ? c.w : expectedValue(c.y, c.r));
}

ScaleParams outputScale(const Node& node, std::ostream* trace) {
  auto* model = dynamic_cast<const NodeModelInfo*>(node.modelNode.get());
  if (!model) return ScaleParams{};
  return model->finishNode(node.cellCount, node.literal.length(), node.literal.text(), trace);
}

// The cells of the node that are written, in the order of the node file (or, with the passes,
// in key order). With the results of the "-var" pass a cell whose level - 3 is not above its
// varEx is no exception; with those of "-summary" (and `inExcLines`) a cell whose in-exception
// is above 1 is kept too.
class NodeScoring::Scored : public RecordSource {
 public:
  Scored(const ScoringSetup& setup, const Node& node, const ScaleParams& params, int64_t sortMem,
         std::ostream* trace)
      : trace_(trace),
        literal_(node.literal.text()),
        keyBytes_(4 * static_cast<size_t>(node.literal.length())),
        nodeRec_(node.recLen()),
        params_(params),
        inExcLines_(setup.inExcLines),
        rec_(recLen(node)) {
    if (const ExceptionPasses* passes = setup.passes) {
      cells_ = std::make_unique<KeyOrderedCells>(setup.ctx, node, sortMem);
      if (const KeyedValues* v = passes->varEx(node)) {
        var_ = std::make_unique<KeyedValuesReader>(*v);
      }
      useVar_ = passes->ranVar();
      if (const KeyedValues* v = passes->inExceptions(node)) {
        inExc_ = std::make_unique<KeyedValuesReader>(*v);
      }
    } else {
      reader_ = std::make_unique<NodeReader>(node);
    }
  }

  int64_t undefined() const { return undefined_; }

  const char* next() override {
    for (const char* c; (c = cells_ ? cells_->next() : reader_->next());) {
      FittedCell fc;
      std::memcpy(&fc, c + keyBytes_, sizeof fc);
      ScoredCell s;
      const CellVerdict verdict = scoreOnce(fc, params_, s);
      if (verdict == CellVerdict::kUndefined) {
        // Left out: no level, score or expected value could be written for it.
        ++undefined_;
        if (trace_) traceUndefined(c, fc);
        continue;
      }
      bool keep = verdict == CellVerdict::kWritten;
      if (keep && useVar_) {
        const float varEx = var_ ? var_->valueFor(c, 0.0f) : 0.0f;
        if (!(static_cast<float>(s.level - 3) > varEx)) keep = false;
      }
      const float inExc = inExc_ ? inExc_->valueFor(c, 0.0f) : 0.0f;
      if (!keep) {
        if (!(inExcLines_ && inExc > 1)) continue;
        s.level = 1;
      }
      s.expected = expectedOf(fc, params_.code);
      const int32_t neg = -s.level;
      std::memcpy(rec_.data(), &neg, 4);
      std::memcpy(rec_.data() + 4, c, nodeRec_);
      std::memcpy(rec_.data() + 4 + nodeRec_, &s.score, 4);
      std::memcpy(rec_.data() + 8 + nodeRec_, &s.expected, 4);
      std::memcpy(rec_.data() + 12 + nodeRec_, &inExc, 4);
      return rec_.data();
    }
    return nullptr;
  }

 private:
  void traceUndefined(const char* c, const FittedCell& fc) {
    *trace_ << "No score: " << literal_;
    for (size_t i = 0; i < keyBytes_; i += 4) {
      int32_t m;
      std::memcpy(&m, c + i, 4);
      *trace_ << ' ' << m;
    }
    *trace_ << " r " << fc.r << " w " << fc.w << " y " << fc.y << '\n';
  }

  std::unique_ptr<NodeReader> reader_;
  std::unique_ptr<KeyOrderedCells> cells_;
  std::ostream* trace_ = nullptr;
  std::string literal_;
  int64_t undefined_ = 0;
  std::unique_ptr<KeyedValuesReader> var_, inExc_;
  bool useVar_ = false;
  size_t keyBytes_, nodeRec_;
  ScaleParams params_;
  bool inExcLines_;
  std::vector<char> rec_;
};

NodeScoring::NodeScoring(const ScoringSetup& setup, const Node& node, const ScaleParams& params,
                         int64_t sortMem, std::ostream* trace)
    : scored_(std::make_unique<Scored>(setup, node, params, sortMem, trace)),
      // Keys are unique within a node, so the order is the same under any budget.
      order_(std::make_unique<Int32KeyComparator>(1 + node.literal.length())),
      sorted_(std::make_unique<SortIterator>(*scored_, sortMem, recLen(node), *order_,
                                             setup.ctx.spaceDir, nullptr, /*useArena=*/true)) {}

NodeScoring::~NodeScoring() = default;

const char* NodeScoring::next() {
  return sorted_->next();
}

int64_t NodeScoring::undefined() const {
  return scored_->undefined();
}

// ---- StagedCells ----

StagedCells::StagedCells(RecordSource& sorted, size_t recLen, size_t memBytes,
                         const std::string& dir)
    : recLen_(recLen) {
  std::unique_ptr<RecordWriter> writer;
  for (const char* r; (r = sorted.next());) {
    if (writer) {
      writer->append(r, recLen_);
      continue;
    }
    const size_t used = memory_.size();
    if (used + recLen_ <= memBytes) {
      // Grows by doubling, but never beyond the memory it may take.
      if (memory_.capacity() < used + recLen_) {
        memory_.reserve(std::min(memBytes, std::max<size_t>(2 * memory_.capacity(), 1 << 12)));
      }
      memory_.insert(memory_.end(), r, r + recLen_);
      continue;
    }
    file_ = std::make_unique<TempFile>(dir, "stage", "ExceptionsRW::");
    writer = std::make_unique<RecordWriter>(file_->fd(), 1 << 16,
                                            "ExceptionsRW:: Write failed : " + file_->name());
    if (used > 0) writer->append(memory_.data(), used);  // none held when memBytes is 0
    writer->append(r, recLen_);
    std::vector<char>().swap(memory_);
  }
  if (writer) {
    writer->flush();
    reader_ = std::make_unique<RecordReader>(file_->fd(), recLen_, 1 << 16,
                                             "ExceptionsRW::read failed", file_->name());
  }
}

StagedCells::~StagedCells() = default;

const char* StagedCells::next() {
  if (reader_) return reader_->next();
  if (pos_ + recLen_ > memory_.size()) return nullptr;
  const char* r = memory_.data() + pos_;
  pos_ += recLen_;
  return r;
}
