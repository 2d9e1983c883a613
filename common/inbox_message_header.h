// The 8-byte header in front of each datagram on msgvault's message socket
// (contract::kInboxMessageSocket): two 32-bit integers in host order, a type
// and a value. smsserver sends type 1 with the length of the record that
// follows as the next datagram; gwctl push sends type 4 with 1 or 0 to switch
// push mode on or off; msgvault reads them.
//
// A record header may ask for an acknowledgement: the forwarder sends 16
// bytes, the type-1 header followed by two more 32-bit integers in host
// order, its series (a number it picks at each start, never 0) and the
// record's number in that series (1, 2, ... in the order it first sent
// them). A sender that also has a socket bound to a path gets, once the
// record is committed (or held in msgvault's synced spool), the datagram
// "stored <run> <series> <number>": msgvault's run (a number it picks at
// each start), and the last record of that series it has safe; every
// record the sender sent before it in this run is safe too. An 8-byte
// header (the platform's smsserver) asks for nothing and gets nothing.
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

constexpr size_t kNumberedSize = 16;

// A record's place in its sender's numbering.
struct RecordNumber {
    uint32_t series = 0;  // 0: the header asked for no acknowledgement
    uint32_t number = 0;
};

// The 16-byte header of a record whose sender wants to hear when it is stored.
std::string encode_numbered(int32_t record_length, RecordNumber number);
// The number of a numbered header; series 0 when the header is shorter than
// 16 bytes or names series 0 (nothing to acknowledge).
RecordNumber decode_number(const char* data, size_t length);

// "stored <run> <series> <number>", decimal, single spaces, no end of line.
std::string format_stored(uint32_t run, RecordNumber number);
// False unless the datagram is exactly that, each number in 32 bits and the series not 0.
bool parse_stored(const char* data, size_t length, uint32_t* run, RecordNumber* number);

}  // namespace inbox_message_header
