#include "received_record.h"

#include "contract.h"
#include "text_helpers.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace received_record {

std::string encode(const Record& record) {
    const std::string separator = contract::kFieldSeparator;
    std::string bytes = kTag;
    // A zero byte here would end the record for decode, which stops at the first NUL.
    if (record.modem_index != 0) bytes += static_cast<char>(record.modem_index);
    bytes += separator;
    for (const std::string* field : {&record.sender, &record.date, &record.time, &record.text}) {
        bytes += *field;
        bytes += separator;
    }
    return bytes + std::to_string(record.coding) + separator;
}

namespace {

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

Decoded decode(const char* data, size_t length, Record& record) {
    if (length > kReadSize) length = kReadSize;
    std::string_view rest(data, strnlen(data, length));
    const std::string_view separator = contract::kFieldSeparator;
    // sender, date and time from the left: none of them holds a separator
    // (the modem daemon replaces it before it builds the record)
    std::string_view left[4];
    for (std::string_view& field : left) {
        size_t found = rest.find(separator);
        if (found == std::string_view::npos) return Decoded::TooFewFields;
        field = rest.substr(0, found);
        rest.remove_prefix(found + separator.size());
    }
    // the coding from the right, so that a text may hold anything: the
    // record ends "^|^<coding>^|^" (the last separator may be cut by the
    // read, as it is the 513th byte of a 513-byte record)
    for (size_t cut = separator.size(); cut > 0; --cut) {
        if (rest.size() >= cut && rest.substr(rest.size() - cut) == separator.substr(0, cut)) {
            rest.remove_suffix(cut);
            break;
        }
    }
    size_t last = rest.rfind(separator);
    if (last == std::string_view::npos) return Decoded::TooFewFields;
    std::string_view coding = rest.substr(last + separator.size());
    // a record cut inside its text ends in the text, not in a coding
    if (!all_digits(coding) && rest.substr(0, last).find(separator) != std::string_view::npos) {
        return Decoded::TooFewFields;
    }
    // "SMSG" alone for the first modem, "SMSG\x07" for the eighth
    const std::string_view tag = left[0];
    const int index = tag.size() > 4 ? static_cast<unsigned char>(tag[4]) : 0;
    if (index > 7) return Decoded::BadModemIndex;
    record.modem_index = index;
    record.sender = std::string(left[1]);
    record.date = std::string(left[2]);
    record.time = std::string(left[3]);
    record.text = std::string(rest.substr(0, last));
    record.coding = common::leading_decimal(coding);
    return Decoded::Ok;
}

bool header_field_is_safe(std::string_view field) {
    const std::string_view separator = contract::kFieldSeparator;
    if (field.find(separator) != std::string_view::npos) return false;
    // "X^|" then the separator reads as "X" and a field "|^..."
    return !(field.size() >= 2 && field.substr(field.size() - 2) == separator.substr(0, 2));
}

size_t fields_start(const char* data, size_t length, int* modem_index) {
    const std::string_view bytes(data, length);
    if (!common::starts_with(bytes, kTag)) return 0;
    size_t at = std::strlen(kTag);
    int index = 0;
    // a datagram of exactly "SMSG" has no index byte to look at
    if (length > at) {
        const unsigned char byte = static_cast<unsigned char>(data[at]);
        if (byte >= 1 && byte <= 7) {
            index = byte;
            ++at;
        }
    }
    if (!common::starts_with(bytes.substr(at), contract::kFieldSeparator)) return 0;
    *modem_index = index;
    // This is 4 + 1 + 3 = 8 with an index byte and 7 without, so a match is never 0.
    return at + std::strlen(contract::kFieldSeparator);
}

namespace {
const char kApiResultPrefix[] = "SMSGapi ";
}

std::string encode_api_result(uint32_t message_id, int status) {
    char text[48];
    std::snprintf(text, sizeof text, "SMSGapi %u %d", message_id, status);
    return text;
}

bool decode_api_result(const char* data, size_t length, unsigned* message_id, int* status) {
    if (!common::starts_with(std::string_view(data, length), kApiResultPrefix)) return false;
    std::string text(data, length);
    unsigned id = 0;
    int value = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "SMSGapi %u %d%n", &id, &value, &consumed) != 2) return false;
    // sscanf leaves %n out of its count of 2. Comparing it with the size refuses trailing bytes,
    // as in "SMSGapi 77 0x".
    if (static_cast<size_t>(consumed) != text.size()) return false;
    // %u also takes blanks and a sign, so "SMSGapi -1 0" gets this far and is refused here.
    if (!std::isdigit(static_cast<unsigned char>(text[std::strlen(kApiResultPrefix)]))) return false;
    *message_id = id;
    *status = value;
    return true;
}

}  // namespace received_record
