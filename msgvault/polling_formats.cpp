#include "polling_formats.h"

#include "field_escapes.h"
#include "inbox_records.h"
#include "requests.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace msgvault {

namespace {

const char kCrLf[] = "\r\n";

// The match is exact: an empty field or "nil" counts as a given value and still produces a clause.
bool is_nil(const std::string& field) { return field == kNil; }

// "AND <column> <operator>'<value>' ", the value's quotes doubled
std::string clause(const char* column_and_operator, const std::string& value) {
    // Doubling keeps a quote in the value from ending the SQL literal: number= with 5'6 gives AND
    // number='5''6'. The closing space lets clauses be joined with nothing between them.
    return std::string("AND ") + column_and_operator + "'" + quote_doubled(value) + "' ";
}

void put_digits(std::string& text, size_t at, int value, int width) {
    // Fills from the right, so short values get leading zeros: 7 in width 2 becomes "07". Digits
    // that do not fit are dropped, and the text keeps its length. The value must not be negative,
    // and at + width must lie inside the text.
    for (int i = width - 1; i >= 0; --i) {
        text[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

template <size_t N>
void put(std::string& out, const char (&literal)[N]) {
    // N counts the literal's closing NUL, which must not reach the reply.
    out.append(literal, N - 1);
}

// One value of the plain form on its own line: a line break inside it is encoded,
// so that a value never ends its entry early or adds lines of its own.
void line(std::string& out, const std::string& value) {
    append_line_breaks_encoded(out, value);
    out += kCrLf;
}

// The bytes that the URL encoding writes as %XX: the reserved characters and
// white space, looked up in a table (every byte of every message passes here).
class PercentBytes {
public:
    PercentBytes() {
        for (const char* c = " \"#$%&+,/:;<=>?@[\\]^`{|}~"; *c != '\0'; ++c) set_[static_cast<unsigned char>(*c)] = true;
        // every C0 control, which XML 1.0 forbids raw (TAB, LF, VT, FF and CR always were)
        for (unsigned char c = 0x00; c < 0x20; ++c) set_[c] = true;
    }
    bool operator()(unsigned char c) const { return set_[c]; }

private:
    bool set_[256] = {};
};

}  // namespace

PollFilter poll_filter(const std::vector<std::string>& fields, size_t first) {
    PollFilter filter;
    // Reads six consecutive fields without a bounds check, so first + 5 must be a valid index.
    filter.number = fields[first];
    filter.first_date = fields[first + 1];
    filter.last_date = fields[first + 2];
    filter.first_time = fields[first + 3];
    filter.last_time = fields[first + 4];
    filter.text = fields[first + 5];
    return filter;
}

std::string epoch_date_bound() {
    const time_t epoch = 0;
    struct tm local;
    if (localtime_r(&epoch, &local) == nullptr) return "70/01/01";
    char text[40];
    // tm_year counts from 1900 and tm_mon from 0. The double remainder keeps the year within 0 to
    // 99 even if tm_year were negative.
    std::snprintf(text, sizeof text, "%02d/%02d/%02d", (local.tm_year % 100 + 100) % 100, local.tm_mon + 1,
                  local.tm_mday);
    return text;
}

std::string condition_text(const PollFilter& filter, const std::string& date_bound) {
    // The text begins with "AND", so it can only follow another condition. Both upper bounds are
    // present even when all six fields are "Nil"; the other four clauses appear only for given
    // values.
    std::string text;
    if (!is_nil(filter.number)) text += clause("number=", filter.number);
    if (!is_nil(filter.first_date)) text += clause("iDate >=", filter.first_date);
    text += clause("iDate <=", is_nil(filter.last_date) ? date_bound : filter.last_date);
    if (!is_nil(filter.first_time)) text += clause("iTime >=", filter.first_time);
    text += clause("iTime <=", is_nil(filter.last_time) ? std::string("23:59:00") : filter.last_time);
    if (!is_nil(filter.text)) text += clause("sms_txt =", filter.text);
    return text;
}

bool parse_limit(const std::string& field, bool& has_limit, long long& limit) {
    if (is_nil(field)) {
        // limit is left as it was here, so a caller has to look at has_limit before using it.
        has_limit = false;
        return true;
    }
    // parse_decimal writes its result only on success, so a refused field changes neither output.
    // Zero is accepted as a limit.
    if (!parse_decimal(field, 0, LLONG_MAX, limit)) return false;
    has_limit = true;
    return true;
}

std::string limit_clause(long long limit) { return "limit '" + std::to_string(limit) + "' "; }

ReplyHeader reply_header(int format) {
    // the texts around the three values: Response_End, Unread_Available, Msg_Count
    static const struct {
        const char *before_end, *before_unread, *before_count, *after_count;
    } kForms[] = {
        {"From: Corvane/1.41\r\n", "\r\n", "\r\n", "\r\n"},
        {"<Response_End>", "</Response_End>\r\n<Unread_Available>", "</Unread_Available>\r\n<Msg_Count>",
         "</Msg_Count>\r\n"},
    };
    // A format other than 1, including the -1 of a request without a prefix, gets the plain form.
    const auto& form = kForms[format == 1 ? 1 : 0];
    ReplyHeader header;
    header.text = form.before_end;
    // Each offset is taken just before its placeholder is appended, so it points at the digit
    // itself. In the plain form the first text has 20 bytes, which puts the values at 20, 23 and
    // 26.
    header.response_end = header.text.size();
    header.text += std::string("1") + form.before_unread;
    header.unread = header.text.size();
    header.text += std::string("1") + form.before_count;
    header.count = header.text.size();
    header.text += std::string("00") + form.after_count;
    return header;
}

std::string body_header(const ReplyHeader& header, bool last, bool unread_available, int entries) {
    // Works on a copy, so one ReplyHeader serves every body of a reply. Each value replaces as
    // many characters as its placeholder had, so the header length is the same for all bodies and
    // the offsets stay valid.
    std::string text = header.text;
    text[header.response_end] = last ? '1' : '0';
    text[header.unread] = unread_available ? '1' : '0';
    put_digits(text, header.count, entries, 2);
    return text;
}

std::string encoding_name(const PolledMessage& message) {
    // The NULL flag is tested first, whatever the encoding text holds. The other tests compare
    // text, not numbers, so "01" would give the empty name.
    if (message.encoding_null || message.encoding == "0") return "ASCII";
    if (message.encoding == "1") return "Extended ASCII";
    if (message.encoding == "2") return "Unicode";
    return "";
}

namespace {

void append_url_encoded(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    static const PercentBytes needs_percent;
    // room for the worst case, every byte encoded, filled through a pointer
    const size_t start = out.size();
    // No reallocation can happen while the loop writes, which keeps the pointer below valid. For
    // an empty text it points at the string's terminator and nothing is written.
    out.resize(start + text.size() * 3);
    char* end = &out[start];
    for (char c : text) {
        // Where char is signed, a byte of 128 or above would be a negative table index without
        // this cast.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (needs_percent(byte)) {
            *end++ = '%';
            *end++ = kHex[byte >> 4];
            *end++ = kHex[byte & 0x0F];
        } else {
            *end++ = c;
        }
    }
    // Cuts off the unused room: "a b" reserves 9 bytes and keeps the 5 of "a%20b".
    out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace

std::string url_encode(const std::string& text) {
    std::string out;
    append_url_encoded(out, text);
    return out;
}

std::string rowid_condition(std::vector<long long> rowids) {
    // runs of this length or more become ranges, and at most this many, so
    // the or-chain stays far below SQLite's limit on expression depth
    constexpr size_t kShortestRange = 3;
    constexpr size_t kMostRanges = 100;
    // Runs can only be found among sorted neighbours, and a duplicate would break a run in two.
    // For example 7, 3, 5, 4, 9, 9 becomes 3, 4, 5, 7, 9 and gives "rowid between 3 and 5 or rowid
    // in (7,9)".
    std::sort(rowids.begin(), rowids.end());
    rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
    std::string ranges, singles;
    size_t range_count = 0;
    for (size_t first = 0; first < rowids.size();) {
        // last grows to the end of the run that starts at first. The + 1 in the test cannot
        // overflow, because a larger rowid still follows.
        size_t last = first;
        while (last + 1 < rowids.size() && rowids[last + 1] == rowids[last] + 1) ++last;
        // Once the ranges are used up, later runs are listed number by number, so no rowid is
        // lost.
        if (last - first + 1 >= kShortestRange && range_count < kMostRanges) {
            if (!ranges.empty()) ranges += " or ";
            ranges += "rowid between " + std::to_string(rowids[first]) + " and " + std::to_string(rowids[last]);
            ++range_count;
        } else {
            for (size_t i = first; i <= last; ++i) {
                if (!singles.empty()) singles += ',';
                singles += std::to_string(rowids[i]);
            }
        }
        first = last + 1;
    }
    if (singles.empty()) return ranges;
    // The result has no outer brackets, and "and" binds tighter than "or" in SQL, so a caller that
    // adds another condition must bracket it.
    return ranges.empty() ? "rowid in (" + singles + ")" : ranges + " or rowid in (" + singles + ")";
}

size_t message_estimate(const PolledMessage& message) {
    return message.number.size() + message.date.size() + message.time.size() + message.text.size();
}

void append_xml_entry(std::string& out, int index, const PolledMessage& message, const std::string& sim_number) {
    // The estimate counts the text once; twice more covers URL encoding at three bytes for each
    // byte. This is only a reservation, and the string still grows if escaping needs more.
    out.reserve(out.size() + kXmlEntryAllowance + message_estimate(message) + 2 * message.text.size() +
                sim_number.size() + message.modem_index.size());
    // the tags between two values go in as one piece each: a reply has a thousand entries
    put(out, "<MessageNotification>\r\n<Message_Index>");
    out += std::to_string(index);
    // every value is escaped for the markup: a sender name from the network may hold "&" and "<"
    put(out, "</Message_Index>\r\n<ModemNumber>");
    append_xml_escaped(out, message.modem_index);
    out += ':';
    append_xml_escaped(out, sim_number);
    put(out, "</ModemNumber>\r\n<SenderNumber>");
    append_xml_escaped(out, message.number);
    put(out, "</SenderNumber>\r\n<Date>");
    append_xml_escaped(out, message.date);
    put(out, "</Date>\r\n<Time>");
    append_xml_escaped(out, message.time);
    put(out, "</Time>\r\n<EncodingFlag>");
    append_xml_escaped(out, encoding_name(message));
    put(out, "</EncodingFlag>\r\n<Message>");
    // URL encoding replaces the markup escaping here: "&", "<" and ">" are all among the bytes
    // written as %XX.
    append_url_encoded(out, message.text);
    put(out, "</Message>\r\n</MessageNotification>\r\n");
}

void append_plain_entry(std::string& out, int index, const PolledMessage& message) {
    out.reserve(out.size() + kPlainEntryAllowance + message_estimate(message) + 16);
    // Values carry no labels, so a reader finds them by position. An empty value, such as the name
    // of an unknown encoding, therefore still takes up its line.
    line(out, "Msg_index_" + std::to_string(index));
    line(out, message.number);
    line(out, message.date);
    line(out, message.time);
    line(out, encoding_name(message));
    line(out, message.text);
}

std::string xml_entry(int index, const PolledMessage& message, const std::string& sim_number) {
    std::string out;
    append_xml_entry(out, index, message, sim_number);
    return out;
}

std::string plain_entry(int index, const PolledMessage& message) {
    std::string out;
    append_plain_entry(out, index, message);
    return out;
}

}  // namespace msgvault
