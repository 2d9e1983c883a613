// The clock, sleeps, timers and waits, all in logical seconds scaled by
// GSMGW_TIME_SCALE so tests can run minutes of daemon time in seconds.
#include "platform.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

namespace platform {

double time_scale() {
    const char* text = std::getenv("GSMGW_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double scale = std::strtod(text, &end);
    if (end == text || !(scale > 0.0) || !std::isfinite(scale)) return 1.0;
    return scale;
}

static struct timespec to_timespec(double real_seconds) {
    if (real_seconds < 0) real_seconds = 0;
    struct timespec ts;
    long long nanoseconds = std::llround(real_seconds * 1e9);
    ts.tv_sec = static_cast<time_t>(nanoseconds / 1000000000LL);
    ts.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
    return ts;
}

struct timeval scaled_timeval(double logical_seconds) {
    struct timespec ts = to_timespec(logical_seconds * time_scale());
    struct timeval tv;
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = ts.tv_nsec / 1000;
    // a positive wait must not round down to "do not wait at all"
    if (logical_seconds > 0 && tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return tv;
}

static double real_monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_logical(double logical_seconds) {
    struct timespec left = to_timespec(logical_seconds * time_scale());
    // a signal cuts the sleep short; carry on with what is left
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

double logical_clock() { return real_monotonic() / time_scale(); }

long whole_seconds_since(double logical_start) {
    double elapsed = logical_clock() - logical_start;
    return elapsed < 0 ? 0 : static_cast<long>(elapsed);
}

double file_age(const std::string& logical) {
    struct stat st;
    if (::stat(host_path(logical).c_str(), &st) != 0) return -1;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    double real_age = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
                      static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
    return real_age / time_scale();
}

int set_interval_timer(double first_logical, double interval_logical) {
    struct itimerval timer;
    timer.it_value = scaled_timeval(first_logical);
    timer.it_interval = scaled_timeval(interval_logical);
    if (first_logical <= 0) timer.it_value = {0, 0};
    if (interval_logical <= 0) timer.it_interval = {0, 0};
    return setitimer(ITIMER_REAL, &timer, nullptr);
}

int select_wait(int nfds, fd_set* readfds, fd_set* writefds, double logical_timeout,
                const volatile sig_atomic_t* wake) {
    fd_set read_copy, write_copy;
    if (readfds) read_copy = *readfds;
    if (writefds) write_copy = *writefds;
    double real_timeout = logical_timeout * time_scale();
    double deadline = real_monotonic() + real_timeout;
    for (;;) {
        struct timespec ts;
        struct timespec* tsp = nullptr;
        if (logical_timeout >= 0) {
            ts = to_timespec(deadline - real_monotonic());
            tsp = &ts;
        }
        int ready;
        if (wake == nullptr) {
            ready = ::pselect(nfds, readfds, writefds, nullptr, tsp, nullptr);
        } else {
            // A signal that sets the flag between the caller's last look and
            // the wait would otherwise sleep through the whole time-out: hold
            // signals back while looking, and let pselect release them
            // atomically as it starts waiting.
            sigset_t all, previous;
            sigfillset(&all);
            sigprocmask(SIG_BLOCK, &all, &previous);
            if (*wake) {
                sigprocmask(SIG_SETMASK, &previous, nullptr);
                errno = EINTR;
                return -1;
            }
            ready = ::pselect(nfds, readfds, writefds, nullptr, tsp, &previous);
            int saved = errno;
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            errno = saved;
        }
        if (ready >= 0 || errno != EINTR) return ready;
        if (wake != nullptr && *wake) return -1;
        // the timer interrupted the wait; carry on with what is left
        if (readfds) *readfds = read_copy;
        if (writefds) *writefds = write_copy;
    }
}

int select_once(int nfds, fd_set* readfds, fd_set* writefds, double logical_timeout) {
    struct timespec ts = to_timespec(logical_timeout * time_scale());
    return ::pselect(nfds, readfds, writefds, nullptr, logical_timeout >= 0 ? &ts : nullptr, nullptr);
}

}  // namespace platform
