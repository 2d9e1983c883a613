// The wire formats of msgvault's sockets and settings file, as pure
// functions of the bytes received: the message-socket header, the
// received-message record, the inbox query words, the receive-API prefixes
// and commands, the notices of pushagent and one piece of a settings line.
#pragma once

#include "contract.h"
#include "inbox_message_header.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace msgvault {

constexpr const char* kFieldSeparator = contract::kFieldSeparator;
// every request and record is taken up to this many bytes
constexpr size_t kMaxRequest = contract::kInboxReadSize;

// Splits at the exact sequence "^|^". Text after the last separator is a
// field of its own; a separator at the very end closes the last field and
// opens no new one. An empty text has no fields.
std::vector<std::string> split_fields(const std::string& text);

// The text of a datagram as the handlers see it: the bytes up to the first
// NUL byte (records and requests are C texts on every side).
std::string datagram_text(const char* data, size_t length);

// ---------------------------------------------------------------- message socket

enum HeaderType : int32_t {
    kHeaderRecord = inbox_message_header::kRecordType,
    kHeaderPushMode = inbox_message_header::kPushModeType
};

struct Header {
    int32_t type = 0;
    int32_t value = 0;  // record length, or the push-mode value
};

// The 8-byte header (two 32-bit integers in host order). False when fewer
// than 8 bytes came.
bool parse_header(const char* data, size_t length, Header& header);

// The header as the forwarder sends it.
std::string format_header(int32_t type, int32_t value);

struct Record {
    int modem_index = 0;  // zero-based, 0 to 7
    std::string number, date, time, text;
    int encoding = 0;
};

enum class RecordStatus { Ok, TooFewFields, BadModemIndex };

// A received-message record (received_record.h), as the inbox takes it.
RecordStatus parse_record(const std::string& text, Record& record);

// A whole word of decimal digits (no sign, no blanks) whose value lies in
// [low, high]. The value is gathered in 64 bits whatever the machine's long
// is, and a number that does not fit is refused.
bool parse_decimal(const std::string& word, long long low, long long high, long long& value);

// Decimal value the way atoi reads it (leading blanks, sign, digits; 0 when
// there are none), held within the range of int.
int leading_decimal(const std::string& text);

// ---------------------------------------------------------------- inbox query socket

enum class InboxQueryKind { Display, Clear, BadDisplay, BadClear, Other };

struct InboxQuery {
    InboxQueryKind kind = InboxQueryKind::Other;
    int modem = 0;      // 1 to 8 when valid
    int first_row = 0;  // Display: 1 for the newest message
};

// "display <modem> <first row>" or "clear <modem>", words separated by one
// or more spaces. A request of a known word whose numbers are missing, not
// decimal or out of range is Bad*.
InboxQuery parse_inbox_query(const std::string& text);

// ---------------------------------------------------------------- receive API socket

enum class RecvApiCommand { None, QueryCount, RecvMsg, Incomplete };

struct RecvApiRequest {
    int format = -1;  // -1: no prefix; 0 "tcp^|^" (plain), 1 "http^|^" (XML)
    RecvApiCommand command = RecvApiCommand::None;
    std::vector<std::string> fields;  // exactly 6 (querycount) or 7 (recvmsg)
    std::string name;                 // Incomplete: which command
};

constexpr size_t kQueryCountFields = 6;
constexpr size_t kRecvMsgFields = 7;

RecvApiRequest parse_recvapi_request(const std::string& text);

// ---------------------------------------------------------------- push socket

enum class Notice { None, RequestData, DeliverySuccess, DeliveryFailed };

// Recognised by the leading word alone; whatever follows is ignored.
Notice classify_notice(const std::string& text);

// ---------------------------------------------------------------- settings

// One piece of a settings line: when it begins with key immediately
// followed by "=", value is the rest with the first newline removed.
bool match_setting_piece(const std::string& piece, const std::string& key, std::string& value);
// The first piece of a settings file's bytes that holds key=value, the file
// read in pieces of at most piece_size bytes, each tested like a line.
bool find_setting_in_text(const char* text, size_t length, const std::string& key, std::string& value,
                          int piece_size);

}  // namespace msgvault
