// Answers matched to the command that asked for them. The modem answers
// without echo (ATE0), and a +CMGR answer does not say which index it is
// of: an answer that came late, after its exchange gave up on it, would be
// taken for the answer of the next AT+CMGR, and the next delete would hit
// the wrong index. So before each AT+CMGR what has come already is read and
// set aside (its unsolicited results handled), and after a read whose answer
// did not end, its late rest is awaited first (ten seconds at most). What
// comes after the command is its answer: AT+CMGR=N gets message N or nothing.
#include "gsmlinkd.h"

#include "log_names.h"
#include "platform.h"

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kStaleAnswersUnit

namespace gsmlinkd {

namespace {

// how long the late rest of an answer is awaited before the next command
constexpr double kLateAnswerWait = 10;

bool holds_final_result(const Answer& answer) {
    for (const Frame& frame : answer.frames)
        if (frame.is_final()) return true;
    return false;
}

}  // namespace

void note_answer_outstanding(ReceptionState& reception, const Answer& answer) {
    reception.answer_outstanding = !holds_final_result(answer) && !answer.write_failed;
}

void set_aside_earlier_output(Daemon& d) {
    if (d.channel.ttyfd < 0) return;
    double late_wait = d.reception.answer_outstanding ? kLateAnswerWait : 0;
    d.reception.answer_outstanding = false;
    // logged and its unsolicited results handled as every answer is
    Answer earlier = run_exchange(d, d.family.profile->earlier_output(late_wait));
    if (!earlier.frames.empty())
        GSMLINKD_DIAG(d, "output of an earlier command set aside before the next one:[%s]",
                      answer_text(earlier.frames).c_str());
}

}  // namespace gsmlinkd
