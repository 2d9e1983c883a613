#include "concat_join.h"

#include <algorithm>
#include <cstdlib>

namespace concat_join {

namespace {

// Fields as "<decimal length>:<bytes>", so a sender or data may hold any byte.
void put(std::string& out, const std::string& field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

bool get(const std::string& in, size_t& at, std::string& field) {
    size_t colon = in.find(':', at);
    if (colon == std::string::npos || colon == at || colon - at > 6) return false;
    size_t length = 0;
    for (size_t i = at; i < colon; ++i) {
        if (in[i] < '0' || in[i] > '9') return false;
        length = length * 10 + static_cast<size_t>(in[i] - '0');
    }
    if (in.size() - (colon + 1) < length) return false;
    field = in.substr(colon + 1, length);
    at = colon + 1 + length;
    return true;
}

bool get_number(const std::string& in, size_t& at, int64_t& value) {
    std::string field;
    if (!get(in, at, field) || field.empty() || field.size() > 18) return false;
    char* end = nullptr;
    value = std::strtoll(field.c_str(), &end, 10);
    return *end == '\0';
}

struct Group {
    Key key;
    size_t first_entry = 0;
    int64_t first_received = 0;
    std::vector<size_t> entries;        // of the parts, as stored
    std::vector<const Part*> by_number; // [number - 1], nullptr while missing
    size_t present = 0;
};

Joined join(const Group& group) {
    Joined joined;
    joined.key = group.key;
    const Part* run = nullptr;
    std::string run_data;
    auto flush = [&]() {
        if (run == nullptr) return;
        pdu::UserData ud;
        ud.alphabet = run->alphabet;
        ud.data = run_data;
        joined.text += pdu::text_of(ud);
        run = nullptr;
        run_data.clear();
    };
    for (size_t i = 0; i < group.by_number.size(); ++i) {
        const Part* part = group.by_number[i];
        if (part == nullptr) {
            flush();
            int number = static_cast<int>(i + 1);
            joined.missing.push_back(number);
            std::string marker = missing_marker(number, group.key.total);
            joined.text.append(marker.begin(), marker.end());
            continue;
        }
        if (joined.date.empty()) {
            joined.date = part->date;
            joined.time = part->time;
        }
        joined.all_data8 = joined.all_data8 && part->alphabet == pdu::Alphabet::Data8;
        joined.all_gsm7 = joined.all_gsm7 && part->alphabet == pdu::Alphabet::Gsm7;
        if (run != nullptr && run->alphabet != part->alphabet) flush();
        if (run == nullptr) run = part;
        run_data += part->data;
    }
    flush();
    return joined;
}

}  // namespace

bool is_part(const pdu::Concat& concat) {
    return concat.reference >= 0 && concat.total >= 2 && concat.part >= 1 && concat.part <= concat.total;
}

std::string encode(const Entry& entry) {
    const Part& p = entry.part;
    std::string out(1, entry.kind == Entry::Kind::Part ? 'P' : 'H');
    put(out, p.key.sender);
    put(out, std::to_string(p.key.reference));
    put(out, std::to_string(p.key.total));
    if (entry.kind == Entry::Kind::HandedOn) return out;
    put(out, std::to_string(p.number));
    put(out, std::to_string(p.received));
    put(out, p.date);
    put(out, p.time);
    put(out, std::to_string(pdu::dcs_of(p.alphabet)));
    put(out, p.data);
    return out;
}

bool decode(const std::string& bytes, Entry& entry) {
    entry = Entry();
    if (bytes.empty() || (bytes[0] != 'P' && bytes[0] != 'H')) return false;
    entry.kind = bytes[0] == 'P' ? Entry::Kind::Part : Entry::Kind::HandedOn;
    Part& p = entry.part;
    size_t at = 1;
    int64_t reference = 0, total = 0;
    if (!get(bytes, at, p.key.sender) || !get_number(bytes, at, reference) || !get_number(bytes, at, total)) return false;
    if (reference < 0 || reference > 0xFFFF || total < 2 || total > 255) return false;
    p.key.reference = static_cast<int>(reference);
    p.key.total = static_cast<int>(total);
    if (entry.kind == Entry::Kind::HandedOn) return at == bytes.size();
    int64_t number = 0, dcs = 0;
    if (!get_number(bytes, at, number) || !get_number(bytes, at, p.received) || !get(bytes, at, p.date) ||
        !get(bytes, at, p.time) || !get_number(bytes, at, dcs) || !get(bytes, at, p.data))
        return false;
    if (number < 1 || number > total || (dcs != 0 && dcs != 4 && dcs != 8)) return false;
    p.number = static_cast<int>(number);
    p.alphabet = pdu::alphabet_of(static_cast<int>(dcs));
    return at == bytes.size();
}

std::string missing_marker(int number, int total) {
    return "<part " + std::to_string(number) + " of " + std::to_string(total) + " missing>";
}

Decision decide(const std::vector<Entry>& entries, int64_t now, int64_t timeout) {
    Decision decision;
    std::vector<Group> open;  // in the order of their first part
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        auto group = std::find_if(open.begin(), open.end(), [&](const Group& g) { return g.key == entry.part.key; });
        if (entry.kind == Entry::Kind::HandedOn) {
            if (group != open.end()) open.erase(group);
            continue;
        }
        if (group == open.end()) {
            Group fresh;
            fresh.key = entry.part.key;
            fresh.first_entry = i;
            fresh.first_received = entry.part.received;
            fresh.by_number.assign(static_cast<size_t>(entry.part.key.total), nullptr);
            open.push_back(std::move(fresh));
            group = open.end() - 1;
        }
        const Part*& slot = group->by_number[static_cast<size_t>(entry.part.number - 1)];
        if (slot != nullptr) {
            ++decision.duplicates;
            continue;
        }
        slot = &entry.part;
        group->entries.push_back(i);
        ++group->present;
    }
    for (const Group& group : open) {
        bool complete = group.present == group.by_number.size();
        int64_t expiry = group.first_received + timeout;
        if (complete || expiry <= now) {
            decision.ready.push_back(join(group));
            continue;
        }
        decision.waiting.insert(decision.waiting.end(), group.entries.begin(), group.entries.end());
        if (decision.next_expiry < 0 || expiry < decision.next_expiry) decision.next_expiry = expiry;
    }
    std::sort(decision.waiting.begin(), decision.waiting.end());
    return decision;
}

}  // namespace concat_join
