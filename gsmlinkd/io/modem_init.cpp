// Modem initialisation and reset: the init command list, the reset through
// the serial driver, the per-modem init strings, the signal-strength query
// and the classification of a send answer.
#include "gsmlinkd.h"

#include "at_channel.h"
#include "formats.h"
#include "platform.h"
#include "platform_serial.h"
#include "responses.h"

#include <cstdio>
#include <cstring>
#include <syslog.h>

#define GSMLINKD_UNIT "utilities"

namespace gsmlinkd {

namespace {
// A reset that brings the modem up in none of these rounds gives up, so that
// the daemon reaches its main loop; it is tried again after the interval.
constexpr int kResetRounds = 3;
constexpr double kResetRetryInterval = 300;

}  // namespace

// After a reset the modem says "+WIND: 4" once it is ready; give it up to
// nine rounds of 20 seconds. An indication that came already during this
// reset (with the answer to ATE0, say) counts: waiting three minutes for a
// second one would only block the daemon.
static void wait_until_modem_ready(Daemon& d) {
    if (d.health.ready_indications != d.health.ready_mark) return;
    for (int round = 0; round < 9; ++round) {
        Answer answer;
        if (read_arrived(d, answer) >= 0) {
            log_received(answer, true);
            dispatch_frames(d, answer.unsolicited);
            // also a "+WIND: 4" that the read before this one had cut
            if (d.health.ready_indications != d.health.ready_mark) return;
        }
        nap(d, 20);
    }
}

int init_modem(Daemon& d, int fd) {
    // "debug: utilities: init_modem(ttyfd:4)": the descriptor follows the name directly
    platform::log_write(LOG_DEBUG, "debug: %s: %s(ttyfd:%d)", GSMLINKD_UNIT, "init_modem", fd);
    size_t count = 0;
    const InitCommand* list = init_list_of(d.family.family, &count);
    const bool standard = is_standard(d);
    bool sim_asked = false;
    // each command, three seconds, then one read of what has come
    const AnswerRule& rule = answer_rule(ExchangeKind::InitCommand);
    int failures = 0;
    for (size_t i = 0; i < count;) {
        // wind: before the second command, also when it is retried
        if (!standard && i == 1) wait_until_modem_ready(d);
        // standard: the message commands once the SIM is ready
        if (standard && list[i].sim_ready_before && !sim_asked) {
            sim_asked = true;
            if (wait_until_sim_ready(d) != SimState::Ready) return 0;
        }
        const std::string chosen = reception_init_command(d, list[i].command);
        const char* command = chosen.c_str();
        Answer answer = exchange(d, command, rule, false);
        GSMLINKD_DEBUG("Sent at_commands[%d]:[%s]", static_cast<int>(i), command);
        log_live(command, "SEND");
        if (!answer.write_failed && answer.last_read > 0) {
            log_received(answer);
            dispatch_frames(d, answer.unsolicited);
            if (answer.state == EndState::Done) {
                GSMLINKD_DEBUG("modem response:[%s]", answer.shown().c_str());
                ++i;
                continue;
            }
            // a module that keeps its own setting: the list goes on
            if (list[i].optional) {
                GSMLINKD_DIAG(d, "the module refused %s; it keeps its own setting", command);
                ++i;
                continue;
            }
        }
        if (++failures >= 3) return -1;
        nap(d, 3);
    }
    if (standard) select_text_charset(d);
    return 1;
}

static int send_init_list(Daemon& d) {
    GSMLINKD_DIAG(d, "Sending init commands");
    size_t count = 0;
    const InitCommand* list = init_list_of(d.family.family, &count);
    for (size_t i = 0; i < count; ++i) {
        const std::string chosen = reception_init_command(d, list[i].command);
        const char* command = chosen.c_str();
        bool answered = false;
        for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
            int writes = 1;
            while (channel_write_command(d, command) != 0) {
                if (++writes > 4) return -1;
                nap(d, 5);
            }
            log_live(command, "SEND");
            char buffer[kAnswerSize];
            int timeout = static_cast<int>(answer_rule(ExchangeKind::InitListAgain).timeout);
            answered = wait_for_response(d, d.ttyfd, buffer, kAnswerSize - 1, nullptr, timeout) > 0;
            // a module that keeps its own setting: one refusal is its answer
            if (!answered && list[i].optional && buffer[0] != '\0') break;
        }
        if (!answered && list[i].optional) continue;
        if (!answered) {
            GSMLINKD_DIAG(d, "Error sending init command:[%s]", command);
            return -1;
        }
    }
    if (is_standard(d)) select_text_charset(d);
    return 1;
}

int issue_init_commands(Daemon& d, int fd) {
    (void)fd;  // the list always goes to the daemon's own line
    // A modem that restarts while the list is sent, or that repeats "+WIND: 4"
    // after each OK, would have the list sent again from inside itself, one
    // level deeper each time. Its settings are lost all the same, so the list
    // is sent once more, after this run, by the main loop.
    if (d.channel.held(Hold::InitList)) {
        request_init_list(d);
        return -1;
    }
    ChannelHold running(d, Hold::InitList);
    return send_init_list(d);
}

void resetmodem(Daemon& d, int fd) { resetmodem_cmd(d, fd, "AT+CFUN=0"); }

// The serial driver's own reset of the modem's line; true when it worked.
static bool reset_line(Daemon& d) {
    int result;
    if (d.modem_count == 1) {
        result = platform::serial_reset_request(d.ttyfd, platform::kResetSingleModemLine, nullptr);
    } else if (d.modem_count == 4) {
        // the four-modem board wires modem n to line 2n
        int32_t line = 2 * d.modem_index;
        result = platform::serial_reset_request(d.ttyfd, platform::kResetBoardLine, &line);
    } else if (d.modem_count == 8) {
        int32_t line = d.modem_index;
        result = platform::serial_reset_request(d.ttyfd, platform::kResetBoardLine, &line);
    } else {
        log_live("Modem Reset Unsuccessful", "SEND");
        return false;
    }
    log_live(result < 0 ? "Modem Reset unsuccessful" : "Modem Reset successful", "SEND");
    return result >= 0;
}

// The rounds of a reset are over and the modem is not initialised (a command
// of the list it keeps answering ERROR, say): it must not look enabled, and
// the daemon goes on to its main loop, from which the reset is tried again.
static void give_up_reset(Daemon& d, const char* command) {
    GSMLINKD_DIAG(d, "modem not initialised after %d reset rounds; trying again in %g seconds", kResetRounds,
                  kResetRetryInterval);
    set_status_byte(d, '0');
    d.health.modem_enabled = 0;
    // a "+WIND: 4" during the rounds said "Enabled"; a SIM state it did not set stays
    if (std::strcmp(d.health.sim_status, kSimEnabled) == 0) {
        std::snprintf(d.health.sim_status, sizeof d.health.sim_status, "%s", kSimInactive);
    }
    std::snprintf(d.health.reset_retry_command, sizeof d.health.reset_retry_command, "%s", command);
    d.health.reset_retry_at = platform::logical_clock() + kResetRetryInterval;
}

// The standard family's reset: the radio off and on again (the SIM is read
// anew), or a restart of the whole module where modem_reset=restart asks for it.
static void send_standard_reset(Daemon& d) {
    if (d.family.settings.reset_restarts) {
        issue_command_to_modem(d, "AT+CFUN=1,1");
        return;
    }
    issue_command_to_modem(d, "AT+CFUN=0");
    issue_command_to_modem(d, "AT+CFUN=1");
}

// The standard family's module answers, but its SIM is not ready (no SIM, a
// PIN, the deadline passed): the reset ends here, the modem reported as it
// stands. A +CPIN line or a ready line, or the timer's look at the SIM,
// enables it once the SIM is ready.
static void end_reset_without_sim(Daemon& d) {
    report_sim_not_ready(d, d.family.sim);
    d.health.reset_retry_at = 0;
    d.family.in_reset = false;
    d.channel.modem_busy = 0;
}

void resetmodem_cmd(Daemon& d, int fd, const char* command) {
    if (command == nullptr || *command == '\0') command = "AT+CFUN=0";
    (void)fd;  // the reset always works on the daemon's own line
    const bool standard = is_standard(d);
    d.channel.modem_busy = 1;
    long disabling_mark = d.health.disabling_indications;
    bool initialised = false;
    if (standard) {
        d.family.in_reset = true;
        d.family.pin_entered = false;  // once per start or reset
    }
    for (int round = 0; round < kResetRounds && !initialised; ++round) {
        // without a line there is nothing to reset, and the cycle would never end
        if (d.ttyfd < 0) {
            GSMLINKD_DIAG(d, "no serial line; modem reset with %s skipped", command);
            d.family.in_reset = false;
            d.channel.modem_busy = 0;
            return;
        }
        d.health.ready_mark = d.health.ready_indications;
        if (standard) send_standard_reset(d);
        else issue_command_to_modem(d, command);
        // a modem that the driver really reset starts again: what it said before does not count
        if (reset_line(d)) d.health.ready_mark = d.health.ready_indications;
        nap(d, 3);
        int result = init_modem(d, d.ttyfd);
        if (standard && result == 0) {
            end_reset_without_sim(d);
            return;
        }
        initialised = result == 1;
    }
    d.family.in_reset = false;
    if (!initialised) {
        if (standard) note_module_not_initialised(d);
        give_up_reset(d, command);
        d.channel.modem_busy = 0;
        return;
    }
    d.health.reset_retry_at = 0;
    if (standard) {
        std::snprintf(d.family.read_store, sizeof d.family.read_store, "%s", "SM");
        enable_standard_modem(d);
    } else {
        // initialised; but a "+WIND: 0" or "+WIND: 1" read during the list, after
        // the ready indication, has the last word: the modem stays disabled
        bool disabled_since = d.health.disabling_indications != disabling_mark && d.health.modem_enabled == 0;
        set_status_byte(d, disabled_since ? '0' : '1');
    }
    send_initstrings(d);
    d.channel.modem_busy = 0;
    // messages that arrived while the modem was down
    process_rec_unread(d);
}

void retry_modem_reset(Daemon& d) {
    if (d.health.reset_retry_at == 0 || platform::logical_clock() < d.health.reset_retry_at) return;
    d.health.reset_retry_at = 0;
    char command[sizeof d.health.reset_retry_command];
    std::memcpy(command, d.health.reset_retry_command, sizeof command);
    GSMLINKD_DIAG(d, "trying the modem reset with %s again", command);
    resetmodem_cmd(d, d.ttyfd, command);
}

void send_initstrings(Daemon& d) {
    FILE* file = platform::fopen_path(initstrings_path(d.modem_index), "r");
    if (file == nullptr) return;
    // each string, two seconds, then one read; the answer is not checked
    const AnswerRule& rule = answer_rule(ExchangeKind::InitString);
    char line[127];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        InitString init = parse_initstring_line(line);
        if (!init.valid) continue;
        if (init.enctype >= 0) d.character_set.modem_enctype = init.enctype;
        Answer answer = exchange(d, init.command, rule);
        if (answer.write_failed) {
            // the answer is not checked, and a failed write is not either
            nap(d, rule.settle);
            read_arrived(d, answer);
        }
        log_received(answer, rule.log_empty);
        dispatch_frames(d, answer.unsolicited);
    }
    std::fclose(file);
    if (d.character_set.enctype_switch == 0) d.character_set.enctype = d.character_set.modem_enctype;
    d.character_set.enctype_switch = 0;
}

void query_signal_strength(Daemon& d, int fd) {
    (void)fd;  // the query always goes to the daemon's own line
    // output already waiting is handled first
    receive_new_sms(d);
    // the command, a second, one read; a slow modem sends the rest of its
    // answer ("3,99\r\n\r\nOK\r\n" after "\r\n+CSQ: 2") later: read on until the
    // reply line or a final result has come, for a few seconds at most
    AnswerRule rule = answer_rule(ExchangeKind::SignalQuery);
    rule.pattern = d.health.sig_strength_cmd;
    Answer answer = exchange(d, d.health.sig_strength_cmd, rule, false);
    if (answer.write_failed || answer.last_read <= 0) return;
    double deadline = platform::logical_clock() + rule.timeout;
    while (answer.raw.size() < kAnswerSize - 1 && answer.state == EndState::Open) {
        double left = deadline - platform::logical_clock();
        if (left <= 0 || wait_readable(d, d.ttyfd, left, false) <= 0) break;
        if (read_arrived(d, answer) <= 0) break;
        answer.state = answer_end_state(rule.end, rule.pattern, answer.frames, answer.unsolicited);
    }
    log_received(answer);
    std::string text = answer.text();
    int level = -1;
    if (signal_level_for_command(text.data(), text.size(), d.health.sig_strength_cmd, &level)) {
        std::snprintf(d.health.sigVal, sizeof d.health.sigVal, "%d", level);
    }
    dispatch_frames(d, answer.unsolicited);
}

}  // namespace gsmlinkd
