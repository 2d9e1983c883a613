#include "nonpolling_bodies.h"

#include "mqtt_batch.h"
#include "requests.h"

#include "field_escapes.h"

#include <cctype>
#include <cstring>

namespace msgvault {

namespace {

constexpr size_t kSimNumberMax = 29;
constexpr size_t kTcpEntryAllowance = 44;
constexpr size_t kHttpEntryAllowance = 241;
// parse_delete_statement compares these pieces byte for byte, including the double space after
// "from" and the space at the end. Writer and reader share them, so an edit here changes both
// together.
constexpr const char* kDeleteFront = "delete from  undelivered where msg_key>='";
constexpr const char* kDeleteMiddle = "' AND msg_key<='";
constexpr const char* kDeleteBack = "' ";
// msg_key is a 64-bit row key; 18 digits always fit
constexpr size_t kMaxKeyDigits = 18;

void add_line(std::string& text, const std::string& line) {
    text += line;
    text += "\r\n";
}

// A value of the plain TCP body on its own line: a line break inside it is
// encoded, so that one message is always one entry.
void add_field_line(std::string& text, const std::string& value) { add_line(text, encode_line_breaks(value)); }

// "<name>value</name>", the value escaped for the markup.
std::string element(const char* name, const std::string& value) {
    return std::string("<") + name + ">" + xml_escape_content(value) + "</" + name + ">";
}

bool on(int value) { return value != 0; }

// The estimate of what one entry adds: its values and an allowance for the markup.
bool fits(const Batch& batch, const QueuedRow& row, size_t text_length, size_t allowance) {
    const size_t estimate = batch.entries.size() + row.modem_index.size() + row.number.size() +
                            row.date.size() + row.time.size() + text_length + allowance;
    return estimate <= kEntriesLimit;
}

EntryResult place(Batch& batch, const std::string& entry) {
    // the estimate leaves room to spare; the room itself is never exceeded
    if (batch.entries.size() + entry.size() > kEntriesRoom) {
        // entry_count is only read here; nothing in these functions advances it, so the caller has
        // to count the entries placed.
        batch.overflow_at_entry = batch.entry_count;
        return EntryResult::Overflow;
    }
    batch.entries += entry;
    return EntryResult::Placed;
}

// Decimal digits only, no sign, no leading zero, at most kMaxKeyDigits.
bool parse_key(const std::string& text, size_t& pos, char terminator, long long& key) {
    const size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    const size_t digits = pos - start;
    // The digit limit is tested before std::stoll, which throws on a value out of range. "0" is
    // accepted, while "007" is refused below.
    if (digits == 0 || digits > kMaxKeyDigits) return false;
    if (digits > 1 && text[start] == '0') return false;
    // pos stays on the terminator, because the closing quote is also the first character of the
    // literal that take matches next.
    if (pos >= text.size() || text[pos] != terminator) return false;
    key = std::stoll(text.substr(start, digits));
    return true;
}

bool take(const std::string& text, size_t& pos, const char* literal) {
    const size_t length = std::strlen(literal);
    // compare stops at the end of the text, so a text that is cut short simply fails to match. pos
    // moves only on a match.
    if (text.compare(pos, length, literal) != 0) return false;
    pos += length;
    return true;
}

}  // namespace

// Modem "3" with SIM number "12345" gives "3:12345". With a SIM number of three characters or
// fewer, or a modem outside 1 to 8, the index stands alone.
std::string modem_field(const std::string& modem_index, const std::string& sim_number) {
    const std::string sim = sim_number.substr(0, kSimNumberMax);
    const bool modem_1_to_8 = modem_index.size() == 1 && modem_index[0] >= '1' && modem_index[0] <= '8';
    if (modem_1_to_8 && sim.size() > 3) return modem_index + ":" + sim;
    return modem_index;
}

// A missing enc_type and any code other than 1 or 2 both come out as "ASCII". The HTTP form of
// code 1 carries its space as %20.
const char* encoding_name(bool has_enc_type, const std::string& enc_type, bool http) {
    if (has_enc_type) {
        const int code = leading_decimal(enc_type);
        if (code == 1) return http ? "Extended%20ASCII" : "Extended ASCII";
        if (code == 2) return "Unicode";
    }
    return "ASCII";
}

// One pass over the input, so the "&" of an entity just written is not escaped again: "a<b"
// becomes "a&lt;b". Quotes stay as they are, which suits element content but not attribute values.
std::string xml_escape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '%': escaped += "&#37;"; break;
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

std::string outcome_entry(OutcomeForm form, int modem, const std::string& json) {
    std::string entry;
    switch (form) {
    case OutcomeForm::Mqtt: return mqtt_batch::outcome_line(modem, json);
    case OutcomeForm::Http:
        add_line(entry, "<OutcomeNotification>");
        add_line(entry, "<ModemNumber>" + std::to_string(modem) + "</ModemNumber>");
        add_line(entry, "<Outcome>" + xml_escape(json) + "</Outcome>");
        add_line(entry, "</OutcomeNotification>");
        return entry;
    case OutcomeForm::Tcp:
        // JSON holds no line break: one line is one outcome
        add_line(entry, "Outcome: " + json);
        return entry;
    }
    return entry;
}

EntryResult append_entry_TCP(Batch& batch, const NonpollingSettings& settings, int n, const QueuedRow& row) {
    if (batch.overflow_at_entry != 0) return EntryResult::Skipped;
    if (!fits(batch, row, row.text.size(), kTcpEntryAllowance)) {
        batch.overflow_at_entry = batch.entry_count;
        return EntryResult::Overflow;
    }
    std::string entry;
    // An n of 0 leaves out the index line even when send_msgindex is on. The headers treat a
    // message_count of 0 the same way.
    if (n > 0 && on(settings.send_msgindex)) add_line(entry, "Msg_Index_" + std::to_string(n));
    add_field_line(entry, modem_field(row.modem_index, row.sim_number));
    add_field_line(entry, row.number);
    add_field_line(entry, row.date);
    add_field_line(entry, row.time);
    if (on(settings.send_enc)) add_line(entry, encoding_name(row.has_enc_type, row.enc_type, false));
    add_field_line(entry, row.text);
    return place(batch, entry);
}

EntryResult append_entry_HTTP(Batch& batch, const NonpollingSettings& settings, int n, const QueuedRow& row) {
    if (batch.overflow_at_entry != 0) return EntryResult::Skipped;
    // Escaped before the size check because escaping lengthens the text: 100 ampersands take up
    // 500 characters.
    const std::string text = xml_escape(row.text);
    if (!fits(batch, row, text.size(), kHttpEntryAllowance)) {
        batch.overflow_at_entry = batch.entry_count;
        return EntryResult::Overflow;
    }
    std::string entry;
    add_line(entry, "<MessageNotification>");
    if (n > 0 && on(settings.send_msgindex)) {
        add_line(entry, "<Message_Index>" + std::to_string(n) + "</Message_Index>");
    }
    // a sender name from the network may hold "&" and "<": every value is escaped, not only the text
    add_line(entry, element("ModemNumber", modem_field(row.modem_index, row.sim_number)));
    add_line(entry, element("SenderNumber", row.number));
    add_line(entry, element("Date", row.date));
    add_line(entry, element("Time", row.time));
    if (on(settings.send_enc)) {
        add_line(entry, element("EncodingFlag", encoding_name(row.has_enc_type, row.enc_type, true)));
    }
    // text is already escaped, so it is joined directly; passing it through element would escape
    // it a second time.
    add_line(entry, "<Message>" + text + "</Message>");
    add_line(entry, "</MessageNotification>");
    return place(batch, entry);
}

EntryResult append_entry_MQTT(Batch& batch, const QueuedRow& row) {
    if (batch.overflow_at_entry != 0) return EntryResult::Skipped;
    mqtt_batch::Message message;
    message.key = row.key;
    message.modem = leading_decimal(row.modem_index);
    message.sim_number = row.sim_number.substr(0, kSimNumberMax);
    message.sender = row.number;
    message.date = row.date;
    message.time = row.time;
    message.text = row.text;
    // -1 marks a row without an encoding type, keeping it apart from a stored 0.
    message.enc_type = row.has_enc_type ? leading_decimal(row.enc_type) : -1;
    const std::string line = mqtt_batch::batch_line(message);
    // the line is measured as it is: JSON escapes can make a text six times longer
    if (batch.entries.size() + line.size() > kEntriesLimit) {
        batch.overflow_at_entry = batch.entry_count;
        return EntryResult::Overflow;
    }
    return place(batch, line);
}

// Without authentication a single empty line takes the place of the username and password lines.
// Line breaks inside the credentials are encoded, so each stays on one line.
std::string tcp_header(const NonpollingSettings& settings, int message_count) {
    std::string header;
    if (on(settings.authentication)) {
        add_field_line(header, settings.username);
        add_field_line(header, settings.password);
    } else {
        header += "\r\n";
    }
    if (message_count > 0 && on(settings.send_msgindex)) {
        add_line(header, "Msg_Count: " + std::to_string(message_count));
    }
    return header;
}

std::string http_header(const NonpollingSettings& settings, int message_count) {
    std::string header;
    // pushagent keeps everything before XMLDATA= as it is: the credentials are
    // encoded here, so an '&' or '=' in a password cannot add a form field
    if (on(settings.authentication)) {
        header += "username=" + form_value_encoded(settings.username) +
                  "&password=" + form_value_encoded(settings.password) + "&";
    }
    add_line(header, "XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>");
    add_line(header, "<Response>");
    if (message_count > 0 && on(settings.send_msgindex)) {
        add_line(header, "<Msg_Count>" + std::to_string(message_count) + "</Msg_Count>");
    }
    return header;
}

std::string batch_body(const NonpollingSettings& settings, const std::string& entries, int message_count) {
    if (settings.protocol == 0) return tcp_header(settings, message_count) + entries;
    if (json_line_batches(settings.protocol)) return mqtt_batch::batch_head() + entries;
    return http_header(settings, message_count) + entries + "</Response>";
}

// Both ends are included: 12 and 40 delete the rows with keys 12 to 40. A negative key would be
// written with its sign, which parse_delete_statement refuses.
std::string delete_statement(long long lowest, long long highest) {
    return kDeleteFront + std::to_string(lowest) + kDeleteMiddle + std::to_string(highest) + kDeleteBack;
}

bool parse_delete_statement(const std::string& bytes, long long& lowest, long long& highest) {
    // the hand-off writes the statement and one NUL
    if (bytes.empty() || bytes.back() != '\0') return false;
    const std::string text = bytes.substr(0, bytes.size() - 1);
    size_t pos = 0;
    long long low = 0, high = 0;
    // The whole text has to be used up, so anything after the closing space fails, a second NUL
    // included. Equal keys are valid and name a single row. The results are assigned only after
    // every check, so lowest and highest keep their old values on failure.
    if (!take(text, pos, kDeleteFront) || !parse_key(text, pos, '\'', low) || !take(text, pos, kDeleteMiddle) ||
        !parse_key(text, pos, '\'', high) || !take(text, pos, kDeleteBack) || pos != text.size() || low > high) {
        return false;
    }
    lowest = low;
    highest = high;
    return true;
}

std::string post_request() {
    std::string request = std::string("post-sms-modem 3") + " " + kPostBodyPath + contract::kPostEnd;
    // Appended as a character so that the NUL counts in the string's size and is part of the bytes
    // sent.
    request += '\0';
    return request;
}

}  // namespace msgvault
