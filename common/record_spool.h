// A small persistent spool of records: what a daemon has taken but cannot
// hand on yet (the peer is gone, slow or its socket full) waits here, on
// disk, until the next hop has it.
//
// The file is append-only:
//   "GWSPOOL1\n"                                   header
//   then entries, each:
//     u32 length (big-endian) of kind + payload
//     u8  kind: 'R' a record, 'D' the oldest records handed on
//     payload (a record's bytes; for 'D' a u32 big-endian count)
//     u32 CRC-32 (big-endian) of length, kind and payload
// An append is written in one piece and synced before it reports success.
// Handed-on records are first marked by a small synced 'D' entry; once they
// make up half the file (or all of it) the records still waiting are
// written to a new file beside it, synced, and that is renamed over the old
// one. The bound counts records waiting; a full spool refuses an append
// (Append::full) and never throws a record away.
//
// At open, a last entry cut short by a crash (a torn append) is dropped
// with a log line; a file damaged anywhere else (a bad header, a bad
// checksum or length before the last entry) is moved aside to
// "<path>.corrupt" (".corrupt.1" ... when that exists), the records before
// the damage are kept in a fresh spool, and the damage is logged at error
// level.
//
// Records are kept on disk; in memory only their places (16 bytes each).
#pragma once

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace record_spool {

// CRC-32 (IEEE 802.3, as zlib computes it) of a byte string.
uint32_t crc32(const std::string& bytes, uint32_t crc = 0);

// The largest record the spool takes (a sanity bound on lengths read back).
constexpr size_t kMaxRecordSize = 1 << 20;

// The bound a daemon uses unless a setting says otherwise.
constexpr size_t kDefaultMaxRecords = 10000;

class RecordSpool {
public:
    enum class Append { stored, full, failed };

    // `path` is a logical path (under GSMGW_ROOT); `max_records` at least 1.
    RecordSpool(std::string path, size_t max_records);

    RecordSpool(const RecordSpool&) = delete;
    RecordSpool& operator=(const RecordSpool&) = delete;

    // Opens the spool file, creating it (and its folder) when missing, and
    // reads back what it holds. False when it cannot be opened or created
    // (errno tells why; logged).
    bool open();
    bool is_open() const { return fd_.valid(); }

    // Appends one record and syncs it. `stored` only once it is on disk;
    // `full` when max_records are waiting; `failed` when the write or sync
    // failed (the file is cut back to what it held before).
    Append append(const std::string& record);
    // The same past the bound: for a record of something that cannot be
    // had again (a message the network will not deliver a second time).
    Append append_beyond_bound(const std::string& record);

    size_t count() const { return places_.size(); }
    bool empty() const { return places_.empty(); }
    bool full() const { return places_.size() >= max_records_; }
    size_t max_records() const { return max_records_; }
    const std::string& path() const { return path_; }

    // The i-th oldest record waiting (0 the oldest). False when there is no
    // such record or it cannot be read back (logged).
    bool read(size_t i, std::string& record) const;
    bool oldest(std::string& record) const { return read(0, record); }

    // Removes the `n` oldest records (they were handed on). True once that
    // is on disk.
    bool remove_oldest(size_t n);

private:
    struct Place {
        uint64_t offset;  // of the payload
        uint32_t length;  // of the payload
    };

    bool load();
    bool write_entry(char kind, const std::string& payload, uint64_t* payload_offset);
    bool compact();
    bool recreate_with(const std::vector<std::string>& records);
    void move_aside_damaged(const std::vector<std::string>& good, const std::string& why);

    std::string path_;
    size_t max_records_;
    platform::UniqueFd fd_;
    uint64_t file_size_ = 0;
    std::vector<Place> places_;   // records waiting, oldest first
    size_t entries_in_file_ = 0;  // 'R' entries in the file, handed on or not
};

}  // namespace record_spool
