// The outcome database of msgvault (/var/Inbox/Outcomes.db): what became of
// every sent message, by recipient, with its parts and the status reports
// that came for them. gsmlinkd sends the records (outcome_record.h) to the
// outcome socket; gwctl reads the tables.
//
//   outcomes  one row per recipient of a job or direct message
//   parts     one row per part the network took: its reference and the
//             TP-Status of its latest report (-1: none yet)
//   reports   every status report, matched to its part or not (outcome 0)
#pragma once

#include "nonpolling_bodies.h"
#include "outcome_record.h"
#include "platform.h"

#include <deque>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace msgvault {

struct OutcomeStore {
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db{nullptr, sqlite3_close};
    platform::UniqueFd socket;
    long long retention_days = 30;
    long long last_prune = 0;
    // the rows of the batch with pushagent now, marked pushed once it is delivered
    std::vector<long long> batch_outcomes, batch_reports;
    // records the database did not take (busy, full disk): stored, in order,
    // before the next one; in memory only
    std::deque<std::string> held;
    static constexpr size_t kMostHeld = 10000;
};

constexpr long long kDefaultOutcomeRetentionDays = 30;

// Opens or creates the database and reads the retention (key
// outcome_retention_days of /var/config/msgvault.conf). False when it
// cannot be opened: msgvault then runs without outcomes.
bool open_outcome_store(OutcomeStore& store);
// Binds the outcome socket; false when it cannot be bound.
bool bind_outcome_socket(OutcomeStore& store);
// One datagram of the outcome socket, read and stored; with to_push it
// waits to be pushed (outcome_push_lines). True when a record was stored.
bool handle_outcome_socket(OutcomeStore& store, bool to_push);

// The records themselves (the tests call them directly). An outcome takes
// the reports that came for its parts before it; a report is matched to its
// part, or kept unmatched with a log line. False when the database failed.
bool store_outcome(OutcomeStore& store, const outcome_record::Outcome& outcome, bool to_push = false);
bool store_report(OutcomeStore& store, const outcome_record::Report& report, bool to_push = false);

// Push (outcome_push.cpp): the batch lines of the outcomes and reports that
// wait to be pushed, oldest first, as many as fit in `room` bytes, for
// protocol 3 ("<modem> outcome <JSON>"); their rows are remembered until
// outcomes_pushed says how the batch went.
std::string outcome_push_lines(OutcomeStore& store, size_t room, OutcomeForm form);
void outcomes_pushed(OutcomeStore& store, bool delivered);
// The JSON payloads of the lines.
std::string outcome_json(const outcome_record::Outcome& outcome, long long row);
struct StoredReport {
    long long row = 0;
    outcome_record::Report report;
    long long outcome = 0;          // 0: matched to no part
    int part = 0;
    std::string source;             // what the outcome belongs to: "/var/tmp/job17#2", "77"
    std::string message_delivery;   // of the whole message after this report
};
std::string report_json(const StoredReport& report);
// Drops outcomes and reports older than the retention.
void prune_outcomes(OutcomeStore& store, long long now);

}  // namespace msgvault
