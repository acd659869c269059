// KAVFOlapLevel0Report: the order of the job's dimensions and the report script that lists
// every level-0 cell of the job's slice.
//
// Slot 0 holds the measure dimension. The other slots hold four consecutive groups:
//   fixed            KAVFSelect with exactly one include member   latest placed first
//   selected rows    KAVFSelect with any other count               latest placed first
//   sparse included  other non-measure dimensions, sparse          latest placed first
//   dense included   the remaining ones                            job order
// The row dimensions are the last three groups in slot order; the data file columns, the
// kernel's fields and the result file columns follow that order.
#ifndef VARSIFT_DEVIF_LEVEL0_REPORT_H_
#define VARSIFT_DEVIF_LEVEL0_REPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class KAVFDimensionParameter;

class KAVFOlapLevel0Report {
 public:
  // Room for the job's dimensions: the measure and n - 1 others.
  explicit KAVFOlapLevel0Report(int32_t numberOfDimensions);

  // Places the dimension (not owned) in its group: 0, or -2 after reporting 8308 (no measure
  // dimension is left for the last slot) or 8309 (a second measure dimension).
  int addDimension(KAVFDimensionParameter* dim);

  // The script, built on the first call and kept. Requires the measure dimension.
  const std::string& getReportScript();

  // Placed dimensions. Every index must lie below the matching count; others give nullptr.
  KAVFDimensionParameter* getMeasureDimension() const {
    return ivSlots.empty() ? nullptr : ivSlots[0];
  }
  int32_t getNumberOfMeasureDimensions() const { return ivNumberMeasure; }
  int32_t getNumberOfFixedDimensions() const { return ivNumberFixed; }
  int32_t getNumberOfSelectedDimensions() const { return ivNumberSelected; }
  int32_t getNumberOfSparseDimensions() const { return ivNumberSparse; }
  int32_t getNumberOfDenseDimensions() const { return ivNumberDense; }
  // Selected, sparse and dense included dimensions.
  int32_t getNumberOfRowDimensions() const {
    return ivNumberSelected + ivNumberSparse + ivNumberDense;
  }
  // Sparse and dense included dimensions.
  int32_t getNumberOfIncludedDimensions() const { return ivNumberSparse + ivNumberDense; }
  KAVFDimensionParameter* getFixedDimension(int32_t i) const;
  KAVFDimensionParameter* getRowDimension(int32_t i) const;
  KAVFDimensionParameter* getIncludedDimension(int32_t i) const;

 private:
  KAVFDimensionParameter* slot(int32_t first, int32_t count, int32_t i) const;
  void insertAt(int32_t pos, KAVFDimensionParameter* dim);

  // Slot 0: measure; then the groups from slot 1 on.
  std::vector<KAVFDimensionParameter*> ivSlots;
  int32_t ivPlaced = 0;  // non-measure dimensions placed
  int32_t ivNumberMeasure = 0;
  int32_t ivNumberFixed = 0;
  int32_t ivNumberSelected = 0;
  int32_t ivNumberSparse = 0;
  int32_t ivNumberDense = 0;
  std::optional<std::string> ivScript;
};

#endif  // VARSIFT_DEVIF_LEVEL0_REPORT_H_
