// The pace of sending, per modem: the keys "send_pace" and "send_gap_ms" of
// /var/config/mdmN_initstrings, and what ends a wait for the modem's answer
// in the answer pace. Pure functions; the waits themselves are in the I/O code.
//
//   fixed   every wait of the send exchange lasts as long as it always has:
//           a second after "AT+CMGS=<number>", a second once the prompt is
//           readable, a second after Ctrl-Z, a second once the result is
//           readable, a second before the read after each part, and the main
//           loop's second between recipients
//   answer  each wait ends as soon as what it waits for has come (the prompt,
//           the final result), with the same deadline as its time-out; the
//           main loop does not wait while work is ready; "send_gap_ms"
//           milliseconds lie between the prompt and the text
//
// The bytes the modem gets are the same in both paces; only the timing differs.
#pragma once

#include "at_frames.h"

#include <cstddef>
#include <string>
#include <vector>

namespace gsmlinkd {

enum class SendPace { Fixed, Answer };

struct PaceSettings {
    SendPace pace = SendPace::Fixed;
    int gap_ms = 0;  // answer pace: the least time between the prompt and the text
};

// The longest gap taken: a gap longer than the exchange's own deadline would
// only ever end in a time-out.
constexpr int kMostGapMs = 60000;

// "fixed" or "answer".
const char* pace_name(SendPace pace);

// The settings from the values of the two keys as the lookup found them
// (nullptr: the key is not there). A value that is not understood leaves the
// default in force and says why in *problem (empty when all was understood).
PaceSettings pace_settings(const char* pace_value, const char* gap_value, SendPace default_pace,
                           std::string* problem);

// Answer pace: has the answer a send exchange waits for come? While the
// prompt is awaited that is the prompt ("\r\n> "), an error or a SIM
// indication, as in the fixed pace; after the text, a final result
// ("\r\n+CMGS: 12\r\n\r\nOK\r\n": the OK, not the reference before it, so
// the next command never meets the OK of the last one) or a SIM indication.
// The frames are those of the answer and the unsolicited results that came with it.
bool send_answer_ended(const std::vector<Frame>& answer, const std::vector<Frame>& unsolicited,
                       bool awaiting_prompt);

}  // namespace gsmlinkd
