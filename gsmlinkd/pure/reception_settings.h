// The settings of reception that an operator chooses, pure: how received
// messages are acknowledged and where the modem puts them (the modem's init
// strings file), and how much gsmlinkd holds for smsserver
// (/var/config/gsmlinkd.conf). Their defaults keep the bytes the modem and
// the peers have always seen.
#pragma once

#include "modem_family.h"

#include <cstddef>
#include <string>

namespace gsmlinkd {

// receive_ack: `none` (AT+CSMS=0, +CMT is never acknowledged: the default)
// or `cnma` (AT+CSMS=1: each +CMT is acknowledged with AT+CNMA once its
// record is handed on or spooled; the network delivers it again otherwise).
// Only the standard family: the wind family keeps its phase.
enum class ReceiveAck { None, Cnma };
// receive_mode: `direct` (AT+CNMI=2,2,0,0,0: messages straight to the line
// as +CMT, the default) or `store` (AT+CNMI=2,1,0,0,0: the modem stores each
// message and says +CMTI; gsmlinkd reads, spools or hands on, then deletes).
enum class ReceiveMode { Direct, Store };

struct ReceptionSettings {
    ReceiveAck ack = ReceiveAck::None;
    ReceiveMode mode = ReceiveMode::Direct;
    std::string ack_unknown;   // a value that is neither none nor cnma (the default is kept)
    std::string mode_unknown;  // a value that is neither direct nor store
};
// The settings in the bytes of an init strings file.
ReceptionSettings parse_reception_settings(const char* text, size_t length);

// The init list command a setting changes, as the modem gets it: "AT+CSMS=0"
// becomes "AT+CSMS=1" under cnma, "AT+CNMI=2,2,0,0,0" becomes
// "AT+CNMI=2,1,0,0,0" under store; any other command stays as it is.
std::string init_command_for(const std::string& command, const ReceptionSettings& settings);

// The new-message indication command of a mode (also sent after each sweep).
const char* new_message_indication_command(ReceiveMode mode);

// A count setting ("spool_max_records=5000"): digits only, 1 to `most`.
// False (the default kept) for anything else.
bool parse_count_setting(const std::string& value, long most, long* count);

}  // namespace gsmlinkd
