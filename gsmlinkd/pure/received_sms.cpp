#include "received_sms.h"

#include "charset.h"

#include <string>

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace gsmlinkd {

namespace {

// The tokens of a header: a token starts after any delimiter characters at
// the current position and ends at the next delimiter character, which is
// consumed (and overwritten with NUL); the next token starts after it.
class Tokens {
public:
    explicit Tokens(char* start) : at_(start) {}

    // The next token, or null when only delimiters (or nothing) are left.
    char* next(const char* delimiters) {
        at_ += std::strspn(at_, delimiters);
        if (*at_ == '\0') return nullptr;
        char* token = at_;
        at_ += std::strcspn(at_, delimiters);
        if (*at_ != '\0') *at_++ = '\0';
        return token;
    }

    char* rest() const { return at_; }

private:
    char* at_;
};

// Copies at most size - 1 bytes of a C text, always terminated.
void copy_cut(char* out, size_t size, const char* text) {
    size_t n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// At most 2047 bytes of the modem output as a C text: a NUL byte ends it.
void bounded_copy(char* out, const char* bytes, size_t length) {
    if (length > kReceivedCopySize - 1) length = kReceivedCopySize - 1;
    std::memcpy(out, bytes, length);
    out[length] = '\0';
}

// Many modems write the empty name of the originating address as ""
// rather than leaving it out. Right after the sender's closing quote,
// ,"", becomes ,, so that both layouts give the same tokens.
void drop_empty_quoted_name(char* after_sender) {
    if (std::strncmp(after_sender, ",\"\",", 4) == 0) {
        std::memmove(after_sender + 1, after_sender + 3, std::strlen(after_sender + 3) + 1);
    }
}

// The time of a time stamp without its zone: cut at the first '+', or else at the first '-'.
void cut_zone(char* time) {
    char* sign = std::strchr(time, '+');
    if (sign == nullptr) sign = std::strchr(time, '-');
    if (sign != nullptr) *sign = '\0';
}

// Decodes hexadecimal digits two at a time (an odd last one alone) into at
// most 280 bytes; a value of 0 adds nothing.
void decode_hex_text(const char* digits, char* out) {
    size_t n = 0;
    for (size_t i = 0; digits[i] != '\0' && n < kTextSize - 1; i += 2) {
        char pair[3] = {digits[i], digits[i + 1], '\0'};
        int value = hex_to_int(pair);
        if (value != 0) out[n++] = static_cast<char>(value);
        if (digits[i + 1] == '\0') break;
    }
    out[n] = '\0';
}

// The data as the record carries it: decoded from hexadecimal when the
// modem's character set made the modem send digits, else cut at 280.
void take_text(const char* data, const ModemCharset& charset, ReceivedMessage& out) {
    out.hex_mode = (out.coding == 0 || out.coding == 1) && charset.modem_enctype == 2 && charset.enctype_switch == 0;
    if (out.hex_mode) decode_hex_text(data, out.text);
    else copy_cut(out.text, sizeof out.text, data);
}

// A default-alphabet text from the modem's set to ISO 8859-1, in place.
void modem_text_to_iso(char* text, TextCharset charset) {
    auto* bytes = reinterpret_cast<unsigned char*>(text);
    if (charset == TextCharset::CodePage437) Pcc2Iso(bytes, std::strlen(text), bytes);
    else if (charset == TextCharset::Gsm) bytes[Gsm2Iso(bytes, std::strlen(text), bytes)] = '\0';
}

// A text of GSM codes of a known length (the code of '@' is the byte 0, so
// it is no C text) in ISO 8859-1, cut at 280 characters.
void gsm_data_to_iso(const char* data, size_t length, char* out) {
    unsigned char converted[kReceivedCopySize];
    if (length > sizeof converted) length = sizeof converted;
    size_t n = Gsm2Iso(reinterpret_cast<const unsigned char*>(data), length, converted);
    if (n > kTextSize - 1) n = kTextSize - 1;
    std::memcpy(out, converted, n);
    out[n] = '\0';
}

// True when the text holds a byte that is neither CR nor LF.
bool has_data_line(const char* text) { return text[std::strspn(text, "\r\n")] != '\0'; }

}  // namespace

const char* find_bytes(const char* bytes, size_t length, const char* text) {
    return static_cast<const char*>(memmem(bytes, length, text, std::strlen(text)));
}

namespace {

struct Ending {
    const char* text;
    size_t compared;
    size_t kept;  // characters of the ending that stay with the message
};

// Where a +CMT message ends: before the next result or indication, or
// keeping the first line break before a final result code or a send prompt.
const Ending message_endings[] = {
    {"\r\n+CMT:", 7, 0},        {"\r\n+CSQ:", 7, 0},        {"\r\n+CDS:", 7, 0},
    {"\r\n+CBM:", 7, 0},        {"\r\n+CMGS:", 8, 0},       {"\r\n+CMTI:", 8, 0},
    {"\r\n+CMGR:", 8, 0},       {"\r\n+CMGRL", 8, 0},       {"\r\n+CSMS:", 8, 0},
    {"\r\n+CDSI:", 8, 0},       {"\r\n+CBMI:", 8, 0},       {"\r\n+CPMS:", 8, 0},
    {"\r\n+WIND:", 8, 0},       {"\r\n+CMS ERROR:", 13, 0}, {"\r\n+CME ERROR:", 13, 0},
    {"\r\n\r\nOK\r\n", 8, 2},   {"\r\n\r\nERROR\r\n", 11, 2}, {"\r\n\r\n> ", 6, 2},
};

// The first ending at or after position from: its position plus what it keeps,
// or length when none begins there. Indications only, when asked.
size_t first_ending(const char* text, size_t length, size_t from, bool indications_only) {
    for (size_t i = from; i < length; ++i) {
        if (text[i] != '\r') continue;
        for (const Ending& ending : message_endings) {
            if (indications_only && ending.kept != 0) continue;
            if (length - i >= ending.compared && std::memcmp(text + i, ending.text, ending.compared) == 0) {
                return i + ending.kept;
            }
        }
    }
    return length;
}

// Where the first unsolicited result in the data begins (its line break), or length.
size_t indication_start(const char* data, size_t length) { return first_ending(data, length, 0, true); }

}  // namespace

size_t cmt_length(const char* text, size_t length) {
    if (length <= 5) return 0;
    return first_ending(text, length, 5, false);
}

bool parse_cmt(const char* message, size_t length, const ModemCharset& charset, ReceivedMessage& out) {
    out = ReceivedMessage();
    char copy[kReceivedCopySize];
    bounded_copy(copy, message, length);
    if (charset.text_charset == TextCharset::Gsm) {
        // GSM codes: an '@' is the byte 0, also as the first byte of the data;
        // the header tokens below must still find a data line there
        size_t used = length < kReceivedCopySize - 1 ? length : kReceivedCopySize - 1;
        const char* line_end = static_cast<const char*>(std::memchr(copy, '\n', used));
        for (size_t i = line_end == nullptr ? used : static_cast<size_t>(line_end - copy); i < used; ++i) {
            if (copy[i] == '\0') copy[i] = '@';
        }
    }

    // the sender starts past the space and the opening quote
    char* space = std::strchr(copy, ' ');
    if (space == nullptr || space[1] == '\0') return false;
    Tokens tokens(space + 2);
    char* sender = tokens.next("\"");
    if (sender == nullptr) return false;
    copy_cut(out.sender, sizeof out.sender, sender);
    drop_empty_quoted_name(tokens.rest());
    if (tokens.next("\"") == nullptr) return false;  // the alphanumeric name, normally the two commas
    char* date = tokens.next(",");
    if (date == nullptr) return false;
    char* time = tokens.next("\"");
    if (time == nullptr) return false;
    copy_cut(out.date, sizeof out.date, date);
    cut_zone(time);
    copy_cut(out.time, sizeof out.time, time);

    char first_after_stamp = *tokens.rest();
    if (first_after_stamp == '\r' || first_after_stamp == '\n') {
        // The header line ends with the time stamp: the AT+CSDH=1 fields are
        // gone (the modem lost its settings), and with them the data coding
        // scheme. The message is still delivered when data follows.
        out.lost_header_tokens = 2;
        if (!has_data_line(tokens.rest())) return false;
    } else {
        // type of address, first octet, protocol identifier and data coding scheme
        char* segment = tokens.next("\"");
        if (segment == nullptr) return false;
        if (std::strlen(segment) > 9) {
            const char* scheme = segment + 9;
            if (std::strchr(scheme, '8') != nullptr) out.coding = 2;
            else if (std::strchr(scheme, '4') != nullptr) out.coding = 1;
        }
        if (tokens.next("\"") == nullptr) ++out.lost_header_tokens;  // service-centre address
        if (tokens.next(",") == nullptr) ++out.lost_header_tokens;   // its type of address
        if (tokens.next("\r\n") == nullptr) return false;            // the length
        if (tokens.next("\r\n") == nullptr) return false;            // the first line of data
    }

    // the text is the data as the modem sent it, without the final line end
    char data[kReceivedCopySize];
    bounded_copy(data, message, length);
    const char* start = std::strstr(data, "\r\n");
    size_t start_skip = 2;
    if (start == nullptr) {
        // a modem that ends its lines with LF alone
        start = std::strchr(data, '\n');
        start_skip = 1;
        if (start == nullptr) return false;  // a lone CR: no line end the data could follow
    }
    char* text = data + (start - data) + start_skip;
    // GSM codes by the message's length, before the line end is cut off below:
    // a NUL byte is an '@'
    size_t data_end = length < kReceivedCopySize - 1 ? length : kReceivedCopySize - 1;
    size_t gsm_bytes = data_end - static_cast<size_t>(text - data);
    if (gsm_bytes >= 2 && std::memcmp(text + gsm_bytes - 2, "\r\n", 2) == 0) gsm_bytes -= 2;
    else if (start_skip == 1 && gsm_bytes >= 1 && text[gsm_bytes - 1] == '\n') gsm_bytes -= 1;
    size_t text_length = std::strlen(text);
    if (text_length > 2 && std::strcmp(text + text_length - 2, "\r\n") == 0) text[text_length - 2] = '\0';
    else if (start_skip == 1 && text_length > 1 && text[text_length - 1] == '\n') text[text_length - 1] = '\0';

    take_text(text, charset, out);
    if (out.coding == 0 && charset.text_charset == TextCharset::Gsm && !out.hex_mode) {
        gsm_data_to_iso(text, gsm_bytes, out.text);
    } else if (out.coding == 0) {
        modem_text_to_iso(out.text, charset.text_charset);
    }
    return true;
}

CmgrParse parse_cmgr(const char* answer, size_t length, const ModemCharset& charset, ReceivedMessage& out) {
    return parse_cmgr_data(answer, length, nullptr, 0, charset, out);
}

CmgrParse parse_cmgr_data(const char* answer, size_t length, const char* given_data, size_t given_length,
                          const ModemCharset& charset, ReceivedMessage& out) {
    out = ReceivedMessage();
    const char* found = find_bytes(answer, length, "+CMGR:");
    if (found == nullptr) return CmgrParse::ParseError;
    length -= static_cast<size_t>(found - answer);
    answer = found;

    // the header tokens come from the header line of the answer, cut at its final result code
    char header[kReceivedCopySize];
    bounded_copy(header, answer, length);
    char* ok = std::strstr(header, "\r\n\r\nOK\r\n");
    if (ok != nullptr) *ok = '\0';
    header[std::strcspn(header, "\r\n")] = '\0';

    Tokens tokens(header);
    if (tokens.next(",") == nullptr) return CmgrParse::ParseError;  // "+CMGR: " and the status
    char* sender = tokens.next("\"");
    if (sender == nullptr) return CmgrParse::ParseError;
    copy_cut(out.sender, kCmgrSenderSize, sender);
    drop_empty_quoted_name(tokens.rest());
    if (tokens.next("\"") == nullptr) return CmgrParse::ParseError;  // the alphanumeric name
    char* date = tokens.next(",");
    if (date == nullptr) return CmgrParse::ParseError;
    char* time = tokens.next("-+");
    if (time == nullptr) return CmgrParse::ParseError;
    copy_cut(out.date, sizeof out.date, date);
    copy_cut(out.time, sizeof out.time, time);

    // the rest of the zone and the type of address exist only with AT+CSDH=1
    if (tokens.next(",") == nullptr || tokens.next(",") == nullptr) return CmgrParse::ShortHeader;
    if (tokens.next(",") == nullptr || tokens.next(",") == nullptr) return CmgrParse::ParseError;
    char* scheme = tokens.next(",");
    if (scheme == nullptr) return CmgrParse::ParseError;
    if (std::strcmp(scheme, "8") == 0) out.coding = 2;
    else if (std::strcmp(scheme, "4") == 0) out.coding = 1;
    if (tokens.next("\"") == nullptr) return CmgrParse::NoServiceCentre;
    if (tokens.next(",") == nullptr || tokens.next("\r\n") == nullptr) return CmgrParse::ParseError;

    size_t data_length;
    const char* data;
    if (given_data != nullptr) {
        // the data as its header's length bounded it
        data = given_data;
        data_length = given_length;
    } else {
    // the data: after the header line, up to the final result code
    size_t used = length < kReceivedCopySize - 1 ? length : kReceivedCopySize - 1;
    const char* line_end = find_bytes(answer, used, "\r\n");
    if (line_end == nullptr) return CmgrParse::ParseError;
    data = line_end + 2;
    size_t rest = used - static_cast<size_t>(data - answer);
    const char* end = find_bytes(data, rest, "\r\n\r\nOK\r\n");
    if (end == nullptr) return CmgrParse::ParseError;
    data_length = static_cast<size_t>(end - data);
    // an indication that the modem put between the data and the final
    // result code is not part of the message
    size_t indication = indication_start(data, data_length);
    if (indication < data_length) {
        data_length = indication;
        if (data_length >= 2 && std::memcmp(data + data_length - 2, "\r\n", 2) == 0) data_length -= 2;
    }
    }
    if (data_length > kTextSize - 1) return CmgrParse::TooLong;
    char text[kTextSize];
    std::memcpy(text, data, data_length);
    text[data_length] = '\0';

    take_text(text, charset, out);
    // the modem's character set decides here, not the coding
    if (charset.modem_enctype == 0 && charset.text_charset == TextCharset::Gsm) gsm_data_to_iso(data, data_length, out.text);
    else if (charset.modem_enctype == 0) modem_text_to_iso(out.text, charset.text_charset);
    return CmgrParse::Ok;
}

namespace {
// A field the record's reader could not take back from the left: each '|'
// becomes '!', so "X^|^Y" is kept as "X^!^Y".
bool make_header_field_safe(char* field) {
    if (received_record::header_field_is_safe(field)) return false;
    for (char* c = field; *c != '\0'; ++c) {
        if (*c == '|') *c = '!';
    }
    return true;
}
}  // namespace

int replace_separators_in_header(ReceivedMessage& message) {
    int replaced = 0;
    for (char* field : {message.sender, message.date, message.time}) replaced += make_header_field_safe(field) ? 1 : 0;
    return replaced;
}

size_t build_record(uint8_t modem_index, const ReceivedMessage& message, char* record) {
    received_record::Record fields;
    fields.modem_index = modem_index;
    fields.sender = message.sender;
    fields.date = message.date;
    fields.time = message.time;
    fields.text = message.text;
    fields.coding = message.coding;
    const std::string bytes = received_record::encode(fields);
    // the buffer keeps what fits before its terminating NUL
    const size_t length = bytes.size() < kRecordSize ? bytes.size() : kRecordSize - 1;
    std::memcpy(record, bytes.data(), length);
    record[length] = '\0';
    return length;
}

size_t next_stored_index(const char* bytes, size_t length, size_t from, const char* tag, bool with_comma,
                         int* index) {
    *index = 0;
    if (from >= length) return 0;
    const char* found = find_bytes(bytes + from, length - from, tag);
    if (found == nullptr) return 0;
    const char* end = bytes + length;
    const char* at = found + std::strlen(tag);
    if (with_comma) {
        const char* comma = static_cast<const char*>(std::memchr(at, ',', static_cast<size_t>(end - at)));
        if (comma == nullptr) return 0;
        at = comma + 1;
    }
    size_t next = static_cast<size_t>(at - bytes);
    while (at < end && (*at == ' ' || *at == '\t')) ++at;
    bool negative = false;
    if (at < end && (*at == '-' || *at == '+')) negative = *at++ == '-';
    long long value = 0;
    for (; at < end && *at >= '0' && *at <= '9'; ++at) {
        value = value * 10 + (*at - '0');
        if (value > INT_MAX) return next;  // not an index any store has: 0
    }
    *index = static_cast<int>(negative ? -value : value);
    return next;
}

}  // namespace gsmlinkd
