// The serial line and the AT command exchange: opening and configuring the
// line, writing command lines, waited reads, gathering a complete answer,
// one-shot commands with retries, and the dispatch of unsolicited results.
#include "gsmlinkd.h"

#include "line_settings.h"
#include "platform.h"
#include "platform_serial.h"
#include "responses.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#define GSMLINKD_UNIT "utilities"

namespace gsmlinkd {

namespace {
constexpr double kReopenInterval = 30; // logical seconds between attempts on a lost line
constexpr double kCommandAnswerWait = 1; // a one-shot command's answer is read this long after it

// Answer pace: reads what comes until the answer holds its OK or error, for
// the time the fixed pace would wait before its one read. The count read.
int read_command_answer(Daemon& d, char* answer, double seconds) {
    double deadline = platform::logical_clock() + seconds;
    int count = 0;
    while (count < kAnswerSize - 1 && !command_answer_ended(answer, static_cast<size_t>(count))) {
        double left = deadline - platform::logical_clock();
        if (left <= 0 || wait_readable(d, d.ttyfd, left, false) <= 0) break;
        int more = read_now(d.ttyfd, answer + count, kAnswerSize - 1 - count);
        if (more <= 0) break;
        count += more;
    }
    return count;
}
}  // namespace

int getserialfd(Daemon& d) {
    serial_settings settings;
    std::snprintf(settings.device, sizeof settings.device, "%s", d.global_ttySX);
    if (settings.device[0] == '\0') {
        GSMLINKD_DIAG(d, "Sig_strength: Serial device name not specified");
        return -1;
    }
    GSMLINKD_DIAG(d, "In - %s", settings.device);

    // under a sandbox root only a live simulated modem's terminal, never a
    // terminal that a dead simulator's link happens to name now
    std::string not_live;
    if (!platform::sandbox_device_live(settings.device, &not_live)) {
        GSMLINKD_DIAG(d, "Sig_strength: %s is not a simulated modem's line: %s", settings.device, not_live.c_str());
        GSMLINKD_DIAG(d, "Error Opening");
        return -1;
    }
    struct stat st;
    if (::stat(platform::host_path(settings.device).c_str(), &st) != 0) {
        GSMLINKD_DIAG(d, "Sig_strength: Serial device does not exists");
        GSMLINKD_DIAG(d, "Error Opening");
        return -1;
    }
    if (!S_ISCHR(st.st_mode)) {
        GSMLINKD_DIAG(d, "Sig_strength: Serial device type 0x%x, is wrong", static_cast<unsigned>(st.st_mode));
        GSMLINKD_DIAG(d, "Error Opening");
        return -1;
    }

    int fd;
    for (;;) {
        // O_NOCTTY: a modem line that hangs up must not send us SIGHUP.
        // O_NONBLOCK: a line without CLOCAL set yet would otherwise hold the
        // open until carrier detect; the descriptor is made blocking below.
        fd = platform::open_serial_device(settings.device, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) break;
        int error = errno;
        if (error == EINTR) {
            serve_urgent_signals(d);
            continue;
        }
        GSMLINKD_DIAG(d, "Failed to open serial - %d", fd);
        if (error != EAGAIN) {
            GSMLINKD_DIAG(d, "Sig_strength: Error opening Device!, %d", error);
            GSMLINKD_DIAG(d, "Error Opening");
            return -1;
        }
        GSMLINKD_DIAG(d, "Sig_strength: Error");
        nap(d, 1);
    }
    platform::UniqueFd line(fd);

    int flags = ::fcntl(line.get(), F_GETFL);
    if (flags < 0 || ::fcntl(line.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        GSMLINKD_DIAG(d, "Error in fcntl on serial port");
        return -1;
    }
    ::tcflush(line.get(), TCIOFLUSH);

    struct termios attributes;
    if (::tcgetattr(line.get(), &attributes) != 0) {
        GSMLINKD_DIAG(d, "Sig_strength: tcgetattr error, errno=%d", errno);
        std::memset(&attributes, 0, sizeof attributes);
    }
    apply_line_settings(attributes, settings);
    if (::tcsetattr(line.get(), TCSAFLUSH, &attributes) != 0) {
        GSMLINKD_DIAG(d, "Unable to set serial attributes");
        return -1;
    }
    if (::tcgetattr(line.get(), &attributes) != 0) GSMLINKD_DIAG(d, "tcgetattr error, errno=%d", errno);
    return line.release();
}

int write_text(int fd, const char* text, size_t length) {
    if (fd < 0) return -1;
    while (length > 0) {
        // a modem that holds the line (flow control) would block the write for
        // ever: wait until the line takes output, serving stop and statistics
        // requests meanwhile
        if (wait_writable(fd) != 0) return -1;
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        text += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

int write_at(int fd, const char* command) {
    // the command and its line end are two writes, as the modem has always seen them
    if (write_text(fd, command, std::strlen(command)) != 0) return -1;
    if (write_text(fd, "\r\n", 2) != 0) return -1;
    return 0;
}

int read_now(int fd, char* buffer, int size) {
    if (fd < 0 || size < 1) return -1;
    ssize_t n;
    do {
        n = ::read(fd, buffer, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int read_from_modem(Daemon& d, int fd, char* buffer, int size, int timeout) {
    if (size <= 1) return -1;
    std::memset(buffer, 0, static_cast<size_t>(size));
    double deadline = platform::logical_clock() + timeout;
    int interruptions = 0;
    for (;;) {
        double left = deadline - platform::logical_clock();
        int ready = wait_readable(d, fd, left > 0 ? left : 0, true);
        if (ready > 0) {
            // let the rest of the answer arrive
            nap(d, 1);
            int count = read_now(fd, buffer, size - 1);
            if (count < 0) return -1;
            if (count == 0) {
                std::fprintf(stderr, "debug: %s: %s: read(0) - c:%d, errno:%d\n", GSMLINKD_UNIT, __func__,
                             count, errno);
                return 0;
            }
            return count;
        }
        int error = ready == 0 ? 0 : errno;
        GSMLINKD_DIAG(d, "select() - errno - %d", error);
        if (error != EINTR) return -1;
        // a timer tick or another signal: try again a little later, but not forever
        if (++interruptions > 3) return -1;
        nap(d, 3);
    }
}

int wait_for_response(Daemon& d, int fd, char* buffer, int size, const char* pattern, int timeout) {
    double start = platform::logical_clock();
    std::memset(buffer, 0, static_cast<size_t>(size));
    int gathered = 0;
    int remaining = timeout;
    bool complete = false;
    for (;;) {
        int count = read_from_modem(d, fd, buffer + gathered, size - gathered - 1, remaining);
        if (count < 0) {
            GSMLINKD_DIAG(d, "Error reading tty");
            // what came before the line fell silent may hold a received
            // message or an indication: hand it on rather than lose it
            if (gathered > 0) {
                log_live(buffer, "RECV");
                dispatch_unsolicited(d, buffer, static_cast<size_t>(gathered));
            }
            return -1;
        }
        if (count == 0) GSMLINKD_DIAG(d, "Timed out waiting for select");
        gathered += count;
        AnswerState state = answer_state(buffer, static_cast<size_t>(gathered), size, pattern);
        if (state == AnswerState::Complete) {
            complete = true;
            break;
        }
        if (state == AnswerState::Failed) break;
        long elapsed = platform::whole_seconds_since(start);
        if (elapsed > timeout) {
            GSMLINKD_DIAG(d, "Timed out waiting for response");
            break;
        }
        remaining = timeout - static_cast<int>(elapsed);
    }
    if (gathered > 0) {
        log_live(buffer, "RECV");
        dispatch_unsolicited(d, buffer, static_cast<size_t>(gathered));
    }
    if (complete) return gathered;
    GSMLINKD_DIAG(d, "No valid response received");
    return -1;
}

void issue_command_to_modem(Daemon& d, const char* command) {
    // inside a reset or a send the caller holds the flag and runs the sweep itself
    bool owns_busy = false;
    if (d.modem_busy == 0) {
        d.modem_busy = 1;
        owns_busy = true;
    }
    bool write_failed = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int written = write_at(d.ttyfd, command);
        GSMLINKD_DEBUG("Sent cmd:[%s]", command);
        log_live(command, "SEND");
        write_failed = written != 0;
        if (write_failed) continue;
        char answer[kAnswerSize] = {};
        int count;
        if (d.pace.pace == SendPace::Answer) {
            count = read_command_answer(d, answer, kCommandAnswerWait);
        } else {
            nap(d, kCommandAnswerWait);
            count = read_now(d.ttyfd, answer, kAnswerSize - 1);
        }
        if (count <= 0) continue;
        answer[count] = '\0';
        log_live(answer, "RECV");
        dispatch_unsolicited(d, answer, static_cast<size_t>(count));
        if (answer_holds_ok(answer, static_cast<size_t>(count))) {
            GSMLINKD_DEBUG("modem response:[%s], tty:[%s]", answer, d.global_ttySX);
            break;
        }
    }
    if (owns_busy) {
        d.modem_busy = 0;
        // a line that cannot even be written to is no place for a sweep
        if (d.sweep_pending && !write_failed) {
            process_rec_unread(d);
            d.sweep_pending = 0;
        }
    }
}

void dispatch_unsolicited(Daemon& d, const char* bytes, size_t length) {
    if (bytes == nullptr || length == 0) return;
    // the handlers of messages read on from the line: the SIM indications of
    // this piece are taken first, so that an indication cut at its end is
    // joined with the output that follows it, not with a later piece
    if (is_standard(d)) {
        // the standard family's +CPIN and ready lines, in the same order
        StandardEvents events = take_standard_events(d, bytes, length);
        read_all_sms_from_buffer(d, bytes, length);
        CMGR_read_all_CMTI(d, bytes, length);
        act_on_standard_events(d, events);
        return;
    }
    long acted_mark = d.sim_indications_acted;
    SimIndications indications = take_sim_indications(d, bytes, length);
    read_all_sms_from_buffer(d, bytes, length);
    CMGR_read_all_CMTI(d, bytes, length);
    act_on_sim_indications(d, indications, acted_mark);
}

void report_no_serial_line(Daemon& d) {
    // without a line there is no modem to send with; the reset once the line
    // is there enables it, as at start-up
    set_status_byte(d, '0');
    d.modem_enabled = 0;
    std::snprintf(d.sim_status, sizeof d.sim_status, "%s", kSimInactive);
}

void serial_line_lost(Daemon& d) {
    GSMLINKD_DIAG(d, "serial line %s hung up; closing it, trying again every %g seconds", d.global_ttySX,
                  kReopenInterval);
    log_live("serial line hung up", "RECV");
    ::close(d.ttyfd);
    d.ttyfd = -1;
    report_no_serial_line(d);
    d.wind_scanner = WindScanner();  // a new line starts afresh
    d.family.scanner = LineScanner();
    d.empty_reads_in_a_row = 0;
    d.serial_retry_at = platform::logical_clock() + kReopenInterval;
}

void reopen_serial_line(Daemon& d) {
    if (d.ttyfd >= 0 || d.global_ttySX[0] == '\0') return;
    if (platform::logical_clock() < d.serial_retry_at) return;
    d.serial_retry_at = platform::logical_clock() + kReopenInterval;
    d.ttyfd = getserialfd(d);
    if (d.ttyfd < 0) return;
    if (d.ttyfd > d.maxfd) d.maxfd = d.ttyfd;
    GSMLINKD_DIAG(d, "serial line %s is back; resetting the modem", d.global_ttySX);
    resetmodem(d, d.ttyfd);
}

}  // namespace gsmlinkd
