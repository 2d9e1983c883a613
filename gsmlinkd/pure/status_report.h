// Status reports in text mode, as pure functions of the lines modems write:
//
//   +CDS: <fo>,<mr>,[<ra>],[<tora>],<scts>,<dt>,<st>
//     \r\n+CDS: 6,12,"+4917099990",145,"27/01/04,22:00:00+04","27/01/04,22:00:05+04",0\r\n
//   a stored one read back with AT+CMGR:
//     +CMGR: <stat>,<fo>,<mr>,[<ra>],[<tora>],<scts>,<dt>,<st>
//     \r\n+CMGR: "REC UNREAD",6,12,"+4917099990",145,"27/01/04,22:00:00+04","27/01/04,22:00:05+04",0\r\n
//   and its indication: +CDSI: "SR",4
#pragma once

#include "outcome_record.h"

#include <string>
#include <vector>

namespace gsmlinkd {

// The fields of an AT result line after its prefix ("+CDS: "), split at the
// commas outside double quotes, each without its quotes and outer blanks.
std::vector<std::string> result_fields(const std::string& rest);

// A "+CDS:" line (text mode) into a report (modem index and time are the
// caller's): false when it is not one, or is a PDU-mode header ("+CDS: 25").
bool parse_cds_text(const std::string& line, outcome_record::Report& report);

// The header line of an AT+CMGR answer that holds a status report (its
// first octet has message type 2, SMS-STATUS-REPORT): false for any other
// message, so a received message is read as it always was.
bool parse_cmgr_status_report(const std::string& header, outcome_record::Report& report);

// An SMS-STATUS-REPORT PDU (hexadecimal digits, service-centre address
// first, as "+CDS: <length>" is followed by it in PDU mode) into a report;
// false with the reason when it is no status report.
bool parse_status_report_pdu(const std::string& hex, outcome_record::Report& report, std::string& error);

// "+CDSI: <mem>,<index>": the store and index; false when the line is not one.
bool parse_cdsi(const std::string& line, std::string& store, int& index);

}  // namespace gsmlinkd
