// What became of a sent message: the outcome record of one recipient and the
// status-report record of one part. gsmlinkd writes both to msgvault's
// outcome socket (contract::kOutcomeSocket), which keeps them in its outcome
// database; gwctl reads them back from there. Both ends use this codec.
//
//   "OUTC^|^1^|^" modem ^|^ job ^|^ recipient ^|^ message id ^|^ number ^|^
//       taken ^|^ finished ^|^ total parts ^|^ parts ^|^ result ^|^ reason ^|^ report asked ^|^
//   "OSRP^|^1^|^" modem ^|^ reference ^|^ number ^|^ status ^|^
//       service-centre time ^|^ discharge time ^|^ received ^|^
//
// The "1" after the tag is the layout. Times are Unix seconds. The parts
// field lists each part the network took, "<part>:<reference>@<seconds after
// taken>" separated by commas ("1:12@0,2:13@3"). Texts (job, number, reason, times of
// the report) are written with '%', '^', '|' and every control byte as %XX,
// so no field ever holds a separator or a line break.
//
// A job's recipient, sent in two parts:
//   "OUTC^|^1^|^0^|^job17.txt^|^2^|^0^|^+4917099990^|^1767225600^|^1767225604^|^2^|^1:12@0,2:13@3^|^sent^|^^|^0^|^"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace outcome_record {

constexpr const char* kOutcomeTag = "OUTC";
constexpr const char* kReportTag = "OSRP";
// A reader takes at most this many bytes of one datagram.
constexpr size_t kMaxLength = 16384;
// The parts an outcome lists by reference; a longer message keeps its
// count (total_parts) and the first ones.
constexpr size_t kMostListedParts = 1000;

// One part that the network took: the message reference of its "+CMGS: N"
// (0 to 255) and when the answer came, in seconds after the outcome's taken time.
struct Part {
    int number = 1;               // the part's place in the message, from 1
    int reference = 0;
    long long sent_after = 0;
};

struct Outcome {
    int modem_index = 0;          // 0 to 7
    std::string job;              // the job file's name; "" for a direct message
    int recipient = 0;            // the job's recipient, counted from 1; 0 for a direct message
    uint32_t message_id = 0;      // the direct message's or API job's id; 0 for none
    std::string number;           // as the job or message named it
    long long taken_at = 0;       // the first part's attempt began
    long long finished_at = 0;    // the last part's answer came or the send was given up
    int total_parts = 0;          // the parts the message has
    std::vector<Part> parts;      // the parts the network took, in order
    bool sent = false;            // every part taken
    std::string reason;           // why not, for a failure: "+CMS ERROR: 38 (network out of order)"
    bool report_requested = false;  // the sends asked for status reports
};

// A status report as the modem gave it (+CDS, or a stored report read back).
struct Report {
    int modem_index = 0;
    int reference = 0;            // the message reference of the part it reports on
    std::string number;           // the recipient the report names
    int status = 0;               // TP-Status
    std::string service_centre_time;  // "27/01/04,22:00:00+04" as the modem wrote it
    std::string discharge_time;
    long long received_at = 0;    // when gsmlinkd took it
};

std::string encode(const Outcome& outcome);
std::string encode(const Report& report);

enum class Kind { None, Outcome, Report };
// Which record a datagram holds, by its tag and layout.
Kind kind_of(const char* data, size_t length);

// False when the datagram is not a whole record of its kind (too few
// fields, a number that is not one, a bad escape, a modem index above 7).
bool decode(const char* data, size_t length, Outcome& outcome);
bool decode(const char* data, size_t length, Report& report);

// The parts field alone ("1:12@0,2:13@3"), as msgvault stores it.
std::string encode_parts(const std::vector<Part>& parts);
bool decode_parts(const std::string& text, std::vector<Part>& parts);

// What an outcome belongs to, as gwctl and the log lines name it:
// "job17.txt#2" for a job's recipient, "17" for a message id.
std::string source_name(const Outcome& outcome);

}  // namespace outcome_record
