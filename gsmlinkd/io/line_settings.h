// The line mode of the modem's serial line, worked out from the serial
// settings record: raw input and output, reads that return at once.
#pragma once

#include <termios.h>

#include "gsmlinkd.h"

namespace gsmlinkd {

// The termios speed code of a speed in bits per second; 115200 for 0 and
// for any speed outside the supported list.
speed_t speed_code(int bits_per_second);

// Control flags exactly CREAD | CLOCAL | size | stop bits | flow | parity,
// input flags cleared, OPOST and ONLCR off, no line editing, echo or
// signals, VMIN 0 and VTIME 0, input and output speed alike.
void apply_line_settings(struct termios& attributes, const serial_settings& settings);

}  // namespace gsmlinkd
