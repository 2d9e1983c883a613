// The pure pieces of the polling receive API: the filter of a request and
// the condition text it gives, the limit, the reply header with the digits
// that are overwritten in place, the entries of one message in XML and plain
// form, the encoding names and the URL encoding of a message text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace msgvault {

// A filter field with this value is absent.
constexpr const char* kNil = "Nil";

// A reply body, header included, is planned to stay within this many bytes;
// the allowances stand for the wrapping of one entry.
constexpr size_t kReplyBodyPlan = 4095;
constexpr size_t kXmlEntryAllowance = 205;
constexpr size_t kPlainEntryAllowance = 20;
// Msg_Count has two digits: a body never holds more entries than this.
constexpr int kMaxBodyEntries = 99;

// Status word of a reply frame.
constexpr int32_t kReplyPartFollows = 2;
constexpr int32_t kReplyLastPart = 3;

// The six filter fields of both commands, as the request gave them.
struct PollFilter {
    std::string number, first_date, last_date, first_time, last_time, text;
};

// The filter from six fields starting at fields[first] (the caller has checked the count).
PollFilter poll_filter(const std::vector<std::string>& fields, size_t first);

// The time value 0 in local time as yy/MM/dd: "70/01/01" in UTC, "69/12/31"
// west of it. Compared as text it admits every date of the years 2000 to 2069.
std::string epoch_date_bound();

// "AND number='...' AND iDate >='...' AND iDate <='...' ..." in that order,
// every clause ended by one space, every value with its quotes doubled.
// The last date bound is the given date when the last date is "Nil".
std::string condition_text(const PollFilter& filter, const std::string& date_bound);

// The limit field: "Nil" (no limit) or a whole decimal number. False for
// anything else, which the request must not act on.
bool parse_limit(const std::string& field, bool& has_limit, long long& limit);

// "limit '<n>' ".
std::string limit_clause(long long limit);

// The header of every body of one reply, with the places of its three values.
struct ReplyHeader {
    std::string text;
    size_t response_end = 0;  // one digit
    size_t unread = 0;        // one digit
    size_t count = 0;         // two digits
};

// XML (format 1) or plain (format 0), with Response_End 1, Unread_Available 1, Msg_Count 00.
ReplyHeader reply_header(int format);

// The header of one body: Response_End 1 for the last body and 0 before it,
// Unread_Available 0 only when unread_available is false, Msg_Count the
// entries of this body (0 to 99, two digits).
std::string body_header(const ReplyHeader& header, bool last, bool unread_available, int entries);

// One message as the select gives it (columns of the inbox table in order).
struct PolledMessage {
    std::string modem_index, number, date, time, text;
    bool encoding_null = false;
    std::string encoding;  // enc_type as SQLite writes it
};

// NULL or 0 "ASCII", 1 "Extended ASCII", 2 "Unicode", anything else empty.
std::string encoding_name(const PolledMessage& message);

// Reserved characters, white space and every C0 control as "%XX" (upper-case hexadecimal);
// every other byte, bytes of 128 and above included, as it is.
std::string url_encode(const std::string& text);

// The raw lengths the body plan counts for one message: number, date, time and text.
size_t message_estimate(const PolledMessage& message);

// A condition that holds for exactly the rowids given, in any order: runs of
// consecutive rowids as "rowid between <first> and <last>", the others in one
// "rowid in (...)" list, joined by " or "; empty for no rowids. Parsing a list
// of a thousand numbers costs SQLite more than marking the rows does.
std::string rowid_condition(std::vector<long long> rowids);

// The entry of one message, every line ended by CR LF. The XML form names the
// modem as "<modem_index>:<SIM number>" (nothing after the colon when unknown).
std::string xml_entry(int index, const PolledMessage& message, const std::string& sim_number);
std::string plain_entry(int index, const PolledMessage& message);
// The same, appended to the body being gathered (up to 99 entries) without a copy of its own.
void append_xml_entry(std::string& body, int index, const PolledMessage& message, const std::string& sim_number);
void append_plain_entry(std::string& body, int index, const PolledMessage& message);

}  // namespace msgvault
