// The workers that compute nodes of one depth side by side: waits between nodes are kept, the
// logs come out in list order, a failure stops what waits for it, and a node taken while the
// other workers have nothing to take is told so. Nodes run on workers and
// handed over in order (streamNodeTasks): the order, the window of nodes run ahead, the logs,
// and what happens after a failure in a task or in the hand-over.
#include "cube/node_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "kavf_exception.h"
#include "message_ids.h"
#include "message_stream.h"

namespace {

struct Graph {
  const char* name;
  size_t nodes;
  std::vector<std::vector<size_t>> after;
};

// Waits of the shapes the fit gives: none, a chain, a fan-in, two chains side by side.
const std::vector<Graph>& graphs() {
  static const std::vector<Graph> g{
      {"no waits", 6, {}},
      {"chain", 5, {{}, {0}, {1}, {2}, {3}}},
      {"fan-in", 6, {{}, {}, {}, {}, {0, 1, 2}, {3, 4}}},
      {"two chains", 8, {{}, {}, {0}, {1}, {2}, {3}, {4}, {5}}},
  };
  return g;
}

TEST(NodeWorkersTest, NodesStartAfterTheirWaitsAndLogInListOrder) {
  for (const Graph& g : graphs()) {
    for (int workers : {1, 2, 4}) {
      SCOPED_TRACE(std::string(g.name) + ", " + std::to_string(workers) + " workers");
      // Largest first: the given order runs against the list order.
      std::vector<size_t> order;
      for (size_t i = g.nodes; i-- > 0;) order.push_back(i);
      std::atomic<int> clock{0};
      std::vector<int> started(g.nodes, -1), ended(g.nodes, -1);
      std::ostringstream out;
      runNodeTasks(
          workers, order, out,
          [&](int, size_t i, std::ostream& log) {
            started[i] = clock++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            log << "node " << i << '\n';
            ended[i] = clock++;
          },
          g.after);
      std::string want;
      for (size_t i = 0; i < g.nodes; ++i) {
        want += "node " + std::to_string(i) + '\n';
        ASSERT_GE(started[i], 0);
        if (i >= g.after.size()) continue;
        for (size_t a : g.after[i]) EXPECT_GT(started[i], ended[a]) << i << " after " << a;
      }
      EXPECT_EQ(out.str(), want);
    }
  }
}

TEST(NodeWorkersTest, AFailureStopsTheNodesWaitingForItAndIsRaisedOnce) {
  // Node 1 fails; 2 and 3 wait for it (3 through 2) and never start; 0 and 4 may run.
  const std::vector<std::vector<size_t>> after{{}, {}, {1}, {2}, {}};
  for (int workers : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    std::vector<std::atomic<bool>> ran(5);
    std::ostringstream out;
    try {
      runNodeTasks(
          workers, {0, 1, 2, 3, 4}, out,
          [&](int, size_t i, std::ostream& log) {
            ran[i] = true;
            log << "node " << i << '\n';
            if (i == 1) KAVFException::raise(msg::kInternal, "node 1");
          },
          after);
      FAIL() << "no failure raised";
    } catch (const KAVFException&) {
      EXPECT_EQ(KAVFException::getId(), msg::kInternal);
    }
    EXPECT_FALSE(ran[2]);
    EXPECT_FALSE(ran[3]);
    // The logs up to the failed node, in list order.
    EXPECT_EQ(out.str(), "node 0\nnode 1\n");
  }
}

// A node taken while the other workers find nothing ready to take (the nodes left wait for it)
// may use their threads; nodes that run side by side have none to spare.
TEST(NodeWorkersTest, SpareWorkersAreThoseWithNothingToTake) {
  std::ostringstream out;
  for (int workers : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    std::vector<int> spare(4, -1);
    runNodeTasks(workers, {0, 1, 2, 3}, out,
                 [&](int, size_t i, std::ostream&) { spare[i] = spareWorkers(); },
                 {{}, {0}, {1}, {2}});
    EXPECT_EQ(spare, std::vector<int>(4, workers - 1));
  }
  // Each of two nodes runs until both have started.
  std::atomic<int> started{0};
  std::vector<int> spare(2, -1);
  runNodeTasks(2, {0, 1}, out, [&](int, size_t i, std::ostream&) {
    spare[i] = spareWorkers();
    ++started;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  });
  EXPECT_EQ(started, 2);
  EXPECT_EQ(spare, std::vector<int>(2, 0));
  EXPECT_EQ(spareWorkers(), 0);
}

// Tasks of uneven length that write their node to the thread's message stream.
void unevenTask(size_t node) {
  std::this_thread::sleep_for(std::chrono::microseconds((node * 7919) % 5 * 300));
  varsift::messageStream() << "node " << node << '\n';
}

TEST(StreamNodeTasksTest, NodesComeInOrderWithTheirLogsAndNoFurtherAheadThanAllowed) {
  for (int workers : {1, 2, 4}) {
    for (size_t ahead : {1, 3}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(ahead) + " ahead");
      std::atomic<size_t> handed{0};
      std::atomic<size_t> furthest{0};  // the largest distance of a started node past `handed`
      std::set<std::thread::id> threads;
      std::mutex mutex;
      size_t expected = 0;
      streamNodeTasks(
          workers, 30, ahead,
          [&](int worker, size_t node, std::ostream&) {
            EXPECT_LT(worker, workers);
            const size_t past = node - handed.load();
            for (size_t f = furthest.load();
                 past > f && !furthest.compare_exchange_weak(f, past);) {
            }
            {
              std::lock_guard<std::mutex> lock(mutex);
              threads.insert(std::this_thread::get_id());
            }
            unevenTask(node);
          },
          [&](size_t node, std::string& log, const std::exception_ptr& failure) {
            EXPECT_EQ(node, expected++);
            EXPECT_EQ(log, "node " + std::to_string(node) + "\n");
            EXPECT_FALSE(failure);
            handed = node + 1;
          });
      EXPECT_EQ(expected, 30u);
      EXPECT_LE(furthest.load(), ahead);
      EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);  // the caller only hands over
    }
  }
}

// A failed task stops the workers; its failure comes with its node, and the nodes no worker
// started run on the calling thread in their turn.
TEST(StreamNodeTasksTest, AfterAFailedTaskTheRestRunOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> ranOn(20);
  size_t expected = 0;
  int failures = 0;
  streamNodeTasks(
      2, 20, 4,
      [&](int, size_t node, std::ostream& log) {
        ranOn[node] = std::this_thread::get_id();
        log << "node " << node << '\n';
        if (node == 5) KAVFException::raise(msg::kInternal, "node five");
      },
      [&](size_t node, std::string& log, const std::exception_ptr& failure) {
        EXPECT_EQ(node, expected++);
        EXPECT_EQ(log, "node " + std::to_string(node) + "\n");
        if (!failure) return;
        ++failures;
        EXPECT_EQ(node, 5u);
        try {
          raiseNodeFailure(failure);
        } catch (const KAVFException&) {
          EXPECT_EQ(KAVFException::getId(), msg::kInternal);
          EXPECT_STREQ(KAVFException::getParam(0), "node five");
        }
      });
  EXPECT_EQ(expected, 20u);
  EXPECT_EQ(failures, 1);
  EXPECT_NE(ranOn[5], caller);
  for (size_t n = 10; n < 20; ++n) EXPECT_EQ(ranOn[n], caller) << n;  // beyond the window
}

// A failure while a node is handed over ends the run at once: no task runs once it returns.
TEST(StreamNodeTasksTest, AFailedHandOverStopsAndWaitsForTheWorkers) {
  std::atomic<int> running{0};
  std::atomic<int> started{0};
  EXPECT_THROW(streamNodeTasks(
                   3, 100, 6,
                   [&](int, size_t, std::ostream&) {
                     ++running;
                     ++started;
                     std::this_thread::sleep_for(std::chrono::milliseconds(2));
                     --running;
                   },
                   [&](size_t node, std::string&, const std::exception_ptr&) {
                     if (node == 3) throw std::runtime_error("hand-over");
                   }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 0);
  EXPECT_LE(started.load(), 3 + 6 + 1);
}

}  // namespace
