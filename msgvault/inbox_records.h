// Pure pieces of the inbox database: quoting of values, the statements the
// daemon runs, the record layout of .dat and display files, the column
// count of a stored table layout and the sizes of the pruning steps.
#pragma once

#include "record_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace msgvault {

// a message text longer than this is not stored
constexpr size_t kMaxStoredText = 5120;

// The text with every single quote doubled, for use inside '...'. False
// (nothing) for an empty text or one of more than 5120 characters.
bool escape_quotes(const std::string& text, std::string& escaped);

// Every other value: quotes doubled, an empty value staying empty.
std::string quote_doubled(const std::string& value);

// One row as the insert statements write it.
struct InboxRow {
    int modem = 0;  // 1 to 8
    std::string number, date, time, text;  // text already escaped for insert_statement
    std::string status;                    // "0" unread, "1" read
    int encoding = 0;
};

// "insert into <table> (modem_index,...,enc_type) values ('%d','%s',...)";
// number, date and time are escaped here, the text must come escaped.
std::string insert_statement(const char* table, const InboxRow& row);

// The create statement of the inbox table, named.
std::string create_inbox_statement(const char* table);

// One column of the inbox layout: name, declared type, and the value a
// rebuild writes when an older row lacks it.
struct InboxColumn {
    const char* name;
    const char* type;
    const char* rebuild_value;
};
constexpr size_t kInboxColumnCount = 7;
extern const InboxColumn kInboxColumns[kInboxColumnCount];

// "create table %s (" then each column "name type" separated by "," and ")".
std::string rebuild_create_statement(const char* table);

// The insert of one row copied by a rebuild: the row's values in order (a
// missing or NULL value replaced by its column's rebuild value), quoted.
std::string rebuild_insert_statement(const char* table, const std::vector<const char*>& values);

// Columns of a "create table" text: 1 plus the commas after its first "(".
int column_count_of_create_sql(const std::string& sql);

// floor(count * share) in double precision: 10 rows and 0.7 give 7.
int prune_amount(int count, double share);

// ---------------------------------------------------------------- record files
// .dat import files and display files (record_file.h).
using record_file::decode_file_records;
using record_file::encode_file_record;

}  // namespace msgvault
