// Modem families: which commands a modem takes and how it says it is ready.
//
// `wind` is the family the daemon was written for: its own init commands
// (AT+WUSS=1, AT+WIND=9) and its "+WIND:" indications. `standard` is any
// module that speaks only 3GPP TS 27.005/27.007 (the LTE and GSM modules of
// today's gateways, USB sticks in AT mode): readiness and the SIM state come
// from AT+CPIN? and the modules' ready lines.
//
// This file holds the pure part: the settings of the init strings file, the
// family's rows (init list, indications) and the parsers of its answers.
// None of them reads the line or touches daemon state.
#pragma once

#include "charset.h"

#include <cstddef>
#include <string>

namespace gsmlinkd {

enum class FamilyKind { Wind, Standard };

// What the key modem_family asks for: absent `wind` (every byte as before),
// `auto` asks the modem (AT+CGMI), any other value is taken as `standard`.
enum class FamilyChoice { Wind, Standard, Auto };

const char* family_name(FamilyKind family);   // "wind", "standard"

// The keys of the init strings file that are settings, not init strings
// (none of them has "initstring" in its name, so none is sent to the modem).
struct FamilySettings {
    FamilyChoice choice = FamilyChoice::Wind;
    bool choice_unknown = false;   // a value that is none of wind, standard, auto
    char choice_text[32] = {};     // the value as written (for the log)
    // sim_pin: 4 to 8 digits, or empty; a value that is not that is kept out
    // of every command and every log line
    char sim_pin[9] = {};
    bool sim_pin_malformed = false;
    // modem_reset: `radio` (AT+CFUN=0 then AT+CFUN=1, the default) or
    // `restart` (AT+CFUN=1,1: the module restarts)
    bool reset_restarts = false;
    // registration_query=1: the wind family asks AT+CREG? with each
    // signal-strength query too, as the standard family always does (off by
    // default: the wind family's bytes on the line stay as they always were)
    bool asks_registration = false;
};
// The settings in the bytes of an init strings file.
FamilySettings parse_family_settings(const char* text, size_t length);

// The family the answer to AT+CGMI names: the modules of the wind family
// say "WAVECOM" (any case), everything else is standard.
FamilyKind family_of_manufacturer(const char* bytes, size_t length);
// The manufacturer's line of an AT+CGMI answer ("Quectel"), without echo,
// "+CGMI: " prefix or final result; empty when there is none.
std::string manufacturer_of(const char* bytes, size_t length);

// ---------------------------------------------------------------- SIM state

// What AT+CPIN? and the +CPIN: lines say about the SIM.
enum class SimState {
    Unknown,       // no answer that says (yet)
    Ready,         // "+CPIN: READY"
    NotInserted,   // "+CPIN: NOT INSERTED", "+CME ERROR: 10"
    PinRequired,   // "+CPIN: SIM PIN", "+CME ERROR: 11"
    PukRequired,   // "+CPIN: SIM PUK", "+CME ERROR: 12"
    OtherLock,     // "+CPIN: PH-SIM PIN", "+CPIN: SIM PIN2" ...: a code the daemon does not enter
    Failure,       // "+CME ERROR: 13" SIM failure, "+CME ERROR: 15" SIM wrong
    Busy,          // "+CPIN: NOT READY", "+CME ERROR: 14": the module is still reading the SIM
};
const char* sim_state_name(SimState state);   // "READY", "NOT INSERTED", "SIM PIN" ...

// The SIM state in an answer to AT+CPIN? (its "+CPIN: " line, or its error).
SimState parse_cpin_answer(const char* bytes, size_t length);
// "+CMS ERROR: 515" (TS 27.005: init or command processing in progress): the
// module's message service is still starting (before "SMS DONE" / "SMS Ready").
bool says_message_service_busy(const char* bytes, size_t length);

// How the modem took the PIN of AT+CPIN="<pin>".
enum class PinAnswer { Pending, Accepted, Refused };
PinAnswer parse_pin_entry_answer(const char* bytes, size_t length);

// ---------------------------------------------------------------- registration

// The <stat> of the answer to AT+CREG? ("+CREG: 0,1" or
// "+CREG: 2,5,\"1A2B\",\"00C3D4E5\",7"): 0 to 5, -1 when there is none.
int parse_creg_answer(const char* bytes, size_t length);
// "registered, home" ... for gwctl status.
const char* registration_text(int stat);

// ---------------------------------------------------------------- stored messages

// One "+CMTI: <mem>,<index>" indication: the store it names ("SM", "ME",
// "MT": two capital letters, with or without quotes) and the index (0 and
// up: many modules count from 0).
struct StoredIndication {
    char store[3] = {};
    int index = -1;
};
// The next indication from offset on; the offset just past it, 0 when
// there is none. Malformed ones (no store, no comma, no digits) are skipped.
size_t next_cmti(const char* bytes, size_t length, size_t from, StoredIndication* out);

// ---------------------------------------------------------------- indications

// What a whole line of the standard family's modem output says.
enum class StandardEvent {
    None,
    SimReady,       // "+CPIN: READY"
    SimAbsent,      // "+CPIN: NOT INSERTED"
    SimPin,         // "+CPIN: SIM PIN"
    SimPuk,         // "+CPIN: SIM PUK"
    SimNotReady,    // "+CPIN: NOT READY" (SIM taken out, or still being read)
    ModuleReady,    // "SMS Ready", "+QIND: SMS DONE", "PB DONE", "RDY", "+CFUN: 1"
};
// The line without its line end, by the rows of the channel's table of the
// standard family (at_frames.cpp), which count only as whole lines.
StandardEvent standard_event_of_line(const char* line, size_t length);

// The events of one piece of output, in the order the modem said them.
struct StandardEvents {
    static constexpr int kMost = 16;
    StandardEvent events[kMost] = {};
    int count = 0;
};

// ---------------------------------------------------------------- init lists

struct InitCommand {
    const char* command;
    bool optional;          // an error answer does not stop the list: the module keeps its own
    bool sim_ready_before;  // the SIM must be ready before this command
};
// The list of a family, and its length (count may be null).
const InitCommand* init_list_of(FamilyKind family, size_t* count);
size_t init_list_size(FamilyKind family);

// ---------------------------------------------------------------- character set

// The text character set a standard module is put in, from its answer to
// AT+CSCS=? ("+CSCS: (\"GSM\",\"IRA\",\"UCS2\")"): "PCCP437" when it has it
// (everything as with the wind family), else "8859-1", else "GSM", which
// 27.007 makes every module's default (also without an answer, or with an
// answer that lists none of the three).
TextCharset choose_text_charset(const char* bytes, size_t length);
// The command that selects it: AT+CSCS="PCCP437", AT+CSCS="8859-1", AT+CSCS="GSM".
const char* text_charset_command(TextCharset charset);

// ---------------------------------------------------------------- the PIN

// The command that enters the PIN: AT+CPIN="<pin>".
std::string pin_entry_command(const char* pin);
// The same for every log line: AT+CPIN="****".
constexpr const char kMaskedPinCommand[] = "AT+CPIN=\"****\"";
// The text with every occurrence of the PIN replaced by "****" (an echo of
// the command, say), so that no log line carries it.
std::string mask_pin(const char* bytes, size_t length, const char* pin);

}  // namespace gsmlinkd
