// Report scripts of the server: the input is the whole script, parsed against the scenario
// database's outline and, when it parses, run over its cells with the output read to the end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "report.h"
#include "server_scenario.h"

using namespace varsift::fuzz;
using namespace varsift::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServerScenario& s = serverScenario();
  std::vector<ReportQuery> reports;
  if (!ParseReport(asText(data, size), *s.outline, &reports).ok()) return 0;
  Status status;
  // A small sort buffer, so that the spilling paths run too.
  auto output = ReportOutput::Run(*s.store, s.db, s.outline, std::move(reports), &status, 4096);
  if (!output) return 0;
  std::string piece;
  do {
    if (!output->NextPiece(1024, &piece).ok()) break;
  } while (!piece.empty());
  return 0;
}
