// The daemon's serial line: opening the device and setting up its line, the
// raw writes and reads the channel makes, the one-shot command rows, and the
// modem's state while there is no line.
#include "gsmlinkd.h"

#include "line_settings.h"
#include "log_names.h"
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

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kChannelUnit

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

int read_now(int fd, char* buffer, int size) {
    if (fd < 0 || size < 1) return -1;
    ssize_t n;
    do {
        n = ::read(fd, buffer, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

void run_one_shot(Daemon& d, const Exchange& row) {
    // inside a reset, a send or a sweep the work in flight runs the sweep itself
    const bool outermost = d.channel.current() == Work::None;
    Answer answer;
    {
        WorkInFlight command(d.channel, outermost ? Work::Command : d.channel.current());
        answer = run_exchange(d, row);
    }
    GSMLINKD_DEBUG_AS(log_names::kOneShotCommand, "Sent cmd:[%s]", row.bytes.c_str());
    if (answer.state == EndState::Done) {
        GSMLINKD_DEBUG_AS(log_names::kOneShotCommand, "modem response:[%s], tty:[%s]", answer.shown().c_str(),
                          d.global_ttySX);
    }
    // a line that cannot even be written to is no place for a sweep
    if (outermost && !answer.write_failed) serve_due_sweep(d);
}

void issue_command_to_modem(Daemon& d, const char* command) {
    run_one_shot(d, d.family.profile->command(command, d.sending.pace.pace));
}

void open_serial_line(Daemon& d) {
    if (d.channel.open_serial_line() && d.channel.ttyfd > d.maxfd) d.maxfd = d.channel.ttyfd;
}

void reopen_serial_line(Daemon& d) {
    if (!d.channel.reopen_serial_line()) return;
    if (d.channel.ttyfd > d.maxfd) d.maxfd = d.channel.ttyfd;
    resetmodem(d);
}

void report_no_serial_line(const ModemIdentity& modem, ModemHealth& health, Reporting& report) {
    // without a line there is no modem to send with; the reset once the line
    // is there enables it, as at start-up
    set_status_byte(modem, report, '0');
    health.modem_enabled = 0;
    std::snprintf(health.sim_status, sizeof health.sim_status, "%s", kSimInactive);
}

}  // namespace gsmlinkd
