/*
 * Builds the XML text of a mining job for one database from its outline. MakeJobFile picks the
 * measure, either the named member or the first level-0 unshared member under an accounts cell
 * dimension. It checks the limit, fit and sweeps options, then writes the root element's
 * attributes and a dimension table naming the time dimension if there is one. Last come one
 * dimension element per cell dimension, in the order the driver's result needs. The helpers only
 * append tags and attributes to the growing string, and the text reaches *xml only after every
 * check has passed.
 */
#include "job_file.h"

#include <vector>

#include "job_format.h"
#include "olap_api.h"
#include "xml_escape.h"

namespace varsift::server {

namespace {

// Appends ` name="value"` (`before` instead of the blank), the value escaped.
void attribute(std::string& out, const char* name, const std::string& value,
               const char* before = " ") {
  out += before;
  out += name;
  out += "=\"";
  AppendEscapedXml(out, value, XmlEscapes::kMarkup);
  out += '"';
}

// Leaves the tag open for attributes; the caller closes it with ">" or "/>".
void startTag(std::string& out, const char* indent, const char* tag) {
  out += indent;
  out += '<';
  out += tag;
}

void endTag(std::string& out, const char* indent, const char* tag) {
  out += indent;
  out += "</";
  out += tag;
  out += '>';
}

}  // namespace

Status MakeJobFile(const Outline& outline, const std::string& app, const std::string& db,
                   const JobFileOptions& options, std::string* xml) {
  int32_t measure = -1;
  if (!options.measure.empty()) {
    measure = outline.Find(options.measure);
    // A named measure must exist, must not be a dimension root (parent < 0) and must belong to a
    // cell dimension.
    if (measure < 0 || outline.members[measure].parent < 0 ||
        outline.CellDimPosition(outline.members[measure].dim) < 0) {
      return Error(ESS_STS_NOT_FOUND,
                   "database " + app + "." + db + " has no member " + options.measure + " to mine");
    }
  } else {
    for (int d : outline.cell_dims()) {
      if (outline.dims[d].type != ESS_DIMTYPE_ACCOUNTS) continue;
      const OutlineMember& root = outline.members[outline.dims[d].root];
      // Members of a dimension lie between its root and subtree_end. The first leaf that is not
      // shared wins, and once one is found no later accounts dimension is searched.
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
  // Checked after the measure, so a missing measure is reported first.
  if (options.limit < 1) return Error(ESS_STS_BAD_ARGUMENT, "--limit takes a number above 0");
  if (!options.fit.empty() && options.fit != job::kFitDefault && options.fit != job::kFitRobust)
    return Error(ESS_STS_BAD_ARGUMENT, "--fit takes default or robust");
  // 0 is accepted: it leaves the attribute out.
  if (options.sweeps < 0 || options.sweeps > 50)
    return Error(ESS_STS_BAD_ARGUMENT, "--sweeps takes a number from 1 to 50");
  const int measure_dim = outline.members[measure].dim;
  std::string names;
  // Joins the root names of the other cell dimensions: "sales.main: unusual Revenue by Time,
  // Store".
  for (int d : outline.cell_dims()) {
    if (d == measure_dim) continue;
    names += (names.empty() ? "" : ", ") + outline.members[outline.dims[d].root].name;
  }
  const std::string& measure_name = outline.members[measure].name;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  startTag(out, "", job::kTagRoot);
  attribute(out, job::kAttrApplication, app);
  attribute(out, job::kAttrDatabase, db);
  attribute(out, job::kAttrTargetLimit, std::to_string(options.limit), "\n    ");
  attribute(out, job::kAttrVersion, job::kVersion71);
  attribute(out, job::kAttrDescription,
            app + "." + db + ": unusual " + measure_name + " by " + names);
  if (!options.fit.empty()) attribute(out, job::kAttrFit, options.fit);
  if (options.sweeps > 0) attribute(out, job::kAttrSweeps, std::to_string(options.sweeps));
  out += ">\n";
  // The first dimension the import made from dates is the time dimension of the run.
  std::string time;
  for (int d : outline.cell_dims()) {
    if (d != measure_dim && outline.dims[d].from_dates && time.empty())
      time = outline.members[outline.dims[d].root].name;
  }
  startTag(out, " ", job::kTagDimensionTable);
  // Counts every cell dimension, the measure's included.
  attribute(out, job::kAttrNumberDimensions, std::to_string(outline.cell_dims().size()));
  if (!time.empty()) attribute(out, job::kAttrTimeDimension, time);
  out += ">\n";
  // The driver puts the sparse dimensions before the dense ones in its result, the sparse ones
  // in the reverse of the job's order: listing them backwards keeps the outline's order there.
  std::vector<int> order = {measure_dim};
  const std::vector<int>& cell = outline.cell_dims();
  // With cell dimensions [M, A sparse, B dense, C sparse] and measure dimension M, the order is M,
  // C, A, B.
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
    startTag(out, "  ", job::kTagDimension);
    attribute(out, job::kAttrName, name);
    attribute(out, job::kAttrType, is_measure ? job::kTypeMeasure : job::kTypeInclude);
    attribute(out, job::kAttrStorageType,
              dim.storage == ESS_DIMSTORAGE_DENSE ? job::kStorageDense : job::kStorageSparse);
    // The dimension's index in the outline, not its place in this list.
    attribute(out, job::kAttrPosition, std::to_string(d));
    out += '>';
    startTag(out, "", job::kTagMember);
    // The measure's dimension names the chosen member; every other dimension names its root, so it
    // is included whole.
    attribute(out, job::kAttrMemberName, is_measure ? measure_name : name);
    out += "/>";
    endTag(out, "", job::kTagDimension);
    out += '\n';
  }
  endTag(out, " ", job::kTagDimensionTable);
  out += '\n';
  endTag(out, "", job::kTagRoot);
  out += '\n';
  *xml = std::move(out);
  return Status::Ok();
}

}  // namespace varsift::server
