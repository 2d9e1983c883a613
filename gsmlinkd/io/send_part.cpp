// The send exchange of one message part: "AT+CMGS=<number>", the prompt,
// the text and Ctrl-Z, the answer and its class, with the retries, waits
// and modem resets around them, the counters and the message logs.
#include "gsmlinkd.h"

#include "charset.h"
#include "log_names.h"
#include "parsing.h"
#include "pdu_messages.h"
#include "platform.h"
#include "send_outcome.h"
#include "send_rules.h"

#include <cerrno>
#include <cstring>
#include <string>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kDaemonUnit

namespace gsmlinkd {

namespace {
constexpr int kAttempts = 3;
constexpr int kCongestionLimit = 10;
constexpr char kInternationalRefused[] = "International messaging is disabled, message cannot be sent.";

bool holds_prompt(const Answer& answer) {
    for (const Frame& frame : answer.frames) {
        if (frame.kind == FrameKind::Prompt) return true;
    }
    return false;
}

// No answer at all within the deadline.
bool silent(const Answer& answer) { return answer.timed_out && answer.raw.empty(); }

// The modem said nothing for a whole minute: reset it, count the attempt,
// and give it half a minute to speak up.
void reset_after_silence(Daemon& d) {
    GSMLINKD_DIAG(d, "calling resetmodem(ttyfd:%d) because select returned 0", d.channel.ttyfd);
    resetmodem(d);
    ++d.sending.retryCount;
    wait_for_any_CMT(d, 30);
}

// A send that ends between the prompt and its text (the modem went away)
// does not leave the channel believing a text entry is open.
struct TextEntryEnds {
    AtChannel& channel;
    ~TextEntryEnds() { channel.text_entry_open = 0; }
};

// The part failed: the outcome learns why, the fail log says so, and the
// modem state file keeps it as the modem's last failure.
void log_failure(Daemon& d, const char* number, const char* text, const std::string& reason) {
    note_part_failed(d.outcomes, reason);
    record_send_failure(d, number, reason);
    std::string copy(text);
    log_message(number, "FAILED TO", "faillog", &copy[0], message_log_detail(d.outcomes, reason.c_str()).c_str());
}

// Why the answer in hand is no acceptance.
std::string answer_reason(const Answer& answer, const char* when_silent) {
    std::string text = answer.text();
    std::string reason = send_failure_reason(text.data(), text.size());
    return reason == kReasonNoAnswer ? when_silent : reason;
}

// The plus replacement of /var/config/mung.conf, -1 for none.
int plus_replacement_setting() {
    char value[128] = {};
    if (config_lookup("/var/config/mung.conf", "mung_outgoing_sms_plus", value, sizeof value) != 0) return -1;
    return plus_replacement(value);
}

}  // namespace

void read_international_dialing(SendPipeline& sending) {
    FILE* file = platform::fopen_path("/var/config/international_dialing", "r");
    if (file == nullptr) return;
    char line[30];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (parse_international_dialing_line(line, &sending.max_digits)) break;
    }
    std::fclose(file);
}

void wait_before_retry(Daemon& d, int maxtime, int mintime) {
    double start = platform::logical_clock();
    GSMLINKD_DIAG(d, "Wait before retry. maxtime: %d, mintime: %d", maxtime, mintime);
    double timeout = maxtime;
    for (;;) {
        // interrupted waits carry on with what is left
        if (wait_readable(d, d.channel.ttyfd, timeout, false) <= 0) break;
        GSMLINKD_DIAG(d, "FD_ISSET(ttyfd:%d)", d.channel.ttyfd);
        receive_new_sms(d);
        long elapsed = platform::whole_seconds_since(start);
        if (elapsed > mintime) break;
        timeout = mintime - elapsed;
    }
    GSMLINKD_DIAG(d, "Actual Time Waited: %ld)", platform::whole_seconds_since(start));
}

int sendsms(Daemon& d, char* number, char* text) {
    d.sending.retryCount = 0;
    GSMLINKD_DIAG(d, "number:[%s]", number);

    clean_number(number);
    if (!check_number_length(number, d.sending.max_digits)) {
        log_failure(d, number, kInternationalRefused, number_refused("international messaging is disabled"));
        return 0;
    }
    if (!number_has_digit(number)) {
        note_part_failed(d.outcomes, number_refused("it has no digit"));
        return 0;
    }
    const FamilyProfile& profile = *d.family.profile;
    const SendPace pace = d.sending.pace.pace;
    const std::string command = send_command_line(number, profile.quoted_destination);
    if (command.size() >= kCommandLineSize) {
        // a cut number would reach somebody else
        GSMLINKD_DIAG(d, "number of %zu characters does not fit the command line; not sent", std::strlen(number));
        log_failure(d, number, text, number_refused("too long for the command line"));
        return 0;
    }
    rewrite_text(text, plus_replacement_setting());
    // PDU mode: the whole text, in the SMS-SUBMITs of its parts
    if (in_pdu_mode(d.pdu)) return send_pdu_message(d, number, text);
    size_t text_length = std::strlen(text);
    // code page 437 and ISO 8859-1 keep bytes below 0x80 as they are, so the
    // bytes checked here are the bytes the line gets; the GSM conversion makes
    // no 0x1A or 0x1B of its own: the Ctrl-Z after the text is the only one
    if (size_t replaced = blank_entry_controls(text, text_length)) {
        GSMLINKD_DIAG(d, "%zu Ctrl-Z or ESC bytes in the text to [%s] replaced with spaces", replaced, number);
    }
    if (text_length >= kPartTextSize) {
        GSMLINKD_DIAG(d, "part of %zu characters is longer than %zu; not sent", text_length, kPartTextSize - 1);
        log_failure(d, number, text, kReasonTooLong);
        return 0;
    }

    // the text in code page 437 for encoding 0 (or GSM codes, or as it is)
    PartEntry entry;
    entry.command = profile.send_command(number, pace);
    entry.shown = text;
    if (d.character_set.enctype == 0 && d.family.text_charset == TextCharset::Gsm) {
        // GSM codes, '@' the byte 0: written by length; no code is 0x1A or 0x1B
        unsigned char gsm[kPartTextSize] = {};
        Iso2Gsm(reinterpret_cast<const unsigned char*>(text), text_length, gsm);
        entry.diag_label = "Sent to modem(gsm)";
        entry.diag_text = text;
        entry.bytes.assign(reinterpret_cast<const char*>(gsm), text_length);
    } else if (d.character_set.enctype == 0 && d.family.text_charset == TextCharset::CodePage437) {
        unsigned char pcc[kPartTextSize] = {};
        Iso2Pcc(reinterpret_cast<const unsigned char*>(text), text_length, pcc);
        entry.diag_label = "Sent to modem(op)";
        entry.diag_text.assign(reinterpret_cast<const char*>(pcc));
        entry.bytes.assign(reinterpret_cast<const char*>(pcc), text_length);
    } else {
        entry.diag_label = "Sent to modem";
        entry.diag_text = text;
        entry.bytes.assign(text, text_length);
    }
    return send_part(d, number, text, entry);
}

int send_part(Daemon& d, const char* number, const char* text, const PartEntry& entry) {
    d.sending.retryCount = 0;
    int congestion = 0;
    const FamilyProfile& profile = *d.family.profile;
    const SendPace pace = d.sending.pace.pace;
    WorkInFlight sending(d.channel, Work::Send);
    while (d.sending.retryCount < kAttempts) {
        if (d.health.modem_enabled == 0) return -1;
        GSMLINKD_DIAG(d, "Send Command to Modem: %s", entry.command.bytes.c_str());
        // from the command on the modem may wait for a text: the channel
        // writes nothing else to the line until the text and its Ctrl-Z are
        TextEntryEnds entry_ends{d.channel};
        Answer answer = run_exchange(d, entry.command);
        if (answer.write_failed || answer.read_failed) {
            note_part_failed(d.outcomes, kReasonLineFailed);
            return 0;
        }
        if (silent(answer)) {
            reset_after_silence(d);
            continue;
        }
        if (d.health.modem_enabled == 0) return -1;

        if (!holds_prompt(answer)) {
            if (d.sending.retryCount == kAttempts - 1) {
                log_failure(d, number, text, answer_reason(answer, kReasonNoPrompt));
                GSMLINKD_DIAG(d, "calling resetmodem(ttyfd:%d) because retryCount is 3. Was waiting for [%s]",
                              d.channel.ttyfd, ">");
                resetmodem(d);
                return 0;
            }
            ++d.sending.retryCount;
            wait_for_any_CMT(d, 30);
            continue;
        }

        // the prompt came: the text, then Ctrl-Z; in the answer pace after the
        // gap some modules need to take a breath
        if (pace == SendPace::Answer && d.sending.pace.gap_ms > 0) nap(d, d.sending.pace.gap_ms / 1000.0);
        GSMLINKD_DIAG(d, "%s: %s", entry.diag_label, entry.diag_text.c_str());
        answer = run_exchange(d, profile.send_text(entry.bytes, entry.shown, pace));
        if (answer.write_failed) {
            note_part_failed(d.outcomes, kReasonLineFailed);
            return 0;
        }
        GSMLINKD_DEBUG("Sent atcommand:[%s] sms_text:[%s]", entry.command.bytes.c_str(), text);
        if (answer.read_failed) {
            note_part_failed(d.outcomes, kReasonLineFailed);
            return 0;
        }
        if (silent(answer)) {
            reset_after_silence(d);
            continue;
        }
        GSMLINKD_DEBUG("Received atcommandresponse:[%s]", answer.shown().c_str());
        // the dispatch has acted on the answer's SIM indications already, so
        // only the result class is asked for, from the answer's own frames
        std::string result = answer.text();
        int checkresp_code = classify_send_answer(result.data(), result.size());
        GSMLINKD_DEBUG("checkresp_code:%d", checkresp_code);

        int minimum_wait;
        if (checkresp_code == 1) {
            ++d.report.sent_in_window;
            note_part_sent(d, d.outcomes, cmgs_reference(result.data(), result.size()));
            // a UCS2 text is logged as its characters, not its digits
            std::string sent = readable_job_text(text, d.character_set.enctype);
            if (entry.log_sent) log_message(number, "SENT TO", "sentlog", &sent[0], message_log_detail(d.outcomes, nullptr).c_str());
            ++d.report.smsCount;
            GSMLINKD_DIAG(d, "Received a successful response for +CMGS");
            return 1;
        }
        if (checkresp_code == 4) {
            // the network is congested: wait longer, and do not count it as an attempt
            if (++congestion >= kCongestionLimit) {
                log_failure(d, number, text, answer_reason(answer, kReasonNoAnswer));
                GSMLINKD_DIAG(d,
                              "Calling resetmodem(ttyfd:%d) because received %d congestion responses. Message failed.",
                              d.channel.ttyfd, congestion);
                resetmodem(d);
                return 0;
            }
            minimum_wait = 15;
        } else {
            if (d.sending.retryCount == kAttempts - 1) {
                log_failure(d, number, text, answer_reason(answer, kReasonNoAnswer));
                if (checkresp_code == 2) {
                    GSMLINKD_DIAG(d, "calling resetmodem(ttyfd:%d) because retryCount is 3. We received an Error response",
                                  d.channel.ttyfd);
                } else {
                    GSMLINKD_DIAG(d, "calling resetmodem(ttyfd:%d) because retryCount is 3. We received a Unknown response",
                                  d.channel.ttyfd);
                }
                resetmodem(d);
                return 0;
            }
            ++d.sending.retryCount;
            minimum_wait = 10;
        }
        if (d.health.modem_enabled == 0) return -1;
        wait_before_retry(d, 30, minimum_wait);
    }
    // three time-outs: one more reset, and no faillog entry
    note_part_failed(d.outcomes, kReasonNoAnswer);
    record_send_failure(d, number, kReasonNoAnswer);
    GSMLINKD_DIAG(d, "calling resetmodem(ttyfd:%d) because retryCount is 3", d.channel.ttyfd);
    resetmodem(d);
    return 0;
}

}  // namespace gsmlinkd
