// The interval timer as a signal handler re-arms it: everything that needs
// the environment or the heap is prepared beforehand, so that the handler
// itself only makes system calls.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

namespace platform {

// A period in logical seconds, turned into the real timer setting once.
// A period of 0 or less disarms.
struct PreparedTimer {
    struct itimerval value {};
};
PreparedTimer prepare_interval_timer(double logical_period);

// Arms the real-time interval timer (SIGALRM) with first expiry and period
// both the prepared period. Async-signal-safe.
int arm_prepared_timer(const PreparedTimer& timer);

// Size of a file by its host path (see host_path) in bytes, -1 when it cannot
// be examined. Async-signal-safe.
off_t file_size_signal_safe(const char* host_path);

}  // namespace platform
