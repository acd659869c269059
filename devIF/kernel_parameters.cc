/*
 * Builds the kernel's parameter file for one report. For each row dimension it writes a hierarchy
 * file through the hierarchy writer and records the dimension's item number, its columns in the
 * data record and its field count. It then adds the cell value field and writes the whole
 * description. ivFields holds one entry per row dimension followed by the value at index k, and
 * writeParameterFile reads only that vector plus the data file name and record length taken at the
 * start.
 */
#include "kernel_parameters.h"

#include <string>

#include "hierarchy_writer.h"
#include "kav_file.h"
#include "kavf_file.h"
#include "kavf_temp.h"
#include "kavf_trace.h"
#include "level0_report.h"
#include "message.h"
#include "message_ids.h"
#include "parameter.h"
#include "write_report.h"

namespace {

constexpr const char* kEol = "\r\n";

}  // namespace

int KAVFKernelParameters::write(const char* parameterFile, const char* directory,
                                KAVFOlapWriteReport* reportWriter, KAVFParameter* parameters,
                                KAVFHierarchyWriter* hierarchyWriter) {
  KAVFOlapLevel0Report* report = reportWriter->getLevel0Report();
  ivDataFile = reportWriter->getDataFileName();
  ivRecordLength = reportWriter->getRecordLength();
  const int32_t k = report->getNumberOfRowDimensions();
  ivFields.assign(k + 1, KAVFKernelField());

  // The first getNumberOfSelectedDimensions row dimensions get one field per hierarchy record;
  // from that index on, the job's setting applies.
  hierarchyWriter->setWithHierarchies(0);
  // Each member field takes 6 columns plus one separator column: 1-6, 8-13, 15-20 and so on.
  int32_t start = 1;
  int32_t end = 6;
  for (int32_t i = 0; i < k; ++i) {
    if (i == report->getNumberOfSelectedDimensions()) {
      hierarchyWriter->setWithHierarchies(parameters->getWithHierarchies());
    }
    KAVFDimensionParameter* dim = report->getRowDimension(i);
    if (dim == nullptr) {
      KAVF_TRACE("ERROR: Report dimension ", i, " does not exist");
      KAVFMessage::write(msg::kNoReportDimension, "Report dimension does not exist",
                         std::to_string(i).c_str());
      return -2;
    }
    KAVF_TRACE(dim->getName());
    KAVFKernelField& field = ivFields[i];
    int32_t number = reportWriter->getItemNumber(dim->getName());
    if (number < 0) return -2;
    field.name = std::to_string(number);
    field.start = start;
    field.end = end;
    field.width = 6;
    // The hierarchy file gets the prefix D<position>_, for example D3_ for position 3.
    std::string prefix = "D" + std::to_string(dim->getPosition()) + "_";
    // The name must lie in the run's directory, never in a fallback location.
    std::optional<std::string> path;
    if (KAVUFile::isDirectory(directory) == 1)
      path = KAVFTemp::uniqueName(directory, prefix.c_str());
    if (!path) {
      KAVF_TRACE("Cannot open file ", directory, "/", prefix);
      KAVFMessage::write(msg::kFileUnopenable, "Cannot open file",
                         (std::string(directory) + "/" + prefix).c_str());
      KAVFMessage::write(msg::kOutlineAbort, "Abortion due to error while reading outline");
      return -2;
    }
    field.hierarchyFile = *path;
    int32_t levels = 0;
    if (hierarchyWriter->writeHierarchyFile(dim, path->c_str(), levels) != 0) {
      KAVFMessage::write(msg::kOutlineAbort, "Abortion due to error while reading outline");
      return -2;
    }
    field.levels = levels;
    start = end + 2;
    end = start + 5;
  }

  // The cell value: 15 columns after the member fields.
  KAVFDimensionParameter* measure = report->getMeasureDimension();
  // After two dimensions start is 15, so the value occupies columns 15 to 29.
  KAVFKernelField& value = ivFields[k];
  int32_t number = reportWriter->getItemNumber(measure->getName());
  if (number < 0) return -2;
  value.name = std::to_string(number);
  value.start = start;
  value.end = start + 14;
  value.width = 0;
  value.levels = 0;

  return writeParameterFile(parameterFile);
}

int KAVFKernelParameters::writeParameterFile(const char* path) {
  KAVFOFStream out;
  if (KAVFOpenKernelFile(out, path) != 0) return -2;
  // The last entry is the value, so k counts only the dimensions.
  const size_t k = ivFields.size() - 1;
  out << "Version 1.2" << kEol << "DataType ZORFILE" << kEol << kEol << "Schema-Parameters" << kEol
      << "NumDims " << k << kEol << kEol;
  for (size_t i = 0; i < k; ++i) {
    const KAVFKernelField& f = ivFields[i];
    out << f.name << " 1" << kEol;
    // A dimension whose hierarchy file reported 0 levels is declared with Default 0 and no file
    // reference.
    if (f.levels == 0) {
      out << "Default 0" << kEol << kEol;
      continue;
    }
    // RecLen adds 2 for the "\r\n" that ends each record, and field j covers columns 6j+1 to 6j+6.
    // For example, 2 levels give RecLen 14 and fields at columns 1-6 and 7-12.
    out << "Default -1" << kEol << f.hierarchyFile << kEol << "RecLen " << 6 * f.levels + 2 << kEol
        << "NumFields " << f.levels << kEol;
    for (int32_t j = 0; j < f.levels; ++j) {
      out << j << " 1 " << 6 * j + 1 << ' ' << 6 * (j + 1) << kEol;
    }
    out << kEol;
  }
  out << kEol << "Data-Parameters" << kEol << "MaxTrans -1" << kEol << "asciiData" << kEol
      << "NumFiles 1" << kEol << ivDataFile.c_str() << kEol << "RecLen " << ivRecordLength << kEol
      << "NumFields " << k + 1 << kEol;
  // NumFields is k + 1 because the value field follows the member fields.
  for (const KAVFKernelField& f : ivFields) {
    out << f.name << " 1 " << f.start << ' ' << f.end << kEol;
  }
  if (KAVFCloseKernelFile(out, path) != 0) return -2;
  // The name is kept only after the file has closed without error.
  ivParameterFile = path;
  return 0;
}
