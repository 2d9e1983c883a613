// Direct reception: the read the main loop does when the line is readable,
// the bounded wait of the send pipeline, and the +CMT messages that any
// read brings in, each parsed, logged and handed to smsserver.
#include "gsmlinkd.h"

#include "platform.h"
#include "received_sms.h"
#include "responses.h"

#include <cstring>

#define GSMLINKD_UNIT "receive_cmt_sms"

namespace gsmlinkd {

int receive_new_sms(Daemon& d) {
    // in the answer pace nothing is awaited while nothing has come; output
    // that has come gets its second for the rest of it, in both paces
    if (d.pace.pace == SendPace::Answer && !line_readable_now(d)) return 0;
    nap(d, 1);
    char buffer[2048] = {};
    int count = read_now(d.ttyfd, buffer, sizeof buffer - 1);
    if (count <= 0) return count;
    std::fprintf(stderr, "debug: %s: %d: %s: tty[%s]: modem response buff:[%s]\n", GSMLINKD_UNIT, __LINE__,
                 __func__, d.global_ttySX, buffer);
    log_live(buffer, "RECV");
    dispatch_unsolicited(d, buffer, static_cast<size_t>(count));
    int level = 0;
    if (signal_level_in_output(buffer, static_cast<size_t>(count), &level)) {
        std::snprintf(d.sigVal, sizeof d.sigVal, "%d", level);
    }
    return count;
}

void wait_for_any_CMT(Daemon& d, int timeout) {
    GSMLINKD_DIAG(d, "select timeout:%d", timeout);
    // a signal does not end the wait: it carries on with what is left
    if (wait_readable(d, d.ttyfd, timeout, false) <= 0) return;
    GSMLINKD_DIAG(d, "FD_ISSET(ttyfd:%d)", d.ttyfd);
    receive_new_sms(d);
}

void read_all_sms_from_buffer(Daemon& d, const char* text, size_t length) {
    const char* found = find_bytes(text, length, "+CMT:");
    if (found == nullptr) return;
    std::fprintf(stderr, "debug: %s: %d: %s:(buff:[%.*s], tty:[%s])\n", GSMLINKD_UNIT, __LINE__, __func__,
                 static_cast<int>(length), text, d.global_ttySX);
    // one sender buffer serves every message of the text
    char sender[kCmtSenderSize] = {};
    while (found != nullptr) {
        size_t offset = static_cast<size_t>(found - text);
        size_t message_length = cmt_length(found, length - offset);
        if (message_length == 0) {
            GSMLINKD_DIAG(d, "Error, +CMT length is zero");
            return;
        }
        // counted before parsing: a message that fails to parse was received all the same
        ++d.recv_in_window;
        parse_CMT_message(d, found, sender, message_length);
        offset += message_length;
        found = find_bytes(text + offset, length - offset, "+CMT:");
    }
    GSMLINKD_DIAG(d, "Finished reading all +CMT in buffer");
}

void parse_CMT_message(Daemon& d, const char* message, char* sender, size_t length) {
    int shown = static_cast<int>(length < kReceivedCopySize ? length : kReceivedCopySize - 1);
    ModemCharset charset;
    charset.modem_enctype = d.modem_enctype;
    charset.enctype_switch = d.enctype_switch;
    ReceivedMessage received;
    bool parsed = parse_cmt(message, length, charset, received);
    for (int i = 0; i < received.lost_header_tokens; ++i) {
        GSMLINKD_DIAG(d, "Error parsing +CMT: message. Lost AT+CSDH=1 setting. Message[%.*s]", shown, message);
    }
    if (!parsed) {
        // a direct message is not in the store: this line is all that is left of it
        GSMLINKD_DIAG(d, "Error parsing +CMT: message. Message[%.*s]", shown, message);
        return;
    }
    std::memcpy(sender, received.sender, kCmtSenderSize);
    if (received.hex_mode) {
        std::fprintf(stderr,
                     "\n%s: %d: %s: tty:[%s], Modem in Hex mode, Need to convert message to ASCII:[%.*s]\n",
                     GSMLINKD_UNIT, __LINE__, __func__, d.global_ttySX, shown, message);
    }

    char record[kRecordSize];
    build_record(d.modem_index, received, record);
    log_message(sender, "RECV FROM", "recvlog", received.text);
    std::fprintf(stderr, "%s: %d: %s: tty:[%s], Send to smsserver:[%s]\n", GSMLINKD_UNIT, __LINE__, __func__,
                 d.global_ttySX, record);
    sendmessagetosmsserver(d, record);

    if (received.lost_header_tokens > 0 && !d.reception.resending_init) {
        // the modem forgot AT+CSDH=1 (it restarted on its own, say): set it up again.
        // Output read meanwhile may hold more such messages; one re-send serves them all.
        GSMLINKD_DIAG(d, "Resending modem init strings to fix short messages.");
        d.reception.resending_init = true;
        issue_init_commands(d, d.ttyfd);
        d.reception.resending_init = false;
    }
}

}  // namespace gsmlinkd
