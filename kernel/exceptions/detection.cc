#include "exceptions/detection.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "exceptions/ess_writer.h"
#include "exceptions/exceptions_passes.h"
#include "exceptions/result_file.h"
#include "kavf_exception.h"
#include "kavf_progress.h"
#include "message_stream.h"
#include "storage/comparator.h"
#include "storage/sorter.h"

bool scoreCell(const char* cell, size_t keyBytes, const ScaleParams& params, ScoredCell& out) {
  FittedCell c;
  std::memcpy(&c, cell + keyBytes, sizeof c);
  const int32_t level = exceptionLevel(c, params);
  out.level = level;
  if (level == 1) return false;
  if (level - 1 <= 1) {
    // A level-2 cell is kept only when its residual word, read as an integer, minus 1 is
    // greater than 1: in effect when the residual is a positive number.
    int32_t bits;
    std::memcpy(&bits, &c.r, sizeof bits);
    if (!(static_cast<int64_t>(bits) - 1 > 1)) return false;
  }
  return true;
}

void completeScore(const char* cell, size_t keyBytes, const ScaleParams& params, ScoredCell& out) {
  FittedCell c;
  std::memcpy(&c, cell + keyBytes, sizeof c);
  out.score = static_cast<float>(standardize(c, params.scale, params.code));
  out.measure = c.y;
  // For counts the fitted expected count is the expected value (word 1), not the value the
  // log-space formula gives from word 0, which holds the observed count there.
  out.expected = static_cast<float>(params.code == MODEL_COUNTS ? c.w : expectedValue(c.y, c.r));
}

namespace {

// The exception cells of one node as sort records: the negated level, the node-file record
// (key words and values block), the score, the expected value and the in-exception. Sorted by
// the first 1 + k words, the cells come largest level first and, within a level, in key order.
// With the results of the "-var" pass a cell whose level - 3 is not above its varEx is no
// exception; with those of "-summary" (and `inExcLines`) a cell whose in-exception is above 1
// is kept too.
class ScoredSource : public RecordSource {
 public:
  ScoredSource(RunContext& ctx, const Node& node, const ScaleParams& params,
               const ExceptionPasses* passes, bool inExcLines, std::ostream* trace)
      : trace_(trace),
        literal_(node.literal.text()),
        keyBytes_(4 * static_cast<size_t>(node.literal.length())),
        nodeRec_(node.recLen()),
        params_(params),
        inExcLines_(inExcLines),
        rec_(recLen(node)) {
    if (passes) {
      // Two sorts are open at once: these cells in key order and the output order.
      cells_ = std::make_unique<KeyOrderedCells>(ctx, node, ctx.sortBytes() / 2);
      if (const KeyedValues* v = passes->varEx(node))
        var_ = std::make_unique<KeyedValuesReader>(*v);
      useVar_ = passes->ranVar();
      if (const KeyedValues* v = passes->inExceptions(node)) {
        inExc_ = std::make_unique<KeyedValuesReader>(*v);
      }
    } else {
      reader_ = std::make_unique<NodeReader>(node);
    }
  }
  static size_t recLen(const Node& node) { return 4 + node.recLen() + 12; }

  // Cells read so far whose score is not defined (left out, as level 1).
  int64_t undefined() const { return undefined_; }

  const char* next() override {
    for (const char* c; (c = cells_ ? cells_->next() : reader_->next());) {
      FittedCell fc;
      std::memcpy(&fc, c + keyBytes_, sizeof fc);
      if (!scoreDefined(fc, params_)) {
        // Left out: no level, score or expected value could be written for it.
        ++undefined_;
        if (trace_) traceUndefined(c, fc);
        continue;
      }
      ScoredCell s;
      bool keep = scoreCell(c, keyBytes_, params_, s);
      if (keep && useVar_) {
        const float varEx = var_ ? var_->valueFor(c, 0.0f) : 0.0f;
        if (!(static_cast<float>(s.level - 3) > varEx)) keep = false;
      }
      const float inExc = inExc_ ? inExc_->valueFor(c, 0.0f) : 0.0f;
      if (!keep) {
        if (!(inExcLines_ && inExc > 1)) continue;
        s.level = 1;
      }
      completeScore(c, keyBytes_, params_, s);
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

// Member column texts of one cell of a node: one per cube-by dimension, empty when aggregated.
class Columns {
 public:
  Columns(CubeSource& cube, const AggInfo& info, bool names)
      : cube_(cube), info_(info), names_(names), texts_(info.numCubeBy()), ptrs_(texts_.size()) {}

  void fill(const Node& node, const char* key) {
    std::fill(ptrs_.begin(), ptrs_.end(), nullptr);
    for (int pos = 0; pos < node.literal.length(); ++pos) {
      const int dim = node.literal.dim(pos);
      uint32_t m;
      std::memcpy(&m, key + 4 * pos, 4);
      std::string& t = texts_[dim];
      t = names_ ? cube_.displayName(info_.cubeByDim(dim), m) : std::to_string(m);
      if (t.size() > 500) t.resize(500);
      ptrs_[dim] = &t;
    }
  }
  const std::vector<const std::string*>& columns() const { return ptrs_; }
  // The node's members in literal order.
  void writeLiteralOrder(const Node& node, std::ostream& out) const {
    for (int pos = 0; pos < node.literal.length(); ++pos)
      out << texts_[node.literal.dim(pos)] << '\t';
  }

 private:
  CubeSource& cube_;
  const AggInfo& info_;
  bool names_;
  std::vector<std::string> texts_;
  std::vector<const std::string*> ptrs_;
};

void writeValues(std::ostream& out, const std::string& sentence, int32_t level, float score,
                 float measure, float expected, bool scaleFlag) {
  out << sentence;
  if (scaleFlag) {
    out << score;
  } else {
    out << level;
  }
  out << '\t' << measure << '\t' << expected << '\n';
}

// The closing line of a run that left cells out: on the kernel output, and on the message
// stream as well when that is another stream.
void reportUndefined(std::ostream& out, int64_t cells) {
  const std::string line = "Warning: " + std::to_string(cells) +
                           " cells have no defined score (a non-finite value, or a measure "
                           "the model cannot score) and are not reported as exceptions\n";
  out << line;
  out.flush();
  std::ostream& log = varsift::messageStream();
  if (&log != &out) log << line << std::flush;
}

}  // namespace

void writeExceptionOutput(RunContext& ctx, Lattice& lattice, const KernelOptions& options,
                          ExplanationStage* explanation, const ExceptionPasses* passes) {
  writeProgress(8108);
  const AggInfo* info = currentAggInfo();
  if (!info) KAVFException::raise(8200, "ExceptionsRW: no aggregation info");
  std::ostream& out = ctx.out;
  const std::string fileName = resultFileName(options.resFile, ctx.spaceDir);
  std::vector<std::string> dimNames;
  for (int i = 0; i < info->numCubeBy(); ++i) {
    dimNames.push_back(ctx.cube.dimensionName(info->cubeByDim(i)));
  }

  std::unique_ptr<BatchOut> batch;
  std::unique_ptr<EssOut> ess;
  if (options.ess) {
    ess = std::make_unique<EssOut>(fileName, dimNames, out, passes && passes->ranSummary());
  } else if (options.batch) {
    batch = std::make_unique<BatchOut>(fileName, dimNames, out);
  }
  Columns columns(ctx.cube, *info, options.names);
  std::ostream* trace = options.debug.find('m') != std::string::npos ? &out : nullptr;
  int64_t undefined = 0;
  const int64_t sortMem = passes ? ctx.sortBytes() / 2 : ctx.sortBytes();
  for (int32_t depth = 0; depth <= lattice.topDepth(); ++depth) {
    for (Node* node : lattice.list(depth)) {
      if (node->state != Node::kComputed) continue;
      ScaleParams params;
      if (auto* model = dynamic_cast<NodeModelInfo*>(node->modelNode.get())) {
        params = model->scaleParams(*node);
      }
      if (explanation) explanation->prepareNode(*node);
      const int k = node->literal.length();
      const size_t nodeRec = node->recLen();
      ScoredSource scored(ctx, *node, params, passes, ess && passes && passes->ranSummary(), trace);
      Int32KeyComparator byLevelThenKey(1 + k);
      SortIterator sorted(scored, sortMem, ScoredSource::recLen(*node), byLevelThenKey,
                          ctx.spaceDir, nullptr, /*useArena=*/true);

      std::unique_ptr<KAVFOFStream> nodeFile;
      if (batch) {
        batch->prepareNode(node->literal.text(), node->cellCount);
      } else if (!ess) {
        // One file per node; a file that cannot be opened loses the node's lines.
        std::string name = ctx.spaceDir + node->literal.text();
        nodeFile = std::make_unique<KAVFOFStream>(name.c_str(), KAVF_OUT | KAVF_TRUNC);
        if (!nodeFile->is_open()) continue;
      }
      std::string sentence;
      for (const char* r; (r = sorted.next());) {
        int32_t neg;
        float score, expected, measure, inExc;
        std::memcpy(&neg, r, 4);
        const char* cell = r + 4;
        std::memcpy(&measure, cell + 4 * static_cast<size_t>(k) + 8, 4);
        std::memcpy(&score, cell + nodeRec, 4);
        std::memcpy(&expected, cell + nodeRec + 4, 4);
        std::memcpy(&inExc, cell + nodeRec + 8, 4);
        const int32_t level = -neg;
        columns.fill(*node, cell);
        // The sentence goes before the level of cells whose level is above 2.
        sentence = explanation && options.textExplain && level > 2
                       ? explanation->sentence(*node, cell)
                       : std::string();
        if (ess) {
          ess->write(columns.columns(), node->literal.text(), level, score, measure, expected,
                     static_cast<int32_t>(inExc));
        } else if (batch) {
          batch->write(columns.columns(), level, true);
          writeValues(batch->stream(), sentence, level, score, measure, expected, options.scale);
        } else {
          columns.writeLiteralOrder(*node, *nodeFile);
          writeValues(*nodeFile, sentence, level, score, measure, expected, options.scale);
        }
      }
      if (nodeFile) nodeFile->close();
      if (scored.undefined() > 0) {
        out << "Literal " << node->literal.text() << ": " << scored.undefined()
            << " cells without a defined score left out\n";
        undefined += scored.undefined();
      }
    }
  }
  if (undefined > 0) reportUndefined(out, undefined);
  if (batch) batch->close();
  if (ess) ess->close();
}

void runExceptionDetection(RunContext& ctx, const KernelOptions& options, int32_t alg,
                           ExplanationStage* explanation) {
  std::unique_ptr<Lattice> lattice = fitLattice(ctx, options, alg);

  // ---- the optional passes ("-var", "-summary") ----
  std::unique_ptr<ExceptionPasses> passes;
  if (options.var || options.summary) {
    passes = std::make_unique<ExceptionPasses>(ctx, *lattice);
    if (options.var) passes->runVar();
    if (options.summary) passes->runSummary();
  }

  // ---- the explanation pass ("-explain") ----
  // Runs on the fitted node files; the output stage below asks it for every node and line.
  if (explanation) explanation->run(ctx, *lattice);

  writeExceptionOutput(ctx, *lattice, options, explanation, passes.get());
}
