// The sending flows: job files from the queue, direct and pending messages,
// the loop-back message, and the character-set switch they share.
#include "gsmlinkd.h"

#include "platform.h"

#include <cstring>

#define GSMLINKD_UNIT "gsmlinkd"

namespace gsmlinkd {

namespace {
// The two commands that put the modem into the character set of an encoding.
struct CharsetCommands {
    const char* csmp;
    const char* cscs;
};
const CharsetCommands charset_commands[] = {
    {"AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\""},  // 0: code page 437 text
    {"AT+CSMP=1,167,0,4", "AT+CSCS=\"GSM\""},      // 1: sent unchanged
    {"AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\""},      // 2: UCS2 as hexadecimal digits
};
}  // namespace

void read_international_dialing(Daemon& d) {
    (void)d;
    GSMLINKD_DEBUG("the international dialing settings are not read yet");
}

void switch_character_set(Daemon& d, int enctype) {
    if (enctype >= 2 && d.modem_enctype != 0 && d.modem_enctype != 1) return;
    const CharsetCommands& commands = charset_commands[enctype >= 2 ? 2 : (enctype < 0 ? 0 : enctype)];
    issue_command_to_modem(d, commands.csmp);
    issue_command_to_modem(d, commands.cscs);
}

void restore_character_set(Daemon& d) {
    if (d.modem_enctype >= 0 && d.modem_enctype <= 2) {
        issue_command_to_modem(d, charset_commands[d.modem_enctype].csmp);
        issue_command_to_modem(d, charset_commands[d.modem_enctype].cscs);
    }
    d.enctype_switch = 0;
    d.enctype = d.modem_enctype;
}

void send_new_sms(Daemon& d) {
    job_entry* head = d.jobs.head();
    if (head == nullptr) return;
    if (d.job_file == nullptr &&
        std::strncmp(head->name, kSignalStrengthMarker, sizeof kSignalStrengthMarker - 1) == 0) {
        // the timer's marker: one signal-strength query, whether or not the modem is enabled
        query_signal_strength(d, d.ttyfd);
        d.jobs.take_head();
        return;
    }
    if (d.modem_enabled == 0) return;
    GSMLINKD_DEBUG("sending job files is not served yet; job [%s] dropped", head->name);
    d.jobs.take_head();
}

void resend_pending_sms(Daemon& d) {
    GSMLINKD_DEBUG("resending a pending message is not served yet");
    d.pending_send.flag = 0;
}

void send_timesettings_loopback(Daemon& d) {
    (void)d;
    GSMLINKD_DEBUG("the loop-back message is not sent yet");
}

}  // namespace gsmlinkd
