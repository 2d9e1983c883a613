#include "text_helpers.h"

#include <cstdio>
#include <cstring>

namespace common {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string cut(const char* text, size_t capacity) {
    size_t length = std::strlen(text);
    return std::string(text, length < capacity ? length : capacity - 1);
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

}  // namespace common
