// The intake of received messages: the records of one pass stored in one
// transaction (group commit), and the records the database did not take
// (disk full, read-only, locked) held, oldest first, and offered again every
// second until it takes them.
#include "msgvault.h"
#include "requests.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace msgvault {

namespace {

// While records are held, an attempt waits only this long for a lock: the
// sockets are served in between.
constexpr int kRetryBusyTimeoutMs = 100;

// Each record into the spool, synced, before it counts as held there. Once
// one does not go in, the rest stay in memory only, and no more are read.
void spool_records(State& state, const std::vector<std::string>& records) {
    Intake& intake = state.intake;
    if (!intake.spool || !intake.spool->is_open()) intake.spool_short = true;
    for (const std::string& text : records) {
        if (intake.spool_short) break;
        // the socket is left unread at the bound, so a pass may go a little past it
        if (intake.spool->append_beyond_bound(text) != record_spool::RecordSpool::Append::stored) {
            intake.spool_short = true;
            platform::log_write(LOG_ERR,
                                "msgvault: the spool %s takes no more records: the held messages are kept in memory "
                                "and the message socket is not read until they are stored",
                                kMsgvaultSpoolPath);
            std::fprintf(stderr, "msgvault: the spool %s takes no more records; held messages kept in memory\n",
                         kMsgvaultSpoolPath);
        }
    }
}

void hold(State& state, std::vector<std::string>& records) {
    Intake& intake = state.intake;
    spool_records(state, records);
    for (const std::string& text : records) {
        Record record;
        if (parse_record(text, record) != RecordStatus::Ok) continue;
        platform::log_debug(kUnit, "store_received_message", "message of modem %d from %s held: the inbox takes no writes",
                            record.modem_index + 1, record.number.c_str());
    }
    intake.held.insert(intake.held.end(), records.begin(), records.end());
    records.clear();
    // gwctl status shows the count as it grows (the reason is set by the first failure)
    if (!intake.failure.empty()) write_status(state);
}

void report_held(State& state, const std::string& why) {
    Intake& intake = state.intake;
    const bool first = intake.failure.empty();
    intake.failure = why.empty() ? "unknown error" : why;
    if (!first) return;
    write_status(state);
    platform::log_write(LOG_ERR, "msgvault: the inbox takes no writes (%s): %zu messages held, stored once it does",
                        intake.failure.c_str(), intake.held.size());
    std::fprintf(stderr, "msgvault: the inbox takes no writes (%s): %zu messages held, stored once it does\n",
                 intake.failure.c_str(), intake.held.size());
}

}  // namespace

void store_batch(State& state) {
    Intake& intake = state.intake;
    if (intake.batch.empty()) return;
    if (!intake.held.empty()) {
        // they go after the ones held before them
        hold(state, intake.batch);
        return;
    }
    std::string why;
    if (store_records(state, intake.batch, true, why) == StoreResult::Stored) {
        intake.batch.clear();
        return;
    }
    hold(state, intake.batch);
    intake.next_retry = platform::logical_clock() + kRetrySeconds;
    report_held(state, why);
}

void retry_held_records(State& state) {
    Intake& intake = state.intake;
    if (intake.held.empty() || platform::logical_clock() < intake.next_retry) return;
    sqlite3_busy_timeout(state.inbox.db.get(), kRetryBusyTimeoutMs);
    std::string why;
    // pruning was tried when they came; a retry does not try it every second
    const StoreResult result = store_records(state, intake.held, false, why);
    sqlite3_busy_timeout(state.inbox.db.get(), kBusyTimeoutMs);
    if (result == StoreResult::NotTaken) {
        platform::log_debug(kUnit, "store_received_message", "%zu held messages still not taken: %s",
                            intake.held.size(), why.c_str());
        intake.next_retry = platform::logical_clock() + kRetrySeconds;
        report_held(state, why);
        return;
    }
    platform::log_write(LOG_ERR, "msgvault: the inbox takes writes again: the %zu held messages are stored",
                        intake.held.size());
    std::fprintf(stderr, "msgvault: the inbox takes writes again: the %zu held messages are stored\n",
                 intake.held.size());
    intake.held.clear();
    intake.failure.clear();
    // stored: the spool lets them go (a failure here stores them again at the next start)
    if (intake.spool && intake.spool->is_open() && !intake.spool->empty()) {
        intake.spool->remove_oldest(intake.spool->count());
    }
    intake.spool_short = false;
    write_status(state);
}

bool open_intake_spool(State& state) {
    Intake& intake = state.intake;
    intake.spool.reset(new record_spool::RecordSpool(kMsgvaultSpoolPath, kMaxHeld));
    if (!intake.spool->open()) {
        std::fprintf(stderr, "msgvault: cannot open its spool %s: %s\n", kMsgvaultSpoolPath, std::strerror(errno));
        return false;
    }
    const size_t count = intake.spool->count();
    for (size_t i = 0; i < count; ++i) {
        std::string record;
        if (intake.spool->read(i, record)) intake.held.push_back(record);
    }
    if (!intake.held.empty()) {
        platform::log_write(LOG_ERR, "msgvault: %zu messages held in %s since an earlier run; they are stored first",
                            intake.held.size(), kMsgvaultSpoolPath);
        intake.failure = "held since an earlier run";
        intake.next_retry = 0;  // at once
        write_status(state);
    }
    return true;
}

bool takes_new_records(const State& state) {
    return state.intake.held.size() < kMaxHeld && !state.intake.spool_short;
}

double seconds_to_next_step(const State& state) {
    const double now = platform::logical_clock();
    bool any = false;
    double due = 0;
    if (!state.intake.held.empty()) {
        due = state.intake.next_retry;
        any = true;
    }
    if (state.checks.next_check > 0 && (!any || state.checks.next_check < due)) {
        due = state.checks.next_check;
        any = true;
    }
    if (!any) return -1;
    return due > now ? due - now : 0;
}

void run_timed_steps(State& state) {
    retry_held_records(state);
    if (state.checks.next_check > 0 && platform::logical_clock() >= state.checks.next_check) {
        check_databases(state);
        state.checks.next_check = platform::logical_clock() + kCheckSeconds;
    }
}

}  // namespace msgvault
