/*
 * Copies two integers to and from eight raw bytes with memcpy, so the buffer needs no alignment
 * but both ends must share a byte order.
 */
#include "inbox_message_header.h"

#include <cstring>

namespace inbox_message_header {

std::string encode(int32_t type, int32_t value) {
    char bytes[kSize];
    std::memcpy(bytes, &type, 4);
    std::memcpy(bytes + 4, &value, 4);
    return std::string(bytes, sizeof bytes);
}

bool decode(const char* data, size_t length, int32_t* type, int32_t* value) {
    // A short header leaves both outputs untouched.
    if (length < kSize) return false;
    std::memcpy(type, data, 4);
    std::memcpy(value, data + 4, 4);
    return true;
}

}  // namespace inbox_message_header
