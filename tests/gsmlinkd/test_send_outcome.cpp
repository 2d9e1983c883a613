// The pure readers of a send answer: the message reference, the reason of
// a failure, and the commands that ask for status reports.
#include "send_outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SendOutcome, MessageReferenceOfTheAnswer) {
    static const struct {
        std::string answer;
        int reference;
    } rows[] = {
        {"\r\n+CMGS: 7\r\n\r\nOK\r\n", 7},
        {"\r\n+CMGS: 255\r\n\r\nOK\r\n", 255},
        {"\r\n+CMGS:12\r\n", 12},
        {"\r\n+CMGS: 44,\"27/01/04,22:00:00+04\"\r\n\r\nOK\r\n", 44},  // with the service centre's time stamp
        {"\n+CMGS: 3\nOK\n", 3},                                      // a modem that ends its lines with LF
        {"\r\nOK\r\n", -1},
        {"\r\n+CMGS: \r\n\r\nOK\r\n", -1},
        {"\r\n+CMS ERROR: 38\r\n", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(gsmlinkd::cmgs_reference(row.answer.data(), row.answer.size()), row.reference);
    }
}

TEST(SendOutcome, WhyAnAnswerIsNoAcceptance) {
    static const struct {
        std::string answer;
        const char* reason;
    } rows[] = {
        {"\r\n+CMS ERROR: 38\r\n", "+CMS ERROR: 38 (network out of order)"},
        {"hi\x1a\r\n+CMS ERROR: 500\r\n", "+CMS ERROR: 500 (unknown error)"},
        {"\r\n+CME ERROR: 10\r\n", "+CME ERROR: 10"},
        {"\r\nERROR\r\n", "ERROR from the modem"},
        {"", "no answer from the modem"},
        {"\r\n\r\n", "no answer from the modem"},
        {"AT+CMGS=0170\r\r\nWHAT\x07\r\n", "unexpected answer: WHAT\\x07"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(gsmlinkd::send_failure_reason(row.answer.data(), row.answer.size()), row.reason);
    }
}

TEST(SendOutcome, CommandsThatAskForReports) {
    static const struct {
        const char* command;
        const char* with_request;
    } csmp[] = {
        {"AT+CSMP=17,167,0,0", "AT+CSMP=49,167,0,0"},
        {"AT+CSMP=1,167,0,8", "AT+CSMP=33,167,0,8"},
        {"at+csmp=49,167,0,0", "at+csmp=49,167,0,0"},
        {"AT+CSMP=,167", "AT+CSMP=,167"},
        {"AT+CSCS=\"GSM\"", "AT+CSCS=\"GSM\""},
    };
    for (const auto& row : csmp) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(gsmlinkd::with_report_request(row.command), row.with_request);
    }
    static const struct {
        const char* command;
        int ds;
        const char* with_indication;
    } cnmi[] = {
        {"AT+CNMI=2,2,0,0,0", 1, "AT+CNMI=2,2,0,1,0"},
        {"AT+CNMI=2,1,0,0,0", 2, "AT+CNMI=2,1,0,2,0"},
        {"AT+CNMI=2,1", 1, "AT+CNMI=2,1,,1"},
        {"AT+CMGF=1", 1, "AT+CMGF=1"},
    };
    for (const auto& row : cnmi) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(gsmlinkd::with_report_indication(row.command, row.ds), row.with_indication);
    }
}

}  // namespace
