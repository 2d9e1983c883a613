// Signals and waits.
//
// The handlers of SIGUSR1, SIGUSR2, SIGTERM and SIGALRM only set flags. The
// main loop serves SIGUSR2 and the timer ticks; stop and statistics requests
// are served by whatever wait the daemon is in when they arrive (a modem
// reset can take minutes, and the outside must not wait that long for the
// statistics file or the end). So the job queue is only ever changed by the
// main loop, never by a handler. SIGSEGV cannot return and ends the process
// from its handler, with async-signal-safe work only.
#include "gsmlinkd.h"

#include "formats.h"
#include "log_names.h"
#include "platform.h"
#include "platform_ipc.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kDaemonUnit

namespace gsmlinkd {

volatile sig_atomic_t sigusr2_flag = 0;
volatile sig_atomic_t timer_ticks_raised = 0;

namespace {
volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t stats_requested = 0;
// Any of our signals arrived: ends the current wait so the flags get looked at.
volatile sig_atomic_t woken = 0;
// The state the SIGSEGV handler ends with, and the serial write loop serves
// requests on (its callers have only the descriptor).
Daemon* handled_daemon = nullptr;
// The SIGSEGV handler runs here: after a stack overflow the process stack
// has no room left for it.
constexpr size_t kAlternateStackSize = 64 * 1024;
alignas(16) char alternate_stack[kAlternateStackSize];

void sig_usr2(int) {
    sigusr2_flag = 1;
    woken = 1;
}
void on_sigusr1(int) {
    stats_requested = 1;
    woken = 1;
}
void on_sigterm(int) {
    stop_requested = 1;
    woken = 1;
}
void on_sigalrm(int) {
    timer_ticks_raised = timer_ticks_raised + 1;
    woken = 1;
}

// "gsmlinkd: <line>: <function>: tty[<device>]: <text>\n" without allocating.
void safe_diag(const Daemon& d, int line, const char* function, const char* text) {
    char buffer[256];
    SafeText out(buffer, sizeof buffer);
    out.add(GSMLINKD_UNIT).add(": ").add(static_cast<long>(line)).add(": ").add(function);
    out.add(": tty[").add(d.global_ttySX).add("]: ").add(text).add("\n");
    write_all(STDERR_FILENO, out.text(), out.length());
}

void sig_segv(int) {
    if (handled_daemon == nullptr) ::_exit(0);
    safe_diag(*handled_daemon, __LINE__, "sig_segv", "segment violation");
    sig_term(*handled_daemon);
}

void install(int signal_number, void (*handler)(int), int flags = 0) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;  // no automatic restart: waits see the interruption
    ::sigaction(signal_number, &action, nullptr);
}
}  // namespace

bool write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void replace_file(const char* host_path, const char* text, size_t length) {
    char temp[4096 + 8];
    const char* slash = std::strrchr(host_path, '/');
    size_t folder = slash == nullptr ? 0 : static_cast<size_t>(slash - host_path) + 1;
    size_t name = std::strlen(host_path + folder);
    if (folder + 1 + name + sizeof ".new" > sizeof temp) return;
    std::memcpy(temp, host_path, folder);
    temp[folder] = '.';
    std::memcpy(temp + folder + 1, host_path + folder, name);
    std::memcpy(temp + folder + 1 + name, ".new", sizeof ".new");
    // a new file of our own: what another user may have put at the name is
    // removed first, and a link there is never followed
    ::unlink(temp);
    int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool written = write_all(fd, text, length);
    if (::close(fd) != 0) written = false;
    // a text that did not fit (a full disk) leaves the last whole one
    if (!written || ::rename(temp, host_path) != 0) ::unlink(temp);
}

void install_sigusr2(Daemon&) { install(SIGUSR2, sig_usr2); }

void install_termination_handlers(Daemon& d) {
    handled_daemon = &d;
    install(SIGUSR1, on_sigusr1);
    install(SIGTERM, on_sigterm);
    // Ctrl-C on a daemon run in the foreground ends it as SIGTERM does
    install(SIGINT, on_sigterm);
    stack_t stack;
    std::memset(&stack, 0, sizeof stack);
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    bool own_stack = ::sigaltstack(&stack, nullptr) == 0;
    install(SIGSEGV, sig_segv, own_stack ? SA_ONSTACK : 0);
    // a reader of the LD FIFO that goes away makes writes fail with EPIPE;
    // the daemon reports that and goes on
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

void install_timer_handler() { install(SIGALRM, on_sigalrm); }

bool stop_pending() { return stop_requested != 0; }

int wait_writable(int fd) {
    if (fd < 0 || fd >= FD_SETSIZE) return 0;  // left to the write itself
    for (;;) {
        // as in wait_readable: clear the wake flag, then serve what is pending
        woken = 0;
        if (handled_daemon != nullptr) serve_urgent_signals(*handled_daemon);
        else if (stop_requested) return -1;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(fd, &writable);
        int result = platform::select_wait(fd + 1, nullptr, &writable, -1, &woken);
        if (result > 0) return 0;
        if (result < 0 && errno != EINTR) return -1;
    }
}

void serve_urgent_signals(Daemon& d) {
    // while the stop drains the command port, waits inside it carry on
    if (stop_requested && !d.port.draining_command_port) {
        d.port.draining_command_port = true;
        stop_waiting_for_ld_fifo(d.report);
        report_direct_message_in_flight(d);
        end_outcomes_at_stop(d, d.outcomes);
        drain_command_port(d);
        platform::check_leaks_before_exit();
        sig_term(d);
    }
    if (stats_requested) {
        stats_requested = 0;
        write_stats_file(d.health, d.report);
    }
}

int wait_readable(Daemon& d, const int* fds, int count, fd_set* ready, double seconds, bool return_on_signal) {
    double deadline = platform::logical_clock() + seconds;
    for (;;) {
        // clear the wake flag before looking at the requests: a signal from
        // here on either is served below or ends the wait at once
        woken = 0;
        serve_urgent_signals(d);
        fd_set readable;
        FD_ZERO(&readable);
        int nfds = 0;
        for (int i = 0; i < count; ++i) {
            if (fds[i] < 0 || fds[i] >= FD_SETSIZE) continue;
            FD_SET(fds[i], &readable);
            if (fds[i] + 1 > nfds) nfds = fds[i] + 1;
        }
        double left = deadline - platform::logical_clock();
        if (left < 0) left = 0;
        int result = platform::select_wait(nfds, &readable, nullptr, left, &woken);
        if (result < 0 && errno == EINTR) {
            serve_urgent_signals(d);
            if (return_on_signal) {
                errno = EINTR;
                return -1;
            }
            continue;
        }
        if (result > 0 && ready != nullptr) *ready = readable;
        return result;
    }
}

int wait_readable(Daemon& d, int fd, double seconds, bool return_on_signal) {
    return wait_readable(d, &fd, 1, nullptr, seconds, return_on_signal);
}

void nap(Daemon& d, double seconds) { wait_readable(d, nullptr, 0, nullptr, seconds, false); }

void fixed_pace_nap(Daemon& d, double seconds) {
    if (d.sending.pace.pace == SendPace::Fixed) nap(d, seconds);
}

bool line_readable_now(Daemon& d) { return d.channel.ttyfd >= 0 && wait_readable(d, d.channel.ttyfd, 0, false) > 0; }

void sig_term(Daemon& d) {
    // stopped while the modem waits for a message text: ESC ends the text
    // entry, so that the next start's commands are not typed into a message
    if (d.channel.text_entry_open && d.channel.ttyfd >= 0) {
        const char escape = 0x1b;
        write_all(d.channel.ttyfd, &escape, 1);
    }
    set_status_byte(d, d.report, '0');
    std::memcpy(d.health.sim_status, kSimInactive, sizeof kSimInactive);
    std::memcpy(d.health.sigVal, "0", 2);
    write_stats_file(d.health, d.report);
    if (d.report.enctype_shm) platform::shm_detach(const_cast<const int32_t*>(d.report.enctype_shm));
    d.report.enctype_shm = nullptr;
    if (d.report.smsserver_fd >= 0) ::close(d.report.smsserver_fd);
    d.report.smsserver_fd = -1;
    if (d.report.status_shm) platform::shm_detach(const_cast<const char*>(d.report.status_shm));
    d.report.status_shm = nullptr;
    safe_diag(d, __LINE__, "sig_term", "calling exit(0)");
    ::_exit(0);
}

}  // namespace gsmlinkd
