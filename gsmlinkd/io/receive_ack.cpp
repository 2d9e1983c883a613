// The acknowledgement of direct messages (receive_ack=cnma, standard family):
// under AT+CSMS=1 the network keeps a +CMT until the terminal says AT+CNMA,
// and delivers it again if that never comes. The acknowledgement is sent
// only once the message's record is handed on or spooled, so a daemon that
// dies in between gets the message again instead of losing it. The
// settings' init commands (AT+CSMS, AT+CNMI) are chosen here too.
#include "gsmlinkd.h"

#include "log_names.h"
#include "platform.h"

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kReceiveAckUnit

namespace gsmlinkd {

bool acknowledging_cmt(const Daemon& d) {
    return d.family.profile->acknowledges_direct_messages && d.hand_off.reception.ack == ReceiveAck::Cnma;
}

ReceiveMode indication_mode(const Daemon& d) {
    const ReceiveMode configured = d.hand_off.reception.mode;
    // a +CMT nothing acknowledges cannot wait on the network: while the spool
    // is full the modem keeps new messages in its store instead, where they
    // wait until there is room
    if (configured == ReceiveMode::Direct && !acknowledging_cmt(d) && hand_off_full(d.hand_off)) return ReceiveMode::Store;
    return configured;
}

std::string reception_init_command(const Daemon& d, const char* command) {
    ReceptionSettings settings = d.hand_off.reception;
    settings.mode = indication_mode(d);
    // the wind family keeps its phase: only the standard family acknowledges
    if (!d.family.profile->acknowledges_direct_messages) settings.ack = ReceiveAck::None;
    return message_mode_init_command(d.pdu, init_command_for(command, settings));
}

void acknowledge_cmt_later(Daemon& d) { ++d.reception.acknowledgements_due; }

void serve_due_acknowledgements(Daemon& d) {
    ReceptionState& r = d.reception;
    // a +CMT in the answer to one acknowledgement is acknowledged by this same loop
    if (r.acknowledging || d.channel.text_entry_open) return;
    r.acknowledging = true;
    while (r.acknowledgements_due > 0 && d.channel.ttyfd >= 0) {
        --r.acknowledgements_due;
        Answer answer = run_exchange(d, d.family.profile->acknowledgement());
        if (answer.state != EndState::Done)
            GSMLINKD_DIAG(d, "AT+CNMA not answered OK:[%s]: the network may deliver the message again",
                          answer.shown().c_str());
    }
    r.acknowledging = false;
}

void forget_due_acknowledgements(Daemon& d, const char* why) {
    ReceptionState& r = d.reception;
    if (r.acknowledgements_due == 0) return;
    // an AT+CNMA on the new session would acknowledge nothing the module
    // waits for, or a message delivered since; the network delivers the
    // unacknowledged ones again (a duplicate at worst, never a loss)
    GSMLINKD_DIAG(d, "%d +CMT acknowledgements not sent: %s; the network delivers those messages again",
                  r.acknowledgements_due, why);
    r.acknowledgements_due = 0;
}

}  // namespace gsmlinkd
