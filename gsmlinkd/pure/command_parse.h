// What a datagram on the command port asks for, as pure functions: a
// command ("cmd" anywhere), a direct message ("message "), or a job name.
#pragma once

#include <cstdint>
#include <string>

namespace gsmlinkd {

enum class DatagramKind { Command, DirectMessage, JobName };
// Substring tests in this order: "cmd", then "message ", else a job name.
DatagramKind classify_datagram(const char* datagram);

// The command table, first keyword found wins (cancel_job is looked for
// first, then the others in the order below). Words are runs of characters
// between spaces; the rest is everything after the space that ends the
// second word, unchanged.
enum class CommandKind {
    NotACommand,         // no keyword: the datagram is a job name
    Ignored,             // a keyword, but a word or the rest is missing
    SignalStrengthCmd,   // "signal_strength_cmd": text = the rest, one query command (contract.h)
    Refused,             // "signal_strength_cmd" with a rest that is not one query command
    ResetModem,          // "reset_modem"
    SetInternational,    // "set_international_num_dial": number = the rest as decimal
    SetSmsTimer,         // "set-sms-timer": number = the third word as decimal
    SetSmsStatus,        // "set-sms-status": number = 0 for "disable", otherwise 1
    CancelJob,           // "cancel_job": text = the rest, the job's name as it was queued
};
struct PortCommand {
    CommandKind kind = CommandKind::NotACommand;
    const char* keyword = nullptr;   // the keyword found, null for none
    std::string text;
    long number = 0;
};
PortCommand parse_command(const char* datagram);

// "message <id>^|^<number>^|^<encoding>^|^<length>^|^<text>", the fields
// starting right after the first eight characters; the text is everything
// after the fourth separator and may hold "^|^" itself.
struct DirectMessage {
    bool valid = false;        // four separators, a number of at most 50 characters, a length of 0 or more
    uint32_t id = 0;
    std::string number;
    int32_t enctype = 0;
    long length = 0;           // the length field as it came
    std::string text;          // at most length characters of the text
};
DirectMessage parse_direct_message(const char* datagram);

// A job name must fit an entry's 51 characters.
constexpr size_t kJobNameMax = 51;

}  // namespace gsmlinkd
