// Scoring one node's cells for the output stage: every cell of the node file gets its level,
// score and expected value; the cells that are written come out sorted by level (largest
// first), then by key. A node is either scored while its lines are written, or scored ahead
// on a worker and its sorted cells staged until the output stage writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cube/compute_aggs.h"
#include "model/node_model_info.h"
#include "storage/record_file.h"
#include "storage/record_source.h"

class ExceptionPasses;
class SortIterator;
class Comparator;

// One exception cell of a node as the output stage writes it.
struct ScoredCell {
  int32_t level;   // self-exception level
  float score;     // standardized residual
  float measure;   // y
  float expected;  // the value the model expects
};

// The level of one cell (key words then the values block at `keyBytes`) into `out`; false when
// it is not written (level 1, or level 2 with a residual that is not a positive number).
bool scoreCell(const char* cell, size_t keyBytes, const ScaleParams& params, ScoredCell& out);
// Fills the score, measure and expected value of a cell that is written.
void completeScore(const char* cell, size_t keyBytes, const ScaleParams& params, ScoredCell& out);

// The same for the output stage's many cells, each formula computed once: kUndefined where
// scoreDefined is false (the cell is left out); else `out` gets the level, score and measure
// (as scoreCell and completeScore give them) and the verdict says whether scoreCell keeps it.
// The expected value follows from expectedOf for the cells written.
enum class CellVerdict { kUndefined, kNotWritten, kWritten };
CellVerdict scoreOnce(const FittedCell& c, const ScaleParams& params, ScoredCell& out);
// The expected value a cell is written with: for counts the fitted count (word 1), else
// expectedValue(y, r).
float expectedOf(const FittedCell& c, int32_t code);

// The scale parameters a node's cells are scored with (defaults for a node without a model);
// the model's trace ("-debug m") goes to `trace`.
ScaleParams outputScale(const Node& node, std::ostream* trace);

// What every node of one output stage is scored with.
struct ScoringSetup {
  RunContext& ctx;
  // The results of "-var" and "-summary", or null: with them the node's cells are read in key
  // order (a second sort) beside the per-cell values of the passes.
  const ExceptionPasses* passes = nullptr;
  // A cell that is no exception but whose in-exception is above 1 is written (as level 1).
  bool inExcLines = false;
};

// The cells of one node that are written, in output order. Each record: the negated level, the
// node-file record (key words and values block), the score, the expected value and the
// in-exception. The node file is opened at once; the cells are read, scored and sorted at the
// first next().
class NodeScoring : public RecordSource {
 public:
  // `sortMem`: the memory of each sort (two with the passes). `trace`, when given, receives a
  // line for each cell without a defined score.
  NodeScoring(const ScoringSetup& setup, const Node& node, const ScaleParams& params,
              int64_t sortMem, std::ostream* trace);
  ~NodeScoring() override;

  const char* next() override;
  // Cells whose score is not defined (left out), once every record was read.
  int64_t undefined() const;

  static size_t recLen(const Node& node) { return 4 + node.recLen() + 12; }

 private:
  class Scored;
  std::unique_ptr<Scored> scored_;
  std::unique_ptr<Comparator> order_;
  std::unique_ptr<SortIterator> sorted_;
};

// A node's sorted cells kept until the output stage writes them: in memory while they take at
// most `memBytes`, else in a temporary file in `dir`. Reads all of `sorted` when made; next()
// then hands the records back in the same order.
class StagedCells : public RecordSource {
 public:
  StagedCells(RecordSource& sorted, size_t recLen, size_t memBytes, const std::string& dir);
  ~StagedCells() override;

  const char* next() override;
  bool inFile() const { return file_ != nullptr; }

 private:
  size_t recLen_;
  std::vector<char> memory_;
  size_t pos_ = 0;
  std::unique_ptr<TempFile> file_;
  std::unique_ptr<RecordReader> reader_;
};
