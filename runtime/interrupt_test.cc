// The interrupt handling of a real process: SIGTERM sent to a child of the test.
#include "interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "test_support.h"

using varsift::testing::readFile;
using varsift::testing::ScratchDir;

namespace {

void appendLine(const std::string& file, const char* line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line, std::strlen(line));
  ::close(fd);
}

// A signal that arrives inside a deferral is handled when it ends, not in the middle of it;
// after the handler has started, no thread gets into a deferral any more (the process ends
// with 128 + the signal before).
TEST(InterruptTest, HandlerWaitsForDeferralsAndStopsLaterOnes) {
  ScratchDir dir;
  const std::string order = dir.file("order");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    varsift::startInterruptHandling([&](int) { appendLine(order, "handler\n"); });
    {
      varsift::InterruptDeferral hold;
      ::kill(::getpid(), SIGTERM);
      usleep(200000);  // time enough for the handler, if it did not wait
      appendLine(order, "section\n");
    }
    for (int i = 0; i < 50; ++i) {
      {
        varsift::InterruptDeferral late;
        appendLine(order, "late\n");
      }
      usleep(20000);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  const std::string text = readFile(order);
  // The handler may only have started after a "late" line or two; none follows it.
  ASSERT_EQ(text.rfind("section\n", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 8), "handler\n") << text;
}

}  // namespace
