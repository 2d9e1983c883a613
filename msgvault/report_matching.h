// Which sent part a status report is about, and what the reports of a
// message's parts say about the whole message, as pure functions.
//
// A report names the part by the message reference of its "+CMGS: N" and by
// the recipient. References are one byte: after 256 sends they come round
// again, so a report belongs to the latest part with its reference and
// recipient sent within the window before it came. A report may come before
// the send's own answer was recorded (the network is quick, the modem wrote
// +CDS before +CMGS): parts sent a little after the report still count.
#pragma once

#include <string>
#include <vector>

namespace msgvault {

// Reports come for days while the network keeps trying; older sends are
// not candidates.
constexpr long long kReportWindowSeconds = 7 * 24 * 3600;
constexpr long long kReportEarlySeconds = 600;

struct SentPart {
    long long outcome = 0;    // the outcome's row
    int part = 0;             // its place in the message, from 1
    int reference = 0;        // 0 to 255
    std::string number;       // the recipient as the job or message named it
    long long sent_at = 0;    // Unix seconds
};

struct ReportKey {
    int reference = 0;
    std::string number;       // as the report names it; "" when the modem left it out
    long long received_at = 0;
};

// The same recipient written two ways: the digits compared without leading
// zeros, equal, or the shorter (at least 6 digits) the end of the longer
// ("+4917099990", "004917099990" and "017099990" are one phone). A report
// without a number matches any.
bool same_recipient(const std::string& sent, const std::string& reported);

// The index of the part the report is about, -1 for none.
int match_report(const ReportKey& report, const std::vector<SentPart>& parts,
                 long long window_seconds = kReportWindowSeconds);

// The delivery state of a message from the TP-Status of each part's latest
// report (-1: none yet), for total_parts parts: "failed" when one failed,
// "delivered" when every part was, "trying" when one is still being tried,
// "waiting" otherwise.
std::string message_delivery(const std::vector<int>& part_statuses, int total_parts);

// A part's status is replaced by a later report unless it was final
// (delivered or failed) and the later one is not.
bool report_replaces(int current_status, int new_status);

}  // namespace msgvault
