#include "script_writer.h"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

#include "plan_lattice.h"

namespace siftsql {

namespace {

// A float constant with every digit a 32-bit float has, so that the engines compare with the
// value the kernel holds.
std::string floatText(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(v));
  std::string s = buf;
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// One adjustment of the fit: node n's effect taken out of its finer node p in sweep `pass`.
struct Step {
  int32_t n;
  int32_t p;
  int32_t pass;
};

class ScriptWriter {
 public:
  ScriptWriter(const CubeDesc& cube, const FitSettings& fit, const Dialect& dialect,
               const ScriptOptions& options, std::ostream& out)
      : cube_(cube),
        fit_(fit),
        d_(dialect),
        prefix_(options.prefix),
        out_(out),
        boundaryRows_(options.boundaryRows),
        lattice_(levelCounts(cube)) {}

  void write() {
    header();
    latticeStep();
    fitSteps();
    scoreSteps();
  }

 private:
  static std::vector<int32_t> levelCounts(const CubeDesc& cube) {
    if (cube.dims.empty()) throw std::invalid_argument("the cube has no dimensions");
    std::vector<int32_t> counts;
    for (const DimDesc& d : cube.dims) {
      if (d.levelColumns.empty()) {
        throw std::invalid_argument("dimension " + d.name + " has no level columns");
      }
      counts.push_back(static_cast<int32_t>(d.levelColumns.size()));
    }
    return counts;
  }

  std::string table(const std::string& name) const { return d_.quote(prefix_ + name); }
  std::string nodeTable(int32_t n, int32_t version) const {
    return table("n_" + lattice_.name(n) + "_v" + std::to_string(version));
  }
  std::string col(int32_t dim, int32_t level) const {
    return d_.quote(cube_.dims[dim].levelColumns[level - 1]);
  }
  // The key of a node's cells: every level column of each of its dimensions down to the
  // node's level (the whole path, so that a name repeated under different parents stays two
  // members).
  std::vector<std::string> keyColumns(int32_t n, const std::string& alias = "") const {
    std::vector<std::string> cols;
    const PlanNode& node = lattice_.node(n);
    for (size_t i = 0; i < node.dims.size(); ++i) {
      for (int32_t l = 1; l <= node.levels[i]; ++l) cols.push_back(alias + col(node.dims[i], l));
    }
    return cols;
  }
  std::vector<std::string> allColumns() const {
    std::vector<std::string> cols;
    for (size_t d = 0; d < cube_.dims.size(); ++d) {
      for (size_t l = 1; l <= cube_.dims[d].levelColumns.size(); ++l) {
        cols.push_back(col(static_cast<int32_t>(d), static_cast<int32_t>(l)));
      }
    }
    return cols;
  }
  std::string symLog(const std::string& v) const {
    return "CASE WHEN " + v + " >= 0 THEN LN(1 + " + v + ") ELSE -LN(1 - " + v + ") END";
  }
  void drop(const std::string& t) { out_ << "DROP TABLE IF EXISTS " << t << ";\n"; }
  void create(const std::string& t, const std::string& select) {
    drop(t);
    out_ << d_.createTableAs(t, select);
  }

  void header() {
    out_ << "-- Exception detection over " << cube_.factTable << " (measure " << cube_.measure
         << "), written by siftsql for " << d_.name() << ".\n"
         << "-- Fit: " << (fit_.robust ? "robust (medians)" : "default (means)") << ", "
         << fit_.sweeps << " sweep(s); " << lattice_.size() << " group-bys.\n"
         << "-- Result: table " << table("result") << ".\n\n";
  }

  // ---- 1. the lattice ----

  void latticeStep() {
    out_ << "-- 1. The lattice: the cells of every group-by (node), with their measure sums.\n";
    const std::string sum = "SUM(CAST(" + d_.quote(cube_.measure) + " AS " + d_.floatType() + "))";
    const std::string fact = cube_.factTable;
    const std::vector<std::string> all = allColumns();
    std::string select;
    if (d_.hasGroupingSets()) {
      // The node of a row from which columns it groups by: one bit per level column.
      std::string mask;
      for (size_t i = 0; i < all.size(); ++i) {
        if (i) mask += " + ";
        mask += "GROUPING(" + all[i] + ") * " + std::to_string(1LL << i);
      }
      std::string nodeOf = "CASE g";
      std::vector<std::string> sets;
      for (int32_t n = 0; n < lattice_.size(); ++n) {
        const std::vector<std::string> k = keyColumns(n);
        long long bits = 0;
        for (size_t i = 0; i < all.size(); ++i) {
          bool in = false;
          for (const std::string& c : k) in = in || c == all[i];
          if (!in) bits |= 1LL << i;
        }
        nodeOf += " WHEN " + std::to_string(bits) + " THEN " + std::to_string(n);
        sets.push_back("(" + joined(k, ", ") + ")");
      }
      nodeOf += " END";
      select = "SELECT " + nodeOf + " AS node, " + joined(all, ", ") + ", y FROM (SELECT " +
               joined(all, ", ") + ", " + sum + " AS y, " + mask + " AS g FROM " + fact +
               " GROUP BY GROUPING SETS (" + joined(sets, ", ") + ")) s";
    } else {
      std::vector<std::string> parts;
      for (int32_t n = 0; n < lattice_.size(); ++n) {
        const std::vector<std::string> k = keyColumns(n);
        std::vector<std::string> cols;
        for (const std::string& c : all) {
          bool in = false;
          for (const std::string& x : k) in = in || x == c;
          cols.push_back(in ? c : "NULL AS " + c);
        }
        parts.push_back("SELECT " + std::to_string(n) + " AS node, " + joined(cols, ", ") + ", " +
                        sum + " AS y FROM " + fact +
                        (k.empty() ? "" : " GROUP BY " + joined(k, ", ")));
      }
      select = joined(parts, "\nUNION ALL\n");
    }
    create(table("cells"), select);
    create(table("node_cells"),
           "SELECT node, COUNT(*) AS cells FROM " + table("cells") + " GROUP BY node");
    // Every node starts with the log of its measure sums as residuals.
    for (int32_t n = 0; n < lattice_.size(); ++n) {
      const std::vector<std::string> k = keyColumns(n);
      create(nodeTable(n, 0), "SELECT " + (k.empty() ? "" : joined(k, ", ") + ", ") + "y, " +
                                  symLog("y") + " AS r FROM " + table("cells") +
                                  " WHERE node = " + std::to_string(n));
    }
    version_.assign(static_cast<size_t>(lattice_.size()), 0);
    out_ << '\n';
  }

  // ---- 2. the fit ----

  // 1 when no node of `cs` has at least 0.8 times the cells of `p` (such a finer node is
  // nearly one-to-one: it is neither adjusted nor scored), else 0; one row.
  std::string notNearlyOneToOne(int32_t p, const std::vector<int32_t>& cs) const {
    if (cs.empty()) return "SELECT 1 AS used";
    std::vector<std::string> ids;
    for (int32_t c : cs) ids.push_back(std::to_string(c));
    return "SELECT CASE WHEN COUNT(*) > 0 THEN 0 ELSE 1 END AS used FROM " + table("node_cells") +
           " c JOIN " + table("node_cells") + " q ON q.node = " + std::to_string(p) +
           " WHERE c.node IN (" + joined(ids, ", ") + ") AND 5 * c.cells >= 4 * q.cells";
  }

  std::vector<Step> steps() const {
    std::vector<Step> s;
    const int32_t sweeps = fit_.sweeps < 1 ? 1 : fit_.sweeps;
    for (int32_t d = lattice_.topDepth() - 1; d >= 0; --d) {
      for (int32_t pass = 0; pass < sweeps; ++pass) {
        for (int32_t n : lattice_.list(d)) {
          for (int32_t p : lattice_.node(n).finer) s.push_back({n, p, pass});
        }
      }
    }
    return s;
  }

  void fitSteps() {
    out_ << "-- 2. The fit: each node's effect (the " << (fit_.robust ? "median" : "mean")
         << " of its group's residuals) taken out of every finer node, depth by depth from the "
            "most detailed, "
         << fit_.sweeps << " sweep(s) per depth.\n";
    const std::vector<Step> all = steps();
    // The scale is estimated from the residuals as they are after a node's last adjustment in
    // the first sweep, unless it comes from the final residuals.
    std::map<int32_t, size_t> lastFirstPass;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].pass == 0) lastFirstPass[all[i].p] = i;
    }
    const bool snapshots = !fit_.scaleFromFinal && fit_.sweeps > 1;
    statsVersion_.assign(static_cast<size_t>(lattice_.size()), -1);
    int32_t depth = -1;
    for (size_t i = 0; i < all.size(); ++i) {
      const Step& s = all[i];
      if (lattice_.node(s.n).depth != depth) {
        depth = lattice_.node(s.n).depth;
        out_ << "\n-- Depth " << depth << ".\n";
      }
      const PlanNode& p = lattice_.node(s.p);
      // The finer node is skipped when a coarser node already computed (in the first sweep,
      // the ones before this node; later, all of them) has nearly as many cells.
      std::vector<int32_t> cs;
      for (int32_t c : p.coarser) {
        if (s.pass == 0 && c == s.n) break;
        cs.push_back(c);
      }
      const int32_t v = version_[s.p];
      const std::string from = nodeTable(s.p, v);
      const std::vector<std::string> nk = keyColumns(s.n);
      std::string effect;
      if (fit_.robust && fit_.robustMinGroup > 1) {
        const std::string g = std::to_string(fit_.robustMinGroup);
        std::string keys;
        for (const std::string& k : nk) keys += "g." + k + ", ";
        effect = "SELECT " + keys + "CASE WHEN g.n >= " + g + " THEN g.eff ELSE (g.n * g.eff + (" +
                 g + " - g.n) * a.eff) / " + g + " END AS eff FROM (" +
                 d_.medianSelect(nk, "r", from) + ") g CROSS JOIN (" +
                 d_.medianSelect({}, "r", from) + ") a";
      } else if (fit_.robust) {
        effect = d_.medianSelect(nk, "r", from);
      } else {
        effect = "SELECT " + (nk.empty() ? "" : joined(nk, ", ") + ", ") + "AVG(r) AS eff FROM " +
                 from + (nk.empty() ? "" : " GROUP BY " + joined(nk, ", "));
      }
      std::string on;
      for (size_t k = 0; k < nk.size(); ++k) {
        if (k) on += " AND ";
        on += "p." + nk[k] + " = e." + nk[k];
      }
      const std::vector<std::string> pk = keyColumns(s.p, "p.");
      out_ << "-- " << lattice_.name(s.n) << " out of " << lattice_.name(s.p) << ", sweep "
           << s.pass + 1 << "\n";
      create(
          nodeTable(s.p, v + 1),
          "SELECT " + joined(pk, ", ") + ", p.y, p.r - u.used * e.eff AS r FROM " + from + " p " +
              (nk.empty() ? "CROSS JOIN (" + effect + ") e" : "JOIN (" + effect + ") e ON " + on) +
              " CROSS JOIN (" + notNearlyOneToOne(s.p, cs) + ") u");
      version_[s.p] = v + 1;
      const auto last = lastFirstPass.find(s.p);
      if (snapshots && last != lastFirstPass.end() && last->second == i) {
        statsVersion_[s.p] = v + 1;  // kept for the scale
      } else if (statsVersion_[s.p] != v) {
        drop(from);
      }
    }
    out_ << '\n';
  }

  // ---- 3. the scores ----

  void scoreSteps() {
    out_ << "-- 3. The scores: per node the scale of its residuals and the threshold, then each "
            "cell's standardized residual and level.\n";
    const int32_t sweeps = fit_.sweeps < 1 ? 1 : fit_.sweeps;
    // A node is not scored when a coarser node has nearly as many cells (after one sweep: one
    // that the kernel had computed before another coarser node looked at it).
    std::vector<std::string> active;
    for (int32_t n = 0; n < lattice_.size(); ++n) {
      std::vector<int32_t> cs = lattice_.node(n).coarser;
      if (sweeps == 1 && !cs.empty()) cs.pop_back();
      active.push_back("SELECT " + std::to_string(n) + " AS node, used AS active FROM (" +
                       notNearlyOneToOne(n, cs) + ") a");
    }
    create(table("node_active"), joined(active, "\nUNION ALL\n"));

    const double fraction = fit_.thresPercent == 0 ? static_cast<double>(0.001f)
                                                   : static_cast<double>(fit_.thresPercent);
    char frac[64];
    std::snprintf(frac, sizeof frac, "%.17g", fraction);
    std::vector<std::string> stats;
    for (int32_t n = 0; n < lattice_.size(); ++n) {
      const int32_t sv = statsVersion_[n] >= 0 ? statsVersion_[n] : version_[n];
      const std::string t = nodeTable(n, sv);
      // The residual magnitude that more than the target count of cells reach: the
      // (floor(max(cells * fraction, 10)) + 1)-th largest, or the smallest.
      const std::string rank = "CASE WHEN FLOOR(CASE WHEN s.entries * " + std::string(frac) +
                               " > 10 THEN s.entries * " + frac +
                               " ELSE 10 END) + 1 > s.entries THEN s.entries ELSE FLOOR(CASE "
                               "WHEN s.entries * " +
                               frac + " > 10 THEN s.entries * " + frac + " ELSE 10 END) + 1 END";
      stats.push_back("SELECT " + std::to_string(n) + " AS node, " +
                      std::to_string(lattice_.node(n).dims.size()) +
                      " AS pairs, s.entries, s.sumsq, t.ar AS top FROM (SELECT COUNT(*) AS "
                      "entries, SUM(r * r) AS sumsq FROM " +
                      t +
                      ") s JOIN (SELECT ABS(r) AS ar, ROW_NUMBER() OVER (ORDER BY ABS(r) "
                      "DESC) AS rn FROM " +
                      t + ") t ON t.rn = " + rank);
    }
    create(table("node_stats"), joined(stats, "\nUNION ALL\n"));
    const std::string df = "CASE WHEN entries - pairs > 1 THEN entries - pairs ELSE 1 END";
    // A score equal to the threshold is no exception: the cell at the threshold's rank never
    // is one (the kernel's threshold, rounded to a float, can let it through).
    const std::string scale = "CASE WHEN sumsq = 0 THEN 1.0 ELSE SQRT(sumsq / " + df + ") END";
    const std::string floor = floatText(2.56f);
    const std::string threshold = fit_.thres != 0 ? floatText(fit_.thres)
                                                  : "CASE WHEN top / scale > " + floor +
                                                        " THEN top / scale ELSE " + floor + " END";
    create(table("node_scale"),
           "SELECT node, scale, " + threshold + " AS threshold FROM (SELECT s.node, s.top, " +
               scale + " AS scale FROM " + table("node_stats") + " s JOIN " + table("node_active") +
               " a ON a.node = s.node WHERE a.active = 1) x");

    // The result: one row per exception cell, nodes from the grand total to the most detailed.
    std::vector<std::string> rows;
    int32_t order = 0;
    for (int32_t d = 0; d <= lattice_.topDepth(); ++d) {
      for (int32_t n : lattice_.list(d)) {
        const PlanNode& node = lattice_.node(n);
        std::vector<std::string> members;
        for (size_t dim = 0; dim < cube_.dims.size(); ++dim) {
          const int32_t l = node.levelOf(static_cast<int32_t>(dim));
          const std::string as = " AS " + d_.quote(cube_.dims[dim].name);
          members.push_back(l == 0 ? "CAST(NULL AS " + d_.textType() + ")" + as
                                   : "CAST(c." + col(static_cast<int32_t>(dim), l) + " AS " +
                                         d_.textType() + ")" + as);
        }
        rows.push_back("SELECT " + std::to_string(order) + " AS node_order, '" + lattice_.name(n) +
                       "' AS node, " + joined(members, ", ") +
                       ", ABS(c.r) / s.scale AS x, s.threshold, c.y AS measure, c.r AS r FROM " +
                       nodeTable(n, version_[n]) + " c JOIN " + table("node_scale") +
                       " s ON s.node = " + std::to_string(n));
        ++order;
      }
    }
    const std::string dLog = "(" + symLog("measure") + " - r)";
    const std::string expected =
        "CASE WHEN " + dLog + " >= 0 THEN EXP(" + dLog + ") - 1 ELSE 1 - EXP(-" + dLog + ") END";
    std::vector<std::string> dims;
    for (const DimDesc& dim : cube_.dims) dims.push_back(d_.quote(dim.name));
    const std::string scored = "(\n" + joined(rows, "\nUNION ALL\n") + "\n) c";
    const std::string level = "CASE WHEN x <= threshold THEN 1 ELSE FLOOR(x + 0.499) + 1 END";
    create(table("result"), "SELECT node_order, node, " + joined(dims, ", ") +
                                ", CAST(level AS INTEGER) AS level, measure, " + expected +
                                " AS expected FROM (SELECT c.*, " + level + " AS level FROM " +
                                scored + ") c WHERE level > 2 OR (level = 2 AND r > 0)");
    if (boundaryRows_) {
      // Cells whose level turns on float rounding: a score within 1e-5 (relative) of the
      // threshold or of a level boundary.
      create(table("boundary"),
             "SELECT node_order, node, " + joined(dims, ", ") + ", x, threshold FROM " + scored +
                 " WHERE ABS(x - threshold) <= 1e-5 * threshold OR ABS(x + 0.499 - FLOOR(x + "
                 "0.499 + 0.5)) <= 1e-5 * x");
    }
    for (int32_t n = 0; n < lattice_.size(); ++n) {
      if (statsVersion_[n] >= 0 && statsVersion_[n] != version_[n]) {
        drop(nodeTable(n, statsVersion_[n]));
      }
    }
    out_ << "\n-- The rows of the result file: nodes in lattice order, the largest level first.\n"
         << "SELECT " << joined(dims, ", ") << ", level, measure, expected FROM " << table("result")
         << " ORDER BY node_order, level DESC;\n";
  }

  const CubeDesc& cube_;
  const FitSettings& fit_;
  const Dialect& d_;
  std::string prefix_;
  std::ostream& out_;
  bool boundaryRows_;
  PlanLattice lattice_;
  std::vector<int32_t> version_;
  std::vector<int32_t> statsVersion_;
};

}  // namespace

void writeScript(const CubeDesc& cube, const FitSettings& fit, const Dialect& dialect,
                 const ScriptOptions& options, std::ostream& out) {
  ScriptWriter(cube, fit, dialect, options, out).write();
}

}  // namespace siftsql
