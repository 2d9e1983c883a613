#include "forwarder.h"

#include "text_helpers.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace smsserver {

namespace {
const char kTag[] = "SMSG";
const char kSeparator[] = "^|^";
const char kApiPrefix[] = "SMSGapi ";

bool starts_with(const char* data, size_t length, const char* prefix) {
    return common::starts_with(std::string_view(data, length), prefix);
}

// "SMSGapi %u %d": digits, one space, an optionally signed number, nothing else
bool parse_api_result(const char* data, size_t length, Datagram& out) {
    std::string text(data, length);
    unsigned id = 0;
    int status = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "SMSGapi %u %d%n", &id, &status, &consumed) != 2) return false;
    if (static_cast<size_t>(consumed) != text.size()) return false;
    if (!std::isdigit(static_cast<unsigned char>(text[std::strlen(kApiPrefix)]))) return false;
    out.kind = Kind::ApiResult;
    out.api_message_id = id;
    out.api_status = status;
    return true;
}
}  // namespace

Datagram classify(const char* data, size_t length) {
    Datagram result;
    if (length == 0) {
        result.kind = Kind::Empty;
        return result;
    }
    if (length > kMaxRecord) {
        result.kind = Kind::Oversized;
        return result;
    }
    if (starts_with(data, length, kApiPrefix)) {
        if (!parse_api_result(data, length, result)) result.kind = Kind::Unknown;
        return result;
    }
    if (!starts_with(data, length, kTag)) return result;
    // "SMSG^|^..." for modem index 0, "SMSG\x02^|^..." for the third modem
    size_t at = std::strlen(kTag);
    int index = 0;
    // a datagram of exactly "SMSG" has no index byte to look at
    if (length > at) {
        unsigned char byte = static_cast<unsigned char>(data[at]);
        if (byte >= 1 && byte <= 7) {
            index = byte;
            ++at;
        }
    }
    if (!starts_with(data + at, length - at, kSeparator)) return result;
    result.kind = Kind::Record;
    result.modem_index = index;
    return result;
}

std::string frame_header(uint32_t record_length) {
    int32_t words[2] = {1, static_cast<int32_t>(record_length)};
    return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

std::string printable(const char* data, size_t length) {
    return common::escape_bytes(std::string_view(data, length), "", common::HexDigits::kLower);
}

}  // namespace smsserver
