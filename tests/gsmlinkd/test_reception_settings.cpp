// The reception settings and the list of stored messages being read, pure.
#include "reception_settings.h"
#include "stored_index_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using gsmlinkd::ReceiveAck;
using gsmlinkd::ReceiveMode;

TEST(ReceptionSettings, TheInitListFollowsTheSettingsAndItsDefaultsKeepTheBytes) {
    static const struct {
        const char* file;
        ReceiveAck ack;
        ReceiveMode mode;
        const char* csms;
        const char* cnmi;
        const char* unknown;
    } cases[] = {
        {"", ReceiveAck::None, ReceiveMode::Direct, "AT+CSMS=0", "AT+CNMI=2,2,0,0,0", ""},
        {"receive_ack=none\nreceive_mode=direct\n", ReceiveAck::None, ReceiveMode::Direct, "AT+CSMS=0",
         "AT+CNMI=2,2,0,0,0", ""},
        {"receive_ack=cnma\n", ReceiveAck::Cnma, ReceiveMode::Direct, "AT+CSMS=1", "AT+CNMI=2,2,0,0,0", ""},
        {"receive_mode=store\n", ReceiveAck::None, ReceiveMode::Store, "AT+CSMS=0", "AT+CNMI=2,1,0,0,0", ""},
        {"receive_ack= cnma \nreceive_mode=store\r\n", ReceiveAck::Cnma, ReceiveMode::Store, "AT+CSMS=1",
         "AT+CNMI=2,1,0,0,0", ""},
        {"receive_ack=yes\n", ReceiveAck::None, ReceiveMode::Direct, "AT+CSMS=0", "AT+CNMI=2,2,0,0,0", "yes"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.file);
        std::string file = row.file;
        gsmlinkd::ReceptionSettings s = gsmlinkd::parse_reception_settings(file.data(), file.size());
        EXPECT_EQ(s.ack, row.ack);
        EXPECT_EQ(s.mode, row.mode);
        EXPECT_EQ(s.ack_unknown, row.unknown);
        EXPECT_EQ(gsmlinkd::init_command_for("AT+CSMS=0", s), row.csms);
        EXPECT_EQ(gsmlinkd::init_command_for("AT+CNMI=2,2,0,0,0", s), row.cnmi);
        EXPECT_EQ(gsmlinkd::init_command_for("AT+CMGF=1", s), "AT+CMGF=1");
    }
}

TEST(ReceptionSettings, CountSettings) {
    long n = 0;
    EXPECT_TRUE(gsmlinkd::parse_count_setting(" 5000 ", 100000, &n));
    EXPECT_EQ(n, 5000);
    for (const char* bad : {"", "0", "-3", "12x", "100001", "99999999999"}) {
        SCOPED_TRACE(bad);
        n = 7;
        EXPECT_FALSE(gsmlinkd::parse_count_setting(bad, 100000, &n));
        EXPECT_EQ(n, 7);
    }
}

TEST(StoredIndexList, RoundTripAndDamagedLinesSkipped) {
    std::vector<gsmlinkd::StoredIndexEntry> entries(3);
    entries[0].store = "SM";
    entries[0].index = 12;
    entries[1].store = "ME";
    entries[1].index = 0;
    entries[1].handed_on = true;
    entries[1].record_checksum = 4294967295u;
    entries[2].store = "SM";
    entries[2].index = 3;
    std::string text = gsmlinkd::format_stored_indexes(entries);
    EXPECT_EQ(text, "SM 12 -\nME 0 4294967295\nSM 3 -\n");
    EXPECT_EQ(gsmlinkd::parse_stored_indexes(text), entries);
    // a cut last line, junk, numbers out of range
    std::string damaged = text + "sm 4 -\nSM x -\nSM 70000 -\nSM 5 4294967296\nSM 6 - extra\nSM 7";
    EXPECT_EQ(gsmlinkd::parse_stored_indexes(damaged), entries);
}

}  // namespace

#include "job_file_format.h"
#include "job_recovery.h"

namespace {

TEST(JobRecovery, WhichFilesAreOffered) {
    const std::string whole = job_file::job_file_bytes(0, "hi", {"+4917"});
    const std::set<std::string> listed = {"/var/tmp/listed"};
    static const struct {
        const char* what;
        std::string path;
        double age;
        long max_age;
        std::string bytes;
        bool offered;
    } cases[] = {
        {"young and unlisted", "/var/tmp/a", 10, 600, whole, true},
        {"the setting off", "/var/tmp/a", 10, 0, whole, false},
        {"older than the setting", "/var/tmp/a", 601, 600, whole, false},
        {"listed", "/var/tmp/listed", 10, 600, whole, false},
        {"no recipient", "/var/tmp/a", 10, 600, job_file::job_file_bytes(0, "hi", {}), false},
        {"no text", "/var/tmp/a", 10, 600, job_file::job_file_bytes(0, "", {"+4917"}), false},
        {"cut", "/var/tmp/a", 10, 600, whole.substr(0, whole.size() - 3), false},
        {"not a job", "/var/tmp/a", 10, 600, "hello world, this is text", false},
        {"a path no job entry holds", "/var/tmp/" + std::string(60, 'x'), 10, 600, whole, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(gsmlinkd::offer_as_recovered_job(row.path, row.age, row.max_age, listed, row.bytes), row.offered);
    }
    long age = -1;
    EXPECT_TRUE(gsmlinkd::parse_recovery_age("0", &age));
    EXPECT_EQ(age, 0);
    EXPECT_TRUE(gsmlinkd::parse_recovery_age("3600", &age));
    EXPECT_EQ(age, 3600);
    EXPECT_FALSE(gsmlinkd::parse_recovery_age("1h", &age));
}

}  // namespace
