// The workers that compute nodes of one depth side by side: waits between nodes are kept, the
// logs come out in list order, and a failure stops what waits for it.
#include "cube/node_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "kavf_exception.h"
#include "message_ids.h"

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

}  // namespace
