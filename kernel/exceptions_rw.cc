/*
 * Checks the exception options, fits the lattice and writes the results. runExceptionDetection
 * settles the algorithm with checkExceptionOptions, fills FitSettings and parses the "-model" term
 * list into excluded terms. It then loads and runs the LatticeFit and hands it to
 * writeExceptionOutput. That function walks the nodes depth by depth: it loads each node, scores
 * its cells with scoreNode, and writes them to an ess file, a batch file or a file per node. It
 * releases each node before moving to the next. Columns turns a cell's key into the member texts
 * all three writers use.
 */
#include "exceptions_rw.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "batch_out.h"
#include "ess_writer.h"
#include "kavf_exception.h"
#include "kavf_progress.h"


namespace {
// "L" and the global numbers (level offset of the dimension - 1 + level) of the pairs.
std::string literalText(const FitSchema& schema, const FitLiteral& lit) {
  // Example: if dimension 0 has 3 levels, the pair (1, 2) gives offset 2 and the number 2 - 1 + 2
  // = 3. The numbers of several pairs are appended with no separator.
  std::string text = "L";
  for (const auto& [dim, level] : lit) {
    int offset = 0;
    for (int d = 0; d < dim && d < schema.numDims(); ++d) offset += schema.levelCount(d) - 1;
    text += std::to_string(offset - 1 + level);
  }
  return text;
}
}  // namespace

// Returns the algorithm to run, which may be switched: explanations turn ALG_MULTI into
// ALG_SINGLE, and a term list turns ALG_SINGLE into ALG_MULTI. A conflicting combination raises id
// 8200, except counts with explanations, which raises 8216.
int32_t checkExceptionOptions(const KernelOptions& options, int32_t alg, int numFunctions) {
  if (numFunctions < 2) {
    KAVFException::raise(8200, "ExceptionsRW: less than two aggregation function");
  }
  if (options.explain && alg != ALG_SINGLE) {
    if (isTimeAlg(alg)) {
      KAVFException::raise(8200,
                           "ExceptionsRW: Cannot use explanations with time series regression");
    }
    if (alg == ALG_MULTI) alg = ALG_SINGLE;
  }
  if (!options.model.empty() && (alg == ALG_SINGLE || isTimeAlg(alg))) {
    if (isTimeAlg(alg)) {
      KAVFException::raise(8200,
                           "ExceptionsRW: Cannot use model selection with time series regression ");
    }
    // With explanations, the first block has already turned ALG_MULTI into ALG_SINGLE, so
    // explanations combined with a term list always reach the error just below.
    alg = ALG_MULTI;
    if (options.explain) {
      KAVFException::raise(8200,
                           "ExceptionsRW: Explanations with model selection not implemented: use "
                           "only one of the options at a time");
    }
  }
  // The model's own checks.
  if (!options.model.empty() && alg != ALG_MULTI) KAVFException::raise(8200, "Model::getModel");
  if (options.modelType == "Counts" && options.explain) KAVFException::raise(8216);
  return alg;
}

// finishNode gives the node's scale parameters. Each cell then gets its level from exceptionLevel,
// and level 1 cells are dropped. The kept cells carry their index into node.cells so the writers
// can find the key and the measure.
std::vector<ScoredCell> scoreNode(const FitNode& node, int32_t code, std::ostream* trace) {
  const ScaleParams params = node.model->finishNode(
      node.cellCount(), static_cast<int>(node.literal.size()), node.text, trace);
  std::vector<ScoredCell> out;
  for (size_t i = 0; i < node.cells.size(); ++i) {
    const FittedCell& c = node.cells[i];
    const int32_t level = exceptionLevel(c, params);
    if (level == 1) continue;
    if (level - 1 <= 1) {
      // A level-2 cell is kept only when its residual word, read as an integer, minus 1 is
      // greater than 1: in effect when the residual is a positive number.
      int32_t bits;
      std::memcpy(&bits, &c.r, sizeof bits);
      if (!(static_cast<int64_t>(bits) - 1 > 1)) continue;
    }
    // For counts the fitted expected count is the expected value.
    double expected = code == MODEL_COUNTS ? c.w : expectedValue(c.y, c.r);
    out.push_back({static_cast<uint32_t>(i), level,
                   static_cast<float>(standardize(c, params.scale, params.code)), expected});
  }
  // stable_sort keeps cells of equal level in their stored order, so all level 5 cells come first
  // in node order, then the level 4 cells, and so on.
  std::stable_sort(out.begin(), out.end(),
                   [](const ScoredCell& a, const ScoredCell& b) { return a.level > b.level; });
  return out;
}

namespace {

// Member column texts of one cell of a node: one per cube-by dimension, empty when aggregated.
class Columns {
 public:
  // texts_ and ptrs_ hold one slot per dimension name. texts_ is reused from cell to cell, so the
  // column pointers describe only the cell of the last fill.
  Columns(const LatticeFit& fit, const OutputContext& ctx)
      : fit_(fit), ctx_(ctx), texts_(ctx.dimNames.size()), ptrs_(ctx.dimNames.size()) {}

  void fill(const FitNode& node, FitKey key) {
    // The reset comes first so that a dimension missing from this node's literal stays null, which
    // BatchOut writes as an empty column.
    std::fill(ptrs_.begin(), ptrs_.end(), nullptr);
    for (size_t pos = 0; pos < node.literal.size(); ++pos) {
      int dim = node.literal[pos].first;
      uint32_t m = fit_.member(node, key, static_cast<int>(pos));
      texts_[dim] = ctx_.options->names ? ctx_.namer->name(dim, m) : std::to_string(m);
      if (texts_[dim].size() > 500) texts_[dim].resize(500);
      ptrs_[dim] = &texts_[dim];
    }
  }
  const std::vector<const std::string*>& columns() const { return ptrs_; }
  // The node's members in literal order.
  void writeLiteralOrder(const FitNode& node, std::ostream& out) const {
    // This reads texts_ as the last fill left it, so fill must have been called for the same cell.
    for (const auto& p : node.literal) out << texts_[p.first] << '\t';
  }

 private:
  const LatticeFit& fit_;
  const OutputContext& ctx_;
  std::vector<std::string> texts_;
  std::vector<const std::string*> ptrs_;
};

// With scaleFlag the first value column is the standardized score, otherwise the level. The
// measure is looked up in node.cells by the stored index, and the expected value is narrowed to
// float before printing.
void writeValues(std::ostream& out, const ScoredCell& s, const FitNode& node, bool scaleFlag) {
  if (scaleFlag) {
    out << s.score;
  } else {
    out << s.level;
  }
  out << '\t' << node.cells[s.index].y << '\t' << static_cast<float>(s.expected) << '\n';
}

}  // namespace

void writeExceptionOutput(LatticeFit& fit, const OutputContext& ctx) {
  const KernelOptions& options = *ctx.options;
  std::ostream& out = *ctx.out;
  std::ostream* trace = options.debug.find('m') != std::string::npos ? ctx.out : nullptr;
  const int32_t code = fit.settings().code;
  const std::string fileName = resultFileName(options.resFile, ctx.spaceDir);

  std::unique_ptr<BatchOut> batch;
  std::unique_ptr<EssOut> ess;
  // ess takes precedence over batch. With neither, each node goes to its own file in the space
  // directory, named by the node text.
  if (options.ess) {
    ess = std::make_unique<EssOut>(fileName, ctx.dimNames, out);
  } else if (options.batch) {
    batch = std::make_unique<BatchOut>(fileName, ctx.dimNames, out);
  }
  Columns columns(fit, ctx);
  for (int depth = 0; depth < fit.numDepths(); ++depth) {
    for (int n : fit.depthList(depth)) {
      fit.load(n);
      const FitNode& node = fit.node(n);
      std::vector<ScoredCell> cells = scoreNode(node, code, trace);
      if (ess) {
        for (const ScoredCell& s : cells) {
          columns.fill(node, node.keys[s.index]);
          ess->write(columns.columns(), node.text, s.level, s.score, node.cells[s.index].y,
                     static_cast<float>(s.expected));
        }
      } else if (batch) {
        // These writes are forced, so neither prepareNode's line limit nor write's level rule
        // drops any of scoreNode's cells here.
        batch->prepareNode(node.text, node.cellCount());
        for (const ScoredCell& s : cells) {
          columns.fill(node, node.keys[s.index]);
          batch->write(columns.columns(), s.level, true);
          writeValues(batch->stream(), s, node, options.scale);
        }
      } else {
        // One file per node; a file that cannot be opened loses the node's lines.
        std::string name = ctx.spaceDir + node.text;
        KAVFOFStream file(name.c_str(), KAVF_OUT | KAVF_TRUNC);
        if (!file.is_open()) continue;
        for (const ScoredCell& s : cells) {
          columns.fill(node, node.keys[s.index]);
          columns.writeLiteralOrder(node, file);
          writeValues(file, s, node, options.scale);
        }
        file.close();
      }
      fit.release(n);
    }
  }
  if (batch) batch->close();
  if (ess) ess->close();
}

void runExceptionDetection(const FitSchema& schema, FitInput& input, int32_t alg,
                           const OutputContext& ctx, int numFunctions, int timeDim) {
  const KernelOptions& options = *ctx.options;
  writeProgress(8106);
  // The default aggregation: the residual function and the measure sum.
  alg = checkExceptionOptions(options, alg, numFunctions);
  if (isTimeAlg(alg) && timeDim < 0) {
    KAVFException::raise(8200,
                         "ExceptionsRW: time series algorithms need a TimeDim in the -agg "
                         "file");
  }
  FitSettings settings;
  settings.alg = alg;
  settings.timeDim = timeDim;
  settings.code = modelCodeFor(options.modelType);
  settings.maxIter = options.maxIter;
  settings.thres = options.thres;
  settings.thresPercent = options.thresPercent;
  settings.out = ctx.out;
  settings.spill = true;
  settings.spaceDir = ctx.spaceDir;
  settings.memBytes = options.memBytes;
  if (options.debug.find('m') != std::string::npos) settings.trace = ctx.out;
  if (options.model == "auto") {
    KAVFException::raise(8200, "Model::getModel: the automatic model is not available");
  }
  // The term-list model: the terms that are not to be used as effects.
  *ctx.out << "Model contains ";
  if (!options.model.empty()) {
    size_t start = 0;
    // The loop runs while start <= size, so a trailing comma still yields one empty last text; a
    // term that parses to empty is printed but not excluded. Example: "A," gives "A" (0..1), then
    // start 2 yields the empty text, and start 3 ends the loop.
    while (start <= options.model.size()) {
      size_t comma = options.model.find(',', start);
      if (comma == std::string::npos) comma = options.model.size();
      FitLiteral term = parseTermLiteral(options.model.substr(start, comma - start));
      *ctx.out << literalText(schema, term) << ' ';
      if (!term.empty()) settings.excludedTerms.push_back(std::move(term));
      start = comma + 1;
    }
  }
  *ctx.out << '\n';
  // The fit takes settings by move. Input is loaded and the fit is run; progress 8108 is reported,
  // and only then are the results written.
  LatticeFit fit(schema, std::move(settings));
  fit.load(input);
  fit.run();
  writeProgress(8108);
  writeExceptionOutput(fit, ctx);
}
