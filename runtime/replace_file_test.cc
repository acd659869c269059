#include "replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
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

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs `check` (returning 0 when it holds, else the number of the step that failed) in a child
// process without the privilege to write a directory it does not own; 77 when no such process
// can be had.
int runUnprivileged(const std::function<int()>& check) {
  if (::geteuid() != 0) return check();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// A file the program may write in a directory it may not: written in place (same inode, same
// permissions), where a write beside it cannot be made; a file that may not be written either
// is refused with the directory's reason and left as it was.
TEST(ReplaceFileTest, WritesInPlaceWhereTheDirectoryIsClosed) {
  ScratchDir dir;
  const std::string file = dir.file("side"), locked = dir.file("locked");
  writeFile(file, "old content that is longer\n");
  writeFile(locked, "kept\n");
  ::chmod(file.c_str(), 0666);
  ::chmod(locked.c_str(), 0644);
  if (::geteuid() == 0) {
    ::chmod(dir.path().c_str(), 0755);  // root's: others may enter it but not write it
  } else {
    ::chmod(dir.path().c_str(), 0555);
  }
  const ino_t inode = inodeOf(file);
  int result = runUnprivileged([&] {
    if (::access(dir.path().c_str(), W_OK) == 0) return 77;
    bool created = false;
    if (!varsift::replaceFile(file, "new\n", &created) || !created) return 1;
    varsift::FileReplacement two(file);
    if (!two.prepare("newer\n") || !two.inPlace()) return 2;
    if (readFile(file) != "new\n") return 3;  // unchanged until the commit
    if (!two.commit()) return 4;
    errno = 0;
    if (varsift::replaceFile(locked, "x", &created) || created || errno != EACCES) return 5;
    return 0;
  });
  ::chmod(dir.path().c_str(), 0700);
  if (result == 77) GTEST_SKIP() << "cannot run without the right to write the directory";
  ASSERT_EQ(result, 0) << "failed at step " << result;
  EXPECT_EQ(readFile(file), "newer\n");
  EXPECT_EQ(inodeOf(file), inode);
  EXPECT_EQ(modeOf(file) & 0777, 0666u);
  EXPECT_EQ(readFile(locked), "kept\n");
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"locked", "side"}));
}

// Prepared replacements change nothing until committed; one dropped uncommitted leaves no file
// beside; a new file of a shared kind gets the user's permissions.
TEST(ReplaceFileTest, PreparedFilesReplaceOnlyOnCommit) {
  ScratchDir dir;
  const std::string a = dir.file("a.html"), b = dir.file("b.csv");
  writeFile(a, "old a\n");
  {
    varsift::FileReplacement first(a, varsift::NewFileMode::kShared);
    varsift::FileReplacement second(b, varsift::NewFileMode::kShared);
    ASSERT_TRUE(first.prepare("new a\n"));
    ASSERT_TRUE(second.prepare("new b\n"));
    EXPECT_FALSE(first.inPlace());
    EXPECT_EQ(readFile(a), "old a\n");
    EXPECT_FALSE(std::filesystem::exists(b));
    ASSERT_TRUE(second.commit());
  }  // `first` is dropped uncommitted
  EXPECT_EQ(readFile(a), "old a\n");
  EXPECT_EQ(readFile(b), "new b\n");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf(b) & 0777, 0666u & ~mask);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a.html", "b.csv"}));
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
