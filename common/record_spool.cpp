// The persistent record spool: append, sync, mark handed on, compact by rename.
#include "record_spool.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>

namespace record_spool {

namespace {

const char kHeader[] = "GWSPOOL1\n";
constexpr size_t kHeaderSize = sizeof kHeader - 1;
constexpr size_t kFrameSize = 4 + 4;  // length before, checksum after
constexpr char kRecord = 'R';
constexpr char kHandedOn = 'D';

void put_u32(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

uint32_t get_u32(const std::string& bytes, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// length, kind, payload, checksum of length + kind + payload
std::string encode_entry(char kind, const std::string& payload) {
    std::string entry;
    entry.reserve(kFrameSize + 1 + payload.size());
    put_u32(entry, static_cast<uint32_t>(1 + payload.size()));
    entry.push_back(kind);
    entry += payload;
    put_u32(entry, crc32(entry));
    return entry;
}

bool all_zero_from(const std::string& bytes, size_t at) {
    for (size_t i = at; i < bytes.size(); ++i)
        if (bytes[i] != '\0') return false;
    return true;
}

std::string error_text() { return std::strerror(errno); }

}  // namespace

struct CrcTable {
    uint32_t entry[256];
    CrcTable() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            entry[n] = c;
        }
    }
};

uint32_t crc32(const std::string& bytes, uint32_t crc) {
    static const CrcTable table;
    crc = ~crc;
    for (unsigned char b : bytes) crc = table.entry[(crc ^ b) & 0xff] ^ (crc >> 8);
    return ~crc;
}

RecordSpool::RecordSpool(std::string path, size_t max_records)
    : path_(std::move(path)), max_records_(max_records < 1 ? 1 : max_records) {}

bool RecordSpool::open() {
    fd_.reset();
    places_.clear();
    entries_in_file_ = 0;
    file_size_ = 0;
    size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) platform::make_dirs(path_.substr(0, slash));
    fd_ = platform::UniqueFd(platform::open_path(path_, O_RDWR | O_CREAT | O_APPEND, 0644));
    if (!fd_) {
        int saved = errno;
        platform::log_write(LOG_ERR, "spool %s: open: %s", path_.c_str(), error_text().c_str());
        errno = saved;
        return false;
    }
    return load();
}

// Reads the file back: the records waiting, a torn last entry dropped, a
// damaged file moved aside.
bool RecordSpool::load() {
    std::string bytes;
    if (!platform::read_file(path_, bytes)) {
        platform::log_write(LOG_ERR, "spool %s: read: %s", path_.c_str(), error_text().c_str());
        fd_.reset();
        return false;
    }
    if (bytes.size() < kHeaderSize) {
        // empty, or created by a crash before its header was whole
        if (bytes.compare(0, bytes.size(), kHeader, bytes.size()) != 0) {
            move_aside_damaged({}, "bad header");
            return fd_.valid();
        }
        if (!bytes.empty())
            platform::log_write(LOG_WARNING, "spool %s: torn header rewritten", path_.c_str());
        return recreate_with({});
    }
    if (bytes.compare(0, kHeaderSize, kHeader) != 0) {
        move_aside_damaged({}, "bad header");
        return fd_.valid();
    }

    std::string damage;
    size_t pos = kHeaderSize;
    while (pos < bytes.size()) {
        size_t left = bytes.size() - pos;
        bool torn = false;
        if (left < kFrameSize + 1) {
            torn = true;
        } else {
            uint32_t length = get_u32(bytes, pos);
            if (length < 1 || length > kMaxRecordSize + 1) {
                if (all_zero_from(bytes, pos)) torn = true;
                else damage = "bad length";
            } else if (left < kFrameSize + length) {
                torn = true;
            } else {
                size_t end = pos + 4 + length + 4;
                uint32_t stored = get_u32(bytes, end - 4);
                if (crc32(bytes.substr(pos, 4 + length)) != stored) {
                    if (all_zero_from(bytes, end)) torn = true;
                    else damage = "bad checksum";
                } else {
                    char kind = bytes[pos + 4];
                    if (kind == kRecord) {
                        places_.push_back({pos + 5, length - 1});
                        ++entries_in_file_;
                    } else if (kind == kHandedOn && length == 5) {
                        uint32_t n = get_u32(bytes, pos + 5);
                        if (n > places_.size()) damage = "more handed on than spooled";
                        else places_.erase(places_.begin(), places_.begin() + n);
                    } else {
                        damage = "unknown entry";
                    }
                }
            }
        }
        if (!damage.empty()) {
            std::vector<std::string> good;
            for (const Place& p : places_) good.push_back(bytes.substr(p.offset, p.length));
            platform::log_write(LOG_ERR, "spool %s: damaged at offset %zu (%s)", path_.c_str(), pos,
                                damage.c_str());
            move_aside_damaged(good, damage);
            return fd_.valid();
        }
        if (torn) {
            platform::log_write(LOG_WARNING, "spool %s: torn last record dropped (%zu bytes at offset %zu)",
                                path_.c_str(), left, pos);
            if (platform::truncate_file(fd_.get(), static_cast<off_t>(pos)) != 0 ||
                platform::sync_file(fd_.get()) != 0) {
                platform::log_write(LOG_ERR, "spool %s: truncate: %s", path_.c_str(), error_text().c_str());
                fd_.reset();
                return false;
            }
            bytes.resize(pos);
            break;
        }
        pos += kFrameSize + get_u32(bytes, pos);
    }
    file_size_ = bytes.size();
    if (entries_in_file_ > places_.size() && places_.size() <= entries_in_file_ - places_.size())
        return compact();
    return true;
}

// The damaged file goes to "<path>.corrupt" (or ".corrupt.N"), for someone
// to look at; the records read before the damage wait in a fresh spool.
void RecordSpool::move_aside_damaged(const std::vector<std::string>& good, const std::string& why) {
    std::string aside = path_ + ".corrupt";
    for (int n = 1; platform::path_exists(aside); ++n) aside = path_ + ".corrupt." + std::to_string(n);
    fd_.reset();
    if (platform::move_file(path_, aside) != 0) {
        platform::log_write(LOG_ERR, "spool %s: damaged (%s) and cannot be moved aside: %s", path_.c_str(),
                            why.c_str(), error_text().c_str());
        places_.clear();
        return;
    }
    platform::log_write(LOG_ERR, "spool %s: damaged (%s), moved aside to %s; %zu records before the damage kept",
                        path_.c_str(), why.c_str(), aside.c_str(), good.size());
    recreate_with(good);
}

bool RecordSpool::write_entry(char kind, const std::string& payload, uint64_t* payload_offset) {
    std::string entry = encode_entry(kind, payload);
    if (platform::write_all(fd_.get(), entry.data(), entry.size()) != 0 || platform::sync_file(fd_.get()) != 0) {
        int saved = errno;
        platform::log_write(LOG_ERR, "spool %s: write: %s", path_.c_str(), error_text().c_str());
        // leave no part of the entry behind for the next open to find
        platform::truncate_file(fd_.get(), static_cast<off_t>(file_size_));
        errno = saved;
        return false;
    }
    if (payload_offset) *payload_offset = file_size_ + 5;
    file_size_ += entry.size();
    return true;
}

RecordSpool::Append RecordSpool::append(const std::string& record) {
    if (full()) return fd_ ? Append::full : Append::failed;
    return append_beyond_bound(record);
}

RecordSpool::Append RecordSpool::append_beyond_bound(const std::string& record) {
    if (!fd_) return Append::failed;
    if (record.size() > kMaxRecordSize) {
        platform::log_write(LOG_ERR, "spool %s: record of %zu bytes is larger than %zu", path_.c_str(),
                            record.size(), kMaxRecordSize);
        return Append::failed;
    }
    uint64_t offset = 0;
    if (!write_entry(kRecord, record, &offset)) return Append::failed;
    places_.push_back({offset, static_cast<uint32_t>(record.size())});
    ++entries_in_file_;
    return Append::stored;
}

bool RecordSpool::read(size_t i, std::string& record) const {
    if (!fd_ || i >= places_.size()) return false;
    const Place& p = places_[i];
    record.assign(p.length, '\0');
    if (p.length > 0 &&
        platform::read_exact_at(fd_.get(), &record[0], p.length, static_cast<off_t>(p.offset)) != 0) {
        platform::log_write(LOG_ERR, "spool %s: read back: %s", path_.c_str(), error_text().c_str());
        record.clear();
        return false;
    }
    return true;
}

bool RecordSpool::remove_oldest(size_t n) {
    if (!fd_) return false;
    if (n > places_.size()) n = places_.size();
    if (n == 0) return true;
    std::string count;
    put_u32(count, static_cast<uint32_t>(n));
    if (!write_entry(kHandedOn, count, nullptr)) return false;
    places_.erase(places_.begin(), places_.begin() + static_cast<std::ptrdiff_t>(n));
    // compact once handed-on records are at least half of the file
    if (places_.size() <= entries_in_file_ - places_.size()) return compact();
    return true;
}

// Writes the records waiting to a new file and renames it over the old one.
bool RecordSpool::compact() {
    std::vector<std::string> waiting;
    waiting.reserve(places_.size());
    for (size_t i = 0; i < places_.size(); ++i) {
        std::string record;
        if (!read(i, record)) return false;
        waiting.push_back(std::move(record));
    }
    return recreate_with(waiting);
}

bool RecordSpool::recreate_with(const std::vector<std::string>& records) {
    std::string content(kHeader, kHeaderSize);
    std::vector<Place> places;
    places.reserve(records.size());
    for (const std::string& r : records) {
        places.push_back({content.size() + 5, static_cast<uint32_t>(r.size())});
        content += encode_entry(kRecord, r);
    }
    if (platform::replace_file_synced(path_, content) != 0) {
        platform::log_write(LOG_ERR, "spool %s: rewrite: %s", path_.c_str(), error_text().c_str());
        return false;
    }
    // the renamed file is the spool now; append to it from here on
    platform::UniqueFd fd(platform::open_path(path_, O_RDWR | O_APPEND, 0644));
    if (!fd) {
        platform::log_write(LOG_ERR, "spool %s: open: %s", path_.c_str(), error_text().c_str());
        fd_.reset();
        return false;
    }
    fd_ = std::move(fd);
    places_.assign(places.begin(), places.end());
    entries_in_file_ = places_.size();
    file_size_ = content.size();
    return true;
}

}  // namespace record_spool
