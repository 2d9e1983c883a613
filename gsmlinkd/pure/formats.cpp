#include "formats.h"

#include <cstdio>
#include <cstring>

namespace gsmlinkd {

SafeText& SafeText::add(const char* text) {
    // One byte is kept back for the terminator: a capacity of 8 takes 7 characters. A null text
    // adds nothing, and a capacity of 0 writes nothing at all.
    for (; text && *text && length_ + 1 < capacity_; ++text) buffer_[length_++] = *text;
    if (capacity_ > 0) buffer_[length_] = '\0';
    return *this;
}

SafeText& SafeText::add(long number) {
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic also works for the smallest long, whose positive value does
    // not fit a long.
    unsigned long magnitude = number < 0 ? 0UL - static_cast<unsigned long>(number) : static_cast<unsigned long>(number);
    // Digits come out lowest first and are turned round below; the do loop makes 0 give one digit.
    // A 64-bit number needs at most 19 digits, a sign and the terminator, which fit in 24 bytes.
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) digits[n++] = '-';
    char text[24];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\0';
    return add(text);
}

size_t format_stats_text(char* out, size_t capacity, const char* sigVal, long smsCount, long send_rate,
                         long recv_rate, const char* sim_status) {
    SafeText text(out, capacity);
    text.add("sigVal=").add(sigVal).add("\n");
    text.add("smsCount=").add(smsCount).add("\n");
    text.add("send_rate=").add(send_rate).add("\n");
    text.add("recv_rate=").add(recv_rate).add("\n");
    text.add("sim_status=").add(sim_status).add("\n");
    return text.length();
}

size_t format_modem_state_text(char* out, size_t capacity, const char* family, const char* registration,
                               const char* sim, const char* last_failure) {
    SafeText text(out, capacity);
    text.add("family=").add(family).add("\n");
    text.add("registration=").add(registration).add("\n");
    text.add("sim=").add(sim).add("\n");
    if (last_failure[0] != '\0') text.add("last_failure=").add(last_failure).add("\n");
    return text.length();
}

std::string failure_note(const char* stamp, const char* number, const std::string& answer) {
    // the first line that says something: answers start with their CR LF
    size_t start = answer.find_first_not_of("\r\n");
    std::string reason = start == std::string::npos ? std::string() : answer.substr(start, answer.find_first_of("\r\n", start) - start);
    if (reason.size() > 80) reason.resize(80);
    for (char& c : reason)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    std::string note = std::string(stamp) + " " + number + ": " + (reason.empty() ? "no answer" : reason);
    for (char& c : note)
        if (c == '\n' || c == '\r') c = ' ';
    return note;
}

// The pattern must hold a %d and then a %s, which takes the line end.
static std::string format(const char* pattern, int a) {
    char line[64];
    std::snprintf(line, sizeof line, pattern, a, "\n");
    return line;
}

std::string free_line(int modem_index) { return format("free:%d%s", modem_index); }
std::string busy_line(int modem_index) { return format("busy:%d%s", modem_index); }

std::string msg_modem_line(int modem_index, int result, uint32_t message_id) {
    char line[64];
    std::snprintf(line, sizeof line, "Msg_Modem:%d:%d:%u%s", modem_index, result, message_id, "\n");
    return line;
}

long pid_record_offset(const char* device) {
    // the twelfth character is the line letter of "/dev/ttyMU1a" ... "/dev/ttyMU1h"
    if (device == nullptr || std::strlen(device) < 12) return -1;
    // For /dev/ttyMU1c the letter is two past 'a', so the record starts at byte 40.
    int line = device[11] - 'a';
    if (line < 0 || line > 7) return -1;
    return static_cast<long>(line) * static_cast<long>(kPidRecordSize);
}

void pid_record(const char* device, pid_t pid, unsigned char out[kPidRecordSize]) {
    std::memset(out, 0, kPidRecordSize);
    // strncpy fills up to 16 bytes with NULs; a path of 16 or more characters leaves no terminator
    // in the record.
    std::strncpy(reinterpret_cast<char*>(out), device, 16);
    uint16_t pid16 = static_cast<uint16_t>(pid);
    std::memcpy(out + 16, &pid16, sizeof pid16);
}

}  // namespace gsmlinkd
