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

bool ends_with(Bytes text, Bytes tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The final result code OK: "\r\nOK\r\n" anywhere, or "\nOK\n" from a modem
// that ends its lines with LF only, as the last thing it said.
bool holds_final_ok(Bytes text) { return contains(text, "\r\nOK\r\n") || ends_with(text, "\nOK\n"); }

bool holds_error_result(Bytes text) {
    return contains(text, "\r\nERROR\r\n") || ends_with(text, "\nERROR\n") || contains(text, "+CMS ERROR:") ||
           contains(text, "+CME ERROR:");
}

bool holds_final_result(Bytes text) { return holds_final_ok(text) || holds_error_result(text); }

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

bool answer_complete(const char* bytes, size_t length, const char* pattern) {
    Bytes text(bytes, length);
    if (pattern == nullptr || *pattern == '\0') return holds_final_ok(text);
    size_t at = text.find(pattern);
    return at != Bytes::npos && holds_final_ok(text.substr(at));
}

AnswerState answer_state(const char* bytes, size_t gathered, int size, const char* pattern) {
    if (answer_complete(bytes, gathered, pattern)) return AnswerState::Complete;
    if (holds_error_result(Bytes(bytes, gathered))) return AnswerState::Failed;
    if (size >= 2 && gathered >= static_cast<size_t>(size - 2)) return AnswerState::Failed;
    return AnswerState::Incomplete;
}

bool answer_holds_ok(const char* bytes, size_t length) { return contains(Bytes(bytes, length), "OK"); }

WindEvents scan_wind(const char* bytes, size_t length) {
    Bytes output(bytes, length);
    WindEvents events;
    events.no_sim = contains(output, "+WIND: 0");
    events.sim_inactive = contains(output, "+WIND: 1");
    events.ready = contains(output, "+WIND: 4");
    return events;
}

SimIndications scan_wind_piece(WindScanner& scanner, const char* bytes, size_t length) {
    static const struct {
        Bytes text;
        SimIndication kind;
    } patterns[] = {{"+WIND: 0", SimIndication::NoSim},
                    {"+WIND: 1", SimIndication::Inactive},
                    {"+WIND: 4", SimIndication::Ready}};
    constexpr size_t kPatternSize = 8;
    const Bytes start = "+WIND: ";
    Bytes piece(bytes, length);
    Bytes tail(scanner.tail, scanner.tail_length);

    // where each kind was said last: -1 for an indication begun in the piece before
    std::string joined(tail);
    if (!tail.empty()) joined.append(piece.substr(0, kPatternSize - tail.size()));
    long at[3] = {-2, -2, -2};
    for (int i = 0; i < 3; ++i) {
        size_t last = piece.rfind(patterns[i].text);
        if (last != Bytes::npos) at[i] = static_cast<long>(last);
        else if (!tail.empty() && Bytes(joined) == patterns[i].text) at[i] = -1;
    }
    SimIndications found;
    for (;;) {
        int next = -1;
        for (int i = 0; i < 3; ++i) {
            if (at[i] >= -1 && (next < 0 || at[i] < at[next])) next = i;
        }
        if (next < 0) break;
        found.kinds[found.count++] = patterns[next].kind;
        at[next] = -2;
    }

    // the longest end of what was read that may begin an indication
    std::string stream(tail);
    stream.append(piece.substr(piece.size() > start.size() ? piece.size() - start.size() : 0));
    Bytes end(stream);
    scanner.tail_length = 0;
    for (size_t n = std::min(end.size(), start.size()); n > 0; --n) {
        if (end.substr(end.size() - n) == start.substr(0, n)) {
            end.substr(end.size() - n).copy(scanner.tail, n);
            scanner.tail_length = n;
            break;
        }
    }
    return found;
}

bool contains_ready_indication(const char* bytes, size_t length) { return contains(Bytes(bytes, length), "IND: 4"); }

bool signal_level_for_command(const char* bytes, size_t length, const char* command, int* level) {
    Bytes name = reply_name_of(command);
    Bytes answer(bytes, length);
    if (name.empty() || !contains(answer, name)) return false;
    ReplyLine reply = find_reply_line(answer, name);
    if (reply.state == ReplyLine::Partial) return false;
    if (reply.state == ReplyLine::None || !level_after_colon(reply.line, level)) *level = -1;
    return true;
}

bool signal_answer_settled(const char* bytes, size_t length, const char* command) {
    Bytes answer(bytes, length);
    Bytes name = reply_name_of(command);
    if (!name.empty() && find_reply_line(answer, name).state == ReplyLine::Whole) return true;
    return holds_final_result(answer);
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
