// The rules every sending flow shares, as pure functions: number cleaning
// and its length limit, the text rewrites, the split of long texts into
// numbered parts with their headers, and the message id of an API job.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gsmlinkd {

// The AT+CMGS command line is built in 80 bytes, a part text (header
// included) and its code page 437 copy in 281.
constexpr size_t kCommandLineSize = 80;
constexpr size_t kPartTextSize = 281;

// Keeps a leading '+' and, of the rest, the decimal digits in their order.
void clean_number(char* number);
// The digits of a cleaned number (a leading '+' not counted) are at most
// max_digits; 0 means no limit.
bool check_number_length(const char* number, int max_digits);
bool number_has_digit(const char* number);

// One line of /var/config/international_dialing (at most 29 characters).
// True when the line decides the setting: "int-dialing=disable" anywhere
// gives 0, a line holding "max-digits" is read as "max-digits=%d" (a line
// that does not have that form decides without changing the value).
bool parse_international_dialing_line(const char* line, int32_t* max_digits);

// The value of "mung_outgoing_sms_plus" read as a C number (decimal, 0x
// hexadecimal, leading-0 octal): the character that replaces '+' in texts,
// or -1 when texts stay as they are (the low byte is '+' itself, or 0,
// which would cut the text at its first '+').
int plus_replacement(const char* value);
// Every '+' becomes the replacement (unless it is -1), every carriage
// return a line feed. In place.
void rewrite_text(char* text, int plus_replacement_char);

// Ctrl-Z (0x1A) ends the text entry after AT+CMGS and ESC (0x1B) cancels it:
// inside a text either would let the rest of it reach the modem as
// commands. Each becomes a space, in place, in the bytes as they go to the
// line (a hexadecimal text goes as digits, whatever they stand for). The
// number of bytes replaced.
size_t blank_entry_controls(char* text, size_t length);

// The split of a text of length characters (hexadecimal digits for
// encoding 2 and above): split when longer than one message of the
// encoding (160, 140, 280), then into parts of 154, 134 or 256 characters.
struct SplitPlan {
    int32_t is_spanned = 0;
    int32_t span_len = 0;
    int32_t total_span = 0;
};
SplitPlan split_rule(long length, int enctype);

// "(1of3)" for encodings 0 and 1; the same in UCS2 hexadecimal digits,
// "0028" "0031" "006F0066" "0033" "0029", for encoding 2 and above.
// Returns the header's length; the output stays terminated within capacity.
size_t part_header(char* out, size_t capacity, int enctype, int part, int total);
// The header of part p of n, then at most span_len characters of the text
// from (p - 1) * span_len on. Cut at the capacity, always terminated.
size_t build_part_text(char* out, size_t capacity, int enctype, int part, int total, const char* text,
                       int span_len);

// The message id of an API job: the second field of the path split at '-'
// characters ("/var/tmp/job-77-1" gives 77). False when the path has fewer
// than two fields; the id is then left alone.
bool api_message_id(const char* path, uint32_t* id);

}  // namespace gsmlinkd
