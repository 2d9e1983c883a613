// The pace keys of the init strings file, and the answer pace's end of a wait.
#include "send_pace.h"


namespace gsmlinkd {

namespace {

// A file saved with carriage returns, or a value typed with a space after it.
std::string trimmed(const char* value) {
    std::string text(value);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
    return text;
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

bool send_answer_ended(const std::vector<Frame>& answer, const std::vector<Frame>& unsolicited,
                       bool awaiting_prompt) {
    if (awaiting_prompt) return answer_end_state(AnswerEnd::Prompt, nullptr, answer, unsolicited) != EndState::Open;
    for (const Frame& frame : answer) {
        if (frame.is_final()) return true;
    }
    // a SIM indication without a result: the modem went away, which decides the attempt
    for (const Frame& frame : unsolicited) {
        if (frame.row == nullptr) continue;
        UnsolicitedKind kind = frame.row->kind;
        if (kind == UnsolicitedKind::SimNoSim || kind == UnsolicitedKind::SimInactive ||
            kind == UnsolicitedKind::SimReady) {
            return true;
        }
    }
    return false;
}

}  // namespace gsmlinkd
