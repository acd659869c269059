#include "exceptions/detection.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include "cube/node_workers.h"
#include "exceptions/ess_writer.h"
#include "exceptions/exceptions_passes.h"
#include "exceptions/result_file.h"
#include "kavf_exception.h"
#include "kavf_progress.h"
#include "message_ids.h"
#include "message_stream.h"
#include "storage/arena.h"

namespace {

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

// The writing side of the output stage: the result file (or one file per node, or the "-ess"
// table), the member columns, the explanation sentences and the cells left out.
class ExceptionWriter {
 public:
  ExceptionWriter(RunContext& ctx, const KernelOptions& options, ExplanationStage* explanation,
                  const ExceptionPasses* passes)
      : ctx_(ctx), options_(options), explanation_(explanation) {
    const AggInfo* info = currentAggInfo();
    if (!info) KAVFException::raise(msg::kInternal, "ExceptionsRW: no aggregation info");
    const std::string fileName = resultFileName(options.resFile, ctx.spaceDir);
    std::vector<std::string> dimNames;
    for (int i = 0; i < info->numCubeBy(); ++i) {
      dimNames.push_back(ctx.cube.dimensionName(info->cubeByDim(i)));
    }
    if (options.ess) {
      ess_ = std::make_unique<EssOut>(fileName, dimNames, ctx.out, passes && passes->ranSummary());
    } else if (options.batch) {
      batch_ = std::make_unique<BatchOut>(fileName, dimNames, ctx.out);
    }
    columns_ = std::make_unique<Columns>(ctx.cube, *info, options.names);
  }

  // Starts a node's lines; false when the node's own file cannot be opened (its lines are lost).
  bool beginNode(const Node& node) {
    nodeFile_.reset();
    if (batch_) {
      batch_->prepareNode(node.literal.text(), node.cellCount);
    } else if (!ess_) {
      std::string name = ctx_.spaceDir + node.literal.text();
      nodeFile_ = std::make_unique<KAVFOFStream>(name.c_str(), KAVF_OUT | KAVF_TRUNC);
      if (!nodeFile_->is_open()) return false;
    }
    return true;
  }

  // Writes the node's scored cells (NodeScoring records) in their order, then the count of
  // its cells left out.
  void writeNode(Node& node, RecordSource& sorted, const std::function<int64_t()>& undefined);

  // The closing warning, and the result file closed.
  void finish() {
    if (undefined_ > 0) reportUndefined(ctx_.out, undefined_);
    if (batch_) batch_->close();
    if (ess_) ess_->close();
  }

 private:
  RunContext& ctx_;
  const KernelOptions& options_;
  ExplanationStage* explanation_;
  std::unique_ptr<BatchOut> batch_;
  std::unique_ptr<EssOut> ess_;
  std::unique_ptr<Columns> columns_;
  std::unique_ptr<KAVFOFStream> nodeFile_;
  int64_t undefined_ = 0;
};

void ExceptionWriter::writeNode(Node& node, RecordSource& sorted,
                                const std::function<int64_t()>& undefined) {
  const int k = node.literal.length();
  const size_t nodeRec = node.recLen();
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
    columns_->fill(node, cell);
    // The sentence goes before the level of cells whose level is above 2.
    sentence = explanation_ && options_.textExplain && level > 2
                   ? explanation_->sentence(node, cell)
                   : std::string();
    if (ess_) {
      ess_->write(columns_->columns(), node.literal.text(), level, score, measure, expected,
                  static_cast<int32_t>(inExc));
    } else if (batch_) {
      batch_->write(columns_->columns(), level, true);
      writeValues(batch_->stream(), sentence, level, score, measure, expected, options_.scale);
    } else {
      columns_->writeLiteralOrder(node, *nodeFile_);
      writeValues(*nodeFile_, sentence, level, score, measure, expected, options_.scale);
    }
  }
  if (nodeFile_) nodeFile_->close();
  const int64_t left = undefined();
  if (left > 0) {
    ctx_.out << "Literal " << node.literal.text() << ": " << left
             << " cells without a defined score left out\n";
    undefined_ += left;
  }
}

// The computed nodes in output order: from the grand total up, each depth in list order.
std::vector<Node*> outputNodes(Lattice& lattice) {
  std::vector<Node*> nodes;
  for (int32_t depth = 0; depth <= lattice.topDepth(); ++depth) {
    for (Node* node : lattice.list(depth)) {
      if (node->state == Node::kComputed) nodes.push_back(node);
    }
  }
  return nodes;
}

// One node after the other on this thread: each scored while its lines are written.
void writeNodesInTurn(const ScoringSetup& setup, const std::vector<Node*>& nodes,
                      ExplanationStage* explanation, std::ostream* trace, ExceptionWriter& writer) {
  const int64_t sortMem = setup.passes ? setup.ctx.sortBytes() / 2 : setup.ctx.sortBytes();
  for (Node* node : nodes) {
    const auto* model = dynamic_cast<const NodeModelInfo*>(node->modelNode.get());
    const ScaleParams params = outputScale(*node, model ? model->trace() : nullptr);
    if (explanation) explanation->prepareNode(*node);
    NodeScoring scoring(setup, *node, params, sortMem, trace);
    if (!writer.beginNode(*node)) continue;
    writer.writeNode(*node, scoring, [&] { return scoring.undefined(); });
  }
}

// What a worker leaves of one node for the output stage: how far it came (the scale, the node
// file opened, the cells scored and staged), where in the node's log each step ended, and the
// staged cells.
struct StagedNode {
  int reached = 0;
  size_t logEnd[2] = {0, 0};
  int64_t undefined = 0;
  std::unique_ptr<StagedCells> cells;
};

// Workers score and sort the nodes ahead, each node into staged cells, while this thread writes
// the nodes in order. A node's log (the model's trace, its messages, the lines of cells without
// a score) goes to the kernel output in the places it takes when the nodes are written in turn,
// and a worker's failure is raised when the node's turn comes. The sort budget is split between
// the workers (a piece of the process arena each); staged cells in memory take at most half the
// buffer memory, spread over the nodes that may be staged at one time.
void writeNodesAhead(const ScoringSetup& setup, const std::vector<Node*>& nodes, int workers,
                     ExplanationStage* explanation, bool traced, ExceptionWriter& writer) {
  RunContext& ctx = setup.ctx;
  const size_t ahead = 2 * static_cast<size_t>(workers);
  const int64_t sortShare = ctx.sortBytes() / workers;
  const int64_t sortMem = setup.passes ? sortShare / 2 : sortShare;
  const size_t stageBytes = static_cast<size_t>(ctx.bufferBytes() / 2) / (ahead + 1);
  ArenaShares arenas(static_cast<size_t>(ctx.sortBytes()), workers);
  std::vector<StagedNode> staged(nodes.size());
  auto score = [&](int worker, size_t i, std::ostream& log) {
    Arena::Scope scope(arenas.share(worker));
    StagedNode& s = staged[i];
    const Node& node = *nodes[i];
    const auto* model = dynamic_cast<const NodeModelInfo*>(node.modelNode.get());
    const ScaleParams params = outputScale(node, model && model->trace() ? &log : nullptr);
    s.logEnd[0] = static_cast<size_t>(log.tellp());
    s.reached = 1;
    NodeScoring scoring(setup, node, params, sortMem, traced ? &log : nullptr);
    s.logEnd[1] = static_cast<size_t>(log.tellp());
    s.reached = 2;
    s.cells =
        std::make_unique<StagedCells>(scoring, NodeScoring::recLen(node), stageBytes, ctx.spaceDir);
    s.undefined = scoring.undefined();
    s.reached = 3;
  };
  auto write = [&](size_t i, std::string& log, const std::exception_ptr& failure) {
    StagedNode& s = staged[i];
    Node& node = *nodes[i];
    size_t written = 0;
    // The log up to the end of `step`; a failure in that step is raised after it.
    auto logTo = [&](int step) {
      const size_t end = step < s.reached && step < 2 ? s.logEnd[step] : log.size();
      ctx.out.write(log.data() + written, static_cast<std::streamsize>(end - written));
      written = end;
      if (s.reached <= step) raiseNodeFailure(failure);
    };
    logTo(0);
    if (explanation) explanation->prepareNode(node);
    logTo(1);
    if (!writer.beginNode(node)) {
      s.cells.reset();
      return;
    }
    logTo(2);
    writer.writeNode(node, *s.cells, [&] { return s.undefined; });
    s.cells.reset();
  };
  streamNodeTasks(workers, nodes.size(), ahead, score, write);
}

}  // namespace

void writeExceptionOutput(RunContext& ctx, Lattice& lattice, const KernelOptions& options,
                          ExplanationStage* explanation, const ExceptionPasses* passes) {
  writeProgress(msg::kProgressOutput);
  ExceptionWriter writer(ctx, options, explanation, passes);
  std::ostream* trace = options.debug.find('m') != std::string::npos ? &ctx.out : nullptr;
  const ScoringSetup setup{ctx, passes, options.ess && passes && passes->ranSummary()};
  const std::vector<Node*> nodes = outputNodes(lattice);
  // As many workers as there are threads and nodes, and as the sort budget has minimum shares
  // for (each worker sorts twice at once with the passes).
  const int64_t shares = ctx.sortBytes() / (RunContext::kMinSortBytes * (passes ? 2 : 1));
  const int workers = static_cast<int>(
      std::min<int64_t>({ctx.threads, static_cast<int64_t>(nodes.size()), shares}));
  if (workers <= 1) {
    writeNodesInTurn(setup, nodes, explanation, trace, writer);
  } else {
    writeNodesAhead(setup, nodes, workers, explanation, trace != nullptr, writer);
  }
  writer.finish();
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
