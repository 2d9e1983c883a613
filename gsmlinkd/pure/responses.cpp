#include "responses.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace gsmlinkd {

namespace {
// Modem output: bytes of a known length, NUL bytes included.
using Bytes = std::string_view;

bool contains(Bytes text, Bytes part) { return text.find(part) != Bytes::npos; }

// The reply line of a command ("+CSQ: 17,99" for the name "+CSQ"), without
// its line end. The echo of the command ("AT+CSQ\r\n") has the name too but
// no colon after it. Partial while the line end has not arrived yet.
struct ReplyLine {
    enum State { None, Partial, Whole } state = None;
    Bytes line;
};

ReplyLine find_reply_line(Bytes text, Bytes name) {
    ReplyLine reply;
    for (size_t at = text.find(name); at != Bytes::npos; at = text.find(name, at + 1)) {
        size_t after = at + name.size();
        if (after < text.size() && text[after] != ':') continue;
        size_t end = after < text.size() ? text.find_first_of("\r\n", after) : Bytes::npos;
        reply.state = end == Bytes::npos ? ReplyLine::Partial : ReplyLine::Whole;
        reply.line = text.substr(at, end == Bytes::npos ? Bytes::npos : end - at);
        return reply;
    }
    return reply;
}

// The integer after the colon of a whole reply line ("+CSQ: 17,99" gives 17);
// blanks after the colon are skipped.
bool level_after_colon(Bytes line, int* level) {
    size_t colon = line.find(':');
    if (colon == Bytes::npos) return false;
    char digits[32] = {};
    line.substr(colon + 1, sizeof digits - 1).copy(digits, sizeof digits - 1);
    int value = 0;
    if (std::sscanf(digits, "%d", &value) != 1) return false;
    *level = value;
    return true;
}

// "AT+CSQ" replies "+CSQ: ...": the command's text from its first '+' on;
// empty for a command without '+'.
Bytes reply_name_of(const char* command) {
    const char* plus = std::strchr(command, '+');
    return plus == nullptr ? Bytes() : Bytes(plus);
}
}  // namespace

int classify_send_answer(const char* bytes, size_t length) {
    Bytes answer(bytes, length);
    if (contains(answer, "OK")) return 1;
    // 42 congestion, 512 and 513 network-side failures that pass
    if (contains(answer, "+CMS ERROR: 42") || contains(answer, "+CMS ERROR: 512") ||
        contains(answer, "+CMS ERROR: 513")) {
        return 4;
    }
    if (contains(answer, "ERROR")) return 2;
    if (contains(answer, "+CMGS:")) return 1;
    return 0;
}

bool signal_level_for_command(const char* bytes, size_t length, const char* command, int* level) {
    Bytes name = reply_name_of(command);
    Bytes answer(bytes, length);
    if (name.empty() || !contains(answer, name)) return false;
    ReplyLine reply = find_reply_line(answer, name);
    if (reply.state == ReplyLine::Partial) return false;
    if (reply.state == ReplyLine::None || !level_after_colon(reply.line, level)) *level = -1;
    return true;
}

bool signal_level_in_output(const char* bytes, size_t length, int* level) {
    ReplyLine reply = find_reply_line(Bytes(bytes, length), "CSQ");
    return reply.state == ReplyLine::Whole && level_after_colon(reply.line, level);
}

InitString parse_initstring_line(const char* line) {
    InitString result;
    const char* equals = std::strchr(line, '=');
    if (!contains(line, "initstring") || equals == nullptr) return result;
    const char* value = equals + 1;
    if (std::strlen(value) < 2) return result;
    // only the exact line, newline included, tells the character set
    if (std::strcmp(value, "AT+CSCS=\"GSM\"\n") == 0) result.enctype = 1;
    else if (std::strcmp(value, "AT+CSCS=\"PCCP437\"\n") == 0) result.enctype = 0;
    else if (std::strcmp(value, "AT+CSCS=\"HEX\"\n") == 0) result.enctype = 2;
    std::snprintf(result.command, sizeof result.command, "%s", value);
    result.command[std::strcspn(result.command, "\r")] = '\0';
    result.command[std::strcspn(result.command, "\n")] = '\0';
    result.valid = true;
    return result;
}

}  // namespace gsmlinkd
