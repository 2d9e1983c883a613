// The list of stored messages gsmlinkd is reading, pure: which index of which
// store was read and not yet deleted, and whether its record was handed on
// already (with a checksum of the record, so that a message read again is
// known as the same one). Kept in a file, one line each:
//   "SM 12 -"            read (or about to be), not handed on yet
//   "ME 3 1234567890"    handed on (record checksum), the delete not answered OK yet
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gsmlinkd {

struct StoredIndexEntry {
    std::string store;      // "SM", "ME", "MT"
    int index = 0;
    bool handed_on = false;
    uint32_t record_checksum = 0;  // of the record handed on

    bool operator==(const StoredIndexEntry& other) const {
        return store == other.store && index == other.index && handed_on == other.handed_on &&
               record_checksum == other.record_checksum;
    }
};

// Lines that are not entries (damaged, cut) are skipped.
std::vector<StoredIndexEntry> parse_stored_indexes(const std::string& text);
std::string format_stored_indexes(const std::vector<StoredIndexEntry>& entries);

}  // namespace gsmlinkd
