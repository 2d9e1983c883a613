// Pure parsers of what the modem says: how a send answer is classified,
// signal levels, init string lines (where an answer ends is the framer's:
// at_frames.h).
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

// The answer to a signal-strength command: true when it holds the command's
// text from its first '+' on (for "AT+CSQ": "+CSQ"); the level is then read
// from the reply line itself, the one that begins with that text and a colon
// ("+CSQ: 17,99" gives 17; an echo "AT+CSQ" or an indication "+WIND: 7"
// before it does not count), or -1 when there is no reply line or no
// integer in it. A reply line whose line end has not arrived yet is not
// used: the result is then false. A command without '+' never matches.
bool signal_level_for_command(const char* bytes, size_t length, const char* command, int* level);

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
