// Nodes of one depth computed side by side: a fixed set of workers takes the nodes one after
// another (in the order given, the largest first; a node that must wait for others is passed
// over until they are done) while each node's log is kept apart, so that the output reads as if
// the nodes had been computed one by one in list order.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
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
