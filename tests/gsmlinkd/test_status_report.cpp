// Status reports in text mode as modems write them: +CDS, a stored report
// read back with AT+CMGR, and +CDSI.
#include "status_report.h"

#include <gtest/gtest.h>

namespace {

// Feeds status reports written out as literal text to gsmlinkd's parsers and compares the fields
// of the filled outcome_record::Report with the values the text stands for. No modem or daemon
// runs, so a failure points at the parsing alone. The text-mode forms share one layout behind
// differing headers; the PDU form goes through a parser of its own that also gives a reason when
// it refuses. Refused input is checked by the return value, not by what it leaves in the outputs.
TEST(StatusReport, TextModeLines) {
    static const struct {
        const char* what;
        const char* line;
        // The expected return value. A row with false here ends after that check, so its later
        // columns are filler.
        bool good;
        int reference, status;
        const char* number;
        const char* discharge;
    } rows[] = {
        {"delivered", "+CDS: 6,12,\"+4917099990\",145,\"27/01/04,22:00:00+04\",\"27/01/04,22:00:05+04\",0", true, 12, 0,
         "+4917099990", "27/01/04,22:00:05+04"},
        {"failed, validity expired", "+CDS: 6,255,\"017099990\",129,\"27/01/04,22:00:00+04\",\"27/01/05,22:00:00+04\",70",
         true, 255, 70, "017099990", "27/01/05,22:00:00+04"},
        {"still trying", "+CDS: 6,3,\"+4917099990\",145,\"27/01/04,22:00:00+04\",\"27/01/04,22:00:01+04\",33", true, 3,
         33, "+4917099990", "27/01/04,22:00:01+04"},
        {"no address given", "+CDS: 6,7,,,\"27/01/04,22:00:00+04\",\"27/01/04,22:00:05+04\",0", true, 7, 0, "",
         "27/01/04,22:00:05+04"},
        {"address fields left out", "+CDS: 6,7,\"27/01/04,22:00:00+04\",\"27/01/04,22:00:05+04\",0", true, 7, 0, "",
         "27/01/04,22:00:05+04"},
        {"no blank after the colon", "+CDS:6,9,\"+49170\",145,\"a\",\"b\",0", true, 9, 0, "+49170", "b"},
        {"a PDU-mode header", "+CDS: 25", false, 0, 0, "", ""},
        {"a deliver's first octet", "+CDS: 4,12,\"+49\",145,\"a\",\"b\",0", false, 0, 0, "", ""},
        {"a reference above 255", "+CDS: 6,256,\"+49\",145,\"a\",\"b\",0", false, 0, 0, "", ""},
        {"no status", "+CDS: 6,12,\"+49\",145,\"a\",\"b\",", false, 0, 0, "", ""},
        {"another result", "+CDSI: \"SR\",4", false, 0, 0, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new report for each row: where "" is expected as the number, a number left from the
        // row before can't get in the way.
        outcome_record::Report report;
        ASSERT_EQ(gsmlinkd::parse_cds_text(row.line, report), row.good);
        if (!row.good) continue;
        EXPECT_EQ(report.reference, row.reference);
        EXPECT_EQ(report.status, row.status);
        EXPECT_EQ(report.number, row.number);
        EXPECT_EQ(report.discharge_time, row.discharge);
    }
}

TEST(StatusReport, StoredReportReadBackAndItsIndication) {
    outcome_record::Report report;
    // Behind the status word the fields run as in +CDS: 6, the reference 44, the number with its
    // type 145, the two times and the status 0.
    ASSERT_TRUE(gsmlinkd::parse_cmgr_status_report(
        "+CMGR: \"REC UNREAD\",6,44,\"+4917099990\",145,\"27/01/04,22:00:00+04\",\"27/01/04,22:00:05+04\",0", report));
    EXPECT_EQ(report.reference, 44);
    EXPECT_EQ(report.number, "+4917099990");
    EXPECT_EQ(report.service_centre_time, "27/01/04,22:00:00+04");
    // a received message is none
    EXPECT_FALSE(gsmlinkd::parse_cmgr_status_report(
        "+CMGR: \"REC UNREAD\",\"+4917012345\",,\"26/12/20,10:11:12+04\",145,4,0,0,\"+49170\",145,5", report));
    // The two refusals at the end reuse these variables. One line lacks the index, the other has
    // the right shape but is the indication of a received message.
    std::string store;
    int index = 0;
    ASSERT_TRUE(gsmlinkd::parse_cdsi("+CDSI: \"SR\",4", store, index));
    EXPECT_EQ(store, "SR");
    EXPECT_EQ(index, 4);
    EXPECT_FALSE(gsmlinkd::parse_cdsi("+CDSI: \"SR\"", store, index));
    EXPECT_FALSE(gsmlinkd::parse_cdsi("+CMTI: \"SM\",4", store, index));
}

}  // namespace

namespace {

// A status report PDU as published in a maker's manual, and the same with
// the status octet (its last) of a failure and of a centre still trying.
TEST(StatusReport, PduModeReports) {
    // In order: 00 no service centre address, 06 the first octet, D6 the reference, 0B eleven
    // digits, 91 an international number, then 1326880736F4 with the digits of each octet swapped,
    // 31628870634 and a filler F. Two times of seven octets follow, swapped likewise
    // (11101171955140 is 11/01/11,17:59:15+04), then the status.
    const std::string published = "0006D60B911326880736F4111011719551401110117195714000";
    static const struct {
        const char* status_octet;
        int status;
    } rows[] = {{"00", 0}, {"46", 0x46}, {"21", 0x21}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status_octet);
        // Two hex digits are one octet, so only the status changes and the other fields must come
        // out the same in each row.
        std::string hex = published.substr(0, published.size() - 2) + row.status_octet;
        outcome_record::Report report;
        std::string error;
        ASSERT_TRUE(gsmlinkd::parse_status_report_pdu(hex, report, error)) << error;
        EXPECT_EQ(report.reference, 0xD6);
        EXPECT_EQ(report.number, "+31628870634");
        EXPECT_EQ(report.status, row.status);
        EXPECT_EQ(report.service_centre_time, "11/01/11,17:59:15+04");
        EXPECT_EQ(report.discharge_time, "11/01/11,17:59:17+04");
    }
    outcome_record::Report report;
    std::string error;
    // a received message (SMS-DELIVER) is no report
    EXPECT_FALSE(gsmlinkd::parse_status_report_pdu(
        "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37", report, error));
    EXPECT_FALSE(error.empty());
    // 30 digits are 15 octets: 11 up to the end of the number, then 4 of the 7 octets of the first
    // time. A PDU that breaks off there must be refused.
    EXPECT_FALSE(gsmlinkd::parse_status_report_pdu(published.substr(0, 30), report, error));
}

}  // namespace
