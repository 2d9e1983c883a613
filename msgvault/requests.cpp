/*
 * Decodes the bytes that arrive on the sockets, and the settings file, into small structs for the
 * handlers. A datagram is first cut to text by datagram_text and then given to the parser for its
 * socket; the numbers in inbox queries pass through parse_decimal. Malformed input is reported as
 * a false result, a status or a Bad or Incomplete kind, and the caller decides whether to answer,
 * log or drop it. The functions keep no state between calls.
 */
#include "requests.h"

#include "inbox_message_header.h"
#include "received_record.h"
#include "text_helpers.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace msgvault {

namespace {

using common::starts_with;

// Only the space separates words; a tab or line break stays inside its word. Leading, trailing and
// repeated spaces produce no empty words.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        size_t end = pos;
        while (end < text.size() && text[end] != ' ') ++end;
        if (end > pos) words.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

// A whole word of decimal digits, within [low, high].
bool parse_number_word(const std::string& word, long low, long high, int& value) {
    // The cast below keeps the number intact only while high is at most INT_MAX, as it is for the
    // callers here. value is untouched on failure.
    long long result = 0;
    if (!parse_decimal(word, low, high, result)) return false;
    value = static_cast<int>(result);
    return true;
}

// the web pages may end a request with a line break; it is not part of a number
std::string trim_line_end(std::string text) {
    // split_words would leave a line break attached to the last word, and "3\n" would then be
    // refused as a number.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::vector<std::string> split_fields(const std::string& text) {
    return common::split_fields(text, kFieldSeparator);
}

std::string datagram_text(const char* data, size_t length) {
    // The data needs no closing NUL, since strnlen stops at length. A datagram that starts with a
    // NUL gives an empty text.
    return std::string(data, strnlen(data, length));
}

bool parse_header(const char* data, size_t length, Header& header) {
    return inbox_message_header::decode(data, length, &header.type, &header.value);
}

std::string format_header(int32_t type, int32_t value) { return inbox_message_header::encode(type, value); }

bool parse_decimal(const std::string& word, long long low, long long high, long long& value) {
    // Without this test an empty word would pass the loop and count as 0.
    if (word.empty()) return false;
    long long result = 0;
    for (char c : word) {
        // isdigit is undefined for negative values, which bytes of 128 and above have where char
        // is signed.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        // The test below runs before the multiplication because signed overflow is undefined. With
        // 922337203685477580 gathered, a 7 still fits and gives LLONG_MAX, while an 8 is refused.
        const int digit = c - '0';
        // a number past 64 bits is refused, never wrapped into a small one
        if (result > (LLONG_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    // Leading zeros are allowed, so "007" is 7. value is written only after this test, and callers
    // rely on it being unchanged on failure.
    if (result < low || result > high) return false;
    value = result;
    return true;
}

int leading_decimal(const std::string& text) { return common::leading_decimal(text); }

RecordStatus parse_record(const std::string& text, Record& record) {
    // Decoding goes into a local record, so the caller's record is changed only when the status is
    // Ok.
    received_record::Record decoded;
    switch (received_record::decode(text.data(), text.size(), decoded)) {
    case received_record::Decoded::TooFewFields: return RecordStatus::TooFewFields;
    case received_record::Decoded::BadModemIndex: return RecordStatus::BadModemIndex;
    case received_record::Decoded::Ok: break;
    }
    record.modem_index = decoded.modem_index;
    record.number = decoded.sender;
    record.date = decoded.date;
    record.time = decoded.time;
    record.text = decoded.text;
    record.encoding = decoded.coding;
    return RecordStatus::Ok;
}

InboxQuery parse_inbox_query(const std::string& text) {
    InboxQuery query;
    if (starts_with(text, "display ")) {
        // The kind starts as the bad one and is raised only when every number passes. query.modem
        // may already be set on a BadDisplay whose row was refused, so the kind must be checked
        // first.
        query.kind = InboxQueryKind::BadDisplay;
        std::vector<std::string> words = split_words(trim_line_end(text.substr(8)));
        // Words after the second are ignored here, whereas clear demands exactly one: "display 2
        // 11 x" is accepted and "clear 2 x" is BadClear.
        if (words.size() >= 2 && parse_number_word(words[0], 1, 8, query.modem) &&
            parse_number_word(words[1], 1, INT_MAX, query.first_row)) {
            query.kind = InboxQueryKind::Display;
        }
    } else if (starts_with(text, "clear ")) {
        query.kind = InboxQueryKind::BadClear;
        std::vector<std::string> words = split_words(trim_line_end(text.substr(6)));
        if (words.size() == 1 && parse_number_word(words[0], 1, 8, query.modem)) {
            query.kind = InboxQueryKind::Clear;
        }
    }
    return query;
}

RecvApiRequest parse_recvapi_request(const std::string& text) {
    RecvApiRequest request;
    std::string rest = text;
    // The prefix is optional: without one the format stays -1 and the command is still looked for.
    if (starts_with(rest, contract::kRecvApiPlainFormat)) {
        request.format = 0;
        rest.erase(0, std::strlen(contract::kRecvApiPlainFormat));
    } else if (starts_with(rest, contract::kRecvApiXmlFormat)) {
        request.format = 1;
        rest.erase(0, std::strlen(contract::kRecvApiXmlFormat));
    }
    static const struct {
        const char* word;
        RecvApiCommand command;
        size_t field_count;
    } commands[] = {
        {contract::kRecvApiQueryCount, RecvApiCommand::QueryCount, kQueryCountFields},
        {contract::kRecvApiRecvMsg, RecvApiCommand::RecvMsg, kRecvMsgFields},
    };
    for (const auto& c : commands) {
        if (!starts_with(rest, c.word)) continue;
        std::vector<std::string> fields = split_fields(rest.substr(std::strlen(c.word)));
        // The words in the table end with a field separator, which is left out of the name; the
        // handler compares that name with a bare "querycount".
        request.name = std::string(c.word, std::strlen(c.word) - std::strlen(kFieldSeparator));
        if (fields.size() < c.field_count) {
            request.command = RecvApiCommand::Incomplete;
            request.fields = fields;
            return request;
        }
        // Surplus fields are dropped, so a complete command carries exactly the number of fields
        // its handler expects.
        fields.resize(c.field_count);
        request.command = c.command;
        request.fields = fields;
        return request;
    }
    // An unknown command comes back as None but keeps the format its prefix gave, which the
    // handler still stores.
    return request;
}

Notice classify_notice(const std::string& text) {
    if (starts_with(text, "req_sms_data")) return Notice::RequestData;
    if (starts_with(text, "np_delivery_success")) return Notice::DeliverySuccess;
    if (starts_with(text, "np_delivery_failed")) return Notice::DeliveryFailed;
    return Notice::None;
}

bool match_setting_piece(const std::string& piece, const std::string& key, std::string& value) {
    // A piece no longer than the key has no room for "=", and this test also keeps the index
    // piece[key.size()] in range. "status=" matches with an empty value.
    if (key.empty() || piece.size() <= key.size()) return false;
    if (piece.compare(0, key.size(), key) != 0 || piece[key.size()] != '=') return false;
    value = piece.substr(key.size() + 1);
    size_t newline = value.find('\n');
    if (newline != std::string::npos) value.erase(newline, 1);
    return true;
}

bool find_setting_in_text(const char* text, size_t length, const std::string& key, std::string& value,
                          int piece_size) {
    // A size below 1 would take no bytes, and the outer loop would never advance.
    if (piece_size < 1) return false;
    size_t at = 0;
    while (at < length) {
        // pieces as fgets with a buffer of piece_size + 1 cuts them: up to and
        // including a newline, at most piece_size bytes, read as text up to a NUL
        size_t end = at;
        // A line longer than piece_size continues in the next piece, which is tested as if it
        // began a line. With a size of 4, "abcdk=1\n" is cut into "abcd" and "k=1\n", so the key
        // "k" is found with the value "1".
        while (end < length && end - at < static_cast<size_t>(piece_size)) {
            if (text[end++] == '\n') break;
        }
        std::string piece(text + at, end - at);
        at = end;
        // Passing c_str() ends the piece at its first NUL; the bytes behind it are skipped,
        // because at has already moved past the whole piece. The first match wins over later ones.
        if (match_setting_piece(piece.c_str(), key, value)) return true;
    }
    return false;
}

}  // namespace msgvault
