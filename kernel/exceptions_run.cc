#include "exceptions_run.h"

#include <cstring>
#include <vector>

#include "agg_info.h"
#include "exceptions_rw.h"

namespace {

// The cube-by dimensions of the aggregation info, seen by the model fit.
class CubeFitSchema : public FitSchema {
 public:
  CubeFitSchema(const CubeSource& cube, std::vector<int> dims) : cube_(cube), dims_(dims) {}
  int numDims() const override { return static_cast<int>(dims_.size()); }
  int levelCount(int d) const override { return cube_.levelCount(dims_[d]); }
  uint32_t maxMember(int d) const override { return cube_.numMembers(dims_[d]); }
  uint32_t parent(int d, uint32_t member) const override { return cube_.parent(dims_[d], member); }

 private:
  const CubeSource& cube_;
  std::vector<int> dims_;
};

// The level-0 cells, cut to the cube-by dimensions.
class CubeFitInput : public FitInput {
 public:
  CubeFitInput(CubeSource& cube, std::vector<int> dims)
      : cells_(cube.openCells()), dims_(std::move(dims)), all_(cube.numDimensions()) {}
  bool next(uint32_t* members, float& value) override {
    const char* rec = cells_->next();
    if (!rec) return false;
    for (size_t i = 0; i < dims_.size(); ++i) {
      std::memcpy(&members[i], rec + 4 * dims_[i], 4);
    }
    std::memcpy(&value, rec + 4 * all_, 4);
    return true;
  }

 private:
  std::unique_ptr<RecordSource> cells_;
  std::vector<int> dims_;
  int all_;
};

class CubeNamer : public MemberNamer {
 public:
  CubeNamer(const CubeSource& cube, std::vector<int> dims) : cube_(cube), dims_(dims) {}
  std::string name(int dim, uint32_t member) const override {
    return cube_.displayName(dims_[dim], member);
  }

 private:
  const CubeSource& cube_;
  std::vector<int> dims_;
};

}  // namespace

void ExceptionsRW(CubeSource& cube, const KernelOptions& options, const std::string& spaceDir,
                  std::ostream& out, int32_t alg) {
  std::vector<int> dims;
  int numFunctions = 2;  // the defaults: the residual function and the measure sum
  int timeDim = -1;
  if (const AggInfo* info = currentAggInfo()) {
    for (int i = 0; i < info->numCubeBy(); ++i) {
      dims.push_back(info->cubeByDim(i));
      if (info->cubeByDim(i) == info->timeDim()) timeDim = i;
    }
    if (info->numFuncs() > 0) numFunctions = info->numFuncs();
  } else {
    for (int d = 0; d < cube.numDimensions(); ++d) dims.push_back(d);
  }
  CubeFitSchema schema(cube, dims);
  CubeFitInput input(cube, dims);
  CubeNamer namer(cube, dims);
  OutputContext ctx;
  ctx.options = &options;
  ctx.spaceDir = spaceDir;
  for (int d : dims) ctx.dimNames.push_back(cube.dimensionName(d));
  ctx.namer = &namer;
  ctx.out = &out;
  runExceptionDetection(schema, input, alg, ctx, numFunctions, timeDim);
}
