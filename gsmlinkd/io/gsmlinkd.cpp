// The process frame of gsmlinkd: start-up in its order, the link to
// smsserver, the pid file, and the main loop that serves suspension,
// character-set restore, modem output, the command port, the pending
// message, the head job and the stored-message sweep, in that order.
#include "gsmlinkd.h"
#include "text_helpers.h"

#include "formats.h"
#include "log_names.h"
#include "parsing.h"
#include "platform.h"
#include "platform_ipc.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kDaemonUnit

namespace gsmlinkd {

void diag(const char* unit, int line, const char* function, const char* tty, const char* format, ...) {
    // no allocation here: the line may say that memory ran out
    char text[common::kMostLineBytes + 1];
    va_list args;
    va_start(args, format);
    int needed = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    size_t kept = needed < 0 ? 0 : std::min(static_cast<size_t>(needed), common::kMostLineBytes);
    // one line of a known length, its control bytes made visible, whatever
    // the modem or a sender put in it; gathered in a small buffer and written
    // a buffer at a time, as standard error has none (a write for each byte
    // otherwise): one write for a line of up to a kilobyte
    char out[1024];
    size_t used = 0;
    auto put = [&](const char* bytes, size_t length) {
        if (used + length > sizeof out) {
            std::fwrite(out, 1, used, stderr);
            used = 0;
        }
        std::memcpy(out + used, bytes, length);
        used += length;
    };
    char head[256];
    int head_length = std::snprintf(head, sizeof head, "%s: %d: %s: tty[%s]: ", unit, line, function, tty);
    if (head_length > 0) put(head, std::min(static_cast<size_t>(head_length), sizeof head - 1));
    for (size_t i = 0; i < kept; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        const char letter = c == '\r' ? 'r' : c == '\n' ? 'n' : c == '\t' ? 't' : 0;
        if (!common::is_control_byte(c)) {
            put(reinterpret_cast<const char*>(&c), 1);
        } else if (letter != 0) {
            const char escape[2] = {'\\', letter};
            put(escape, 2);
        } else {
            char escape[8];
            put(escape, static_cast<size_t>(std::snprintf(escape, sizeof escape, "\\x%02X", c)));
        }
    }
    if (needed > 0 && static_cast<size_t>(needed) > kept) {
        char note[64];
        int length = std::snprintf(note, sizeof note, " [... %zu bytes cut]", static_cast<size_t>(needed) - kept);
        if (length > 0) put(note, std::min(static_cast<size_t>(length), sizeof note - 1));
    }
    put("\n", 1);
    std::fwrite(out, 1, used, stderr);
}

int start_unix_domain(const ModemIdentity& modem, Reporting& report, const char* path) {
    platform::UniqueFd fd = platform::unix_dgram_socket();
    if (!fd) {
        GSMLINKD_DIAG(modem, "Cannot open AF_UNIX Socket");
        return -1;
    }
    // smsserver's queue holds a few datagrams; when it stops reading, a
    // blocking send would stop the daemon for good. Every send is made at
    // once or not at all (as with MSG_DONTWAIT): a datagram not taken goes
    // to the spool (hand_off.cpp).
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        GSMLINKD_DIAG(modem, "Cannot open AF_UNIX Socket");
        return -1;
    }
    std::snprintf(report.cliAddr_domain, sizeof report.cliAddr_domain, "%s", path);
    GSMLINKD_DIAG(modem, "cliAddr_domain.sun_path:[%s]", report.cliAddr_domain);
    return fd.release();
}

int sendmessagetosmsserver(const ModemIdentity& modem, const Reporting& report, const char* text) {
    GSMLINKD_DEBUG("sms_msg_buf:[%s]", text);
    if (platform::send_unix_dgram(report.smsserver_fd, report.cliAddr_domain, text, std::strlen(text)) < 0) {
        int error = errno;
        GSMLINKD_DIAG(modem, "datagram to smsserver not taken: %s", std::strerror(error));
        GSMLINKD_DEBUG("sendto failed");
        errno = error;
        return -1;
    }
    return 0;
}

void write_pid_file(const ModemIdentity& modem, const char* device) {
    long offset = pid_record_offset(device);
    if (offset < 0) {
        // only the eight modem lines have a record; anything else would land
        // at an arbitrary place in a file the other daemons share
        GSMLINKD_DIAG(modem, "no pid file record for %s", device);
        return;
    }
    FILE* file = platform::fopen_path(contract::kPidFilePath, "r+b");
    if (file == nullptr) return;
    unsigned char record[kPidRecordSize];
    pid_record(device, ::getpid(), record);
    if (std::fseek(file, offset, SEEK_SET) == 0) std::fwrite(record, 1, sizeof record, file);
    std::fclose(file);
    GSMLINKD_DEBUG("device name:[%s]", device);
    GSMLINKD_DEBUG("gsmlinkd pid:%d", static_cast<int>(::getpid()));
}

void check_reregister_request(Daemon& d) {
    // the file's existence is the request; a successful unlink tells us it was there
    std::string request = reregister_path(d.modem_index);
    if (::unlink(platform::host_path(request).c_str()) != 0) return;
    GSMLINKD_DIAG(d, "Re-register modem");
    resetmodem_cmd(d, "AT+CFUN=1");
}

void serve_suspend_resume(Daemon& d) {
    std::fprintf(stderr, "debug: %s: %d: %s: sigusr2 was triggered, tty:[%s]\n", GSMLINKD_UNIT, __LINE__, __func__,
                 d.global_ttySX);
    sigusr2_flag = 0;
    if (d.sending.suspended == 0) {
        d.sending.suspended = 1;
        if (d.sending.job_file != nullptr) {
            std::fclose(d.sending.job_file);
            d.sending.job_file = nullptr;
            d.sending.job_place = platform::FolderFile();
            if (d.character_set.enctype_switch == 1) restore_character_set(d);
            job_entry* head = d.sending.jobs.head();
            if (head != nullptr) {
                // brings back an "api " prefix that opening the job removed
                std::memcpy(head->name, d.sending.saved_job_name, sizeof head->name);
                head->name[sizeof head->name - 1] = '\0';
            }
            std::memset(d.sending.saved_job_name, 0, sizeof d.sending.saved_job_name);
            d.sending.suspended_job = d.sending.jobs.take_head();
        }
        std::string line = d.health.modem_enabled == 1 ? msg_modem_line(d.modem_index, 1, static_cast<uint32_t>(-1))
                                                : busy_line(d.modem_index);
        send_to_ld_fifo(d, line.c_str(), line.size());
        // the signal toggles: the file lets a tool read which way it went
        platform::write_file(suspension_path(d.modem_index), std::to_string(::getpid()) + "\n");
    } else {
        d.sending.suspended = 0;
        if (d.sending.suspended_job) d.sending.jobs.append_job(std::move(d.sending.suspended_job));
        platform::remove_file(suspension_path(d.modem_index));
    }
}

void serve_direct_charset_restore(Daemon& d) {
    std::fprintf(stderr, "debug: %s: %d: %s: Issue cmds, tty:[%s]\n", GSMLINKD_UNIT, __LINE__, __func__,
                 d.global_ttySX);
    int32_t sender_enctype = d.report.enctype_shm != nullptr ? *d.report.enctype_shm : -1;
    if (sender_enctype == -1 || sender_enctype != d.character_set.enctype) restore_character_set(d);
}

void serve_timer_ticks(Daemon& d) {
    while (d.report.timer_ticks_served != static_cast<long>(timer_ticks_raised)) {
        ++d.report.timer_ticks_served;
        signal_strength_timer_handler(d);
    }
}

bool sending_work_ready(const ModemHealth& health, const SendPipeline& sending) {
    if (health.modem_enabled == 1 && sending.pending_send.flag) return true;
    const job_entry* head = sending.jobs.head();
    if (head == nullptr) return false;
    // the timer's marker is served whether or not the modem is enabled; a job only when it is
    bool marker = std::strncmp(head->name, kSignalStrengthMarker, sizeof kSignalStrengthMarker - 1) == 0;
    return marker || health.modem_enabled == 1;
}

void main_loop(Daemon& d) {
    for (;;) {
        // 1 and 2: the wait set and the re-register check
        check_reregister_request(d);
        reopen_serial_line(d);
        retry_modem_reset(d);

        // 3: up to one second; a signal for the loop ends the wait early. In
        // the answer pace no wait while sending work is ready: the descriptors
        // are only looked at, so datagrams and modem output keep their turn
        int fds[2] = {d.channel.ttyfd, d.port.commfd};
        fd_set ready;
        FD_ZERO(&ready);
        bool no_wait = (d.sending.pace.pace == SendPace::Answer && sending_work_ready(d.health, d.sending)) || !d.port.deferred.empty();
        // records wait for smsserver: it is tried again soon, not once a second
        double wait = no_wait ? 0.0 : (records_spooled(d.hand_off) ? 0.1 : 1.0);
        double deadline = platform::logical_clock() + wait;
        int result;
        for (;;) {
            double left = deadline - platform::logical_clock();
            result = wait_readable(d, fds, 2, &ready, left > 0 ? left : 0, true);
            if (result >= 0 || errno != EINTR) break;
            if (sigusr2_flag || d.report.timer_ticks_served != static_cast<long>(timer_ticks_raised)) break;
        }
        if (result <= 0) FD_ZERO(&ready);
        // a wait that keeps failing must not turn the loop into a busy one
        if (result < 0 && errno != EINTR) {
            GSMLINKD_DIAG(d, "select: %s", std::strerror(errno));
            nap(d, 1);
        }
        serve_timer_ticks(d);

        // records smsserver did not take before, oldest first, as it takes them
        if (records_spooled(d.hand_off)) hand_on_spooled(d);
        // PDU mode: joined messages whose last part came, or whose time is up
        serve_concat_timeouts(d);

        // 4: suspend or resume the open job
        if (sigusr2_flag == 1) serve_suspend_resume(d);

        // 5: a direct message switched the character set; restore it once the sender is done
        if (d.character_set.enctype_switch == 2) serve_direct_charset_restore(d);

        // 6: modem output
        if (d.channel.ttyfd >= 0 && FD_ISSET(d.channel.ttyfd, &ready)) {
            std::fprintf(stderr, "debug: %s: %d: %s: FD_ISSET(ttyfd:%d), tty:[%s]\n", GSMLINKD_UNIT, __LINE__,
                         __func__, d.channel.ttyfd, d.global_ttySX);
            // readable with nothing to read, again and again: the other side is gone
            if (receive_new_sms(d) > 0) d.channel.empty_reads_in_a_row = 0;
            else if (++d.channel.empty_reads_in_a_row >= 3) d.channel.serial_line_lost();
        }
        // a message the modem stopped writing in the middle of, once its time is up
        expire_cut_frames(d);
        // work that modem output asked for meanwhile: the init list once more
        // (for a "+WIND: 4" that came while it was sent), stored messages to read
        serve_follow_ups(d, true);
        // the standard family: a look at the SIM that a +CPIN or ready line asked for
        serve_family_requests(d);

        // 7: the command datagrams, every one waiting
        if ((d.port.commfd >= 0 && FD_ISSET(d.port.commfd, &ready)) || !d.port.deferred.empty()) {
            std::fprintf(stderr, "debug: %s: %d: %s: FD_ISSET(commfd:%d), tty:[%s]\n", GSMLINKD_UNIT, __LINE__,
                         __func__, d.port.commfd, d.global_ttySX);
            put_in_send_queue(d);
        }

        // 8: the message that waited for the modem
        if (d.health.modem_enabled == 1 && d.sending.pending_send.flag) {
            std::fprintf(stderr, "debug: %s: %d: %s: Send pending sms, tty:[%s]\n", GSMLINKD_UNIT, __LINE__,
                         __func__, d.global_ttySX);
            resend_pending_sms(d);
        }

        // 9: at most one recipient of the head job
        if (!d.sending.jobs.empty()) send_new_sms(d);

        // 10: the sweep of stored messages the timer asked for
        if (sweep_due(d)) {
            receive_new_sms(d);
            process_rec_unread(d);
        }
        // outcomes msgvault did not take yet
        hand_on_waiting_outcomes(d, d.outcomes);
    }
}

int run(int argc, char** argv) {
    Daemon d;

    // 1, 2: the device is the last argument
    const char* device = argc > 1 ? argv[argc - 1] : "";
    std::snprintf(d.global_ttySX, sizeof d.global_ttySX, "%s", device);
    std::fprintf(stderr, "debug: %s: %s: starting on %s, tty:[%s]\n", GSMLINKD_UNIT, __func__, device,
                 d.global_ttySX);
    d.modem_index = static_cast<uint8_t>(tty_to_modem_index(d.global_ttySX));
    // a port or key that wraps, or a root another user can write, stops the start
    if (!platform::start_is_safe("gsmlinkd")) return 1;

    // 3, 4
    install_sigusr2(d);
    d.report.smsserver_fd = start_unix_domain(d, d.report, contract::kSmsServerSocket);
    if (d.report.smsserver_fd < 0) {
        GSMLINKD_DIAG(d, "Cannot open Unix Domain Socket");
        return 1;
    }

    // 5 to 8
    open_syslog(d.modem_index);
    std::snprintf(d.report.stats_host_path, sizeof d.report.stats_host_path, "%s",
                  platform::host_path(stats_file_path(d.modem_index)).c_str());
    read_stats_file(d, d.health, d.report);
    read_international_dialing(d.sending);
    read_push_settings(d.port);
    read_outcome_settings(d, d.outcomes);
    open_outcome_socket(d, d.outcomes);
    read_job_folders(d, d.sending);
    read_hand_off_settings(d, d.hand_off);
    read_message_mode(d, d.pdu);
    // what the last run could not hand on waits here; nothing is read from the modem before
    open_hand_off_spool(d);
    load_stored_indexes(d, d.reception);

    // 9 to 11
    install_termination_handlers(d);
    d.modem_count = modem_count_for_model();
    write_pid_file(d, d.global_ttySX);
    GSMLINKD_DEBUG("global_ttySX:[%s]  argv[%d]:[%s]", d.global_ttySX, argc - 1, device);

    // 12, 13: neither a missing line nor a busy port stops the start
    open_serial_line(d);
    if (d.channel.ttyfd < 0) d.channel.serial_retry_at = platform::logical_clock() + 30;
    d.port.commfd = opencommfd(d);
    if (d.port.commfd > d.maxfd) d.maxfd = d.port.commfd;

    // 14 to 16: the outside created the segments and holds the FIFO open
    if (!attach_status_shm(d, d.report)) return 0;
    // an earlier run's statistics may say "Enabled"; without a line it is not
    if (d.channel.ttyfd < 0) report_no_serial_line(d, d.health, d.report);
    initialize_ld_fifo(d);
    if (!attach_enctype_shm(d.report)) return 1;

    // 17 to 19; the family first (modem_family=auto asks the modem)
    read_family_settings(d, d.family);
    choose_family(d);
    // the pace's default is the family's
    read_send_pace(d, d.family, d.sending);
    resetmodem(d);
    query_signal_strength(d);
    query_registration(d);
    if (d.health.modem_enabled == 1 && d.report.free_announced == 0) announce_free(d);

    // 20 to 23
    start_sig_strength_Timer(d);
    send_timesettings_loopback(d);
    process_unfinished_jobs(d);
    recover_job_files(d);
    main_loop(d);
    return 0;
}

}  // namespace gsmlinkd
