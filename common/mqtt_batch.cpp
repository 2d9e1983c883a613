/*
 * Converts stored messages to UTF-8 JSON payloads, frames them as lines of a batch, and reads both
 * layers back. On the way out, batch_line puts a modem number before what payload builds, and
 * batch_head supplies the line that must come first. On the way in, parse_batch splits the lines
 * without looking inside the JSON, and read_payload takes a single payload apart. The framing
 * rests on json_string escaping line feeds, and read_payload relies on the exact member order and
 * spacing of payload, so these have to change together.
 */
#include "mqtt_batch.h"

#include "text_helpers.h"

#include <cstdio>
#include <cstdlib>

namespace mqtt_batch {

namespace {

constexpr unsigned kReplacement = 0xFFFD;

// The code unit of four digits at pos, or -1 when they are not four hexadecimal digits.
long code_unit(const std::string& digits, size_t pos) {
    // A group cut short by the end of the text is reported like one with bad digits. This also
    // lets ucs2_hex_to_utf8 look one group ahead without a length check of its own.
    if (pos + 4 > digits.size()) return -1;
    long unit = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
        const int value = common::hex_digit_value(digits[i]);
        if (value < 0) return -1;
        unit = unit * 16 + value;
    }
    return unit;
}

// Both tests are false for the -1 of code_unit, so a bad group is not mistaken for half of a pair.
bool high_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    out.reserve(latin1.size());
    // The cast keeps bytes from 0x80 up at their own value; where char is signed, 0xE9 would
    // otherwise arrive as a negative number.
    for (char c : latin1) common::append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

std::string ucs2_hex_to_utf8(const std::string& digits) {
    std::string out;
    // Works in steps of four digits, so one bad group costs one U+FFFD and the groups after it
    // stay in step. "00410" gives "A" and one U+FFFD for the short tail.
    for (size_t pos = 0; pos < digits.size(); pos += 4) {
        const long unit = code_unit(digits, pos);
        if (unit < 0) {
            common::append_utf8(out, kReplacement);
        } else if (high_surrogate(unit) && low_surrogate(code_unit(digits, pos + 4))) {
            const long low = code_unit(digits, pos + 4);
            // Each half carries ten bits. For "D83DDE00" the high half gives 0x3D << 10 = 0xF400
            // and the low half 0x200, so the sum with 0x10000 is 0x1F600. The extra step of 4 then
            // skips the low half, which would otherwise be read again as a lone surrogate.
            common::append_utf8(out, static_cast<unsigned>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
            pos += 4;
        } else if (high_surrogate(unit) || low_surrogate(unit)) {
            common::append_utf8(out, kReplacement);
        } else {
            common::append_utf8(out, static_cast<unsigned>(unit));
        }
    }
    return out;
}

std::string text_as_utf8(const std::string& stored, int enc_type) {
    return enc_type == 2 ? ucs2_hex_to_utf8(stored) : latin1_to_utf8(stored);
}

const char* encoding_name(int enc_type) {
    if (enc_type == 1) return "Extended ASCII";
    if (enc_type == 2) return "Unicode";
    // Covers 0 and the -1 for no encoding, as well as any other value.
    return "ASCII";
}

namespace {
bool hex4(const std::string& s, size_t at, unsigned long& value) {
    if (at + 4 > s.size()) return false;
    // `value` may hold a partial number when this returns false, so callers must not use it then.
    value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const int digit = common::hex_digit_value(s[i]);
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    return true;
}
}  // namespace

// `at` moves only on success, while `value` is cleared at the start and may hold part of the text
// after a failure. Bytes other than a quote or backslash are copied unchecked.
bool json_string_value(const std::string& json, size_t& at, std::string& value) {
    if (at >= json.size() || json[at] != '"') return false;
    value.clear();
    for (size_t i = at + 1; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') {
            at = i + 1;
            return true;
        }
        if (c != '\\') {
            value += c;
            continue;
        }
        // A backslash as the last byte has nothing to escape, so the literal does not end
        // properly.
        if (++i >= json.size()) return false;
        switch (json[i]) {
        case '"': value += '"'; break;
        case '\\': value += '\\'; break;
        case '/': value += '/'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'u': {
            unsigned long code;
            if (!hex4(json, i + 1, code)) return false;
            // Leaves i on the last of the four digits; the loop's own step moves past it.
            i += 4;
            unsigned long low;
            // A second escape is joined only if it is a low surrogate: the backslash and u sit at
            // i + 1 and i + 2, its digits at i + 3 to i + 6. Otherwise the first half becomes
            // U+FFFD and the following escape is decoded on its own in the next turn.
            if (code >= 0xD800 && code < 0xDC00 && i + 6 < json.size() + 0 && json.compare(i + 1, 2, "\\u") == 0 &&
                hex4(json, i + 3, low) && low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            } else if (code >= 0xD800 && code < 0xE000) {
                code = 0xFFFD;
            }
            common::append_utf8(value, static_cast<unsigned>(code));
            break;
        }
        default: return false;
        }
    }
    return false;
}

// Accepts just the layout payload writes: this member order, no spaces, nothing after the closing
// brace. Members are stored as they are read, so `out` may be partly filled when the result is
// false.
bool read_payload(const std::string& payload, ReadPayload& out) {
    // the members in the order payload() writes them
    static const char* const names[] = {"modem", "sim_number", "sender", "date", "time", "text", "encoding", "key"};
    size_t at = 0;
    if (payload.compare(0, 1, "{") != 0) return false;
    at = 1;
    for (const char* name : names) {
        // `at` is 1 only in front of the first member, so that one is expected without a comma and
        // the others with one.
        const std::string head = std::string(at == 1 ? "" : ",") + "\"" + name + "\":";
        if (payload.compare(at, head.size(), head) != 0) return false;
        at += head.size();
        const std::string key = name;
        // These two are bare numbers, the rest are string literals. The key is read as long long
        // because the modem's int could be too small for it.
        if (key == "modem" || key == "key") {
            size_t end = at;
            while (end < payload.size() && ((payload[end] >= '0' && payload[end] <= '9') || payload[end] == '-')) ++end;
            if (end == at) return false;
            long long number = std::strtoll(payload.substr(at, end - at).c_str(), nullptr, 10);
            if (key == "modem") out.modem = static_cast<int>(number);
            else out.key = number;
            at = end;
            continue;
        }
        std::string value;
        if (!json_string_value(payload, at, value)) return false;
        if (key == "sim_number") out.sim_number = value;
        else if (key == "sender") out.sender = value;
        else if (key == "date") out.date = value;
        else if (key == "time") out.time = value;
        else if (key == "text") out.text = value;
        else out.encoding = value;
    }
    return payload.compare(at, std::string::npos, "}") == 0;
}

std::string json_string(const std::string& utf8) {
    std::string out = "\"";
    out.reserve(utf8.size() + 2);
    for (char c : utf8) {
        // The range test below needs the unsigned value: as a signed char, the bytes of a
        // multi-byte UTF-8 character would be negative and be escaped as control characters.
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// The member names and their order are repeated in read_payload, which rejects a payload that
// differs. Only the text depends on enc_type; the other strings are converted as ISO 8859-1.
std::string payload(const Message& m) {
    std::string out = "{\"modem\":" + std::to_string(m.modem);
    out += ",\"sim_number\":" + json_string(latin1_to_utf8(m.sim_number));
    out += ",\"sender\":" + json_string(latin1_to_utf8(m.sender));
    out += ",\"date\":" + json_string(latin1_to_utf8(m.date));
    out += ",\"time\":" + json_string(latin1_to_utf8(m.time));
    out += ",\"text\":" + json_string(text_as_utf8(m.text, m.enc_type));
    out += ",\"encoding\":" + json_string(encoding_name(m.enc_type));
    out += ",\"key\":" + std::to_string(m.key) + "}";
    return out;
}

std::string batch_line(const Message& message) {
    return std::to_string(message.modem) + " " + payload(message) + "\n";
}

// The payload goes in unchanged, so it must be one JSON object without a line feed, or parse_batch
// will refuse the batch.
std::string outcome_line(int modem, const std::string& payload) {
    return std::to_string(modem) + " " + kOutcomeWord + " " + payload + "\n";
}

std::string batch_head() { return std::string(kFirstLine) + "\n"; }

// A batch of only the first line is valid and gives no entries. One bad line makes the whole
// result false, though `entries` then still holds the lines before it.
bool parse_batch(const std::string& body, std::vector<Entry>& entries) {
    entries.clear();
    const std::string head = batch_head();
    if (body.compare(0, head.size(), head) != 0) return false;
    size_t pos = head.size();
    while (pos < body.size()) {
        size_t end = body.find('\n', pos);
        if (end == std::string::npos) return false;  // every line ends with its line feed
        const std::string line = body.substr(pos, end - pos);
        pos = end + 1;
        // the modem number (decimal), a space, "outcome " for an outcome line, a JSON object
        size_t digits = 0;
        while (digits < line.size() && digits < 4 && line[digits] >= '0' && line[digits] <= '9') ++digits;
        const std::string word = std::string(" ") + kOutcomeWord + " ";
        const bool outcome = line.compare(digits, word.size(), word) == 0;
        // The index where the JSON begins: for "3 {...}" it is 1 + 1 = 2, for "3 outcome {...}" it
        // is 1 + 9 = 10.
        const size_t json = digits + (outcome ? word.size() : 1);
        // The length test comes before the lines are indexed and demands room for at least "{}";
        // without it a short line would be read past its end.
        if (digits == 0 || json + 2 > line.size() || line[json - 1] != ' ' || line[json] != '{' || line.back() != '}') {
            return false;
        }
        entries.push_back(Entry{std::stoi(line.substr(0, digits)), line.substr(json), outcome});
    }
    return true;
}

}  // namespace mqtt_batch
