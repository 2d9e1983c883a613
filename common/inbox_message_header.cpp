#include "inbox_message_header.h"

#include <cstring>
#include <string_view>

namespace inbox_message_header {

std::string encode(int32_t type, int32_t value) {
    char bytes[kSize];
    std::memcpy(bytes, &type, 4);
    std::memcpy(bytes + 4, &value, 4);
    return std::string(bytes, sizeof bytes);
}

bool decode(const char* data, size_t length, int32_t* type, int32_t* value) {
    // A short header leaves both outputs untouched.
    if (length < kSize) return false;
    std::memcpy(type, data, 4);
    std::memcpy(value, data + 4, 4);
    return true;
}

std::string encode_numbered(int32_t record_length, RecordNumber number) {
    char bytes[kNumberedSize];
    const int32_t type = kRecordType;
    std::memcpy(bytes, &type, 4);
    std::memcpy(bytes + 4, &record_length, 4);
    std::memcpy(bytes + 8, &number.series, 4);
    std::memcpy(bytes + 12, &number.number, 4);
    return std::string(bytes, sizeof bytes);
}

RecordNumber decode_number(const char* data, size_t length) {
    RecordNumber result;
    if (length < kNumberedSize) return result;
    std::memcpy(&result.series, data + 8, 4);
    std::memcpy(&result.number, data + 12, 4);
    if (result.series == 0) result.number = 0;
    return result;
}

std::string format_stored(uint32_t run, RecordNumber number) {
    return "stored " + std::to_string(run) + " " + std::to_string(number.series) + " " +
           std::to_string(number.number);
}

namespace {

// One decimal word of at most 32 bits, taken from the front of text up to a
// space or its end; false for no digits, another byte, or a larger value.
bool take_number(std::string_view& text, uint32_t* value) {
    size_t digits = 0;
    uint64_t result = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        result = result * 10 + static_cast<uint64_t>(text[digits] - '0');
        if (result > UINT32_MAX) return false;
        ++digits;
    }
    if (digits == 0) return false;
    text.remove_prefix(digits);
    *value = static_cast<uint32_t>(result);
    return true;
}

bool take_space(std::string_view& text) {
    if (text.empty() || text[0] != ' ') return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

bool parse_stored(const char* data, size_t length, uint32_t* run, RecordNumber* number) {
    std::string_view text(data, length);
    const std::string_view word = "stored ";
    if (text.substr(0, word.size()) != word) return false;
    text.remove_prefix(word.size());
    RecordNumber got;
    uint32_t got_run = 0;
    if (!take_number(text, &got_run) || !take_space(text) || !take_number(text, &got.series) ||
        !take_space(text) || !take_number(text, &got.number) || !text.empty() || got.series == 0) {
        return false;
    }
    *run = got_run;
    *number = got;
    return true;
}

}  // namespace inbox_message_header
