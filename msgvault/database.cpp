// The few ways msgvault talks to SQLite: one statement through sqlite3_exec,
// one count, and opening a database file under the platform root.
#include "msgvault.h"

#include <cstdio>
#include <cstdlib>

namespace msgvault {

bool run_sql(sqlite3* db, const std::string& sql, int (*callback)(void*, int, char**, char**),
             void* context) {
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), callback, context, &error);
    if (rc == SQLITE_OK) return true;
    std::fprintf(stderr, "SQL error: %s\n", error != nullptr ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    return false;
}

namespace {
int first_value_callback(void* context, int columns, char** values, char**) {
    auto* result = static_cast<std::pair<bool, long long>*>(context);
    if (!result->first && columns > 0) {
        result->first = true;
        result->second = values[0] != nullptr ? std::atoll(values[0]) : 0;
    }
    return 0;
}
}  // namespace

bool query_int(sqlite3* db, const std::string& sql, long long& value) {
    std::pair<bool, long long> result(false, 0);
    if (!run_sql(db, sql, first_value_callback, &result)) return false;
    value = result.second;
    return true;
}

bool database_is_writable(sqlite3* db, const char* logical_path) {
    if (sqlite3_db_readonly(db, "main") != 1) return true;
    std::fprintf(stderr, "Can't open database: %s is read-only, no message could be stored\n", logical_path);
    return false;
}

SqliteDb open_database(const char* logical_path) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open(platform::host_path(logical_path).c_str(), &handle);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "Can't open database: %s\n",
                     handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        sqlite3_close(handle);
        return SqliteDb();
    }
    // another program reading the database (a backup, an operator's query) holds a
    // lock for a moment; wait for it instead of losing the message being stored
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    // SQLite opens a file it may not write read-only, without failing
    if (!database_is_writable(handle, logical_path)) {
        sqlite3_close(handle);
        return SqliteDb();
    }
    return SqliteDb(handle);
}

}  // namespace msgvault
