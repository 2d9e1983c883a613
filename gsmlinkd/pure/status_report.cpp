#include "status_report.h"

#include "pdu.h"

#include <cctype>
#include <cstdlib>

namespace gsmlinkd {

namespace {

std::string trimmed(const std::string& text) {
    size_t start = 0, end = text.size();
    while (start < end && text[start] == ' ') ++start;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    return text.substr(start, end - start);
}

bool whole_number(const std::string& text, long low, long high, long& value) {
    if (text.empty() || text.size() > 6) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

// What follows a prefix at the start of a line; false when it does not start so.
bool after_prefix(const std::string& line, const char* prefix, std::string& rest) {
    const std::string p(prefix);
    if (line.compare(0, p.size(), p) != 0) return false;
    rest = line.substr(p.size());
    return true;
}

// <fo>,<mr>,[<ra>],[<tora>],<scts>,<dt>,<st> from the given field on. The
// address and its type may both be missing ("6,12,,,..."); the modem may also
// leave out the two fields altogether ("6,12,<scts>,<dt>,<st>").
bool report_fields(const std::vector<std::string>& f, size_t first, outcome_record::Report& report) {
    if (f.size() < first) return false;
    const size_t count = f.size() - first;
    if (count != 7 && count != 5) return false;
    long fo = 0, mr = 0, st = 0;
    if (!whole_number(f[first], 0, 255, fo) || (fo & 0x03) != 0x02) return false;  // SMS-STATUS-REPORT
    if (!whole_number(f[first + 1], 0, 255, mr) || !whole_number(f.back(), 0, 255, st)) return false;
    report.reference = static_cast<int>(mr);
    report.status = static_cast<int>(st);
    report.number = count == 7 ? f[first + 2] : "";
    report.service_centre_time = f[f.size() - 3];
    report.discharge_time = f[f.size() - 2];
    return true;
}

}  // namespace

std::vector<std::string> result_fields(const std::string& rest) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false, was_quoted = false;
    for (char c : rest) {
        if (c == '"') {
            quoted = !quoted;
            was_quoted = true;
        } else if (c == ',' && !quoted) {
            fields.push_back(was_quoted ? field : trimmed(field));
            field.clear();
            was_quoted = false;
        } else if (!(c == ' ' && !quoted && field.empty())) {
            field += c;
        }
    }
    fields.push_back(was_quoted ? field : trimmed(field));
    return fields;
}

bool parse_cds_text(const std::string& line, outcome_record::Report& report) {
    std::string rest;
    if (!after_prefix(line, "+CDS:", rest)) return false;
    return report_fields(result_fields(trimmed(rest)), 0, report);
}

bool parse_cmgr_status_report(const std::string& header, outcome_record::Report& report) {
    std::string rest;
    if (!after_prefix(header, "+CMGR:", rest)) return false;
    std::vector<std::string> fields = result_fields(trimmed(rest));
    // the status ("REC UNREAD") comes first
    if (fields.size() < 6) return false;
    return report_fields(fields, 1, report);
}

bool parse_status_report_pdu(const std::string& hex, outcome_record::Report& report, std::string& error) {
    pdu::StatusReport decoded;
    if (!pdu::decode_status_report(hex, decoded, error)) return false;
    report.reference = decoded.reference;
    report.number = decoded.recipient.number;
    report.status = decoded.status;
    report.service_centre_time = decoded.timestamp;
    report.discharge_time = decoded.discharge;
    return true;
}

bool parse_cdsi(const std::string& line, std::string& store, int& index) {
    std::string rest;
    if (!after_prefix(line, "+CDSI:", rest)) return false;
    std::vector<std::string> fields = result_fields(trimmed(rest));
    long value = 0;
    if (fields.size() != 2 || fields[0].empty() || fields[0].size() > 2 || !whole_number(fields[1], 0, 65535, value))
        return false;
    store = fields[0];
    index = static_cast<int>(value);
    return true;
}

}  // namespace gsmlinkd
