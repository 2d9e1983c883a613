// The serial line and the AT command exchange: opening and configuring the
// line, writing command lines, waited reads, gathering a complete answer,
// one-shot commands with retries, and the dispatch of unsolicited results.
#include "gsmlinkd.h"

#include "line_settings.h"
#include "platform.h"
#include "platform_serial.h"
#include "responses.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#define GSMLINKD_UNIT "utilities"

namespace gsmlinkd {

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

int read_from_modem(Daemon& d, Answer& answer, int timeout, size_t most, double read_nap) {
    int count = read_waited(d, answer, timeout, read_nap, true, most);
    if (count == kReadTimedOut) {
        GSMLINKD_DIAG(d, "select() - errno - %d", 0);
        return -1;
    }
    if (count == 0) {
        std::fprintf(stderr, "debug: %s: %s: read(0) - c:%d, errno:%d\n", GSMLINKD_UNIT, __func__, count, errno);
    }
    return count;
}

namespace {
// A descriptor handed in for one wait: the channel reads it meanwhile.
class BorrowedLine {
public:
    BorrowedLine(Daemon& d, int fd) : d_(d), saved_(d.ttyfd) { d_.ttyfd = fd; }
    ~BorrowedLine() { d_.ttyfd = saved_; }
    BorrowedLine(const BorrowedLine&) = delete;
    BorrowedLine& operator=(const BorrowedLine&) = delete;

private:
    Daemon& d_;
    int saved_;
};
}  // namespace

int wait_for_response(Daemon& d, int fd, char* buffer, int size, const char* pattern, int timeout) {
    BorrowedLine line(d, fd);
    std::memset(buffer, 0, static_cast<size_t>(size));
    Answer answer;
    int result = gather_response(d, answer, size, pattern, timeout);
    size_t kept = std::min(answer.raw.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, answer.raw.data(), kept);
    return result;
}

int gather_response(Daemon& d, Answer& answer, int size, const char* pattern, int timeout) {
    double start = platform::logical_clock();
    AnswerEnd end = pattern == nullptr || *pattern == '\0' ? AnswerEnd::FinalOk : AnswerEnd::PatternThenOk;
    bool complete = false;
    for (;;) {
        long elapsed = platform::whole_seconds_since(start);
        int count = read_from_modem(d, answer, timeout - static_cast<int>(elapsed));
        if (count < 0) {
            GSMLINKD_DIAG(d, "Error reading tty");
            break;
        }
        if (count == 0) GSMLINKD_DIAG(d, "Timed out waiting for select");
        EndState state = answer_end_state(end, pattern, answer.frames, answer.unsolicited);
        if (state == EndState::Done) {
            complete = true;
            break;
        }
        if (state == EndState::Failed || answer.raw.size() >= static_cast<size_t>(size - 2)) break;
        if (platform::whole_seconds_since(start) > timeout) {
            GSMLINKD_DIAG(d, "Timed out waiting for response");
            break;
        }
    }
    // what came before the line fell silent may hold a received message or
    // an indication: it is handed on in any case
    log_received(answer);
    dispatch_frames(d, answer.unsolicited);
    if (complete) return static_cast<int>(answer.raw.size());
    if (answer.last_read >= 0) GSMLINKD_DIAG(d, "No valid response received");
    return -1;
}

void issue_command_to_modem(Daemon& d, const char* command) {
    // inside a reset or a send the caller holds the flag and runs the sweep itself
    bool owns_busy = false;
    if (d.channel.modem_busy == 0) {
        d.channel.modem_busy = 1;
        owns_busy = true;
    }
    // one attempt: the command, a second, then one read of what has come
    const AnswerRule& rule = answer_rule(ExchangeKind::Command);
    bool write_failed = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Answer answer = exchange(d, command, rule, false);
        GSMLINKD_DEBUG("Sent cmd:[%s]", command);
        log_live(command, "SEND");
        write_failed = answer.write_failed;
        if (write_failed) continue;
        if (answer.last_read <= 0) continue;
        log_received(answer);
        dispatch_frames(d, answer.unsolicited);
        if (answer.state == EndState::Done) {
            GSMLINKD_DEBUG("modem response:[%s], tty:[%s]", answer.shown().c_str(), d.global_ttySX);
            break;
        }
    }
    if (owns_busy) {
        d.channel.modem_busy = 0;
        // a line that cannot even be written to is no place for a sweep
        if (d.reception.sweep_pending && !write_failed) {
            process_rec_unread(d);
            d.reception.sweep_pending = 0;
        }
    }
}

void dispatch_unsolicited(Daemon& d, const char* bytes, size_t length) {
    if (bytes == nullptr || length == 0) return;
    dispatch_output(d, bytes, length);
}

void report_no_serial_line(Daemon& d) {
    // without a line there is no modem to send with; the reset once the line
    // is there enables it, as at start-up
    set_status_byte(d, '0');
    d.health.modem_enabled = 0;
    std::snprintf(d.health.sim_status, sizeof d.health.sim_status, "%s", kSimInactive);
}

}  // namespace gsmlinkd
