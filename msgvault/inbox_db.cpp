// The inbox database /var/Inbox/Inbox.db: opening, rebuilding an older
// layout, importing leftover .dat files, storing with size-driven pruning,
// counting, listing a page for the web interface and clearing a modem.
#include "inbox_records.h"
#include "msgvault.h"
#include "platform_dir.h"
#include "requests.h"

#include "parsing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace msgvault {

namespace {

constexpr int kCounterSlots = 8;
constexpr int kPruneBytesPerModem = 614400;   // 600 KiB
constexpr int kSecondPruneBytesPerModem = 307200;  // 300 KiB
constexpr const char* kSingleModemDatFile = "/var/Inbox/smsinbox.dat";
// indexed by modem number; entry 0 only keeps the numbers straight
const char* const kModemDatFiles[] = {
    "DUMMYENTRY",
    "/var/Inbox/smsinbox_modem1.dat", "/var/Inbox/smsinbox_modem2.dat",
    "/var/Inbox/smsinbox_modem3.dat", "/var/Inbox/smsinbox_modem4.dat",
    "/var/Inbox/smsinbox_modem5.dat", "/var/Inbox/smsinbox_modem6.dat",
    "/var/Inbox/smsinbox_modem7.dat", "/var/Inbox/smsinbox_modem8.dat",
};

bool valid_modem(int modem) { return modem >= 1 && modem <= kCounterSlots; }

void forget_modem_rows(State& state) { state.inbox.modem_rows_known.fill(false); }

void create_counters_file(State& state) {
    FILE* existing = platform::fopen_path(kInboxCountPath, "r");
    if (existing != nullptr) {
        std::fclose(existing);
        return;
    }
    std::string slots;
    int32_t value = state.inbox.last_count;
    for (int i = 0; i < kCounterSlots; ++i) slots.append(reinterpret_cast<const char*>(&value), 4);
    if (platform::write_file(kInboxCountPath, slots) != 0) {
        platform::log_debug(kUnit, "open_inbox", "cannot create %s: %s", kInboxCountPath,
                            std::strerror(errno));
    }
}

int first_table_sql_callback(void* context, int columns, char** values, char** names) {
    auto* found = static_cast<std::pair<bool, std::string>*>(context);
    if (found->first) return 0;
    for (int i = 0; i < columns; ++i) {
        if (std::strcmp(names[i], "sql") == 0) {
            found->first = true;
            found->second = values[i] != nullptr ? values[i] : "";
        }
    }
    return 0;
}

// The number of columns of the first table, 0 when there is none. False when
// the catalogue cannot be read (locked by another program, not a database):
// that says nothing about the layout, so it must never lead to a rebuild.
bool stored_column_count(sqlite3* db, int& count) {
    std::pair<bool, std::string> found(false, std::string());
    if (!run_sql(db, "select * from sqlite_master where type='table'", first_table_sql_callback, &found)) {
        return false;
    }
    count = found.first ? column_count_of_create_sql(found.second) : 0;
    return true;
}

int copy_row_callback(void* context, int columns, char** values, char**) {
    sqlite3* temp = static_cast<sqlite3*>(context);
    std::vector<const char*> row(values, values + columns);
    // a row that cannot be copied (a full disk) ends the copy: the old file must stay
    return run_sql(temp, rebuild_insert_statement(kInboxTable, row)) ? 0 : 1;
}

// Whether the open database has an inbox table; false when its catalogue cannot be read.
bool find_inbox_table(sqlite3* db, bool& exists) {
    long long tables = 0;
    if (!query_int(db, std::string("select count(*) from sqlite_master where type='table' and name='") +
                           kInboxTable + "' collate nocase",
                   tables)) {
        return false;
    }
    exists = tables > 0;
    return true;
}

// Copies every row of the open inbox into a new Inbox_temp.db of the current
// layout. False unless the copy is complete and committed.
bool copy_into_temp_database(State& state) {
    SqliteDb temp = open_database(kInboxTempDbPath);
    if (!temp) return false;
    bool has_table = false;
    if (!find_inbox_table(state.inbox.db.get(), has_table)) return false;
    if (!run_sql(temp.get(), rebuild_create_statement(kInboxTable))) return false;
    if (!run_sql(temp.get(), "begin")) return false;
    // a database without the table has nothing to copy; its select fails harmlessly
    if (!run_sql(state.inbox.db.get(), std::string("select * from  ") + kInboxTable, copy_row_callback,
                 temp.get()) &&
        has_table) {
        return false;  // closing the temporary database rolls the copy back
    }
    return run_sql(temp.get(), "commit");
}

void remove_temp_database() {
    platform::remove_file(kInboxTempDbPath);
    platform::remove_file(std::string(kInboxTempDbPath) + "-journal");
}

// Copies every row into a database of the current layout and puts it in place.
// The old Inbox.db is replaced only by a complete copy; otherwise it stays as
// it was and the daemon ends, so that no stored message is lost.
bool rebuild_inbox(State& state) {
    platform::log_debug(kUnit, "open_inbox", "rebuilding %s in the current layout", kInboxDbPath);
    // a temporary database left by an interrupted rebuild would already hold the table
    platform::remove_file(kInboxTempDbPath);
    if (!copy_into_temp_database(state)) {
        remove_temp_database();
        std::fprintf(stderr,
                     "Can't rebuild database: the rows of %s could not be copied into %s; "
                     "%s is kept as it was\n",
                     kInboxDbPath, kInboxTempDbPath, kInboxDbPath);
        return false;
    }
    state.inbox.insert.reset();
    state.inbox.db.reset();
    forget_modem_rows(state);
    // the rename replaces the old file in one step, so there is never a moment without it
    if (platform::move_file(kInboxTempDbPath, kInboxDbPath) != 0) {
        const int error = errno;
        remove_temp_database();
        std::fprintf(stderr, "Can't rebuild database: mv %s %s: %s; %s is kept as it was\n", kInboxTempDbPath,
                     kInboxDbPath, std::strerror(error), kInboxDbPath);
        return false;
    }
    state.inbox.db = open_database(kInboxDbPath);
    return static_cast<bool>(state.inbox.db);
}

// msgvault's own reading of the model: the first 9 characters of the first line.
int modem_count_of_model() {
    char model[10] = "KVMONO1";
    FILE* file = platform::fopen_path(kModelPath, "r");
    if (file != nullptr) {
        if (std::fgets(model, sizeof model, file) == nullptr) model[0] = '\0';
        std::fclose(file);
    }
    if (std::strncmp(model, "KVOCTA8", 7) == 0) return 8;
    if (std::strncmp(model, "KVQUAD4", 7) == 0) return 4;
    return 1;
}

bool insert_row(State& state, const InboxRow& row) {
    return run_sql(state.inbox.db.get(), insert_statement(kInboxTable, row));
}

// Imports one file's records in one transaction. False when a record that
// should have been stored was not: the transaction is then rolled back, so
// that importing the file again later stores each message exactly once.
bool import_dat_file(State& state, int modem, const std::string& bytes) {
    forget_modem_rows(state);
    sqlite3* db = state.inbox.db.get();
    if (!run_sql(db, "begin")) return false;
    bool stored_all = true;
    for (const std::string& record : decode_file_records(bytes)) {
        std::vector<std::string> fields = split_fields(datagram_text(record.data(), record.size()));
        if (fields.size() < 4) continue;
        InboxRow row;
        if (!escape_quotes(fields[3], row.text)) continue;
        row.modem = modem;
        row.number = fields[0];
        row.date = fields[1];
        row.time = fields[2];
        row.status = "0";
        row.encoding = 0;
        if (!insert_row(state, row)) {
            stored_all = false;
            break;
        }
    }
    if (stored_all && run_sql(db, "commit")) return true;
    // SQLite may have rolled back already (a full disk)
    if (!sqlite3_get_autocommit(db)) run_sql(db, "rollback");
    return false;
}

// Like "rm -f /var/Inbox/*.dat": the shell's pattern skips names that begin
// with a dot. Files named in kept stay.
void remove_dat_files(const std::vector<std::string>& kept) {
    std::vector<std::string> names;
    if (!platform::list_directory(kInboxDir, names)) return;
    for (const std::string& name : names) {
        if (name.size() < 5 || name[0] == '.' || name.compare(name.size() - 4, 4, ".dat") != 0) continue;
        const std::string path = std::string(kInboxDir) + "/" + name;
        if (std::find(kept.begin(), kept.end(), path) != kept.end()) continue;
        platform::remove_file(path);
    }
}

void import_dat_files(State& state) {
    state.inbox.modem_count = modem_count_of_model();
    bool opened_any = false;
    std::vector<std::string> failed_files;
    for (int modem = 1; modem <= state.inbox.modem_count; ++modem) {
        update_modem_counter(state, modem);
        const char* path = state.inbox.modem_count == 1 ? kSingleModemDatFile : kModemDatFiles[modem];
        std::string bytes;
        if (!platform::read_file(path, bytes)) {
            if (state.inbox.modem_count == 1) break;
            continue;
        }
        opened_any = true;
        platform::log_debug(kUnit, "open_inbox", "importing %s for modem %d", path, modem);
        if (!import_dat_file(state, modem, bytes)) {
            // its messages are still only in the file: it stays for the next start
            platform::log_debug(kUnit, "open_inbox", "import of %s failed; the file stays for the next start",
                                path);
            failed_files.push_back(path);
        }
        // the counter must include what was just imported
        update_modem_counter(state, modem);
    }
    if (opened_any) remove_dat_files(failed_files);
}

bool vacuum(State& state) { return run_sql(state.inbox.db.get(), "VACUUM"); }

bool delete_oldest(State& state, int rows) {
    platform::log_debug(kUnit, "store_received_message", "deleting the %d oldest messages", rows);
    forget_modem_rows(state);
    return run_sql(state.inbox.db.get(), std::string("delete from ") + kInboxTable +
                                             " where rowid in (select rowid from " + kInboxTable +
                                             " order by iDate,iTime limit " + std::to_string(rows) + ")");
}

// The bytes the inbox's rows take: its pages less the free ones SQLite keeps
// for reuse. After a VACUUM this is the file's size; after a delete whose
// VACUUM failed (no room for it) the file stays as large as it was, and only
// this shows that the rows no longer fill it.
long long inbox_bytes_in_use(State& state) {
    sqlite3* db = state.inbox.db.get();
    long long pages = 0, free_pages = 0, page_size = 0;
    if (!query_int(db, "PRAGMA page_count", pages) || !query_int(db, "PRAGMA freelist_count", free_pages) ||
        !query_int(db, "PRAGMA page_size", page_size)) {
        return file_size(kInboxDbPath);
    }
    return (pages - free_pages) * page_size;
}

void log_pruning_stopped(const char* why, int rows) {
    platform::log_debug(kUnit, "store_received_message", "pruning stopped: %s (%d oldest messages)", why, rows);
}

// The database lives on small storage: its size decides when old messages go.
// A step that fails (a full disk) ends the pruning for this message, so that
// a disk without room for a delete or a VACUUM never costs more rows.
void prune_if_too_large(State& state) {
    const int modems = state.inbox.modem_count;
    if (inbox_bytes_in_use(state) < static_cast<long long>(modems) * kPruneBytesPerModem) return;
    const int first = prune_amount(count_modem_messages(state, kAllModems), 0.7);
    if (!delete_oldest(state, first)) {
        log_pruning_stopped("the delete failed, nothing was deleted", first);
    } else if (!vacuum(state)) {
        log_pruning_stopped("VACUUM failed after the delete, no second step", first);
    } else if (inbox_bytes_in_use(state) >= static_cast<long long>(modems) * kSecondPruneBytesPerModem) {
        const int second = prune_amount(count_modem_messages(state, kAllModems), 0.2);
        if (!delete_oldest(state, second)) log_pruning_stopped("the second delete failed", second);
    }
    // the oldest rows belong to any modem: every modem's counter slot is now too high
    for (int modem = 1; modem <= modems && modem <= kCounterSlots; ++modem) update_modem_counter(state, modem);
}

// A statement on the inbox's connection, prepared at its first use and kept in slot.
sqlite3_stmt* prepared(State& state, SqliteStatement& slot, const std::string& sql) {
    if (!slot) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(state.inbox.db.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(state.inbox.db.get()));
            return nullptr;
        }
        slot.reset(statement);
    }
    return slot.get();
}

std::string bound_insert(const std::string& table) {
    return "insert into " + table + " (modem_index,number,iDate,iTime,sms_txt,status,enc_type) values (?,?,?,?,?,?,?)";
}

// The insert of a received message into the inbox or the queue. Every value
// is bound as text, exactly as the quoted literals of insert_statement would
// give it, so the column affinities store the same values; the statement is
// prepared only once. SQLITE_OK when the row was inserted, else the error
// (the row counters are left to the caller, who knows whether the
// transaction was committed).
int insert_row(State& state, sqlite3_stmt* statement, const InboxRow& row, const std::string& raw_text) {
    if (statement == nullptr) return sqlite3_errcode(state.inbox.db.get());
    const std::string modem = std::to_string(row.modem), encoding = std::to_string(row.encoding);
    const std::string* values[] = {&modem, &row.number, &row.date, &row.time,
                                   &raw_text, &row.status, &encoding};
    for (int i = 0; i < 7; ++i) {
        sqlite3_bind_text(statement, i + 1, values[i]->c_str(), static_cast<int>(values[i]->size()),
                          SQLITE_STATIC);
    }
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
    } else {
        rc = sqlite3_reset(statement);  // the error code proper
        if (rc == SQLITE_OK) rc = SQLITE_ERROR;
        std::fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(state.inbox.db.get()));
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc;
}

struct DisplayPage {
    std::string bytes;
};

int display_row_callback(void* context, int columns, char** values, char**) {
    auto* page = static_cast<DisplayPage*>(context);
    std::vector<std::string> fields;
    for (int i = 0; i < columns && values[i] != nullptr; ++i) fields.push_back(values[i]);
    page->bytes += encode_file_record(fields);
    return 0;
}

}  // namespace

bool open_inbox(State& state) {
    create_counters_file(state);
    FILE* existing = platform::fopen_path(kInboxDbPath, "r");
    if (existing != nullptr) {
        std::fclose(existing);
        state.inbox.db = open_database(kInboxDbPath);
        if (!state.inbox.db) return false;
        int columns = 0;
        if (!stored_column_count(state.inbox.db.get(), columns)) {
            std::fprintf(stderr, "Can't open database: %s\n", sqlite3_errmsg(state.inbox.db.get()));
            return false;
        }
        if (!database_is_writable(state.inbox.db.get(), kInboxDbPath)) return false;
        if (columns < static_cast<int>(kInboxColumnCount) && !rebuild_inbox(state)) return false;
    } else {
        state.inbox.db = open_database(kInboxDbPath);
        if (!state.inbox.db) return false;
        run_sql(state.inbox.db.get(), create_inbox_statement(kInboxTable));
    }
    import_dat_files(state);
    return true;
}

void close_inbox(State& state) {
    state.inbox.insert.reset();
    forget_queue_statements(state);
    state.inbox.db.reset();
    state.undelivered.attached = false;
    forget_modem_rows(state);
}

void forget_queue_statements(State& state) {
    state.inbox.queue_insert.reset();
    state.inbox.savepoint.reset();
    state.inbox.release.reset();
    state.inbox.rollback_to.reset();
}

namespace {

// Errors that say the database took no write at the moment (locked, full,
// read-only, a failing disk): the records are kept and offered again. Any
// other error refuses one message for good (a check the row does not pass).
bool database_takes_no_writes(int code) {
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS:
    case SQLITE_PERM:
        return true;
    default:
        return false;
    }
}

// Undelivered.db on the inbox's connection, so that a message's two rows are
// one transaction. False when it cannot be attached: messages are then kept
// unread for the pollers, as when the queue refuses one.
bool attach_queue(State& state) {
    if (state.undelivered.attached) return true;
    if (!state.undelivered.db) return false;
    sqlite3* db = state.inbox.db.get();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "attach database ? as queue", -1, &raw, nullptr) != SQLITE_OK) return false;
    SqliteStatement attach(raw);
    const std::string path = platform::host_path(kUndeliveredDbPath);
    sqlite3_bind_text(raw, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
    state.undelivered.attached = sqlite3_step(raw) == SQLITE_DONE;
    if (!state.undelivered.attached) {
        platform::log_debug(kUnit, "store_received_message", "cannot attach %s: %s", kUndeliveredDbPath,
                            sqlite3_errmsg(db));
    }
    return state.undelivered.attached;
}

// The queued copy of a row; its error code, SQLITE_OK when it went in.
int queue_row(State& state, const InboxRow& row, const std::string& raw_text) {
    return insert_row(state,
                      prepared(state, state.inbox.queue_insert, bound_insert(std::string("queue.") + kUndeliveredTable)),
                      row, raw_text);
}

int insert_received_row(State& state, const InboxRow& row, const std::string& raw_text) {
    return insert_row(state, prepared(state, state.inbox.insert, bound_insert(kInboxTable)), row, raw_text);
}

// One statement of no result (a savepoint, its release or roll-back), prepared once.
void step_once(State& state, SqliteStatement& slot, const char* sql) {
    sqlite3_stmt* statement = prepared(state, slot, sql);
    if (statement == nullptr) return;
    sqlite3_step(statement);
    sqlite3_reset(statement);
}

struct ParsedRow {
    InboxRow row;
    std::string raw_text;
};

// Ends a transaction that went wrong; SQLite may have ended it already (a full disk).
void roll_back(sqlite3* db) {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
}

}  // namespace

StoreResult store_records(State& state, const std::vector<std::string>& records, bool prune, std::string& why) {
    why.clear();
    if (records.empty()) return StoreResult::Stored;
    if (!state.inbox.db) {
        why = "no inbox database is open";
        return StoreResult::NotTaken;
    }
    if (prune) prune_if_too_large(state);
    if (state.push_mode) undelivered_table_check_size(state);
    const bool queue = state.push_mode && attach_queue(state);
    sqlite3* db = state.inbox.db.get();

    std::vector<ParsedRow> rows;
    rows.reserve(records.size());
    // every modem a record names gets its counter slot rewritten, stored or not
    std::array<bool, 9> touched{};
    for (const std::string& text : records) {
        Record record;
        if (parse_record(text, record) != RecordStatus::Ok) continue;  // checked when it was read
        ParsedRow parsed;
        InboxRow& row = parsed.row;
        row.modem = record.modem_index + 1;
        row.number = record.number;
        row.date = record.date;
        row.time = record.time;
        row.encoding = record.encoding;
        row.status = state.push_mode ? "1" : "0";
        if (valid_modem(row.modem)) touched[row.modem] = true;
        if (!escape_quotes(record.text, row.text)) {
            platform::log_write(LOG_ERR, "msgvault: message of modem %d from %s not stored: text empty or over %zu bytes",
                                row.modem, record.number.c_str(), kMaxStoredText);
            platform::log_debug(kUnit, "store_received_message",
                                "message of modem %d from %s not stored: text empty or over %zu bytes", row.modem,
                                record.number.c_str(), kMaxStoredText);
            continue;
        }
        parsed.raw_text = record.text;
        rows.push_back(std::move(parsed));
    }
    if (rows.empty()) {
        for (int modem = 1; modem <= kCounterSlots; ++modem) {
            if (touched[modem]) update_modem_counter(state, modem);
        }
        return StoreResult::Stored;
    }

    int rc = sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        why = sqlite3_errmsg(db);
        roll_back(db);
        return StoreResult::NotTaken;
    }
    // what each row became: stored or refused for good
    std::vector<bool> stored(rows.size(), false);
    for (size_t i = 0; i < rows.size(); ++i) {
        InboxRow& row = rows[i].row;
        bool queued = false;
        if (state.push_mode) {
            // a message the queue cannot take is kept unread for the pollers, never lost between the tables
            if (queue) step_once(state, state.inbox.savepoint, "savepoint message");
            rc = queue ? queue_row(state, row, rows[i].raw_text) : SQLITE_ERROR;
            if (rc != SQLITE_OK && database_takes_no_writes(rc)) {
                why = sqlite3_errstr(rc);
                roll_back(db);
                return StoreResult::NotTaken;
            }
            queued = rc == SQLITE_OK;
            if (!queued) row.status = "0";
        }
        rc = insert_received_row(state, row, rows[i].raw_text);
        if (rc != SQLITE_OK && database_takes_no_writes(rc)) {
            why = sqlite3_errstr(rc);
            roll_back(db);
            return StoreResult::NotTaken;
        }
        stored[i] = rc == SQLITE_OK;
        // a row the inbox refuses takes its queued copy with it
        if (queue) {
            if (!stored[i] && queued) step_once(state, state.inbox.rollback_to, "rollback to message");
            step_once(state, state.inbox.release, "release message");
        }
    }
    rc = sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        why = sqlite3_errmsg(db);
        roll_back(db);
        return StoreResult::NotTaken;
    }
    // every record read is in this transaction or safe before it: the
    // senders hear it now, not after the lines and counters below (a kill in
    // between would have them hand the records on again)
    acknowledge_committed(state, records);

    for (size_t i = 0; i < rows.size(); ++i) {
        const InboxRow& row = rows[i].row;
        if (stored[i]) {
            if (valid_modem(row.modem)) ++state.inbox.modem_rows[row.modem];
            platform::log_debug(kUnit, "store_received_message",
                                "stored message of modem %d from %s at %s %s, %zu bytes, status %s", row.modem,
                                row.number.c_str(), row.date.c_str(), row.time.c_str(), rows[i].raw_text.size(),
                                row.status.c_str());
        } else {
            platform::log_write(LOG_ERR, "msgvault: message of modem %d from %s not stored: the database refuses its row",
                                row.modem, row.number.c_str());
            platform::log_debug(kUnit, "store_received_message",
                                "message of modem %d from %s not stored: the insert failed", row.modem,
                                row.number.c_str());
        }
    }
    for (int modem = 1; modem <= kCounterSlots; ++modem) {
        if (touched[modem]) update_modem_counter(state, modem);
    }
    if (state.push_mode) nonpolling_deliver_unread(state);
    return StoreResult::Stored;
}

int count_modem_messages(State& state, int modem) {
    if (valid_modem(modem) && state.inbox.modem_rows_known[modem]) {
        state.inbox.last_count = state.inbox.modem_rows[modem];
        return state.inbox.last_count;
    }
    std::string sql = std::string("select count(*) from ") + kInboxTable;
    if (modem != kAllModems) sql += " where modem_index='" + std::to_string(modem) + "'";
    long long count = 0;
    if (query_int(state.inbox.db.get(), sql, count)) {
        state.inbox.last_count = static_cast<int>(count);
        if (valid_modem(modem)) {
            state.inbox.modem_rows[modem] = state.inbox.last_count;
            state.inbox.modem_rows_known[modem] = true;
        }
    }
    return state.inbox.last_count;
}

void update_modem_counter(State& state, int modem) {
    // a slot outside the eight would grow the 32-byte file or write before it
    if (!valid_modem(modem)) return;
    int32_t count = count_modem_messages(state, modem);
    platform::UniqueFd fd(platform::open_path(kInboxCountPath, O_RDWR));
    if (!fd) return;
    if (::pwrite(fd.get(), &count, sizeof count, static_cast<off_t>(modem - 1) * 4) != sizeof count) {
        platform::log_debug(kUnit, "update_modem_counter", "write %s: %s", kInboxCountPath,
                            std::strerror(errno));
    }
}

bool list_modem_page(State& state, int modem, int first_row, std::string& path) {
    path = kDisplayFileTemplate;
    platform::UniqueFd fd = platform::make_temp_file(path);
    if (!fd) {
        platform::log_debug(kUnit, "list_modem_page", "cannot make a display file: %s",
                            std::strerror(errno));
        return true;
    }
    // mkstemp makes the file private; the web pages that read it may run as another user
    ::fchmod(fd.get(), 0644);
    run_sql(state.inbox.db.get(),
            std::string("create index if not exists idx on ") + kInboxTable + " (iDate desc,iTime desc)");
    DisplayPage page;
    run_sql(state.inbox.db.get(),
            std::string("select * from  ") + kInboxTable + " where modem_index='" +
                std::to_string(modem) + "' order by iDate desc,iTime desc limit 10 offset " +
                std::to_string(static_cast<long long>(first_row) - 1),
            display_row_callback, &page);
    if (page.bytes.empty()) {
        // an empty listing is a path with no file behind it
        fd.reset();
        platform::remove_file(path);
        return true;
    }
    size_t done = 0;
    while (done < page.bytes.size()) {
        ssize_t n = ::write(fd.get(), page.bytes.data() + done, page.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // a full /var/tmp: a cut file would promise records that are not there
            platform::log_debug(kUnit, "list_modem_page", "write %s: %s; the display file is removed",
                                path.c_str(), std::strerror(errno));
            fd.reset();
            platform::remove_file(path);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string empty_display_path() {
    std::string path = kDisplayFileTemplate;
    platform::UniqueFd fd = platform::make_temp_file(path);
    if (fd) {
        fd.reset();
        platform::remove_file(path);
    }
    return path;
}

void clear_modem_messages(State& state, int modem) {
    forget_modem_rows(state);
    run_sql(state.inbox.db.get(), std::string("delete from  ") + kInboxTable + " where modem_index='" +
                                      std::to_string(modem) + "'");
    update_modem_counter(state, modem);
    vacuum(state);
}

}  // namespace msgvault
