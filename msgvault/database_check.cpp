// The check of msgvault's two databases, at start and every hour: PRAGMA
// quick_check on a connection of its own (a page cache that holds the pages
// from before the damage would hide it). A damaged file is moved aside, the
// rows that can still be read from it are copied into a fresh file, and
// both the system log and /var/run/msgvault_status say so.
#include "inbox_records.h"
#include "msgvault.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <syslog.h>

namespace msgvault {

namespace {

// A damaged file stays for an operator beside the fresh one, named by when it was found.
std::string aside_path(const char* logical_path) {
    std::time_t now = std::time(nullptr);
    struct tm parts {};
    gmtime_r(&now, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    std::string base = std::string(logical_path) + ".damaged-" + stamp;
    std::string path = base;
    for (int n = 2; platform::path_exists(path); ++n) path = base + "." + std::to_string(n);
    return path;
}

SqliteDb open_read_only(const char* logical_path) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(platform::host_path(logical_path).c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(handle);
        return SqliteDb();
    }
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    return SqliteDb(handle);
}

// The text of the table's create statement, "" when the catalogue cannot be read.
std::string stored_create_sql(sqlite3* db, const char* table) {
    sqlite3_stmt* raw = nullptr;
    std::string sql;
    if (sqlite3_prepare_v2(db, "select sql from sqlite_master where type='table' and name=?", -1, &raw, nullptr) !=
        SQLITE_OK) {
        return sql;
    }
    SqliteStatement statement(raw);
    sqlite3_bind_text(raw, 1, table, -1, SQLITE_STATIC);
    if (sqlite3_step(raw) == SQLITE_ROW && sqlite3_column_text(raw, 0) != nullptr) {
        sql = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    }
    return sql;
}

// Whether a scan of the damaged table from just above `after` reads a row
// (found) or the end (false, found unset) without an error.
bool scan_reads(sqlite3* db, const std::string& table, sqlite3_int64 after, bool& found) {
    sqlite3_stmt* raw = nullptr;
    const std::string sql = "select rowid from " + table + " where rowid > ? order by rowid limit 1";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return false;
    SqliteStatement statement(raw);
    sqlite3_bind_int64(raw, 1, after);
    const int rc = sqlite3_step(raw);
    found = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// Past a stretch of the table that cannot be read: the lowest bound above
// `last` from which a scan reads again (doubling steps, then halving back).
// False when no readable row lies beyond.
bool skip_damage(sqlite3* db, const std::string& table, sqlite3_int64& last) {
    sqlite3_int64 failed = 0, step = 1;
    bool found = false;
    for (;; step *= 2) {
        if (step > (INT64_MAX - last) / 2 || step > (sqlite3_int64(1) << 40)) return false;
        if (scan_reads(db, table, last + step, found)) break;
        failed = step;
    }
    if (!found) return false;
    sqlite3_int64 good = step;
    while (good - failed > 1) {
        const sqlite3_int64 middle = failed + (good - failed) / 2;
        bool any = false;
        if (scan_reads(db, table, last + middle, any) && any) {
            good = middle;
        } else {
            failed = middle;
        }
    }
    last += good;
    return true;
}

// Copies every row of the table that can be read from `from` into `to`, in
// rowid order, passing over stretches that cannot be read. The rows copied.
long long copy_readable_rows(sqlite3* from, sqlite3* to, const std::string& table) {
    long long copied = 0;
    sqlite3_int64 last = INT64_MIN;
    bool first_scan = true;
    for (;;) {
        sqlite3_stmt* raw = nullptr;
        const std::string select = "select rowid, * from " + table + " where rowid > ? order by rowid";
        if (sqlite3_prepare_v2(from, select.c_str(), -1, &raw, nullptr) != SQLITE_OK) return copied;
        SqliteStatement rows(raw);
        sqlite3_bind_int64(raw, 1, last);
        const int columns = sqlite3_column_count(raw) - 1;
        std::string insert = "insert or ignore into " + table + " (rowid";
        for (int i = 1; i <= columns; ++i) insert += std::string(",\"") + sqlite3_column_name(raw, i) + "\"";
        insert += ") values (?";
        for (int i = 0; i < columns; ++i) insert += ",?";
        insert += ")";
        sqlite3_stmt* insert_raw = nullptr;
        if (sqlite3_prepare_v2(to, insert.c_str(), -1, &insert_raw, nullptr) != SQLITE_OK) return copied;
        SqliteStatement put(insert_raw);
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            last = sqlite3_column_int64(raw, 0);
            for (int i = 0; i <= columns; ++i) sqlite3_bind_value(insert_raw, i + 1, sqlite3_column_value(raw, i));
            if (sqlite3_step(insert_raw) == SQLITE_DONE) ++copied;
            sqlite3_reset(insert_raw);
        }
        if (rc == SQLITE_DONE) return copied;
        // the first row of the table itself cannot be found: start from the lowest rowid there is
        if (first_scan && last == INT64_MIN) last = 0;
        first_scan = false;
        if (!skip_damage(from, table, last)) return copied;
        // skip_damage leaves last just below the first row that reads; the next scan starts there
    }
}

}  // namespace

bool database_is_whole(const char* logical_path, std::string& finding) {
    finding.clear();
    // a file that is no SQLite database at all may be somebody else's: it is
    // never moved, and opening it ends the daemon as before
    std::string bytes;
    if (!platform::read_file(logical_path, bytes) || bytes.empty()) return true;
    if (bytes.compare(0, 16, std::string("SQLite format 3\0", 16)) != 0) return true;
    SqliteDb db = open_read_only(logical_path);
    if (!db) {
        finding = "cannot be opened";
        return false;
    }
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db.get(), "PRAGMA quick_check", -1, &raw, nullptr);
    SqliteStatement check(raw);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(raw);
        if (rc == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(raw, 0);
            finding = text != nullptr ? reinterpret_cast<const char*>(text) : "";
            return finding == "ok";
        }
    }
    // a lock another program holds says nothing about the file: looked at again next time
    const int code = sqlite3_errcode(db.get()) & 0xff;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return true;
    finding = sqlite3_errmsg(db.get());
    return code != SQLITE_CORRUPT && code != SQLITE_NOTADB;
}

namespace {

// quick_check lists every fault on a line of its own: the first one and how many more.
std::string summary_of(const std::string& finding) {
    const size_t end = finding.find('\n');
    if (end == std::string::npos) return finding;
    size_t more = 0;
    for (size_t i = end; i < finding.size(); ++i) more += finding[i] == '\n' && i + 1 < finding.size();
    std::string first = finding.substr(0, end);
    // "*** in database main ***" only names the database
    if (first.compare(0, 3, "***") == 0 && more > 0) return summary_of(finding.substr(end + 1));
    return first + " and " + std::to_string(more) + " more";
}

}  // namespace

bool recover_database(const char* logical_path, const char* table, const std::string& create_sql,
                      const std::string& full_finding, State& state) {
    const std::string finding = summary_of(full_finding);
    const std::string aside = aside_path(logical_path);
    if (platform::move_file(logical_path, aside) != 0) {
        platform::log_write(LOG_ERR, "msgvault: %s is damaged (%s) and cannot be moved aside to %s", logical_path,
                            finding.c_str(), aside.c_str());
        std::fprintf(stderr, "msgvault: %s is damaged (%s) and cannot be moved aside to %s\n", logical_path,
                     finding.c_str(), aside.c_str());
        return false;
    }
    // a journal beside it belongs to the damaged file, never to the fresh one
    const std::string journal = std::string(logical_path) + "-journal";
    if (platform::path_exists(journal)) platform::move_file(journal, aside + "-journal");

    long long recovered = 0;
    SqliteDb fresh = open_database(logical_path);
    SqliteDb damaged = open_read_only(aside.c_str());
    if (fresh) {
        std::string create = damaged ? stored_create_sql(damaged.get(), table) : std::string();
        if (create.empty() || !run_sql(fresh.get(), create)) run_sql(fresh.get(), create_sql);
        if (damaged && run_sql(fresh.get(), "begin")) {
            recovered = copy_readable_rows(damaged.get(), fresh.get(), table);
            if (!run_sql(fresh.get(), "commit")) recovered = 0;
        }
    }
    const std::string note = std::string(logical_path) + " was damaged (" + finding + "): moved to " + aside +
                             ", " + std::to_string(recovered) + " rows recovered into a fresh " + logical_path;
    platform::log_write(LOG_ERR, "msgvault: %s", note.c_str());
    std::fprintf(stderr, "msgvault: %s\n", note.c_str());
    state.checks.recoveries.push_back(note);
    write_status(state);
    return static_cast<bool>(fresh);
}

void write_status(const State& state) {
    std::string text = "held=" + std::to_string(state.intake.held.size()) + "\n";
    if (!state.intake.held.empty()) text += "held_because=" + state.intake.failure + "\n";
    for (const std::string& note : state.checks.recoveries) text += "recovered=" + note + "\n";
    platform::replace_file(kMsgvaultStatusPath, text);
}

bool check_database_at_start(State& state, const char* logical_path, const char* table,
                             const std::string& create_sql) {
    std::string finding;
    if (database_is_whole(logical_path, finding)) return true;
    return recover_database(logical_path, table, create_sql, finding, state);
}

void check_databases(State& state) {
    std::string finding;
    if (!database_is_whole(kInboxDbPath, finding)) {
        close_inbox(state);
        recover_database(kInboxDbPath, kInboxTable, create_inbox_statement(kInboxTable), finding, state);
        if (!open_inbox(state)) {
            platform::log_write(LOG_ERR, "msgvault: the fresh %s cannot be opened; messages are held", kInboxDbPath);
        }
    }
    if (!database_is_whole(kUndeliveredDbPath, finding)) {
        // its connection is closed first, then the inbox's, which has it attached
        state.undelivered.db.reset();
        forget_queue_statements(state);
        if (state.undelivered.attached) run_sql(state.inbox.db.get(), "detach database queue");
        state.undelivered.attached = false;
        recover_database(kUndeliveredDbPath, kUndeliveredTable, create_undelivered_statement(), finding, state);
        undelivered_table_init(state);
    }
}

}  // namespace msgvault
