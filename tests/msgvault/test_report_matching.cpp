// The matcher of status reports and the delivery state of a message, as tables.
#include "report_matching.h"

#include <gtest/gtest.h>

namespace {

using msgvault::SentPart;

TEST(ReportMatching, SameRecipientWrittenTwoWays) {
    static const struct {
        const char* sent;
        const char* reported;
        bool same;
    } rows[] = {
        {"+4917099990", "+4917099990", true},
        {"004917099990", "+4917099990", true},
        {"017099990", "+4917099990", true},
        {"+4917099990", "", true},
        {"+4917099990", "+4917099991", false},
        {"12345", "+4912345", false},  // too short to tell by its end
        {"", "+4917099990", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.sent) + " / " + row.reported);
        EXPECT_EQ(msgvault::same_recipient(row.sent, row.reported), row.same);
    }
}

// Several recipients, several parts, references that came round again.
TEST(ReportMatching, TheLatestPartOfItsReferenceAndRecipient) {
    const long long t = 1767225600;
    const std::vector<SentPart> parts = {
        {1, 1, 12, "+4917011111", t},          // 0
        {1, 2, 13, "+4917011111", t + 2},      // 1
        {2, 1, 14, "+4917022222", t + 4},      // 2
        {2, 2, 15, "+4917022222", t + 6},      // 3
        {3, 1, 12, "+4917011111", t + 3600},   // 4: reference 12 again, 256 sends later
        {4, 1, 200, "+4917033333", t - 8 * 24 * 3600},  // 5: older than the window
        {5, 1, 16, "+4917044444", t + 100},    // 6
    };
    static const struct {
        const char* what;
        int reference;
        const char* number;
        long long after;  // the report came this long after t
        int part;
    } rows[] = {
        {"the first recipient's second part", 13, "+4917011111", 60, 1},
        {"the second recipient's first part", 14, "004917022222", 60, 2},
        {"a reference used twice: the later send", 12, "+4917011111", 7200, 4},
        {"a reference used twice: before the later send", 12, "+4917011111", 30, 0},
        {"the right reference for another recipient", 13, "+4917022222", 60, -1},
        {"an unknown reference", 99, "+4917011111", 60, -1},
        {"beyond the window", 200, "+4917033333", 60, -1},
        {"before the send's own answer", 16, "+4917044444", 90, 6},
        {"a report without its number", 15, "", 60, 3},
        {"a reference of 256 or more is taken modulo 256", 256 + 14, "+4917022222", 60, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(msgvault::match_report({row.reference, row.number, t + row.after}, parts), row.part);
    }
}

TEST(ReportMatching, DeliveryOfTheWholeMessage) {
    static const struct {
        std::vector<int> statuses;
        int total;
        const char* delivery;
    } rows[] = {
        {{0, 0, 0}, 3, "delivered"},
        {{0, -1, 0}, 3, "waiting"},
        {{0, 0x21, 0}, 3, "trying"},
        {{0, 0x46, 0x21}, 3, "failed"},
        {{0, 0}, 3, "waiting"},  // a part the network never took
        {{}, 1, "waiting"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.delivery);
        EXPECT_EQ(msgvault::message_delivery(row.statuses, row.total), row.delivery);
    }
    // duplicates: a final status stays unless a final one follows it
    EXPECT_TRUE(msgvault::report_replaces(-1, 0x21));
    EXPECT_TRUE(msgvault::report_replaces(0x21, 0));
    EXPECT_FALSE(msgvault::report_replaces(0, 0x21));
    EXPECT_TRUE(msgvault::report_replaces(0, 0x46));
}

}  // namespace
