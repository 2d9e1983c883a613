/*
 * Translates a serial settings record into termios fields in memory; nothing here touches a
 * device. The speed lookup supplies the code that is stored last, after the flag words are built.
 */
#include "line_settings.h"

#include <cstring>

namespace gsmlinkd {

speed_t speed_code(int bits_per_second) {
    static const struct {
        int speed;
        speed_t code;
    } speeds[] = {
        {50, B50},       {75, B75},       {110, B110},       {134, B134},       {150, B150},
        {200, B200},     {300, B300},     {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},   {4800, B4800},   {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& entry : speeds) {
        if (entry.speed == bits_per_second) return entry.code;
    }
    return B115200;
}

// Output and local flags are only masked, so the structure must already hold valid attributes. For
// example, 7 data bits, 2 stop bits, EVEN and NONE give CREAD | CLOCAL | CS7 | CSTOPB | PARENB.
void apply_line_settings(struct termios& attributes, const serial_settings& settings) {
    speed_t speed = speed_code(settings.speed);
    tcflag_t size = CS8;
    if (settings.data_bits == 5) size = CS5;
    else if (settings.data_bits == 6) size = CS6;
    else if (settings.data_bits == 7) size = CS7;
    tcflag_t control = CREAD | CLOCAL | size;
    if (settings.stop_bits == 2) control |= CSTOPB;
    // Only the exact text NONE turns RTS/CTS off; an empty or lower-case value turns it on.
    if (std::strcmp(settings.flow_control, "NONE") != 0) control |= CRTSCTS;
    if (std::strcmp(settings.parity, "ODD") == 0) control |= PARENB | PARODD;
    else if (std::strcmp(settings.parity, "EVEN") == 0) control |= PARENB;
    attributes.c_cflag = control;
    attributes.c_iflag = 0;
    attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    attributes.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN);
    attributes.c_cc[VMIN] = 0;
    attributes.c_cc[VTIME] = 0;
    // On Linux the speed bits live in c_cflag, so setting them before the assignment above would
    // lose them.
    cfsetispeed(&attributes, speed);
    cfsetospeed(&attributes, speed);
}

}  // namespace gsmlinkd
