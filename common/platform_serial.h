// The appliance's serial driver: its device-specific reset requests.
#pragma once

#include <cstdint>

namespace platform {

// The driver resets a single modem's line on this request (third argument 0).
constexpr unsigned long kResetSingleModemLine = 0x545F;
// ... and a line of a four- or eight-modem board on this one (third argument:
// the address of a 32-bit line number).
constexpr unsigned long kResetBoardLine = 0x5462;

// Issues one reset request on the modem's descriptor; line_number is null for
// the single-modem request. The driver's result: negative when the reset
// failed (on a pseudo-terminal it always fails).
int serial_reset_request(int fd, unsigned long request, const int32_t* line_number);

}  // namespace platform
