// The modem's family, and what the standard family (3GPP TS 27.005/27.007
// only) does that the wind family's indications do for it: the SIM state
// from AT+CPIN? and the +CPIN and ready lines, the PIN, the registration
// and the store a stored message is read from.
#include "gsmlinkd.h"

#include "at_channel.h"
#include "formats.h"
#include "log_names.h"
#include "modem_family.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kStandardFamilyUnit

namespace gsmlinkd {

namespace {
// After AT+CFUN=1 a module takes a few seconds to read its SIM; one that
// has not said READY within this many seconds is reported as it stands.
constexpr double kSimReadyDeadline = 60;
// "+CPIN: NOT INSERTED" right after a restart may be a SIM not read yet:
// it counts once it was said this many times in a row.
constexpr int kNoSimAnswersToBelieve = 2;

void set_sim_detail(Daemon& d, const char* text) {
    std::snprintf(d.family.sim_detail, sizeof d.family.sim_detail, "%s", text);
}

// One question and its answer (gathered until its final result, an error
// result being an answer too), logged and dispatched as every exchange is.
Answer run_question(Daemon& d, const char* command, double deadline) {
    Answer answer = run_exchange(d, d.family.profile->question(command, deadline));
    GSMLINKD_DEBUG_AS(log_names::kQuestion, "Sent cmd:[%s]", command);
    return answer;
}

// The PIN exchange: the PIN goes to the modem and nowhere else. The command
// is logged masked, and the answer (which holds the PIN when the module
// echoes) is masked before it is logged or handed on.
PinAnswer enter_pin(Daemon& d) {
    const char* pin = d.family.settings.sim_pin;
    d.family.pin_entered = true;
    GSMLINKD_DIAG(d, "the SIM asks for its PIN: entering sim_pin (once)");
    GSMLINKD_DEBUG("Sent cmd:[%s]", kMaskedPinCommand);
    Exchange row = d.family.profile->pin_entry(pin);
    Answer answer = run_exchange(d, row);
    std::fill(row.bytes.begin(), row.bytes.end(), '\0');
    PinAnswer result = answer.write_failed ? PinAnswer::Pending
                                           : parse_pin_entry_answer(answer.raw.data(), answer.raw.size());
    std::fill(answer.raw.begin(), answer.raw.end(), '\0');
    for (Frame& frame : answer.frames) std::fill(frame.line.begin(), frame.line.end(), '\0');
    if (answer.write_failed) return result;
    if (result == PinAnswer::Refused) {
        // three wrong entries lock the SIM: this one is not tried again
        d.family.pin_refused = true;
        GSMLINKD_DIAG(d, "the SIM refused the PIN of sim_pin; it is not entered again until gsmlinkd restarts");
    } else if (result == PinAnswer::Accepted) {
        GSMLINKD_DIAG(d, "the SIM took the PIN");
    } else {
        GSMLINKD_DIAG(d, "no answer to the PIN entry");
    }
    return result;
}

bool may_enter_pin(const Daemon& d) {
    const FamilyState& f = d.family;
    return f.settings.sim_pin[0] != '\0' && !f.pin_entered && !f.pin_refused;
}

// What gwctl status says of a SIM that is not ready.
void describe_sim(Daemon& d, SimState state) {
    const FamilyState& f = d.family;
    if (state == SimState::PinRequired && f.pin_refused) set_sim_detail(d, "SIM PIN: the PIN of sim_pin was refused");
    else if (state == SimState::PinRequired && f.settings.sim_pin_malformed)
        set_sim_detail(d, "SIM PIN: sim_pin is not 4 to 8 digits");
    else if (state == SimState::PinRequired && f.settings.sim_pin[0] == '\0') set_sim_detail(d, "SIM PIN: no sim_pin set");
    else if (state == SimState::PinRequired) set_sim_detail(d, "SIM PIN: still asked after the PIN was taken");
    else if (state == SimState::PukRequired) set_sim_detail(d, "SIM PUK: the SIM is locked");
    else if (state == SimState::Unknown) set_sim_detail(d, "no answer to AT+CPIN?");
    else set_sim_detail(d, sim_state_name(state));
}

// One AT+CPIN?; the state it says, or Unknown.
SimState query_sim(Daemon& d) {
    Answer answer = run_question(d, "AT+CPIN?", d.family.profile->deadlines.sim_query);
    return answer.raw.empty() ? SimState::Unknown : parse_cpin_answer(answer.raw.data(), answer.raw.size());
}

// The rest of the init list once the SIM became ready while the daemon ran.
void complete_init(Daemon& d) {
    if (issue_init_commands(d) != 1) {
        GSMLINKD_DIAG(d, "the SIM is ready, but the init list did not go through; trying with the next look at the SIM");
        set_sim_detail(d, "READY, but the init list failed");
        write_modem_state(d);
        return;
    }
    std::snprintf(d.family.read_store, sizeof d.family.read_store, "%s", "SM");
    enable_standard_modem(d);
    send_initstrings(d);
    // messages that came while the modem was not enabled
    process_rec_unread(d);
}
}  // namespace

int lowest_stored_index(const FamilyState& family) { return family.profile->lowest_index; }

void read_family_settings(const ModemIdentity& modem, FamilyState& family) {
    std::string text;
    platform::read_file(initstrings_path(modem.modem_index), text);
    family.settings = parse_family_settings(text.data(), text.size());
    std::memset(&text[0], 0, text.size());  // the PIN stays only in the settings
    const FamilySettings& s = family.settings;
    family.profile = s.choice == FamilyChoice::Wind ? &kWindProfile : &kStandardProfile;
    if (s.choice_unknown) {
        GSMLINKD_DIAG(modem, "modem_family=%s is none of wind, standard, auto: the standard family is used", s.choice_text);
    }
    if (s.sim_pin_malformed) GSMLINKD_DIAG(modem, "sim_pin is not 4 to 8 digits: it is not entered");
}

void choose_family(Daemon& d) {
    if (d.family.settings.choice == FamilyChoice::Auto && d.channel.ttyfd >= 0) {
        Answer answer = run_question(d, "AT+CGMI", d.family.profile->deadlines.question);
        d.family.profile = &profile_of(family_of_manufacturer(answer.raw.data(), answer.raw.size()));
        std::string maker = answer.raw.empty() ? std::string() : manufacturer_of(answer.raw.data(), answer.raw.size());
        GSMLINKD_DIAG(d, "modem_family=auto: AT+CGMI says [%s]: the %s family", maker.c_str(), d.family.profile->name);
    }
    GSMLINKD_DIAG(d, "modem family: %s", d.family.profile->name);
    write_modem_state(d);
}

void write_modem_state(Daemon& d) {
    if (d.family.state_host_path[0] == '\0') {
        std::snprintf(d.family.state_host_path, sizeof d.family.state_host_path, "%s",
                      platform::host_path(modem_state_path(d.modem_index)).c_str());
    }
    char text[256];
    // only a module whose SIM is polled has the registration and SIM detail to show
    bool polled = d.family.profile->readiness == Readiness::SimPolled;
    size_t length = format_modem_state_text(text, sizeof text, d.family.profile->name,
                                            polled || d.family.settings.asks_registration
                                                ? registration_text(d.family.registration)
                                                : "-",
                                            polled ? d.family.sim_detail : "-", d.report.last_failure);
    std::string state(text, length);
    state += spool_state_lines(d.hand_off);
    replace_file(d.family.state_host_path, state.data(), state.size());
}

void record_send_failure(Daemon& d, const char* number, const std::string& answer) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%y/%m/%d %H:%M:%S", &local);
    std::snprintf(d.report.last_failure, sizeof d.report.last_failure, "%s", failure_note(stamp, number, answer).c_str());
    write_modem_state(d);
}

SimState wait_until_sim_ready(Daemon& d) {
    double deadline = platform::logical_clock() + kSimReadyDeadline;
    int no_sim_answers = 0;
    SimState state = SimState::Unknown;
    for (;;) {
        state = query_sim(d);
        d.family.sim = state;
        if (state == SimState::Ready) break;
        if (state == SimState::PinRequired && may_enter_pin(d)) {
            if (enter_pin(d) == PinAnswer::Refused) {
                state = SimState::PinRequired;
                break;
            }
            continue;  // the SIM takes a moment after the PIN
        }
        // nothing the daemon can change by waiting
        if (state == SimState::PinRequired || state == SimState::PukRequired || state == SimState::OtherLock ||
            state == SimState::Failure) {
            break;
        }
        no_sim_answers = state == SimState::NotInserted ? no_sim_answers + 1 : 0;
        if (no_sim_answers >= kNoSimAnswersToBelieve) break;
        const double poll_interval = d.family.profile->sim_poll_interval;
        if (platform::logical_clock() + poll_interval > deadline) {
            GSMLINKD_DIAG(d, "the SIM is not ready after %g seconds: AT+CPIN? says %s", kSimReadyDeadline,
                          sim_state_name(state));
            break;
        }
        nap(d, poll_interval);
    }
    d.family.sim = state;
    if (state != SimState::Ready) {
        describe_sim(d, state);
        if (state == SimState::Busy || state == SimState::Unknown) {
            char detail[64];
            std::snprintf(detail, sizeof detail, "not ready after %g s (%s)", kSimReadyDeadline,
                          state == SimState::Busy ? "NOT READY" : "no answer to AT+CPIN?");
            set_sim_detail(d, detail);
        }
    }
    write_modem_state(d);
    return state;
}

void note_module_not_initialised(Daemon& d) {
    set_sim_detail(d, "the module does not take the init list");
    write_modem_state(d);
}

void report_sim_not_ready(Daemon& d, SimState state) {
    set_status_byte(d, d.report, '0');
    d.health.modem_enabled = 0;
    const char* text = state == SimState::NotInserted ? kSimNoSim : kSimInactive;
    std::snprintf(d.health.sim_status, sizeof d.health.sim_status, "%s", text);
    write_modem_state(d);
}

void select_text_charset(Daemon& d) {
    const double deadline = d.family.profile->deadlines.question;
    Answer answer = run_question(d, "AT+CSCS=?", deadline);
    TextCharset chosen = choose_text_charset(answer.raw.data(), answer.raw.size());
    if (chosen != d.family.text_charset) {
        GSMLINKD_DIAG(d, "texts of the default alphabet in the character set \"%s\"", text_charset_name(chosen));
    }
    d.family.text_charset = chosen;
    // one exchange: a module that refuses keeps its own set, and says so in the live log
    run_question(d, text_charset_command(chosen), deadline);
}

void enable_standard_modem(Daemon& d) {
    d.family.sim = SimState::Ready;
    set_sim_detail(d, "READY");
    set_status_byte(d, d.report, '1');
    std::snprintf(d.health.sim_status, sizeof d.health.sim_status, "%s", kSimEnabled);
    d.health.modem_enabled = 1;
    if (d.report.free_announced == 0) announce_free(d);
    write_modem_state(d);
}

void query_registration(Daemon& d) {
    const bool asks = d.family.profile->readiness == Readiness::SimPolled || d.family.settings.asks_registration;
    if (!asks || d.channel.ttyfd < 0) return;
    Answer answer = run_question(d, "AT+CREG?", d.family.profile->deadlines.question);
    int stat = answer.raw.empty() ? -1 : parse_creg_answer(answer.raw.data(), answer.raw.size());
    if (stat != d.family.registration) {
        GSMLINKD_DIAG(d, "registration: %s", registration_text(stat));
        d.family.registration = stat;
    }
    write_modem_state(d);
}

void act_on_standard_events(Daemon& d, const StandardEvents& events) {
    FamilyState& f = d.family;
    for (int i = 0; i < events.count; ++i) {
        StandardEvent event = events.events[i];
        // the reset and the main loop's look at the SIM ask AT+CPIN? themselves
        // and take the state from its answer
        if (d.channel.within(Work::SimCheck)) continue;
        switch (event) {
        case StandardEvent::SimReady:
            GSMLINKD_DIAG(d, "Received a %s.", "+CPIN: READY");
            if (d.health.modem_enabled == 0) f.sim_check_due = true;
            break;
        case StandardEvent::SimAbsent:
        case StandardEvent::SimNotReady:
        case StandardEvent::SimPuk:
        case StandardEvent::SimPin: {
            SimState state = event == StandardEvent::SimAbsent     ? SimState::NotInserted
                             : event == StandardEvent::SimNotReady ? SimState::Busy
                             : event == StandardEvent::SimPuk      ? SimState::PukRequired
                                                                   : SimState::PinRequired;
            GSMLINKD_DIAG(d, "Received a +CPIN: %s. Disabling the modem.", sim_state_name(state));
            f.sim = state;
            describe_sim(d, state);
            report_sim_not_ready(d, state);
            if (state == SimState::PinRequired && may_enter_pin(d)) f.pin_entry_due = true;
            break;
        }
        case StandardEvent::ModuleReady:
            // the module (re)started: a look at the SIM, or, when it was
            // enabled, its settings again (it forgot them)
            if (d.health.modem_enabled == 0) f.sim_check_due = true;
            else request_init_list(d, true);
            break;
        case StandardEvent::None:
            break;
        }
    }
}

void serve_family_requests(Daemon& d) {
    FamilyState& f = d.family;
    if (d.family.profile->readiness != Readiness::SimPolled || (!f.sim_check_due && !f.pin_entry_due)) return;
    f.sim_check_due = false;
    f.pin_entry_due = false;
    if (d.channel.ttyfd < 0 || d.health.modem_enabled == 1 || d.health.reset_retry_at != 0) return;
    SimState state;
    {
        WorkInFlight looking(d.channel, Work::SimCheck);
        state = query_sim(d);
        if (state == SimState::PinRequired && may_enter_pin(d) && enter_pin(d) == PinAnswer::Accepted) {
            state = wait_until_sim_ready(d);
        }
    }
    f.sim = state;
    if (state == SimState::Ready) {
        GSMLINKD_DIAG(d, "the SIM is ready: the init list, then the modem is enabled");
        complete_init(d);
        return;
    }
    describe_sim(d, state);
    report_sim_not_ready(d, state);
}

bool select_read_store(Daemon& d, const char* store) {
    if (!d.family.profile->reads_in_indicated_store || std::strcmp(d.family.read_store, store) == 0) return true;
    char command[32];
    std::snprintf(command, sizeof command, "AT+CPMS=\"%s\"", store);
    // from the moment the command goes out, which store the module reads in
    // is not known until its answer says so (a read that indications in the
    // answer ask for selects its store again), nor after an answer that
    // never came: the module may have switched all the same
    d.family.read_store[0] = '\0';
    Answer answer = run_question(d, command, d.family.profile->deadlines.question);
    // AT+CPMS="ME" -> \r\n+CPMS: 3,50,3,50,3,50\r\n\r\nOK\r\n
    if (answer_end_state(AnswerEnd::PatternThenOk, "+CPMS:", answer.frames, answer.unsolicited) != EndState::Done) {
        GSMLINKD_DIAG(d, "the module did not select the store %s", store);
        return false;
    }
    std::snprintf(d.family.read_store, sizeof d.family.read_store, "%s", store);
    return true;
}

bool sweep_has_its_first_store(const FamilyState& family) {
    return !family.profile->reads_in_indicated_store ||
           std::strcmp(family.read_store, family.profile->sweep_stores[0]) == 0;
}

}  // namespace gsmlinkd
