// One AT exchange as a row of data: what is written, what ends its answer,
// how long it may take, how often it is tried and how it is logged. The
// channel runs a row (run_exchange in at_channel.h); the rows themselves are
// built by the modem family's profile (family_profile.h), so a reader asks
// for "the listing" or "AT+CFUN=0" and never writes its own loop.
//
// Pure data: nothing here reads the line or touches daemon state.
#pragma once

#include "at_frames.h"

#include <cstddef>
#include <string>

namespace gsmlinkd {

// What follows the bytes of a row on the line.
enum class Terminator {
    CrLf,   // "AT+CSQ\r\n": the bytes the wind family's modems have always had
    Cr,     // "AT+CSQ\r": V.250 ends a command line at S3 (CR)
    CtrlZ,  // a message text: the text, then 0x1A
};
// The bytes of a terminator.
const char* terminator_bytes(Terminator terminator);

// How the answer is read once the settle is over.
enum class Reads {
    Now,     // one read of what has come (no wait)
    Waited,  // waits for the line to stir, reads, until the end rule decides or the deadline passes
};

struct Exchange {
    const char* name = "";      // "command", "init-command", "listing" ... (logs and tests)
    std::string bytes;          // the command line or the text; empty: nothing is written, the line is listened to
    Terminator terminator = Terminator::CrLf;
    // What the SEND line shows (empty: the bytes); a message text is shown
    // as the sender wrote it, not in the modem's character set.
    std::string shown;
    bool log_send = true;       // false: no SEND line (the signal-strength query has never had one)
    bool log_empty = false;     // a RECV line also when nothing came
    // The PIN: replaced by "****" in every log line, and the framer keeps no copy.
    const char* secret = nullptr;

    AnswerEnd end = AnswerEnd::None;
    const char* pattern = nullptr;  // PatternThenOk: the line awaited; SignalReply: the command

    double settle = 0;              // the nap between the write and the first read
    // the answer pace: the settle ends as soon as the answer has come (its
    // end, or any final result), reading as it comes
    bool settle_ends_on_answer = false;
    Reads reads = Reads::Now;
    double read_nap = 1;            // Waited: once the line is readable, this long for the rest to arrive
    double between_reads = 0;       // Waited: the pause after a read that did not end the answer
    double deadline = 0;            // Waited: how long the whole answer may take
    // Now: a started answer that is still open is read as it comes for up to
    // this long (a slow modem's "3,99\r\n\r\nOK\r\n" after "\r\n+CSQ: 2")
    double rest_within = 0;
    size_t most_bytes = 0;          // an answer this long is not read further (0: no limit)
    bool reads_capped = false;      // and no read takes more than what is left of most_bytes
    // Waited: a signal ends a wait, which is repeated at most three times,
    // three seconds apart (the waited reads of the older readers)
    bool signal_ends_wait = false;
    bool trace_reads = false;       // a developer line after every read (the send exchange)
    bool only_if_readable = false;  // Now: nothing is read from a line that has nothing to read
    bool drain_after = false;       // Waited: then what has come meanwhile, without a wait

    int tries = 1;                  // the row is run again while its answer is not Done
    bool retry_after_error = true;  // false: an error result is the answer (a setting the module keeps)
    int write_tries = 1;            // a write that fails is tried again, write_pause apart
    double write_pause = 0;
    bool failed_write_ends = false; // a write that failed write_tries times ends the tries too
    bool read_after_failed_write = false;  // the answer is read (and logged) even so

    // Hand the unsolicited results to their handlers once the answer is in
    // (false: the caller does, once its own work with the answer is done).
    bool dispatch = true;
    // The modem may be waiting for a text from this row on (AT+CMGS), until
    // a row that closes the text entry (the text) has been written.
    bool opens_text_entry = false;
    bool closes_text_entry = false;
};

}  // namespace gsmlinkd
