/*
 * Converts message text between ISO 8859-1, the set used inside the program, and the character
 * sets of the line, then builds the result lines around it. Outgoing text takes its encoding from
 * the data coding scheme first and the character set second, and a format function joins header,
 * optional detail fields and data into one framed string. Sent text takes the reverse path back to
 * ISO 8859-1. There are two families of functions: the plain ones, and the standard_ ones, which
 * also encode addresses and handle more character sets. The functions share constant tables but no
 * mutable state, so they can be called in any order.
 */
#include "sms_format.h"

#include "text_helpers.h"

#include <cctype>
#include <cstdio>

namespace modemsim {

namespace {

// Code page 437 bytes that have an ISO 8859-1 partner (the rest are box
// drawing, Greek and mathematical signs).
struct BytePair {
    // Both tables below use this type. In kGsmExtension the cp437 member holds the code that
    // follows ESC, not a code page 437 byte.
    unsigned char cp437, iso;
};
// No value occurs twice in either column, so the same table serves both directions: 0x84 gives
// 0xE4 and 0xE4 gives 0x84. A duplicate would make one direction ambiguous, and the last match in
// the table would win.
const BytePair kCp437Pairs[] = {
    {0x14, 0xB6}, {0x15, 0xA7}, {0x80, 0xC7}, {0x81, 0xFC}, {0x82, 0xE9}, {0x83, 0xE2}, {0x84, 0xE4},
    {0x85, 0xE0}, {0x86, 0xE5}, {0x87, 0xE7}, {0x88, 0xEA}, {0x89, 0xEB}, {0x8A, 0xE8}, {0x8B, 0xEF},
    {0x8C, 0xEE}, {0x8D, 0xEC}, {0x8E, 0xC4}, {0x8F, 0xC5}, {0x90, 0xC9}, {0x91, 0xE6}, {0x92, 0xC6},
    {0x93, 0xF4}, {0x94, 0xF6}, {0x95, 0xF2}, {0x96, 0xFB}, {0x97, 0xF9}, {0x98, 0xFF}, {0x99, 0xD6},
    {0x9A, 0xDC}, {0x9B, 0xA2}, {0x9C, 0xA3}, {0x9D, 0xA5}, {0xA0, 0xE1}, {0xA1, 0xED}, {0xA2, 0xF3},
    {0xA3, 0xFA}, {0xA4, 0xF1}, {0xA5, 0xD1}, {0xA6, 0xAA}, {0xA7, 0xBA}, {0xA8, 0xBF}, {0xAA, 0xAC},
    {0xAB, 0xBD}, {0xAC, 0xBC}, {0xAD, 0xA1}, {0xAE, 0xAB}, {0xAF, 0xBB}, {0xE1, 0xDF}, {0xE6, 0xB5},
    {0xF1, 0xB1}, {0xF6, 0xF7}, {0xF8, 0xB0}, {0xFA, 0xB7}, {0xFD, 0xB2}, {0xFF, 0xA0},
};

// The GSM default alphabet (3GPP TS 23.038) in ISO 8859-1; 0 where the
// character (mostly Greek capitals) has no ISO 8859-1 partner.
const unsigned char kGsmToIso[128] = {
    0x40, 0xA3, 0x24, 0xA5, 0xE8, 0xE9, 0xF9, 0xEC, 0xF2, 0xC7, 0x0A, 0xD8, 0xF8, 0x0D, 0xC5, 0xE5,
    0,    0x5F, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0xC6, 0xE6, 0xDF, 0xC9,
    0x20, 0x21, 0x22, 0x23, 0xA4, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0xA1, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xC4, 0xD6, 0xD1, 0xDC, 0xA7,
    0xBF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xE4, 0xF6, 0xF1, 0xFC, 0xE0,
};
// This position is 0 in kGsmToIso, so an ESC with no code after it decodes to a space.
const unsigned char kGsmEscape = 0x1B;
// Characters of the extension table, written as ESC and the code.
const BytePair kGsmExtension[] = {
    {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'}, {0x3C, '['}, {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'},
};

const char* status_text(bool read) { return read ? "REC READ" : "REC UNREAD"; }

// First octet and pid are constants here, whereas standard_deliver_fields takes them from the
// message. snprintf bounds the write to the buffer, so a long service-centre address shortens the
// result instead of running past the end.
std::string full_fields(const SmsMessage& message) {
    // ,<tooa>,<fo>,<pid>,<dcs>,<sca>,<tosca>,<length>; first octet 4 is an
    // SMS-DELIVER with no more messages waiting
    char fields[160];
    std::snprintf(fields, sizeof fields, ",%d,4,0,%d,\"%s\",%d,%d", type_of_address(message.sender), message.dcs,
                  message.sca.c_str(), type_of_address(message.sca), data_length(message));
    return fields;
}

}  // namespace

// The strings are the spellings charset_from_name accepts, so a reported name can be sent back to
// select the same set. The two must be changed together.
const char* charset_name(Charset charset) {
    switch (charset) {
    case Charset::PCCP437: return "PCCP437";
    case Charset::GSM: return "GSM";
    case Charset::HEX: return "HEX";
    case Charset::IRA: return "IRA";
    case Charset::UCS2: return "UCS2";
    case Charset::ISO8859_1: return "8859-1";
    }
    return "PCCP437";
}

// With standard false, the last three names are refused like unknown ones. On false, charset keeps
// the value it had, so a caller may pass in its current setting.
bool charset_from_name(const std::string& name, Charset& charset, bool standard) {
    std::string upper;
    // toupper is undefined for negative values, which a plain char above 0x7F can be; hence the
    // cast through unsigned char.
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "PCCP437") charset = Charset::PCCP437;
    else if (upper == "GSM") charset = Charset::GSM;
    else if (upper == "HEX") charset = Charset::HEX;
    else if (standard && upper == "IRA") charset = Charset::IRA;
    else if (standard && upper == "UCS2") charset = Charset::UCS2;
    else if (standard && upper == "8859-1") charset = Charset::ISO8859_1;
    else return false;
    return true;
}

// Bytes below 0x80 are the same in both sets (but for 0x14 and 0x15, the
// pilcrow and section sign); the rest go through the pairs table, and a byte
// without a partner becomes a space.
static std::string translate_cp437(const std::string& text, uint8_t BytePair::*from, uint8_t BytePair::*to) {
    std::string out;
    for (unsigned char c : text) {
        // The two exceptions hold in both directions. An ISO 8859-1 0x14 is a control character
        // without an entry in the iso column, so it becomes a space instead of turning into a
        // pilcrow.
        if (c < 0x80 && c != 0x14 && c != 0x15) {
            out += static_cast<char>(c);
            continue;
        }
        char converted = ' ';
        // The search does not stop at a match; it relies on each value occurring once per column.
        // The space set beforehand survives when nothing matches.
        for (const BytePair& pair : kCp437Pairs)
            if (pair.*from == c) converted = static_cast<char>(pair.*to);
        out += converted;
    }
    return out;
}

std::string iso_to_cp437(const std::string& iso) { return translate_cp437(iso, &BytePair::iso, &BytePair::cp437); }

std::string cp437_to_iso(const std::string& cp437) { return translate_cp437(cp437, &BytePair::cp437, &BytePair::iso); }

// Looks up each character in the basic table first, then in the extension table. An extended
// character takes two output bytes, so the result can be longer than the input: "a[" becomes 0x61
// 0x1B 0x3C. data_length depends on this.
std::string iso_to_gsm(const std::string& iso) {
    std::string out;
    for (unsigned char c : iso) {
        // Code 0 is a real result ('@' is at position 0), so "not found" has to be -1 and the test
        // below has to be >= 0.
        int code = -1;
        // Positions holding 0 are skipped because they mean "no partner". Without that, a NUL byte
        // in the text would match the first such position and come out as an unrelated character.
        for (int g = 0; g < 128 && code < 0; ++g)
            if (kGsmToIso[g] == c && (g != 0x10 && kGsmToIso[g] != 0)) code = g;
        if (code >= 0) {
            out += static_cast<char>(code);
            continue;
        }
        bool extended = false;
        for (const BytePair& pair : kGsmExtension) {
            if (pair.iso == c) {
                out += static_cast<char>(kGsmEscape);
                out += static_cast<char>(pair.cp437);
                extended = true;
            }
        }
        if (!extended) out += ' ';
    }
    return out;
}

std::string gsm_to_iso(const std::string& gsm) {
    std::string out;
    for (size_t i = 0; i < gsm.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(gsm[i]);
        // ESC consumes the next byte as well, so the pair yields one character; a code outside the
        // extension table makes the pair one space. A final ESC fails the length test and is
        // handled as an ordinary code below.
        if (c == kGsmEscape && i + 1 < gsm.size()) {
            unsigned char code = static_cast<unsigned char>(gsm[++i]);
            char converted = ' ';
            for (const BytePair& pair : kGsmExtension)
                if (pair.cp437 == code) converted = static_cast<char>(pair.iso);
            out += converted;
            continue;
        }
        // The table has 128 entries, so the range check must come before the index. Bytes from
        // 0x80 up are not default-alphabet codes and end up as spaces.
        unsigned char iso = c < 128 ? kGsmToIso[c] : 0;
        out += iso ? static_cast<char>(iso) : ' ';
    }
    return out;
}

std::string iso_to_ucs2_hex(const std::string& iso) {
    std::string out;
    // ISO 8859-1 coincides with the first 256 UCS2 code points, so the high byte is 00 throughout:
    // 0xE9 becomes "00E9".
    for (char c : iso) out += "00" + to_hex(std::string(1, c));
    return out;
}

// The coding scheme is settled before the character set is looked at. Exact text and UCS2 digits
// must leave unchanged, and 8-bit data must not pass through a character table, which would
// replace bytes with spaces.
std::string line_data(const SmsMessage& message, Charset charset) {
    if (message.exact || message.dcs == 8) return message.text;
    if (message.dcs == 4) return charset == Charset::HEX ? to_hex(message.text) : message.text;
    switch (charset) {
    case Charset::PCCP437: return iso_to_cp437(message.text);
    case Charset::GSM: return iso_to_gsm(message.text);
    case Charset::HEX: return to_hex(iso_to_gsm(message.text));
    // The three sets the plain family has no rule for come here. The cases where the two functions
    // differ have already returned, so both agree from this point.
    default: return standard_line_data(message, charset);
    }
    return message.text;
}

namespace {

std::string iso_to_ira(const std::string& iso) {
    std::string out;
    for (unsigned char c : iso) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// UCS2 hexadecimal digits to ISO 8859-1; characters beyond it become '?'.
bool ucs2_hex_to_iso(const std::string& hex, std::string& iso) {
    std::string bytes;
    // Four digits make one character, so a length such as 6 is refused even though it is whole
    // bytes. iso is cleared only after both checks, which leaves the caller's string intact on
    // failure.
    if (hex.size() % 4 != 0 || !from_hex(hex, bytes)) return false;
    iso.clear();
    // Takes the bytes in pairs, high byte first: "0041" gives "A" and "20AC" gives '?'. A
    // surrogate pair is two units and so gives two question marks.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        iso += bytes[i] == 0 ? bytes[i + 1] : '?';
    return true;
}

// Text of the default alphabet as the client wrote it in the character set.
std::string text_from_charset(const std::string& data, Charset charset) {
    std::string out;
    switch (charset) {
    case Charset::PCCP437: return cp437_to_iso(data);
    case Charset::GSM: return gsm_to_iso(data);
    // Digits that cannot be decoded are not an error here: the data is returned as the client
    // wrote it. The UCS2 case does the same.
    case Charset::HEX: return from_hex(data, out) ? gsm_to_iso(out) : data;
    case Charset::IRA: return iso_to_ira(data);
    case Charset::UCS2: return ucs2_hex_to_iso(data, out) ? out : data;
    case Charset::ISO8859_1: return data;
    }
    return data;
}

}  // namespace

std::string standard_line_data(const SmsMessage& message, Charset charset) {
    if (message.exact || message.dcs == 8) return message.text;
    // This is where the two families part for 8-bit data: line_data writes hexadecimal digits just
    // for the HEX set, while here they are used in each set.
    if (message.dcs == 4) return to_hex(message.text);
    switch (charset) {
    case Charset::PCCP437: return iso_to_cp437(message.text);
    case Charset::GSM: return iso_to_gsm(message.text);
    case Charset::HEX: return to_hex(iso_to_gsm(message.text));
    case Charset::IRA: return iso_to_ira(message.text);
    case Charset::UCS2: return iso_to_ucs2_hex(message.text);
    case Charset::ISO8859_1: return message.text;
    }
    return message.text;
}

std::string address_in_charset(const std::string& address, Charset charset) {
    return charset == Charset::UCS2 ? iso_to_ucs2_hex(address) : address;
}

// On false, address is left untouched, since ucs2_hex_to_iso writes nothing before its checks
// pass. Outside UCS2 no check is made and the result is true.
bool address_from_charset(const std::string& written, Charset charset, std::string& address) {
    if (charset != Charset::UCS2) {
        address = written;
        return true;
    }
    return ucs2_hex_to_iso(written, address);
}

std::string standard_decode_sent_text(const std::string& data, Charset charset, int dcs) {
    if (dcs == 8) return data;
    std::string bytes;
    // Malformed digits come back unchanged instead of being reported, so a caller that must refuse
    // them has to check for itself.
    if (dcs == 4) return from_hex(data, bytes) ? bytes : data;
    return text_from_charset(data, charset);
}

// Counts what the line data stands for, not the characters printed. UCS2 text "00410042" has eight
// digits and gives 4 octets; default-alphabet "a[b" gives 4, because '[' needs ESC and a code.
int data_length(const SmsMessage& message) {
    if (message.dcs == 8) return static_cast<int>(message.text.size() / 2);
    if (message.dcs == 4 || message.exact) return static_cast<int>(message.text.size());
    return static_cast<int>(iso_to_gsm(message.text).size());
}

// Only the first character is checked for '+', so whatever follows it is 145. A '+' further on
// makes the address alphanumeric (208), and an empty address passes the loop and gives 129.
int type_of_address(const std::string& address) {
    if (!address.empty() && address[0] == '+') return 145;
    for (char c : address)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '*' && c != '#') return 208;
    return 129;
}

std::string format_cmt(const SmsMessage& message, Charset charset, bool full) {
    std::string line = "\r\n+CMT: \"" + message.sender + "\",,\"" + message.timestamp + "\"";
    if (full) line += full_fields(message);
    return line + "\r\n" + line_data(message, charset) + "\r\n";
}

std::string format_cmgr(const SmsMessage& message, bool read, Charset charset, bool full) {
    std::string line = std::string("\r\n+CMGR: \"") + status_text(read) + "\",\"" + message.sender + "\",,\"" +
                       message.timestamp + "\"";
    if (full) line += full_fields(message);
    return line + "\r\n" + line_data(message, charset) + "\r\n";
}

// The entry ends without a line break because the next entry starts with one; whoever builds the
// listing adds the closing break. Adding one here would put blank lines between entries.
std::string format_cmgl_entry(int index, const SmsMessage& message, bool read, Charset charset, bool full) {
    std::string line = "\r\n+CMGL: " + std::to_string(index) + ",\"" + status_text(read) + "\",\"" +
                       message.sender + "\",,\"" + message.timestamp + "\"";
    // A listing carries just the address type and the length, not the longer field list of
    // full_fields.
    if (full) line += "," + std::to_string(type_of_address(message.sender)) + "," + std::to_string(data_length(message));
    return line + "\r\n" + line_data(message, charset);
}

std::string format_cmti(int index, const std::string& store) {
    return "\r\n+CMTI: \"" + store + "\"," + std::to_string(index) + "\r\n";
}

namespace {

// ,<tooa>,<fo>,<pid>,<dcs>,<sca>,<tosca>,<length> of a received message
std::string standard_deliver_fields(const SmsMessage& message, Charset charset) {
    // The address is written in the character set, but its type is worked out from the plain
    // address. Testing the encoded form would miss the '+', since in UCS2 it begins with "002B".
    return "," + std::to_string(type_of_address(message.sender)) + "," + std::to_string(message.first_octet) + "," +
           std::to_string(message.pid) + "," + std::to_string(message.dcs) + ",\"" +
           address_in_charset(message.sca, charset) + "\"," + std::to_string(type_of_address(message.sca)) + "," +
           std::to_string(data_length(message));
}

// Chooses between the two header layouts below: stored outgoing messages have no time stamp,
// received ones do. The comparison is exact, so stat must be in upper case as stat_text gives it.
bool is_stored_submit(const std::string& stat) { return stat == "STO UNSENT" || stat == "STO SENT"; }

}  // namespace

std::string standard_cmt(const SmsMessage& message, Charset charset, bool full, const StandardLayout& layout) {
    std::string line = "\r\n+CMT: \"" + address_in_charset(message.sender, charset) + "\"," + layout.cmt_empty_alpha +
                       ",\"" + message.timestamp + "\"";
    if (full) line += standard_deliver_fields(message, charset);
    return line + "\r\n" + standard_line_data(message, charset) + "\r\n";
}

std::string standard_cmgr(const SmsMessage& message, const std::string& stat, Charset charset, bool full,
                          const StandardLayout& layout) {
    std::string line = "\r\n+CMGR: \"" + stat + "\",\"" + address_in_charset(message.sender, charset) + "\"," +
                       layout.stored_empty_alpha;
    // For an outgoing message, sender holds the recipient. The validity field takes a place that a
    // received message does not have, so the two field lists cannot share standard_deliver_fields.
    if (is_stored_submit(stat)) {
        // +CMGR: <stat>,<da>,[<alpha>][,<toda>,<fo>,<pid>,<dcs>,[<vp>],<sca>,<tosca>,<length>]
        if (full)
            line += "," + std::to_string(type_of_address(message.sender)) + "," + std::to_string(message.first_octet) +
                    "," + std::to_string(message.pid) + "," + std::to_string(message.dcs) + "," +
                    std::to_string(message.validity) + ",\"" + address_in_charset(message.sca, charset) + "\"," +
                    std::to_string(type_of_address(message.sca)) + "," + std::to_string(data_length(message));
    } else {
        line += ",\"" + message.timestamp + "\"";
        if (full) line += standard_deliver_fields(message, charset);
    }
    return line + "\r\n" + standard_line_data(message, charset) + "\r\n";
}

std::string standard_cmgl_entry(int index, const SmsMessage& message, const std::string& stat, Charset charset,
                                bool full, const StandardLayout& layout) {
    // The comma after the name is written for both kinds. An outgoing message then leaves its time
    // stamp place empty, and with the extra fields reads \"\",,145,5 so the later fields keep
    // their positions.
    std::string line = "\r\n+CMGL: " + std::to_string(index) + ",\"" + stat + "\",\"" +
                       address_in_charset(message.sender, charset) + "\"," + layout.stored_empty_alpha + ",";
    if (!is_stored_submit(stat)) line += "\"" + message.timestamp + "\"";
    if (full) line += "," + std::to_string(type_of_address(message.sender)) + "," + std::to_string(data_length(message));
    return line + "\r\n" + standard_line_data(message, charset);
}

std::string format_wind(int indication) { return "\r\n+WIND: " + std::to_string(indication) + "\r\n"; }

std::string decode_sent_text(const std::string& data, Charset charset, int dcs) {
    if (dcs == 8) return data;
    // bytes starts as the raw data and is replaced only for the HEX set. The 8-bit return below
    // therefore gives decoded bytes for HEX and the client's own bytes for the others.
    std::string bytes = data;
    if (charset == Charset::HEX && !from_hex(data, bytes)) return data;
    if (dcs == 4) return bytes;
    switch (charset) {
    case Charset::PCCP437: return cp437_to_iso(bytes);
    case Charset::GSM:
    case Charset::HEX: return gsm_to_iso(bytes);
    // Reached for the sets the plain family has no rule for, with a dcs that is neither 4 nor 8,
    // so the call ends in the plain text conversion.
    default: return standard_decode_sent_text(data, charset, dcs);
    }
    return bytes;
}

std::string escape_bytes(const std::string& bytes) {
    return common::escape_bytes(bytes, "\r\n\t\\\"", common::HexDigits::kUpper);
}

// Works on a local string and assigns bytes at the end, so a broken escape leaves the caller's
// value as it was.
bool unescape_bytes(const std::string& escaped, std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        char c = escaped[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps onto the letter after the backslash; a backslash at the very end has none and
        // fails.
        if (++i >= escaped.size()) return false;
        switch (escaped[i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'e': out += '\x1B'; break;
        case 'z': out += '\x1A'; break;
        // Takes one digit and is not an octal escape: \\012 gives a NUL followed by the characters
        // 1 and 2.
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x': {
            // Both digits must be present, so \\x4 at the end fails. With \\x41 the digits give 4
            // * 16 + 1 = 65, the letter A.
            if (i + 2 >= escaped.size()) return false;
            int high = common::hex_digit_value(escaped[i + 1]), low = common::hex_digit_value(escaped[i + 2]);
            if (high < 0 || low < 0) return false;
            out += static_cast<char>(high * 16 + low);
            // Skips the two digits; the loop's own increment then moves past the last of them.
            i += 2;
            break;
        }
        default: return false;
        }
    }
    bytes = out;
    return true;
}

}  // namespace modemsim
