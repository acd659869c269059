/*
 * Builds the XML job description for a deviation-mining run over one database's outline. It first
 * picks the measure member: the one named in the options, or else the first non-shared level-0
 * member found in an accounts dimension among the cell dimensions. It then checks the limit, fit
 * and sweeps options and writes the root element, a dimension table naming the time dimension, and
 * one entry per cell dimension in the order the driver expects. Every name placed in an attribute
 * goes through XmlAttribute, and *xml is written only when all checks pass.
 */
#include "job_file.h"

#include <vector>

#include "olap_api.h"

namespace varsift::server {

// Escapes the four characters that could end or break a double-quoted XML attribute and copies
// every other byte, non-ASCII UTF-8 included, as it is; for example a<b & "c" becomes a&lt;b &amp;
// &quot;c&quot;.
std::string XmlAttribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Status MakeJobFile(const Outline& outline, const std::string& app, const std::string& db,
                   const JobFileOptions& options, std::string* xml) {
  // Stays -1 until a member is chosen, so -1 after either branch means there is no measure.
  int32_t measure = -1;
  if (!options.measure.empty()) {
    measure = outline.Find(options.measure);
    // Find only knows base members, so a shared name resolves to its base. A named measure must
    // exist, must not be a dimension root (parent -1), and must lie in a dimension that
    // CellDimPosition places among the cell dimensions.
    if (measure < 0 || outline.members[measure].parent < 0 ||
        outline.CellDimPosition(outline.members[measure].dim) < 0) {
      return Error(ESS_STS_NOT_FOUND,
                   "database " + app + "." + db + " has no member " + options.measure + " to mine");
    }
  } else {
    for (int d : outline.cell_dims()) {
      if (outline.dims[d].type != ESS_DIMTYPE_ACCOUNTS) continue;
      const OutlineMember& root = outline.members[outline.dims[d].root];
      // Members of a dimension occupy the index range from its root up to the root's subtree_end,
      // in depth-first order, so this scan stops at the first level-0 base member of that
      // dimension.
      for (int32_t i = outline.dims[d].root + 1; i < root.subtree_end && measure < 0; ++i) {
        if (outline.members[i].first_child < 0 && !outline.members[i].is_shared()) measure = i;
      }
    }
    if (measure < 0) {
      return Error(ESS_STS_BAD_ARGUMENT, "database " + app + "." + db +
                                             " has no accounts dimension: name the measure "
                                             "with --measure");
    }
  }
  // These checks run only after the measure is resolved, so an unknown measure is reported before
  // a bad option.
  if (options.limit < 1) return Error(ESS_STS_BAD_ARGUMENT, "--limit takes a number above 0");
  if (!options.fit.empty() && options.fit != "default" && options.fit != "robust")
    return Error(ESS_STS_BAD_ARGUMENT, "--fit takes default or robust");
  if (options.sweeps < 0 || options.sweeps > 50)
    return Error(ESS_STS_BAD_ARGUMENT, "--sweeps takes a number from 1 to 50");
  const int measure_dim = outline.members[measure].dim;
  std::string names;
  // Builds the description's dimension list from every cell dimension except the measure's; for
  // example, cell dimensions Year, Measures and Market with the measure in Measures give "Year,
  // Market".
  for (int d : outline.cell_dims()) {
    if (d == measure_dim) continue;
    names += (names.empty() ? "" : ", ") + outline.members[outline.dims[d].root].name;
  }
  const std::string& measure_name = outline.members[measure].name;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<deviation-detection-interface subject-application=\"" + XmlAttribute(app) +
         "\" subject-database=\"" + XmlAttribute(db) + "\"\n    target-limit=\"" +
         std::to_string(options.limit) + "\" version=\"7.1\" description=\"" +
         XmlAttribute(app + "." + db + ": unusual " + measure_name + " by " + names) + "\"";
  if (!options.fit.empty()) out += " fit=\"" + options.fit + "\"";
  if (options.sweeps > 0) out += " sweeps=\"" + std::to_string(options.sweeps) + "\"";
  out += ">\n";
  // The first dimension the import made from dates is the time dimension of the run.
  std::string time;
  for (int d : outline.cell_dims()) {
    // The test on time.empty() keeps the first match, in cell-dimension order.
    if (d != measure_dim && outline.dims[d].from_dates && time.empty())
      time = outline.members[outline.dims[d].root].name;
  }
  // number-dimensions counts every cell dimension, including the measure's.
  out += " <dimension-table number-dimensions=\"" + std::to_string(outline.cell_dims().size()) +
         "\"" + (time.empty() ? "" : " time-dimension=\"" + XmlAttribute(time) + "\"") + ">\n";
  // The driver puts the sparse dimensions before the dense ones in its result, the sparse ones
  // in the reverse of the job's order: listing them backwards keeps the outline's order there.
  std::vector<int> order = {measure_dim};
  const std::vector<int>& cell = outline.cell_dims();
  // Example: cell dimensions Year (dense), Measures (holds the measure), Product (sparse) and
  // Market (sparse) give the order Measures, Market, Product, Year.
  for (auto d = cell.rbegin(); d != cell.rend(); ++d) {
    if (*d != measure_dim && outline.dims[*d].storage != ESS_DIMSTORAGE_DENSE) order.push_back(*d);
  }
  for (int d : cell) {
    if (d != measure_dim && outline.dims[d].storage == ESS_DIMSTORAGE_DENSE) order.push_back(d);
  }
  for (int d : order) {
    const OutlineDimension& dim = outline.dims[d];
    const std::string& name = outline.members[dim.root].name;
    const bool is_measure = d == measure_dim;
    // The measure's dimension is typed measure and names the chosen member; every other dimension
    // is typed include and names its own root. position is the dimension's index in outline.dims,
    // not its place in order.
    out += "  <dimension name=\"" + XmlAttribute(name) + "\" type=\"" +
           (is_measure ? "measure" : "include") + "\" storage-type=\"" +
           (dim.storage == ESS_DIMSTORAGE_DENSE ? "dense" : "sparse") + "\" position=\"" +
           std::to_string(d) + "\"><member member-name=\"" +
           XmlAttribute(is_measure ? measure_name : name) + "\"/></dimension>\n";
  }
  out += " </dimension-table>\n</deviation-detection-interface>\n";
  *xml = std::move(out);
  return Status::Ok();
}

}  // namespace varsift::server
