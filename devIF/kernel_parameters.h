// KAVFKernelParameters: writes the kernel's parameter file, which describes the cube: one
// schema block per row dimension pointing to its hierarchy file (written here through the
// hierarchy writer), and one data block describing the data file column by column.
//
// Every line ends with "\r\n"; record lengths count those two bytes.
#ifndef VARSIFT_DEVIF_KERNEL_PARAMETERS_H_
#define VARSIFT_DEVIF_KERNEL_PARAMETERS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kav_string.h"

class KAVFHierarchyWriter;
class KAVFOlapWriteReport;
class KAVFParameter;

// One field of a data record: a row dimension, or the cell value.
struct KAVFKernelField {
  std::string name;           // decimal item number of the dimension's name
  std::string hierarchyFile;  // path of the dimension's hierarchy file
  int32_t start = 0;          // first column, 1-based
  int32_t end = 0;            // last column, inclusive
  int32_t levels = 0;         // 6-column fields per hierarchy record; 0 for the value
  int32_t width = 0;          // 6 for a row dimension, 0 for the value
};

class KAVFKernelParameters {
 public:
  KAVFKernelParameters() = default;

  // Writes the hierarchy files into `directory` and then the parameter file. 0 or -2 (every
  // failure reported).
  int write(const char* parameterFile, const char* directory, KAVFOlapWriteReport* reportWriter,
            KAVFParameter* parameters, KAVFHierarchyWriter* hierarchyWriter);

  const std::vector<KAVFKernelField>& fields() const { return ivFields; }
  const KAVString& getParameterFileName() const { return ivParameterFile; }

 private:
  int writeParameterFile(const char* path);

  KAVString ivParameterFile;
  KAVString ivDataFile;
  int32_t ivRecordLength = 0;
  std::vector<KAVFKernelField> ivFields;
};

#endif  // VARSIFT_DEVIF_KERNEL_PARAMETERS_H_
