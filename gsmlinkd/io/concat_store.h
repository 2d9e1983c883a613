// gsmlinkd's own store of the parts of concatenated messages, one file per
// modem ("/var/spool/gsmlinkd/concat_parts.<index>"), on the record spool.
// A part is deleted from the modem only after add() said stored; the joined
// message is handed on only once decide() has it ready, and mark_handed_on()
// records that it went. A restart, a power cut or a stop between two parts
// loses none: the store is read back at open(). A crash between handing on
// and the mark hands the message on once more after the restart.
#pragma once

#include "concat_join.h"
#include "record_spool.h"

#include <string>
#include <vector>

namespace gsmlinkd {

std::string concat_store_path(int modem_index);

class ConcatStore {
public:
    enum class Stored { stored, full, failed };

    // At most `max_entries` entries (parts and marks) before add() says full.
    ConcatStore(std::string path, size_t max_entries);

    // Opens the file (creating it) and reads its entries back; an entry that
    // does not decode is logged and left out.
    bool open();
    bool is_open() const { return spool_.is_open(); }

    Stored add(const concat_join::Part& part);
    concat_join::Decision decide(int64_t now, int64_t timeout) const;
    // After the joined message of `key` went to smsserver.
    bool mark_handed_on(const concat_join::Key& key);
    // Drops the entries that no message waits for once they are most of the
    // store: the waiting parts are stored again first, then the old entries
    // removed, so a crash in between leaves copies (read as duplicates),
    // never a loss.
    bool compact(int64_t now, int64_t timeout);

    size_t entries() const { return entries_.size(); }

private:
    size_t max_entries_;
    record_spool::RecordSpool spool_;
    std::vector<concat_join::Entry> entries_;
};

}  // namespace gsmlinkd
