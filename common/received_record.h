// The received-message record: the datagram that describes one received
// message. gsmlinkd writes it (gwctl inject too) to smsserver, which passes
// it on unchanged to msgvault, which stores it. Both ends use this codec.
//
//   "SMSG"          four characters
//   index byte      the modem index 1 to 7 as one byte (not a digit); absent
//                   for index 0, as the record is built as a C text
//   "^|^"
//   sender "^|^" date "^|^" time "^|^" text "^|^" coding "^|^"
//
// Modem 2 (index 1), a default-alphabet text:
//   "SMSG\x01^|^+4917012345^|^26/12/20^|^10:11:12^|^hello^|^0^|^"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace received_record {

constexpr const char* kTag = "SMSG";
// A modem daemon builds the record in this many bytes and sends it without
// its terminating NUL, so a record on the wire has at most kMaxLength bytes.
constexpr size_t kBufferSize = 650;
constexpr size_t kMaxLength = kBufferSize - 1;
// A modem daemon in PDU mode hands on a concatenated message joined, whose
// record may be longer than one message's: at most this many bytes (ten
// parts of UCS2, written as hexadecimal digits, and the other fields).
constexpr size_t kMaxJoinedLength = 4095;
// msgvault takes at most this many bytes of a record; the rest is dropped
// with the datagram (a record cut inside its text has too few fields left).
constexpr size_t kReadSize = kMaxJoinedLength + 1;

struct Record {
    int modem_index = 0;  // 0 to 7
    std::string sender, date, time;
    std::string text;     // may hold line breaks and "^|^"
    int coding = 0;       // 0 default alphabet, 1 8-bit data, 2 UCS2 as hexadecimal digits
};

// The record's bytes, whole: a writer with a fixed buffer cuts them there.
std::string encode(const Record& record);

enum class Decoded { Ok, TooFewFields, BadModemIndex };

// Reads a record from what a reader took of a datagram: the bytes up to
// the first NUL, at most kReadSize of them. The first field is the tag;
// its fifth byte, when it has one, is the modem index (above 7: BadModemIndex).
// Sender, date and time are taken from the left, the coding (the leading
// decimal number of the last field) from the right, and the text is all
// between them, so a text keeps any "^|^" it holds. Fewer than six fields,
// or a record cut inside a text that holds the separator (its last field
// is no number): TooFewFields. The tag's letters are not checked here (see
// fields_start).
Decoded decode(const char* data, size_t length, Record& record);

// A sender, date or time can be read back from the left only when it holds
// no "^|^" and does not end in "^|": writers replace such a field first.
bool header_field_is_safe(std::string_view field);

// Where the fields begin in a datagram that begins like a record: "SMSG",
// an index byte 1 to 7 or none, then "^|^". 0 when it does not begin so;
// *modem_index is set only when it does. Reads nothing past length.
size_t fields_start(const char* data, size_t length, int* modem_index);

// The other datagram of the channel: the result of an API job,
// "SMSGapi <message id> <status>" ("SMSGapi 77 0"), no terminator.
std::string encode_api_result(uint32_t message_id, int status);
// True for exactly that: digits, one space, an optionally signed number.
bool decode_api_result(const char* data, size_t length, unsigned* message_id, int* status);

}  // namespace received_record
