// The persistent record spool: order, bound, restart, a torn last record,
// a damaged file moved aside.
#include "record_spool.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

using record_spool::RecordSpool;

namespace {

// Given both to the spool and to the test root, so root.read and root.write work on the very file
// the spool uses.
const char kPath[] = "/var/spool/gsmlinkd/test.spool";

// Reads without removing: index 0 is the oldest record still waiting, and records already handed
// on are not counted. A failed read is reported with EXPECT, because the ASSERT macros return
// without a value and do not compile in a function that returns one.
std::vector<std::string> all_records(const RecordSpool& spool) {
    std::vector<std::string> out;
    for (size_t i = 0; i < spool.count(); ++i) {
        std::string r;
        EXPECT_TRUE(spool.read(i, r));
        out.push_back(r);
    }
    return out;
}

// a record with bytes a text format would trip over
std::string record(int n) { return std::string("rec ") + std::to_string(n) + std::string("\0\r\n^|^\xff", 7); }

}  // namespace

// Writer and reader share this function, so the other tests would pass with any checksum that
// agrees with itself. Only a published value ties it to the standard one.
TEST(RecordSpoolTest, Crc32MatchesTheKnownVector) {
    // the check value of CRC-32/ISO-HDLC, as zlib's crc32() gives it
    EXPECT_EQ(record_spool::crc32("123456789"), 0xcbf43926u);
    EXPECT_EQ(record_spool::crc32(""), 0u);
}

// Removal first only marks entries, and the file is rewritten once more are handed on than wait.
// Order and indexes must look the same to the caller before and after that.
TEST(RecordSpoolTest, HandsOnOldestFirstAcrossRemovalsAndCompaction) {
    // The root is declared before the spool, so it is in place when the spool opens its path and
    // is destroyed after it.
    harness::TempRoot root;
    RecordSpool spool(kPath, 100);
    ASSERT_TRUE(spool.open());
    EXPECT_TRUE(spool.empty());
    for (int i = 0; i < 10; ++i) ASSERT_EQ(spool.append(record(i)), RecordSpool::Append::stored);
    std::string first;
    ASSERT_TRUE(spool.oldest(first));
    EXPECT_EQ(first, record(0));

    // 3 handed on against 7 waiting.
    ASSERT_TRUE(spool.remove_oldest(3));  // marked, not yet compacted
    EXPECT_EQ(all_records(spool), (std::vector<std::string>{record(3), record(4), record(5), record(6), record(7),
                                                             record(8), record(9)}));
    // 6 handed on against 4 waiting. The append that follows shows that the rewritten file still
    // takes records at its end.
    ASSERT_TRUE(spool.remove_oldest(3));  // now more handed on than waiting: compacted
    ASSERT_EQ(spool.append(record(10)), RecordSpool::Append::stored);
    EXPECT_EQ(all_records(spool), (std::vector<std::string>{record(6), record(7), record(8), record(9), record(10)}));

    ASSERT_TRUE(spool.remove_oldest(5));
    EXPECT_TRUE(spool.empty());
    EXPECT_FALSE(spool.oldest(first));
    // an empty spool is just its header again
    EXPECT_EQ(root.read(kPath), "GWSPOOL1\n");
}

TEST(RecordSpoolTest, AFullSpoolRefusesAndKeepsWhatItHas) {
    harness::TempRoot root;
    RecordSpool spool(kPath, 3);
    ASSERT_TRUE(spool.open());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(spool.append(record(i)), RecordSpool::Append::stored);
    EXPECT_TRUE(spool.full());
    EXPECT_EQ(spool.append(record(3)), RecordSpool::Append::full);
    EXPECT_EQ(all_records(spool), (std::vector<std::string>{record(0), record(1), record(2)}));
    // The bound is on waiting records: with 3 allowed and 1 removed, exactly one more fits, and
    // the next is refused again.
    ASSERT_TRUE(spool.remove_oldest(1));
    EXPECT_EQ(spool.append(record(3)), RecordSpool::Append::stored);
    EXPECT_EQ(spool.append(record(4)), RecordSpool::Append::full);

    // A second object on the same path knows only what the file holds, so this shows that the
    // refused records left no trace there and that the removal was written.
    RecordSpool again(kPath, 3);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(all_records(again), (std::vector<std::string>{record(1), record(2), record(3)}));
}

TEST(RecordSpoolTest, ARestartFindsTheRecordsStillWaitingInOrder) {
    harness::TempRoot root;
    {
        RecordSpool spool(kPath, 100);
        ASSERT_TRUE(spool.open());
        for (int i = 0; i < 6; ++i) ASSERT_EQ(spool.append(record(i)), RecordSpool::Append::stored);
        // 2 handed on against 4 waiting is too few to compact, so the reopened spool has to skip
        // the marked entries itself.
        ASSERT_TRUE(spool.remove_oldest(2));  // a marker only: the file still holds all six
    }
    RecordSpool spool(kPath, 100);
    ASSERT_TRUE(spool.open());
    EXPECT_EQ(all_records(spool), (std::vector<std::string>{record(2), record(3), record(4), record(5)}));
    ASSERT_EQ(spool.append(record(6)), RecordSpool::Append::stored);
    // Four found again and one appended.
    EXPECT_EQ(spool.count(), 5u);
    // Marked entries are a normal state of the file and must not be taken for a torn or damaged
    // one.
    EXPECT_FALSE(harness::log_contains(root.log_file(), "torn"));
    EXPECT_FALSE(harness::log_contains(root.log_file(), "damaged"));
}

// A crash in the middle of an append leaves part of the last entry; each
// cut (in the length, the payload, the checksum) and a tail of zeros (a
// file system that grew the file before the data came) is dropped.
TEST(RecordSpoolTest, ATornLastRecordIsDroppedWithALogLine) {
    harness::TempRoot root;
    std::string whole;
    {
        RecordSpool spool(kPath, 100);
        ASSERT_TRUE(spool.open());
        ASSERT_EQ(spool.append(record(0)), RecordSpool::Append::stored);
        ASSERT_EQ(spool.append(record(1)), RecordSpool::Append::stored);
        whole = root.read(kPath);
    }
    // Offset of the second entry: 9 bytes of file header, then the first entry with 4 of length, 1
    // more byte, the payload and 4 of checksum. record(0) has 12 bytes, so an entry takes 21, the
    // second starts at 30 and the whole file has 51.
    size_t last_entry = 9 + 4 + 1 + record(0).size() + 4;
    struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"in the length", whole.substr(0, last_entry + 2)},
        {"in the payload", whole.substr(0, last_entry + 8)},
        {"in the checksum", whole.substr(0, whole.size() - 1)},
        {"zeros for the payload", whole.substr(0, last_entry + 5) + std::string(whole.size() - last_entry - 5, '\0')},
        {"zeros after the records", whole + std::string(100, '\0')},
    };
    // The cuts leave 32, 38 and 50 bytes of the 51. The zeros for the payload start at 35, the
    // first payload byte, and fill the file up to 51 again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.write(kPath, c.bytes);
        ::truncate(root.log_file().c_str(), 0);
        RecordSpool spool(kPath, 100);
        ASSERT_TRUE(spool.open());
        // Only the case with 100 zeros added is longer than the whole file, and there both records
        // are intact. The case with a zeroed payload has the same 51 bytes, so the comparison must
        // be strict.
        bool whole_second = c.bytes.size() > whole.size();
        EXPECT_EQ(all_records(spool),
                  whole_second ? (std::vector<std::string>{record(0), record(1)}) : std::vector<std::string>{record(0)});
        // The log was emptied for this case, so the line comes from the open just made.
        EXPECT_TRUE(harness::log_contains(root.log_file(), "torn last record dropped"));
        // A torn end is expected after a crash and is cut off in place; only damage moves the file
        // aside.
        EXPECT_FALSE(root.exists(std::string(kPath) + ".corrupt"));
        // the next append lands after what was kept, readable after a restart
        ASSERT_EQ(spool.append(record(7)), RecordSpool::Append::stored);
        RecordSpool again(kPath, 100);
        ASSERT_TRUE(again.open());
        EXPECT_EQ(again.count(), whole_second ? 3u : 2u);
        std::string last;
        ASSERT_TRUE(again.read(again.count() - 1, last));
        EXPECT_EQ(last, record(7));
    }
}

// Unlike a torn end, damage with more data behind it is not simply dropped: the records before it
// stay in the spool, and the old file is kept whole under another name.
TEST(RecordSpoolTest, ADamagedFileIsMovedAsideAndTheRecordsBeforeItKept) {
    harness::TempRoot root;
    std::string whole;
    {
        RecordSpool spool(kPath, 100);
        ASSERT_TRUE(spool.open());
        for (int i = 0; i < 3; ++i) ASSERT_EQ(spool.append(record(i)), RecordSpool::Append::stored);
        whole = root.read(kPath);
    }
    size_t entry = 4 + 1 + record(0).size() + 4;
    std::string flipped = whole;
    // The second entry starts at 9 + 21 = 30 and its payload at 35, so this is byte 37, the "c" of
    // "rec 1", which becomes "C". The length still fits, and only the checksum can tell.
    flipped[9 + entry + 7] ^= 0x20;  // a payload byte of the second record
    std::string bad_length = whole;
    bad_length[9 + entry] = '\x7f';  // the second record's length
    struct {
        const char* name;
        std::string bytes;
        size_t kept;
    } cases[] = {
        {"a flipped byte", flipped, 1},
        {"a bad length", bad_length, 1},
        {"not a spool", "some other file\n" + whole, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.write(kPath, c.bytes);
        RecordSpool spool(kPath, 100);
        ASSERT_TRUE(spool.open());
        // The third record is intact in the first two cases but is not taken, since reading ends
        // at the first bad entry. It remains in the file moved aside.
        EXPECT_EQ(spool.count(), c.kept);
        if (c.kept) {
            std::string r;
            ASSERT_TRUE(spool.oldest(r));
            EXPECT_EQ(r, record(0));
        }
        // The root is shared by all cases, so the names are taken one after the other: .corrupt,
        // .corrupt.1, .corrupt.2. An earlier file is never overwritten.
        std::string aside = std::string(kPath) + (n == 0 ? ".corrupt" : ".corrupt." + std::to_string(n));
        ASSERT_TRUE(root.exists(aside));
        EXPECT_EQ(root.read(aside), c.bytes);  // moved aside untouched, for someone to look at
        EXPECT_TRUE(harness::log_contains(root.log_file(), "moved aside to"));
        // The spool goes on working in a new file after the move.
        EXPECT_EQ(spool.append(record(9)), RecordSpool::Append::stored);
        ++n;
    }
}

TEST(RecordSpoolTest, AFailedWriteLeavesNothingBehind) {
    harness::TempRoot root;
    RecordSpool spool(kPath, 100);
    EXPECT_EQ(spool.append(record(0)), RecordSpool::Append::failed);  // not open
    ASSERT_TRUE(spool.open());
    // One byte over the largest record. It is refused as failed, not full, because removing
    // records would not make it fit.
    EXPECT_EQ(spool.append(std::string(record_spool::kMaxRecordSize + 1, 'x')), RecordSpool::Append::failed);
    EXPECT_TRUE(spool.empty());
    // Comparing the whole file would also reveal part of an entry, which the count alone might
    // not.
    EXPECT_EQ(root.read(kPath), "GWSPOOL1\n");
}
