/*
 * Each call runs its SQL on a connection of its own, opened and closed within the call, so no
 * state passes between calls, and a lock held by another process is waited out for up to five
 * seconds.
 */
#include "vault_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace vault_db {

Rows query(const std::string& db_path, const std::string& sql) {
    Rows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and closing a null one does
        // nothing.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                // Taking the byte count keeps whatever follows an embedded zero byte.
                row.push_back(text ? std::string(reinterpret_cast<const char*>(text),
                                                 static_cast<size_t>(sqlite3_column_bytes(statement, i)))
                                   : "<null>");
            }
            rows.push_back(row);
        }
    }
    // Finalized first, because sqlite3_close refuses a connection that still has a statement.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

void execute(const std::string& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

}  // namespace vault_db
