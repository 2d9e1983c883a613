// The outcome of each recipient and direct message, noted while it goes out
// and handed to msgvault as one record when it is done. msgvault may be
// down or busy: a record it does not take waits here, in order, and is
// sent again from the main loop, so none is lost while the daemon runs.
#include "gsmlinkd.h"

#include "contract.h"
#include "log_names.h"
#include "parsing.h"
#include "platform.h"
#include "send_outcome.h"
#include "status_report.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kOutcomesUnit

namespace gsmlinkd {

namespace {

long long wall_clock() { return static_cast<long long>(std::time(nullptr)); }

bool setting_on(const ModemIdentity& modem, const char* key) {
    char value[16] = {};
    if (config_lookup(contract::initstrings_path(modem.modem_index).c_str(), key, value, sizeof value) != 0) return false;
    return std::strcmp(value, "1") == 0;
}

// One record to msgvault, at once or not at all.
bool send_record(OutcomeState& outcomes, const std::string& record) {
    if (!outcomes.socket) return false;
    return platform::send_unix_dgram(outcomes.socket.get(), contract::kOutcomeSocket, record.data(), record.size()) ==
           static_cast<ssize_t>(record.size());
}

// In the spool on disk (10,000 records at most); in memory while the spool
// is full or cannot be written, 10,000 more at most, the oldest dropped then:
// a msgvault that never comes must not fill the disk.
void keep_waiting(const ModemIdentity& modem, OutcomeState& o, const std::string& record) {
    if (o.spool && o.waiting.empty() && o.spool->append(record) == record_spool::RecordSpool::Append::stored) return;
    if (o.waiting.size() >= OutcomeState::kMostWaiting) {
        GSMLINKD_DIAG(modem, "outcome spool full or not written and %zu outcomes wait in memory: the oldest is dropped",
                      o.waiting.size());
        platform::log_write(LOG_WARNING, "outcome of a sent message dropped: msgvault has taken none of %zu",
                            outcomes_waiting(o));
        o.waiting.pop_front();
    }
    o.waiting.push_back(record);
}

void hand_on(const ModemIdentity& modem, OutcomeState& outcomes, const std::string& record) {
    hand_on_waiting_outcomes(modem, outcomes);
    if (outcomes_waiting(outcomes) == 0 && send_record(outcomes, record)) return;
    if (!outcomes.away_logged) {
        GSMLINKD_DIAG(modem, "msgvault did not take an outcome (%s); outcomes wait for it", std::strerror(errno));
        outcomes.away_logged = true;
    }
    keep_waiting(modem, outcomes, record);
}

void begin(const ModemIdentity& modem, OutcomeState& outcomes, const char* job, int recipient, uint32_t message_id,
           const char* number, int total_parts) {
    OpenOutcome& o = outcomes.current;
    o = OpenOutcome();
    o.record.modem_index = modem.modem_index;
    o.record.job = job;
    o.record.recipient = recipient;
    o.record.message_id = message_id;
    o.record.number = number;
    o.record.taken_at = wall_clock();
    o.record.total_parts = total_parts < 1 ? 1 : total_parts;
    o.record.report_requested = outcomes.delivery_reports;
    o.open = true;
}

}  // namespace

void read_outcome_settings(const ModemIdentity& modem, OutcomeState& outcomes) {
    outcomes.delivery_reports = setting_on(modem, "delivery_reports");
    outcomes.log_ids = setting_on(modem, "message_log_ids");
}

void open_outcome_socket(const ModemIdentity& modem, OutcomeState& o) {
    o.spool.reset(new record_spool::RecordSpool(contract::outcome_spool_path(modem.modem_index),
                                                record_spool::kDefaultMaxRecords));
    if (!o.spool->open()) {
        GSMLINKD_DIAG(modem, "outcome spool %s cannot be opened (%s): outcomes wait in memory only",
                      o.spool->path().c_str(), std::strerror(errno));
        o.spool.reset();
    } else if (!o.spool->empty()) {
        GSMLINKD_DIAG(modem, "%zu outcomes of the last run wait in %s for msgvault", o.spool->count(), o.spool->path().c_str());
    }
    platform::UniqueFd fd = platform::unix_dgram_socket();
    int flags = fd ? ::fcntl(fd.get(), F_GETFL) : -1;
    // a msgvault that stops reading must not stop the daemon
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        GSMLINKD_DIAG(modem, "no socket for outcomes: %s", std::strerror(errno));
        return;
    }
    o.socket = std::move(fd);
}

size_t outcomes_waiting(const OutcomeState& outcomes) {
    return (outcomes.spool ? outcomes.spool->count() : 0) + outcomes.waiting.size();
}

void begin_job_outcome(const ModemIdentity& modem, OutcomeState& outcomes, const char* job, int recipient,
                       uint32_t message_id, const char* number, int total_parts) {
    begin(modem, outcomes, job, recipient, message_id, number, total_parts);
}

void begin_direct_outcome(const ModemIdentity& modem, OutcomeState& outcomes, uint32_t message_id, const char* number,
                          int total_parts) {
    begin(modem, outcomes, "", 0, message_id, number, total_parts);
}

void set_current_part(OutcomeState& outcomes, int part) { outcomes.current.current_part = part; }

void set_total_parts(OutcomeState& outcomes, int total_parts) {
    if (outcomes.current.open) outcomes.current.record.total_parts = total_parts < 1 ? 1 : total_parts;
}

void note_part_sent(const ModemIdentity& modem, OutcomeState& outcomes, int reference) {
    OpenOutcome& o = outcomes.current;
    if (!o.open) return;
    if (reference < 0) {
        // taken, but with no reference no report can ever be matched to it
        GSMLINKD_DIAG(modem, "part %d to [%s] was taken without a message reference", o.current_part, o.record.number.c_str());
        return;
    }
    o.record.parts.push_back({o.current_part, reference, wall_clock() - o.record.taken_at});
}

void note_part_failed(OutcomeState& outcomes, const std::string& reason) {
    OpenOutcome& o = outcomes.current;
    if (!o.open) return;
    if (!o.part_failed) o.first_reason = reason;
    o.part_failed = true;
}

void finish_outcome(const ModemIdentity& modem, OutcomeState& outcomes) {
    OpenOutcome& o = outcomes.current;
    if (!o.open) return;
    o.open = false;
    o.record.finished_at = wall_clock();
    o.record.sent = !o.part_failed;
    o.record.reason = o.part_failed ? (o.first_reason.empty() ? std::string("not sent") : o.first_reason) : "";
    hand_on(modem, outcomes, outcome_record::encode(o.record));
}

void fail_outcome(const ModemIdentity& modem, OutcomeState& outcomes, const std::string& reason) {
    OpenOutcome& o = outcomes.current;
    if (!o.open) return;
    o.part_failed = true;
    o.first_reason = reason;
    finish_outcome(modem, outcomes);
}

void hold_outcome(OutcomeState& o) {
    if (!o.current.open) return;
    o.pending = std::move(o.current);
    o.current = OpenOutcome();
}

void resume_held_outcome(OutcomeState& o) {
    if (!o.pending.open) return;
    o.current = std::move(o.pending);
    o.pending = OpenOutcome();
}

bool outcome_held(const OutcomeState& outcomes) { return outcomes.pending.open; }

void end_outcomes_at_stop(const ModemIdentity& modem, OutcomeState& o) {
    const char* const kStopped = "the daemon stopped before it was sent";
    if (o.current.open && o.current.record.job.empty()) fail_outcome(modem, o, kStopped);
    o.current = OpenOutcome();
    // a job's recipient held for a disabled modem is sent by the next start
    // (the position file still names it): not failed, as an open job's is not
    if (o.pending.open && o.pending.record.job.empty()) {
        resume_held_outcome(o);
        fail_outcome(modem, o, kStopped);
    }
    o.pending = OpenOutcome();
}

void hand_on_report(const ModemIdentity& modem, OutcomeState& outcomes, const outcome_record::Report& report) {
    hand_on(modem, outcomes, outcome_record::encode(report));
}

void take_status_report(Daemon& d, const std::string& line, const std::string& body) {
    if (!d.outcomes.delivery_reports) return;
    outcome_record::Report report;
    std::string error;
    bool understood = body.empty() ? parse_cds_text(line, report) : parse_status_report_pdu(body, report, error);
    if (!understood) {
        GSMLINKD_DIAG(d, "status report not understood (%s), not handed on:[%s][%s]",
                      error.empty() ? "no +CDS text form" : error.c_str(), line.c_str(), body.c_str());
        return;
    }
    report.modem_index = d.modem_index;
    report.received_at = wall_clock();
    GSMLINKD_DIAG(d, "status report for reference %d: status %d", report.reference, report.status);
    hand_on_report(d, d.outcomes, report);
    // under AT+CSMS=1 a +CDS is acknowledged as a +CMT is, or the module stops saying them
    if (acknowledging_cmt(d)) acknowledge_cmt_later(d);
}

bool stored_report_to_read(const ModemIdentity& modem, const OutcomeState& outcomes, const FamilyState& family,
                           const std::string& line, std::string& store, int& index) {
    if (!outcomes.delivery_reports) return false;
    if (!parse_cdsi(line, store, index)) {
        GSMLINKD_DIAG(modem, "stored status report indication not understood:[%s]", line.c_str());
        return false;
    }
    if (!family.profile->reads_in_indicated_store) store = family.profile->sweep_stores[0];
    return true;
}

bool take_stored_report(const ModemIdentity& modem, OutcomeState& outcomes, const std::string& header) {
    outcome_record::Report report;
    if (!parse_cmgr_status_report(header, report)) return false;
    report.modem_index = modem.modem_index;
    report.received_at = wall_clock();
    hand_on_report(modem, outcomes, report);
    return true;
}

std::string with_delivery_reports(const OutcomeState& outcomes, const std::string& command) {
    if (!outcomes.delivery_reports) return command;
    return with_report_indication(with_report_request(command), 1);
}

void hand_on_waiting_outcomes(const ModemIdentity& modem, OutcomeState& o) {
    if (outcomes_waiting(o) == 0) return;
    // the spool first: what it holds is older than what waits in memory
    if (o.spool && !o.spool->empty()) {
        constexpr size_t kMostAtOnce = 100;
        size_t sent = 0;
        std::string record;
        while (sent < o.spool->count() && sent < kMostAtOnce && o.spool->read(sent, record) && send_record(o, record))
            ++sent;
        if (sent > 0) o.spool->remove_oldest(sent);
        if (!o.spool->empty()) return;
    }
    while (!o.waiting.empty() && send_record(o, o.waiting.front())) o.waiting.pop_front();
    if (outcomes_waiting(o) == 0) {
        GSMLINKD_DIAG(modem, "msgvault took every outcome that waited");
        o.away_logged = false;
    }
}

std::string message_log_detail(const OutcomeState& o, const char* reason) {
    if (!o.log_ids || !o.current.open) return "";
    std::string detail = " : [ID] : " + outcome_record::source_name(o.current.record);
    if (reason != nullptr) detail += std::string(" : [REASON] : ") + reason;
    return detail;
}

}  // namespace gsmlinkd
