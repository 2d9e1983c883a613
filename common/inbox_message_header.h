// The 8-byte header in front of each datagram on msgvault's message socket
// (contract::kInboxMessageSocket): two 32-bit integers in host order, a type
// and a value. smsserver sends type 1 with the length of the record that
// follows as the next datagram; gwctl push sends type 4 with 1 or 0 to switch
// push mode on or off; msgvault reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace inbox_message_header {

constexpr int32_t kRecordType = 1;
constexpr int32_t kPushModeType = 4;
constexpr size_t kSize = 8;

std::string encode(int32_t type, int32_t value);
// False when fewer than 8 bytes came; bytes after the eighth are not read.
bool decode(const char* data, size_t length, int32_t* type, int32_t* value);

}  // namespace inbox_message_header
