/*
 * Turns a result file and its cube into the page model behind the deviation page. ModelBuilder
 * first matches the result's dimensions, measure and row members to the cube, throwing ReportError
 * that lists the mismatches. It then gives compact page ids to each member it touches, parents
 * before children. For each of the top rows it finds the cell's neighbours per dimension, asks the
 * cube for their values once per distinct query, ranks the series by relative spread and builds a
 * heat map from the two most varying axes. PatternRatios scores heat-map cells against their row
 * and column pattern by median polish, and FindingRows turns deviations into member paths for
 * grouping into findings.
 */
#include "page_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "findings.h"
#include "report_error.h"

namespace varsift::report {
namespace {

// Marks absent values in ratios and the median of an empty vector; NaN fails isfinite, so later
// steps skip it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t kNamedMissing = 10;  // missing members named in one message
// Upper bound on median-polish rounds; PatternRatios stops earlier once no swept median exceeds
// 1e-12 in size.
constexpr int kPolishSweeps = 20;

// Relative spread of the values that are present: standard deviation over |mean|; -1 when
// fewer than two values are present or their mean is 0.
double relativeSpread(const std::vector<double>& values) {
  double sum = 0;
  size_t n = 0;
  for (double v : values) {
    if (std::isfinite(v)) {
      sum += v;
      ++n;
    }
  }
  // A sum of 0 means a mean of 0, where the ratio is undefined; -1 ranks such an axis below every
  // real spread, which is never negative.
  if (n < 2 || sum == 0) return -1;
  const double mean = sum / static_cast<double>(n);
  double squares = 0;
  for (double v : values) {
    if (std::isfinite(v)) squares += (v - mean) * (v - mean);
  }
  // Population standard deviation, divided by n and not n - 1. Example: {1, 2, NaN, 3} has mean 2
  // and squares 2, giving sqrt(2/3) / 2 ≈ 0.41.
  return std::sqrt(squares / static_cast<double>(n)) / std::fabs(mean);
}

// A dimension's neighbours of one cell member.
struct Axis {
  int dimension = 0;         // position in the result's dimensions
  std::vector<int> members;  // cube ids
  // Index of the cell's own member within members.
  int focus = 0;
  // Set by neighbourhood; stays -1 when relativeSpread has no answer.
  double spread = -1;  // of the series along the axis
};

// The window of at most `most` members around the focus.
void cutWindow(Axis& axis, size_t most) {
  if (axis.members.size() <= most) return;
  const size_t focus = static_cast<size_t>(axis.focus);
  // Keeps the focus centred where it can and shifts the window at either end. Example with 30
  // members and most = 12: focus 3 keeps 0..11 and stays 3; focus 20 starts at 14 and becomes 6;
  // focus 28 starts at min(22, 18) = 18 and becomes 10.
  size_t first = focus >= most / 2 ? focus - most / 2 : 0;
  first = std::min(first, axis.members.size() - most);
  auto begin = axis.members.begin() + static_cast<std::ptrdiff_t>(first);
  axis.members = std::vector<int>(begin, begin + static_cast<std::ptrdiff_t>(most));
  axis.focus -= static_cast<int>(first);
}

// The values of the cross product of a cell's axes (the first varying slowest) and the lines
// and planes through the cell in it.
struct Block {
  // Refers to the caller's axes, which must outlive the block and keep their member counts.
  const std::vector<Axis>& axes;
  const std::vector<double>* values;  // null: too large to ask for at once

  // The flat index of one position per axis.
  size_t index(const std::vector<size_t>& at) const {
    size_t i = 0;
    // Row-major order: with axes of 3 and 4 members, position {1, 2} is 1 * 4 + 2 = 6.
    for (size_t k = 0; k < axes.size(); ++k) i = i * axes[k].members.size() + at[k];
    return i;
  }
  std::vector<size_t> focus() const {
    std::vector<size_t> at;
    for (const Axis& axis : axes) at.push_back(static_cast<size_t>(axis.focus));
    return at;
  }
  // Along axis k, the other axes at the cell.
  std::vector<double> line(size_t k) const {
    std::vector<size_t> at = focus();
    std::vector<double> out;
    // Needs values to be non-null; neighbourhood checks this before calling line or plane.
    for (at[k] = 0; at[k] < axes[k].members.size(); ++at[k]) out.push_back((*values)[index(at)]);
    return out;
  }
  // Rows along axis r from position r0, columns along axis c from c0, the others at the cell.
  std::vector<double> plane(size_t r, size_t c, size_t r0, size_t rows, size_t c0,
                            size_t columns) const {
    std::vector<size_t> at = focus();
    std::vector<double> out;
    for (size_t i = 0; i < rows; ++i) {
      for (size_t j = 0; j < columns; ++j) {
        // r0 and c0 are offsets into the block's axes, so a narrower heat-map window reads a
        // sub-rectangle of the block, row by row.
        at[r] = r0 + i;
        at[c] = c0 + j;
        out.push_back((*values)[index(at)]);
      }
    }
    return out;
  }
};

// Holds the inputs and every cache for one page build; build is its only public entry.
class ModelBuilder {
 public:
  ModelBuilder(const ResultFile& result, const Cube& cube, const RunFacts& facts,
               size_t maxBlockCells)
      : ivResult(result), ivCube(cube), ivFacts(facts), ivMaxBlockCells(maxBlockCells) {}

  // Resolves names first, then fills the model for the first top rows.
  PageModel build(size_t top);

 private:
  void resolveDimensions();
  // Cube member of every row and dimension; throws naming the members the cube lacks.
  std::vector<std::vector<int>> resolveMembers() const;
  // Page id of a cube member, registering it and its ancestors on first use.
  int pageMember(int cubeId);
  // The members the cell holds outside the axes' dimensions, and the measure.
  std::vector<int> fixedFor(const std::vector<const Axis*>& axes,
                            const std::vector<int>& cell) const;
  // The cell member's siblings, or for a time dimension its generation, with the focus on the
  // cell. The axis is empty when the member has no parent, is alone, or is missing from that list.
  Axis neighbours(const std::vector<int>& cell, int dim) const;
  // The cube's values, asked once per set of axes and fixed members.
  const std::vector<double>& values(const std::vector<const Axis*>& axes,
                                    const std::vector<int>& cell);
  // Series per axis ordered by spread, plus a heat map when at least two axes exist.
  Neighbourhood neighbourhood(const std::vector<int>& cell);
  // The series or heat map of these values, shared with any earlier cell of the same query.
  int series(const Axis& axis, const std::vector<int>& cell, const std::vector<double>& v);
  int heatMap(const Axis& rows, const Axis& columns, const std::vector<int>& cell,
              const std::vector<double>& v);

  const ResultFile& ivResult;
  const Cube& ivCube;
  const RunFacts& ivFacts;
  // Largest cross product of axes read with a single cube query.
  const size_t ivMaxBlockCells;
  PageModel ivModel;
  std::vector<int> ivCubeDimension;                          // cube dimension per result dimension
  int ivMeasure = -1;                                        // cube member
  std::map<int, int> ivPageOf;                               // cube member -> page member
  // Map nodes never move, so references returned by values stay valid while later queries are
  // added.
  std::map<std::vector<int>, std::vector<double>> ivValues;  // query key -> values
  std::map<std::vector<int>, int> ivSeriesOf;                // query key -> series
  std::map<std::vector<int>, int> ivHeatMapOf;               // query key -> heat map
};

// The key of a query: each axis's dimension and members, then the fixed members.
std::vector<int> queryKey(const std::vector<const Axis*>& axes, const std::vector<int>& fixed) {
  std::vector<int> key;
  for (const Axis* axis : axes) {
    // Dimensions become negative markers (-1 - d), which cannot equal a member id, since
    // resolution rejects negative ids. The same members along different dimensions therefore give
    // different keys.
    key.push_back(-1 - axis->dimension);
    key.insert(key.end(), axis->members.begin(), axis->members.end());
  }
  // Ends the axes, so the last axis's members cannot run into the fixed members.
  key.push_back(-1000000);
  key.insert(key.end(), fixed.begin(), fixed.end());
  return key;
}

void ModelBuilder::resolveDimensions() {
  const auto& dims = ivCube.dimensions();
  const std::string cubeName = ivCube.logon().application + "." + ivCube.logon().database;
  for (const std::string& name : ivResult.dimensions) {
    auto it =
        std::find_if(dims.begin(), dims.end(), [&](const Dimension& d) { return d.name == name; });
    if (it == dims.end()) {
      throw ReportError("the result's dimension \"" + name + "\" is not a dimension of " +
                        cubeName);
    }
    const int d = static_cast<int>(it - dims.begin());
    // Naming the same dimension twice is an error rather than a second axis.
    if (std::find(ivCubeDimension.begin(), ivCubeDimension.end(), d) != ivCubeDimension.end()) {
      throw ReportError("the result names dimension \"" + name + "\" twice");
    }
    ivCubeDimension.push_back(d);
    ivModel.dimensions.push_back({name, it->time});
  }
  ivMeasure = ivCube.find(ivResult.measure);
  if (ivMeasure < 0) {
    throw ReportError("the result's measure \"" + ivResult.measure + "\" is not a member of " +
                      cubeName);
  }
  // fixedFor adds the measure beside the cell's own members in every query, so it must come from a
  // dimension the cell does not already fix.
  const int measureDim = ivCube.member(ivMeasure).dimension;
  if (std::find(ivCubeDimension.begin(), ivCubeDimension.end(), measureDim) !=
      ivCubeDimension.end()) {
    throw ReportError("the result's measure \"" + ivResult.measure +
                      "\" belongs to one of its own dimensions, \"" + dims[measureDim].name + "\"");
  }
}

std::vector<std::vector<int>> ModelBuilder::resolveMembers() const {
  std::vector<std::vector<int>> cells;
  std::vector<std::string> missing;
  // Each unknown (dimension, name) pair is reported once, at its first line, however many rows
  // repeat it.
  std::set<std::pair<size_t, std::string>> seen;
  for (const ResultRow& row : ivResult.rows) {
    std::vector<int> cell;
    for (size_t d = 0; d < row.members.size(); ++d) {
      const int id = ivCube.find(row.members[d]);
      const int dim = ivCubeDimension[d];
      // A name found in the wrong dimension also counts as missing, and the message names the
      // dimension it does belong to.
      if (id < 0 || ivCube.member(id).dimension != dim) {
        if (seen.emplace(d, row.members[d]).second) {
          std::string where = "line " + std::to_string(row.line);
          if (id >= 0) {
            where += "; a member of " + ivCube.dimensions()[ivCube.member(id).dimension].name;
          }
          missing.push_back("\"" + row.members[d] + "\" of " + ivResult.dimensions[d] + " (" +
                            where + ")");
        }
        // Placeholder only: any missing member ends in the throw below, so the returned cells hold
        // valid ids.
        cell.push_back(-1);
        continue;
      }
      cell.push_back(id);
    }
    cells.push_back(std::move(cell));
  }
  if (!missing.empty()) {
    std::string message = std::to_string(missing.size()) + " member" +
                          (missing.size() == 1 ? "" : "s") + " of the result " +
                          (missing.size() == 1 ? "is" : "are") + " not in their dimensions of " +
                          ivCube.logon().application + "." + ivCube.logon().database + ": ";
    // At most kNamedMissing are listed; with 13 missing, ten are named and " and 3 more" follows.
    for (size_t k = 0; k < missing.size() && k < kNamedMissing; ++k) {
      message += (k > 0 ? ", " : "") + missing[k];
    }
    if (missing.size() > kNamedMissing) {
      message += " and " + std::to_string(missing.size() - kNamedMissing) + " more";
    }
    throw ReportError(message);
  }
  return cells;
}

int ModelBuilder::pageMember(int cubeId) {
  auto it = ivPageOf.find(cubeId);
  if (it != ivPageOf.end()) return it->second;
  const Member& m = ivCube.member(cubeId);
  // The recursion registers the parent first, so a parent's page id is always smaller than its
  // child's.
  const int parent = m.parent >= 0 ? pageMember(m.parent) : -1;
  // Position of the member's dimension among the result's dimensions.
  const int dim =
      static_cast<int>(std::find(ivCubeDimension.begin(), ivCubeDimension.end(), m.dimension) -
                       ivCubeDimension.begin());
  const int id = static_cast<int>(ivModel.members.size());
  ivModel.members.push_back({m.name, parent, dim, m.generation});
  ivPageOf.emplace(cubeId, id);
  return id;
}

std::vector<int> ModelBuilder::fixedFor(const std::vector<const Axis*>& axes,
                                        const std::vector<int>& cell) const {
  // The measure comes first, then the cell's members in result-dimension order, skipping
  // dimensions that run along an axis.
  std::vector<int> fixed{ivMeasure};
  for (int d = 0; d < static_cast<int>(cell.size()); ++d) {
    if (std::none_of(axes.begin(), axes.end(), [d](const Axis* a) { return a->dimension == d; })) {
      fixed.push_back(cell[d]);
    }
  }
  return fixed;
}

const std::vector<double>& ModelBuilder::values(const std::vector<const Axis*>& axes,
                                                const std::vector<int>& cell) {
  // The same axes and fixed members give the same key, so the cube is asked only once for them.
  const std::vector<int> fixed = fixedFor(axes, cell);
  std::vector<int> key = queryKey(axes, fixed);
  auto it = ivValues.find(key);
  if (it != ivValues.end()) return it->second;
  std::vector<std::vector<int>> members;
  for (const Axis* axis : axes) members.push_back(axis->members);
  return ivValues.emplace(std::move(key), ivCube.values(members, fixed)).first->second;
}

Axis ModelBuilder::neighbours(const std::vector<int>& cell, int dim) const {
  Axis axis;
  axis.dimension = dim;
  const int id = cell[dim];
  const Member& m = ivCube.member(id);
  if (m.parent < 0) return axis;  // aggregated over the dimension
  std::vector<int> members =
      ivModel.dimensions[dim].time ? ivCube.generationOf(id) : ivCube.member(m.parent).children;
  auto at = std::find(members.begin(), members.end(), id);
  // A single member gives nothing to compare against.
  if (members.size() < 2 || at == members.end()) return axis;
  axis.focus = static_cast<int>(at - members.begin());
  axis.members = std::move(members);
  return axis;
}

int ModelBuilder::series(const Axis& axis, const std::vector<int>& cell,
                         const std::vector<double>& v) {
  // Keyed like values, so deviations with the same query share one series entry in the model.
  std::vector<int> key = queryKey({&axis}, fixedFor({&axis}, cell));
  auto it = ivSeriesOf.find(key);
  if (it != ivSeriesOf.end()) return it->second;
  Series s;
  s.dimension = axis.dimension;
  for (int id : axis.members) s.members.push_back(pageMember(id));
  s.values = v;
  ivModel.series.push_back(std::move(s));
  return ivSeriesOf.emplace(std::move(key), static_cast<int>(ivModel.series.size() - 1))
      .first->second;
}

int ModelBuilder::heatMap(const Axis& rows, const Axis& columns, const std::vector<int>& cell,
                          const std::vector<double>& v) {
  std::vector<int> key = queryKey({&rows, &columns}, fixedFor({&rows, &columns}, cell));
  auto it = ivHeatMapOf.find(key);
  if (it != ivHeatMapOf.end()) return it->second;
  HeatMap heat;
  heat.rowDimension = rows.dimension;
  heat.columnDimension = columns.dimension;
  for (int id : rows.members) heat.rows.push_back(pageMember(id));
  for (int id : columns.members) heat.columns.push_back(pageMember(id));
  heat.values = v;
  // v holds rows × columns values, one row after another, as Block::plane lays them out.
  heat.ratios = PatternRatios(v, heat.rows.size(), heat.columns.size());
  ivModel.heatMaps.push_back(std::move(heat));
  return ivHeatMapOf.emplace(std::move(key), static_cast<int>(ivModel.heatMaps.size() - 1))
      .first->second;
}

Neighbourhood ModelBuilder::neighbourhood(const std::vector<int>& cell) {
  Neighbourhood n;
  std::vector<Axis> axes;
  for (int d = 0; d < static_cast<int>(cell.size()); ++d) {
    Axis axis = neighbours(cell, d);
    // Dimensions without neighbours give no axis.
    if (axis.members.empty()) continue;
    cutWindow(axis, kMaxSeriesNeighbours);
    axes.push_back(std::move(axis));
  }
  if (axes.empty()) return n;
  // One report for the cross product of all axes when it is small: the server reads the cube
  // once for it instead of once per series and heat map.
  std::vector<const Axis*> all;
  size_t cells = 1;
  for (const Axis& axis : axes) {
    all.push_back(&axis);
    cells *= axis.members.size();
  }
  // When the product exceeds ivMaxBlockCells, each series and the heat map get their own query
  // instead.
  const Block block{axes, cells <= ivMaxBlockCells ? &values(all, cell) : nullptr};
  std::vector<std::vector<double>> along(axes.size());
  std::vector<size_t> order(axes.size());
  for (size_t k = 0; k < axes.size(); ++k) {
    along[k] = block.values != nullptr ? block.line(k) : values({&axes[k]}, cell);
    axes[k].spread = relativeSpread(along[k]);
    order[k] = k;
  }
  // Most varying axis first; the sort is stable, so equal spreads keep dimension order and axes
  // with -1 come last.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return axes[a].spread > axes[b].spread; });
  // Each entry pairs the series index with the cell's position in that series.
  for (size_t k : order) n.series.push_back({series(axes[k], cell, along[k]), axes[k].focus});
  if (axes.size() < 2) return n;
  // A time dimension runs along the columns.
  size_t r = order[0], c = order[1];
  if (ivModel.dimensions[axes[r].dimension].time && !ivModel.dimensions[axes[c].dimension].time) {
    std::swap(r, c);
  }
  Axis rows = axes[r];
  Axis columns = axes[c];
  // The heat map takes a narrower window cut from the series window, so its focus may shift.
  cutWindow(rows, kMaxHeatMapNeighbours);
  cutWindow(columns, kMaxHeatMapNeighbours);
  // The series-window focus minus the heat-window focus is where the heat window starts in the
  // block. Example: a 12-member window with focus 8, cut to 6 members, starts at 5 with focus 3,
  // so rows 5..10 are read.
  const std::vector<double> plane =
      block.values != nullptr ? block.plane(r, c, axes[r].focus - rows.focus, rows.members.size(),
                                            axes[c].focus - columns.focus, columns.members.size())
                              : values({&rows, &columns}, cell);
  n.heatMap = heatMap(rows, columns, cell, plane);
  n.focusRow = rows.focus;
  n.focusColumn = columns.focus;
  return n;
}

PageModel ModelBuilder::build(size_t top) {
  resolveDimensions();
  // Throws before anything is built if any member does not resolve.
  const std::vector<std::vector<int>> cells = resolveMembers();
  PageRun& run = ivModel.run;
  run.location = ivCube.logon().location;
  run.application = ivCube.logon().application;
  run.database = ivCube.logon().database;
  run.measure = ivResult.measure;
  run.resultFile = ivFacts.resultFile;
  run.minedAt = ivFacts.minedAt;
  // Counts every row of the result, including those beyond top.
  run.deviations = ivResult.rows.size();
  // Every dimension member first, so that the page lists dimensions in order.
  for (int d : ivCubeDimension) pageMember(ivCube.dimensions()[d].top);
  // Only the first top rows, in file order, become deviations; rank is their 1-based position.
  for (size_t r = 0; r < cells.size() && r < top; ++r) {
    const ResultRow& row = ivResult.rows[r];
    PageDeviation dev;
    dev.rank = static_cast<int>(r + 1);
    dev.line = row.line;
    for (int id : cells[r]) dev.members.push_back(pageMember(id));
    dev.actual = row.actual;
    dev.expected = row.expected;
    dev.magnitude = row.magnitude;
    // 1 above, -1 below, 0 when equal; a NaN on either side also gives 0.
    dev.direction = row.actual > row.expected ? 1 : row.actual < row.expected ? -1 : 0;
    dev.neighbourhood = neighbourhood(cells[r]);
    ivModel.deviations.push_back(std::move(dev));
  }
  return std::move(ivModel);
}

}  // namespace

PageModel BuildPageModel(const ResultFile& result, const Cube& cube, const RunFacts& facts,
                         size_t top, size_t maxBlockCells) {
  // A fresh builder per call, since build moves its model out.
  return ModelBuilder(result, cube, facts, maxBlockCells).build(top);
}

std::string LevelName(const PageMember& member) {
  // Generation 1 and below read "All"; generation 3 reads "Generation 3".
  return member.generation <= 1 ? "All" : "Generation " + std::to_string(member.generation);
}

std::vector<std::string> AncestorPath(const PageModel& model, int member) {
  std::vector<std::string> path;
  // Walks from the parent up to the root, then reverses, so the path runs root first and leaves
  // out the member itself.
  for (int p = model.members[member].parent; p >= 0; p = model.members[p].parent) {
    path.push_back(model.members[p].name);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

findings::Grouping GroupIntoFindings(const PageModel& model) {
  return findings::groupFindings(FindingRows(model));
}

std::vector<findings::Row> FindingRows(const PageModel& model) {
  std::vector<findings::Row> rows;
  for (const PageDeviation& d : model.deviations) {
    findings::Row row;
    for (int m : d.members) {
      std::vector<std::string> path;
      // A dimension's top member gets an empty path; any other drops the top and ends with its own
      // name, so M under P under the top gives {P, M}.
      if (model.members[m].parent >= 0) {
        path = AncestorPath(model, m);
        path.erase(path.begin());  // the dimension member
        path.push_back(model.members[m].name);
      }
      row.paths.push_back(path);
    }
    row.value = d.actual;
    row.expected = d.expected;
    row.magnitude = d.magnitude;
    rows.push_back(row);
  }
  return rows;
}

namespace {

// The median of the finite values; NaN when there are none.
double medianOf(std::vector<double> values) {
  values.erase(
      std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
      values.end());
  // Non-finite values are dropped first, so NaN cells never count.
  if (values.empty()) return kNaN;
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  // For an even count, the lower middle is the largest value before mid after nth_element; {4, 1,
  // 3, 2} gives (2 + 3) / 2 = 2.5.
  return (*std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid)) +
          upper) /
         2;
}

}  // namespace

std::vector<double> PatternRatios(const std::vector<double>& values, size_t rows, size_t columns) {
  // Median polish of the logarithms: row and column medians are swept out in turn until the
  // residuals stay; a cell far off its row and column does not move either median.
  std::vector<double> r(values.size(), kNaN);
  for (size_t k = 0; k < values.size(); ++k) {
    // Zero, negative and non-finite values stay NaN, so they never move a median and their ratios
    // come back NaN.
    if (std::isfinite(values[k]) && values[k] > 0) r[k] = std::log(values[k]);
  }
  for (int sweep = 0; sweep < kPolishSweeps; ++sweep) {
    double moved = 0;
    for (size_t i = 0; i < rows; ++i) {
      const double m =
          medianOf(std::vector<double>(r.begin() + static_cast<std::ptrdiff_t>(i * columns),
                                       r.begin() + static_cast<std::ptrdiff_t>((i + 1) * columns)));
      // A row or column with no values is left as it is.
      if (std::isnan(m)) continue;
      for (size_t j = 0; j < columns; ++j) r[i * columns + j] -= m;
      moved = std::max(moved, std::fabs(m));
    }
    for (size_t j = 0; j < columns; ++j) {
      std::vector<double> column(rows);
      for (size_t i = 0; i < rows; ++i) column[i] = r[i * columns + j];
      const double m = medianOf(column);
      if (std::isnan(m)) continue;
      for (size_t i = 0; i < rows; ++i) r[i * columns + j] -= m;
      moved = std::max(moved, std::fabs(m));
    }
    // moved is the largest median swept out this round; once every one is below 1e-12, the
    // residuals no longer change.
    if (moved < 1e-12) break;
  }
  // Each ratio is the cell over its row-and-column fit: a table such as {1, 2; 2, 4} polishes to
  // zero residuals and gives 1 everywhere.
  for (double& v : r) v = std::exp(v);  // NaN stays NaN
  return r;
}

}  // namespace varsift::report
