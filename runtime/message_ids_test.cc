// The header of message ids and the catalogue in docs/messages.md list the same ids under the
// same names, and the failure line has words for exactly the catalogue's error ids.
#include "message_ids.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "failure_line.h"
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

Ids catalogue() {
  return collect(varsift::testing::readFile(std::string(VARSIFT_SOURCE_DIR) + "/docs/messages.md"),
                 std::regex(R"(\n\| (\d+) \| (k\w+) \|)"), 1, 2, "messages.md");
}

TEST(MessageIdsTest, HeaderAndCatalogueListTheSameIdsUnderTheSameNames) {
  const std::string dir = VARSIFT_SOURCE_DIR;
  const Ids header = collect(varsift::testing::readFile(dir + "/runtime/include/message_ids.h"),
                             std::regex(R"(\n\s*(k\w+) = (\d+),)"), 2, 1, "message_ids.h");
  const Ids docs = catalogue();
  EXPECT_EQ(header, docs);
  // The names compile to the ids the catalogue gives (a sample from each group).
  EXPECT_EQ(header.at(msg::kProgressFailed), "kProgressFailed");
  EXPECT_EQ(header.at(msg::kInternal), "kInternal");
  EXPECT_EQ(header.at(msg::kFetchFailedNoMessage), "kFetchFailedNoMessage");
}

// The failure line's own table of short texts covers every error id of the catalogue (the
// kernel's and the driver's; progress codes are no failures) and no id the catalogue lacks.
TEST(MessageIdsTest, FailureLineWordsExactlyTheCataloguedErrors) {
  const Ids docs = catalogue();
  std::vector<int> expected, worded;
  for (const auto& [id, name] : docs) {
    if (id >= msg::kInternal) expected.push_back(id);
  }
  for (int id = 0; id < 10000; ++id) {
    if (const char* text = varsift::messageMeaning(id)) {
      EXPECT_NE(*text, '\0') << id;
      worded.push_back(id);
    }
  }
  EXPECT_EQ(worded, expected);
}

}  // namespace
