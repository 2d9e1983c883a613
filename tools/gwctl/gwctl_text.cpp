/*
 * Converts between what an operator types or reads and what the gateway's daemons and files hold:
 * command line words become datagrams and requests, while replies, records and status files become
 * terminal text or JSON. Outgoing message text starts as UTF-8 and is turned into Latin-1 or
 * UTF-16 hex digits before it is framed. Message texts and inbox fields meant for the terminal go
 * through terminal_character, which escapes what it cannot show. The functions open no file or
 * socket and keep no state between calls; those that can refuse their input return false, some
 * with a reason in error.
 */
#include "gwctl_text.h"

#include "gwctl_outcome_text.h"
#include "mqtt_batch.h"
#include "pdu.h"
#include "pdu_messages.h"
#include "send_rules.h"

#include "contract.h"
#include "inbox_message_header.h"
#include "push_record.h"
#include "received_record.h"
#include "text_helpers.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gwctl {

namespace {

const char* const kSep = contract::kFieldSeparator;


// start and end are byte offsets into the UTF-8 text, while position counts characters from 1, as
// a reader would: "U+20AC '€' (character 3)".
std::string describe(const std::string& utf8, size_t start, size_t end, long code, size_t position) {
    char text[96];
    std::snprintf(text, sizeof text, "U+%04lX '%s' (character %zu)", code, utf8.substr(start, end - start).c_str(),
                  position);
    return text;
}

// Walks the text; the callback takes each code point and says whether it fits.
template <typename Put>
bool convert(const std::string& utf8, std::string& error, const char* target, Put put) {
    // at counts bytes and position counts characters, and they drift apart after the first
    // character beyond ASCII: in "é€" the second character starts at byte offset 2.
    // next_utf8_code_point moves at forward, which is what ends the loop.
    size_t at = 0, position = 0;
    while (at < utf8.size()) {
        size_t start = at;
        ++position;
        long code = common::next_utf8_code_point(utf8, at);
        // A negative code marks a malformed sequence. start still holds the offset where it began,
        // and 1 is added so that bytes count from 1 like the characters.
        if (code < 0) {
            char text[96];
            std::snprintf(text, sizeof text, "the text is not valid UTF-8 at byte %zu (character %zu)", start + 1,
                          position);
            error = text;
            return false;
        }
        if (!put(code)) {
            error = "the character " + describe(utf8, start, at, code, position) + " cannot be written in " + target;
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- modems

bool parse_modem(const std::string& text, int& number, std::string& error) {
    std::string name = text;
    // A device path is accepted as well as the bare name, so "/dev/ttyMU1c" and "ttyMU1c" both
    // give modem 3. On a text shorter than five characters compare simply finds a difference.
    if (name.compare(0, 5, "/dev/") == 0) name = name.substr(5);
    if (name.size() == 7 && name.compare(0, 6, "ttyMU1") == 0 && name[6] >= 'a' && name[6] <= 'h') {
        number = name[6] - 'a' + 1;
        return true;
    }
    // The digit is looked for in the text as typed, not in the shortened name, so "/dev/3" is
    // refused.
    if (text.size() == 1 && text[0] >= '1' && text[0] <= '8') {
        number = text[0] - '0';
        return true;
    }
    error = "not a modem: '" + text + "' (give 1 to 8 as the web pages count, or ttyMU1a to ttyMU1h)";
    return false;
}

// Modems count from 1 in gwctl and from 0 in the contract functions; this and command_port_base
// are where the 1 comes off.
std::string device_of(int number) { return contract::modem_device(number - 1); }

int command_port_base(int number) { return contract::command_port(number - 1); }

bool parse_number(const std::string& text, long long low, long long high, long long& value) {
    // Eighteen characters stay below the limit of a long long, about 9.2e18, so stoll cannot throw
    // for a value out of range. A minus sign counts as one of them.
    if (text.empty() || text.size() > 18) return false;
    size_t at = text[0] == '-' ? 1 : 0;
    // A lone "-" has no digits and would make stoll throw.
    if (at == text.size()) return false;
    for (size_t i = at; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    long long v = std::stoll(text);
    if (v < low || v > high) return false;
    // value is written on success alone, so a caller's default, such as the 20 rows of gwctl sent,
    // survives a refused text.
    value = v;
    return true;
}

// ---------------------------------------------------------------- text

bool utf8_to_latin1(const std::string& utf8, std::string& out, std::string& error) {
    // The result is collected in a local string, so out stays as it was when a character is
    // refused halfway.
    std::string result;
    if (!convert(utf8, error, "ISO 8859-1 (encodings 0 and 1); encoding 2 (UCS2) takes it", [&](long code) {
            // Latin-1 is the first 256 code points, each as the byte of the same value: U+00E9
            // becomes 0xE9, and U+20AC is refused with a hint at encoding 2.
            if (code > 0xFF) return false;
            result += static_cast<char>(code);
            return true;
        }))
        return false;
    out = result;
    return true;
}

bool utf8_to_ucs2_hex(const std::string& utf8, std::string& out, std::string& error) {
    std::string result;
    // Each code point is encoded on its own. One up to U+FFFF gives four hex digits, and one above
    // it, such as U+1F600, becomes a surrogate pair and gives eight.
    if (!convert(utf8, error, "UTF-16 (encoding 2)", [&](long code) {
            // next_utf8_code_point gives no surrogate and nothing past U+10FFFF
            result += pdu::to_hex(pdu::unicode_to_ucs2(std::u32string(1, static_cast<char32_t>(code))));
            return true;
        }))
        return false;
    out = result;
    return true;
}

// Encodings 0 and 1 yield the same Latin-1 bytes here; the encoding number that goes along with
// the text tells them apart later. For encoding 2 the result is hex digits, so its size is four
// for each UTF-16 unit.
bool message_text(int encoding, const std::string& utf8, std::string& out, std::string& error) {
    if (encoding == 2) return utf8_to_ucs2_hex(utf8, out, error);
    if (encoding == 0 || encoding == 1) return utf8_to_latin1(utf8, out, error);
    error = "encoding must be 0 (text), 1 (8-bit) or 2 (UCS2)";
    return false;
}

int encoding_for(const std::string& utf8) {
    std::string latin1, error;
    // 2 is chosen just when Latin-1 cannot hold the text and UTF-16 can: "Grüße" gives 0 and "10
    // €" gives 2. Malformed UTF-8 fails both and gives 0, so a later message_text call still
    // reports the reason.
    return utf8_to_latin1(utf8, latin1, error) || !utf8_to_ucs2_hex(utf8, latin1, error) ? 0 : 2;
}

// text is the encoded form from message_text, not the UTF-8 the user typed, since the split works
// on its size.
int parts_for(const std::string& text, int encoding, bool pdu_mode, int max_parts) {
    if (!pdu_mode) {
        gsmlinkd::SplitPlan plan = gsmlinkd::split_rule(static_cast<long>(text.size()), encoding);
        return plan.is_spanned ? plan.total_span : 1;
    }
    // In PDU mode the parts are really built and then counted, with "+1" standing in for the
    // recipient. 0 means that submit_parts refused the text, so callers must not read it as a
    // count.
    std::vector<gsmlinkd::SubmitPart> parts;
    std::string error;
    if (!gsmlinkd::submit_parts("+1", text, encoding, 0, "", 0, max_parts, parts, error)) return 0;
    return static_cast<int>(parts.size());
}

// ---------------------------------------------------------------- the terminal

Charset charset_named(const std::string& codeset) {
    // Dashes, underscores and case are dropped first, so "utf8", "UTF-8" and "iso_8859-1" are all
    // recognised. "ISO-8859-15" becomes "ISO885915", matches nothing and falls back to ASCII,
    // where escapes replace what is not certain to show.
    std::string name;
    for (char c : codeset)
        if (c != '-' && c != '_') name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "UTF8") return Charset::kUtf8;
    if (name == "ISO88591" || name == "LATIN1") return Charset::kLatin1;
    return Charset::kAscii;
}

std::string terminal_character(long code, Charset charset) {
    char escape[16];
    // control characters as the log lines and the live view write them
    if (code >= 0 && code <= 0xFF && common::is_control_byte(static_cast<unsigned char>(code))) {
        // The byte is named so that the string_view has an object to point at during the call.
        const char byte = static_cast<char>(code);
        return common::escape_controls(std::string_view(&byte, 1));
    }
    // Surrogates D800 to DFFF are left out for UTF-8, which has no valid form for them. ASCII
    // below 0x80 shows in each of the three sets.
    bool shown = code < 0x80 || (charset == Charset::kLatin1 && code <= 0xFF) ||
                 (charset == Charset::kUtf8 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF));
    if (!shown) {
        std::snprintf(escape, sizeof escape, code <= 0xFF ? "\\x%02lX" : "\\u%04lX", code);
        return escape;
    }
    std::string out;
    if (charset == Charset::kLatin1) {
        out += static_cast<char>(code);
    } else {
        // ASCII terminals share this branch with UTF-8, as codes below 0x80 are the same single
        // byte in both.
        common::append_utf8(out, static_cast<unsigned>(code));
    }
    return out;
}

std::string latin1_for_terminal(const std::string& latin1, Charset charset, bool keep_layout) {
    std::string out;
    // Reading the bytes as unsigned char keeps those from 0x80 up positive, so that they match
    // their Latin-1 code points.
    for (unsigned char c : latin1) {
        // Tab and line feed are control characters and would be escaped; keep_layout lets these
        // two through for text that spans lines or columns.
        if (keep_layout && (c == '\t' || c == '\n')) out += static_cast<char>(c);
        else out += terminal_character(c, charset);
    }
    return out;
}

std::string message_for_terminal(const std::string& text, bool ucs2, Charset charset) {
    // A record marked UCS2 is decoded just when it really is whole groups of four hex digits.
    // Otherwise its bytes are shown as they are, so a damaged or plain text is still readable.
    bool hex = ucs2 && !text.empty() && text.size() % 4 == 0 &&
               text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex) return latin1_for_terminal(text, charset);
    // UTF-16: a surrogate pair is one character (an emoji)
    std::string utf16;
    pdu::from_hex(text, utf16);
    std::string out;
    for (char32_t c : pdu::ucs2_to_unicode(utf16)) out += terminal_character(static_cast<long>(c), charset);
    return out;
}

// ---------------------------------------------------------------- command port

std::string direct_datagram(uint32_t id, const std::string& number, int encoding, const std::string& text) {
    // The size counts the bytes of text as passed in, so three characters in UCS2 hex count 12.
    // With id 77 and "Hello" in encoding 0 the datagram ends in the fields 0, 5 and Hello.
    return "message " + std::to_string(id) + kSep + number + kSep + std::to_string(encoding) + kSep +
           std::to_string(text.size()) + kSep + text;
}

bool queued_job_matches(const std::string& line, const std::string& wanted) {
    // An empty text must match nothing, or a job could be picked without being asked for.
    if (wanted.empty()) return false;
    std::string path = modem_status::job_path_of_line(line);
    // A wanted text of digits alone is taken as an API job id and settled in the branch below; it
    // is not tried as a file name afterwards.
    bool digits = wanted.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        // the id is the second "-" field of an API job's path
        if (path.size() == line.size()) return false;
        // In a path such as "api-17-x" the id is what stands between the first two dashes, here
        // "17". A path with fewer than two dashes has no id and cannot match.
        size_t first = path.find('-');
        size_t second = first == std::string::npos ? std::string::npos : path.find('-', first + 1);
        if (second == std::string::npos) return false;
        std::string id = path.substr(first + 1, second - first - 1);
        // The ids are compared as numbers, so leading zeros do not matter: "0017" and "17" match.
        // The last test refuses an id that merely starts with digits, such as "17a", which
        // strtoull would read as 17.
        return !id.empty() && std::strtoull(id.c_str(), nullptr, 10) == std::strtoull(wanted.c_str(), nullptr, 10) &&
               id.find_first_not_of("0123456789") == std::string::npos;
    }
    // wanted is reduced in the same way as the line, so either a full jobs line or just its path
    // may be given.
    if (path == modem_status::job_path_of_line(wanted)) return true;
    size_t slash = path.rfind('/');
    // A bare file name matches the last component of the path. Once wanted holds a slash, the
    // whole path has to agree.
    return wanted.find('/') == std::string::npos && slash != std::string::npos && path.substr(slash + 1) == wanted;
}

// The jobs line goes out whole, as it was read, not just the path that queued_job_matches
// compared.
std::string cancel_datagram(const std::string& line) { return "cmd cancel_job " + line; }

bool command_datagram(const std::vector<std::string>& words, std::string& datagram, std::string& error) {
    struct Command {
        const char* keyword;
        int values;  // words after the keyword: exactly this many (-1: one or more)
        const char* needs;
    };
    // needs completes the error "<keyword> needs ..." and is unused for a command that takes no
    // values. A new command also has to be added to the list in the message below.
    static const Command commands[] = {
        {"reset_modem", 0, ""},
        {"signal_strength_cmd", -1, "an AT command, for example AT+CSQ"},
        {"set_international_num_dial", 1, "the most digits a number may have (0: no limit)"},
        {"set-sms-timer", 1, "the push interval in seconds"},
        {"set-sms-status", 1, "enable or disable"},
    };
    if (words.empty()) {
        error = "cmd needs a command: reset_modem, signal_strength_cmd, set_international_num_dial, set-sms-timer or set-sms-status";
        return false;
    }
    for (const Command& c : commands) {
        if (words[0] != c.keyword) continue;
        size_t values = words.size() - 1;
        // After this test words[1] exists for each command with exactly one value, and the checks
        // below index it without looking again.
        if ((c.values >= 0 && values != static_cast<size_t>(c.values)) || (c.values < 0 && values == 0)) {
            error = std::string(c.keyword) + (c.values == 0 ? " takes nothing more" : std::string(" needs ") + c.needs);
            return false;
        }
        // Holds the parsed value just to satisfy parse_number; the datagram carries the word as it
        // was typed.
        long long number;
        if ((words[0] == "set_international_num_dial" || words[0] == "set-sms-timer") &&
            !parse_number(words[1], 0, 2147483647, number)) {
            error = std::string(c.keyword) + " needs a number, not '" + words[1] + "'";
            return false;
        }
        if (words[0] == "set-sms-status" && words[1] != "enable" && words[1] != "disable") {
            error = "set-sms-status needs enable or disable, not '" + words[1] + "'";
            return false;
        }
        std::string rest;
        for (size_t i = 1; i < words.size(); ++i) rest += (i > 1 ? " " : "") + words[i];
        // An AT command can arrive as several words, so the check is made on the joined text, the
        // same text that is sent.
        if (words[0] == "signal_strength_cmd" && !contract::is_signal_query_command(rest)) {
            error = "signal_strength_cmd takes one query command: AT, then +, ^, # or $, a name, at most '?' "
                    "(AT+CSQ); the modem daemon refuses anything else";
            return false;
        }
        // "set-sms-timer" and "30" become "cmd set-sms-timer 30"; reset_modem has no rest and gets
        // no trailing space.
        datagram = "cmd " + words[0] + (rest.empty() ? "" : " " + rest);
        return true;
    }
    error = "unknown command '" + words[0] + "'";
    return false;
}

bool valid_number(const std::string& number, std::string& error) {
    bool ok = !number.empty() && number.size() <= kMaxNumber;
    // The loop stops at the first bad character. A plus is good at position 0 alone and needs
    // something after it, so "+" and "49+170" are both refused.
    for (size_t i = 0; ok && i < number.size(); ++i)
        ok = (number[i] >= '0' && number[i] <= '9') || (i == 0 && number[i] == '+' && number.size() > 1);
    if (!ok) error = "not a phone number: '" + number + "' (digits with an optional leading +, at most 49)";
    return ok;
}

// ---------------------------------------------------------------- inbox store

std::string received_record(int modem, const std::string& sender, const std::string& date, const std::string& time,
                            const std::string& text, int encoding) {
    received_record::Record record;
    // The record counts modems from 0, so modem 1 is stored as index 0. The push record further
    // down keeps the number that starts at 1.
    record.modem_index = modem - 1;
    record.sender = sender;
    record.date = date;
    record.time = time;
    record.text = text;
    record.coding = encoding;
    return received_record::encode(record);
}

std::string display_request(int modem, long first_row) {
    return "display " + std::to_string(modem) + " " + std::to_string(first_row);
}

std::string clear_request(int modem) { return "clear " + std::to_string(modem); }

bool parse_display_reply(const std::string& reply, long& count, std::string& path) {
    // Whatever follows the first NUL is dropped; without a NUL find gives npos and the whole reply
    // stays.
    std::string text = reply.substr(0, reply.find('\0'));
    size_t space = text.find(' ');
    long long value;
    if (space == std::string::npos || !parse_number(text.substr(0, space), 0, 2147483647, value)) return false;
    count = static_cast<long>(value);
    path = text.substr(space + 1);
    // count and path are already written at this point, so they may be used just when the result
    // is true. A relative path is refused.
    return !path.empty() && path[0] == '/';
}

std::vector<std::string> inbox_record_fields(const std::string& record) {
    // modem_index, number, iDate, iTime, sms_txt, status, enc_type
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        size_t sep = record.find(kSep, at);
        fields.push_back(record.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
        if (sep == std::string::npos) break;
        // The separator is three bytes long. When none is left, the loop has already stored the
        // rest of the record as the last field.
        at = sep + 3;
    }
    // Exactly seven fields come out: missing ones are empty and extra ones are dropped. The
    // formatting functions rely on this when they index up to fields[6].
    fields.resize(7);
    return fields;
}

namespace {
std::string encoding_word(const std::string& enc) {
    static const char* const encodings[] = {"ASCII", "Extended ASCII", "Unicode"};
    // An empty encoding counts as ASCII, and a value outside 0 to 2 is shown as it stands instead
    // of being hidden.
    return enc == "0" || enc.empty() ? encodings[0] : enc == "1" ? encodings[1] : enc == "2" ? encodings[2] : enc;
}
}  // namespace

bool since_stamp(const std::string& value, std::time_t now, std::string& stamp, std::string& error) {
    long long seconds = 0;
    std::tm moment{};
    // The age form is tried first, so a bare "2027" means 2027 seconds back and not a year.
    if (parse_age(value, seconds)) {  // as gwctl sent --since takes it
        std::time_t then = now - static_cast<std::time_t>(seconds);
        localtime_r(&then, &moment);
    } else {
        int year, month, day, hour = 0, minute = 0, second = 0;
        // tail catches one character after the seconds. If there is one, sscanf returns 7 and none
        // of the three accepted forms fits.
        char tail;
        int n = std::sscanf(value.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &tail);
        // Both the number of fields and the length must fit: "2027-01-04" gives 3 fields and 10
        // characters. The length also refuses "2027-1-4", which sscanf alone would take.
        bool date_only = n == 3 && value.size() == 10;
        bool with_minutes = n == 5 && value.size() == 16;
        bool with_seconds = n == 6 && value.size() == 19;
        // The stamp holds just two digits of the year, so years outside 2000 to 2099 could not be
        // told apart or ordered.
        if (!(date_only || with_minutes || with_seconds) || year < 2000 || year > 2099 || month < 1 || month > 12 ||
            day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
            error = "--since takes a time back (90s, 30m, 1h, 2d) or a moment (2027-01-04T10:00, 2027-01-04), not '" +
                    value + "'";
            return false;
        }
        // struct tm counts years from 1900 and months from 0: 2027-01 is stored as 127 and 0.
        moment.tm_year = year - 1900;
        moment.tm_mon = month - 1;
        moment.tm_mday = day;
        moment.tm_hour = hour;
        moment.tm_min = minute;
        moment.tm_sec = second;
    }
    char text[32];
    // From the largest unit down to the smallest, each two digits wide, so that stamps sort as
    // text: "2027-01-04T10:00" gives "27/01/04 10:00:00".
    std::strftime(text, sizeof text, "%y/%m/%d %H:%M:%S", &moment);
    stamp = text;
    return true;
}

bool inbox_record_matches(const std::vector<std::string>& fields, const std::string& since, const std::string& number) {
    if (!number.empty() && fields[1] != number) return false;
    // Date and time joined by a space have the form of since_stamp, so comparing the strings
    // compares the times, and a record of that very second is included. An empty since sets no
    // limit. The number must match exactly, unlike the digit endings that gwctl sent accepts.
    return since.empty() || fields[2] + " " + fields[3] >= since;
}

namespace {
// An inbox row after its lead, every field from outside shown as the
// terminal can show it (controls escaped).
std::string shown_row(const std::string& lead, const std::vector<std::string>& fields, Charset charset) {
    // fields must hold seven entries, as inbox_record_fields returns them. A status other than "0"
    // shows as read, padded with two blanks so that the next column lines up.
    return lead + latin1_for_terminal(fields[2], charset) + " " + latin1_for_terminal(fields[3], charset) + "  from " +
           latin1_for_terminal(fields[1], charset) + "  " + (fields[5] == "0" ? "unread" : "read  ") + "  " +
           latin1_for_terminal(encoding_word(fields[6]), charset) + ": " +
           message_for_terminal(fields[4], fields[6] == "2", charset);
}
}  // namespace

std::string format_inbox_all_row(int modem, const std::vector<std::string>& fields, Charset charset) {
    return shown_row("modem " + std::to_string(modem) + "  ", fields, charset);
}

std::string inbox_record_json(int modem, const std::vector<std::string>& fields) {
    // JSON output does not depend on the terminal: the Latin-1 fields become UTF-8 and json_string
    // quotes them.
    auto text = [](const std::string& latin1) { return mqtt_batch::json_string(mqtt_batch::text_as_utf8(latin1, 0)); };
    // An encoding other than 1 or 2 is converted as 0, while the "encoding" member still goes
    // through encoding_word and can show the unknown value itself.
    int enc = fields[6] == "1" ? 1 : fields[6] == "2" ? 2 : 0;
    return "{\"modem\":" + std::to_string(modem) + ",\"sender\":" + text(fields[1]) + ",\"date\":" + text(fields[2]) +
           ",\"time\":" + text(fields[3]) + ",\"status\":\"" + (fields[5] == "0" ? "unread" : "read") +
           "\",\"encoding\":" + text(encoding_word(fields[6])) + ",\"text\":" +
           mqtt_batch::json_string(mqtt_batch::text_as_utf8(fields[4], enc)) + "}";
}

std::string format_inbox_row(long row_number, const std::string& record, Charset charset) {
    char lead[32];
    std::snprintf(lead, sizeof lead, "%3ld  ", row_number);
    return shown_row(lead, inbox_record_fields(record), charset);
}

std::string push_switch_header(bool on) {
    return inbox_message_header::encode(inbox_message_header::kPushModeType, on ? 1 : 0);
}

std::string poll_request(bool fetch, bool xml, const PollFilter& f) {
    // An empty filter is sent as the word "Nil", so each field keeps its place. A count request
    // without filters thus carries six "Nil" fields, and a fetch carries seven because the limit
    // comes first.
    auto field = [](const std::string& value) { return (value.empty() ? std::string("Nil") : value) + kSep; };
    std::string request = xml ? contract::kRecvApiXmlFormat : contract::kRecvApiPlainFormat;
    request += fetch ? contract::kRecvApiRecvMsg : contract::kRecvApiQueryCount;
    if (fetch) request += field(f.limit);
    request += field(f.sender) + field(f.first_date) + field(f.last_date) + field(f.first_time) + field(f.last_time) +
               field(f.text);
    return request;
}

bool parse_reply_header(const std::string& header, int32_t& status, int32_t& length) {
    if (header.size() != 8) return false;
    // The header is two 32-bit integers in this machine's byte order, status and then length.
    // memcpy reads them without asking for any alignment of the string's data.
    std::memcpy(&status, header.data(), 4);
    std::memcpy(&length, header.data() + 4, 4);
    // A negative length is refused here, so that a caller can use it as a byte count.
    return (status == 2 || status == 3) && length >= 0;
}

bool label_plain_reply(const std::string& body, Charset charset, std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find("\r\n", at);
        if (end == std::string::npos) {
            // Without this the end of a reply that lacks its last CR LF would be lost.
            lines.push_back(body.substr(at));  // a last line without its CR LF
            break;
        }
        lines.push_back(body.substr(at, end - at));
        at = end + 2;
    }
    // The four lines read below must exist before they are indexed: sender filter, end mark,
    // unread and count.
    if (lines.size() < 4 || lines[0].compare(0, 6, "From: ") != 0) return false;
    auto shown = [&](const std::string& field) { return latin1_for_terminal(field, charset); };
    std::string text = shown(lines[0]) + "\n" + "Response_End:     " + shown(lines[1]) +
                       (lines[1] == "1" ? " (the last part of the reply)\n" : " (more parts follow)\n") +
                       "Unread_Available: " + shown(lines[2]) + "\n" + "Msg_Count:        " + shown(lines[3]) + "\n";
    size_t at = 4;
    for (long n = 1; at < lines.size(); ++n) {
        // index, sender, date, time, encoding, then text lines up to the next index
        if (lines[at] != "Msg_index_" + std::to_string(n) || at + 5 >= lines.size()) return false;
        const std::string& encoding = lines[at + 4];
        std::string message = lines[at + 5];
        size_t next = at + 6;
        // A message text may hold CR LF itself, so lines are joined back to it until the index
        // line of the next number appears.
        for (; next < lines.size() && lines[next] != "Msg_index_" + std::to_string(n + 1); ++next)
            message += "\r\n" + lines[next];
        text += lines[at] + ": from " + shown(lines[at + 1]) + "  " + shown(lines[at + 2]) + " " + shown(lines[at + 3]) +
                "  " + shown(encoding) +
                "\n  " + message_for_terminal(message, encoding == "Unicode", charset) + "\n";
        at = next;
    }
    // out is set after the last message has been read, so a malformed reply leaves it unchanged
    // and the caller can fall back to the raw body.
    out = text;
    return true;
}

// ---------------------------------------------------------------- push client

bool set_sms_request(int modem, const std::string& name, const std::string& value, std::string& request,
                     std::string& error) {
    static const char* const names[] = {"hostname",       "port",        "authentication", "username",
                                        "password",       "default_page", "send_enc",      "protocol",
                                        "status",         "mqtt_topic",   "mqtt_appliance", "mqtt_client_id",
                                        "mqtt_keepalive", "mqtt_tls",     "mqtt_cafile",    "mqtt_status"};
    bool known = false;
    for (const char* n : names) known = known || name == n;
    if (!known) {
        error = "unknown push setting '" + name +
                "' (hostname, port, authentication, username, password, default_page, send_enc, protocol, status, "
                "mqtt_topic, mqtt_appliance, mqtt_client_id, mqtt_keepalive, mqtt_tls, mqtt_cafile, mqtt_status)";
        return false;
    }
    // The separator ends the request, so a value that held it would end it early. NUL is refused
    // as well.
    if (value.empty() || value.find(kSep) != std::string::npos || value.find('\0') != std::string::npos) {
        error = "the value of " + name + " must be a non-empty text without \"^|^\"";
        return false;
    }
    request = "set-sms " + std::to_string(modem) + " " + name + " " + value + kSep;
    return true;
}

std::string with_setting(const std::string& text, const std::string& key, const std::string& value) {
    // The new line carries its own line feed, so replacing a last line that had none adds one:
    // "a=1\nb=2" with b set to 3 becomes "a=1\nb=3\n".
    const std::string line = key + "=" + value + "\n";
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        // The equals sign is part of the comparison, so "port" does not match a line that begins
        // with "port_offset=". The first matching line is replaced and the function returns, so
        // later duplicates stay.
        if (text.compare(start, key.size() + 1, key + "=") == 0) {
            return text.substr(0, start) + line + text.substr(end);
        }
        start = end;
    }
    // A text whose last line is unfinished gets its line feed first, or the new setting would be
    // glued to that line.
    const bool ends_in_line_feed = text.empty() || text.back() == '\n';
    return text + (ends_in_line_feed ? "" : "\n") + line;
}

std::string set_sms_timer_request(long seconds) { return "set-sms-timer " + std::to_string(seconds) + kSep; }

bool post_record_request(int modem, const std::string& sender, const std::string& date, const std::string& time,
                         const std::string& text, std::string& request, std::string& error) {
    push_record::Record record;
    record.modem = std::to_string(modem);
    record.sender = sender;
    record.date = date;
    record.time = time;
    record.text = text;
    // The record is checked before it is encoded, so request is left alone when a field holds a
    // separator or the whole is too long for pushagent.
    switch (push_record::check_post_request(record)) {
    case push_record::Refusal::None: break;
    case push_record::Refusal::SeparatorInField:
        error = "a field of the record may not hold \"^|^\", \"]|[\" or a NUL byte, nor end in \"^|\"";
        return false;
    case push_record::Refusal::TooLong:
        error = "the request is " + std::to_string(push_record::post_request(record).size()) +
                " bytes; pushagent reads " + std::to_string(contract::kPushagentRequestSize) + " at most";
        return false;
    }
    request = push_record::post_request(record);
    return true;
}

// ---------------------------------------------------------------- files

std::vector<int32_t> parse_inbox_counts(const std::string& bytes) {
    std::vector<int32_t> counts;
    // At most eight counts are taken, one for each modem, and an incomplete value at the end is
    // ignored: 10 bytes give 2 counts, and an empty file gives none.
    for (size_t at = 0; at + 4 <= bytes.size() && counts.size() < 8; at += 4) {
        int32_t value;
        std::memcpy(&value, bytes.data() + at, 4);
        counts.push_back(value);
    }
    return counts;
}

// ---------------------------------------------------------------- status screen

MsgvaultStatus parse_msgvault_status(const std::string& text) {
    MsgvaultStatus status;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its line feed; start then moves past the end and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // The split is at the first "=", so a reason or a note may contain further ones. Lines
        // without "=" and unknown keys are skipped.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "held") {
            status.held = std::strtol(value.c_str(), nullptr, 10);
        } else if (key == "held_because") {
            status.held_because = value;
        } else if (key == "recovered") {
            // This key may appear more than once and each line is kept in order, whereas for the
            // two keys above the last line wins.
            status.recoveries.push_back(value);
        }
    }
    return status;
}

std::string format_status(const GatewayView& v) {
    std::string out;
    char line[640];
    std::snprintf(line, sizeof line, "root %s  model %s  port offset %d  IPC key offset %d\n",
                  v.root.empty() ? "/" : v.root.c_str(), v.model.c_str(), v.port_offset, v.ipc_key_offset);
    out += line;
    // The totals are sums over the modems, since each has its own jobs file; format_status_json
    // adds them up in the same way.
    long jobs = 0, waiting = 0;
    for (const ModemView& m : v.modems) {
        jobs += m.status.waiting.jobs;
        waiting += m.status.waiting.recipients;
    }
    std::snprintf(line, sizeof line,
                  "msgvault %s  push mode %s  jobs queued %ld (each modem's own jobs file), recipients waiting %ld\n",
                  v.msgvault ? "running" : "not running", v.push_mode.c_str(), jobs, waiting);
    out += line;
    const MsgvaultStatus& vault = v.msgvault_status;
    if (vault.held > 0) {
        out += "msgvault HOLDS " + std::to_string(vault.held) + " message(s): the inbox takes no writes (" +
               vault.held_because + "); they are stored once it does\n";
    }
    for (const std::string& note : vault.recoveries) out += "msgvault DATABASE RECOVERED: " + note + "\n";
    out += "modem device        index log name         fifo    stats file         pid    daemon    byte sim status               "
           "signal              sent send/min recv/min jobs waiting inbox undelivered\n";
    // Remarks are collected apart and added after the loop, so that they do not break up the rows
    // of the table.
    std::string notes;
    for (const ModemView& m : v.modems) {
        const modem_status::ModemStatus& s = m.status;
        int index = s.number - 1;
        // A negative value means that the figure is not known and shows as a dash, which keeps it
        // apart from a real 0.
        auto number = [](long value) { return value < 0 ? std::string("-") : std::to_string(value); };
        std::string pid = s.pid == 0 ? "-" : std::to_string(s.pid);
        // suspended matters for a running daemon alone; what is neither running nor gone shows as
        // none.
        const char* daemon = s.daemon == "running" ? (s.suspended ? "SUSPENDED" : "running")
                             : s.daemon == "gone"  ? "GONE"
                                                   : "none";
        // The strings made in the argument list live until the snprintf statement ends, so their
        // c_str pointers are valid for the call. substr(9) drops the first nine characters of the
        // stats path to fit the column, and the row is cut at 639 characters.
        std::snprintf(line, sizeof line,
                      "%-5d %-13s %-5d %-16s %-7s %-18s %-6s %-9s %-4c %-24s %-19s %-4s %-8s %-8s %-4s %-7s %-5s %s\n",
                      s.number, device_of(s.number).c_str(), index, contract::syslog_ident(index),
                      ("free:" + std::to_string(index)).c_str(), contract::stats_file_path(index).substr(9).c_str(),
                      pid.c_str(), daemon, s.status_byte, s.sim_status.c_str(),
                      modem_status::signal_text(s.signal).c_str(), number(s.sent).c_str(),
                      number(s.send_per_minute).c_str(), number(s.receive_per_minute).c_str(),
                      s.have_jobs_file ? std::to_string(s.waiting.jobs).c_str() : "-",
                      std::to_string(s.waiting.recipients).c_str(), number(m.inbox).c_str(),
                      number(m.undelivered).c_str());
        out += line;
        std::string modem = "modem " + std::to_string(s.number) + ": ";
        if (s.daemon == "gone")
            notes += modem + "its gsmlinkd (pid " + pid +
                     " in the pid file) is not running; the status byte and counters are what it left\n";
        if (s.suspended)
            notes += modem + "suspended (gwctl resume " + std::to_string(s.number) + " lets the open job go on)\n";
        if (s.spool_full)
            notes += modem + "RECEIVED SPOOL FULL (" + std::to_string(s.spooled) +
                     " records wait for smsserver): new messages stay on the modem or the network\n";
        else if (s.spooled > 0)
            notes += modem + std::to_string(s.spooled) + " received records wait in its spool for smsserver\n";
        if (s.unread_on_command_port)
            notes += modem + "its command port holds datagrams not read yet (job names among them are not counted)\n";
    }
    out += notes;
    out += "modem family   registration         sim (what the modem said)  last failure\n";
    // Registration, SIM and failure texts come in a second table because they are too wide for the
    // first.
    for (const ModemView& m : v.modems) {
        const modem_status::ModemStatus& s = m.status;
        std::snprintf(line, sizeof line, "%-5d %-8s %-20s %-26s %s\n", s.number, s.family.c_str(), s.registration.c_str(),
                      s.sim.c_str(), s.last_failure.empty() ? "-" : s.last_failure.c_str());
        out += line;
    }
    out += "(modem: as the web pages and the inbox count; index: the daemon's, in LD FIFO lines such as free:0,\n"
           " statistics and init-strings files; daemon GONE: the pid file names a gsmlinkd that no longer runs,\n"
           " none: no gsmlinkd has started on that line; signal: AT+CSQ's level, dBm and none, weak, fair or good;\n"
           " jobs: lines of the modem's jobs file, queued or being sent; waiting: their recipients not sent yet)\n";
    return out;
}

std::string format_status_json(const GatewayView& v) {
    long jobs = 0, waiting = 0;
    for (const ModemView& m : v.modems) {
        jobs += m.status.waiting.jobs;
        waiting += m.status.waiting.recipients;
    }
    // The same Latin-1 to UTF-8 step as in inbox_record_json, so the output is the same whatever
    // the terminal can show.
    auto text = [](const std::string& latin1) { return mqtt_batch::json_string(mqtt_batch::text_as_utf8(latin1, 0)); };
    // An unknown figure becomes null instead of the dash of the text screen, so a reader of the
    // JSON gets either a number or null.
    auto number = [](long value) { return value < 0 ? std::string("null") : std::to_string(value); };
    std::string out = "{\"root\":" + text(v.root.empty() ? "/" : v.root) + ",\"model\":" + text(v.model);
    out += ",\"port_offset\":" + std::to_string(v.port_offset) + ",\"ipc_key_offset\":" + std::to_string(v.ipc_key_offset);
    out += std::string(",\"msgvault\":") + (v.msgvault ? "true" : "false") + ",\"push_mode\":" + text(v.push_mode);
    out += ",\"msgvault_held\":" + std::to_string(v.msgvault_status.held);
    out += ",\"jobs_queued\":" + std::to_string(jobs) + ",\"recipients_waiting\":" + std::to_string(waiting);
    out += ",\"modems\":[";
    for (size_t i = 0; i < v.modems.size(); ++i) {
        const ModemView& m = v.modems[i];
        // The inbox and last-hour figures are not part of ModemStatus, so they are handed to
        // status_json as ready-made members. Each modem after the first is preceded by a comma.
        out += (i ? "," : "") + modem_status::status_json(m.status, "\"inbox\":" + number(m.inbox) +
                                                                          ",\"undelivered\":" + number(m.undelivered) +
                                                                          ",\"sent_last_hour\":" + number(m.sent_last_hour) +
                                                                          ",\"failed_last_hour\":" + number(m.failed_last_hour));
    }
    return out + "]}\n";
}

}  // namespace gwctl
