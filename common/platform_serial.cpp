#include "platform_serial.h"

#include <sys/ioctl.h>

namespace platform {

int serial_reset_request(int fd, unsigned long request, const int32_t* line_number) {
    if (fd < 0) return -1;
    if (line_number == nullptr) return ::ioctl(fd, request, 0);
    return ::ioctl(fd, request, line_number);
}

}  // namespace platform
