#include "polling_formats.h"

#include "inbox_records.h"
#include "requests.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace msgvault {

namespace {

const char kCrLf[] = "\r\n";

bool is_nil(const std::string& field) { return field == kNil; }

// "AND <column> <operator>'<value>' ", the value's quotes doubled
std::string clause(const char* column_and_operator, const std::string& value) {
    return std::string("AND ") + column_and_operator + "'" + quote_doubled(value) + "' ";
}

void put_digits(std::string& text, size_t at, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        text[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Appends the value between its two tags and ends the line.
void element(std::string& out, const char* tag, const std::string& value) {
    out += '<';
    out += tag;
    out += '>';
    out += value;
    out += "</";
    out += tag;
    out += '>';
    out += kCrLf;
}

void line(std::string& out, const std::string& value) {
    out += value;
    out += kCrLf;
}

// the bytes that the URL encoding writes as %XX, besides white space
bool is_reserved(unsigned char c) {
    static const char kReserved[] = " \"#$%&+,/:;<=>?@[\\]^`{|}~";
    return c != '\0' && std::strchr(kReserved, c) != nullptr;
}

bool is_white_space(unsigned char c) { return c >= 0x09 && c <= 0x0D; }

}  // namespace

PollFilter poll_filter(const std::vector<std::string>& fields, size_t first) {
    PollFilter filter;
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
    std::snprintf(text, sizeof text, "%02d/%02d/%02d", (local.tm_year % 100 + 100) % 100, local.tm_mon + 1,
                  local.tm_mday);
    return text;
}

std::string condition_text(const PollFilter& filter, const std::string& date_bound) {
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
        has_limit = false;
        return true;
    }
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
    const auto& form = kForms[format == 1 ? 1 : 0];
    ReplyHeader header;
    header.text = form.before_end;
    header.response_end = header.text.size();
    header.text += std::string("1") + form.before_unread;
    header.unread = header.text.size();
    header.text += std::string("1") + form.before_count;
    header.count = header.text.size();
    header.text += std::string("00") + form.after_count;
    return header;
}

std::string body_header(const ReplyHeader& header, bool last, bool unread_available, int entries) {
    std::string text = header.text;
    text[header.response_end] = last ? '1' : '0';
    text[header.unread] = unread_available ? '1' : '0';
    put_digits(text, header.count, entries, 2);
    return text;
}

std::string encoding_name(const PolledMessage& message) {
    if (message.encoding_null || message.encoding == "0") return "ASCII";
    if (message.encoding == "1") return "Extended ASCII";
    if (message.encoding == "2") return "Unicode";
    return "";
}

std::string url_encode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);  // the worst case: every byte encoded
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (is_reserved(byte) || is_white_space(byte)) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

size_t message_estimate(const PolledMessage& message) {
    return message.number.size() + message.date.size() + message.time.size() + message.text.size();
}

std::string xml_entry(int index, const PolledMessage& message, const std::string& sim_number) {
    std::string out;
    out.reserve(kXmlEntryAllowance + message_estimate(message) + 2 * message.text.size() + sim_number.size() +
                message.modem_index.size());
    line(out, "<MessageNotification>");
    element(out, "Message_Index", std::to_string(index));
    element(out, "ModemNumber", message.modem_index + ":" + sim_number);
    element(out, "SenderNumber", message.number);
    element(out, "Date", message.date);
    element(out, "Time", message.time);
    element(out, "EncodingFlag", encoding_name(message));
    element(out, "Message", url_encode(message.text));
    line(out, "</MessageNotification>");
    return out;
}

std::string plain_entry(int index, const PolledMessage& message) {
    std::string out;
    out.reserve(kPlainEntryAllowance + message_estimate(message) + 16);
    line(out, "Msg_index_" + std::to_string(index));
    line(out, message.number);
    line(out, message.date);
    line(out, message.time);
    line(out, encoding_name(message));
    line(out, message.text);
    return out;
}

}  // namespace msgvault
