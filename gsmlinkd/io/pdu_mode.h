// message_mode=pdu: the modem in PDU mode (AT+CMGF=0). Received PDUs become
// records, the parts of concatenated messages wait in the concat store until
// they are whole (or concat_timeout has passed) and go on as one record;
// sent texts go out as the SMS-SUBMITs of their parts.
#pragma once

#include "at_frames.h"
#include "concat_store.h"
#include "pdu_messages.h"

#include <cstdint>
#include <memory>
#include <string>

namespace gsmlinkd {

struct Daemon;
struct ModemIdentity;

struct PduState {
    MessageMode mode = MessageMode::Text;
    int max_parts = pdu::kDefaultMaxParts;                  // max_parts
    int64_t concat_timeout = concat_join::kDefaultTimeout;  // concat_timeout, seconds
    // the validity of the AT+CSMP in the init strings (relative, one day, without one)
    int validity_format = 2;
    std::string validity = std::string(1, static_cast<char>(167));
    int next_reference = 0;  // the 8-bit reference of the next concatenated message
    int64_t next_check = 0;  // when the next waiting message times out (logical seconds); -1 none
    std::unique_ptr<ConcatStore> store;  // the parts waiting; null in text mode
};

// Start-up: message_mode, max_parts and concat_timeout of the init strings;
// in PDU mode the concat store is opened and what it holds handed on when due.
void read_message_mode(const ModemIdentity& modem, PduState& pdu);
bool in_pdu_mode(const PduState& pdu);

// The init list in the message mode: AT+CMGF=0 for AT+CMGF=1.
std::string message_mode_init_command(const PduState& pdu, const std::string& command);

// A +CMT in PDU mode: handed on, or its part stored (and acknowledged under
// receive_ack=cnma once it is safe).
void take_pdu_cmt(Daemon& d, const Frame& frame);
// A +CMGR answer in PDU mode, as CMGR_parse_message returns: 0 handed on or
// stored (the caller deletes it), -1 kept on the modem.
int take_pdu_cmgr(Daemon& d, const Frame& reply);
// Hands on the joined messages that are whole or timed out.
void serve_concat_store(Daemon& d);
// The main loop's step: the same once the next waiting message is due.
void serve_concat_timeouts(Daemon& d);

// The send exchanges of one message to one number in PDU mode: 1 every part
// accepted, 0 failed, -1 the modem went away (sendsms).
int send_pdu_message(Daemon& d, const char* number, const char* text);

}  // namespace gsmlinkd
