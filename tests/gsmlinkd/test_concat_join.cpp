// Joining concatenated messages: the decision from the store's entries, and
// the store on disk across restarts and compaction.
#include "concat_join.h"
#include "concat_store.h"
#include "harness.h"

#include <gtest/gtest.h>

namespace {

using concat_join::Entry;
using concat_join::Part;

// part `number` of `total` of reference `reference` from `sender`, with text `text` (ASCII, default alphabet)
Entry part(const std::string& sender, int reference, int total, int number, int64_t received, const std::string& text,
           pdu::Alphabet alphabet = pdu::Alphabet::Gsm7) {
    Entry e;
    e.part.key = {sender, reference, total};
    e.part.number = number;
    e.part.received = received;
    e.part.date = "26/12/21";
    e.part.time = "06:30:0" + std::to_string(number);
    e.part.alphabet = alphabet;
    if (alphabet == pdu::Alphabet::Gsm7) {
        pdu::unicode_to_gsm7(std::u32string(text.begin(), text.end()), e.part.data);
    } else {
        e.part.data = text;
    }
    return e;
}

Entry handed_on(const std::string& sender, int reference, int total) {
    Entry e;
    e.kind = Entry::Kind::HandedOn;
    e.part.key = {sender, reference, total};
    return e;
}

std::string latin1(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) out += c < 0x100 ? static_cast<char>(c) : '?';
    return out;
}

const std::string A = "+491701111111", B = "+491702222222";

TEST(ConcatJoin, DecidesFromTheEntries) {
    static const struct {
        const char* name;
        std::vector<Entry> entries;
        int64_t now;
        std::vector<std::string> ready;  // texts, in order
        std::vector<size_t> waiting;
        int64_t next_expiry;
        size_t duplicates;
    } cases[] = {
        {"in order", {part(A, 7, 2, 1, 10, "Hel"), part(A, 7, 2, 2, 11, "lo")}, 20, {"Hello"}, {}, -1, 0},
        {"out of order", {part(A, 7, 3, 3, 10, "c"), part(A, 7, 3, 1, 11, "a"), part(A, 7, 3, 2, 12, "b")}, 20,
         {"abc"}, {}, -1, 0},
        {"one part still missing", {part(A, 7, 3, 3, 10, "c"), part(A, 7, 3, 1, 11, "a")}, 20, {}, {0, 1}, 10 + 100, 0},
        {"a duplicate is used once",
         {part(A, 7, 2, 1, 10, "a"), part(A, 7, 2, 1, 11, "X"), part(A, 7, 2, 2, 12, "b")}, 20, {"ab"}, {}, -1, 1},
        {"another sender with the same reference waits apart",
         {part(A, 7, 2, 1, 10, "a1"), part(B, 7, 2, 2, 11, "b2"), part(A, 7, 2, 2, 12, "a2")}, 20, {"a1a2"}, {1},
         111, 0},
        {"the same reference with another total is another message",
         {part(A, 7, 2, 1, 10, "x"), part(A, 7, 3, 2, 11, "y")}, 20, {}, {0, 1}, 110, 0},
        {"the time-out hands on what came, with markers",
         {part(A, 7, 4, 2, 10, "b"), part(A, 7, 4, 4, 15, "d")}, 110,
         {"<part 1 of 4 missing>b<part 3 of 4 missing>d"}, {}, -1, 0},
        {"not yet at the time-out", {part(A, 7, 2, 2, 10, "b")}, 109, {}, {0}, 110, 0},
        {"handed on: its parts are done with", {part(A, 7, 2, 1, 10, "a"), part(A, 7, 2, 2, 11, "b"),
                                                  handed_on(A, 7, 2)}, 20, {}, {}, -1, 0},
        {"a reference come round again starts a new message",
         {part(A, 7, 2, 1, 10, "a"), part(A, 7, 2, 2, 11, "b"), handed_on(A, 7, 2), part(A, 7, 2, 2, 30, "new")},
         40, {}, {3}, 130, 0},
        {"ready in the order of their first part",
         {part(B, 1, 2, 1, 10, "B"), part(A, 2, 2, 1, 11, "A"), part(A, 2, 2, 2, 12, "a"), part(B, 1, 2, 2, 13, "b")},
         20, {"Bb", "Aa"}, {}, -1, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        concat_join::Decision d = concat_join::decide(row.entries, row.now, 100);
        std::vector<std::string> ready;
        for (const auto& joined : d.ready) ready.push_back(latin1(joined.text));
        EXPECT_EQ(ready, row.ready);
        EXPECT_EQ(d.waiting, row.waiting);
        EXPECT_EQ(d.next_expiry, row.next_expiry);
        EXPECT_EQ(d.duplicates, row.duplicates);
    }
}

TEST(ConcatJoin, RunsOfOneAlphabetAreJoinedBeforeDecoding) {
    // a sender that cut an escape and a surrogate pair between parts
    std::vector<Entry> entries = {part(A, 9, 4, 1, 1, "x"), part(A, 9, 4, 2, 2, "y"),
                                  part(A, 9, 4, 3, 3, std::string("\xD8\x3D", 2), pdu::Alphabet::Ucs2),
                                  part(A, 9, 4, 4, 4, std::string("\xDE\x00", 2), pdu::Alphabet::Ucs2)};
    entries[0].part.data += '\x1B';   // ESC ...
    entries[1].part.data.insert(0, 1, '\x65');  // ... e: the euro sign
    concat_join::Decision d = concat_join::decide(entries, 5, 100);
    ASSERT_EQ(d.ready.size(), 1u);
    EXPECT_EQ(d.ready[0].text, U"x\u20ACy\U0001F600");
    EXPECT_FALSE(d.ready[0].all_gsm7);
    EXPECT_EQ(d.ready[0].date, "26/12/21");
    EXPECT_EQ(d.ready[0].time, "06:30:01");
    EXPECT_TRUE(d.ready[0].missing.empty());
}

TEST(ConcatJoin, EntriesRoundTripAndBadBytesAreRefused) {
    Entry p = part(std::string("odd\0sender:5:", 13), 0xBEEF, 255, 255, 1234567890123, std::string("\0\xFF:", 3),
                   pdu::Alphabet::Data8);
    for (const Entry& e : {p, handed_on(A, 3, 2)}) {
        Entry back;
        ASSERT_TRUE(concat_join::decode(concat_join::encode(e), back));
        EXPECT_EQ(concat_join::encode(back), concat_join::encode(e));
    }
    Entry back;
    ASSERT_TRUE(concat_join::decode(concat_join::encode(p), back));
    EXPECT_EQ(back.part.key.sender, p.part.key.sender);
    EXPECT_EQ(back.part.data, p.part.data);
    EXPECT_EQ(back.part.received, 1234567890123);
    std::string good = concat_join::encode(p);
    for (const std::string& bad : {std::string(), std::string("X"), good.substr(0, good.size() - 1), good + "1",
                                   std::string("P13:+491701111111:1:7"), std::string("H1:a1:71:1"),
                                   concat_join::encode(part(A, 1, 2, 3, 0, "x"))}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(concat_join::decode(bad, back));
    }
    EXPECT_TRUE(concat_join::is_part({7, 2, 1, false}));
    EXPECT_FALSE(concat_join::is_part({-1, 2, 1, false}));
    EXPECT_FALSE(concat_join::is_part({7, 1, 1, false}));
    EXPECT_FALSE(concat_join::is_part({7, 2, 0, false}));
    EXPECT_FALSE(concat_join::is_part({7, 2, 3, false}));
}

TEST(ConcatStore, PartsSurviveARestartAndCompactionKeepsTheWaitingOnes) {
    harness::TempRoot root;
    const std::string path = gsmlinkd::concat_store_path(2);
    {
        gsmlinkd::ConcatStore store(path, 100);
        ASSERT_TRUE(store.open());
        EXPECT_EQ(store.add(part(A, 1, 2, 2, 10, "lo").part), gsmlinkd::ConcatStore::Stored::stored);
        EXPECT_EQ(store.add(part(B, 1, 3, 1, 11, "b1").part), gsmlinkd::ConcatStore::Stored::stored);
    }
    // a restart between the parts
    gsmlinkd::ConcatStore store(path, 100);
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.entries(), 2u);
    EXPECT_EQ(store.add(part(A, 1, 2, 1, 20, "Hel").part), gsmlinkd::ConcatStore::Stored::stored);
    concat_join::Decision d = store.decide(21, 100);
    ASSERT_EQ(d.ready.size(), 1u);
    EXPECT_EQ(latin1(d.ready[0].text), "Hello");
    ASSERT_TRUE(store.mark_handed_on(d.ready[0].key));
    EXPECT_TRUE(store.decide(21, 100).ready.empty());
    // two of four entries are done with: compaction keeps B's part only
    ASSERT_TRUE(store.compact(21, 100));
    EXPECT_EQ(store.entries(), 1u);
    gsmlinkd::ConcatStore again(path, 100);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(again.entries(), 1u);
    d = again.decide(200, 100);  // B timed out
    ASSERT_EQ(d.ready.size(), 1u);
    EXPECT_EQ(latin1(d.ready[0].text), "b1<part 2 of 3 missing><part 3 of 3 missing>");
}

TEST(ConcatStore, AFullStoreRefusesAPartAndTakesTheMark) {
    harness::TempRoot root;
    gsmlinkd::ConcatStore store(gsmlinkd::concat_store_path(0), 2);
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.add(part(A, 1, 3, 1, 1, "a").part), gsmlinkd::ConcatStore::Stored::stored);
    EXPECT_EQ(store.add(part(A, 1, 3, 2, 1, "b").part), gsmlinkd::ConcatStore::Stored::stored);
    // the part stays on the modem until there is room
    EXPECT_EQ(store.add(part(A, 1, 3, 3, 1, "c").part), gsmlinkd::ConcatStore::Stored::full);
    concat_join::Decision d = store.decide(1000, 100);
    ASSERT_EQ(d.ready.size(), 1u);
    EXPECT_TRUE(store.mark_handed_on(d.ready[0].key));
    EXPECT_TRUE(store.compact(1000, 100));
    EXPECT_EQ(store.entries(), 0u);
    EXPECT_EQ(store.add(part(A, 1, 3, 3, 1001, "c").part), gsmlinkd::ConcatStore::Stored::stored);
}

}  // namespace
