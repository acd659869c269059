// Helpers for tests and fuzz targets that build job records by hand.
#ifndef VARSIFT_DEVIF_JOB_TESTING_H_
#define VARSIFT_DEVIF_JOB_TESTING_H_

#include <memory>
#include <vector>

#include "parameter.h"

namespace job_testing {

// A dimension record with the include members named (its member: the first of them, or its own
// name when there is none).
inline std::unique_ptr<KAVFDimensionParameter> dimension(const char* name, KAVFDimensionType type,
                                                         KAVFStorageType storage, int32_t position,
                                                         std::vector<const char*> members) {
  auto dim = std::make_unique<KAVFDimensionParameter>(name, type, storage, position);
  dim->setNumberIncludeMember(static_cast<int32_t>(members.size()));
  for (size_t i = 0; i < members.size(); ++i) {
    auto im = std::make_unique<KAVFIncludeMember>();
    im->setName(members[i]);
    dim->setIncludeMember(static_cast<int32_t>(i), std::move(im));
  }
  dim->setMember(members.empty() ? name : members[0]);
  return dim;
}

}  // namespace job_testing

#endif  // VARSIFT_DEVIF_JOB_TESTING_H_
