// The pace keys of the init strings file, and the answer pace's end of a wait.
#include "send_pace.h"

#include <cstring>

namespace gsmlinkd {

namespace {

// A file saved with carriage returns, or a value typed with a space after it.
std::string trimmed(const char* value) {
    std::string text(value);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
    return text;
}

bool holds(const char* bytes, size_t length, const char* part) {
    return memmem(bytes, length, part, std::strlen(part)) != nullptr;
}

bool ends_a_line(const char* bytes, size_t length) { return length > 0 && bytes[length - 1] == '\n'; }

bool holds_error(const char* bytes, size_t length) {
    // "ERROR", "+CMS ERROR: 500", "+CME ERROR: 10"
    return holds(bytes, length, "ERROR");
}

}  // namespace

const char* pace_name(SendPace pace) { return pace == SendPace::Answer ? "answer" : "fixed"; }

PaceSettings pace_settings(const char* pace_value, const char* gap_value, SendPace default_pace,
                           std::string* problem) {
    PaceSettings settings;
    settings.pace = default_pace;
    problem->clear();
    if (pace_value != nullptr) {
        std::string pace = trimmed(pace_value);
        if (pace == "fixed") settings.pace = SendPace::Fixed;
        else if (pace == "answer") settings.pace = SendPace::Answer;
        else *problem = "send_pace [" + pace + "] is neither fixed nor answer; " + pace_name(default_pace) + " it is";
    }
    if (gap_value != nullptr) {
        std::string gap = trimmed(gap_value);
        bool digits = !gap.empty() && gap.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) {
            if (!problem->empty()) *problem += "; ";
            *problem += "send_gap_ms [" + gap + "] is not a number of milliseconds; no gap";
        } else if (gap.size() > 5 || std::stoi(gap) > kMostGapMs) {
            settings.gap_ms = kMostGapMs;
            if (!problem->empty()) *problem += "; ";
            *problem += "send_gap_ms [" + gap + "] is more than " + std::to_string(kMostGapMs) + "; " +
                        std::to_string(kMostGapMs) + " it is";
        } else {
            settings.gap_ms = std::stoi(gap);
        }
    }
    return settings;
}

bool answer_pace_ended(const char* bytes, size_t length, bool awaiting_prompt) {
    if (awaiting_prompt && holds(bytes, length, ">")) return true;
    if (!ends_a_line(bytes, length)) return false;
    if (holds_error(bytes, length) || holds(bytes, length, "+WIND:")) return true;
    // "+CMGS: <mr>" comes before its OK: the exchange ends with the OK
    return !awaiting_prompt && holds(bytes, length, "OK");
}

bool command_answer_ended(const char* bytes, size_t length) {
    return ends_a_line(bytes, length) && (holds(bytes, length, "OK") || holds_error(bytes, length));
}

}  // namespace gsmlinkd
