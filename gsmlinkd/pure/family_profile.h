// A modem family as one const profile: what its modems say on their own, its
// init list, its reset, how the daemon learns that the modem is ready, its
// pace, its stores and the rows of every exchange it runs. The daemon holds a
// pointer to one profile; the I/O code asks the profile and never which
// family it is. Adding a family is a new profile and its tests.
//
// Pure data and functions that build rows: nothing here reads the line.
#pragma once

#include "at_frames.h"
#include "exchange.h"
#include "modem_family.h"
#include "send_pace.h"

#include <cstddef>
#include <string>

namespace gsmlinkd {

// How the daemon learns that a modem is up after a reset.
enum class Readiness {
    ReadyIndication,  // the modem says "+WIND: 4"; the init list waits for it before its second command
    SimPolled,        // AT+CPIN? is asked until the SIM is ready; the message commands wait for it
};

// How long one exchange may take before the daemon gives up on it, in
// logical seconds. The wind family keeps the waits it has always had; the
// standard family's come from the makers' manuals.
struct Deadlines {
    double command;      // a one-shot command (AT+CNMI, AT+CSCS ...): the whole answer
    double radio;        // AT+CFUN (manuals: up to 15 s)
    double sim_query;    // AT+CPIN? (5 s)
    double question;     // AT+CREG?, AT+CSCS=?, AT+CPMS, AT+CGMI, the PIN entry
    double init_again;   // a command of the init list sent to a modem that is up
    double send;         // AT+CMGS, to the prompt and to the result (120 s)
    double listing;      // AT+CMGL (60 s)
    double read;         // AT+CMGR
    double deletion;     // AT+CMGD
};

struct FamilyProfile {
    const char* name;            // "wind", "standard"
    FamilyKind kind;
    const UnsolicitedTable* unsolicited;
    const InitCommand* init_list;
    size_t init_count;
    Readiness readiness;
    // The reset: the wind family sends the command it was asked with; the
    // standard family switches the radio off and on (AT+CFUN=0, AT+CFUN=1)
    // or, with modem_reset=restart, restarts the module (AT+CFUN=1,1).
    bool radio_reset;
    SendPace default_pace;
    int lowest_index;            // 1, or 0 for modules that count from 0
    const char* const* sweep_stores;  // listed in this order by the sweep
    size_t sweep_store_count;
    // A "+CMTI:" names the store to read the message in (AT+CPMS selects it).
    bool reads_in_indicated_store;
    // The first sweep of each store in a run also lists the messages marked
    // read (AT+CMGL="REC READ"): a listing marks what it names read, so a
    // daemon that ended while the module gave it one left them read and unread by us.
    bool lists_read_messages_at_start;
    // The end of the init list chooses the set texts travel in (AT+CSCS=?).
    bool chooses_text_charset;
    // Direct messages may be acknowledged (receive_ack=cnma: AT+CSMS=1, AT+CNMA).
    bool acknowledges_direct_messages;
    Terminator terminator;
    // The waits end on the module's answers: no fixed settle, reads as the
    // answer comes, each exchange tried once within its deadline.
    bool paced_by_answers;
    // AT+CMGS="+4915112345671",145 (quoted, with its type of address)
    // rather than AT+CMGS=+4915112345671.
    bool quoted_destination;
    // The pause after the reset commands before the init list (the wind
    // family's modem restarts meanwhile); 0 where the answers say it is done.
    double settle_after_reset;
    // How often AT+CPIN? is asked while the SIM is being read (SimPolled).
    double sim_poll_interval;
    // A module may still be booting when the reset begins, and hears nothing
    // until it has said "RDY": "AT" is sent, once a second, until the module
    // answers, for up to this long, and only then the reset (0: no probe; the
    // wind family's reset goes out at once).
    double first_answer_within;
    Deadlines deadlines;

    // ---- the rows of the family's exchanges

    // A one-shot command (AT+CNMI, AT+CSCS, a reset command): the wind
    // family's three tries one second apart, or once within its deadline.
    Exchange command(const std::string& line, SendPace pace) const;
    // AT+CFUN=...: the wind family's one-shot command; the standard family's
    // radio deadline, sent once.
    Exchange radio(const std::string& line, SendPace pace) const;
    // "AT", repeated a second apart until the module answers (first_answer_within).
    Exchange probe() const;
    // A command of the init list after a reset (the list's policy of three
    // failures in all is the caller's).
    Exchange init_command(const std::string& line) const;
    // A command of the init list sent to a modem that is up.
    Exchange init_command_again(const InitCommand& command) const;
    // A line of the init strings file; its answer is not checked.
    Exchange init_string(const std::string& line) const;
    // The signal-strength query (the command of the settings).
    Exchange signal_query(const char* line, SendPace pace) const;
    // AT+CMGS=<destination>, up to the prompt; the text and Ctrl-Z, up to the result.
    Exchange send_command(const std::string& destination, SendPace pace) const;
    Exchange send_text(const std::string& bytes, const std::string& shown, SendPace pace) const;
    // PDU mode: AT+CMGS=<length> (the TPDU's octets), up to the prompt, with
    // the waits of send_command; the PDU's digits then go as send_text.
    Exchange send_pdu_command(int length, SendPace pace) const;
    // PDU mode: AT+CMGL=0, the unread messages (what "REC UNREAD" is in text mode).
    Exchange pdu_listing(SendPace pace) const;
    // AT+CMGL="REC UNREAD"; AT+CMGR=<index>; AT+CMGD=<index>.
    Exchange listing(SendPace pace) const;
    // The received messages marked read: AT+CMGL="REC READ" (PDU mode: AT+CMGL=1).
    Exchange read_listing(SendPace pace, bool pdu) const;
    Exchange stored_read(int index, SendPace pace) const;
    Exchange stored_delete(int index) const;
    // A question whose answer the daemon parses (AT+CPIN?, AT+CREG?, AT+CSCS=? ...).
    Exchange question(const std::string& line, double deadline) const;
    // AT+CPIN="<pin>", masked in every log line.
    Exchange pin_entry(const char* pin) const;
    // No command: what the modem says by itself (a ready indication).
    Exchange listen() const;
    // No command: output that has come (the main loop's read): the fixed
    // pace gives it a second for the rest of it to come.
    Exchange pending_output(SendPace pace) const;
    // No command: what came before the next command, set aside; after an
    // answer that did not end, its late rest is awaited first (late_wait seconds).
    Exchange earlier_output(double late_wait) const;
    // AT+CNMA, the acknowledgement of a direct message.
    Exchange acknowledgement() const;
};

extern const FamilyProfile kWindProfile;
extern const FamilyProfile kStandardProfile;
const FamilyProfile& profile_of(FamilyKind kind);

// The command line that sends a message to a destination: the wind family's
// AT+CMGS=+4917..., or AT+CMGS="+4917...",145 (129 for a number without '+').
std::string send_command_line(const std::string& destination, bool quoted);

}  // namespace gsmlinkd
