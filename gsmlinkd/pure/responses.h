// Pure parsers of what the modem says: where an answer ends, how a send
// answer is classified, SIM indications, signal levels, init string lines.
// None of them reads the line or touches daemon state.
//
// Modem output is bytes of a known length: modems put NUL bytes on the line
// when they restart, so every search goes over the whole length.
#pragma once

#include <cstddef>

namespace gsmlinkd {

// The classification of a send answer: 1 accepted ("OK" anywhere, or
// "+CMGS:"), 4 network congestion (+CMS ERROR: 42, 512, 513), 2 error, 0 unknown.
int classify_send_answer(const char* bytes, size_t length);

// Where a gathered answer stands.
enum class AnswerState { Incomplete, Complete, Failed };

// The success test of an answer: without a pattern, "\r\nOK\r\n" anywhere;
// with one, the pattern and a "\r\nOK\r\n" at or after its first occurrence.
// A modem that ends its lines with LF only says "\nOK\n": that counts too
// when it is the last thing gathered (so a line "OK" inside a message text
// does not end a wait whose final result is still on its way).
bool answer_complete(const char* bytes, size_t length, const char* pattern);

// The success test first; then an error result ("\r\nERROR\r\n", or
// "\nERROR\n" at the end, "+CMS ERROR:", "+CME ERROR:") or a full buffer
// (gathered >= size - 2) make the wait fail; anything else asks for more
// output. The gathered bytes are the text.
AnswerState answer_state(const char* bytes, size_t gathered, int size, const char* pattern);

// The test of the one-shot exchanges (init list after a reset, single
// commands): "OK" anywhere in the bytes.
bool answer_holds_ok(const char* bytes, size_t length);

// The +WIND indications that change the SIM state, as substring tests:
// "+WIND: 0" no SIM, "+WIND: 1" SIM inactive (also "+WIND: 10"), "+WIND: 4" ready.
struct WindEvents {
    bool no_sim = false;
    bool sim_inactive = false;
    bool ready = false;
};
WindEvents scan_wind(const char* bytes, size_t length);

// The same indications in modem output read piece by piece, in the order
// the modem said them. Each kind counts once in a piece, at its last
// occurrence, so "+WIND: 4" then "+WIND: 1" ends disabled and "+WIND: 1"
// then "+WIND: 4" enabled. A read may end inside an indication ("+WI",
// then "ND: 1\r\n"): the cut start is kept in the scanner and the
// indication counts with the piece that completes it, before that piece's own.
enum class SimIndication { NoSim, Inactive, Ready };
struct WindScanner {
    static constexpr size_t kTailSize = 7;  // "+WIND: " without its digit
    char tail[kTailSize] = {};
    size_t tail_length = 0;
};
struct SimIndications {
    SimIndication kinds[3] = {};
    int count = 0;
};
SimIndications scan_wind_piece(WindScanner& scanner, const char* bytes, size_t length);

// True when "IND: 4" (the tail of "+WIND: 4") occurs anywhere in the bytes,
// also after a NUL byte.
bool contains_ready_indication(const char* bytes, size_t length);

// The answer to a signal-strength command: true when it holds the command's
// text from its first '+' on (for "AT+CSQ": "+CSQ"); the level is then read
// from the reply line itself, the one that begins with that text and a colon
// ("+CSQ: 17,99" gives 17; an echo "AT+CSQ" or an indication "+WIND: 7"
// before it does not count), or -1 when there is no reply line or no
// integer in it. A reply line whose line end has not arrived yet is not
// used: the result is then false. A command without '+' never matches.
bool signal_level_for_command(const char* bytes, size_t length, const char* command, int* level);

// True when a signal-strength answer can be read: its reply line has come
// with its line end, or a final result code ("OK", an error) has come.
bool signal_answer_settled(const char* bytes, size_t length, const char* command);

// Any modem output: true when it holds a whole "CSQ:" line whose level, after
// the colon, is an integer, which goes to *level.
bool signal_level_in_output(const char* bytes, size_t length, int* level);

// One line of the init strings file (read up to 126 characters, its newline
// included). A line is an init string when it holds "initstring" and '=';
// the init string is what follows the first '=', and one that is shorter
// than 2 characters with its newline is skipped.
struct InitString {
    bool valid = false;
    char command[128] = {};   // cut at its first carriage return and newline
    int enctype = -1;         // the character set it selects (0, 1, 2), or -1
};
InitString parse_initstring_line(const char* line);

}  // namespace gsmlinkd
