// The outcome of every recipient of a job and of every direct message: what
// the sending flows note while a message goes out, the record it becomes
// when its last part is done, and the hand-off of those records (and of
// status reports) to msgvault's outcome socket.
#pragma once

#include "outcome_record.h"
#include "platform.h"
#include "record_spool.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace gsmlinkd {

struct Daemon;
struct FamilyState;
struct ModemIdentity;

// An outcome being noted: the record so far, whether a part failed and why
// the first one did, and the part that goes out next.
struct OpenOutcome {
    outcome_record::Outcome record;
    bool open = false;
    bool part_failed = false;
    std::string first_reason;
    int current_part = 1;
};

// What the daemon keeps about outcomes (outcomes.cpp).
struct OutcomeState {
    // the recipient or direct message being sent
    OpenOutcome current;
    // the message that waits for the modem (pending_send)
    OpenOutcome pending;
    // delivery_reports=1 in the init strings: sends ask for status reports
    bool delivery_reports = false;
    // message_log_ids=1 in the init strings: the sent and fail log lines
    // name the message and, for a failure, the reason
    bool log_ids = false;
    platform::UniqueFd socket;
    // records msgvault has not taken yet, oldest first, sent again before any
    // newer one: on disk (kept across restarts), or in memory while the spool
    // cannot be written
    std::unique_ptr<record_spool::RecordSpool> spool;
    std::deque<std::string> waiting;
    static constexpr size_t kMostWaiting = 10000;
    bool away_logged = false;
};

// Start-up: delivery_reports and message_log_ids of the init strings, and
// the socket towards msgvault and the spool of what it did not take.
void read_outcome_settings(const ModemIdentity& modem, OutcomeState& outcomes);
void open_outcome_socket(const ModemIdentity& modem, OutcomeState& outcomes);
// The records that wait for msgvault.
size_t outcomes_waiting(const OutcomeState& outcomes);

// A recipient of the open job (counted from 1) or a direct message begins.
void begin_job_outcome(const ModemIdentity& modem, OutcomeState& outcomes, const char* job, int recipient,
                       uint32_t message_id, const char* number, int total_parts);
void begin_direct_outcome(const ModemIdentity& modem, OutcomeState& outcomes, uint32_t message_id, const char* number,
                          int total_parts);
// The part of the open outcome that goes out next (from 1), set by the
// sending flows before each send exchange.
void set_current_part(OutcomeState& outcomes, int part);
// The parts the open outcome has in all, once the send knows (PDU mode).
void set_total_parts(OutcomeState& outcomes, int total_parts);
// The send exchange's notes on that part (sendsms): taken by the network
// with its reference (-1 when the answer named none), or not, and why.
void note_part_sent(const ModemIdentity& modem, OutcomeState& outcomes, int reference);
void note_part_failed(OutcomeState& outcomes, const std::string& reason);
// The open outcome is done: sent when no part failed. Its record goes to
// msgvault (or waits for it).
void finish_outcome(const ModemIdentity& modem, OutcomeState& outcomes);
// The open outcome ends failed for this reason, whatever its parts did.
void fail_outcome(const ModemIdentity& modem, OutcomeState& outcomes, const std::string& reason);
// The message waits for the modem: its outcome waits with it, and comes
// back when the resend begins.
void hold_outcome(OutcomeState& outcomes);
void resume_held_outcome(OutcomeState& outcomes);
bool outcome_held(const OutcomeState& outcomes);

// An orderly stop: a direct message being sent and a message that waits for
// the modem end failed ("the daemon stopped before it was sent"); a job's
// recipient being sent is sent again at the next start, its outcome then.
void end_outcomes_at_stop(const ModemIdentity& modem, OutcomeState& outcomes);

// A status report the modem gave (+CDS, a stored report): to msgvault.
void hand_on_report(const ModemIdentity& modem, OutcomeState& outcomes, const outcome_record::Report& report);
// A "+CDS:" frame (text mode: the line; PDU mode: its PDU in the body):
// with delivery_reports=1 its report goes to msgvault (and is acknowledged
// where +CMT is); one that is no report is logged.
void take_status_report(Daemon& d, const std::string& line, const std::string& body);
// A "+CDSI:" line: with delivery_reports=1 the stored report is read and
// deleted as a stored message is, from the store and index given; false
// when there is nothing to read.
bool stored_report_to_read(const ModemIdentity& modem, const OutcomeState& outcomes, const FamilyState& family,
                           const std::string& line, std::string& store, int& index);
// The header of a stored message that is a status report: handed to
// msgvault; false when it is no status report.
bool take_stored_report(const ModemIdentity& modem, OutcomeState& outcomes, const std::string& header);
// The command as a delivery_reports=1 modem gets it: AT+CSMP asks for
// status reports, AT+CNMI puts them on the line (<ds> 1). Others unchanged.
std::string with_delivery_reports(const OutcomeState& outcomes, const std::string& command);
// The main loop's step: records that waited are sent again, in order.
void hand_on_waiting_outcomes(const ModemIdentity& modem, OutcomeState& outcomes);

// " : [ID] : <source>" for the sent log, and with " : [REASON] : <why>"
// for the fail log, when message_log_ids=1 and a message is being sent; "" otherwise.
std::string message_log_detail(const OutcomeState& outcomes, const char* reason);

}  // namespace gsmlinkd
