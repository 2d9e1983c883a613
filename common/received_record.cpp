/*
 * Writes and reads two datagrams that share their first four letters, the message record and the
 * API result. fields_start tells them apart, since the "a" of "SMSGapi" is neither an index byte
 * nor a separator. The readers fill the caller's values only after their checks have passed, so a
 * refused datagram leaves them as they were.
 */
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

Decoded decode(const char* data, size_t length, Record& record) {
    if (length > kReadSize) length = kReadSize;
    const std::string_view text(data, strnlen(data, length));
    const std::vector<std::string> fields = common::split_fields(text, contract::kFieldSeparator);
    // The separator after the coding opens no seventh field, so a whole record splits into exactly
    // six.
    if (fields.size() < 6) return Decoded::TooFewFields;
    // "SMSG" alone for the first modem, "SMSG\x07" for the eighth
    const std::string& tag = fields[0];
    // The byte's value counts, not a digit: "SMSG1" gives 49 and is refused.
    const int index = tag.size() > 4 ? static_cast<unsigned char>(tag[4]) : 0;
    if (index > 7) return Decoded::BadModemIndex;
    record.modem_index = index;
    record.sender = fields[1];
    record.date = fields[2];
    record.time = fields[3];
    record.text = fields[4];
    record.coding = common::leading_decimal(fields[5]);
    return Decoded::Ok;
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
