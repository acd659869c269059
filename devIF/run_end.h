// Ending a failed run of the driver.
#ifndef VARSIFT_DEVIF_RUN_END_H_
#define VARSIFT_DEVIF_RUN_END_H_

// Removes the run's temporary directory, updates the cleanup file and ends the process with the
// status. After an interrupt it waits for the interrupt handler to end the process instead.
[[noreturn]] void KAVFEndRun(int status);

#endif  // VARSIFT_DEVIF_RUN_END_H_
