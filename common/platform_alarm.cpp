// Timer and file-size calls that a signal handler may make.
#include "platform_alarm.h"

#include "platform.h"

#include <sys/stat.h>

namespace platform {

// A period of 0 or less skips the assignments and leaves the value all zero, which setitimer takes
// as an order to stop the timer.
PreparedTimer prepare_interval_timer(double logical_period) {
    PreparedTimer timer;
    if (logical_period > 0) {
        timer.value.it_value = scaled_timeval(logical_period);
        // With a zero interval the timer would fire only once.
        timer.value.it_interval = timer.value.it_value;
    }
    return timer;
}

int arm_prepared_timer(const PreparedTimer& timer) { return ::setitimer(ITIMER_REAL, &timer.value, nullptr); }

off_t file_size_signal_safe(const char* host_path) {
    struct stat st;
    if (host_path == nullptr || ::stat(host_path, &st) != 0) return -1;
    return st.st_size;
}

}  // namespace platform
