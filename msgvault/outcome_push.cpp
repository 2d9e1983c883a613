// Outcomes and status reports pushed with the received messages: the lines
// they add to a batch for pushagent and what happens to them when the batch
// is delivered or not. They are pushed with the promise received messages
// have: a row is marked pushed only once the broker took its batch; until
// then every new batch carries it again.
#include "outcome_store.h"

#include "mqtt_batch.h"
#include "sms_causes.h"
#include "sqlite_statement.h"

namespace msgvault {

using sqlite_statement::Statement;

namespace {

// Each kind takes at most this many rows per batch, so that messages are
// never crowded out by a backlog of outcomes.
constexpr int kMostRowsPerBatch = 50;

std::string json_text(const std::string& latin1) { return mqtt_batch::json_string(mqtt_batch::latin1_to_utf8(latin1)); }

}  // namespace

std::string outcome_json(const outcome_record::Outcome& o, long long row) {
    std::string out = "{\"event\":\"outcome\",\"modem\":" + std::to_string(o.modem_index + 1);
    out += ",\"id\":" + std::to_string(row);
    out += ",\"job\":" + json_text(o.job);
    out += ",\"recipient\":" + std::to_string(o.recipient);
    out += ",\"message_id\":" + std::to_string(o.message_id);
    out += ",\"number\":" + json_text(o.number);
    out += ",\"taken\":" + std::to_string(o.taken_at);
    out += ",\"finished\":" + std::to_string(o.finished_at);
    out += ",\"total_parts\":" + std::to_string(o.total_parts);
    out += ",\"parts\":[";
    for (size_t i = 0; i < o.parts.size(); ++i) {
        const outcome_record::Part& part = o.parts[i];
        if (i > 0) out += ",";
        out += "{\"part\":" + std::to_string(part.number) + ",\"reference\":" + std::to_string(part.reference) +
               ",\"sent\":" + std::to_string(o.taken_at + part.sent_after) + "}";
    }
    out += "],\"result\":" + json_text(o.sent ? "sent" : "failed");
    out += ",\"reason\":" + json_text(o.reason);
    out += ",\"report_requested\":" + std::string(o.report_requested ? "true" : "false") + "}";
    return out;
}

std::string report_json(const StoredReport& s) {
    const outcome_record::Report& r = s.report;
    std::string out = "{\"event\":\"report\",\"modem\":" + std::to_string(r.modem_index + 1);
    out += ",\"id\":" + std::to_string(s.row);
    out += ",\"reference\":" + std::to_string(r.reference);
    out += ",\"number\":" + json_text(r.number);
    out += ",\"status\":" + std::to_string(r.status);
    out += ",\"delivery\":" + json_text(sms_causes::delivery_word(sms_causes::status_class(r.status)));
    out += ",\"meaning\":" + json_text(sms_causes::status_meaning(r.status));
    out += ",\"service_centre_time\":" + json_text(r.service_centre_time);
    out += ",\"discharge_time\":" + json_text(r.discharge_time);
    out += ",\"received\":" + std::to_string(r.received_at);
    out += ",\"matched\":" + std::string(s.outcome != 0 ? "true" : "false");
    out += ",\"outcome\":" + std::to_string(s.outcome);
    out += ",\"part\":" + std::to_string(s.part);
    out += ",\"source\":" + json_text(s.source);
    out += ",\"message_delivery\":" + json_text(s.message_delivery) + "}";
    return out;
}

std::string outcome_push_lines(OutcomeStore& store, size_t room, OutcomeForm form) {
    store.batch_outcomes.clear();
    store.batch_reports.clear();
    sqlite3* db = store.db.get();
    std::string lines;
    if (db == nullptr) return lines;
    Statement outcomes(db, "SELECT id, modem, job, recipient, message_id, number, taken, finished, total_parts, result, "
                           "reason, report_requested FROM outcomes WHERE pushed = 0 ORDER BY id LIMIT ?");
    outcomes.bind(kMostRowsPerBatch);
    while (outcomes.row()) {
        outcome_record::Outcome o;
        const long long id = outcomes.integer(0);
        const int modem = static_cast<int>(outcomes.integer(1));
        o.modem_index = modem - 1;
        o.job = outcomes.text(2);
        o.recipient = static_cast<int>(outcomes.integer(3));
        o.message_id = static_cast<uint32_t>(outcomes.integer(4));
        o.number = outcomes.text(5);
        o.taken_at = outcomes.integer(6);
        o.finished_at = outcomes.integer(7);
        o.total_parts = static_cast<int>(outcomes.integer(8));
        o.sent = outcomes.text(9) == "sent";
        o.reason = outcomes.text(10);
        o.report_requested = outcomes.integer(11) != 0;
        Statement parts(db, "SELECT part, reference, sent FROM parts WHERE outcome = ? ORDER BY part");
        parts.bind(id);
        while (parts.row())
            o.parts.push_back({static_cast<int>(parts.integer(0)), static_cast<int>(parts.integer(1)),
                               parts.integer(2) - o.taken_at});
        const std::string line = outcome_entry(form, modem, outcome_json(o, id));
        if (lines.size() + line.size() > room) return lines;
        lines += line;
        store.batch_outcomes.push_back(id);
    }
    Statement reports(db, "SELECT r.id, r.modem, r.reference, r.number, r.status, r.sc_time, r.discharge_time, "
                          "r.received, r.outcome, r.part, o.job, o.recipient, o.message_id, o.delivery FROM reports r "
                          "LEFT JOIN outcomes o ON o.id = r.outcome WHERE r.pushed = 0 ORDER BY r.id LIMIT ?");
    reports.bind(kMostRowsPerBatch);
    while (reports.row()) {
        StoredReport s;
        s.row = reports.integer(0);
        const int modem = static_cast<int>(reports.integer(1));
        s.report.modem_index = modem - 1;
        s.report.reference = static_cast<int>(reports.integer(2));
        s.report.number = reports.text(3);
        s.report.status = static_cast<int>(reports.integer(4));
        s.report.service_centre_time = reports.text(5);
        s.report.discharge_time = reports.text(6);
        s.report.received_at = reports.integer(7);
        s.outcome = reports.integer(8);
        s.part = static_cast<int>(reports.integer(9));
        if (s.outcome != 0) {
            outcome_record::Outcome owner;
            owner.job = reports.text(10);
            owner.recipient = static_cast<int>(reports.integer(11));
            owner.message_id = static_cast<uint32_t>(reports.integer(12));
            s.source = outcome_record::source_name(owner);
            s.message_delivery = reports.text(13);
        }
        const std::string line = outcome_entry(form, modem, report_json(s));
        if (lines.size() + line.size() > room) return lines;
        lines += line;
        store.batch_reports.push_back(s.row);
    }
    return lines;
}

void outcomes_pushed(OutcomeStore& store, bool delivered) {
    sqlite3* db = store.db.get();
    if (delivered && db != nullptr && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
        for (long long id : store.batch_outcomes) Statement(db, "UPDATE outcomes SET pushed = 1 WHERE id = ?").bind(id).run();
        for (long long id : store.batch_reports) Statement(db, "UPDATE reports SET pushed = 1 WHERE id = ?").bind(id).run();
        // not marked, they go again with the next batch: at least once, as messages
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    store.batch_outcomes.clear();
    store.batch_reports.clear();
}

}  // namespace msgvault
