// What gwctl sent, gwctl trace and the outcome lines of gwctl status show,
// as pure functions of the rows of msgvault's outcome database.
#pragma once

#include "gwctl_text.h"

#include <map>
#include <string>
#include <vector>

namespace gwctl {

struct OutcomeRow {
    long long id = 0;
    int modem = 0;                 // 1 to 8
    std::string job;               // "" for a direct message
    int recipient = 0;
    unsigned long message_id = 0;
    std::string number;
    long long taken = 0, finished = 0;
    int total_parts = 0;
    int parts_sent = 0;
    std::string result;            // "sent" or "failed"
    std::string reason;
    std::string delivery;          // "" (no report asked), waiting, trying, delivered, failed
    std::string delivery_reason;
    long long delivery_at = 0;
};

struct PartRow {
    int part = 0;
    int reference = 0;
    long long sent = 0;
    int status = -1;               // TP-Status of its latest report; -1 none
    long long report_at = 0;
};

struct ReportRow {
    long long received = 0;
    int part = 0;
    int reference = 0;
    std::string number;
    int status = 0;
    std::string sc_time, discharge_time;
};

// "job17.txt#2" for a job's recipient, "message 77" for a direct message.
std::string outcome_source(const OutcomeRow& row);

// Local time "2027-01-04 22:00:05".
std::string shown_time(long long unix_seconds);

// "--since" as seconds before now: "90s", "30m", "2h", "7d" or a plain
// number of seconds; false for anything else.
bool parse_age(const std::string& text, long long& seconds);

// The rows of gwctl sent, newest first as given, with a heading; texts
// from outside (numbers, job names, reasons) shown for the terminal.
std::string format_sent(const std::vector<OutcomeRow>& rows, Charset terminal);

// One message's whole story: taken, each part, the result, each report.
std::string format_trace(const OutcomeRow& row, const std::vector<PartRow>& parts,
                         const std::vector<ReportRow>& reports, Charset terminal);

// The sends of the last hour of one modem, for gwctl status (its last
// failure and the reason are in the modem state file's line already).
struct ModemOutcomes {
    long sent = 0;
    long failed = 0;
};
std::string format_outcome_summary(const std::map<int, ModemOutcomes>& modems, int modem_count, bool database);

}  // namespace gwctl
