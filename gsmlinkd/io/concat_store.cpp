/*
 * Keeps the parts of concatenated messages in a spool on disk and a list of the same entries in
 * memory, in the same order. open() fills the list from the spool; after that add() and
 * mark_handed_on() append to the spool first and to the list only once the record is stored.
 * decide() looks at the list alone, and compact() uses its answer to shorten both, so indexes from
 * a decision no longer hold after a compaction.
 */
#include "concat_store.h"

#include "platform.h"

#include <syslog.h>

namespace gsmlinkd {

std::string concat_store_path(int modem_index) {
    return "/var/spool/gsmlinkd/concat_parts." + std::to_string(modem_index);
}

// The spool has room beyond the bound for the marks and the copies of a
// compaction, so neither is ever refused for want of room.
ConcatStore::ConcatStore(std::string path, size_t max_entries)
    : max_entries_(max_entries < 1 ? 1 : max_entries), spool_(std::move(path), 3 * max_entries_ + 16) {}

bool ConcatStore::open() {
    if (!spool_.open()) return false;
    entries_.clear();
    for (size_t i = 0; i < spool_.count(); ++i) {
        std::string bytes;
        concat_join::Entry entry;
        if (!spool_.read(i, bytes) || !concat_join::decode(bytes, entry)) {
            platform::log_write(LOG_ERR, "%s: entry %zu of %zu is no part, left out", spool_.path().c_str(), i,
                                spool_.count());
            // kept in place so the indexes of the spool and the entries agree
            entry = concat_join::Entry();
            entry.kind = concat_join::Entry::Kind::HandedOn;
        }
        entries_.push_back(entry);
    }
    return true;
}

ConcatStore::Stored ConcatStore::add(const concat_join::Part& part) {
    // Only parts are held to this bound; marks and the copies of a compaction may go past it. With
    // max_entries_ at 100 the spool is given room for 316 records.
    if (entries_.size() >= max_entries_) return Stored::full;
    concat_join::Entry entry;
    entry.part = part;
    switch (spool_.append(concat_join::encode(entry))) {
    case record_spool::RecordSpool::Append::stored: entries_.push_back(entry); return Stored::stored;
    case record_spool::RecordSpool::Append::full: return Stored::full;
    case record_spool::RecordSpool::Append::failed: break;
    }
    return Stored::failed;
}

concat_join::Decision ConcatStore::decide(int64_t now, int64_t timeout) const {
    return concat_join::decide(entries_, now, timeout);
}

bool ConcatStore::mark_handed_on(const concat_join::Key& key) {
    concat_join::Entry entry;
    entry.kind = concat_join::Entry::Kind::HandedOn;
    entry.part.key = key;
    if (spool_.append(concat_join::encode(entry)) != record_spool::RecordSpool::Append::stored) return false;
    entries_.push_back(entry);
    return true;
}

bool ConcatStore::compact(int64_t now, int64_t timeout) {
    concat_join::Decision decision = decide(now, timeout);
    size_t old = entries_.size();
    // Of 10 entries, 6 waiting leave the store as it is (12 > 10), while 5 waiting start a
    // compaction. Having nothing to do counts as success.
    if (old == 0 || decision.waiting.size() * 2 > old) return true;
    std::vector<concat_join::Entry> kept;
    for (size_t i : decision.waiting) {
        if (spool_.append(concat_join::encode(entries_[i])) != record_spool::RecordSpool::Append::stored) {
            // the copies made so far are duplicates of what stays
            for (const concat_join::Entry& copy : kept) entries_.push_back(copy);
            return false;
        }
        kept.push_back(entries_[i]);
    }
    // The copies lie behind the first `old` records, so taking that many off the front leaves just
    // the copies, in the order of kept.
    if (!spool_.remove_oldest(old)) {
        for (const concat_join::Entry& copy : kept) entries_.push_back(copy);
        return false;
    }
    entries_ = std::move(kept);
    return true;
}

}  // namespace gsmlinkd
