/*
 * Turns bytes, numbers and code points into text for logs and people, and takes small pieces of
 * text apart again. The functions keep nothing between calls, so they can be called in any order.
 * Both escapers draw their letters from escape_letter, and bounded_line cuts first and then hands
 * the rest to escape_controls. append_utf8 and next_utf8_code_point are opposite directions of one
 * encoding, but only the reader checks its input.
 */
#include "text_helpers.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace common {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string vformat(const char* format, va_list args) {
    va_list again;
    // The first vsnprintf uses up args, so the second pass for a long text needs its own copy,
    // taken before it.
    va_copy(again, args);
    char short_text[4096];
    const int needed = std::vsnprintf(short_text, sizeof short_text, format, args);
    std::string text;
    // The count leaves out the closing NUL: 4095 characters still fit here, 4096 take the second
    // pass.
    if (needed > 0 && static_cast<size_t>(needed) < sizeof short_text) {
        text.assign(short_text, static_cast<size_t>(needed));
    } else if (needed > 0) {
        text.assign(static_cast<size_t>(needed), '\0');
        // The extra byte is the string's own terminator, over which vsnprintf writes the same NUL.
        std::vsnprintf(&text[0], text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

std::string cut(const char* text, size_t capacity) {
    size_t length = std::strlen(text);
    return std::string(text, length < capacity ? length : capacity - 1);
}

std::vector<std::string> split_fields(std::string_view text, std::string_view separator) {
    std::vector<std::string> fields;
    size_t pos = 0;
    // With "," as separator, "a,,b," gives "a", "" and "b": pos then equals the size and the loop
    // ends. The separator must not be empty, as pos advances by its size.
    while (pos < text.size()) {
        size_t found = text.find(separator, pos);
        if (found == std::string_view::npos) {
            fields.emplace_back(text.substr(pos));
            break;
        }
        fields.emplace_back(text.substr(pos, found - pos));
        pos = found + separator.size();
    }
    return fields;
}

int leading_decimal(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    long long value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        value = value * 10 + (text[pos++] - '0');
        // One past INT_MAX is kept because "-2147483648" needs it: negated it is exactly INT_MIN,
        // while without a sign it is cut to INT_MAX below.
        if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;  // held, not overflowed
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

namespace {
// the letter of a byte's C escape ("\r" is 'r'), 0 for a byte without one
char escape_letter(unsigned char c) {
    switch (c) {
    case '\r': return 'r';
    case '\n': return 'n';
    case '\t': return 't';
    case '\0': return '0';
    case '\\': return '\\';
    case '"': return '"';
    default: return 0;
    }
}
}  // namespace

std::string escape_bytes(std::string_view bytes, std::string_view named, HexDigits digits) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        const char letter = escape_letter(c);
        // Tested before the printable range, or a listed quote or backslash would pass through
        // unescaped.
        if (letter != 0 && named.find(static_cast<char>(c)) != std::string_view::npos) {
            out += '\\';
            out += letter;
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, digits == HexDigits::kUpper ? "\\x%02X" : "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string escape_controls(std::string_view text, std::string_view kept) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (!is_control_byte(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else if (c == '\r' || c == '\n' || c == '\t') {
            // Only these three get a letter; a NUL comes out as "\x00" here, even though
            // escape_letter knows it.
            out += '\\';
            out += escape_letter(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string bounded_line(std::string_view text, std::string_view kept) {
    // The limit counts bytes before escaping, so 4000 control bytes can grow to 16000 characters.
    if (text.size() <= kMostLineBytes) return escape_controls(text, kept);
    return escape_controls(text.substr(0, kMostLineBytes), kept) + " [... " +
           std::to_string(text.size() - kMostLineBytes) + " bytes cut]";
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string latin1_or_escaped(const std::u32string& code_points) {
    std::string out;
    for (char32_t c : code_points) {
        if (c <= 0xFF) {
            out += static_cast<char>(c);
            continue;
        }
        char escape[16];
        std::snprintf(escape, sizeof escape, "\\u%04lX", static_cast<unsigned long>(c));
        out += escape;
    }
    return out;
}

// 0x20AC becomes E2 82 AC: the top 4 bits, then twice 6 bits. A surrogate is encoded like any
// other value, though next_utf8_code_point refuses it.
void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

long next_utf8_code_point(const std::string& text, size_t& at) {
    unsigned char first = static_cast<unsigned char>(text[at]);
    // The high bits of the first byte tell how many bytes follow; a stray continuation byte gives
    // -1.
    int extra = first < 0x80 ? 0 : (first & 0xE0) == 0xC0 ? 1 : (first & 0xF0) == 0xE0 ? 2 : (first & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0) return -1;
    // The mask keeps the payload bits: 0x1F, 0x0F or 0x07 for one, two or three following bytes.
    long value = extra == 0 ? first : first & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
        if (at + static_cast<size_t>(i) >= text.size()) return -1;
        unsigned char next = static_cast<unsigned char>(text[at + static_cast<size_t>(i)]);
        if ((next & 0xC0) != 0x80) return -1;
        value = (value << 6) | (next & 0x3F);
    }
    // Least value each length may carry: C0 80 decodes to 0, below 0x80, and is refused as
    // overlong.
    static const long smallest[] = {0, 0x80, 0x800, 0x10000};
    if (value < smallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    // Moved only on success, so a caller that goes on after -1 must step forward itself.
    at += static_cast<size_t>(extra) + 1;
    return value;
}

}  // namespace common
