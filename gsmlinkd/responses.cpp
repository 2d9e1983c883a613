#include "responses.h"

#include <cstdio>
#include <cstring>

namespace gsmlinkd {

static bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

int classify_send_answer(const char* answer) {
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

bool answer_complete(const char* text, const char* pattern) {
    if (pattern == nullptr || *pattern == '\0') return contains(text, "\r\nOK\r\n");
    const char* at = std::strstr(text, pattern);
    return at != nullptr && contains(at, "\r\nOK\r\n");
}

AnswerState answer_state(const char* text, size_t gathered, int size, const char* pattern) {
    if (answer_complete(text, pattern)) return AnswerState::Complete;
    if (contains(text, "\r\nERROR\r\n") || contains(text, "+CMS ERROR:") || contains(text, "+CME ERROR:")) {
        return AnswerState::Failed;
    }
    if (size >= 2 && gathered >= static_cast<size_t>(size - 2)) return AnswerState::Failed;
    return AnswerState::Incomplete;
}

WindEvents scan_wind(const char* output) {
    WindEvents events;
    events.no_sim = contains(output, "+WIND: 0");
    events.sim_inactive = contains(output, "+WIND: 1");
    events.ready = contains(output, "+WIND: 4");
    return events;
}

bool contains_ready_indication(const char* bytes, size_t length) {
    return memmem(bytes, length, "IND: 4", 6) != nullptr;
}

// The integer that starts two characters after the colon ("+CSQ: 17,99").
static bool level_after_colon(const char* colon, int* level) {
    if (colon == nullptr || colon[1] == '\0') return false;
    int value = 0;
    if (std::sscanf(colon + 2, "%d", &value) != 1) return false;
    *level = value;
    return true;
}

bool signal_level_for_command(const char* answer, const char* command, int* level) {
    const char* plus = std::strchr(command, '+');
    if (plus == nullptr) return false;
    const char* reply = std::strstr(answer, plus);
    if (reply == nullptr) return false;
    // the colon of the reply itself: an indication before it ("+WIND: 4")
    // has a colon of its own
    if (!level_after_colon(std::strchr(reply, ':'), level)) *level = -1;
    return true;
}

bool signal_level_in_output(const char* output, int* level) {
    const char* at = std::strstr(output, "CSQ:");
    if (at == nullptr) return false;
    return level_after_colon(at + 3, level);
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
