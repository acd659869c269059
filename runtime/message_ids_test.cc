// The header of message ids and the catalogue in docs/messages.md list the same ids under the
// same names.
#include "message_ids.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "test_support.h"

namespace {

using Ids = std::map<int, std::string>;

// Every "<regex match>" of `pattern` in `text` as id -> name; an id listed twice is a failure.
Ids collect(const std::string& text, const std::regex& pattern, int idGroup, int nameGroup,
            const char* where) {
  Ids ids;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    const int id = std::stoi((*it)[idGroup].str());
    EXPECT_TRUE(ids.emplace(id, (*it)[nameGroup].str()).second) << id << " twice in " << where;
  }
  return ids;
}

TEST(MessageIdsTest, HeaderAndCatalogueListTheSameIdsUnderTheSameNames) {
  const std::string dir = VARSIFT_SOURCE_DIR;
  const Ids header = collect(varsift::testing::readFile(dir + "/runtime/include/message_ids.h"),
                             std::regex(R"(\n\s*(k\w+) = (\d+),)"), 2, 1, "message_ids.h");
  const Ids docs = collect(varsift::testing::readFile(dir + "/docs/messages.md"),
                           std::regex(R"(\n\| (\d+) \| (k\w+) \|)"), 1, 2, "messages.md");
  EXPECT_EQ(header, docs);
  // The names compile to the ids the catalogue gives (a sample from each group).
  EXPECT_EQ(header.at(msg::kProgressFailed), "kProgressFailed");
  EXPECT_EQ(header.at(msg::kInternal), "kInternal");
  EXPECT_EQ(header.at(msg::kFetchFailedNoMessage), "kFetchFailedNoMessage");
}

}  // namespace
