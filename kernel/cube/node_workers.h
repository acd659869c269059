// Nodes of one depth computed side by side: a fixed set of workers takes the nodes one after
// another (in the order given, the largest first; a node that must wait for others is passed
// over until they are done) while each node's log is kept apart, so that the output reads as if
// the nodes had been computed one by one in list order.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Runs task(worker, node, log) for every node index in `order` on `workers` threads (the
// calling thread being worker 0); `log` is the node's own stream, which is also the thread's
// message stream while the task runs. A node i starts only after every node in after[i] (when
// `after` has an entry for it) has finished; every such node must be in `order` too, and the
// waits must not form a circle. Afterwards the logs are written to `out` in index order
// (0, 1, ...). After a failure no further node is started; the logs are written up to the first
// node, in index order, that failed or was not run, and the first failure in index order is
// raised again (a KAVFException as the current error record).
void runNodeTasks(int workers, const std::vector<size_t>& order, std::ostream& out,
                  const std::function<void(int worker, size_t node, std::ostream& log)>& task,
                  const std::vector<std::vector<size_t>>& after = {});

// Within a task of runNodeTasks: how many of the other workers had nothing to take when the
// task's node was taken (every node left waits for a running one), so that the task may use
// their threads for the time being. 0 outside such a task.
int spareWorkers();

// Runs task(worker, node, log) for the nodes 0 .. count-1 on up to `workers` threads of their
// own, which take the nodes in index order but start none more than `ahead` nodes beyond the
// last one handed over, while the calling thread hands the nodes over one by one in index
// order: deliver(node, log, failure) once the node's task has ended, with the node's log (its
// message stream while the task ran) and what the task raised (null when nothing). After a
// failure the workers start no further node; a node they have not run is run on the calling
// thread (as worker 0, once the workers have ended) when its turn comes. When deliver raises,
// the workers are stopped and waited for, and the failure goes on.
void streamNodeTasks(int workers, size_t count, size_t ahead,
                     const std::function<void(int worker, size_t node, std::ostream& log)>& task,
                     const std::function<void(size_t node, std::string& log,
                                              const std::exception_ptr& failure)>& deliver);

// Raises a worker's failure again on the calling thread (a KAVFException as the current error
// record).
[[noreturn]] void raiseNodeFailure(const std::exception_ptr& failure);
