// The rows of the no-loss acceptance table that no other drill covers,
// shortened (tests/acceptance/no_loss_rows.cpp; make acceptance plays the
// whole table): one wind modem's +CMT at 200 a second; waves of 8 to each of
// four modems at once; the inbox's 1 MiB file system full, and Inbox.db held
// under BEGIN EXCLUSIVE by another process, while messages stream in on four
// modems; every fifth message stored and announced with +CMTI. Through the
// whole gateway (gsmlinkd, the forwarder, msgvault in push mode, pushagent,
// the push server): every message offered is in the inbox exactly once and
// pushed; the counts are printed.
#include "no_loss_rows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace acceptance {
// the test's name says the row; its title says what it plays
void PrintTo(const Row& row, std::ostream* out) { *out << "row " << row.name << ": " << row.title; }
}  // namespace acceptance

namespace {

class DrillAcceptanceRow : public ::testing::TestWithParam<acceptance::Row> {};

TEST_P(DrillAcceptanceRow, EveryMessageReachesTheInboxOnceAndIsPushed) {
    const acceptance::Row& row = GetParam();
    if (row.fault == acceptance::Fault::disk_full) {
        std::string why;
        // without mount rights the row holds msgvault's file sizes instead, and says so
        if (!acceptance::enter_private_mounts(&why)) std::printf("no mount namespace: %s\n", why.c_str());
    }
    const acceptance::Result result = acceptance::run_row(row);
    std::printf("%s\n", acceptance::summary_line(result).c_str());
    for (const std::string& note : result.notes) std::printf("  %s\n", note.c_str());
    std::fflush(stdout);
    ASSERT_TRUE(result.ran);
    EXPECT_EQ(result.counts.lost, 0);
    EXPECT_EQ(result.counts.duplicates, 0);
    EXPECT_EQ(result.counts.pushed, result.counts.offered);
}

INSTANTIATE_TEST_SUITE_P(Short, DrillAcceptanceRow, ::testing::ValuesIn(acceptance::short_table()),
                         [](const ::testing::TestParamInfo<acceptance::Row>& info) {
                             return "row_" + info.param.name;
                         });

}  // namespace
