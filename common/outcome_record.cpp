#include "outcome_record.h"

#include "contract.h"
#include "text_helpers.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace outcome_record {

namespace {

constexpr const char* kLayout = "1";
constexpr const char* kSent = "sent";
constexpr const char* kFailed = "failed";

bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7f || c == '%' || c == '^' || c == '|'; }

std::string escaped(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (needs_escape(c)) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool unescaped(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        int high = common::hex_digit_value(text[i + 1]);
        int low = common::hex_digit_value(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return true;
}

// A whole decimal number, optionally negative, that fits a long long.
bool whole_number(const std::string& text, long long& value) {
    if (text.empty() || text.size() > 19) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return false;
    }
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

bool number_in(const std::string& text, long long lowest, long long highest, long long& value) {
    return whole_number(text, value) && value >= lowest && value <= highest;
}

void add(std::string& out, const std::string& field) {
    out += field;
    out += contract::kFieldSeparator;
}

// The fields after the tag and the layout; false when the datagram does not
// begin with them.
bool fields_after(const char* data, size_t length, const char* tag, std::vector<std::string>& fields) {
    std::string_view text(data, length);
    size_t end = text.find('\0');
    if (end != std::string_view::npos) text = text.substr(0, end);
    std::vector<std::string> all = common::split_fields(text, contract::kFieldSeparator);
    if (all.size() < 2 || all[0] != tag || all[1] != kLayout) return false;
    fields.assign(all.begin() + 2, all.end());
    return true;
}

}  // namespace

std::string encode_parts(const std::vector<Part>& parts) {
    std::string out;
    size_t listed = 0;
    for (const Part& part : parts) {
        if (listed++ == kMostListedParts) break;
        if (!out.empty()) out += ',';
        out += std::to_string(part.number) + ":" + std::to_string(part.reference) + "@" + std::to_string(part.sent_after);
    }
    return out;
}

bool decode_parts(const std::string& text, std::vector<Part>& parts) {
    parts.clear();
    if (text.empty()) return true;
    for (const std::string& item : common::split_fields(text + ",", ",")) {
        size_t colon = item.find(':');
        size_t at = item.find('@');
        if (colon == std::string::npos || at == std::string::npos || at < colon) return false;
        long long number = 0, reference = 0, after = 0;
        if (!number_in(item.substr(0, colon), 1, 1000000, number) ||
            !number_in(item.substr(colon + 1, at - colon - 1), 0, 255, reference) ||
            !whole_number(item.substr(at + 1), after)) {
            return false;
        }
        parts.push_back({static_cast<int>(number), static_cast<int>(reference), after});
    }
    return true;
}

std::string encode(const Outcome& outcome) {
    std::string out;
    add(out, kOutcomeTag);
    add(out, kLayout);
    add(out, std::to_string(outcome.modem_index));
    add(out, escaped(outcome.job));
    add(out, std::to_string(outcome.recipient));
    add(out, std::to_string(outcome.message_id));
    add(out, escaped(outcome.number));
    add(out, std::to_string(outcome.taken_at));
    add(out, std::to_string(outcome.finished_at));
    add(out, std::to_string(outcome.total_parts));
    add(out, encode_parts(outcome.parts));
    add(out, outcome.sent ? kSent : kFailed);
    add(out, escaped(outcome.reason));
    add(out, outcome.report_requested ? "1" : "0");
    return out;
}

std::string encode(const Report& report) {
    std::string out;
    add(out, kReportTag);
    add(out, kLayout);
    add(out, std::to_string(report.modem_index));
    add(out, std::to_string(report.reference));
    add(out, escaped(report.number));
    add(out, std::to_string(report.status));
    add(out, escaped(report.service_centre_time));
    add(out, escaped(report.discharge_time));
    add(out, std::to_string(report.received_at));
    return out;
}

Kind kind_of(const char* data, size_t length) {
    std::vector<std::string> fields;
    if (fields_after(data, length, kOutcomeTag, fields)) return Kind::Outcome;
    if (fields_after(data, length, kReportTag, fields)) return Kind::Report;
    return Kind::None;
}

bool decode(const char* data, size_t length, Outcome& outcome) {
    std::vector<std::string> f;
    if (!fields_after(data, length, kOutcomeTag, f) || f.size() < 12) return false;
    Outcome o;
    long long modem = 0, recipient = 0, id = 0, total = 0;
    if (!number_in(f[0], 0, 7, modem) || !unescaped(f[1], o.job) || !number_in(f[2], 0, 1000000, recipient) ||
        !number_in(f[3], 0, 0xffffffffLL, id) || !unescaped(f[4], o.number) || !whole_number(f[5], o.taken_at) ||
        !whole_number(f[6], o.finished_at) || !number_in(f[7], 0, 1000000, total) || !decode_parts(f[8], o.parts) ||
        (f[9] != kSent && f[9] != kFailed) || !unescaped(f[10], o.reason) || (f[11] != "0" && f[11] != "1")) {
        return false;
    }
    o.modem_index = static_cast<int>(modem);
    o.recipient = static_cast<int>(recipient);
    o.message_id = static_cast<uint32_t>(id);
    o.total_parts = static_cast<int>(total);
    o.sent = f[9] == kSent;
    o.report_requested = f[11] == "1";
    outcome = std::move(o);
    return true;
}

bool decode(const char* data, size_t length, Report& report) {
    std::vector<std::string> f;
    if (!fields_after(data, length, kReportTag, f) || f.size() < 7) return false;
    Report r;
    long long modem = 0, reference = 0, status = 0;
    if (!number_in(f[0], 0, 7, modem) || !number_in(f[1], 0, 255, reference) || !unescaped(f[2], r.number) ||
        !number_in(f[3], 0, 255, status) || !unescaped(f[4], r.service_centre_time) ||
        !unescaped(f[5], r.discharge_time) || !whole_number(f[6], r.received_at)) {
        return false;
    }
    r.modem_index = static_cast<int>(modem);
    r.reference = static_cast<int>(reference);
    r.status = static_cast<int>(status);
    report = std::move(r);
    return true;
}

std::string source_name(const Outcome& outcome) {
    if (!outcome.job.empty()) return outcome.job + "#" + std::to_string(outcome.recipient);
    return std::to_string(outcome.message_id);
}

}  // namespace outcome_record
