// The send exchange of one message part: "AT+CMGS=<number>", the prompt,
// the text and Ctrl-Z, the answer and its class, with the retries, waits
// and modem resets around them, the counters and the message logs.
#include "gsmlinkd.h"

#include "charset.h"
#include "parsing.h"
#include "platform.h"
#include "send_rules.h"

#include <cerrno>
#include <cstring>
#include <string>

#define GSMLINKD_UNIT "gsmlinkd"

namespace gsmlinkd {

namespace {
constexpr double kAnswerTimeout = 60;      // for the prompt and for the result
constexpr int kAttempts = 3;
constexpr int kCongestionLimit = 10;
constexpr char kCtrlZ = 0x1a;
constexpr char kInternationalRefused[] = "International messaging is disabled, message cannot be sent.";

// What the modem said, as bytes: it may hold NUL bytes.
struct Answer {
    char bytes[kAnswerSize] = {};
    size_t length = 0;

    void clear() {
        std::memset(bytes, 0, sizeof bytes);
        length = 0;
    }
    bool holds(const char* part) const { return memmem(bytes, length, part, std::strlen(part)) != nullptr; }
    // For the logs: NUL bytes become spaces.
    std::string text() const {
        std::string out(bytes, length);
        for (char& c : out) {
            if (c == '\0') c = ' ';
        }
        return out;
    }
};

// An answer is complete when it holds what decides the attempt: the prompt
// or an error while the prompt is awaited, a result after the text; a
// "+WIND:" indication may disable the modem, so it decides as well. Modems
// split answers over reads, so anything else waits for more.
bool decisive(const Answer& answer, bool awaiting_prompt) {
    if (answer.holds("ERROR") || answer.holds("+WIND:")) return true;
    if (awaiting_prompt) return answer.holds(">");
    return answer.holds("OK") || answer.holds("+CMGS:");
}

enum class Gathered { Answer, TimedOut, Failed };

// Waits up to 60 seconds for the modem's answer. In the fixed pace, once the
// line becomes readable, a second for the rest of it to arrive, then one
// read; in the answer pace each read at once. Reads go on until the answer
// decides (in the answer pace: has come up to its end) or the time is up.
Gathered gather_answer(Daemon& d, Answer& answer, bool awaiting_prompt) {
    answer.clear();
    double deadline = platform::logical_clock() + kAnswerTimeout;
    for (;;) {
        double left = deadline - platform::logical_clock();
        // a signal ends no wait here: it is served and the wait carries on
        int ready = wait_readable(d, d.ttyfd, left > 0 ? left : 0, false);
        if (ready == 0) return answer.length > 0 ? Gathered::Answer : Gathered::TimedOut;
        if (ready < 0) return Gathered::Failed;
        fixed_pace_nap(d, 1);
        int count = read_now(d.ttyfd, answer.bytes + answer.length,
                             static_cast<int>(sizeof answer.bytes - 1 - answer.length));
        int error = count < 0 ? errno : 0;
        if (count > 0) answer.length += static_cast<size_t>(count);
        answer.bytes[answer.length] = '\0';
        GSMLINKD_DIAG(d, "Modem Response: read %d bytes, atcommandresponse:[%s], errno:%d", count,
                      answer.text().c_str(), error);
        if (count < 0) return Gathered::Failed;
        if (count == 0) continue;
        bool ended = d.pace.pace == SendPace::Answer ? answer_pace_ended(answer.bytes, answer.length, awaiting_prompt)
                                                     : decisive(answer, awaiting_prompt);
        if (ended || answer.length >= sizeof answer.bytes - 1) return Gathered::Answer;
    }
}

// The modem said nothing for a whole minute: reset it, count the attempt,
// and give it half a minute to speak up.
void reset_after_silence(Daemon& d) {
    GSMLINKD_DIAG(d, "calling resetmodem(ttyfd:%d) because select returned 0", d.ttyfd);
    resetmodem(d, d.ttyfd);
    d.modem_busy = 1;  // the reset let go of it; the exchange is not over
    ++d.retryCount;
    wait_for_any_CMT(d, 30);
}

// modem_busy is set from the command line on until sendsms returns.
struct BusyFlag {
    Daemon& d;
    explicit BusyFlag(Daemon& daemon) : d(daemon) { d.modem_busy = 1; }
    ~BusyFlag() { d.modem_busy = 0; }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;
};

void log_failure(const char* number, const char* text) {
    std::string copy(text);
    log_message(number, "FAILED TO", "faillog", &copy[0]);
}

// The plus replacement of /var/config/mung.conf, -1 for none.
int plus_replacement_setting() {
    char value[128] = {};
    if (config_lookup("/var/config/mung.conf", "mung_outgoing_sms_plus", value, sizeof value) != 0) return -1;
    return plus_replacement(value);
}

}  // namespace

void read_international_dialing(Daemon& d) {
    FILE* file = platform::fopen_path("/var/config/international_dialing", "r");
    if (file == nullptr) return;
    char line[30];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (parse_international_dialing_line(line, &d.max_digits)) break;
    }
    std::fclose(file);
}

void wait_before_retry(Daemon& d, int maxtime, int mintime) {
    double start = platform::logical_clock();
    GSMLINKD_DIAG(d, "Wait before retry. maxtime: %d, mintime: %d", maxtime, mintime);
    double timeout = maxtime;
    for (;;) {
        // interrupted waits carry on with what is left
        if (wait_readable(d, d.ttyfd, timeout, false) <= 0) break;
        GSMLINKD_DIAG(d, "FD_ISSET(ttyfd:%d)", d.ttyfd);
        receive_new_sms(d);
        long elapsed = platform::whole_seconds_since(start);
        if (elapsed > mintime) break;
        timeout = mintime - elapsed;
    }
    GSMLINKD_DIAG(d, "Actual Time Waited: %ld)", platform::whole_seconds_since(start));
}

int sendsms(Daemon& d, char* number, char* text) {
    d.retryCount = 0;
    int congestion = 0;
    GSMLINKD_DIAG(d, "number:[%s]", number);

    clean_number(number);
    if (!check_number_length(number, d.max_digits)) {
        log_failure(number, kInternationalRefused);
        return 0;
    }
    if (!number_has_digit(number)) return 0;
    char command[kCommandLineSize];
    if (std::snprintf(command, sizeof command, "%s=%s", "AT+CMGS", number) >= static_cast<int>(sizeof command)) {
        // a cut number would reach somebody else
        GSMLINKD_DIAG(d, "number of %zu characters does not fit the command line; not sent", std::strlen(number));
        log_failure(number, text);
        return 0;
    }
    rewrite_text(text, plus_replacement_setting());
    size_t text_length = std::strlen(text);
    // code page 437 keeps bytes below 0x80 as they are, so the bytes checked
    // here are the bytes the line gets; the Ctrl-Z after the text is the only one
    if (size_t replaced = blank_entry_controls(text, text_length)) {
        GSMLINKD_DIAG(d, "%zu Ctrl-Z or ESC bytes in the text to [%s] replaced with spaces", replaced, number);
    }
    if (text_length >= kPartTextSize) {
        GSMLINKD_DIAG(d, "part of %zu characters is longer than %zu; not sent", text_length, kPartTextSize - 1);
        log_failure(number, text);
        return 0;
    }

    BusyFlag busy(d);
    Answer answer;
    while (d.retryCount < kAttempts) {
        if (d.modem_enabled == 0) return -1;
        GSMLINKD_DIAG(d, "Send Command to Modem: %s", command);
        if (write_at(d.ttyfd, command) != 0) return 0;
        log_live(command, "SEND");

        fixed_pace_nap(d, 1);
        Gathered got = gather_answer(d, answer, true);
        if (got == Gathered::Failed) return 0;
        if (got == Gathered::TimedOut) {
            reset_after_silence(d);
            continue;
        }
        std::string shown = answer.text();
        log_live(shown.c_str(), "RECV");
        dispatch_unsolicited(d, answer.bytes, answer.length);
        if (d.modem_enabled == 0) return -1;

        if (!answer.holds(">")) {
            if (d.retryCount == kAttempts - 1) {
                log_failure(number, text);
                GSMLINKD_DIAG(d, "calling resetmodem(ttyfd:%d) because retryCount is 3. Was waiting for [%s]",
                              d.ttyfd, ">");
                resetmodem(d, d.ttyfd);
                return 0;
            }
            ++d.retryCount;
            wait_for_any_CMT(d, 30);
            continue;
        }

        // the prompt came: the text, in code page 437 for encoding 0, then Ctrl-Z;
        // in the answer pace after the gap some modules need to take a breath
        if (d.pace.pace == SendPace::Answer && d.pace.gap_ms > 0) nap(d, d.pace.gap_ms / 1000.0);
        bool written;
        if (d.enctype == 0) {
            unsigned char pcc[kPartTextSize] = {};
            Iso2Pcc(reinterpret_cast<const unsigned char*>(text), text_length, pcc);
            GSMLINKD_DIAG(d, "Sent to modem(op): %s", reinterpret_cast<const char*>(pcc));
            written = write_text(d.ttyfd, reinterpret_cast<const char*>(pcc), text_length) == 0;
        } else {
            GSMLINKD_DIAG(d, "Sent to modem: %s", text);
            written = write_text(d.ttyfd, text, text_length) == 0;
        }
        if (!written || write_text(d.ttyfd, &kCtrlZ, 1) != 0) return 0;
        log_live(text, "SEND");
        GSMLINKD_DEBUG("Sent atcommand:[%s] sms_text:[%s]", command, text);

        fixed_pace_nap(d, 1);
        got = gather_answer(d, answer, false);
        if (got == Gathered::Failed) return 0;
        if (got == Gathered::TimedOut) {
            reset_after_silence(d);
            continue;
        }
        shown = answer.text();
        GSMLINKD_DEBUG("Received atcommandresponse:[%s]", shown.c_str());
        log_live(shown.c_str(), "RECV");
        dispatch_unsolicited(d, answer.bytes, answer.length);
        // the dispatch has acted on the answer's SIM indications already, so
        // only the result class is asked for (acting on them again would send
        // a second init list for one "+WIND: 4")
        int checkresp_code = classify_send_answer(answer.bytes, answer.length);
        GSMLINKD_DEBUG("checkresp_code:%d", checkresp_code);

        int minimum_wait;
        if (checkresp_code == 1) {
            ++d.sent_in_window;
            std::string sent(text);
            log_message(number, "SENT TO", "sentlog", &sent[0]);
            ++d.smsCount;
            GSMLINKD_DIAG(d, "Received a successful response for +CMGS");
            return 1;
        }
        if (checkresp_code == 4) {
            // the network is congested: wait longer, and do not count it as an attempt
            if (++congestion >= kCongestionLimit) {
                log_failure(number, text);
                GSMLINKD_DIAG(d,
                              "Calling resetmodem(ttyfd:%d) because received %d congestion responses. Message failed.",
                              d.ttyfd, congestion);
                resetmodem(d, d.ttyfd);
                return 0;
            }
            minimum_wait = 15;
        } else {
            if (d.retryCount == kAttempts - 1) {
                log_failure(number, text);
                if (checkresp_code == 2) {
                    GSMLINKD_DIAG(d, "calling resetmodem(ttyfd:%d) because retryCount is 3. We received an Error response",
                                  d.ttyfd);
                } else {
                    GSMLINKD_DIAG(d, "calling resetmodem(ttyfd:%d) because retryCount is 3. We received a Unknown response",
                                  d.ttyfd);
                }
                resetmodem(d, d.ttyfd);
                return 0;
            }
            ++d.retryCount;
            minimum_wait = 10;
        }
        if (d.modem_enabled == 0) return -1;
        answer.clear();
        wait_before_retry(d, 30, minimum_wait);
    }
    // three time-outs: one more reset, and no faillog entry
    GSMLINKD_DIAG(d, "calling resetmodem(ttyfd:%d) because retryCount is 3", d.ttyfd);
    resetmodem(d, d.ttyfd);
    return 0;
}

}  // namespace gsmlinkd
