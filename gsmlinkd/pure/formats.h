// The texts and records gsmlinkd writes for the rest of the appliance: LD
// FIFO lines, the statistics file, the pid file record, file names and the
// system-log identity. Pure functions.
#pragma once

#include "contract.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace gsmlinkd {

// Builds a text in a fixed buffer without allocating, so that a signal
// handler may use it. Cuts at the buffer's end and stays terminated.
class SafeText {
public:
    SafeText(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
        if (capacity_ > 0) buffer_[0] = '\0';
    }
    SafeText& add(const char* text);
    SafeText& add(long number);
    size_t length() const { return length_; }
    const char* text() const { return buffer_; }

private:
    char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
};

// The five lines of the statistics file:
// "sigVal=..\nsmsCount=..\nsend_rate=..\nrecv_rate=..\nsim_status=..\n".
// Async-signal-safe; returns the length.
size_t format_stats_text(char* out, size_t capacity, const char* sigVal, long smsCount, long send_rate,
                         long recv_rate, const char* sim_status);

// The modem state file beside the statistics file, for gwctl status: the
// family in use, the registration and what the SIM said, one key a line:
// "family=standard\nregistration=registered, home\nsim=READY\n", then
// "last_failure=<note>\n" once a send has failed (an empty note: no line).
// Async-signal-safe; returns the length.
size_t format_modem_state_text(char* out, size_t capacity, const char* family, const char* registration,
                               const char* sim, const char* last_failure = "");
// The note of a failed send for the modem state file, on one line:
// "27/01/04 10:00:00 +4917012345: +CMS ERROR: 500", the reason being the
// first line of the modem's answer (control bytes as spaces, at most 80
// characters). `stamp` is the local time as "yy/MM/dd hh:mm:ss".
std::string failure_note(const char* stamp, const char* number, const std::string& answer);

// LD FIFO lines.
std::string free_line(int modem_index);                                   // "free:2\n"
std::string busy_line(int modem_index);                                   // "busy:2\n"
std::string msg_modem_line(int modem_index, int result, uint32_t message_id);  // "Msg_Modem:2:1:77\n"

// The system-log ident of a modem and the names of its files: contract.h.
using contract::syslog_ident;

// The pid file holds one 20-byte record per modem line: the device path
// NUL-padded to 16 bytes, the process id as 16 bits in host order, two zero
// bytes. The record of a device starts at 20 times its line letter's
// distance from 'a' (/dev/ttyMU1h: byte 140); -1 for a path that names none
// of the eight lines.
using contract::kPidRecordSize;
long pid_record_offset(const char* device);
void pid_record(const char* device, pid_t pid, unsigned char out[kPidRecordSize]);

using contract::initstrings_path;
using contract::modem_state_path;
using contract::reregister_path;
using contract::stats_file_path;
// While a SIGUSR2 suspension is in force this file holds "<pid>\n" of the
// daemon that is suspended, so that a tool can tell suspended from running
// (the signal toggles). A file naming another pid was left by an earlier
// process and means nothing.
using contract::suspension_path;

}  // namespace gsmlinkd
