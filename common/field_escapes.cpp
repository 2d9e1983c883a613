#include "field_escapes.h"

namespace {
// XML 1.0 allows no C0 control but TAB, CR and LF, not even as a character reference.
bool forbidden_in_xml(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 && c != '\t' && c != '\r' && c != '\n';
}
}  // namespace

void append_xml_escaped(std::string& out, const std::string& text) {
    bool plain = text.find_first_of("&<>") == std::string::npos;
    for (size_t i = 0; plain && i < text.size(); ++i) plain = !forbidden_in_xml(text[i]);
    if (plain) {
        out += text;
        return;
    }
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += forbidden_in_xml(c) ? '?' : c; break;
        }
    }
}

std::string xml_escape_content(const std::string& text) {
    std::string escaped;
    append_xml_escaped(escaped, text);
    return escaped;
}

void append_line_breaks_encoded(std::string& out, const std::string& text) {
    // a field that cannot break its line is left as it is, percent signs included
    if (text.find_first_of("\r\n") == std::string::npos) {
        out += text;
        return;
    }
    for (char c : text) {
        switch (c) {
        // Once a field is encoded, its own percent signs must be too, or decoding would be
        // ambiguous: "5%" and a line feed become "5%25%0A".
        case '%': out += "%25"; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c; break;
        }
    }
}

std::string encode_line_breaks(const std::string& text) {
    std::string encoded;
    append_line_breaks_encoded(encoded, text);
    return encoded;
}

std::string form_value_encoded(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}
