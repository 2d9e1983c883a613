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

template <typename Entries>
auto find_entry(Entries& all, const char* store, int index) {
    return std::find_if(all.begin(), all.end(),
                        [&](const StoredIndexEntry& e) { return e.index == index && e.store == store; });
}

void save(const ModemIdentity& modem, const ReceptionState& reception) {
    const std::string path = contract::stored_indexes_path(modem.modem_index);
    platform::make_dirs(contract::kGsmlinkdSpoolFolder);
    if (platform::replace_file_synced(path, format_stored_indexes(reception.noted)) != 0) {
        platform::log_write(LOG_ERR, "%s: %s: a restart may not read these stored messages again", path.c_str(),
                            std::strerror(errno));
        GSMLINKD_DIAG(modem, "cannot write %s: %s", path.c_str(), std::strerror(errno));
    }
}

}  // namespace

void load_stored_indexes(const ModemIdentity& modem, ReceptionState& reception) {
    std::string text;
    reception.noted.clear();
    if (!platform::read_file(contract::stored_indexes_path(modem.modem_index), text)) return;
    reception.noted = parse_stored_indexes(text);
    if (!reception.noted.empty())
        GSMLINKD_DIAG(modem, "%zu stored messages of the last run are read again at the first sweep",
                      reception.noted.size());
}

namespace {

// Whether the index was added to the notes (in memory).
bool add_note(const ModemIdentity& modem, ReceptionState& reception, const char* store, int index) {
    if (find_entry(reception.noted, store, index) != reception.noted.end()) return false;
    if (reception.noted.size() >= kMostNotedIndexes) {
        GSMLINKD_DIAG(modem, "%zu stored messages noted already: message %d is read without a note", kMostNotedIndexes,
                      index);
        return false;
    }
    StoredIndexEntry entry;
    entry.store = store;
    entry.index = index;
    reception.noted.push_back(entry);
    return true;
}

}  // namespace

void note_stored_read(const ModemIdentity& modem, ReceptionState& reception, const char* store, int index) {
    if (add_note(modem, reception, store, index)) save(modem, reception);
}

void note_stored_reads(const ModemIdentity& modem, ReceptionState& reception, const char* store,
                       const std::vector<int>& indexes) {
    bool added = false;
    for (int index : indexes) added = add_note(modem, reception, store, index) || added;
    if (added) save(modem, reception);
}

void note_stored_handed_on(const ModemIdentity& modem, ReceptionState& reception, const char* store, int index,
                           const std::string& record) {
    auto found = find_entry(reception.noted, store, index);
    if (found == reception.noted.end()) return;
    found->handed_on = true;
    found->record_checksum = record_spool::crc32(record);
    save(modem, reception);
}

bool stored_handed_on_before(const ReceptionState& reception, const char* store, int index, const std::string& record) {
    auto found = find_entry(reception.noted, store, index);
    return found != reception.noted.end() && found->handed_on &&
           found->record_checksum == record_spool::crc32(record);
}

bool stored_noted(const ReceptionState& reception, const char* store, int index) {
    return find_entry(reception.noted, store, index) != reception.noted.end();
}

void forget_stored(const ModemIdentity& modem, ReceptionState& reception, const char* store, int index) {
    auto found = find_entry(reception.noted, store, index);
    if (found == reception.noted.end()) return;
    reception.noted.erase(found);
    save(modem, reception);
}

std::vector<int> noted_indexes(const ReceptionState& reception, const char* store) {
    std::vector<int> out;
    for (const StoredIndexEntry& e : reception.noted)
        if (e.store == store) out.push_back(e.index);
    return out;
}

}  // namespace gsmlinkd
