#include "command_parse.h"

#include "contract.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace gsmlinkd {

namespace {
bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// The words of a datagram and where the rest begins (after the space that
// ends the second word; null when there is none).
struct Words {
    std::vector<std::string> words;
    const char* rest = nullptr;
};

// Cuts at spaces only, so a tab stays inside a word. For "a b  c" the words are a, b and c, but
// rest is " c": just one space after the second word is skipped. The rest points into the given
// text, which must outlive it.
Words split_words(const char* text) {
    Words out;
    const char* c = text;
    for (;;) {
        while (*c == ' ') ++c;
        if (*c == '\0') break;
        const char* start = c;
        while (*c != '\0' && *c != ' ') ++c;
        out.words.emplace_back(start, static_cast<size_t>(c - start));
        // The size is 2 only in the pass that ends the second word, so later words can't move
        // rest.
        if (out.words.size() == 2 && *c == ' ') out.rest = c + 1;
    }
    return out;
}

const char* const kSeparator = contract::kFieldSeparator;
const size_t kSeparatorLength = std::strlen(contract::kFieldSeparator);
constexpr size_t kNumberMax = 50;
}  // namespace

DatagramKind classify_datagram(const char* datagram) {
    if (contains(datagram, "cmd")) return DatagramKind::Command;
    if (contains(datagram, "message ")) return DatagramKind::DirectMessage;
    return DatagramKind::JobName;
}

PortCommand parse_command(const char* datagram) {
    PortCommand command;
    Words w = split_words(datagram);
    bool has_rest = w.rest != nullptr && *w.rest != '\0';
    // cancel_job first: the job name after it may hold any of the others
    static const char* const keywords[] = {"cancel_job", "signal_strength_cmd", "reset_modem",
                                           "set_international_num_dial", "set-sms-timer", "set-sms-status"};
    for (const char* keyword : keywords) {
        if (contains(datagram, keyword)) {
            command.keyword = keyword;
            break;
        }
    }
    if (command.keyword == nullptr) return command;
    auto is = [&](const char* keyword) { return std::strcmp(command.keyword, keyword) == 0; };
    if (is("signal_strength_cmd")) {
        // the daemon sends it at every tick, as root: one query command only
        command.kind = CommandKind::Ignored;
        if (has_rest) {
            command.text = w.rest;
            command.kind = contract::is_signal_query_command(command.text) ? CommandKind::SignalStrengthCmd
                                                                            : CommandKind::Refused;
        }
    } else if (is("reset_modem")) {
        command.kind = CommandKind::ResetModem;
    } else if (is("set_international_num_dial")) {
        command.kind = CommandKind::Ignored;
        if (has_rest) {
            command.kind = CommandKind::SetInternational;
            command.number = std::strtol(w.rest, nullptr, 10);
        }
    } else if (is("set-sms-timer")) {
        command.kind = CommandKind::Ignored;
        if (w.words.size() >= 3) {
            command.kind = CommandKind::SetSmsTimer;
            command.number = std::strtol(w.words[2].c_str(), nullptr, 10);
        }
    } else if (is("cancel_job")) {
        command.kind = CommandKind::Ignored;
        if (has_rest) {
            command.kind = CommandKind::CancelJob;
            command.text = w.rest;
        }
    } else if (is("set-sms-status")) {
        command.kind = CommandKind::Ignored;
        if (w.words.size() >= 3) {
            command.kind = CommandKind::SetSmsStatus;
            command.number = w.words[2] == "disable" ? 0 : 1;
        }
    }
    return command;
}

// For "message 7^|^123^|^0^|^2^|^hello" the fields are 7, 123, 0 and 2, and the text is cut to
// "he"; a length of 9 would give all of "hello". Callers must look at valid first, since a
// negative length returns with the other fields already filled in.
DirectMessage parse_direct_message(const char* datagram) {
    DirectMessage message;
    if (std::strlen(datagram) < 8) return message;
    const char* cursor = datagram + 8;
    std::string fields[4];
    for (std::string& field : fields) {
        const char* end = std::strstr(cursor, kSeparator);
        if (end == nullptr) return message;
        field.assign(cursor, static_cast<size_t>(end - cursor));
        cursor = end + kSeparatorLength;
    }
    if (fields[1].size() > kNumberMax) return message;
    message.id = static_cast<uint32_t>(std::strtoul(fields[0].c_str(), nullptr, 10));
    message.number = fields[1];
    message.enctype = static_cast<int32_t>(std::strtol(fields[2].c_str(), nullptr, 10));
    message.length = std::strtol(fields[3].c_str(), nullptr, 10);
    if (message.length < 0) return message;
    size_t available = std::strlen(cursor);
    // The length is known not to be negative here, so the cast can't turn it into a huge number.
    size_t take = static_cast<size_t>(message.length) < available ? static_cast<size_t>(message.length) : available;
    message.text.assign(cursor, take);
    message.valid = true;
    return message;
}

}  // namespace gsmlinkd
