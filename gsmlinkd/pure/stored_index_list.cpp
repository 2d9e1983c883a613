#include "stored_index_list.h"

#include <cstdlib>
#include <sstream>

namespace gsmlinkd {

namespace {

bool is_store_name(const std::string& word) {
    if (word.empty() || word.size() > 2) return false;
    for (char c : word)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

bool parse_number(const std::string& word, uint64_t most, uint64_t* value) {
    if (word.empty() || word.size() > 10) return false;
    uint64_t n = 0;  // ten digits fit, also where a long has 32 bits
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > most) return false;
    *value = n;
    return true;
}

}  // namespace

std::vector<StoredIndexEntry> parse_stored_indexes(const std::string& text) {
    std::vector<StoredIndexEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string store, index, handed, rest;
        if (!(words >> store >> index >> handed) || (words >> rest)) continue;
        StoredIndexEntry entry;
        uint64_t number = 0, checksum = 0;
        if (!is_store_name(store) || !parse_number(index, 65535, &number)) continue;
        entry.store = store;
        entry.index = static_cast<int>(number);
        if (handed != "-") {
            if (!parse_number(handed, 0xffffffffULL, &checksum)) continue;
            entry.handed_on = true;
            entry.record_checksum = static_cast<uint32_t>(checksum);
        }
        entries.push_back(entry);
    }
    return entries;
}

std::string format_stored_indexes(const std::vector<StoredIndexEntry>& entries) {
    std::string text;
    for (const StoredIndexEntry& e : entries) {
        text += e.store + " " + std::to_string(e.index) + " " +
                (e.handed_on ? std::to_string(e.record_checksum) : std::string("-")) + "\n";
    }
    return text;
}

}  // namespace gsmlinkd
