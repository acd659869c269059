/*
 * Orders a job's dimensions into slots and builds the report script that lists the level-0 cells
 * of the job's slice. addDimension picks a group from the dimension's type, include-member count
 * and storage, and insertAt shifts the later slots up to make room. The accessors derive each
 * group's offset from the counts through slot(). getReportScript builds its text once and caches
 * it; placing a further non-measure dimension drops the cache.
 */
#include "level0_report.h"

#include "kavf_trace.h"
#include "message.h"
#include "message_ids.h"
#include "parameter.h"

namespace {

// "Message ids" of the failures of this unit.

void appendQuoted(std::string& out, const KAVString& text) {
  out += '"';
  out.append(text.c_str(), text.size());
  out += '"';
}

}  // namespace

KAVFOlapLevel0Report::KAVFOlapLevel0Report(int32_t numberOfDimensions)
    : ivSlots(numberOfDimensions > 0 ? numberOfDimensions : 0, nullptr) {}

KAVFDimensionParameter* KAVFOlapLevel0Report::slot(int32_t first, int32_t count, int32_t i) const {
  if (i < 0 || i >= count) return nullptr;
  // The + 1 skips the measure slot; with 1 fixed and 2 selected dimensions,
  // getIncludedDimension(0) reads slot 4.
  return ivSlots[1 + first + i];
}

KAVFDimensionParameter* KAVFOlapLevel0Report::getFixedDimension(int32_t i) const {
  return slot(0, ivNumberFixed, i);
}

KAVFDimensionParameter* KAVFOlapLevel0Report::getRowDimension(int32_t i) const {
  return slot(ivNumberFixed, getNumberOfRowDimensions(), i);
}

KAVFDimensionParameter* KAVFOlapLevel0Report::getIncludedDimension(int32_t i) const {
  return slot(ivNumberFixed + ivNumberSelected, getNumberOfIncludedDimensions(), i);
}

void KAVFOlapLevel0Report::insertAt(int32_t pos, KAVFDimensionParameter* dim) {
  // Slots pos .. ivPlaced move up by one; slot indexes count from 1.
  for (int32_t s = ivPlaced + 1; s > pos; --s) ivSlots[s] = ivSlots[s - 1];
  ivSlots[pos] = dim;
  ++ivPlaced;
}

int KAVFOlapLevel0Report::addDimension(KAVFDimensionParameter* dim) {
  const int32_t others = static_cast<int32_t>(ivSlots.size()) - 1;
  // Slot 0 stays reserved for the measure, so once every other slot is taken a further non-measure
  // dimension means no measure can follow.
  if (dim->getType() != KAVFMeasure && ivPlaced >= others) {
    KAVF_TRACE(
        "Incorrect XML-File: No subject-dimension defined as measure! Therefore deviations can't "
        "be calculated.");
    KAVFMessage::write(msg::kNoMeasureDimension, "", "measure");
    return -2;
  }
  if (dim->getType() == KAVFMeasure) {
    if (ivNumberMeasure > 0 || ivSlots.empty()) {
      KAVF_TRACE(
          "Incorrect XML-File: More than one subject dimension object defined type as measure. "
          "Impossible!");
      KAVFMessage::write(msg::kSecondMeasureDimension, "", "measure");
      return -2;
    }
    ivSlots[0] = dim;
    ivNumberMeasure = 1;
    return 0;
  }
  // A new dimension shifts the row order, so a cached script would no longer match.
  ivScript.reset();
  if (dim->getType() == KAVFSelect) {
    // Exactly one include member puts the dimension at the front of the fixed group; any other
    // count, zero included, puts it at the front of the selected group.
    if (dim->getNumberIncludeMember() == 1) {
      insertAt(1, dim);
      ++ivNumberFixed;
    } else {
      insertAt(1 + ivNumberFixed, dim);
      ++ivNumberSelected;
    }
  } else if (dim->getStorage() == KAVFSparse) {
    insertAt(1 + ivNumberFixed + ivNumberSelected, dim);
    ++ivNumberSparse;
  } else {
    // Dense dimensions are appended behind everything placed so far, which keeps them in job
    // order.
    insertAt(1 + ivPlaced, dim);
    ++ivNumberDense;
  }
  return 0;
}

const std::string& KAVFOlapLevel0Report::getReportScript() {
  if (ivScript) return *ivScript;
  std::string s;
  s += "  {tabdelimit}      {supfeed}         {noindentgen}     {rowrepeat}       "
       "{decimal VARIABLE}{supcommas}       {supbrackets}     {supmissing}      "
       "{supcolheading}   {suppageheading}  \n";
  appendQuoted(s, getMeasureDimension()->getMember());
  s += '\n';
  for (int32_t i = 0; i < ivNumberFixed; ++i) {
    appendQuoted(s, getFixedDimension(i)->getMember());
    s += '\n';
  }
  s += "<ROW (";
  for (int32_t i = 0; i < getNumberOfRowDimensions(); ++i) {
    if (i > 0) s += ", ";
    appendQuoted(s, getRowDimension(i)->getName());
  }
  s += ")\n";
  for (int32_t i = 0; i < ivNumberSelected; ++i) {
    const KAVFDimensionParameter* dim = getRowDimension(i);
    for (int32_t m = 0; m < dim->getNumberIncludeMember(); ++m) {
      const KAVFIncludeMember* im = dim->getIncludeMember(m);
      // Selected-rows members that carry non-additive members are left out of the script.
      if (im->getNumberNonAdditiveMember() != 0) continue;
      appendQuoted(s, im->getName());
      s += '\n';
    }
  }
  // Each include member of an included dimension becomes one LINK line: its descendants minus
  // those of each non-additive member, limited to the dimension's bottom level.
  for (int32_t i = 0; i < getNumberOfIncludedDimensions(); ++i) {
    const KAVFDimensionParameter* dim = getIncludedDimension(i);
    for (int32_t m = 0; m < dim->getNumberIncludeMember(); ++m) {
      const KAVFIncludeMember* im = dim->getIncludeMember(m);
      s += "<LINK ( <IDESCENDANTS ( ";
      appendQuoted(s, im->getName());
      for (int32_t n = 0; n < im->getNumberNonAdditiveMember(); ++n) {
        s += " ) AND NOT <IDESCENDANTS ( ";
        appendQuoted(s, im->getNonAdditiveMember(n));
      }
      s += " ) AND  <DIMBOTTOM ( ";
      appendQuoted(s, dim->getName());
      s += " ))\n";
    }
  }
  s += '!';
  ivScript = std::move(s);
  return *ivScript;
}
