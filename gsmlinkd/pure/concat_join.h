// Joining the parts of concatenated messages. The parts of a message wait
// in gsmlinkd's own store (concat_store) until the last one comes; what to
// hand on is decided here, from the store's entries alone, so a restart
// decides the same as the run before it.
//
// A message is keyed by its sender, its reference and its number of parts
// (the store is per modem, which makes the modem the fourth part of the
// key). Entries are kept in the order they were stored:
//   a part     one part of a message, with the logical time it came;
//   handed on  the message of that key before this entry went to smsserver
//              whole (or as far as it came); its parts are done with.
// A reference comes round again (256 of them, 8 bits): parts stored after a
// "handed on" start a new message.
//
// A message is ready when every part is there, or when its first part came
// `timeout` seconds ago or more; its text then holds, in place of each part
// that did not come, the marker "<part N of M missing>".
#pragma once

#include "pdu.h"

#include <cstdint>
#include <string>
#include <vector>

namespace concat_join {

constexpr int64_t kDefaultTimeout = 86400;  // concat_timeout

struct Key {
    std::string sender;
    int reference = 0;
    int total = 0;
    bool operator==(const Key& other) const {
        return sender == other.sender && reference == other.reference && total == other.total;
    }
};

struct Part {
    Key key;
    int number = 0;         // 1 to total
    int64_t received = 0;   // logical seconds
    std::string date, time; // the part's time stamp, "yy/MM/dd" and "hh:mm:ss"
    pdu::Alphabet alphabet = pdu::Alphabet::Gsm7;
    std::string data;       // septet codes, octets or UTF-16 octets, header taken off
};

struct Entry {
    enum class Kind { Part, HandedOn };
    Kind kind = Kind::Part;
    Part part;  // for HandedOn only part.key counts
};

// Whether a concatenation element makes a part to wait for: a reference,
// two parts or more, a part number within them. Anything else is a
// message of its own.
bool is_part(const pdu::Concat& concat);

// The bytes of an entry in the store and back; decode is false for bytes
// that are no entry.
std::string encode(const Entry& entry);
bool decode(const std::string& bytes, Entry& entry);

std::string missing_marker(int number, int total);

// A message to hand on.
struct Joined {
    Key key;
    std::string date, time;      // of its first part that came
    std::vector<int> missing;    // part numbers that did not come
    // the text: runs of parts in one alphabet joined before decoding (an
    // escape or a surrogate pair cut by the sender stays whole)
    std::u32string text;
    bool all_data8 = true;       // every part that came is 8-bit data
    bool all_gsm7 = true;        // every part that came is the default alphabet
};

struct Decision {
    std::vector<Joined> ready;      // in the order of their first stored part
    std::vector<size_t> waiting;    // indexes of the entries still needed, in order
    int64_t next_expiry = -1;       // when the next waiting message times out; -1 none
    size_t duplicates = 0;          // parts stored twice (the second copy is not used)
};

Decision decide(const std::vector<Entry>& entries, int64_t now, int64_t timeout);

}  // namespace concat_join
