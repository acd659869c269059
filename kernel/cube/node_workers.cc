#include "cube/node_workers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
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
                  const std::function<void(int worker, size_t node, std::ostream& log)>& task,
                  const std::vector<std::vector<size_t>>& after) {
  size_t count = 0;
  for (size_t i : order) count = std::max(count, i + 1);
  std::vector<NodeSlot> slots(count);
  // The schedule, under `mutex`: which nodes were taken and which are finished.
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<char> taken(order.size(), 0), done(count, 0);
  size_t left = order.size();
  bool failed = false;
  auto ready = [&](size_t i) {
    if (i >= after.size()) return true;
    return std::all_of(after[i].begin(), after[i].end(), [&](size_t a) { return done[a] != 0; });
  };
  // The first node of `order` not taken whose waits are over; waits while there is none yet.
  auto take = [&](std::unique_lock<std::mutex>& lock) -> std::optional<size_t> {
    for (;;) {
      if (failed || left == 0) return std::nullopt;
      for (size_t k = 0; k < order.size(); ++k) {
        if (taken[k] || !ready(order[k])) continue;
        taken[k] = 1;
        --left;
        return order[k];
      }
      finished.wait(lock);
    }
  };
  auto work = [&](int worker) {
    std::unique_lock<std::mutex> lock(mutex);
    for (std::optional<size_t> i; (i = take(lock));) {
      lock.unlock();
      NodeSlot& slot = slots[*i];
      std::ostringstream log;
      {
        varsift::ThreadMessageStream messages(&log);
        try {
          task(worker, *i, log);
        } catch (...) {
          slot.failure = std::current_exception();
        }
      }
      slot.log = log.str();
      slot.ran = true;
      lock.lock();
      done[*i] = 1;
      if (slot.failure) failed = true;
      finished.notify_all();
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
