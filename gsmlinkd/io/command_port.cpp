// The modem's UDP command port on 127.0.0.1: port 40403 + modem index,
// modem 7 on 40411. One datagram is one request and is never answered:
// a command, a direct message or a job name.
#include "gsmlinkd.h"

#include "command_parse.h"
#include "contract.h"
#include "log_names.h"
#include "parsing.h"
#include "platform.h"
#include "platform_ipc.h"
#include "queue_record_format.h"

#include "formats.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kDaemonUnit

namespace gsmlinkd {

namespace {
constexpr size_t kCommbufSize = 5120;
// More datagrams than a port's receive queue holds
constexpr int kMostDrainedAtStop = 10000;
// Datagrams served in one pass of the main loop
constexpr size_t kMostServedPerPass = 1000;
// Direct messages and commands that wait while a message is sent
constexpr size_t kMostDeferred = 1000;

int32_t as_int32(long value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// False when the datagram holds no keyword of the command table: it is then a job name.
bool serve_command(Daemon& d, const char* commbuf) {
    PortCommand command = parse_command(commbuf);
    if (command.keyword != nullptr && std::strcmp(command.keyword, "set-sms-status") == 0) {
        GSMLINKD_DIAG(d, "Status Value Changed");
    }
    switch (command.kind) {
    case CommandKind::NotACommand:
        return false;
    case CommandKind::Ignored:
        GSMLINKD_DEBUG("command ignored:[%s]", commbuf);
        return true;
    case CommandKind::Refused:
        GSMLINKD_DIAG(d, "signal_strength_cmd refused, not one query command (AT, then +, ^, # or $, a name, at most "
                         "'?'):[%s]",
                      command.text.c_str());
        GSMLINKD_DEBUG("signal_strength_cmd refused:[%s]", command.text.c_str());
        return true;
    case CommandKind::SignalStrengthCmd:
        std::memset(d.health.sig_strength_cmd, 0, sizeof d.health.sig_strength_cmd);
        std::snprintf(d.health.sig_strength_cmd, sizeof d.health.sig_strength_cmd, "%s", command.text.c_str());
        GSMLINKD_DEBUG("sig_strength_cmd:[%s]", d.health.sig_strength_cmd);
        return true;
    case CommandKind::ResetModem:
        GSMLINKD_DIAG(d, "calling resetmodem(ttyfd:%d) because commbuf:[%s] matched RESET_MODEM:[%s]", d.channel.ttyfd,
                      commbuf, "reset_modem");
        resetmodem(d);
        return true;
    case CommandKind::SetInternational:
        d.sending.max_digits = as_int32(command.number);
        GSMLINKD_DEBUG("max_digits:[%d]", d.sending.max_digits);
        return true;
    case CommandKind::SetSmsTimer:
        d.port.push_timeout = as_int32(command.number);
        GSMLINKD_DEBUG("push_timeout:[%d]", d.port.push_timeout);
        return true;
    case CommandKind::SetSmsStatus:
        d.port.push_enabled = as_int32(command.number);
        GSMLINKD_DEBUG("push_enabled:[%d]", d.port.push_enabled);
        return true;
    case CommandKind::CancelJob:
        if (!cancel_job(d, command.text)) GSMLINKD_DIAG(d, "cancel_job: no such job queued:[%s]", command.text.c_str());
        return true;
    }
    return true;
}

void queue_job_name(Daemon& d, const char* name) {
    size_t length = std::strlen(name);
    // a cut path would name another file: a name that does not fit an entry is refused
    if (length == 0 || length > kJobNameMax) {
        GSMLINKD_DIAG(d, "job name of %zu characters not queued (1 to %zu fit):[%s]", length, kJobNameMax, name);
        return;
    }
    // a flood of names must not hold the real jobs back for hours
    if (d.sending.jobs.size() >= kMostQueuedJobs) {
        GSMLINKD_DIAG(d, "job name refused, %zu jobs are queued already:[%s]", kMostQueuedJobs, name);
        report_refused_job(d, name);
        return;
    }
    // its name came after all, for a file the recovery at start queued already
    if (d.sending.recovered_jobs.count(name) != 0) {
        for (const job_entry* e = d.sending.jobs.head(); e != nullptr; e = e->next) {
            if (std::strcmp(e->name, name) != 0) continue;
            GSMLINKD_DIAG(d, "job name not queued again, the recovery at start queued it:[%s]", name);
            return;
        }
    }
    // only a job file that can be sent is queued and recorded
    platform::FolderFile place;
    if (const char* why = open_job_file(d.sending, job_file_of(name), place)) {
        GSMLINKD_DIAG(d, "job name refused, %s:[%s]", why, name);
        report_refused_job(d, name);
        return;
    }
    std::unique_ptr<job_entry> entry = make_job_entry(name);
    if (!entry) {
        GSMLINKD_DIAG(d, "no memory for the job entry of [%s]", name);
        return;
    }
    d.sending.jobs.append_job(std::move(entry));
    add_to_jobs_file(d, name);
}
}  // namespace

void queue_recovered_job(Daemon& d, const char* path) {
    queue_job_name(d, path);
    d.sending.recovered_jobs.insert(path);
}

int opencommfd(const ModemIdentity& modem) {
    bool bind_failed = false;
    platform::UniqueFd fd = platform::bind_udp_loopback(platform::udp_port(contract::command_port(modem.modem_index)), &bind_failed);
    if (!fd && bind_failed) GSMLINKD_DIAG(modem, "bind fails");
    return fd.release();
}

void read_push_settings(CommandPort& port) {
    const char* const path = contract::kHttpServerConf;
    char value[128] = {};
    if (config_lookup(path, "timeout", value, sizeof value) == 0) port.push_timeout = as_int32(std::strtol(value, nullptr, 10));
    if (config_lookup(path, "status", value, sizeof value) == 0) port.push_enabled = std::strcmp(value, "disable") == 0 ? 0 : 1;
}

namespace {
// At an orderly stop a datagram that still waits is not served but kept
// from being lost: a job name is queued and recorded as ever, so the next
// start sends it; a direct message is reported not sent, as one that failed;
// a command is dropped.
void serve_at_stop(Daemon& d, const char* commbuf) {
    switch (classify_datagram(commbuf)) {
    case DatagramKind::Command:
        if (parse_command(commbuf).kind != CommandKind::NotACommand) {
            GSMLINKD_DIAG(d, "stopping: command not served:[%s]", commbuf);
            return;
        }
        break;
    case DatagramKind::DirectMessage: {
        DirectMessage message = parse_direct_message(commbuf);
        if (!message.valid) {
            GSMLINKD_DIAG(d, "direct message ignored:[%s]", commbuf);
            return;
        }
        GSMLINKD_DIAG(d, "stopping: direct message %u not sent", message.id);
        begin_direct_outcome(d, d.outcomes, message.id, message.number.c_str(), 1);
        fail_outcome(d, d.outcomes, "the daemon stopped before it was sent");
        std::string line = msg_modem_line(d.modem_index, 0, message.id);
        send_to_ld_fifo(d, line.c_str(), line.size());
        return;
    }
    case DatagramKind::JobName:
        break;
    }
    queue_job_name(d, commbuf);
}
}  // namespace

void stop_waiting_for_ld_fifo(const Reporting& report) {
    // the stop must not wait for an LD FIFO reader that does not read: a
    // line that does not fit is lost, and standard error says so
    if (report.ld_fifo_fd >= 0) {
        int flags = ::fcntl(report.ld_fifo_fd, F_GETFL);
        if (flags >= 0) ::fcntl(report.ld_fifo_fd, F_SETFL, flags | O_NONBLOCK);
    }
}

void drain_command_port(Daemon& d) {
    stop_waiting_for_ld_fifo(d.report);
    // what waited while a message was sent first, in its order
    while (!d.port.deferred.empty()) {
        std::string datagram = d.port.deferred.front();
        d.port.deferred.pop_front();
        serve_at_stop(d, datagram.c_str());
    }
    if (d.port.commfd < 0) return;
    // bounded: a sender that never stops must not keep the daemon from stopping
    for (int served = 0; served < kMostDrainedAtStop; ++served) {
        char commbuf[kCommbufSize] = {};
        ssize_t n = ::recv(d.port.commfd, commbuf, sizeof commbuf - 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) continue;
        GSMLINKD_DIAG(d, "commbuf:[%s]", commbuf);
        serve_at_stop(d, commbuf);
    }
}

namespace {

// One datagram that waits on the port, without waiting: false when none does.
// A longer datagram is cut to the buffer; the text ends at its first NUL.
bool receive_now(Daemon& d, char* commbuf, size_t size) {
    if (d.port.commfd < 0) return false;
    for (;;) {
        std::memset(commbuf, 0, size);
        ssize_t n = ::recv(d.port.commfd, commbuf, size - 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) continue;  // an empty datagram asks for nothing
        return true;
    }
}

void serve_datagram(Daemon& d, const char* commbuf) {
    switch (classify_datagram(commbuf)) {
    case DatagramKind::Command:
        if (serve_command(d, commbuf)) return;
        break;
    case DatagramKind::DirectMessage: {
        DirectMessage message = parse_direct_message(commbuf);
        if (!message.valid) {
            GSMLINKD_DIAG(d, "direct message ignored:[%s]", commbuf);
            return;
        }
        if (message.length != static_cast<long>(message.text.size())) {
            GSMLINKD_DIAG(d, "direct message %u: length field %ld, text of %zu characters; the text is sent as it is",
                          message.id, message.length, message.text.size());
        }
        send_direct_message(d, message);
        return;
    }
    case DatagramKind::JobName:
        break;
    }
    queue_job_name(d, commbuf);
}

}  // namespace

void put_in_send_queue(Daemon& d) {
    // what waited while a message was being sent comes first, in its order;
    // then every datagram waiting now (a backlog in the socket is lost when
    // it overflows), bounded so that the modem keeps its turn
    char commbuf[kCommbufSize];
    for (size_t served = 0; served < kMostServedPerPass; ++served) {
        if (!d.port.deferred.empty()) {
            std::string datagram = d.port.deferred.front();
            d.port.deferred.pop_front();
            serve_datagram(d, datagram.c_str());
            continue;
        }
        if (!receive_now(d, commbuf, sizeof commbuf)) return;
        GSMLINKD_DIAG(d, "commbuf:[%s]", commbuf);
        serve_datagram(d, commbuf);
    }
}

void take_job_names_meanwhile(Daemon& d) {
    // while a message is sent: names are queued and recorded at once, the
    // rest waits in order for the main loop (a direct message is not sent
    // from inside another)
    char commbuf[kCommbufSize];
    while (d.port.deferred.size() < kMostDeferred && receive_now(d, commbuf, sizeof commbuf)) {
        GSMLINKD_DIAG(d, "commbuf:[%s]", commbuf);
        if (classify_datagram(commbuf) == DatagramKind::JobName) queue_job_name(d, commbuf);
        else d.port.deferred.emplace_back(commbuf);
    }
}

}  // namespace gsmlinkd
