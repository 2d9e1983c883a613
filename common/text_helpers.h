// Small text helpers that several programs and the tests share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Whether the text begins with the prefix (bytes, NUL bytes included).
bool starts_with(std::string_view text, std::string_view prefix);

// What a buffer of capacity bytes keeps of a NUL-terminated text: at most
// capacity - 1 characters.
std::string cut(const char* text, size_t capacity);

// Splits at the exact separator. Text after the last separator is a field
// of its own; a separator at the very end closes the last field and opens no
// new one. An empty text has no fields.
std::vector<std::string> split_fields(std::string_view text, std::string_view separator);

// Decimal value the way atoi reads it (leading blanks, sign, digits; 0 when
// there are none), held within the range of int.
int leading_decimal(std::string_view text);

// Bytes shown in printable ASCII for a log line, a live view or a test
// trace: each byte listed in `named` as its C escape ("\r", "\n", "\t",
// "\0", "\\", "\""), every other byte outside 0x20 to 0x7e as "\xNN" with
// lower- or upper-case digits, all the rest as it is.
enum class HexDigits { kLower, kUpper };
std::string escape_bytes(std::string_view bytes, std::string_view named, HexDigits digits);

// The value of one hexadecimal digit in either letter case; -1 for any other byte.
int hex_digit_value(char c);

// Appends one code point (at most 0x10FFFF) as one to four bytes of UTF-8.
void append_utf8(std::string& out, unsigned code);

}  // namespace common
