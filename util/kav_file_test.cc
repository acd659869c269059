/*
 * Checks KAVUFile, KAVUError and the assertion helpers with GoogleTest. Each test builds its files
 * in a ScratchDir. The death tests run code that ends the process, through exit, a signal or
 * abort, in a child; the parent then inspects the directory, since registrations and handlers made
 * in the child never reach it. Failures are read back through KAVUError, which holds only the last
 * error.
 */
#include "kav_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kav_assert.h"
#include "kav_error.h"
#include "test_support.h"

namespace {

using varsift::testing::fileExists;
using varsift::testing::listDir;
using varsift::testing::readFile;
using varsift::testing::ScratchDir;
using varsift::testing::writeFile;

TEST(KAVUFileTest, PathNames) {
  struct {
    const char* dir;
    const char* name;
    const char* path;
  } concat[] = {
      {"/tmp", "a.txt", "/tmp/a.txt"}, {"/tmp/", "a.txt", "/tmp/a.txt"},
      {nullptr, "a.txt", "a.txt"},     {"", "a.txt", "a.txt"},
      {"dir", nullptr, "dir/"},
  };
  // A null or empty directory gives the bare name; a null name leaves the directory with its added
  // slash.
  for (const auto& c : concat) {
    EXPECT_EQ(c.path, KAVUFile::concatPathFileName(c.dir, c.name));
  }
  struct {
    const char* path;
    size_t base;
    const char* dir;
  } split[] = {
      {"/a/b/c.txt", 5, "/a/b"},
      {"c.txt", 0, "."},
      {"/c.txt", 1, "/"},
      {"a/", 2, "a"},
      {"", 0, "."},
  };
  for (const auto& c : split) {
    EXPECT_EQ(c.base, KAVUFile::basenameIndex(c.path)) << c.path;
    std::string path = c.path;
    EXPECT_EQ(c.dir, KAVUFile::dirname(path)) << c.path;
  }
  EXPECT_EQ("run.dat.I3", KAVUFile::makeTaskFileName("run.dat", 3));
  EXPECT_EQ("//'HLQ.DATA.I3'", KAVUFile::makeTaskFileName("//'HLQ.DATA'", 3));
  // The name lacks a closing quote, so the suffix goes at the end; a negative task keeps its sign.
  EXPECT_EQ("//'HLQ.I-1", KAVUFile::makeTaskFileName("//'HLQ", -1));
}

TEST(KAVUFileTest, ExistenceAndDirectories) {
  ScratchDir dir;
  std::string file = dir.file("f");
  EXPECT_EQ(0, KAVUFile::exists(file.c_str()));
  EXPECT_EQ(1, KAVUFile::isWritableFile(file.c_str()));  // creates it
  EXPECT_EQ(1, KAVUFile::exists(file.c_str()));
  EXPECT_EQ(0, KAVUFile::isDirectory(file.c_str()));
  EXPECT_EQ(1, KAVUFile::isDirectory(dir.path().c_str()));
  EXPECT_EQ(0, KAVUFile::isDirectory(dir.file("missing").c_str()));
  EXPECT_EQ(0, KAVUFile::isWritableFile(dir.file("no/such/file").c_str()));
  EXPECT_EQ(0, KAVUFile::exists(nullptr));
  EXPECT_EQ(1, KAVUFile::isWritableDir("/nowhere"));
}

TEST(KAVUFileTest, TemporaryNames) {
  ScratchDir dir;
  std::optional<std::string> a = KAVUFile::newTempDirFileName(dir.path().c_str(), "pre");
  std::optional<std::string> b = KAVUFile::newTempDirFileName(dir.path().c_str(), "pre");
  ASSERT_TRUE(a && b);
  // Each call reserves its own file, so two names made in the same directory differ.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(0u, a->find(dir.path() + "/pre"));
  EXPECT_EQ(1, KAVUFile::exists(a->c_str()));  // reserved

  std::string missing = dir.file("missing");
  // A missing directory still gets a name inside it, built after the reserved temporary file is
  // removed.
  std::optional<std::string> moved = KAVUFile::newTempDirFileName(missing.c_str(), "x");
  ASSERT_TRUE(moved);
  EXPECT_EQ(0u, moved->find(missing + "/x"));

  // With no directory given, the name goes to TMPDIR.
  setenv("TMPDIR", dir.path().c_str(), 1);
  std::optional<std::string> plain = KAVUFile::newTempFileName("kav");
  EXPECT_EQ(dir.path().c_str(), KAVUFile::getTempDirectory());
  unsetenv("TMPDIR");
  ASSERT_TRUE(plain);
  EXPECT_EQ(0u, plain->find(dir.path() + "/kav"));
}

TEST(KAVUFileTest, OpenFailureRecordsErrorWithErrno) {
  ScratchDir dir;
  std::string path = dir.file("no/such/file");
  EXPECT_EQ(nullptr, KAVUFile::fopenFixRec(path.c_str(), "r", 80, 800));
  EXPECT_EQ(KAV_ERR_FOPEN, KAVUError::errorId());
  EXPECT_STREQ(path.c_str(), KAVUError::errorArg1());
  EXPECT_EQ(std::to_string(ENOENT), KAVUError::errorArg2());
  EXPECT_STREQ(std::strerror(ENOENT), KAVUError::errorArg3());
  EXPECT_EQ(nullptr, KAVUError::errorArg4());
  // error returns the status it is given and replaces all four arguments, so the second becomes
  // null.
  EXPECT_EQ(-2, KAVUError::error(-2, 7, "x"));
  EXPECT_EQ(7, KAVUError::errorId());
  EXPECT_EQ(nullptr, KAVUError::errorArg2());
}

TEST(KAVUFileTest, FixedRecords) {
  ScratchDir dir;
  std::string path = dir.file("records");
  writeFile(path, std::string(100, 'r'));
  FILE* f = KAVUFile::fopenFixRec(path.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  // 100 bytes hold three whole 30-byte records, and counting rewinds, so the position reads 0.
  EXPECT_EQ(3, KAVUFile::countRecordsFixRec(f, 30));
  EXPECT_EQ(0, KAVUFile::ftellFixRec(f));
  EXPECT_EQ(-1, KAVUFile::countRecordsFixRec(f, 0));
  char buffer[64];
  EXPECT_EQ(0, KAVUFile::fseekFixRec(f, 30, 2, SEEK_SET));
  EXPECT_EQ(60, KAVUFile::ftellFixRec(f));
  // 40 bytes left: one whole record of 30 and a short second one.
  EXPECT_EQ(1u, KAVUFile::freadFixRecN(buffer, 30, 2, f));
  EXPECT_EQ(KAV_ERR_FREAD_NOERRNO, KAVUError::errorId());
  // 30 bytes read and 60 asked, as 30/1024 and 60/1024 with six significant digits.
  EXPECT_STREQ("0.0292969", KAVUError::errorArg1());
  EXPECT_STREQ("0.0585938", KAVUError::errorArg2());
  EXPECT_EQ(0, KAVUFile::rewindFixRec(f));
  EXPECT_EQ(0, KAVUFile::tfseekfixrec(f, 10, SEEK_SET));
  EXPECT_EQ(10, KAVUFile::ftellFixRec(f));
  EXPECT_EQ(0, KAVUFile::fcloseFixRec(f));

  FILE* out = KAVUFile::fopenFixRec(dir.file("out").c_str(), "wb");
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(4u, KAVUFile::fwriteFixRecN("abcdefgh", 2, 4, out));
  EXPECT_EQ(0, KAVUFile::fflushFixRec(out));
  EXPECT_EQ(0, KAVUFile::closeFileFixRec(out));
  EXPECT_EQ("abcdefgh", readFile(dir.file("out")));

  // Writes to /dev/full fail with errno set; unbuffered, the failure shows in fwrite itself,
  // giving the errno error with 0 of 2 kilobytes. Skipped where the device is missing.
  FILE* full = std::fopen("/dev/full", "wb");
  if (full != nullptr) {
    std::setvbuf(full, nullptr, _IONBF, 0);
    std::string block(2048, 'b');
    EXPECT_EQ(0u, KAVUFile::fwriteFixRecN(block.data(), 2048, 1, full));
    EXPECT_EQ(KAV_ERR_FWRITE, KAVUError::errorId());
    EXPECT_STREQ("       0", KAVUError::errorArg1());
    EXPECT_STREQ("       2", KAVUError::errorArg2());
    std::fclose(full);
  }
}

TEST(KAVUFileTest, LinePositions) {
  ScratchDir dir;
  std::string path = dir.file("lines");
  writeFile(path, "one\ntwo\nthree\n");
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(0, KAVUFile::fseekLine(f, KAVUFile::ZeroLine));
  EXPECT_EQ(0, std::ftell(f));
  // Two line feeds into the text end at byte 8, and ftellLine counts them back without moving the
  // file.
  EXPECT_EQ(0, KAVUFile::fseekLine(f, 2));
  EXPECT_EQ(8, std::ftell(f));
  EXPECT_EQ(2, KAVUFile::ftellLine(f));
  EXPECT_EQ(8, std::ftell(f));
  EXPECT_EQ(0, KAVUFile::fseekLine(f, 3));  // the empty line after the last line feed
  EXPECT_EQ(-2, KAVUFile::fseekLine(f, 4));
  EXPECT_EQ(1, KAVUFile::fseekLine(f, -1));
  EXPECT_EQ(0, std::ftell(f));

  char line[8];
  KAVUFile::fseekLine(f, 1);
  EXPECT_EQ(3, KAVUFile::fscanLine(f, line, sizeof line));
  EXPECT_STREQ("two", line);
  // Four bytes hold three characters and the terminator.
  char tiny[4];
  EXPECT_EQ(-1, KAVUFile::fscanLine(f, tiny, sizeof tiny));  // "three" does not fit
  EXPECT_STREQ("thr", tiny);
  std::fclose(f);

  std::istringstream in("a\nb\nc");
  EXPECT_EQ(0, KAVUFile::seekgLine(in, 2));
  EXPECT_EQ('c', in.peek());
  EXPECT_EQ(2, KAVUFile::tellgLine(in));
  EXPECT_EQ('c', in.peek());
  EXPECT_EQ(-2, KAVUFile::seekgLine(in, 3));
  EXPECT_EQ(1, KAVUFile::seekgLine(in, -5));
  EXPECT_EQ("a\nb\n", KAVUFile::getnewLines(in, 2));
  // Only c remains, with no line feed, so reading stops at the end.
  EXPECT_EQ("c", KAVUFile::getnewLines(in, 5));
  in.clear();
  in.seekg(2);
  EXPECT_EQ("b\nc", KAVUFile::getnewUntilEOF(in));

  std::stringstream io("x\ny\nz\n");
  EXPECT_EQ(0, KAVUFile::seekpLine(io, 1));
  io << "Y";
  EXPECT_EQ(1, KAVUFile::tellpLine(io));
  EXPECT_EQ("x\nY\nz\n", io.str());
}

// Registered removal runs in a child process that then ends; the parent checks the files.
TEST(KAVUFileDeathTest, RegisteredFilesAreRemovedAtNormalExit) {
  ScratchDir dir;
  EXPECT_EXIT(
      {
        for (int i = 0; i < 101; ++i) {
          std::string name = dir.file("f" + std::to_string(i));
          writeFile(name, "x");
          KAVUFile::atexitRemove(name.c_str());
        }
        if (KAVUFile::nbAllocatedNames() != 200 || KAVUFile::nbRegisteredNames() != 101) {
          // 101 registrations overflow the first 100 slots and double the reserve to 200; _Exit
          // skips exit handlers and reports the failed check through its exit code.
          std::_Exit(3);
        }
        if (KAVUFile::atTheEndRemove(nullptr) != 1) std::_Exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // exit(0) ran the normal-exit removal in the child, so no file is left.
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(KAVUFileDeathTest, DebugVariableKeepsRegisteredFiles) {
  ScratchDir dir;
  std::string name = dir.file("kept");
  writeFile(name, "x");
  // An empty KAV_DEBUG still counts as set, so the file survives and the note appears on stderr.
  EXPECT_EXIT(
      {
        setenv("KAV_DEBUG", "", 1);
        KAVUFile::atTheEndRemove(name.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "KAV_DEBUG is set, no tmp-file removed");
  EXPECT_TRUE(fileExists(name));
}

TEST(KAVUFileDeathTest, EndSignalRemovesOnlyFilesForAnyEnd) {
  ScratchDir dir;
  std::string normal = dir.file("normal");
  std::string any = dir.file("any");
  writeFile(normal, "x");
  writeFile(any, "x");
  // The end-signal handler removes only the any-end file and raises SIGTERM again, so the child
  // dies of the signal.
  EXPECT_EXIT(
      {
        KAVUFile::atNormalExitRemove(normal.c_str());
        KAVUFile::atTheEndRemove(any.c_str());
        raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(fileExists(normal));
  EXPECT_FALSE(fileExists(any));
}

// The replacement handler returns, so KAVUassert still aborts after calling it.
void reportToStderr(const char* e, const char* f, int line) {
  std::fprintf(stderr, "replacement: %s in %s at %d\n", e, f, line);
}

TEST(KAVUAssertDeathTest, WritesRecordAndAbortsAlsoWithReplacementHandler) {
  ScratchDir dir;
  EXPECT_DEATH(
      {
        setenv("TMPDIR", dir.path().c_str(), 1);
        KAVUsetAssertHandler(reportToStderr);
        KAV_ASSERT(1 + 1 == 3);
      },
      "replacement: 1 \\+ 1 == 3 in .*kav_file_test.cc at [0-9]+");
  // The child pointed TMPDIR at the scratch directory, so the assertion record is its only file.
  std::vector<std::string> files = listDir(dir.path());
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(0u, files[0].find("kavAssertion"));
  std::string record = readFile(dir.file(files[0]));
  EXPECT_EQ(0u, record.find("Assert failed: 1 + 1 == 3, file "));
  EXPECT_NE(std::string::npos, record.find("kav_file_test.cc, line "));
  EXPECT_EQ('\n', record.back());

  // The handler set in the child never reached this process, so the first exchange returns null
  // and the second returns what the first stored.
  EXPECT_EQ(nullptr, KAVUsetAssertHandler(reportToStderr));
  EXPECT_EQ(reportToStderr, KAVUsetAssertHandler(nullptr));
}

}  // namespace
