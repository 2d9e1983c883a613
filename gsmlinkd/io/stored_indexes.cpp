// The stored messages being read, on disk: an index is noted before its
// AT+CMGR (the modem marks the message read then, so no "REC UNREAD"
// listing names it again), marked handed on once its record is with
// smsserver or in the spool, and forgotten once the delete was answered OK.
// A restart reads again what was noted, so a kill between the read and the
// delete loses nothing; a message read again whose record was handed on
// already is deleted without a second hand-on.
#include "gsmlinkd.h"

#include "log_names.h"
#include "platform.h"
#include "record_spool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <syslog.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kStoredIndexesUnit

namespace gsmlinkd {

namespace {

// far more than any modem store holds
constexpr size_t kMostNotedIndexes = 1000;

std::vector<StoredIndexEntry>::iterator find_entry(Daemon& d, const char* store, int index) {
    std::vector<StoredIndexEntry>& all = d.reception.noted;
    return std::find_if(all.begin(), all.end(),
                        [&](const StoredIndexEntry& e) { return e.index == index && e.store == store; });
}

void save(Daemon& d) {
    const std::string path = contract::stored_indexes_path(d.modem_index);
    platform::make_dirs(contract::kGsmlinkdSpoolFolder);
    if (platform::replace_file_synced(path, format_stored_indexes(d.reception.noted)) != 0) {
        platform::log_write(LOG_ERR, "%s: %s: a restart may not read these stored messages again", path.c_str(),
                            std::strerror(errno));
        GSMLINKD_DIAG(d, "cannot write %s: %s", path.c_str(), std::strerror(errno));
    }
}

}  // namespace

void load_stored_indexes(Daemon& d) {
    std::string text;
    d.reception.noted.clear();
    if (!platform::read_file(contract::stored_indexes_path(d.modem_index), text)) return;
    d.reception.noted = parse_stored_indexes(text);
    if (!d.reception.noted.empty())
        GSMLINKD_DIAG(d, "%zu stored messages of the last run are read again at the first sweep",
                      d.reception.noted.size());
}

namespace {

// Whether the index was added to the notes (in memory).
bool add_note(Daemon& d, const char* store, int index) {
    if (find_entry(d, store, index) != d.reception.noted.end()) return false;
    if (d.reception.noted.size() >= kMostNotedIndexes) {
        GSMLINKD_DIAG(d, "%zu stored messages noted already: message %d is read without a note", kMostNotedIndexes,
                      index);
        return false;
    }
    StoredIndexEntry entry;
    entry.store = store;
    entry.index = index;
    d.reception.noted.push_back(entry);
    return true;
}

}  // namespace

void note_stored_read(Daemon& d, const char* store, int index) {
    if (add_note(d, store, index)) save(d);
}

void note_stored_reads(Daemon& d, const char* store, const std::vector<int>& indexes) {
    bool added = false;
    for (int index : indexes) added = add_note(d, store, index) || added;
    if (added) save(d);
}

void note_stored_handed_on(Daemon& d, const char* store, int index, const std::string& record) {
    auto found = find_entry(d, store, index);
    if (found == d.reception.noted.end()) return;
    found->handed_on = true;
    found->record_checksum = record_spool::crc32(record);
    save(d);
}

bool stored_handed_on_before(Daemon& d, const char* store, int index, const std::string& record) {
    auto found = find_entry(d, store, index);
    return found != d.reception.noted.end() && found->handed_on &&
           found->record_checksum == record_spool::crc32(record);
}

bool stored_noted(Daemon& d, const char* store, int index) {
    return find_entry(d, store, index) != d.reception.noted.end();
}

void forget_stored(Daemon& d, const char* store, int index) {
    auto found = find_entry(d, store, index);
    if (found == d.reception.noted.end()) return;
    d.reception.noted.erase(found);
    save(d);
}

std::vector<int> noted_indexes(const Daemon& d, const char* store) {
    std::vector<int> out;
    for (const StoredIndexEntry& e : d.reception.noted)
        if (e.store == store) out.push_back(e.index);
    return out;
}

}  // namespace gsmlinkd
