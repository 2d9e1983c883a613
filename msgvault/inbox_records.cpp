/*
 * Builds the SQL text that creates, fills and rebuilds the inbox table, without opening a database
 * itself. Values are written inside single quotes, so quote_doubled keeps a quote in a value from
 * ending the literal early. The two rebuild functions walk kInboxColumns, so the new table and the
 * rows copied into it agree in names and order.
 */
#include "inbox_records.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace msgvault {

// The names, types and order match create_inbox_statement, so a layout change has to be made in
// both. Rebuilt rows are matched by position: moving an entry here would put old values under the
// wrong column.
const InboxColumn kInboxColumns[kInboxColumnCount] = {
    {"modem_index", "INTEGER", "0"},       {"number", "varchar(60)", "none"},
    {"iDate", "datetime", "01/01/2008"},   {"iTime", "datetime", "00:00:00"},
    {"sms_txt", "varchar(281)", "none"},   {"status", "varchar(4)", "0"},
    {"enc_type", "INTEGER", "0"},
};

std::string quote_doubled(const std::string& value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

bool escape_quotes(const std::string& text, std::string& escaped) {
    // The limit is on the text before doubling, so 5120 quotes pass and come out as 10240
    // characters.
    if (text.empty() || text.size() > kMaxStoredText) return false;
    escaped = quote_doubled(text);
    return true;
}

std::string insert_statement(const char* table, const InboxRow& row) {
    // row.text goes in unchanged because its quotes are already doubled; a second pass would store
    // it's as it''s.
    return std::string("insert into ") + table +
           " (modem_index,number,iDate,iTime,sms_txt,status,enc_type) values ('" +
           std::to_string(row.modem) + "','" + quote_doubled(row.number) + "','" +
           quote_doubled(row.date) + "','" + quote_doubled(row.time) + "','" + row.text + "','" +
           quote_doubled(row.status) + "','" + std::to_string(row.encoding) + "')";
}

std::string create_inbox_statement(const char* table) {
    return std::string("create table ") + table +
           " (modem_index INTEGER, number varchar(60),iDate datetime, iTime datetime, "
           "sms_txt varchar(281), status varchar(4),enc_type INTEGER)";
}

std::string rebuild_create_statement(const char* table) {
    std::string sql = std::string("create table ") + table + " (";
    for (size_t i = 0; i < kInboxColumnCount; ++i) {
        sql += kInboxColumns[i].name;
        sql += ' ';
        sql += kInboxColumns[i].type;
        sql += i + 1 < kInboxColumnCount ? "," : ")";
    }
    return sql;
}

std::string rebuild_insert_statement(const char* table, const std::vector<const char*>& values) {
    std::string sql = std::string("insert into ") + table + " (";
    for (size_t i = 0; i < kInboxColumnCount; ++i) {
        sql += kInboxColumns[i].name;
        sql += i + 1 < kInboxColumnCount ? "," : ") values (";
    }
    for (size_t i = 0; i < kInboxColumnCount; ++i) {
        // A row of six values lacks enc_type and gets '0' there. An empty string is kept, and
        // values past the seventh are ignored.
        const char* value = i < values.size() && values[i] != nullptr ? values[i]
                                                                      : kInboxColumns[i].rebuild_value;
        sql += '\'';
        sql += quote_doubled(value);
        sql += i + 1 < kInboxColumnCount ? "'," : "')";
    }
    return sql;
}

int column_count_of_create_sql(const std::string& sql) {
    size_t open = sql.find('(');
    if (open == std::string::npos) return 1;
    int commas = 0;
    for (size_t i = open + 1; i < sql.size(); ++i) {
        if (sql[i] == ',') ++commas;
    }
    return 1 + commas;
}

int prune_amount(int count, double share) {
    if (count <= 0) return 0;
    // The fraction is dropped: 7 rows and 0.5 give 3.
    return static_cast<int>(std::trunc(static_cast<double>(count) * share));
}

}  // namespace msgvault
