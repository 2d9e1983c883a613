// What a send answer says about the part it answers, as pure functions: the
// message reference the network gave it ("+CMGS: 12"), why a part was not
// taken, and the settings that ask sends for status reports.
#pragma once

#include <cstddef>
#include <string>

namespace gsmlinkd {

// The reference of "+CMGS: <mr>" (text mode) or "+CMGS: <mr>,<ackpdu>"
// (PDU mode), 0 to 255, from the line that begins with it; -1 when the
// answer holds no such line with a number.
int cmgs_reference(const char* bytes, size_t length);

// Why an answer to the text or to the command is no acceptance, for the
// outcome and the fail log: "+CMS ERROR: 38 (network out of order)",
// "+CME ERROR: 10", "ERROR from the modem", "no answer from the modem"
// (nothing came) or "unexpected answer: ..." (its first line, shown in
// printable ASCII, at most 60 characters).
std::string send_failure_reason(const char* bytes, size_t length);

// The reasons of the failures that need no answer.
constexpr const char* kReasonNoAnswer = "no answer from the modem";
constexpr const char* kReasonNoPrompt = "no prompt from the modem";
constexpr const char* kReasonModemDisabled = "modem disabled";
constexpr const char* kReasonTooLong = "too long";
constexpr const char* kReasonLineFailed = "the modem line failed";
constexpr const char* kReasonCancelled = "cancelled";
// "number refused: " and why
std::string number_refused(const char* why);

// A delivery_reports=1 modem asks for a status report on every send: the
// AT+CSMP command with the status-report-request bit (0x20) set in its
// first octet ("AT+CSMP=17,167,0,0" becomes "AT+CSMP=49,167,0,0"). Any
// other command, or one whose first parameter is no number, unchanged.
std::string with_report_request(const std::string& command);

// The same modem's AT+CNMI: its fourth parameter <ds> set to the given
// value (1: reports straight to the line as +CDS, 2: stored, +CDSI), the
// others as they are ("AT+CNMI=2,2,0,0,0" with 1 becomes "AT+CNMI=2,2,0,1,0";
// "AT+CNMI=2,1" becomes "AT+CNMI=2,1,,1"). Any other command unchanged.
std::string with_report_indication(const std::string& command, int ds);

}  // namespace gsmlinkd
