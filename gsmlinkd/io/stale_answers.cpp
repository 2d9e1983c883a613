// Answers matched to the command that asked for them. The modem answers
// without echo (ATE0), and a +CMGR answer does not say which index it is
// of: an answer that came late, after its exchange gave up on it, would be
// taken for the answer of the next AT+CMGR, and the next delete would hit
// the wrong index. So before each AT+CMGR what has come already is read and
// set aside (its unsolicited results handled), and after a read whose answer
// did not end, its late rest is awaited first (a few seconds at most). What
// comes after the command is its answer: AT+CMGR=N gets message N or nothing.
#include "gsmlinkd.h"

#include "platform.h"

#define GSMLINKD_UNIT "stale_answers"

namespace gsmlinkd {

namespace {

// how long the late rest of an answer is awaited before the next command
constexpr double kLateAnswerWait = 5;

bool holds_final_result(const Answer& answer) {
    for (const Frame& frame : answer.frames)
        if (frame.is_final()) return true;
    return false;
}

}  // namespace

void note_answer_outstanding(Daemon& d, const Answer& answer) {
    d.reception.answer_outstanding = !holds_final_result(answer) && !answer.write_failed;
}

void set_aside_earlier_output(Daemon& d) {
    if (d.ttyfd < 0) return;
    Answer earlier;
    if (d.reception.answer_outstanding) {
        d.reception.answer_outstanding = false;
        double deadline = platform::logical_clock() + kLateAnswerWait;
        while (!holds_final_result(earlier)) {
            double left = deadline - platform::logical_clock();
            if (left <= 0 || read_waited(d, earlier, left, 0, false) <= 0) break;
        }
    }
    if (line_readable_now(d)) read_arrived(d, earlier);
    if (earlier.raw.empty() && earlier.frames.empty() && earlier.unsolicited.empty()) return;
    if (!earlier.frames.empty())
        GSMLINKD_DIAG(d, "output of an earlier command set aside before the next one:[%s]",
                      answer_text(earlier.frames).c_str());
    log_received(earlier);
    dispatch_frames(d, earlier.unsolicited);
}

}  // namespace gsmlinkd
