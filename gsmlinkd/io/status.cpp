// Status reporting: the LD FIFO, the two shared memory segments, the SIM
// state, the statistics file and the signal-strength timer.
#include "gsmlinkd.h"

#include "formats.h"
#include "log_names.h"
#include "parsing.h"
#include "platform.h"
#include "platform_ipc.h"
#include "responses.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kDaemonUnit

namespace gsmlinkd {

namespace {
const char* const kLdFifo = contract::kLdFifoPath;
constexpr int kStatusShmKey = contract::kStatusShmKey;
constexpr int kEnctypeShmKey = contract::kEncodingShmKey;
}  // namespace

bool attach_status_shm(const ModemIdentity& modem, Reporting& report) {
    size_t size = modem.modem_count > 0 ? static_cast<size_t>(modem.modem_count) : 1;
    void* address =
        platform::shm_attach_existing(platform::ipc_key(kStatusShmKey), size, 0666, false, &report.status_shm_size);
    report.status_shm = static_cast<volatile char*>(address);
    return address != nullptr;
}

bool attach_enctype_shm(Reporting& report) {
    void* address = platform::shm_attach_existing(platform::ipc_key(kEnctypeShmKey), 5, 0444, true);
    report.enctype_shm = static_cast<const volatile int32_t*>(address);
    return address != nullptr;
}

void set_status_byte(const ModemIdentity& modem, Reporting& report, char value) {
    // the segment is the outside's: never write past its end, whatever the model says
    if (report.status_shm != nullptr && modem.modem_index < report.status_shm_size) report.status_shm[modem.modem_index] = value;
}

void initialize_ld_fifo(Daemon& d) {
    // blocks until the reader has the FIFO open
    int fd;
    do {
        fd = platform::open_path(kLdFifo, O_WRONLY);
        if (fd < 0 && errno == EINTR) serve_urgent_signals(d);
    } while (fd < 0 && errno == EINTR);
    d.report.ld_fifo_fd = fd;
    if (fd < 1) GSMLINKD_DIAG(d, "FIFO opening error");
}

// The reader went away (EPIPE): a reader that has come back gets a fresh
// descriptor; without one the open fails at once instead of blocking.
static bool reopen_ld_fifo(Daemon& d) {
    int fd = platform::open_path(kLdFifo, O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ::close(d.report.ld_fifo_fd);
    d.report.ld_fifo_fd = fd;
    GSMLINKD_DIAG(d, "LD FIFO reopened for a new reader");
    return true;
}

// A reader that keeps the FIFO open but stops reading fills the pipe, and
// the write blocks; a stop or statistics request interrupts it and is served
// here, so SIGTERM still ends the daemon.
static ssize_t write_ld_fifo(Daemon& d, const char* buffer, size_t length) {
    ssize_t written;
    while ((written = ::write(d.report.ld_fifo_fd, buffer, length)) < 0 && errno == EINTR) serve_urgent_signals(d);
    return written;
}

int send_to_ld_fifo(Daemon& d, const char* buffer, size_t length) {
    if (d.report.ld_fifo_fd < 1) {
        GSMLINKD_DIAG(d, "Invalid FIFO descriptor:%d", d.report.ld_fifo_fd);
        return 0;
    }
    if (length == 0) {
        GSMLINKD_DIAG(d, "Zero buffer length");
        return 0;
    }
    ssize_t written = write_ld_fifo(d, buffer, length);
    if (written < 0 && errno == EPIPE && reopen_ld_fifo(d)) written = write_ld_fifo(d, buffer, length);
    if (written < 0) {
        GSMLINKD_DIAG(d, "Write FIFO Error");
        return 0;
    }
    GSMLINKD_DEBUG("gsmlinkd written to ld: size:%d, buffer:[%s]", static_cast<int>(written), buffer);
    return 1;
}

void announce_free(Daemon& d) {
    std::string line = free_line(d.modem_index);
    if (send_to_ld_fifo(d, line.c_str(), line.size()) == 1) d.report.free_announced = 1;
}

static void set_sim_status(ModemHealth& health, const char* text) {
    std::snprintf(health.sim_status, sizeof health.sim_status, "%s", text);
}

void act_on_sim_indication(const ModemIdentity& modem, ModemHealth& health, Reporting& report, UnsolicitedKind kind,
                           const char* indication) {
    switch (kind) {
    case UnsolicitedKind::SimNoSim:
    case UnsolicitedKind::SimInactive:
        GSMLINKD_DIAG(modem, "Received a %s. Disabling the modem.", indication);
        ++health.disabling_indications;
        set_status_byte(modem, report, '0');
        set_sim_status(health, kind == UnsolicitedKind::SimNoSim ? kSimNoSim : kSimInactive);
        health.modem_enabled = 0;
        break;
    case UnsolicitedKind::SimReady:
        GSMLINKD_DIAG(modem, "Received a %s. Enabling the modem.", indication);
        ++health.ready_indications;
        set_status_byte(modem, report, '1');
        set_sim_status(health, kSimEnabled);
        health.modem_enabled = 1;
        break;
    default:
        break;
    }
}

void read_stats_file(const ModemIdentity& modem, ModemHealth& health, Reporting& report) {
    std::string path = stats_file_path(modem.modem_index);
    char value[100];
    if (config_lookup(path.c_str(), "sigVal", value, sizeof value) == 0) {
        std::snprintf(health.sigVal, sizeof health.sigVal, "%s", value);
    }
    if (config_lookup(path.c_str(), "smsCount", value, sizeof value) == 0) report.smsCount = std::atoi(value);
    if (config_lookup(path.c_str(), "send_rate", value, sizeof value) == 0) report.send_rate = std::atoi(value);
    if (config_lookup(path.c_str(), "recv_rate", value, sizeof value) == 0) report.recv_rate = std::atoi(value);
    char status[30];  // at most 29 characters
    if (config_lookup(path.c_str(), "sim_status", status, sizeof status) == 0) {
        std::snprintf(health.sim_status, sizeof health.sim_status, "%s", status);
    }
}

// Also runs from the SIGSEGV handler, so it allocates nothing: the host path
// was worked out at start-up and the text is built in place.
void write_stats_file(const ModemHealth& health, const Reporting& report) {
    if (report.stats_host_path[0] == '\0') return;
    char text[512];
    size_t length = format_stats_text(text, sizeof text, health.sigVal, report.smsCount, report.send_rate, report.recv_rate,
                                      health.sim_status);
    // the web pages and gwctl read it as soon as it changes
    replace_file(report.stats_host_path, text, length);
}

void start_sig_strength_Timer(const ModemIdentity& modem) {
    GSMLINKD_DIAG(modem, "Starting Signal Strength Timer");
    install_timer_handler();
    platform::set_interval_timer(180, 120);
}

void update_rates(Reporting& report) {
    // the window is 120 seconds, so these are messages per minute
    report.send_rate = report.sent_in_window / 2;
    report.recv_rate = report.recv_in_window / 2;
    report.sent_in_window = 0;
    report.recv_in_window = 0;
}

// The work of one SIGALRM tick, done by the main loop.
void signal_strength_timer_handler(Daemon& d) {
    GSMLINKD_DIAG(d, "Signal Strength Handler");
    d.report.sig_tick += 2;
    std::unique_ptr<job_entry> marker = make_job_entry(kSignalStrengthMarker);
    if (!marker) return;  // no memory for the entry: this tick ends here
    d.sending.jobs.append_job(std::move(marker));
    // the 14th tick (about 29 minutes) and every 15th after it: sweep the stored messages
    if (d.report.sig_tick % 30 == 0) d.channel.queue_sweep();
    update_rates(d.report);
}

}  // namespace gsmlinkd
