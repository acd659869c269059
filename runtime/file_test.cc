/*
 * Tests mode translation, writing, appending and reading through the streams, and the failure of a
 * stream on a full disk. It also tests varsift::io::FaultScope budgets for opens, read bytes and
 * written bytes, including across threads and in nested scopes. Finally it covers KAVFTemp's
 * registry of temporary files, unique names and directory helpers. While a scope lives, an
 * exhausted budget makes opens fail with EACCES, reads with EIO, and writes stop at the budget.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavf_file.h"
#include "kavf_temp.h"
#include "test_support.h"
#include "varsift_io.h"

using varsift::testing::readFile;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

namespace {

TEST(KAVFFileTest, ModeTranslation) {
  struct Case {
    int mode;
    int flags;  // -1: a programming error
  } cases[] = {
      {KAVF_IN, O_RDONLY},
      {KAVF_OUT, O_WRONLY | O_CREAT | O_TRUNC},
      {KAVF_OUT | KAVF_APP, O_WRONLY | O_CREAT | O_APPEND},
      {KAVF_OUT | KAVF_ATE, O_WRONLY | O_CREAT | O_APPEND},
      {KAVF_IN | KAVF_OUT, O_RDWR | O_CREAT},
      {KAVF_IN | KAVF_OUT | KAVF_TRUNC, O_RDWR | O_CREAT | O_TRUNC},
      {KAVF_IN | KAVF_OUT | KAVF_NOCREATE, O_RDWR},
      {KAVF_OUT | KAVF_NOREPLACE, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC},
      {KAVF_IN | KAVF_BINARY, O_RDONLY},
      {KAVF_IN | KAVF_ATE, -1},
      {KAVF_OUT | KAVF_NOCREATE, -1},
      {KAVF_IN | KAVF_NOCREATE | KAVF_NOREPLACE, -1},
      {256, -1},
      {0, -1},
  };
  for (const auto& c : cases) {
    int got = KAVFFile::translateMode(c.mode);
    if (c.flags == -1) {
      EXPECT_EQ(got, -1) << "mode " << c.mode;
    } else {
      // O_CLOEXEC is masked out because translateMode adds it to every valid result.
      EXPECT_EQ(got & ~O_CLOEXEC, c.flags) << "mode " << c.mode;
    }
  }
}

TEST(KAVFFileTest, StreamsWriteAppendAndRead) {
  ScratchDir dir;
  std::string name = dir.file("f.txt");
  {
    KAVFOFStream out(name.c_str());
    ASSERT_TRUE(out.is_open());
    out << "one\n";
  }
  {
    KAVFOFStream out(name.c_str(), KAVF_OUT | KAVF_APP);
    out << "two\n";
  }
  KAVFIFStream in(name.c_str());
  std::string a, b;
  in >> a >> b;
  EXPECT_EQ(a + b, "onetwo");

  // A missing file is not created by an input stream, since that mode never adds O_CREAT, and the
  // stream is left failed.
  KAVFIFStream missing(dir.file("missing").c_str());
  EXPECT_FALSE(missing.is_open());
  EXPECT_TRUE(missing.fail());
  EXPECT_FALSE(varsift::testing::fileExists(dir.file("missing")));
}

TEST(KAVFFileTest, DiskFullMakesTheStreamFail) {
  ScratchDir dir;
  std::string name = dir.file("full.txt");
  // The stream is opened before the scope, so the open does not count against it. Of the 100
  // flushed bytes only 10 reach the file, and the stream goes bad.
  KAVFOFStream out(name.c_str());
  {
    varsift::io::FaultScope full({.writeBytes = 10});
    out << std::string(100, 'x');
    out.flush();
  }
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(readFile(name).size(), 10u);
}

// Opens and reads fail as the plan says while the scope lives, and work again after it.
TEST(FaultScopeTest, OpensAndReadsFailWhileTheScopeLives) {
  ScratchDir dir;
  const std::string name = dir.file("data");
  writeFile(name, std::string(100, 'r'));
  char buf[100];
  {
    // A budget of one open: the first open succeeds and the second fails with EACCES.
    varsift::io::FaultScope refused({.opens = 1});
    int fd = KAVFFile::open(name.c_str(), KAVF_IN);
    ASSERT_GE(fd, 0);
    KAVFFile::close(fd);
    errno = 0;
    EXPECT_EQ(KAVFFile::open(name.c_str(), KAVF_IN), -1);
    EXPECT_EQ(errno, EACCES);
  }
  int fd = KAVFFile::open(name.c_str(), KAVF_IN);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* seam;
    std::function<ptrdiff_t()> read;
  } cases[] = {
      {"readSome", [&] { return varsift::io::readSome(fd, buf, sizeof buf); }},
      {"readAt", [&] { return varsift::io::readAt(fd, buf, sizeof buf, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seam);
    ::lseek(fd, 0, SEEK_SET);
    {
      // A 30-byte read budget: the first read returns 30 of the 100 bytes, and the next fails with
      // EIO. Once the scope ends, a full 100-byte read works again. The lseek rewinds readSome,
      // while readAt reads from offset 0 in any case.
      varsift::io::FaultScope broken({.readBytes = 30});
      EXPECT_EQ(c.read(), 30);  // what the budget allows, then the error
      errno = 0;
      EXPECT_EQ(c.read(), -1);
      EXPECT_EQ(errno, EIO);
    }
    ::lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(c.read(), 100);
  }
  KAVFFile::close(fd);
}

// Threads that write and open at the same time share one budget: together they write exactly
// its bytes and open exactly its files, then every one of them fails (as the record writers of
// a computation and the threads writing behind it meet a full disk together).
TEST(FaultScopeTest, ThreadsShareTheBudgetsExactly) {
  ScratchDir dir;
  constexpr int kThreads = 4;
  // The four files are opened before the scope, so their opens do not use the budget of 200.
  // 200000 is a multiple of 10, so the threads can write exactly 20000 whole chunks between them.
  constexpr int64_t kChunk = 10, kBudget = 200000, kOpens = 200;
  std::vector<int> fds;
  for (int t = 0; t < kThreads; ++t) {
    fds.push_back(KAVFFile::open(dir.file("w" + std::to_string(t)).c_str(), KAVF_OUT));
    ASSERT_GE(fds.back(), 0);
  }
  std::atomic<int64_t> written{0}, opened{0};
  {
    varsift::io::FaultScope full({.writeBytes = kBudget, .opens = kOpens});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string chunk(kChunk, 'w');
        while (varsift::io::writeAll(fds[t], chunk.data(), chunk.size())) written += kChunk;
        const std::string name = dir.file("data");
        for (int fd; (fd = varsift::io::openFile(name.c_str(), O_RDONLY | O_CREAT, 0600)) >= 0;) {
          ++opened;
          ::close(fd);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(written.load(), kBudget);
  EXPECT_EQ(opened.load(), kOpens);
  for (int fd : fds) KAVFFile::close(fd);
}

// A scope left by an exception puts back the plan of the scope around it, budget included.
TEST(FaultScopeTest, AnInnerScopeLeftByAnExceptionRestoresTheOuterPlan) {
  ScratchDir dir;
  const std::string name = dir.file("data");
  writeFile(name, "x");
  auto opens = [&] {
    int fd = KAVFFile::open(name.c_str(), KAVF_IN);
    if (fd >= 0) KAVFFile::close(fd);
    return fd >= 0;
  };
  {
    // The inner scope allows no opens and is left by a throw. After that the outer budget of one
    // open is still there: one open succeeds and the next fails. Outside both scopes, opens work
    // again.
    varsift::io::FaultScope outer({.opens = 1});
    try {
      varsift::io::FaultScope inner({.opens = 0});
      EXPECT_FALSE(opens());
      throw std::runtime_error("test failed half way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(opens());
    EXPECT_FALSE(opens());
  }
  EXPECT_TRUE(opens());
}

TEST(KAVFTempTest, RegisteredFilesAreTrackedAndRemoved) {
  ScratchDir dir;
  auto a = KAVFTemp::makeTempFile(dir.path().c_str(), "run_");
  // Null directory and prefix place the file in the system temporary directory. Both files count
  // as registered.
  auto b = KAVFTemp::makeTempFile(nullptr, nullptr);  // system temporary directory
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->rfind(dir.path() + "/run_", 0), 0u);
  EXPECT_TRUE(varsift::testing::fileExists(*a));
  EXPECT_EQ(KAVFTemp::registeredCount(), 2);

  // An open registered file is closed before it is deleted.
  int fd = KAVFFile::open(a->c_str(), KAVF_OUT | KAVF_BINARY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(KAVFTemp::openCount(), 1);
  // removeAll closes the open registered descriptor before it deletes the files, so the open count
  // drops to 0 and fcntl then fails on the descriptor.
  KAVFTemp::removeAll();
  EXPECT_EQ(KAVFTemp::openCount(), 0);
  EXPECT_EQ(KAVFTemp::registeredCount(), 0);
  EXPECT_FALSE(varsift::testing::fileExists(*a));
  EXPECT_FALSE(varsift::testing::fileExists(*b));
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // descriptor closed
}

TEST(KAVFTempTest, UniqueNamesNeverReuseAnExistingFile) {
  ScratchDir dir;
  std::set<std::string> names;
  // 200 calls must give 200 distinct names.
  for (int i = 0; i < 200; ++i) {
    auto n = KAVFTemp::uniqueName(dir.path().c_str(), "dat_");
    ASSERT_TRUE(n);
    EXPECT_TRUE(names.insert(*n).second);
  }
  // A directory that does not exist: the name comes from the system's temporary directory.
  auto n = KAVFTemp::uniqueName("/nonexistent-dir", "par_");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->rfind(varsift::systemTempDir() + "/par_", 0), 0u);
  ::unlink(n->c_str());
}

TEST(KAVFTempTest, DirectoryOperations) {
  ScratchDir dir;
  auto tmp = KAVFTemp::uniqueDirName(dir.path().c_str(), "1234");
  ASSERT_TRUE(tmp);
  EXPECT_TRUE(std::filesystem::is_directory(*tmp));
  writeFile(*tmp + "/x", "x");
  ASSERT_EQ(KAVFTemp::createDir((*tmp + "/sub").c_str()), 0);
  writeFile(*tmp + "/sub/y", "y");
  // createDir returns -2 for a directory that exists. removeDir returns -2 for a directory that is
  // gone, for a null path and, like createDir, for the 260-character path.
  EXPECT_EQ(KAVFTemp::createDir((*tmp + "/sub").c_str()), -2);  // exists
  EXPECT_EQ(KAVFTemp::removeDir(tmp->c_str()), 0);
  EXPECT_FALSE(varsift::testing::fileExists(*tmp));
  EXPECT_EQ(KAVFTemp::removeDir(tmp->c_str()), -2);

  // The path is made exactly 260 characters long: the directory path, a slash, and 'a' for the
  // rest.
  std::string longPath = dir.path() + "/" + std::string(260 - dir.path().size() - 1, 'a');
  ASSERT_EQ(longPath.size(), 260u);
  EXPECT_EQ(KAVFTemp::removeDir(longPath.c_str()), -2);
  EXPECT_EQ(KAVFTemp::createDir(longPath.c_str()), -2);
  EXPECT_EQ(KAVFTemp::removeDir(nullptr), -2);
}

}  // namespace
