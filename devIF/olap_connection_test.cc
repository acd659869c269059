/*
 * Runs KAVFOlapConnection against the API with the shared test store and a servers file that does
 * not exist. It checks the statuses and handles of one full session and of failing calls, and the
 * callback's filter on message levels. The message channel is reset around each test because the
 * callback writes its context.
 */
#include "olap_connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "driver_testing.h"
#include "message.h"

namespace {

class KAVFOlapConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VARSIFT_SERVER_STORE", driver_testing::sharedStorePath().c_str(), 1);
    setenv("VARSIFT_SERVERS_FILE", "/nonexistent/servers", 1);
    KAVFMessage::reset();
  }
  void TearDown() override { KAVFMessage::reset(); }
};

TEST_F(KAVFOlapConnectionTest, WholeSessionInRunOrder) {
  KAVFOlapConnection c;
  ASSERT_EQ(c.initApi(), 0);
  EXPECT_NE(c.getInstance(), 0u);
  ASSERT_EQ(c.login("localhost", driver_testing::kUser, driver_testing::kPassword), 0);
  EXPECT_NE(c.getContext(), 0u);

  // size starts at 1 so the check sees the value written by the call; the two databases have
  // different buffer sizes.
  uint32_t size = 1;
  EXPECT_EQ(c.getRetrievalBufferSize("Supply", "Big", size), 0);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(c.getRetrievalBufferSize("Supply", "Batch", size), 0);
  EXPECT_EQ(size, 2048u);

  EXPECT_EQ(c.setActive("Supply", "Batch"), 0);
  ASSERT_EQ(c.openOutline("Supply", "Batch"), 0);
  EXPECT_NE(c.getOutline(), 0u);
  EXPECT_EQ(c.closeOutline(), 0);
  EXPECT_EQ(c.clearActive(), 0);
  EXPECT_EQ(c.logout(), 0);
  EXPECT_EQ(c.getContext(), 0u);
  EXPECT_EQ(c.term(), 0);
  EXPECT_EQ(c.getInstance(), 0u);
  // No server message was an error.
  EXPECT_STREQ(KAVFMessage::context().c_str(), "");
}

TEST_F(KAVFOlapConnectionTest, FailuresReturnStatusesAndKeepTheServerMessage) {
  KAVFOlapConnection c;
  ASSERT_EQ(c.initApi(), 0);
  // A wrong password fails with ESS_STS_LOGIN_FAILED and leaves the context at 0. The server's
  // message is kept with its number 1007, and the password does not appear in it.
  EXPECT_EQ(c.login("localhost", driver_testing::kUser, "Xq9-guess"), ESS_STS_LOGIN_FAILED);
  EXPECT_EQ(c.getContext(), 0u);
  std::string context = KAVFMessage::context().c_str();
  EXPECT_EQ(context.rfind(" (1007) ", 0), 0u) << context;
  EXPECT_EQ(context.find("Xq9-guess"), std::string::npos);

  EXPECT_EQ(c.login("no-such-host", driver_testing::kUser, driver_testing::kPassword),
            ESS_STS_UNKNOWN_HOST);
  // The instance stays usable after failed logins.
  ASSERT_EQ(c.login("localhost", driver_testing::kUser, driver_testing::kPassword), 0);

  uint32_t size = 7;
  // On failure the size is set to 0, not left at 7.
  EXPECT_EQ(c.getRetrievalBufferSize("Supply", "Nope", size), -2);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(c.setActive("Supply", "Nope"), ESS_STS_NOT_FOUND);
  EXPECT_EQ(c.openOutline("Supply", "Nope"), ESS_STS_NOT_FOUND);
  EXPECT_EQ(c.getOutline(), 0u);
  // The failed open left the outline at 0, so closing fails.
  EXPECT_EQ(c.closeOutline(), -2);

  EXPECT_EQ(c.logout(), 0);
  // Without a context logout makes no call and still succeeds.
  EXPECT_EQ(c.logout(), 0);
  // After logout the context is 0, so clearing fails.
  EXPECT_EQ(c.clearActive(), -2);
  EXPECT_EQ(c.term(), 0);
  // The first term clears the instance, so the second one fails.
  EXPECT_EQ(c.term(), -2);
}

TEST_F(KAVFOlapConnectionTest, MessageCallbackKeepsErrorsOnly) {
  // Level 3 is ignored and leaves the context empty. Level 4 sets the context. Level 2 afterwards
  // leaves it unchanged.
  EXPECT_EQ(KAVFOlapConnection::olapMessageCallback(nullptr, 17, 3, "log", "just a warning"), 0);
  EXPECT_STREQ(KAVFMessage::context().c_str(), "");
  EXPECT_EQ(KAVFOlapConnection::olapMessageCallback(nullptr, 1002, 4, "log", "bad name"), 1);
  EXPECT_STREQ(KAVFMessage::context().c_str(), " (1002) bad name");
  EXPECT_EQ(KAVFOlapConnection::olapMessageCallback(nullptr, 18, 2, "log", "notice"), 0);
  EXPECT_STREQ(KAVFMessage::context().c_str(), " (1002) bad name");
}

}  // namespace
