// The small database that the server's fuzz targets use: a store in the working directory with
// one database of three dimensions, its outline and a few cells.
#pragma once

#include <memory>
#include <string>

#include "outline.h"
#include "store.h"

namespace varsift::fuzz {

struct ServerScenario {
  std::unique_ptr<server::Store> store;
  server::DbRow db;
  std::shared_ptr<const server::Outline> outline;
};

// The outline and data texts the database is loaded from.
extern const char* const kScenarioOutline;
extern const char* const kScenarioData;

// Made on first use; aborts when the store cannot be made.
ServerScenario& serverScenario();

}  // namespace varsift::fuzz
