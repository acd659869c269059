// siftadmin's data file: the input is the whole file, loaded into the scenario database inside a
// transaction that is rolled back. An even first byte replaces the cells, an odd one merges.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "admin.h"
#include "fuzz_support.h"
#include "server_scenario.h"

using namespace varsift::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServerScenario& s = serverScenario();
  std::istringstream in{std::string(asText(data, size))};
  bool merge = size > 0 && data[0] % 2 == 1;
  if (!s.store->BeginWrite().ok()) return 0;
  varsift::server::LoadStats stats;
  varsift::server::ParseError error;
  varsift::server::LoadData(*s.store, s.db, *s.outline, in, merge, &stats, &error);
  s.store->Rollback();
  return 0;
}
