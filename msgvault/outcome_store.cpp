// msgvault's outcome database: the records of the outcome socket stored with
// bound parameters (every text in them came from outside), the matching of
// status reports to the parts they are about, and the retention.
#include "outcome_store.h"

#include "contract.h"
#include "msgvault.h"
#include "report_matching.h"
#include "sms_causes.h"
#include "sqlite_statement.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <vector>

namespace msgvault {

using sqlite_statement::Statement;

namespace {

constexpr const char* kUnitName = "outcome_store";

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS outcomes ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " modem INTEGER NOT NULL,"              // modem number, 1 to 8
    " job TEXT NOT NULL,"                   // "" for a direct message
    " recipient INTEGER NOT NULL,"          // 0 for a direct message
    " message_id INTEGER NOT NULL,"
    " number TEXT NOT NULL,"
    " taken INTEGER NOT NULL,"
    " finished INTEGER NOT NULL,"
    " total_parts INTEGER NOT NULL,"
    " result TEXT NOT NULL,"                // "sent" or "failed"
    " reason TEXT NOT NULL,"
    " report_requested INTEGER NOT NULL,"
    " delivery TEXT NOT NULL,"              // "" (no report asked), waiting, trying, delivered, failed
    " delivery_reason TEXT NOT NULL DEFAULT '',"
    " delivery_at INTEGER NOT NULL DEFAULT 0,"
    " pushed INTEGER NOT NULL DEFAULT 1);"              // 0: waits to be pushed
    "CREATE INDEX IF NOT EXISTS outcomes_finished ON outcomes(finished);"
    "CREATE TABLE IF NOT EXISTS parts ("
    " outcome INTEGER NOT NULL,"
    " part INTEGER NOT NULL,"
    " reference INTEGER NOT NULL,"
    " sent INTEGER NOT NULL,"
    " status INTEGER NOT NULL DEFAULT -1,"
    " report_at INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (outcome, part));"
    "CREATE INDEX IF NOT EXISTS parts_reference ON parts(reference, sent);"
    "CREATE TABLE IF NOT EXISTS reports ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " modem INTEGER NOT NULL,"
    " reference INTEGER NOT NULL,"
    " number TEXT NOT NULL,"
    " status INTEGER NOT NULL,"
    " sc_time TEXT NOT NULL,"
    " discharge_time TEXT NOT NULL,"
    " received INTEGER NOT NULL,"
    " outcome INTEGER NOT NULL DEFAULT 0,"  // 0: matches no part (yet)
    " part INTEGER NOT NULL DEFAULT 0,"
    " pushed INTEGER NOT NULL DEFAULT 1);"
    "CREATE INDEX IF NOT EXISTS reports_outcome ON reports(outcome);";

void log_line(const char* function, const std::string& text) {
    platform::log_debug(kUnitName, function, "%s", text.c_str());
}

bool exec(sqlite3* db, const char* sql) { return run_sql(db, sql); }

long long wall_clock() { return static_cast<long long>(std::time(nullptr)); }

// The parts of a modem's outcomes that a report of this reference could be about.
std::vector<SentPart> candidate_parts(sqlite3* db, int modem, int reference, long long received_at) {
    std::vector<SentPart> parts;
    Statement select(db,
                     "SELECT p.outcome, p.part, p.reference, o.number, p.sent FROM parts p JOIN outcomes o ON "
                     "o.id = p.outcome WHERE o.modem = ? AND p.reference = ? AND p.sent >= ? AND p.sent <= ?");
    select.bind(modem).bind(reference).bind(received_at - kReportWindowSeconds).bind(received_at + kReportEarlySeconds);
    while (select.row()) {
        parts.push_back({select.integer(0), static_cast<int>(select.integer(1)), static_cast<int>(select.integer(2)),
                         select.text(3), select.integer(4)});
    }
    return parts;
}

// The outcome's delivery state from its parts' statuses.
void update_delivery(sqlite3* db, long long outcome, long long at) {
    Statement total(db, "SELECT total_parts FROM outcomes WHERE id = ?");
    total.bind(outcome);
    if (!total.row()) return;
    const int total_parts = static_cast<int>(total.integer(0));
    std::vector<int> statuses;
    int failed_status = -1;
    Statement parts(db, "SELECT status FROM parts WHERE outcome = ? ORDER BY part");
    parts.bind(outcome);
    while (parts.row()) {
        int status = static_cast<int>(parts.integer(0));
        statuses.push_back(status);
        if (status >= 0 && failed_status < 0 && sms_causes::status_class(status) == sms_causes::Delivery::Failed)
            failed_status = status;
    }
    const std::string delivery = message_delivery(statuses, total_parts);
    std::string reason;
    if (failed_status >= 0) reason = sms_causes::status_meaning(failed_status);
    Statement update(db, "UPDATE outcomes SET delivery = ?, delivery_reason = ?, delivery_at = ? WHERE id = ?");
    update.bind(delivery).bind(reason).bind(at).bind(outcome).run();
}

// Matches a stored report to its part; false when it matches none.
bool match_stored_report(sqlite3* db, long long report_id, int modem, const ReportKey& key, int status) {
    std::vector<SentPart> parts = candidate_parts(db, modem, key.reference, key.received_at);
    int found = match_report(key, parts);
    if (found < 0) return false;
    const SentPart& part = parts[static_cast<size_t>(found)];
    Statement current(db, "SELECT status FROM parts WHERE outcome = ? AND part = ?");
    current.bind(part.outcome).bind(part.part);
    int current_status = current.row() ? static_cast<int>(current.integer(0)) : -1;
    Statement link(db, "UPDATE reports SET outcome = ?, part = ? WHERE id = ?");
    link.bind(part.outcome).bind(part.part).bind(report_id).run();
    if (report_replaces(current_status, status)) {
        Statement update(db, "UPDATE parts SET status = ?, report_at = ? WHERE outcome = ? AND part = ?");
        update.bind(status).bind(key.received_at).bind(part.outcome).bind(part.part).run();
        update_delivery(db, part.outcome, key.received_at);
    }
    return true;
}

}  // namespace

bool open_outcome_store(OutcomeStore& store) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open(platform::host_path(contract::kOutcomeDbPath).c_str(), &handle);
    store.db.reset(handle);
    if (rc != SQLITE_OK || sqlite3_db_readonly(handle, "main") == 1) {
        std::fprintf(stderr, "Can't open database: %s: %s\n", contract::kOutcomeDbPath,
                     handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        store.db.reset();
        return false;
    }
    sqlite3_busy_timeout(handle, 2000);
    if (!exec(handle, kSchema)) {
        store.db.reset();
        return false;
    }
    std::string days;
    store.retention_days = kDefaultOutcomeRetentionDays;
    if (read_setting(contract::kMsgvaultConf, "outcome_retention_days", days, 255)) {
        char* end = nullptr;
        long long value = std::strtoll(days.c_str(), &end, 10);
        if (end != days.c_str() && *end == '\0' && value > 0 && value <= 36500) store.retention_days = value;
        else log_line("open_outcome_store", "outcome_retention_days=" + days + " is no number of days 1 to 36500; 30 apply");
    }
    prune_outcomes(store, wall_clock());
    return true;
}

bool bind_outcome_socket(OutcomeStore& store) {
    store.socket = platform::bind_unix_dgram(contract::kOutcomeSocket);
    if (!store.socket) {
        log_line("bind_outcome_socket", std::string("bind: ") + contract::kOutcomeSocket + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

namespace {

enum class Stored { Yes, NotARecord, DatabaseFailed };

Stored store_datagram(OutcomeStore& store, const std::string& bytes, bool to_push) {
    switch (outcome_record::kind_of(bytes.data(), bytes.size())) {
    case outcome_record::Kind::Outcome: {
        outcome_record::Outcome outcome;
        if (!outcome_record::decode(bytes.data(), bytes.size(), outcome)) return Stored::NotARecord;
        return store_outcome(store, outcome, to_push) ? Stored::Yes : Stored::DatabaseFailed;
    }
    case outcome_record::Kind::Report: {
        outcome_record::Report report;
        if (!outcome_record::decode(bytes.data(), bytes.size(), report)) return Stored::NotARecord;
        return store_report(store, report, to_push) ? Stored::Yes : Stored::DatabaseFailed;
    }
    case outcome_record::Kind::None: break;
    }
    return Stored::NotARecord;
}

// Records the database did not take, in order, before any newer one.
bool store_held(OutcomeStore& store, bool to_push) {
    while (!store.held.empty()) {
        if (store_datagram(store, store.held.front(), to_push) == Stored::DatabaseFailed) return false;
        store.held.pop_front();
    }
    return true;
}

}  // namespace

bool handle_outcome_socket(OutcomeStore& store, bool to_push) {
    std::vector<char> buffer(outcome_record::kMaxLength + 1);
    ssize_t n = ::recv(store.socket.get(), buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0) return false;
    if (static_cast<size_t>(n) > outcome_record::kMaxLength) {
        log_line("handle_outcome_socket", "datagram of " + std::to_string(n) + " bytes is too long for a record; dropped");
        return false;
    }
    const std::string bytes(buffer.data(), static_cast<size_t>(n));
    const bool held_stored = store_held(store, to_push);
    Stored stored = held_stored ? store_datagram(store, bytes, to_push) : Stored::DatabaseFailed;
    switch (stored) {
    case Stored::Yes: return true;
    case Stored::NotARecord:
        log_line("handle_outcome_socket", "datagram of " + std::to_string(n) + " bytes is no outcome record; dropped");
        return false;
    case Stored::DatabaseFailed:
        // kept while msgvault runs and stored before the next record; the oldest go past the bound
        if (store.held.size() >= OutcomeStore::kMostHeld) store.held.pop_front();
        store.held.push_back(bytes);
        log_line("handle_outcome_socket", std::to_string(store.held.size()) +
                                              " outcome records wait for the database, which did not take them");
        return false;
    }
    return false;
}

bool store_outcome(OutcomeStore& store, const outcome_record::Outcome& o, bool to_push) {
    sqlite3* db = store.db.get();
    if (db == nullptr) return false;
    if (!exec(db, "BEGIN")) return false;
    Statement insert(db,
                     "INSERT INTO outcomes (modem, job, recipient, message_id, number, taken, finished, total_parts, "
                     "result, reason, report_requested, delivery, pushed) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    insert.bind(o.modem_index + 1).bind(o.job).bind(o.recipient).bind(o.message_id).bind(o.number).bind(o.taken_at)
        .bind(o.finished_at).bind(o.total_parts).bind(std::string(o.sent ? "sent" : "failed")).bind(o.reason)
        .bind(o.report_requested ? 1 : 0).bind(std::string(o.report_requested && o.sent ? "waiting" : ""))
        .bind(to_push ? 0 : 1);
    bool good = insert.run();
    const long long id = sqlite3_last_insert_rowid(db);
    for (const outcome_record::Part& part : o.parts) {
        if (!good) break;
        Statement add(db, "INSERT OR REPLACE INTO parts (outcome, part, reference, sent) VALUES (?,?,?,?)");
        good = add.bind(id).bind(part.number).bind(part.reference).bind(o.taken_at + part.sent_after).run();
    }
    // reports that came before this outcome was recorded
    if (good && o.report_requested && !o.parts.empty()) {
        struct Waiting {
            long long id;
            ReportKey key;
            int status;
        };
        std::vector<Waiting> waiting;
        Statement unmatched(db, "SELECT id, reference, number, received, status FROM reports WHERE outcome = 0 AND "
                                "modem = ? AND received >= ? ORDER BY id");
        unmatched.bind(o.modem_index + 1).bind(o.taken_at - kReportEarlySeconds);
        while (unmatched.row()) {
            waiting.push_back({unmatched.integer(0),
                               {static_cast<int>(unmatched.integer(1)), unmatched.text(2), unmatched.integer(3)},
                               static_cast<int>(unmatched.integer(4))});
        }
        for (const Waiting& w : waiting) match_stored_report(db, w.id, o.modem_index + 1, w.key, w.status);
    }
    if (!good || !exec(db, "COMMIT")) {
        exec(db, "ROLLBACK");
        log_line("store_outcome", "outcome of " + outcome_record::source_name(o) + " not stored: " + sqlite3_errmsg(db));
        return false;
    }
    if (store.last_prune + 3600 <= o.finished_at) prune_outcomes(store, o.finished_at);
    return true;
}

bool store_report(OutcomeStore& store, const outcome_record::Report& r, bool to_push) {
    sqlite3* db = store.db.get();
    if (db == nullptr) return false;
    if (!exec(db, "BEGIN")) return false;
    Statement insert(db, "INSERT INTO reports (modem, reference, number, status, sc_time, discharge_time, received, "
                         "pushed) VALUES (?,?,?,?,?,?,?,?)");
    bool good = insert.bind(r.modem_index + 1).bind(r.reference).bind(r.number).bind(r.status)
                    .bind(r.service_centre_time).bind(r.discharge_time).bind(r.received_at).bind(to_push ? 0 : 1).run();
    const long long id = sqlite3_last_insert_rowid(db);
    bool matched = good && match_stored_report(db, id, r.modem_index + 1, {r.reference, r.number, r.received_at}, r.status);
    if (!good || !exec(db, "COMMIT")) {
        exec(db, "ROLLBACK");
        log_line("store_report", std::string("status report not stored: ") + sqlite3_errmsg(db));
        return false;
    }
    if (!matched) {
        log_line("store_report", "status report for reference " + std::to_string(r.reference) + " to " + r.number +
                                     " on modem " + std::to_string(r.modem_index + 1) +
                                     " matches no sent part yet; kept unmatched");
    }
    return true;
}

void prune_outcomes(OutcomeStore& store, long long now) {
    sqlite3* db = store.db.get();
    if (db == nullptr) return;
    store.last_prune = now;
    const long long before = now - store.retention_days * 24 * 3600;
    if (!exec(db, "BEGIN")) return;
    Statement parts(db, "DELETE FROM parts WHERE outcome IN (SELECT id FROM outcomes WHERE finished < ?)");
    Statement reports(db, "DELETE FROM reports WHERE received < ? OR outcome IN (SELECT id FROM outcomes WHERE finished < ?)");
    Statement outcomes(db, "DELETE FROM outcomes WHERE finished < ?");
    bool good = parts.bind(before).run() && reports.bind(before).bind(before).run() && outcomes.bind(before).run();
    if (!good || !exec(db, "COMMIT")) exec(db, "ROLLBACK");
}

}  // namespace msgvault
