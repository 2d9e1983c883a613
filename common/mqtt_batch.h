// The batch msgvault hands pushagent when messages go to an MQTT broker
// (protocol 3): a first line naming the layout, then one line per message,
// its modem number and the JSON payload that is published for it. The
// payload is built here, where both programs find it: the text converted
// from its stored encoding to UTF-8 and every field escaped for JSON, so a
// payload never holds a line break and one line is always one message.
#pragma once

#include <string>
#include <vector>

namespace mqtt_batch {

// The first line of a batch, without its line feed.
constexpr const char* kFirstLine = "MQTT-BATCH 1";

// One queued message as msgvault stores it.
struct Message {
    long long key = 0;       // msg_key, the row's key in the undelivered table
    int modem = 0;           // modem number, 1 to 8
    std::string sim_number;  // of the modem, "" when not configured
    std::string sender, date, time;
    std::string text;        // as stored: ISO 8859-1, or UCS2 as hexadecimal digits
    int enc_type = 0;        // 0 default alphabet, 1 8-bit data, 2 UCS2; -1 for none
};

// ISO 8859-1 (every byte the character of the same value) as UTF-8.
std::string latin1_to_utf8(const std::string& latin1);
// UCS2 written as four hexadecimal digits per character (surrogate pairs
// joined) as UTF-8; a group that is not four hexadecimal digits or a lone
// surrogate becomes U+FFFD.
std::string ucs2_hex_to_utf8(const std::string& digits);
// The stored text of an encoding as UTF-8: UCS2 digits for 2, otherwise
// the bytes as ISO 8859-1 (8-bit data keeps every byte value that way).
std::string text_as_utf8(const std::string& stored, int enc_type);

// "ASCII", "Extended ASCII" or "Unicode", as the other push bodies name them.
const char* encoding_name(int enc_type);

// A JSON string literal, quotes included, of UTF-8 text: quote, backslash
// and every control character escaped.
std::string json_string(const std::string& utf8);

// {"modem":1,"sim_number":"...","sender":"...","date":"...","time":"...",
//  "text":"...","encoding":"ASCII","key":42} on one line.
std::string payload(const Message& message);

// "<modem> <payload>\n"
std::string batch_line(const Message& message);
// The first line and its line feed.
std::string batch_head();

// What became of a sent message (an outcome or a status report) rides in
// the same batch on a line of its own: "<modem> outcome <payload>\n". It
// is published on the outcome topic of its modem.
constexpr const char* kOutcomeWord = "outcome";
std::string outcome_line(int modem, const std::string& payload);

struct Entry {
    int modem = 0;
    std::string payload;
    bool outcome = false;  // an outcome line, not a received message
};
// The entries of a batch; false when the text is not a batch of this
// layout (an XML or TCP body written for another protocol, say).
bool parse_batch(const std::string& body, std::vector<Entry>& entries);

// A payload read back (the run-on-receive hook of protocol 4 takes the same
// batch): the text in UTF-8, the encoding by its name. False when the
// payload is not one that payload() writes.
struct ReadPayload {
    int modem = 0;
    std::string sim_number, sender, date, time, text, encoding;
    long long key = 0;
};
bool read_payload(const std::string& payload, ReadPayload& out);
// A JSON string literal at `at` (its opening quote) decoded to UTF-8;
// `at` ends after its closing quote. False for one that does not end or
// holds a broken escape.
bool json_string_value(const std::string& json, size_t& at, std::string& value);

}  // namespace mqtt_batch
