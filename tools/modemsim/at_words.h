// Small pieces of AT command lines, shared by the two modem families.
#pragma once

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace modemsim {
namespace at {

inline std::string upper(const std::string& text) {
    std::string out;
    for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

inline std::string trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

inline std::string unquote(const std::string& text) {
    std::string t = trim(text);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
    return t;
}

inline bool is_quoted(const std::string& text) {
    std::string t = trim(text);
    return t.size() >= 2 && t.front() == '"' && t.back() == '"';
}

// A whole decimal number, or false.
inline bool parse_int(const std::string& text, int& value) {
    std::string t = trim(text);
    if (t.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(t.c_str(), &end, 10);
    if (*end != '\0' || v < -1000000 || v > 1000000) return false;
    value = static_cast<int>(v);
    return true;
}

// Fields between commas; a comma inside double quotes is part of its field.
inline std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            fields.push_back(trim(field));
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(trim(field));
    return fields;
}

}  // namespace at
}  // namespace modemsim
