// PageModel: everything the deviation report shows, gathered from a cubesift result and the
// cube it came from, independent of how it is drawn (the HTML page and the plain CSV table
// both render it).
//
// For each listed deviation the model holds a neighbourhood picture:
// - series: the measure along each dimension in which the cell has neighbours, the other
//   dimensions held at the cell's members, ordered by how much the values vary (their relative
//   spread, largest first: the page shows that one first). The neighbours are the periods of the
//   cell's generation for a time dimension, otherwise the cell's siblings (its parent's
//   children).
// - a heat map of the two dimensions whose neighbours vary most: each cell's ratio to its row and
//   column pattern, 1 where the cell follows both.
#ifndef VARSIFT_REPORT_PAGE_MODEL_H_
#define VARSIFT_REPORT_PAGE_MODEL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "cube.h"
#include "findings.h"
#include "result_file.h"

namespace varsift::report {

// Neighbours shown along one dimension at most, in a series and along each side of a heat map; a
// longer list is cut to a window around the cell.
constexpr size_t kMaxSeriesNeighbours = 48;
constexpr size_t kMaxHeatMapNeighbours = 16;

struct PageDimension {
  std::string name;
  bool time = false;
};

// A member of the page: the members of the listed cells, their neighbours and ancestors.
struct PageMember {
  std::string name;
  int parent = -1;  // page member index; -1 for a dimension member
  int dimension = 0;
  int generation = 1;  // 1: the dimension member, "All"
};

// A series of a deviation's picture and the cell's position in it.
struct SeriesRef {
  int series = 0;  // index into PageModel::series
  int focus = 0;
};

// Where a deviation's pictures are: its series along every dimension that has neighbours, the
// one whose neighbours vary most first, and its heat map (index into PageModel::heatMaps, -1:
// none) with the cell's position. Cells that differ only along the pictured dimensions share the
// pictures' data.
struct Neighbourhood {
  std::vector<SeriesRef> series;
  int heatMap = -1;
  int focusRow = 0;
  int focusColumn = 0;
};

struct PageDeviation {
  int rank = 0;              // 1-based position in the result file
  size_t line = 0;           // line of the result file
  std::vector<int> members;  // page member per dimension, in PageModel::dimensions order
  double actual = 0;
  double expected = 0;
  double magnitude = 0;
  int direction = 0;  // 1 above the expected value, -1 below, 0 neither
  Neighbourhood neighbourhood;
};

struct Series {
  int dimension = 0;
  std::vector<int> members;    // page members along the dimension
  std::vector<double> values;  // NaN where the cube holds no value
};

struct HeatMap {
  int rowDimension = 0;
  int columnDimension = 0;
  std::vector<int> rows;
  std::vector<int> columns;
  std::vector<double> values;  // row-major; NaN where missing
  std::vector<double> ratios;  // row-major; NaN where no ratio can be formed
};

struct RunFacts {
  std::string resultFile;
  std::string minedAt;  // when the result was written, for people
};

struct PageRun {
  std::string location;
  std::string application;
  std::string database;
  std::string measure;
  std::string resultFile;
  std::string minedAt;
  size_t deviations = 0;  // rows of the result file
};

struct PageModel {
  PageRun run;
  std::vector<PageDimension> dimensions;  // the result's dimensions, in its column order
  std::vector<PageMember> members;
  std::vector<PageDeviation> deviations;  // best first
  std::vector<Series> series;
  std::vector<HeatMap> heatMaps;
};

// Largest cross product of a cell's neighbours along all dimensions asked for in one report (the
// server reads the cube once for it); beyond it each series and heat map is asked for alone.
constexpr size_t kMaxBlockCells = 1 << 16;

// Builds the model of the first `top` rows of the result. ReportError when a dimension, the
// measure or any member of the result (every row is checked) is not in the cube, naming each.
PageModel BuildPageModel(const ResultFile& result, const Cube& cube, const RunFacts& facts,
                         size_t top, size_t maxBlockCells = kMaxBlockCells);

// "All" for a dimension member, else "Generation <n>".
std::string LevelName(const PageMember& member);
// The names of the member's ancestors, the dimension member first.
std::vector<std::string> AncestorPath(const PageModel& model, int member);

// The listed deviations grouped into findings, one per root cause (findings/findings.h): the
// page lists them before the deviations and the plain table gives each row its finding.
findings::Grouping GroupIntoFindings(const PageModel& model);
// The listed deviations as the rows the grouping reads (member paths below the dimension
// member, value, expected value, magnitude).
std::vector<findings::Row> FindingRows(const PageModel& model);

// Each cell's ratio to its row and column pattern: the pattern is fitted to the logarithms by
// median polish (row and column medians swept out in turn), so that a deviating cell moves
// neither its row's nor its column's level; the ratio is exp of the cell's residual. NaN for a
// missing cell and for a value not above 0.
std::vector<double> PatternRatios(const std::vector<double>& values, size_t rows, size_t columns);

}  // namespace varsift::report

#endif  // VARSIFT_REPORT_PAGE_MODEL_H_
