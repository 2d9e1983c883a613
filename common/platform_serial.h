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

// ---------------------------------------------------------------- sandbox devices
// Under a sandbox root a modem line is a link to a pseudo-terminal that a
// simulated modem holds. A simulator that dies hard leaves its link behind,
// and the terminal number it pointed at may be handed to somebody's shell:
// a daemon must never open that. So the simulator marks each link with its
// process (pid and start time) and the terminal, and a pseudo-terminal is
// opened only while that very process holds the terminal's master side.
// A link to a character device that is not a pseudo-terminal (a real modem
// on the laptop: /dev/ttyUSB2, /dev/ttyACM0) needs no mark: it is opened as
// it is. Without GSMGW_ROOT (the appliance) devices are opened as they are.

#include <string>

namespace platform {

// The mark of a device link: "<host path of the link>.owner".
std::string device_mark_path(const std::string& logical_device);

// Writes the mark of this process for a link to the terminal slave (for
// example "/dev/pts/4"). 0 or -1.
int mark_sandbox_device(const std::string& logical_device, const std::string& slave);
// Removes the mark (its link is the simulator's to remove).
void unmark_sandbox_device(const std::string& logical_device);

// True when the device may be opened: no sandbox root, a character device
// that is not a pseudo-terminal, or a mark whose process is alive and holds
// the master of the terminal the link names. *reason says why not.
bool sandbox_device_live(const std::string& logical_device, std::string* reason = nullptr);

// open(2) of a modem line through the check above; after the open it checks
// once more that the descriptor is that terminal and its simulator still
// holds it (or, for a real device, that what was opened is still a character
// device and no pseudo-terminal), so a link changed in between cannot leave
// us a stranger's terminal. -1 with errno EACCES when the check fails.
int open_serial_device(const std::string& logical_device, int flags);

// Removes the links under <root>/dev whose simulator is gone (and their
// marks); returns how many. Does nothing without a sandbox root.
int remove_stale_device_links();

// True for the character devices of pseudo-terminals: their slaves
// (/dev/pts/N), their masters (/dev/ptmx, old-style /dev/pty*), and
// /dev/tty, which leads to the caller's own terminal. Taken from the device
// numbers, so a link or a renamed node cannot hide one.
bool is_pseudo_terminal_device(unsigned long long rdev);

}  // namespace platform
