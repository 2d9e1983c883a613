// Small text helpers that several programs and the tests share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Whether the text begins with the prefix (bytes, NUL bytes included).
bool starts_with(std::string_view text, std::string_view prefix);

// What a buffer of capacity bytes keeps of a NUL-terminated text: at most
// capacity - 1 characters.
std::string cut(const char* text, size_t capacity);

// Bytes shown in printable ASCII for a log line, a live view or a test
// trace: each byte listed in `named` as its C escape ("\r", "\n", "\t",
// "\0", "\\", "\""), every other byte outside 0x20 to 0x7e as "\xNN" with
// lower- or upper-case digits, all the rest as it is.
enum class HexDigits { kLower, kUpper };
std::string escape_bytes(std::string_view bytes, std::string_view named, HexDigits digits);

}  // namespace common
