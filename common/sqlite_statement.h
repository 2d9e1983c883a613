// One prepared SQLite statement with its parameters bound in order, for the
// programs that link SQLite (msgvault, gwctl). Every text from outside goes
// into a statement this way, never into its SQL. Header only: the shared
// library itself does not link SQLite.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>

namespace sqlite_statement {

class Statement {
public:
    // A statement that fails to prepare says so on standard error and then
    // steps to nothing.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            if (db != nullptr) std::fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(db));
            statement_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return statement_ != nullptr; }
    Statement& bind(long long value) {
        if (statement_ != nullptr) sqlite3_bind_int64(statement_, ++next_, value);
        return *this;
    }
    Statement& bind(const std::string& value) {
        if (statement_ != nullptr)
            sqlite3_bind_text(statement_, ++next_, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // Runs a statement that gives no rows; false when it failed.
    bool run() { return step() != SQLITE_ERROR; }
    // The next row; false at the end or on failure.
    bool row() { return step() == SQLITE_ROW; }
    long long integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string text(int column) const {
        const unsigned char* value = sqlite3_column_text(statement_, column);
        return value == nullptr ? std::string()
                                : std::string(reinterpret_cast<const char*>(value),
                                              static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
    }

private:
    int step() {
        if (statement_ == nullptr) return SQLITE_ERROR;
        int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
        std::fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(db_));
        return SQLITE_ERROR;
    }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
    int next_ = 0;
};

}  // namespace sqlite_statement
