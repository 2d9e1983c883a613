// Pure parsers of received messages: where a +CMT message ends, the +CMT
// and +CMGR headers and data, the indexes of +CMGL listings and +CMTI
// indications, and the received-message record handed to smsserver.
// Modem output is bytes of a known length (NUL bytes, missing quotes and
// cut headers included); nothing here reads the line or touches daemon state.
#pragma once

#include "charset.h"
#include "received_record.h"

#include <cstddef>
#include <cstdint>

namespace gsmlinkd {

// At most this many characters of one +CMT message or one read answer are parsed.
constexpr size_t kReceivedCopySize = 2048;
// The record is built in 650 bytes and sent without its terminating NUL.
constexpr size_t kRecordSize = received_record::kBufferSize;
// A message text: at most 280 characters (also a hexadecimal body decoded).
constexpr size_t kTextSize = 281;
// A +CMT sender: at most 50 characters; a +CMGR sender: at most 49.
constexpr size_t kCmtSenderSize = 51;
constexpr size_t kCmgrSenderSize = 50;
// A date or time token: "yy/MM/dd" and "hh:mm:ss" in every modem's layout;
// longer ones are cut here, so the record always keeps its closing fields.
constexpr size_t kStampSize = 21;

// The modem's character set as the parsers need it.
struct ModemCharset {
    int32_t modem_enctype = 0;   // 0 code page 437, 1 GSM, 2 HEX
    int32_t enctype_switch = 0;  // a send has switched the character set
    // what "code page 437" stands for where the texts are converted: the
    // wind family's modems always mean it; a standard module is put in the
    // set of its choice (PCCP437, 8859-1 or GSM)
    TextCharset text_charset = TextCharset::CodePage437;
};

// One parsed message, ready for the record and the message log.
struct ReceivedMessage {
    char sender[kCmtSenderSize] = {};
    char date[kStampSize] = {};
    char time[kStampSize] = {};
    char text[kTextSize] = {};  // NUL-terminated
    int coding = 0;             // 0 default alphabet, 1 8-bit data, 2 UCS2
    // +CMT: header tokens of the AT+CSDH=1 fields that were missing (0 to 2)
    int lost_header_tokens = 0;
    bool hex_mode = false;      // the data came as hexadecimal digits and was decoded
};

// The length of the +CMT message that starts the bytes (at "+CMT:"): up to
// the next result or indication, or keeping the first line break before a
// final result code or a send prompt; the whole length when nothing ends
// it; 0 for 5 bytes or fewer.
size_t cmt_length(const char* text, size_t length);

// Parses one +CMT message (from "+CMT:" on, at most 2047 bytes used).
// False on a parse error. A header whose time stamp ends the header line
// lacks the AT+CSDH=1 fields: it is delivered with coding 0 and two lost tokens.
bool parse_cmt(const char* message, size_t length, const ModemCharset& charset, ReceivedMessage& out);

// Results of parse_cmgr.
enum class CmgrParse {
    Ok,            // out is filled
    TooLong,       // the data exceeds 280 characters
    ParseError,    // no record can be made
    ShortHeader,   // the header lacks the AT+CSDH=1 fields
    NoServiceCentre,  // the service-centre address token is missing
};

// Parses a read answer (from "+CMGR:" on, at most 2047 bytes used).
CmgrParse parse_cmgr(const char* answer, size_t length, const ModemCharset& charset, ReceivedMessage& out);
// The same with the data given (its header's length bounded it): the
// answer's header line gives the fields, the data is taken as it is.
CmgrParse parse_cmgr_data(const char* answer, size_t length, const char* data, size_t data_length,
                          const ModemCharset& charset, ReceivedMessage& out);

// A sender, date or time holding "^|^" (or ending in "^|") would shift
// the record's fields: each '|' of such a field becomes '!'. The number of
// fields changed; the caller logs it and builds the record after.
int replace_separators_in_header(ReceivedMessage& message);

// The record (received_record.h): "SMSG", the modem index byte (absent for
// index 0, as the record is a text), then sender, date, time, text and
// coding, each closed by "^|^". Written NUL-terminated into record
// (kRecordSize bytes); the result is its length.
size_t build_record(uint8_t modem_index, const ReceivedMessage& message, char* record);

// The next "+CMGL:" (with_comma false) or "+CMTI:" (with_comma true) at or
// after from: the index after it (after the first comma that follows, for
// +CMTI), leading blanks skipped, as a signed decimal number; 0 when there
// is no number or when it does not fit an int (no store has that many
// slots). Only an index above 0 names a message. The result is
// the position just past the tag (past the comma for +CMTI), from which the
// search goes on; 0 when there is no further entry.
size_t next_stored_index(const char* bytes, size_t length, size_t from, const char* tag, bool with_comma,
                         int* index);

// Finds a text in bytes that may hold NUL bytes; null when it is not there.
const char* find_bytes(const char* bytes, size_t length, const char* text);

}  // namespace gsmlinkd
