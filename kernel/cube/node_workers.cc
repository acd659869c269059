#include "cube/node_workers.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "kavf_exception.h"
#include "message_stream.h"

namespace {

struct NodeSlot {
  std::string log;
  std::exception_ptr failure;
  bool ran = false;
};

[[noreturn]] void raiseAgain(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const KAVFException& e) {
    e.reinstate();
    throw;
  }
}

}  // namespace

void runNodeTasks(int workers, const std::vector<size_t>& order, std::ostream& out,
                  const std::function<void(int worker, size_t node, std::ostream& log)>& task) {
  size_t count = 0;
  for (size_t i : order) count = std::max(count, i + 1);
  std::vector<NodeSlot> slots(count);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&](int worker) {
    for (size_t k; !failed.load() && (k = next.fetch_add(1)) < order.size();) {
      NodeSlot& slot = slots[order[k]];
      std::ostringstream log;
      {
        varsift::ThreadMessageStream messages(&log);
        try {
          task(worker, order[k], log);
        } catch (...) {
          slot.failure = std::current_exception();
          failed = true;
        }
      }
      slot.log = log.str();
      slot.ran = true;
    }
  };
  std::vector<std::thread> helpers;
  for (int w = 1; w < workers; ++w) {
    // A thread the system refuses leaves its nodes to the others.
    try {
      helpers.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::thread& t : helpers) t.join();

  for (const NodeSlot& slot : slots) {
    if (!slot.ran) break;
    out << slot.log;
    if (slot.failure) raiseAgain(slot.failure);
  }
  for (const NodeSlot& slot : slots) {
    if (slot.failure) raiseAgain(slot.failure);
  }
}
