/*
 * Turns rows already read from the outcome database into the text gwctl prints; nothing here opens
 * the database or writes to the terminal. The list and the trace share the same small helpers:
 * outcome_source names a row, shown_time writes its times, and numbers and reasons pass through
 * shown before they join the output. parse_age goes the other way, from a command line word to
 * seconds, and since_stamp in gwctl_text.cpp uses it too. No state is kept between calls.
 */
#include "gwctl_outcome_text.h"

#include "sms_causes.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace gwctl {

namespace {

std::string shown(const std::string& text, Charset terminal) { return latin1_for_terminal(text, terminal); }

std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

std::string status_text(int status) {
    return std::string(sms_causes::status_meaning(status)) + " (status " + std::to_string(status) + ")";
}

}  // namespace

std::string outcome_source(const OutcomeRow& row) {
    // A job row is named by its file and recipient, and a message id of 0 counts as none: job
    // "job17.txt", recipient 2 and id 77 give "job17.txt#2 (message 77)".
    if (!row.job.empty()) {
        std::string text = row.job + "#" + std::to_string(row.recipient);
        if (row.message_id != 0) text += " (message " + std::to_string(row.message_id) + ")";
        return text;
    }
    return "message " + std::to_string(row.message_id);
}

std::string shown_time(long long unix_seconds) {
    // Zero is the default of the time fields and means not set, so it shows as a dash instead of a
    // date in 1970.
    if (unix_seconds <= 0) return "-";
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    struct tm local;
    char text[32];
    if (::localtime_r(&t, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return std::to_string(unix_seconds);
    return text;
}

bool parse_age(const std::string& text, long long& seconds) {
    if (text.empty()) return false;
    long long unit = 1;
    std::string digits = text;
    switch (text.back()) {
    case 's': unit = 1; digits.pop_back(); break;
    case 'm': unit = 60; digits.pop_back(); break;
    case 'h': unit = 3600; digits.pop_back(); break;
    case 'd': unit = 86400; digits.pop_back(); break;
    default: break;
    }
    long long value = 0;
    // The suffix is off by now, so "h" alone leaves no digits and fails, as does "-5m". The limit
    // applies before the unit: at most 3153600000 times 86400, about 2.7e14, which fits a long
    // long.
    if (!parse_number(digits, 0, 100LL * 365 * 86400, value)) return false;
    seconds = value * unit;
    return true;
}

std::string format_sent(const std::vector<OutcomeRow>& rows, Charset terminal) {
    if (rows.empty()) return "no outcomes kept\n";
    std::string out = "time                modem number               parts result delivery  message\n";
    char line[256];
    for (const OutcomeRow& row : rows) {
        std::string parts = std::to_string(row.parts_sent) + "/" + std::to_string(row.total_parts);
        // snprintf cuts these columns at 255 characters; the source and the reasons are appended
        // as strings below and so keep their full length.
        std::snprintf(line, sizeof line, "%-19s %-5d %-20s %-5s %-6s %-9s ", shown_time(row.finished).c_str(), row.modem,
                      shown(row.number, terminal).c_str(), parts.c_str(), row.result.c_str(),
                      or_dash(row.delivery).c_str());
        out += line;
        out += shown(outcome_source(row), terminal);
        if (!row.reason.empty()) out += ": " + shown(row.reason, terminal);
        if (!row.delivery_reason.empty()) out += "; delivery: " + shown(row.delivery_reason, terminal);
        out += "\n";
    }
    return out;
}

std::string format_trace(const OutcomeRow& row, const std::vector<PartRow>& parts,
                         const std::vector<ReportRow>& reports, Charset terminal) {
    std::string out = shown(outcome_source(row), terminal) + " to " + shown(row.number, terminal) + " on modem " +
                      std::to_string(row.modem) + "\n";
    out += "  taken     " + shown_time(row.taken) + "\n";
    for (const PartRow& part : parts) {
        out += "  part " + std::to_string(part.part) + "    sent " + shown_time(part.sent) + ", reference " +
               std::to_string(part.reference);
        // -1 means no report has come for this part. 0 is a real status and has to pass the test.
        if (part.status >= 0)
            out += "; " + std::string(sms_causes::delivery_word(sms_causes::status_class(part.status))) + " " +
                   shown_time(part.report_at);
        out += "\n";
    }
    out += "  result    " + row.result + " (" + std::to_string(row.parts_sent) + " of " +
           std::to_string(row.total_parts) + " parts taken by the network) " + shown_time(row.finished);
    if (!row.reason.empty()) out += ": " + shown(row.reason, terminal);
    out += "\n";
    // An empty delivery means no report was asked for, so the whole line is left out; a
    // delivery_at of 0 leaves out just the time.
    if (!row.delivery.empty()) {
        out += "  delivery  " + row.delivery;
        if (row.delivery_at > 0) out += " " + shown_time(row.delivery_at);
        if (!row.delivery_reason.empty()) out += ": " + shown(row.delivery_reason, terminal);
        out += "\n";
    }
    for (const ReportRow& report : reports) {
        out += "  report    " + shown_time(report.received) + " for part " + std::to_string(report.part) +
               " (reference " + std::to_string(report.reference) + "): " + status_text(report.status) +
               ", service centre " + shown(or_dash(report.sc_time), terminal) + ", discharged " +
               shown(or_dash(report.discharge_time), terminal) + "\n";
    }
    return out;
}

std::string format_outcome_summary(const std::map<int, ModemOutcomes>& modems, int modem_count, bool database) {
    if (!database) return "sends of the last hour: no outcome database (msgvault keeps /var/Inbox/Outcomes.db)\n";
    std::string out = "modem sent/h failed/h (recipients of the last hour, from /var/Inbox/Outcomes.db)\n";
    char line[128];
    for (int number = 1; number <= modem_count; ++number) {
        auto it = modems.find(number);
        // A modem without sends in the hour has no entry in the map and gets a row of zeros.
        ModemOutcomes m = it == modems.end() ? ModemOutcomes() : it->second;
        std::snprintf(line, sizeof line, "%-5d %-6ld %ld\n", number, m.sent, m.failed);
        out += line;
    }
    return out;
}

}  // namespace gwctl
