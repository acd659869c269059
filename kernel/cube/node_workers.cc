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

// The spare workers of the task running on this thread (runNodeTasks).
thread_local int tSpareWorkers = 0;

struct NodeSlot {
  std::string log;
  std::exception_ptr failure;
  bool ran = false;
};

// Runs one task with `log` as the thread's message stream; what it raises is kept.
std::exception_ptr runLogged(
    const std::function<void(int worker, size_t node, std::ostream& log)>& task, int worker,
    size_t node, std::string& logText) {
  std::ostringstream log;
  std::exception_ptr failure;
  {
    varsift::ThreadMessageStream messages(&log);
    try {
      task(worker, node, log);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  logText = log.str();
  return failure;
}

}  // namespace

void raiseNodeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const KAVFException& e) {
    e.reinstate();
    throw;
  }
}

int spareWorkers() {
  return tSpareWorkers;
}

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
  int running = 0;
  bool failed = false;
  auto ready = [&](size_t i) {
    if (i >= after.size()) return true;
    return std::all_of(after[i].begin(), after[i].end(), [&](size_t a) { return done[a] != 0; });
  };
  // The first node of `order` not taken whose waits are over; waits while there is none yet.
  // Sets the spare workers: those that neither run a node nor find one ready to take.
  auto take = [&](std::unique_lock<std::mutex>& lock) -> std::optional<size_t> {
    for (;;) {
      if (failed || left == 0) return std::nullopt;
      std::optional<size_t> first;
      int readyOthers = 0;
      for (size_t k = 0; k < order.size(); ++k) {
        if (taken[k] || !ready(order[k])) continue;
        if (first) {
          ++readyOthers;
          continue;
        }
        first = k;
        taken[k] = 1;
        --left;
      }
      if (first) {
        ++running;
        tSpareWorkers = std::max(workers - running - readyOthers, 0);
        return order[*first];
      }
      finished.wait(lock);
    }
  };
  auto work = [&](int worker) {
    std::unique_lock<std::mutex> lock(mutex);
    for (std::optional<size_t> i; (i = take(lock));) {
      lock.unlock();
      NodeSlot& slot = slots[*i];
      slot.failure = runLogged(task, worker, *i, slot.log);
      slot.ran = true;
      lock.lock();
      tSpareWorkers = 0;
      --running;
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
    if (slot.failure) raiseNodeFailure(slot.failure);
  }
  for (const NodeSlot& slot : slots) {
    if (slot.failure) raiseNodeFailure(slot.failure);
  }
}

namespace {

// The state streamNodeTasks shares between its workers and the calling thread.
class NodeStream {
 public:
  using Task = std::function<void(int worker, size_t node, std::ostream& log)>;

  NodeStream(size_t count, size_t ahead, const Task& task)
      : task_(task), ahead_(std::max<size_t>(ahead, 1)), slots_(count) {}
  ~NodeStream() { stop(); }

  void start(int workers) {
    for (int w = 0; w < workers; ++w) {
      // A thread the system refuses leaves its nodes to the others (or the calling thread).
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++active_;
      }
      try {
        threads_.emplace_back([this, w] { work(w); });
      } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
        break;
      }
    }
  }

  // Waits for node i's task to end, running it here when no worker will; then hands it over.
  std::exception_ptr take(size_t i, std::string& log) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return slots_[i].state == kDone || (i >= next_ && !running()); });
    if (slots_[i].state != kDone) {
      lock.unlock();
      stop();
      return runLogged(task_, 0, i, log);
    }
    handed_ = i + 1;
    changed_.notify_all();
    log = std::move(slots_[i].log);
    return slots_[i].failure;
  }

  // Tells the workers to start no further node and waits for them.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    active_ = 0;
  }

 private:
  enum State { kWaiting, kRunning, kDone };
  struct Slot {
    State state = kWaiting;
    std::string log;
    std::exception_ptr failure;
  };

  bool running() const { return !stopped_ && active_ > 0; }

  void work(int worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock,
                    [&] { return stopped_ || next_ >= slots_.size() || next_ < handed_ + ahead_; });
      if (stopped_ || next_ >= slots_.size()) break;
      const size_t node = next_++;
      Slot& slot = slots_[node];
      slot.state = kRunning;
      lock.unlock();
      std::string log;
      std::exception_ptr failure = runLogged(task_, worker, node, log);
      lock.lock();
      slot.log = std::move(log);
      slot.failure = failure;
      slot.state = kDone;
      if (failure) stopped_ = true;
      changed_.notify_all();
    }
    --active_;
    changed_.notify_all();
  }

  const Task& task_;
  size_t ahead_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;    // the next node a worker takes
  size_t handed_ = 0;  // nodes handed over
  int active_ = 0;     // workers that have not ended
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

void streamNodeTasks(int workers, size_t count, size_t ahead,
                     const std::function<void(int worker, size_t node, std::ostream& log)>& task,
                     const std::function<void(size_t node, std::string& log,
                                              const std::exception_ptr& failure)>& deliver) {
  NodeStream stream(count, ahead, task);
  stream.start(workers);
  for (size_t i = 0; i < count; ++i) {
    std::string log;
    const std::exception_ptr failure = stream.take(i, log);
    deliver(i, log, failure);
  }
}
