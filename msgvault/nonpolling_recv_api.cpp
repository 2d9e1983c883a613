// The undelivered table /var/Inbox/Undelivered.db: the queue of messages
// received in push mode and not yet delivered by pushagent, kept within its
// size limit. The delivery scheduler that empties it hangs on these hooks.
#include "inbox_records.h"
#include "msgvault.h"

#include "parsing.h"

#include <cstdio>

namespace msgvault {

namespace {
constexpr int kUndeliveredBytesPerModem = 409600;  // 400 KiB

std::string create_undelivered_statement() {
    return std::string("create table ") + kUndeliveredTable +
           " (msg_key INTEGER PRIMARY KEY, modem_index INTEGER, number varchar(60),iDate datetime, "
           "iTime datetime, sms_txt varchar(281), status varchar(4),enc_type INTEGER)";
}
}  // namespace

bool undelivered_table_init(State& state) {
    FILE* existing = platform::fopen_path(kUndeliveredDbPath, "r");
    if (existing == nullptr) {
        platform::log_debug(kNonpollingUnit, "undelivered_table_init", "Creating Undelivered Table file");
        state.undelivered.db = open_database(kUndeliveredDbPath);
        if (!state.undelivered.db) return false;
        run_sql(state.undelivered.db.get(), create_undelivered_statement());
    } else {
        std::fclose(existing);
        platform::log_debug(kNonpollingUnit, "undelivered_table_init", "Opening existing Undelivered Table file");
        state.undelivered.db = open_database(kUndeliveredDbPath);
        if (!state.undelivered.db) return false;
    }
    return true;
}

void undelivered_table_close(State& state) {
    platform::log_debug(kNonpollingUnit, "undelivered_table_close", "Closing Undelivered Table");
    state.undelivered.db.reset();
}

void undelivered_table_add(State& state, const std::string& statement) {
    if (!state.undelivered.db) return;
    undelivered_table_check_size(state);
    run_sql(state.undelivered.db.get(), statement);
}

void undelivered_table_check_size(State& state) {
    const int size = file_size(kUndeliveredDbPath);
    const int limit = state.inbox.modem_count * kUndeliveredBytesPerModem;
    platform::log_debug(kNonpollingUnit, "undelivered_table_check_size",
                        "Undelivered Table size: %d. Max Size: %d", size, limit);
    if (size < limit) return;
    platform::log_debug(kNonpollingUnit, "undelivered_table_check_size",
                        "Undelivered Table too large, deleting oldest entries.");
    int rows = prune_amount(undelivered_table_get_count(state), 0.1);
    run_sql(state.undelivered.db.get(), std::string("delete from ") + kUndeliveredTable +
                                            " where msg_key in (select msg_key from " +
                                            kUndeliveredTable + " order by msg_key limit " +
                                            std::to_string(rows) + ")");
    run_sql(state.undelivered.db.get(), "VACUUM");
}

int undelivered_table_get_count(State& state) {
    long long count = 0;
    if (!query_int(state.undelivered.db.get(), std::string("SELECT COUNT(*) FROM ") + kUndeliveredTable,
                   count)) {
        return 0;
    }
    platform::log_debug(kNonpollingUnit, "undelivered_table_get_count", "Undelivered Table Count=%lld", count);
    return static_cast<int>(count);
}

// ---------------------------------------------------------------- delivery scheduler
// Batches to pushagent are not built yet: the queue only fills.

void nonpolling_deliver_unread(State&) {
    platform::log_debug(kNonpollingUnit, "nonpolling_deliver_unread",
                        "non-polling delivery is not served yet; the message stays queued");
}

void set_messages_read(State&) {
    platform::log_debug(kNonpollingUnit, "set_messages_read",
                        "delivery success notices are not served yet");
}

void nonpolling_message_failure(State&) {
    platform::log_debug(kNonpollingUnit, "nonpolling_message_failure",
                        "delivery failure notices are not served yet");
}

}  // namespace msgvault
