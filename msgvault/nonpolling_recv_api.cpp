// The undelivered table /var/Inbox/Undelivered.db, the queue of messages
// received in push mode and not yet delivered, and the scheduler that
// empties it: batches built as whole request bodies, handed to pushagent
// through two files and one datagram, removed from the queue on success.
#include "inbox_records.h"
#include "msgvault.h"
#include "requests.h"

#include "parsing.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace msgvault {

namespace {
// Keeps a SQLite queue of pushed messages and drains it one batch at a time. A round starts in
// nonpolling_deliver_unread, which rereads the settings and lets interval_deliver_unread turn
// queued rows into a request body plus a delete statement covering the same rows. Both go into
// files and a datagram tells pushagent about them; set_messages_read later removes the rows and
// may start the next round, while nonpolling_message_failure leaves them queued. The scheduler
// flags in State tie these calls together: batch_building guards against re-entry, batch_pending
// marks a batch awaiting its outcome, and more_deliveries asks for another round after a success.
constexpr int kUndeliveredBytesPerModem = 409600;  // 400 KiB
constexpr int kHandOffTimeoutSeconds = 300;
constexpr int kSettingPiece = 99;
// Counted without the closing NUL, so send_post_request accepts requests of up to 550 bytes.
constexpr size_t kMaxPostRequest = 549;

// A file left empty by a start on a full disk, or one that lost its table,
// would refuse every message for good: the table is made whenever it is missing.
void create_table_if_missing(sqlite3* db) {
    long long tables = 0;
    if (!query_int(db, std::string("select count(*) from sqlite_master where type='table' and name='") +
                           kUndeliveredTable + "'",
                   tables)) {
        platform::log_debug(kNonpollingUnit, "undelivered_table_init",
                            "%s cannot be read (%s); messages are stored unread until it is mended",
                            kUndeliveredDbPath, sqlite3_errmsg(db));
        return;
    }
    if (tables == 0) run_sql(db, create_undelivered_statement());
}

}  // namespace

std::string create_undelivered_statement() {
    return std::string("create table ") + kUndeliveredTable +
           " (msg_key INTEGER PRIMARY KEY, modem_index INTEGER, number varchar(60),iDate datetime, "
           "iTime datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER)";
}

bool undelivered_table_init(State& state) {
    // This open only chooses the log line. The result says whether the database opened; a table
    // that could not be created does not make it false.
    FILE* existing = platform::fopen_path(kUndeliveredDbPath, "r");
    if (existing == nullptr) {
        platform::log_debug(kNonpollingUnit, "undelivered_table_init", "Creating Undelivered Table file");
    } else {
        std::fclose(existing);
        platform::log_debug(kNonpollingUnit, "undelivered_table_init", "Opening existing Undelivered Table file");
    }
    state.undelivered.db = open_database(kUndeliveredDbPath);
    if (!state.undelivered.db) return false;
    create_table_if_missing(state.undelivered.db.get());
    return true;
}

void undelivered_table_close(State& state) {
    platform::log_debug(kNonpollingUnit, "undelivered_table_close", "Closing Undelivered Table");
    // From here on the handle is null: undelivered_table_add refuses rows, and the delivery
    // functions report "no database" instead of running SQL.
    state.undelivered.db.reset();
}

bool undelivered_table_add(State& state, const std::string& statement) {
    if (!state.undelivered.db) return false;
    // Pruning comes before the insert, so the row about to be stored cannot be among those deleted
    // to make room. The size check uses the handle without testing it, which is why the null test
    // stands first.
    undelivered_table_check_size(state);
    return run_sql(state.undelivered.db.get(), statement);
}

void undelivered_table_check_size(State& state) {
    const int size = file_size(kUndeliveredDbPath);
    // The limit grows with the number of modems: two modems give 2 * 409600 = 819200 bytes, and a
    // file of exactly that size is already pruned.
    const int limit = state.inbox.modem_count * kUndeliveredBytesPerModem;
    platform::log_debug(kNonpollingUnit, "undelivered_table_check_size",
                        "Undelivered Table size: %d. Max Size: %d", size, limit);
    if (size < limit) return;
    platform::log_debug(kNonpollingUnit, "undelivered_table_check_size",
                        "Undelivered Table too large, deleting oldest entries.");
    int rows = prune_amount(undelivered_table_get_count(state), 0.1);
    // The lowest msg_key values go first. SQLite numbers a row inserted without a key one above
    // the largest present, so low keys are the older rows.
    run_sql(state.undelivered.db.get(), std::string("delete from ") + kUndeliveredTable +
                                            " where msg_key in (select msg_key from " +
                                            kUndeliveredTable + " order by msg_key limit " +
                                            std::to_string(rows) + ")");
    // By default a DELETE only marks pages as free inside the file. Without the VACUUM the file
    // would keep its size, and each later insert would prune the queue again.
    run_sql(state.undelivered.db.get(), "VACUUM");
}

int undelivered_table_get_count(State& state) {
    long long count = 0;
    if (!query_int(state.undelivered.db.get(), std::string("SELECT COUNT(*) FROM ") + kUndeliveredTable,
                   count)) {
        // A failed count and an empty table both come back as 0.
        return 0;
    }
    platform::log_debug(kNonpollingUnit, "undelivered_table_get_count", "Undelivered Table Count=%lld", count);
    return static_cast<int>(count);
}

// ---------------------------------------------------------------- delivery scheduler

namespace {

const char* const kDeliverFunction = "nonpolling_deliver_unread";
const char* const kSettingsFunction = "read_nonpolling_settings";
const char* const kIntervalFunction = "interval_deliver_unread";

std::string per_modem_settings_path() { return std::string(kHttpServerConf) + "_1"; }

// A decimal setting; false when its key is missing.
bool read_number_setting(const std::string& path, const char* key, int& value) {
    std::string text;
    // value is written only when the key is found, so the default the caller put there survives a
    // missing key.
    if (!read_setting(path.c_str(), key, text, kSettingPiece)) return false;
    value = leading_decimal(text);
    return true;
}

// The rows of one batch query, turned into entries as they come.
struct BatchBuilder {
    State* state;
    Batch batch;
    // "sim_number" of each modem 1 to 8, looked up once per batch
    std::array<bool, 9> sim_known{};
    // Indexed by the modem number itself, hence nine places with place 0 unused.
    std::array<std::string, 9> sim_numbers;
};

std::string sim_number_of(BatchBuilder& builder, const std::string& modem_index) {
    // Exactly one digit from 1 to 8 passes; "", "0", "12" and a NULL column all yield an empty SIM
    // number without touching a file.
    if (modem_index.size() != 1 || modem_index[0] < '1' || modem_index[0] > '8') return "";
    const int modem = modem_index[0] - '0';
    if (!builder.sim_known[modem]) {
        // Set before the read, so a modem without a sim_number is also looked up just once per
        // batch. The path function counts from 0: modem "3" reads initstrings_path(2).
        builder.sim_known[modem] = true;
        const std::string path = contract::initstrings_path(modem - 1);
        read_setting(path.c_str(), "sim_number", builder.sim_numbers[modem], kSettingPiece);
    }
    return builder.sim_numbers[modem];
}

std::string column(int columns, char** values, int i) {
    // A NULL column and a column beyond the result both become "", because building a std::string
    // from a null pointer is undefined. enc_type needs has_enc_type beside it to keep NULL apart
    // from empty text.
    return i < columns && values[i] != nullptr ? values[i] : "";
}

// One row: msg_key, modem_index, number, iDate, iTime, sms_txt, status, enc_type.
int batch_row_callback(void* context, int columns, char** values, char**) {
    auto* builder = static_cast<BatchBuilder*>(context);
    Batch& batch = builder->batch;
    const Scheduler& scheduler = builder->state->scheduler;
    const int n = ++batch.entry_count;
    if (batch.overflow_at_entry != 0) return 0;  // nothing more goes in

    QueuedRow row;
    row.modem_index = column(columns, values, 1);
    row.number = column(columns, values, 2);
    row.date = column(columns, values, 3);
    row.time = column(columns, values, 4);
    row.text = column(columns, values, 5);
    row.has_enc_type = columns > 7 && values[7] != nullptr;
    row.enc_type = column(columns, values, 7);
    row.sim_number = sim_number_of(*builder, row.modem_index);

    row.key = columns > 0 && values[0] != nullptr ? std::atoll(values[0]) : 0;

    const int protocol = scheduler.settings.protocol;
    const EntryResult result = json_line_batches(protocol) ? append_entry_MQTT(batch, row)
                               : protocol != 0           ? append_entry_HTTP(batch, scheduler.settings, n, row)
                                                         : append_entry_TCP(batch, scheduler.settings, n, row);
    if (result == EntryResult::Overflow) {
        platform::log_debug(kNonpollingUnit,
                            json_line_batches(protocol) ? "append_entry_MQTT"
                            : protocol != 0           ? "append_entry_HTTP"
                                                      : "append_entry_TCP",
                            "Entries string overflow. Entry cout: %d", batch.entry_count);
    }
    if (result == EntryResult::Placed && columns > 0 && values[0] != nullptr) {
        const long long key = std::atoll(values[0]);
        if (batch.lowest_key < 0 || key < batch.lowest_key) batch.lowest_key = key;
        if (key > batch.highest_key) batch.highest_key = key;
    }
    return 0;
}

// Sends without waiting: a pushagent that does not read must not hold up the inbox.
bool send_post_request(State& state) {
    if (!state.push_socket) {
        platform::log_debug(kNonpollingUnit, "send_message_to_pushagent", "no push socket to send from");
        return false;
    }
    const std::string request = post_request();
    struct sockaddr_un address;
    if (request.size() > kMaxPostRequest + 1 || !platform::unix_address(kPushagentSocketPath, address)) {
        return false;
    }
    ssize_t sent;
    // A signal may interrupt the call before anything is sent, so only EINTR is retried. A full
    // receive queue fails at once, and the caller then takes the batch back.
    do {
        sent = ::sendto(state.push_socket.get(), request.data(), request.size(), MSG_DONTWAIT,
                        reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(request.size())) {
        platform::log_debug(kNonpollingUnit, "send_message_to_pushagent", "send to %s: %s", kPushagentSocketPath,
                            std::strerror(errno));
        return false;
    }
    return true;
}

bool write_hand_off_file(const char* path, const std::string& text) {
    std::string content = text;
    content += '\0';
    // it holds the push credentials
    if (platform::write_file(path, content, platform::kSecretFileMode) == 0) return true;
    platform::log_debug(kNonpollingUnit, "send_message_to_pushagent", "write %s: %s", path, std::strerror(errno));
    return false;
}

// Outcomes go with protocol 3, and with the others under push_outcomes=1.
bool outcomes_wanted(int protocol, int push_outcomes) { return protocol == kProtocolMqtt || push_outcomes == 1; }

// The outcome entries that fit the room; false when there are none.
bool add_outcome_lines(State& state, std::string& entries, size_t room) {
    const int protocol = state.scheduler.settings.protocol;
    const OutcomeForm form = protocol == kProtocolMqtt ? OutcomeForm::Mqtt
                             : protocol == 0           ? OutcomeForm::Tcp
                                                       : OutcomeForm::Http;
    const std::string lines = outcome_push_lines(state.outcomes, room, form);
    entries += lines;
    return !lines.empty();
}

}  // namespace

bool outcomes_to_push(State& state) {
    if (!state.push_mode) return false;
    std::string status;
    int protocol = 0;
    if (!read_setting(kHttpServerConf, "status", status, kSettingPiece) || status != "enable") return false;
    read_number_setting(kHttpServerConf, "protocol", protocol);
    int push_outcomes = 0;
    read_number_setting(per_modem_settings_path(), "push_outcomes", push_outcomes);
    return outcomes_wanted(protocol, push_outcomes);
}

void nonpolling_deliver_unread(State& state) {
    Scheduler& scheduler = state.scheduler;
    if (scheduler.batch_building) {
        platform::log_debug(kNonpollingUnit, kDeliverFunction, "Non-Polling Message Delivery already inprocess");
        // The request is not lost: set_messages_read sees the flag once the current batch is
        // delivered and calls this function again.
        scheduler.more_deliveries = true;
        return;
    }
    if (scheduler.batch_pending) {
        // One hand-off file that exists and is young enough is enough to keep waiting. The batch
        // is given up only when each of the two is gone or has timed out.
        if (check_file_timeout(kPostBodyPath) == 0 || check_file_timeout(kUQueryPath) == 0) {
            platform::log_debug(kNonpollingUnit, kDeliverFunction,
                                "Non-Polling Message Delivery still being sent by Pushagent");
            scheduler.more_deliveries = true;
            return;
        }
        // its notice never came: the batch is abandoned and its rows go out again
        scheduler.batch_pending = false;
    }
    platform::log_debug(kNonpollingUnit, kDeliverFunction, "Deliver Unread Non-Polling Messages");
    read_nonpolling_settings(state);
    if (scheduler.settings.enabled) interval_deliver_unread(state);
}

void read_nonpolling_settings(State& state) {
    NonpollingSettings settings;
    std::string text;
    if (read_setting(kHttpServerConf, "status", text, kSettingPiece)) settings.enabled = text == "enable";
    read_number_setting(kHttpServerConf, "protocol", settings.protocol);

    const std::string modem_file = per_modem_settings_path();
    read_number_setting(modem_file, "authentication", settings.authentication);
    read_setting(modem_file.c_str(), "username", settings.username, kSettingPiece);
    read_setting(modem_file.c_str(), "password", settings.password, kSettingPiece);
    if (!read_number_setting(modem_file, "send-enc", settings.send_enc)) {
        platform::log_debug(kNonpollingUnit, kSettingsFunction,
                            "Error Reading Send Encoding Type, setting value to disabled. ");
    }
    if (!read_number_setting(modem_file, "send_msgindex", settings.send_msgindex)) {
        platform::log_debug(kNonpollingUnit, kSettingsFunction,
                            "Error Reading Send Message Index, setting value to disabled. ");
    }
    read_number_setting(modem_file, "push_outcomes", settings.push_outcomes);
    if (!read_number_setting(modem_file, "max_msgs", settings.max_msgs)) {
        platform::log_debug(kNonpollingUnit, kSettingsFunction,
                            "Error Reading Max Messages Per Post, setting value to 1 for backwards compatibility. ");
    }
    state.scheduler.settings = settings;
}

void interval_deliver_unread(State& state) {
    Scheduler& scheduler = state.scheduler;
    const NonpollingSettings& settings = scheduler.settings;
    platform::remove_file(kPostBodyPath);
    platform::remove_file(kUQueryPath);
    scheduler.batch_pending = false;
    scheduler.more_deliveries = false;
    scheduler.batch_building = true;

    std::string sql = std::string("select * from ") + kUndeliveredTable + " ";
    if (settings.max_msgs > 0) sql += "limit '" + std::to_string(settings.max_msgs) + "' ";

    BatchBuilder builder;
    builder.state = &state;
    builder.batch.entries.reserve(kEntriesRoom);
    Batch& batch = builder.batch;
    sqlite3* db = state.undelivered.db.get();
    if (db == nullptr || !run_sql(db, sql, batch_row_callback, &builder)) {
        platform::log_debug(kNonpollingUnit, kIntervalFunction, "SQL error: %s",
                            db != nullptr ? sqlite3_errmsg(db) : "no database");
    } else {
        platform::log_debug(kNonpollingUnit, kIntervalFunction, "Query done. Entry count: %d", batch.entry_count);
        // outcomes of sent messages ride along in the room the messages left
        const bool outcomes = outcomes_wanted(settings.protocol, settings.push_outcomes) && batch.overflow_at_entry == 0 &&
                              batch.entries.size() < kEntriesLimit &&
                              add_outcome_lines(state, batch.entries, kEntriesLimit - batch.entries.size());
        if ((batch.entry_count > 0 || outcomes) && batch.overflow_at_entry != 1 && batch.entries.size() > 9) {
            if (batch.overflow_at_entry > 0) {
                platform::log_debug(kNonpollingUnit, kIntervalFunction, "Overflow reached. overflow_at_entry: %d",
                                    batch.overflow_at_entry);
                batch.entry_count = batch.overflow_at_entry - 1;  // the rows that fit
            }
            // a batch of outcomes alone deletes no message: no row has key 0
            if (outcomes && batch.lowest_key < 0) batch.lowest_key = batch.highest_key = 0;
            if (batch.lowest_key >= 0 && batch.highest_key >= 0 && batch.lowest_key <= batch.highest_key) {
                const std::string statement = delete_statement(batch.lowest_key, batch.highest_key);
                const std::string body = batch_body(settings, batch.entries, batch.entry_count);
                scheduler.batch_pending = true;
                if (send_message_to_pushagent(state, body, statement) != 0) scheduler.batch_pending = false;
            }
        }
    }

    scheduler.batch_building = false;
    if (batch.entry_count == settings.max_msgs || batch.overflow_at_entry > 0) {
        platform::log_debug(kNonpollingUnit, kIntervalFunction, "Setting more_deliveries");
        scheduler.more_deliveries = true;
    }
}

int send_message_to_pushagent(State& state, const std::string& body, const std::string& statement) {
    // Both files must be complete before the datagram, which is what tells pushagent to use them.
    // After a failure, files already written stay until the next round clears them.
    if (!write_hand_off_file(kPostBodyPath, body)) return -1;
    if (!write_hand_off_file(kUQueryPath, statement)) return -1;
    platform::log_debug(kNonpollingUnit, "send_message_to_pushagent", "Sending messages to Pushagent to be delivered.");
    return send_post_request(state) ? 0 : -1;
}

int check_file_timeout(const char* logical_path) {
    FILE* file = platform::fopen_path(logical_path, "r");
    if (file == nullptr) return 1;
    std::fclose(file);
    const double age = platform::file_age(logical_path);
    if (age < 0) return 1;
    // An age of exactly 300 seconds still counts as in progress (0); anything above is expired
    // (1). A missing file or a negative age also gives 1, meaning there is nothing to wait for.
    if (age > kHandOffTimeoutSeconds) {
        platform::log_debug(kNonpollingUnit, "check_file_timeout", "File time out: %s", logical_path);
        return 1;
    }
    return 0;
}

void set_messages_read(State& state) {
    Scheduler& scheduler = state.scheduler;
    const char* function = "set_messages_read";
    std::string bytes;
    if (!platform::read_file(kUQueryPath, bytes)) {
        platform::log_debug(kNonpollingUnit, function, platform::path_exists(kUQueryPath)
                                                           ? "Error reading UQuery file."
                                                           : "Error opening UQuery file.");
        scheduler.batch_pending = false;
        return;
    }
    long long lowest = 0, highest = 0;
    if (!parse_delete_statement(bytes, lowest, highest)) {
        // only the statement a hand-off writes is ever run
        platform::log_debug(kNonpollingUnit, function,
                            "%s does not hold the delete statement of a batch; nothing is run", kUQueryPath);
        platform::log_debug(kNonpollingUnit, function, "Error reading UQuery file.");
        scheduler.batch_pending = false;
        return;
    }
    platform::log_debug(kNonpollingUnit, function, "Updating delivered non-polling messages as delivered.");
    sqlite3* db = state.undelivered.db.get();
    if (db == nullptr || !run_sql(db, delete_statement(lowest, highest))) {
        platform::log_debug(kNonpollingUnit, function, "SQL error %s",
                            db != nullptr ? sqlite3_errmsg(db) : "no database");
        scheduler.batch_pending = false;
        return;
    }
    platform::remove_file(kUQueryPath);
    outcomes_pushed(state.outcomes, true);
    scheduler.batch_pending = false;
    platform::log_debug(kNonpollingUnit, function, "Non-polling is ready for next delivery.");
    if (scheduler.more_deliveries) {
        platform::log_debug(kNonpollingUnit, function, "More deliveries to do...");
        nonpolling_deliver_unread(state);
    }
}

void nonpolling_message_failure(State& state) {
    platform::log_debug(kNonpollingUnit, "nonpolling_message_failure",
                        "Pushagent Message: Non-Polling Delivery Failed");
    outcomes_pushed(state.outcomes, false);
    state.scheduler.batch_pending = false;
}

}  // namespace msgvault
