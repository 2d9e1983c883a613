// Modem initialisation and reset: the init command list, the reset through
// the serial driver, the per-modem init strings, the signal-strength query
// and the classification of a send answer.
#include "gsmlinkd.h"

#include "at_channel.h"
#include "formats.h"
#include "log_names.h"
#include "modem_family.h"
#include "platform.h"
#include "responses.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <syslog.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kChannelUnit

namespace gsmlinkd {

namespace {
// A reset that brings the modem up in none of these rounds gives up, so that
// the daemon reaches its main loop; it is tried again after the interval.
constexpr int kResetRounds = 3;
constexpr double kResetRetryInterval = 300;
// A module's message service answers "+CMS ERROR: 515" for some seconds after
// its SIM is read; the init list waits for it up to this long.
constexpr double kMessageServiceDeadline = 30;

}  // namespace

// After a reset the modem says "+WIND: 4" once it is ready; give it up to
// nine rounds of 20 seconds. An indication that came already during this
// reset (with the answer to ATE0, say) counts: waiting three minutes for a
// second one would only block the daemon.
static void wait_until_modem_ready(Daemon& d) {
    if (d.health.ready_indications != d.health.ready_mark) return;
    for (int round = 0; round < 9; ++round) {
        Answer answer = run_exchange(d, d.family.profile->listen());
        // also a "+WIND: 4" that the read before this one had cut
        if (!answer.read_failed && d.health.ready_indications != d.health.ready_mark) return;
        nap(d, 20);
    }
}

int init_modem(Daemon& d) {
    // "debug: utilities: init_modem(ttyfd:4)": the descriptor follows the name directly
    platform::log_write(LOG_DEBUG, "debug: %s: %s(ttyfd:%d)", GSMLINKD_UNIT, "init_modem", d.channel.ttyfd);
    const FamilyProfile& profile = *d.family.profile;
    const InitCommand* list = profile.init_list;
    const size_t count = profile.init_count;
    bool sim_asked = false;
    int failures = 0;
    double busy_until = -1;
    for (size_t i = 0; i < count;) {
        // a modem that says when it is ready: before the second command, also when it is retried
        if (profile.readiness == Readiness::ReadyIndication && i == 1) wait_until_modem_ready(d);
        // a module whose SIM is polled: the message commands once the SIM is ready
        if (profile.readiness == Readiness::SimPolled && list[i].sim_ready_before && !sim_asked) {
            sim_asked = true;
            if (wait_until_sim_ready(d) != SimState::Ready) return 0;
        }
        const std::string chosen = reception_init_command(d, list[i].command);
        const char* command = chosen.c_str();
        Answer answer = run_exchange(d, profile.init_command(command));
        GSMLINKD_DEBUG("Sent at_commands[%d]:[%s]", static_cast<int>(i), command);
        if (!answer.write_failed && !answer.raw.empty()) {
            if (answer.state == EndState::Done) {
                GSMLINKD_DEBUG("modem response:[%s]", answer.shown().c_str());
                ++i;
                continue;
            }
            // a module whose SIM is read but whose message service is still
            // starting: the command again, a second apart, until it is up
            if (profile.readiness == Readiness::SimPolled &&
                says_message_service_busy(answer.raw.data(), answer.raw.size())) {
                if (busy_until < 0) busy_until = platform::logical_clock() + kMessageServiceDeadline;
                if (platform::logical_clock() < busy_until) {
                    nap(d, 1);
                    continue;
                }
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
    if (profile.chooses_text_charset) select_text_charset(d);
    // delivery_reports=1: every send asks for a status report from now on
    if (d.outcomes.delivery_reports) ask_for_status_reports(d);
    return 1;
}

static int send_init_list(Daemon& d) {
    GSMLINKD_DIAG(d, "Sending init commands");
    const FamilyProfile& profile = *d.family.profile;
    for (size_t i = 0; i < profile.init_count; ++i) {
        const std::string chosen = reception_init_command(d, profile.init_list[i].command);
        InitCommand command = profile.init_list[i];
        command.command = chosen.c_str();
        Answer answer = run_exchange(d, profile.init_command_again(command));
        if (answer.write_failed) return -1;
        if (answer.state == EndState::Done || command.optional) continue;
        GSMLINKD_DIAG(d, "Error sending init command:[%s]", command.command);
        return -1;
    }
    if (profile.chooses_text_charset) select_text_charset(d);
    // delivery_reports=1: every send asks for a status report from now on
    if (d.outcomes.delivery_reports) ask_for_status_reports(d);
    return 1;
}

int issue_init_commands(Daemon& d) {
    // A modem that restarts while the list is sent, or that repeats "+WIND: 4"
    // after each OK, would have the list sent again from inside itself, one
    // level deeper each time. Its settings are lost all the same, so the list
    // is sent once more, after this run, by the main loop.
    if (d.channel.within(Work::InitList)) {
        request_init_list(d);
        return -1;
    }
    WorkInFlight running(d.channel, Work::InitList);
    return send_init_list(d);
}

void resetmodem(Daemon& d) { resetmodem_cmd(d, "AT+CFUN=0"); }

// The rounds of a reset are over and the modem is not initialised (a command
// of the list it keeps answering ERROR, say): it must not look enabled, and
// the daemon goes on to its main loop, from which the reset is tried again.
static void give_up_reset(const ModemIdentity& modem, ModemHealth& health, Reporting& report, const char* command) {
    GSMLINKD_DIAG(modem, "modem not initialised after %d reset rounds; trying again in %g seconds", kResetRounds,
                  kResetRetryInterval);
    set_status_byte(modem, report, '0');
    health.modem_enabled = 0;
    // a "+WIND: 4" during the rounds said "Enabled"; a SIM state it did not set stays
    if (std::strcmp(health.sim_status, kSimEnabled) == 0) {
        std::snprintf(health.sim_status, sizeof health.sim_status, "%s", kSimInactive);
    }
    std::snprintf(health.reset_retry_command, sizeof health.reset_retry_command, "%s", command);
    health.reset_retry_at = platform::logical_clock() + kResetRetryInterval;
}

// The reset commands: the command asked for (the wind family), or the
// radio off and on again (the SIM is read anew), or a restart of the whole
// module where modem_reset=restart asks for it.
static void send_reset_commands(Daemon& d, const char* command) {
    const FamilyProfile& profile = *d.family.profile;
    const SendPace pace = d.sending.pace.pace;
    // a booting module would let the reset's deadline run out unanswered
    if (profile.first_answer_within > 0) run_one_shot(d, profile.probe());
    if (!profile.radio_reset) {
        run_one_shot(d, profile.radio(command, pace));
    } else if (d.family.settings.reset_restarts) {
        run_one_shot(d, profile.radio("AT+CFUN=1,1", pace));
    } else {
        run_one_shot(d, profile.radio("AT+CFUN=0", pace));
        run_one_shot(d, profile.radio("AT+CFUN=1", pace));
    }
}

// The standard family's module answers, but its SIM is not ready (no SIM, a
// PIN, the deadline passed): the reset ends here, the modem reported as it
// stands. A +CPIN line or a ready line, or the timer's look at the SIM,
// enables it once the SIM is ready.
static void end_reset_without_sim(Daemon& d) {
    report_sim_not_ready(d, d.family.sim);
    d.health.reset_retry_at = 0;
}

void resetmodem_cmd(Daemon& d, const char* command) {
    if (command == nullptr || *command == '\0') command = "AT+CFUN=0";
    // a module whose SIM is polled: the reset looks at the SIM itself
    const bool sim_polled = d.family.profile->readiness == Readiness::SimPolled;
    WorkInFlight reset(d.channel, Work::Reset);
    // AT+CFUN=0 (or the driver's reset) ends the module's network session
    forget_due_acknowledgements(d, "the modem is reset");
    long disabling_mark = d.health.disabling_indications;
    bool initialised = false;
    std::optional<WorkInFlight> sim_check;
    if (sim_polled) {
        sim_check.emplace(d.channel, Work::SimCheck);
        d.family.pin_entered = false;  // once per start or reset
    }
    for (int round = 0; round < kResetRounds && !initialised; ++round) {
        // without a line there is nothing to reset, and the cycle would never end
        if (d.channel.ttyfd < 0) {
            GSMLINKD_DIAG(d, "no serial line; modem reset with %s skipped", command);
            return;
        }
        d.health.ready_mark = d.health.ready_indications;
        send_reset_commands(d, command);
        // a modem that the driver really reset starts again: what it said before does not count
        if (d.channel.reset_serial_line(d.modem_count, d.modem_index)) d.health.ready_mark = d.health.ready_indications;
        nap(d, d.family.profile->settle_after_reset);
        int result = init_modem(d);
        if (sim_polled && result == 0) {
            end_reset_without_sim(d);
            return;
        }
        initialised = result == 1;
    }
    sim_check.reset();
    if (!initialised) {
        if (sim_polled) note_module_not_initialised(d);
        give_up_reset(d, d.health, d.report, command);
        return;
    }
    d.health.reset_retry_at = 0;
    if (sim_polled) {
        std::snprintf(d.family.read_store, sizeof d.family.read_store, "%s", "SM");
        enable_standard_modem(d);
    } else {
        // initialised; but a "+WIND: 0" or "+WIND: 1" read during the list, after
        // the ready indication, has the last word: the modem stays disabled
        bool disabled_since = d.health.disabling_indications != disabling_mark && d.health.modem_enabled == 0;
        set_status_byte(d, d.report, disabled_since ? '0' : '1');
    }
    send_initstrings(d);
    // messages that arrived while the modem was down
    process_rec_unread(d);
}

void retry_modem_reset(Daemon& d) {
    if (d.health.reset_retry_at == 0 || platform::logical_clock() < d.health.reset_retry_at) return;
    d.health.reset_retry_at = 0;
    char command[sizeof d.health.reset_retry_command];
    std::memcpy(command, d.health.reset_retry_command, sizeof command);
    GSMLINKD_DIAG(d, "trying the modem reset with %s again", command);
    resetmodem_cmd(d, command);
}

void send_initstrings(Daemon& d) {
    FILE* file = platform::fopen_path(initstrings_path(d.modem_index), "r");
    if (file == nullptr) return;
    // each string, two seconds, then one read; the answer is not checked
    char line[127];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        InitString init = parse_initstring_line(line);
        if (!init.valid) continue;
        if (init.enctype >= 0) d.character_set.modem_enctype = init.enctype;
        run_exchange(d, d.family.profile->init_string(init.command));
    }
    std::fclose(file);
    if (d.character_set.enctype_switch == 0) d.character_set.enctype = d.character_set.modem_enctype;
    d.character_set.enctype_switch = 0;
}

void query_signal_strength(Daemon& d) {
    // output already waiting is handled first
    receive_new_sms(d);
    // the command, a second, one read; a slow modem sends the rest of its
    // answer ("3,99\r\n\r\nOK\r\n" after "\r\n+CSQ: 2") later: read on until the
    // reply line or a final result has come, for a few seconds at most
    Answer answer = run_exchange(d, d.family.profile->signal_query(d.health.sig_strength_cmd, d.sending.pace.pace));
    if (answer.write_failed || answer.raw.empty()) return;
    std::string text = answer.text();
    int level = -1;
    if (signal_level_for_command(text.data(), text.size(), d.health.sig_strength_cmd, &level)) {
        std::snprintf(d.health.sigVal, sizeof d.health.sigVal, "%d", level);
    }
}

}  // namespace gsmlinkd
