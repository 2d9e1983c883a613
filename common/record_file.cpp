/*
 * Packs joined fields behind a four-byte length, and walks a file of such records, returning the
 * joined text of each unsplit.
 */
#include "record_file.h"

#include "contract.h"

#include <cstdint>
#include <cstring>

namespace record_file {

std::string encode_file_record(const std::vector<std::string>& fields) {
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) joined += contract::kFieldSeparator;
        joined += fields[i];
    }
    // No fields, or one empty field, give length 0, which decode_file_records takes as the end.
    int32_t length = static_cast<int32_t>(joined.size());
    char bytes[4];
    std::memcpy(bytes, &length, 4);
    return std::string(bytes, 4) + joined;
}

std::vector<std::string> decode_file_records(const std::string& bytes) {
    std::vector<std::string> records;
    size_t pos = 0;
    while (bytes.size() - pos >= 4) {
        int32_t length;
        std::memcpy(&length, bytes.data() + pos, 4);
        pos += 4;
        // a length of 0 ends the file; a negative one can only be damage
        if (length <= 0) break;
        size_t take = static_cast<size_t>(length);
        // With 6 bytes left, a length of 20 takes 6. This keeps pos within the file, so the
        // unsigned subtraction in the loop test cannot wrap.
        if (take > bytes.size() - pos) take = bytes.size() - pos;
        records.push_back(bytes.substr(pos, take));
        pos += take;
    }
    return records;
}

}  // namespace record_file
