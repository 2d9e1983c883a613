// Pure parsers of what the modem says: where an answer ends, how a send
// answer is classified, SIM indications, signal levels, init string lines.
// None of them reads the line or touches daemon state.
#pragma once

#include <cstddef>

namespace gsmlinkd {

// The classification of a send answer: 1 accepted ("OK" anywhere, or
// "+CMGS:"), 4 network congestion (+CMS ERROR: 42, 512, 513), 2 error, 0 unknown.
int classify_send_answer(const char* answer);

// Where a gathered answer stands.
enum class AnswerState { Incomplete, Complete, Failed };

// The success test of an answer: without a pattern, "\r\nOK\r\n" anywhere;
// with one, the pattern and a "\r\nOK\r\n" at or after its first occurrence.
bool answer_complete(const char* text, const char* pattern);

// The success test first; then an error result ("\r\nERROR\r\n",
// "+CMS ERROR:", "+CME ERROR:") or a full buffer (gathered >= size - 2)
// make the wait fail; anything else asks for more output.
AnswerState answer_state(const char* text, size_t gathered, int size, const char* pattern);

// The +WIND indications that change the SIM state, as substring tests:
// "+WIND: 0" no SIM, "+WIND: 1" SIM inactive (also "+WIND: 10"), "+WIND: 4" ready.
struct WindEvents {
    bool no_sim = false;
    bool sim_inactive = false;
    bool ready = false;
};
WindEvents scan_wind(const char* output);

// True when "IND: 4" (the tail of "+WIND: 4") occurs anywhere in the bytes,
// also after a NUL byte.
bool contains_ready_indication(const char* bytes, size_t length);

// The answer to a signal-strength command: true when it holds the command's
// text from its first '+' on (for "AT+CSQ": "+CSQ"); the level is then the
// integer two characters after the reply's ':' ("+CSQ: 17,99" gives 17), or
// -1 when there is none.
// A command without '+' never matches.
bool signal_level_for_command(const char* answer, const char* command, int* level);

// Any modem output: true when it holds "CSQ:" followed, two characters after
// the colon, by an integer, which goes to *level.
bool signal_level_in_output(const char* output, int* level);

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
