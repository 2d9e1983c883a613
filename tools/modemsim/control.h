// The control protocol of the simulated modem: one command per line, one
// reply per command ("OK ..." or "ERR ..."). The same lines come from the
// control socket, a script file, the command line and Simulator::command.
#pragma once

#include "modem.h"

#include <string>
#include <vector>

namespace modemsim {

// The protocol as --help and docs/simulator.md show it.
extern const char kControlHelp[];

// Splits a line into words at blanks. Double quotes group blanks into a word
// and backslash escapes (\r \n \t \e \z \0 \\ \" \xHH) work inside and
// outside them: `text="two\r\nlines"` is the word text=two<CR><LF>lines.
bool split_words(const std::string& line, std::vector<std::string>& words, std::string& error);

// Runs one command on the modem at logical time now; the reply line.
std::string run_control_command(Modem& modem, const std::vector<std::string>& words, double now);

// A value as the replies show it: in double quotes, escaped.
std::string quoted(const std::string& bytes);

}  // namespace modemsim
