/*
 * Turns a push record into separator-closed text and back, and wraps that text as a post request.
 * One table of member pointers fixes the field order for writing, reading and checking alike.
 * encode refuses nothing, so check_post_request has to run before the result of post_request is
 * sent.
 */
#include "push_record.h"

#include "contract.h"

#include <cstring>
#include <string_view>

namespace push_record {

namespace {

// The fields in their order on the wire (encoding apart: it is optional).
std::string Record::*const kTextFields[] = {&Record::modem, &Record::sender, &Record::date, &Record::time,
                                            &Record::text};

bool comes_back_whole(const std::string& field) {
    const std::string_view bytes(field);
    if (bytes.find(contract::kFieldSeparator) != std::string_view::npos) return false;
    if (bytes.find(contract::kPostEnd) != std::string_view::npos) return false;
    if (bytes.find('\0') != std::string_view::npos) return false;
    // "x^|" closed by "^|^" reads as "x" followed by "|^"
    const std::string_view separator(contract::kFieldSeparator);
    // A single trailing "^" passes: "x^" closed by the separator gives "x^^|^", where the first
    // match starts at byte 2.
    return !(bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == separator.substr(0, 2));
}

}  // namespace

std::string encode(const Record& record) {
    std::string bytes;
    for (const auto field : kTextFields) {
        bytes += record.*field;
        bytes += contract::kFieldSeparator;
    }
    // An encoding that is set but empty still writes its separator, so the record keeps six
    // fields.
    if (record.encoding) {
        bytes += *record.encoding;
        bytes += contract::kFieldSeparator;
    }
    return bytes;
}

size_t decode(const char* data, size_t length, Record& record) {
    const std::string_view text(data, strnlen(data, length));
    const std::string_view separator(contract::kFieldSeparator);
    size_t taken = 0;
    size_t at = 0;
    while (taken < kFieldCount && at < text.size()) {
        const size_t end = text.find(separator, at);
        if (end == std::string_view::npos) break;  // a field without its separator does not count
        const std::string field(text.substr(at, end - at));
        // taken is 0 to 4 for the table and 5 for the encoding, so kFieldCount must stay one above
        // the table's length.
        if (taken < kFieldCount - 1) record.*kTextFields[taken] = field;
        else record.encoding = field;
        ++taken;
        at = end + separator.size();
    }
    return taken;
}

Refusal check_post_request(const Record& record) {
    for (const auto field : kTextFields) {
        if (!comes_back_whole(record.*field)) return Refusal::SeparatorInField;
    }
    if (record.encoding && !comes_back_whole(*record.encoding)) return Refusal::SeparatorInField;
    // The limit covers the whole request with its start and end marks; one of exactly that size
    // passes.
    if (post_request(record).size() > contract::kPushagentRequestSize) return Refusal::TooLong;
    return Refusal::None;
}

std::string post_request(const Record& record) {
    return kPostRequestStart + encode(record) + contract::kPostEnd;
}

}  // namespace push_record
