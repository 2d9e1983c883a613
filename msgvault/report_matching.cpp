#include "report_matching.h"

#include "sms_causes.h"

namespace msgvault {

namespace {

std::string significant_digits(const std::string& number) {
    std::string digits;
    for (char c : number) {
        if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
    }
    return digits;
}

bool final_status(int status) {
    return status >= 0 && sms_causes::status_class(status) != sms_causes::Delivery::Trying;
}

}  // namespace

bool same_recipient(const std::string& sent, const std::string& reported) {
    if (reported.empty()) return true;
    const std::string a = significant_digits(sent), b = significant_digits(reported);
    if (a == b) return !a.empty();
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    return shorter.size() >= 6 && longer.compare(longer.size() - shorter.size(), shorter.size(), shorter) == 0;
}

int match_report(const ReportKey& report, const std::vector<SentPart>& parts, long long window_seconds) {
    int best = -1;
    for (size_t i = 0; i < parts.size(); ++i) {
        const SentPart& part = parts[i];
        if (part.reference != report.reference % 256) continue;
        if (part.sent_at > report.received_at + kReportEarlySeconds) continue;
        if (report.received_at - part.sent_at > window_seconds) continue;
        if (!same_recipient(part.number, report.number)) continue;
        if (best < 0 || part.sent_at > parts[best].sent_at ||
            (part.sent_at == parts[best].sent_at && part.outcome > parts[best].outcome)) {
            best = static_cast<int>(i);
        }
    }
    return best;
}

std::string message_delivery(const std::vector<int>& part_statuses, int total_parts) {
    bool trying = false;
    int delivered = 0;
    for (int status : part_statuses) {
        if (status < 0) continue;
        switch (sms_causes::status_class(status)) {
        case sms_causes::Delivery::Failed: return "failed";
        case sms_causes::Delivery::Trying: trying = true; break;
        case sms_causes::Delivery::Delivered: ++delivered; break;
        }
    }
    if (total_parts > 0 && delivered >= total_parts) return "delivered";
    return trying ? "trying" : "waiting";
}

bool report_replaces(int current_status, int new_status) {
    return !final_status(current_status) || final_status(new_status);
}

}  // namespace msgvault
