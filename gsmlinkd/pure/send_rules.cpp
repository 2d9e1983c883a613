/*
 * Works on plain buffers and values, with no state kept between calls, so the results depend on
 * the arguments alone. Text edits happen in place and never lengthen a string. Splitting takes two
 * steps that must agree: split_rule picks the part length and count, then build_part_text is
 * called once per part with that same span_len and encoding, and puts the output of part_header in
 * front.
 */
#include "send_rules.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gsmlinkd {

namespace {
// One row per encoding: the longest single message, and the part length when split.
struct EncodingLimits {
    int single;
    int part;
};
// Indexed by encoding. Each part length leaves room for a header with single-digit numbers: 154 +
// 6 for "(1of3)" is 160, and 256 + 24 hexadecimal digits is 280.
const EncodingLimits kLimits[] = {{160, 154}, {140, 134}, {280, 256}};

const EncodingLimits& limits_of(int enctype) { return kLimits[enctype >= 2 ? 2 : (enctype < 0 ? 0 : enctype)]; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// The write position never passes the read position, so one buffer serves both: "+1 (555) 01"
// becomes "+155501".
void clean_number(char* number) {
    if (number == nullptr) return;
    char* out = number;
    const char* in = number;
    if (*in == '+') *out++ = *in++;
    for (; *in != '\0'; ++in) {
        if (is_digit(*in)) *out++ = *in;
    }
    *out = '\0';
}

bool check_number_length(const char* number, int max_digits) {
    if (max_digits == 0) return true;
    const char* digits = number[0] == '+' ? number + 1 : number;
    return static_cast<long>(std::strlen(digits)) <= max_digits;
}

bool number_has_digit(const char* number) {
    for (; *number != '\0'; ++number) {
        if (is_digit(*number)) return true;
    }
    return false;
}

bool parse_international_dialing_line(const char* line, int32_t* max_digits) {
    if (std::strstr(line, "int-dialing=disable") != nullptr) {
        *max_digits = 0;
        return true;
    }
    if (std::strstr(line, "max-digits") == nullptr) return false;
    int value = 0;
    // sscanf matches from the start of the line, so text before the key leaves the value as it
    // was.
    if (std::sscanf(line, "max-digits=%d\n", &value) == 1) *max_digits = value;
    return true;
}

int plus_replacement(const char* value) {
    long code = std::strtol(value, nullptr, 0);
    char replacement = static_cast<char>(code & 0xff);
    if (replacement == '+' || replacement == '\0') return -1;
    // Through unsigned char, a byte of 0x80 or above stays positive and cannot be taken for -1.
    return static_cast<unsigned char>(replacement);
}

void rewrite_text(char* text, int plus_replacement_char) {
    for (char* c = text; *c != '\0'; ++c) {
        if (*c == '+' && plus_replacement_char >= 0) *c = static_cast<char>(plus_replacement_char);
        else if (*c == '\r') *c = '\n';
    }
}

size_t blank_entry_controls(char* text, size_t length) {
    size_t replaced = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == 0x1a || text[i] == 0x1b) {
            text[i] = ' ';
            ++replaced;
        }
    }
    return replaced;
}

SplitPlan split_rule(long length, int enctype) {
    SplitPlan plan;
    const EncodingLimits& limits = limits_of(enctype);
    if (length <= limits.single) return plan;
    plan.is_spanned = 1;
    plan.span_len = limits.part;
    // Rounds up: 161 characters give (161 + 153) / 154 = 2 parts.
    plan.total_span = static_cast<int32_t>((length + limits.part - 1) / limits.part);
    return plan;
}

size_t part_header(char* out, size_t capacity, int enctype, int part, int total) {
    if (capacity == 0) return 0;
    int n;
    if (enctype >= 2) {
        n = std::snprintf(out, capacity, "%s%04x%s%04x%s", "0028", part + 0x30, "006F0066", total + 0x30, "0029");
    } else {
        n = std::snprintf(out, capacity, "%c%d%s%d%c", '(', part, "of", total, ')');
    }
    if (n < 0) return 0;
    // snprintf returns the length it wanted, so a cut header is reported as the capacity - 1
    // characters really there.
    return static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity - 1;
}

size_t build_part_text(char* out, size_t capacity, int enctype, int part, int total, const char* text,
                       int span_len) {
    size_t length = part_header(out, capacity, enctype, part, total);
    size_t text_length = std::strlen(text);
    size_t from = static_cast<size_t>(part - 1) * static_cast<size_t>(span_len);
    // Without this clamp, a part beyond the text's end would make the unsigned subtraction below
    // wrap around.
    if (from > text_length) from = text_length;
    size_t count = text_length - from;
    if (count > static_cast<size_t>(span_len)) count = static_cast<size_t>(span_len);
    if (length + count >= capacity) count = capacity - 1 - length;
    std::memcpy(out + length, text + from, count);
    length += count;
    out[length] = '\0';
    return length;
}

bool api_message_id(const char* path, uint32_t* id) {
    // fields as strtok finds them: runs of '-' separate, empty fields do not count
    const char* c = path;
    while (*c == '-') ++c;
    if (*c == '\0') return false;
    while (*c != '\0' && *c != '-') ++c;
    while (*c == '-') ++c;
    if (*c == '\0') return false;
    *id = static_cast<uint32_t>(std::strtoul(c, nullptr, 10));
    // A second field that does not start with a number still succeeds, with id 0.
    return true;
}

}  // namespace gsmlinkd
