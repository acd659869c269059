#include "replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

using varsift::testing::listDir;
using varsift::testing::readFile;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A new file, a file of other permissions, a link and a pipe: each ends with the new content,
// the permissions, the link and the pipe stay what they were, and nothing is left beside.
TEST(ReplaceFileTest, ReplacesWhatTheNameStandsFor) {
  ScratchDir dir;
  const std::string file = dir.file("side");

  ASSERT_TRUE(varsift::replaceFile(file, "first\n"));
  EXPECT_EQ(readFile(file), "first\n");
  EXPECT_EQ(modeOf(file) & 0777, 0600u);

  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(varsift::replaceFile(file, "second\n"));
  EXPECT_EQ(readFile(file), "second\n");
  EXPECT_EQ(modeOf(file) & 0777, 0640u);

  const std::string link = dir.file("link");
  std::filesystem::create_symlink(file, link);
  ASSERT_TRUE(varsift::replaceFile(link, "third\n"));
  EXPECT_TRUE(S_ISLNK(modeOf(link)));
  EXPECT_EQ(readFile(file), "third\n");

  // A pipe cannot be replaced: it is written.
  const std::string pipe = dir.file("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(varsift::replaceFile(pipe, "fourth\n"));
  char got[16] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 7);
  EXPECT_EQ(std::string(got), "fourth\n");
  ::close(reader);
  EXPECT_TRUE(S_ISFIFO(modeOf(pipe)));

  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"link", "pipe", "side"}));

  // A directory that is not there: false, nothing made.
  EXPECT_FALSE(varsift::replaceFile(dir.file("none/side"), "x"));
  EXPECT_EQ(listDir(dir.path()).size(), 3u);
}

TEST(ReplaceFileTest, ReadSmallFileRefusesLargerFiles) {
  ScratchDir dir;
  writeFile(dir.file("f"), std::string(100, 'x'));
  std::string content;
  EXPECT_TRUE(varsift::readSmallFile(dir.file("f"), content, 100));
  EXPECT_EQ(content.size(), 100u);
  EXPECT_FALSE(varsift::readSmallFile(dir.file("f"), content, 99));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_FALSE(varsift::readSmallFile(dir.file("missing"), content));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
