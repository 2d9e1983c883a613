#include "forwarder.h"

#include "inbox_message_header.h"
#include "received_record.h"
#include "text_helpers.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace smsserver {

namespace {
const char kApiPrefix[] = "SMSGapi ";

bool starts_with(const char* data, size_t length, const char* prefix) {
    return common::starts_with(std::string_view(data, length), prefix);
}

// "SMSGapi %u %d": digits, one space, an optionally signed number, nothing else
bool parse_api_result(const char* data, size_t length, Datagram& out) {
    if (!received_record::decode_api_result(data, length, &out.api_message_id, &out.api_status)) return false;
    out.kind = Kind::ApiResult;
    return true;
}
}  // namespace

Datagram classify(const char* data, size_t length) {
    Datagram result;
    if (length == 0) {
        result.kind = Kind::Empty;
        return result;
    }
    // Tested before any byte is read, because the length may be larger than what the caller's
    // buffer holds.
    if (length > kMaxRecord) {
        result.kind = Kind::Oversized;
        return result;
    }
    if (starts_with(data, length, kApiPrefix)) {
        // A datagram with this prefix but a malformed rest ends as Unknown and is not tried as a
        // record.
        if (!parse_api_result(data, length, result)) result.kind = Kind::Unknown;
        return result;
    }
    // "SMSG^|^..." for modem index 0, "SMSG\x02^|^..." for the third modem
    int index = 0;
    // A start of 0 means no record prefix was found, and the result keeps its default kind,
    // Unknown.
    if (received_record::fields_start(data, length, &index) == 0) return result;
    result.kind = Kind::Record;
    result.modem_index = index;
    return result;
}

std::string frame_header(uint32_t record_length) {
    return inbox_message_header::encode(inbox_message_header::kRecordType, static_cast<int32_t>(record_length));
}

namespace {
const char kNumberedEntry[] = "\x01NR1";
constexpr size_t kNumberedEntryMagic = sizeof kNumberedEntry - 1;
constexpr size_t kNumberedEntryHead = kNumberedEntryMagic + 8;

void put_u32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

uint32_t get_u32(const std::string& in, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
    return value;
}
}  // namespace

std::string spool_entry(inbox_message_header::RecordNumber number, const std::string& record) {
    std::string entry(kNumberedEntry, kNumberedEntryMagic);
    put_u32(entry, number.series);
    put_u32(entry, number.number);
    return entry + record;
}

bool read_spool_entry(const std::string& entry, inbox_message_header::RecordNumber* number, std::string* record) {
    if (entry.size() < kNumberedEntryHead || entry.compare(0, kNumberedEntryMagic, kNumberedEntry) != 0 ||
        get_u32(entry, kNumberedEntryMagic) == 0) {
        *record = entry;
        return false;
    }
    number->series = get_u32(entry, kNumberedEntryMagic);
    number->number = get_u32(entry, kNumberedEntryMagic + 4);
    *record = entry.substr(kNumberedEntryHead);
    return true;
}

std::string printable(const char* data, size_t length) {
    return common::escape_bytes(std::string_view(data, length), "", common::HexDigits::kLower);
}

}  // namespace smsserver
