// Direct reception: the read the main loop does when the line is readable,
// the bounded wait of the send pipeline, and the +CMT messages that any
// read brings in, each parsed, logged and handed to smsserver.
#include "gsmlinkd.h"

#include "log_names.h"
#include "platform.h"
#include "received_sms.h"
#include "responses.h"
#include "text_helpers.h"

#include <cstring>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kDirectReceptionUnit

namespace gsmlinkd {

int receive_new_sms(Daemon& d) {
    // the fixed pace gives output a second for the rest of it to come; in the
    // answer pace what has come is read at once (a frame it cuts waits in the
    // framer for its rest) and nothing is awaited when nothing has come
    if (d.sending.pace.pace == SendPace::Answer && !line_readable_now(d)) return 0;
    Answer output = run_exchange(d, d.family.profile->pending_output(d.sending.pace.pace));
    if (output.read_failed) return -1;
    int count = static_cast<int>(output.raw.size());
    if (count == 0) return 0;
    std::fprintf(stderr, "debug: %s: %d: %s: tty[%s]: modem response buff:[%s]\n", GSMLINKD_UNIT, __LINE__,
                 __func__, d.global_ttySX, common::bounded_line(output.raw).c_str());
    // a signal-strength reply that came on its own (its query gave up on it)
    std::string text = output.text();
    int level = 0;
    if (signal_level_in_output(text.data(), text.size(), &level)) {
        std::snprintf(d.health.sigVal, sizeof d.health.sigVal, "%d", level);
    }
    return count;
}

void wait_for_any_CMT(Daemon& d, int timeout) {
    GSMLINKD_DIAG(d, "select timeout:%d", timeout);
    // a signal does not end the wait: it carries on with what is left
    if (wait_readable(d, d.channel.ttyfd, timeout, false) <= 0) return;
    GSMLINKD_DIAG(d, "FD_ISSET(ttyfd:%d)", d.channel.ttyfd);
    receive_new_sms(d);
}

void keep_record_fields_apart(const ModemIdentity& modem, ReceivedMessage& received) {
    if (replace_separators_in_header(received) == 0) return;
    GSMLINKD_DIAG(modem, "a sender, date or time held the field separator \"^|^\": its '|' replaced by '!' (sender %s)",
                  received.sender);
    GSMLINKD_DEBUG("received message refused as it was: its sender, date or time held \"^|^\"; kept from %s",
                   received.sender);
}

bool parse_CMT_message(Daemon& d, const char* message, char* sender, size_t length) {
    int shown = static_cast<int>(length < kReceivedCopySize ? length : kReceivedCopySize - 1);
    ModemCharset charset;
    charset.modem_enctype = d.character_set.modem_enctype;
    charset.enctype_switch = d.character_set.enctype_switch;
    charset.text_charset = d.family.text_charset;
    ReceivedMessage received;
    bool parsed = parse_cmt(message, length, charset, received);
    for (int i = 0; i < received.lost_header_tokens; ++i) {
        GSMLINKD_DIAG(d, "Error parsing +CMT: message. Lost AT+CSDH=1 setting. Message[%.*s]", shown, message);
    }
    if (!parsed) {
        // a direct message is not in the store: this line is all that is left of it
        GSMLINKD_DIAG(d, "Error parsing +CMT: message. Message[%.*s]", shown, message);
        // acknowledged all the same: the network would only deliver it again, unreadable again
        if (acknowledging_cmt(d)) acknowledge_cmt_later(d);
        return false;
    }
    keep_record_fields_apart(d, received);
    std::memcpy(sender, received.sender, kCmtSenderSize);
    if (received.hex_mode) {
        std::fprintf(stderr,
                     "\n%s: %d: %s: tty:[%s], Modem in Hex mode, Need to convert message to ASCII:[%s]\n",
                     GSMLINKD_UNIT, __LINE__, __func__, d.global_ttySX,
                     common::bounded_line(std::string_view(message, static_cast<size_t>(shown))).c_str());
    }

    char record[kRecordSize];
    build_record(d.modem_index, received, record);
    log_message(sender, "RECV FROM", "recvlog", received.text);
    std::fprintf(stderr, "%s: %d: %s: tty:[%s], Send to smsserver:[%s]\n", GSMLINKD_UNIT, __LINE__, __func__,
                 d.global_ttySX, common::bounded_line(record).c_str());
    // under receive_ack=cnma the network delivers a message again that is not
    // acknowledged: one the spool cannot take (it is full) is left there
    const bool acknowledging = acknowledging_cmt(d);
    HandOn handed = hand_on_record(d, record, acknowledging);
    if (acknowledging) {
        if (handed != HandOn::Refused) acknowledge_cmt_later(d);
        else GSMLINKD_DIAG(d, "+CMT from %s not acknowledged: the network delivers it again", sender);
    }

    if (received.lost_header_tokens == 0) return false;
    GSMLINKD_DIAG(d, "Resending modem init strings to fix short messages.");
    return true;
}

}  // namespace gsmlinkd
