// The intake of received messages: the records of one pass stored in one
// transaction (group commit), and the records the database did not take
// (disk full, read-only, locked) held, oldest first, and offered again every
// second until it takes them.
#include "msgvault.h"
#include "requests.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    // held in the synced spool counts as taken: the senders hear it now
    acknowledge_safe_records(state);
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

void read_commit_wait(State& state) {
    state.intake.commit_wait = kDefaultCommitWaitMs / 1000.0;
    std::string text;
    if (!read_setting(contract::kMsgvaultConf, "commit_wait_ms", text, 255)) return;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() && *end == '\0' && value >= 0 && value <= kMostCommitWaitMs) {
        state.intake.commit_wait = static_cast<double>(value) / 1000.0;
        return;
    }
    platform::log_debug(kUnit, "read_commit_wait", "commit_wait_ms=%s is no number of milliseconds 0 to %d; %d apply",
                        text.c_str(), kMostCommitWaitMs, kDefaultCommitWaitMs);
}

bool batch_stays_open(const State& state) {
    const Intake& intake = state.intake;
    if (intake.commit_wait <= 0 || intake.batch.size() < 2 || intake.batch.size() >= kMaxBatch) return false;
    // behind held records they are held at once: nothing to gain by waiting
    if (!intake.held.empty()) return false;
    return seconds_to_batch_commit(state) > 0;
}

double seconds_to_batch_commit(const State& state) {
    const Intake& intake = state.intake;
    if (intake.batch.empty()) return -1;
    const double due = std::min(intake.batch_opened + intake.commit_wait, intake.batch_last_record + kCommitGapSeconds);
    const double now = platform::logical_clock();
    return due > now ? due - now : 0;
}

void store_batch(State& state) {
    Intake& intake = state.intake;
    intake.batch_opened = 0;
    intake.batch_last_record = 0;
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
    const double commit_in = seconds_to_batch_commit(state);
    if (commit_in >= 0 && (!any || now + commit_in < due)) {
        due = now + commit_in;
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
