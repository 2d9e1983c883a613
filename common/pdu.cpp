#include "pdu.h"

#include "text_helpers.h"

#include <algorithm>
#include <cstdio>

namespace pdu {

namespace {

const char32_t kGsm7Base[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D,
    0x00C5, 0x00E5, 0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, 0x03A3, 0x0398, 0x039E, 0x00A0,
    0x00C6, 0x00E6, 0x00DF, 0x00C9, 0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029,
    0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045,
    0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, 0x00BF, 0x0061,
    0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1,
    0x00FC, 0x00E0,
};
const unsigned char kEscape = 0x1B;
struct Extension {
    unsigned char code;
    char32_t character;
};
// Characters reached by an escape and a second septet, so each costs two: the euro sign is 0x1B
// 0x65.
const Extension kGsm7Extension[] = {
    {0x0A, 0x000C}, {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},
    {0x3C, '['},    {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC},
};

// Both limits describe the same space: 160 septets of 7 bits are 1120 bits, or 140 octets.
const size_t kMaxSeptets = 160;
const size_t kMaxOctets = 140;

// Reads the octets of one PDU in order; every read says whether it fitted.
class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}
    bool octet(int& value) {
        if (pos_ >= bytes_.size()) return false;
        value = static_cast<unsigned char>(bytes_[pos_++]);
        return true;
    }
    bool take(size_t count, std::string& out) {
        // pos_ never exceeds the size, so the subtraction cannot wrap, whereas adding a large
        // count to pos_ could. On failure neither the position nor out changes.
        if (bytes_.size() - pos_ < count) return false;
        out = bytes_.substr(pos_, count);
        pos_ += count;
        return true;
    }
    size_t left() const { return bytes_.size() - pos_; }
    size_t position() const { return pos_; }

private:
    // A reference, not a copy: the bytes must outlive the reader and stay unchanged while it is in
    // use.
    const std::string& bytes_;
    size_t pos_ = 0;
};

// Semi-octets, low nibble first, 'F' filling the last one.
std::string semi_octets_to_digits(const std::string& octets, size_t digits) {
    // Fifteen characters for the values 0 to 14; 15 is the filler and leaves the loop before the
    // table is indexed.
    static const char kDigits[] = "0123456789*#abc";
    std::string out;
    // The octets must hold at least digits / 2 bytes, rounded up; both callers see to that.
    for (size_t i = 0; i < digits; ++i) {
        unsigned char octet = static_cast<unsigned char>(octets[i / 2]);
        // Example: the octets 21 43 F5 give "12345", with the filler in the high half of the last
        // one.
        int nibble = i % 2 == 0 ? octet & 0x0F : octet >> 4;
        if (nibble == 0x0F) break;
        out += kDigits[nibble];
    }
    return out;
}

std::string digits_to_semi_octets(const std::string& digits) {
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        auto value = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c == '*') return 0x0A;
            if (c == '#') return 0x0B;
            if (c >= 'a' && c <= 'c') return c - 'a' + 0x0C;
            return 0x0F;
        };
        int low = value(digits[i]);
        // An odd number of digits is closed with the filler, so "12345" becomes 21 43 F5.
        int high = i + 1 < digits.size() ? value(digits[i + 1]) : 0x0F;
        out += static_cast<char>(high << 4 | low);
    }
    return out;
}

// Bits 6 to 4 are the type of number. Bit 7 is masked out, so 0xD0 counts as alphanumeric; the
// value 0x10 in these bits means international.
bool is_alphanumeric(int type) { return (type & 0x70) == 0x50; }

// TP-OA, TP-DA, TP-RA: <digits> <type> <semi-octets>
bool read_address(Reader& reader, Address& address) {
    int digits = 0, type = 0;
    if (!reader.octet(digits) || !reader.octet(type)) return false;
    std::string octets;
    // The length counts semi-octets, not octets: 11 digits take (11 + 1) / 2 = 6 octets.
    if (!reader.take(static_cast<size_t>(digits + 1) / 2, octets)) return false;
    address.type = type;
    if (is_alphanumeric(type)) {
        // The length of a name is in semi-octets too. A length of 11 covers 44 bits, and 44 / 7
        // gives 6 whole septets.
        std::u32string text = gsm7_to_unicode(unpack_septets(octets, static_cast<size_t>(digits) * 4 / 7));
        address.number.clear();
        // The number holds one ISO 8859-1 byte per character, so a character such as the Greek
        // delta becomes '?'.
        for (char32_t c : text) address.number += c < 0x100 ? static_cast<char>(c) : '?';
        return true;
    }
    address.number = semi_octets_to_digits(octets, static_cast<size_t>(digits));
    if ((type & 0x70) == 0x10 && (address.number.empty() || address.number[0] != '+')) address.number = "+" + address.number;
    return true;
}

std::string write_address(const Address& address) {
    std::string number = address.number;
    int type = address.type;
    // A leading plus sign overrides the given type; read_address puts the sign back for an
    // international number.
    if (!number.empty() && number[0] == '+') {
        number.erase(0, 1);
        type = 0x91;
    }
    if (is_alphanumeric(type)) {
        std::u32string text(address.number.begin(), address.number.end());
        // Undoes the sign extension of the copy above: where char is signed, the byte 0xE9 would
        // otherwise be a huge value that matches nothing in the alphabet.
        for (char32_t& c : text) c = static_cast<unsigned char>(c);
        std::string septets;
        unicode_to_gsm7(text, septets);
        std::string packed = pack_septets(septets);
        // Bits rounded up to semi-octets: 6 septets are 42 bits, and (42 + 3) / 4 = 11, the length
        // that read_address turns back into 6.
        size_t semi = (septets.size() * 7 + 3) / 4;
        return std::string(1, static_cast<char>(semi)) + static_cast<char>(type) + packed;
    }
    return std::string(1, static_cast<char>(number.size())) + static_cast<char>(type) + digits_to_semi_octets(number);
}

// The service-centre address of 27.005: <octets incl. type> <type> <semi-octets>
bool read_sca(Reader& reader, std::string& sca, int& type) {
    // Unlike the length in read_address, this one counts octets and includes the type: 7 means the
    // type and 6 octets, room for 12 digits.
    int length = 0;
    if (!reader.octet(length)) return false;
    sca.clear();
    // A zero length means that no address is given. No type octet follows then, and type keeps its
    // value.
    if (length == 0) return true;
    if (!reader.octet(type)) return false;
    std::string octets;
    if (!reader.take(static_cast<size_t>(length - 1), octets)) return false;
    // The length does not tell an odd number of digits from an even one, so every half is read and
    // the filler ends the number.
    sca = semi_octets_to_digits(octets, octets.size() * 2);
    if ((type & 0x70) == 0x10) sca = "+" + sca;
    return true;
}

std::string write_sca(const std::string& sca, int type) {
    if (sca.empty()) return std::string(1, '\0');
    std::string number = sca;
    if (number[0] == '+') {
        number.erase(0, 1);
        type = 0x91;
    }
    std::string octets = digits_to_semi_octets(number);
    return std::string(1, static_cast<char>(octets.size() + 1)) + static_cast<char>(type) + octets;
}

// yy/MM/dd,hh:mm:ss+zz: six swapped BCD octets and the zone, whose sign is
// bit 3 of its first digit.
std::string timestamp_text(const std::string& octets) {
    int v[7];
    for (int i = 0; i < 7; ++i) {
        unsigned char o = static_cast<unsigned char>(octets[static_cast<size_t>(i)]);
        // The low half is the tens digit: 0x42 reads as 24. In the zone octet the sign bit is
        // masked out first, so 0x8A gives 28 with a minus sign.
        int tens = i == 6 ? (o & 0x07) : (o & 0x0F), units = o >> 4;
        // The remainders keep each value within two digits even when a half octet holds 10 to 15.
        v[i] = (tens % 10) * 10 + units % 10;
    }
    bool negative = (static_cast<unsigned char>(octets[6]) & 0x08) != 0;
    char text[32];
    std::snprintf(text, sizeof text, "%02d/%02d/%02d,%02d:%02d:%02d%c%02d", v[0], v[1], v[2], v[3], v[4], v[5],
                  negative ? '-' : '+', v[6]);
    return text;
}

std::string timestamp_octets(const std::string& text) {
    // Fields that sscanf does not reach keep these values, so an empty text is written as
    // 00/01/01,00:00:00+00.
    int v[7] = {0, 1, 1, 0, 0, 0, 0};
    char sign = '+';
    std::sscanf(text.c_str(), "%2d/%2d/%2d,%2d:%2d:%2d%c%2d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &sign, &v[6]);
    std::string out;
    for (int i = 0; i < 7; ++i) {
        // "%2d" also accepts a sign, as in "-5", hence the test for negative values before the
        // digits are split.
        int value = v[i] < 0 ? 0 : v[i] % 100;
        // The reverse of timestamp_text: 24 becomes 4 << 4 | 2 = 0x42.
        int octet = (value % 10) << 4 | (value / 10);
        if (i == 6 && sign == '-') octet |= 0x08;
        out += static_cast<char>(octet);
    }
    return out;
}

// The concatenation element of a header, if there is one.
void find_concat(const std::string& header, Concat& concat) {
    // Cleared first, so that nothing from an earlier header is left when this one has no such
    // element.
    concat = Concat();
    size_t pos = 0;
    while (pos + 2 <= header.size()) {
        int iei = static_cast<unsigned char>(header[pos]);
        size_t length = static_cast<unsigned char>(header[pos + 1]);
        // An element that claims more bytes than are left ends the scan; what was found before it
        // stands.
        if (pos + 2 + length > header.size()) return;
        const unsigned char* d = reinterpret_cast<const unsigned char*>(header.data() + pos + 2);
        // Id 0 carries an 8-bit reference, id 8 a 16-bit one with the high octet first. An element
        // of another length is passed over, and of several matching ones the last counts.
        if (iei == 0x00 && length == 3) {
            concat.reference = d[0];
            concat.total = d[1];
            concat.part = d[2];
            concat.wide = false;
        } else if (iei == 0x08 && length == 4) {
            concat.reference = d[0] << 8 | d[1];
            concat.total = d[2];
            concat.part = d[3];
            concat.wide = true;
        }
        pos += 2 + length;
    }
}

// The header with the concatenation element (re)written when concat asks for one.
std::string header_with_concat(const UserData& user_data) {
    // A negative reference means that no concatenation is asked for, and the header goes out as it
    // is.
    if (user_data.concat.reference < 0) return user_data.header;
    std::string header;
    // keep the other elements, drop an old concatenation element
    size_t pos = 0;
    while (pos + 2 <= user_data.header.size()) {
        int iei = static_cast<unsigned char>(user_data.header[pos]);
        size_t length = static_cast<unsigned char>(user_data.header[pos + 1]);
        if (pos + 2 + length > user_data.header.size()) break;
        // Both forms are dropped, because a decoded header still contains the element that is
        // written anew below.
        if (iei != 0x00 && iei != 0x08) header += user_data.header.substr(pos, 2 + length);
        pos += 2 + length;
    }
    const Concat& c = user_data.concat;
    if (c.wide) {
        header = std::string("\x08\x04", 2) + static_cast<char>(c.reference >> 8 & 0xFF) +
                 static_cast<char>(c.reference & 0xFF) + static_cast<char>(c.total) + static_cast<char>(c.part) + header;
    } else {
        // The explicit length is needed: built from a plain C string, the text would end at its
        // leading NUL byte.
        header = std::string("\x00\x03", 2) + static_cast<char>(c.reference & 0xFF) + static_cast<char>(c.total) +
                 static_cast<char>(c.part) + header;
    }
    return header;
}

bool read_user_data(Reader& reader, int dcs, bool has_header, UserData& user_data, std::string& error) {
    int length = 0;
    if (!reader.octet(length)) {
        error = "no user data length";
        return false;
    }
    user_data = UserData();
    // Settled before the length is used, since the alphabet decides whether that length counts
    // septets or octets.
    user_data.alphabet = alphabet_of(dcs);
    bool septets = user_data.alphabet == Alphabet::Gsm7;
    size_t limit = septets ? kMaxSeptets : kMaxOctets;
    if (static_cast<size_t>(length) > limit) {
        error = "user data length " + std::to_string(length) + " above " + std::to_string(limit);
        return false;
    }
    // Septets are rounded up to whole octets: 10 septets are 70 bits, and (70 + 7) / 8 = 9.
    size_t octets = septets ? (static_cast<size_t>(length) * 7 + 7) / 8 : static_cast<size_t>(length);
    std::string bytes;
    if (!reader.take(octets, bytes)) {
        error = "user data shorter than its length";
        return false;
    }
    size_t header_octets = 0;
    if (has_header) {
        // The first octet gives the header's length without itself, hence the added one. The test
        // must precede the substr calls, which throw when they start past the end.
        if (bytes.empty() || static_cast<unsigned char>(bytes[0]) + 1u > bytes.size()) {
            error = "user data header longer than the user data";
            return false;
        }
        header_octets = static_cast<unsigned char>(bytes[0]) + 1u;
        user_data.header = bytes.substr(1, header_octets - 1);
        find_concat(user_data.header, user_data.concat);
    }
    if (septets) {
        // The text starts on a septet boundary after the header. A header of 6 octets, length
        // included, is 48 bits and takes (48 + 6) / 7 = 7 septets.
        size_t header_septets = (header_octets * 8 + 6) / 7;
        if (header_septets > static_cast<size_t>(length)) {
            error = "user data header longer than the user data";
            return false;
        }
        // Unpacked from the first bit, header included, so the text falls on its boundary without
        // separate fill bits; the septets that overlap the header are then cut off.
        std::string all = unpack_septets(bytes, static_cast<size_t>(length));
        user_data.data = all.substr(header_septets);
    } else {
        user_data.data = bytes.substr(header_octets);
    }
    return true;
}

std::string write_user_data(const UserData& user_data) {
    std::string header = header_with_concat(user_data);
    std::string head = header.empty() ? std::string() : static_cast<char>(header.size()) + header;
    if (user_data.alphabet == Alphabet::Gsm7) {
        size_t header_septets = (head.size() * 8 + 6) / 7;
        // Unused bits between header and text: for a head of 6 octets, 7 * 7 - 48 = 1.
        int fill = static_cast<int>(header_septets * 7 - head.size() * 8);
        // Text that does not fit is cut silently; with 7 header septets 153 remain. The minimum
        // keeps the unsigned subtraction from wrapping when the header alone exceeds the limit.
        std::string septets = user_data.data.substr(0, kMaxSeptets - std::min(header_septets, kMaxSeptets));
        // The length octet counts the septets taken by the header as well as those of the text, as
        // read_user_data expects.
        return static_cast<char>(header_septets + septets.size()) + head + pack_septets(septets, fill);
    }
    // Here the limit is in octets: a head of 6 leaves 134, which is 67 UCS2 units.
    std::string data = user_data.data.substr(0, kMaxOctets - std::min(head.size(), kMaxOctets));
    return static_cast<char>(head.size() + data.size()) + head + data;
}

bool finish(const Reader& reader, std::string& error) {
    // Octets left over mean that the length fields and the content disagree. decode_status_report
    // does not ask for this, because more may follow its status.
    if (reader.left() == 0) return true;
    error = std::to_string(reader.left()) + " octets after the user data";
    return false;
}

bool start(const std::string& hex, std::string& bytes, std::string& error) {
    if (!from_hex(hex, bytes)) {
        error = "not an even number of hexadecimal digits";
        return false;
    }
    return true;
}

}  // namespace

Concat concat_of_header(const std::string& header) {
    Concat concat;
    find_concat(header, concat);
    return concat;
}

Alphabet alphabet_of(int dcs) {
    dcs &= 0xFF;
    int group = dcs >> 4;
    if (group <= 0x7) {
        // general data coding (and automatic deletion): bits 3-2 the alphabet
        int alphabet = (dcs >> 2) & 0x03;
        // Examples: 0x04 gives Data8 and 0x08 gives Ucs2; 0x00 and the remaining value, 3, fall
        // through to Gsm7.
        if (alphabet == 1) return Alphabet::Data8;
        if (alphabet == 2) return Alphabet::Ucs2;
        return Alphabet::Gsm7;
    }
    if (group == 0xE) return Alphabet::Ucs2;  // message waiting, UCS2
    if (group == 0xF) return (dcs & 0x04) ? Alphabet::Data8 : Alphabet::Gsm7;
    if (group == 0xC || group == 0xD) return Alphabet::Gsm7;
    return Alphabet::Data8;  // reserved groups: taken as octets
}

// Gives the plain dcs that alphabet_of maps back to the same alphabet.
int dcs_of(Alphabet alphabet) {
    switch (alphabet) {
    case Alphabet::Gsm7: return 0;
    case Alphabet::Data8: return 4;
    case Alphabet::Ucs2: return 8;
    }
    return 0;
}

bool pdu_type(const std::string& hex, Type& type, int& tpdu_length) {
    std::string bytes, error;
    if (!start(hex, bytes, error) || bytes.empty()) return false;
    // Steps over the service-centre address: a first octet of 07 puts the message at index 8, and
    // 00, no address, puts it at index 1.
    size_t sca = static_cast<unsigned char>(bytes[0]) + 1u;
    if (sca >= bytes.size()) return false;
    // The two low bits that the decoders test as well: 0 for deliver, 1 for submit, 2 for a status
    // report.
    type = static_cast<Type>(static_cast<unsigned char>(bytes[sca]) & 0x03);
    // The length leaves out the service-centre address, which is how AT+CMGS counts a message in
    // PDU mode.
    tpdu_length = static_cast<int>(bytes.size() - sca);
    return true;
}

bool decode_submit(const std::string& hex, Submit& submit, std::string& error) {
    std::string bytes;
    if (!start(hex, bytes, error)) return false;
    Reader reader(bytes);
    // Drops the values of an earlier call. After a failure the structure may be partly filled.
    submit = Submit();
    int first = 0;
    if (!read_sca(reader, submit.sca, submit.sca_type) || !reader.octet(first)) {
        error = "no service-centre address";
        return false;
    }
    if ((first & 0x03) != 1) {
        error = "not an SMS-SUBMIT";
        return false;
    }
    submit.reject_duplicates = (first & 0x04) != 0;
    submit.validity_format = (first >> 3) & 0x03;
    submit.status_report = (first & 0x20) != 0;
    submit.reply_path = (first & 0x80) != 0;
    // The operands are evaluated from left to right, which is the order of the fields on the wire,
    // so they must not be rearranged. The first read that fails ends the chain.
    if (!reader.octet(submit.reference) || !read_address(reader, submit.destination) || !reader.octet(submit.pid) ||
        !reader.octet(submit.dcs)) {
        error = "header cut short";
        return false;
    }
    // Format 0 has no validity period, format 2 a single octet, and formats 1 and 3 take seven.
    // encode_submit uses the same sizes.
    size_t validity = submit.validity_format == 0 ? 0 : submit.validity_format == 2 ? 1 : 7;
    if (!reader.take(validity, submit.validity)) {
        error = "validity period cut short";
        return false;
    }
    return read_user_data(reader, submit.dcs, (first & 0x40) != 0, submit.user_data, error) && finish(reader, error);
}

bool decode_deliver(const std::string& hex, Deliver& deliver, std::string& error) {
    std::string bytes;
    if (!start(hex, bytes, error)) return false;
    Reader reader(bytes);
    deliver = Deliver();
    int first = 0;
    if (!read_sca(reader, deliver.sca, deliver.sca_type) || !reader.octet(first)) {
        error = "no service-centre address";
        return false;
    }
    if ((first & 0x03) != 0) {
        error = "not an SMS-DELIVER";
        return false;
    }
    // The bit has the opposite sense: set, it says that no more messages are waiting.
    deliver.more_messages = (first & 0x04) == 0;
    deliver.status_report = (first & 0x20) != 0;
    deliver.reply_path = (first & 0x80) != 0;
    std::string stamp;
    // Taking exactly 7 octets matters, since timestamp_text indexes that many without checking.
    if (!read_address(reader, deliver.originator) || !reader.octet(deliver.pid) || !reader.octet(deliver.dcs) ||
        !reader.take(7, stamp)) {
        error = "header cut short";
        return false;
    }
    deliver.timestamp = timestamp_text(stamp);
    return read_user_data(reader, deliver.dcs, (first & 0x40) != 0, deliver.user_data, error) &&
           finish(reader, error);
}

bool decode_status_report(const std::string& hex, StatusReport& report, std::string& error) {
    std::string bytes;
    if (!start(hex, bytes, error)) return false;
    Reader reader(bytes);
    report = StatusReport();
    int first = 0;
    if (!read_sca(reader, report.sca, report.sca_type) || !reader.octet(first)) {
        error = "no service-centre address";
        return false;
    }
    if ((first & 0x03) != 2) {
        error = "not an SMS-STATUS-REPORT";
        return false;
    }
    std::string stamp, discharge;
    if (!reader.octet(report.reference) || !read_address(reader, report.recipient) || !reader.take(7, stamp) ||
        !reader.take(7, discharge) || !reader.octet(report.status)) {
        error = "report cut short";
        return false;
    }
    report.timestamp = timestamp_text(stamp);
    report.discharge = timestamp_text(discharge);
    return true;  // optional parameters after the status are not read
}

std::string encode_submit(const Submit& s) {
    int validity_format = s.validity_format & 0x03;
    std::string validity = s.validity;
    size_t wanted = validity_format == 0 ? 0 : validity_format == 2 ? 1 : 7;
    // Fits the period to its format, because a wrong size would shift the fields after it: a
    // longer one is cut, a missing single octet becomes 0xA7 and missing others zero.
    validity.resize(wanted, validity_format == 2 ? static_cast<char>(0xA7) : '\0');
    // Asks the same function that write_user_data uses, so the header bit 0x40 is set exactly when
    // a header is written.
    bool header = !header_with_concat(s.user_data).empty();
    int first = 0x01 | (s.reject_duplicates ? 0x04 : 0) | validity_format << 3 | (s.status_report ? 0x20 : 0) |
                (header ? 0x40 : 0) | (s.reply_path ? 0x80 : 0);
    std::string out = write_sca(s.sca, s.sca_type) + static_cast<char>(first) + static_cast<char>(s.reference & 0xFF) +
                      write_address(s.destination) + static_cast<char>(s.pid) + static_cast<char>(s.dcs) + validity +
                      write_user_data(s.user_data);
    return to_hex(out);
}

std::string encode_deliver(const Deliver& d) {
    bool header = !header_with_concat(d.user_data).empty();
    int first = 0x00 | (d.more_messages ? 0 : 0x04) | (d.status_report ? 0x20 : 0) | (header ? 0x40 : 0) |
                (d.reply_path ? 0x80 : 0);
    std::string out = write_sca(d.sca, d.sca_type) + static_cast<char>(first) + write_address(d.originator) +
                      static_cast<char>(d.pid) + static_cast<char>(d.dcs) + timestamp_octets(d.timestamp) +
                      write_user_data(d.user_data);
    return to_hex(out);
}

std::string encode_status_report(const StatusReport& r) {
    // 0x06 is message type 2 with bit 0x04 set, the bit that encode_deliver sets when no more
    // messages are waiting.
    std::string out = write_sca(r.sca, r.sca_type) + static_cast<char>(0x06) + static_cast<char>(r.reference & 0xFF) +
                      write_address(r.recipient) + timestamp_octets(r.timestamp) + timestamp_octets(r.discharge) +
                      static_cast<char>(r.status);
    return to_hex(out);
}

std::u32string gsm7_to_unicode(const std::string& septets) {
    std::u32string out;
    for (size_t i = 0; i < septets.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(septets[i]) & 0x7F;
        if (c != kEscape) {
            out += kGsm7Base[c];
            continue;
        }
        // An escape with nothing after it is shown as a space.
        if (i + 1 >= septets.size()) {
            out += U' ';
            break;
        }
        // Moves the index on, so the second septet is not read again as a character of its own.
        unsigned char code = static_cast<unsigned char>(septets[++i]) & 0x7F;
        char32_t character = kGsm7Base[code];  // an unknown escape shows the base character
        for (const Extension& e : kGsm7Extension)
            if (e.code == code) character = e.character;
        out += character;
    }
    return out;
}

bool unicode_to_gsm7(const std::u32string& text, std::string& septets) {
    septets.clear();
    bool all = true;
    for (char32_t c : text) {
        int code = -1;
        for (int g = 0; g < 128 && code < 0; ++g)
            if (kGsm7Base[g] == c && g != kEscape) code = g;
        if (code >= 0) {
            septets += static_cast<char>(code);
            continue;
        }
        bool extended = false;
        for (const Extension& e : kGsm7Extension) {
            if (e.character != c) continue;
            septets += static_cast<char>(kEscape);
            septets += static_cast<char>(e.code);
            extended = true;
            break;
        }
        if (!extended) {
            // The conversion goes on with a substitute, so the septets are usable even when the
            // result is false; false only says that something was lost.
            septets += '?';
            all = false;
        }
    }
    return all;
}

std::u32string ucs2_to_unicode(const std::string& octets) {
    std::u32string out;
    for (size_t i = 0; i + 1 < octets.size(); i += 2) {
        char32_t unit = static_cast<unsigned char>(octets[i]) << 8 | static_cast<unsigned char>(octets[i + 1]);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < octets.size()) {
            char32_t low = static_cast<unsigned char>(octets[i + 2]) << 8 | static_cast<unsigned char>(octets[i + 3]);
            if (low >= 0xDC00 && low < 0xE000) {
                out += 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
                continue;
            }
        }
        out += unit;
    }
    if (octets.size() % 2 != 0) out += 0xFFFD;  // half a unit: shown, not dropped
    return out;
}

std::string unicode_to_ucs2(const std::u32string& text) {
    std::string out;
    auto unit = [&out](char32_t u) {
        out += static_cast<char>(u >> 8 & 0xFF);
        out += static_cast<char>(u & 0xFF);
    };
    for (char32_t c : text) {
        if (c >= 0x10000 && c <= 0x10FFFF) {
            // Example: 0x1F600 less 0x10000 is 0xF600; its upper bits, 0x3D, give D83D and its
            // lower ten, 0x200, give DE00.
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c > 0xFFFF ? 0xFFFD : c);
        }
    }
    return out;
}

std::string pack_septets(const std::string& septets, int fill_bits) {
    std::string out;
    // Starting the count at fill_bits leaves that many zero bits ahead of the first septet, which
    // write_user_data needs after a header.
    unsigned bits = 0, count = static_cast<unsigned>(fill_bits);
    for (unsigned char s : septets) {
        // Septets fill the octets from the low bit up. For "he", 0x68 | 0x65 << 7 = 0x32E8: E8
        // goes out at once, and the 6 bits left over become 32.
        bits |= static_cast<unsigned>(s & 0x7F) << count;
        count += 7;
        while (count >= 8) {
            out += static_cast<char>(bits & 0xFF);
            bits >>= 8;
            count -= 8;
        }
    }
    // Flushes the last partial octet, its unused high bits being zero.
    if (count > 0) out += static_cast<char>(bits & 0xFF);
    return out;
}

// The caller has to supply the count: 7 septets leave 7 zero bits in their last octet, which would
// otherwise read as an eighth septet, '@'.
std::string unpack_septets(const std::string& octets, size_t count, int fill_bits) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        size_t bit = i * 7 + static_cast<size_t>(fill_bits);
        size_t byte = bit / 8;
        if (byte >= octets.size()) break;
        unsigned value = static_cast<unsigned char>(octets[byte]);
        // A septet can straddle two octets, so the next one is added when there is one. In E8 32
        // the second septet starts at bit 7: 0x32E8 >> 7 & 0x7F = 0x65.
        if (byte + 1 < octets.size()) value |= static_cast<unsigned>(static_cast<unsigned char>(octets[byte + 1])) << 8;
        out += static_cast<char>((value >> (bit % 8)) & 0x7F);
    }
    return out;
}

Alphabet alphabet_for(const std::u32string& text) {
    std::string septets;
    return unicode_to_gsm7(text, septets) ? Alphabet::Gsm7 : Alphabet::Ucs2;
}

namespace {

// Cuts units into parts of at most `per_part` (all in one when they fit in
// `alone`); `may_end_before(i)` says whether a part may end before unit i.
template <typename MayEnd>
std::vector<std::string> cut_units(const std::string& units, size_t unit_size, size_t alone, size_t per_part,
                                   MayEnd may_end_before) {
    size_t count = units.size() / unit_size;
    if (count <= alone) return {units};
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < count) {
        size_t end = std::min(count, start + per_part);
        while (end < count && end > start + 1 && !may_end_before(end)) --end;
        parts.push_back(units.substr(start * unit_size, (end - start) * unit_size));
        start = end;
    }
    return parts;
}

bool finish_split(Alphabet alphabet, std::vector<std::string> pieces, int reference, int max_parts, Split& split,
                  std::string& error) {
    int limit = std::max(1, std::min(max_parts, 255));
    if (pieces.size() > static_cast<size_t>(limit)) {
        error = "the text takes " + std::to_string(pieces.size()) + " parts, more than the " + std::to_string(limit) +
                " allowed";
        return false;
    }
    split = Split();
    split.alphabet = alphabet;
    for (size_t i = 0; i < pieces.size(); ++i) {
        UserData part;
        part.alphabet = alphabet;
        part.data = std::move(pieces[i]);
        if (pieces.size() > 1) {
            part.concat.reference = reference & 0xFF;
            part.concat.total = static_cast<int>(pieces.size());
            part.concat.part = static_cast<int>(i + 1);
        }
        split.parts.push_back(std::move(part));
    }
    return true;
}

}  // namespace

bool split_text_as(Alphabet alphabet, const std::u32string& text, int reference, int max_parts, Split& split,
                   std::string& error) {
    if (alphabet == Alphabet::Gsm7) {
        std::string septets;
        unicode_to_gsm7(text, septets);
        // an escape and the code after it stay in one part
        auto may_end_before = [&septets](size_t i) { return septets[i - 1] != static_cast<char>(kEscape); };
        return finish_split(alphabet, cut_units(septets, 1, kSeptetsAlone, kSeptetsPerPart, may_end_before),
                            reference, max_parts, split, error);
    }
    if (alphabet == Alphabet::Ucs2) {
        std::string octets = unicode_to_ucs2(text);
        // the two halves of a surrogate pair stay in one part
        auto may_end_before = [&octets](size_t i) {
            unsigned high = static_cast<unsigned char>(octets[2 * (i - 1)]);
            return high < 0xD8 || high > 0xDB;
        };
        return finish_split(alphabet, cut_units(octets, 2, kUnitsAlone, kUnitsPerPart, may_end_before), reference,
                            max_parts, split, error);
    }
    std::string octets;
    for (char32_t c : text) octets += static_cast<char>(c & 0xFF);
    return split_octets(octets, reference, max_parts, split, error);
}

bool split_text(const std::u32string& text, int reference, int max_parts, Split& split, std::string& error) {
    return split_text_as(alphabet_for(text), text, reference, max_parts, split, error);
}

bool split_octets(const std::string& octets, int reference, int max_parts, Split& split, std::string& error) {
    return finish_split(Alphabet::Data8, cut_units(octets, 1, kOctetsAlone, kOctetsPerPart, [](size_t) { return true; }),
                        reference, max_parts, split, error);
}

std::vector<std::string> encode_submits(const Submit& base, const Split& split) {
    std::vector<std::string> pdus;
    Submit submit = base;
    submit.dcs = (base.dcs & ~0x0C) | dcs_of(split.alphabet);
    for (const UserData& part : split.parts) {
        submit.user_data = part;
        pdus.push_back(encode_submit(submit));
    }
    return pdus;
}

std::u32string text_of(const UserData& user_data) {
    switch (user_data.alphabet) {
    case Alphabet::Gsm7: return gsm7_to_unicode(user_data.data);
    case Alphabet::Ucs2: return ucs2_to_unicode(user_data.data);
    case Alphabet::Data8: break;
    }
    std::u32string out;
    for (unsigned char c : user_data.data) out += c;
    return out;
}

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would give an index outside the table.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

bool from_hex(const std::string& hex, std::string& bytes) {
    // Empty text passes and gives no bytes; pdu_type tests for that itself, and the decoders fail
    // at their first read.
    if (hex.size() % 2 != 0) return false;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = common::hex_digit_value(hex[i]), low = common::hex_digit_value(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
    }
    // Assigned only after every digit has been accepted, so a failure leaves the caller's bytes
    // unchanged.
    bytes = out;
    return true;
}

}  // namespace pdu
