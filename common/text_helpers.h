// Small text helpers that several programs and the tests share.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Whether the text begins with the prefix (bytes, NUL bytes included).
bool starts_with(std::string_view text, std::string_view prefix);

// vsnprintf into a string: formatted once into the stack when the text is
// shorter than 4 kB (log lines and the like), a second time at its size
// when longer. Empty on a format error.
std::string vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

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

// The one escape for what people read (gwctl, the live view, log and
// standard error lines): a control byte of ISO 8859-1 (C0, DEL, C1: ESC and
// CSI among them) becomes visible, "\r", "\n", "\t" or "\xNN" (upper-case
// digits), unless it is listed in `kept`; every other byte stays as it is,
// so an honest text reads the same.
constexpr bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0); }
std::string escape_controls(std::string_view text, std::string_view kept = "");

// A line for a log or standard error: its controls escaped, and cut at
// kMostLineBytes with the count of bytes cut said at its end
// (" [... 1234 bytes cut]"), so a modem that writes megabytes writes
// lines of a known length.
constexpr size_t kMostLineBytes = 4000;
std::string bounded_line(std::string_view text, std::string_view kept = "");

// The value of one hexadecimal digit in either letter case; -1 for any other byte.
int hex_digit_value(char c);

// Code points for what people read in ISO 8859-1 (the log lines and the
// live view): each up to U+00FF as its byte, each past it as "\uXXXX"
// (upper-case digits, five or six past U+FFFF), the form gwctl writes for a
// character a terminal cannot show. Control bytes are left to the escape
// of the place the text goes (escape_controls, the log's own).
std::string latin1_or_escaped(const std::u32string& code_points);

// Appends one code point (at most 0x10FFFF) as one to four bytes of UTF-8.
void append_utf8(std::string& out, unsigned code);

// The code point of the UTF-8 sequence that starts at `at` (which is inside
// the text), and `at` moved past it; -1 and `at` unchanged for a malformed,
// overlong or cut sequence, a surrogate or a value beyond 0x10FFFF.
long next_utf8_code_point(const std::string& text, size_t& at);

}  // namespace common
