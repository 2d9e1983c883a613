// msgvault's outcome database in process, under a test root: outcomes and
// reports stored, reports matched (also one that came first), retention.
#include "contract.h"
#include "harness.h"
#include "outcome_store.h"
#include "platform.h"
#include "vault_db.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace {

using outcome_record::Outcome;
using outcome_record::Report;

// Every time in these tests is an offset from this one base, so the retention test can place its
// limits to the second.
const long long kTaken = 1767225600;

// Builds one recipient's record. Whether it counts as sent is derived, not passed in: three parts
// with a total of 3 give sent with no reason, two parts with a total of 3 would give unsent with
// the error text.
Outcome outcome_of(const char* job, int recipient, const char* number, std::vector<outcome_record::Part> parts,
                   int total) {
    Outcome o;
    o.job = job;
    o.recipient = recipient;
    o.number = number;
    o.taken_at = kTaken;
    o.finished_at = kTaken + 10;
    o.total_parts = total;
    o.parts = std::move(parts);
    // Reads the size from o.parts, since the parameter was moved from on the line above.
    o.sent = static_cast<int>(o.parts.size()) == total;
    if (!o.sent) o.reason = "+CMS ERROR: 38 (network out of order)";
    o.report_requested = true;
    return o;
}

// Only the receive time moves with the last argument; both service centre texts stay the same in
// each report, so no test can depend on them.
Report report_of(int reference, const char* number, int status, long long after) {
    Report r;
    r.reference = reference;
    r.number = number;
    r.status = status;
    r.service_centre_time = "27/01/04,22:00:00+04";
    r.discharge_time = "27/01/04,22:00:05+04";
    r.received_at = kTaken + after;
    return r;
}

// The root is declared before the store, so it is set up first and outlives it. Checks open the
// database file by its path instead of asking the store, so they see what was really written.
class OutcomeStore : public ::testing::Test {
protected:
    harness::TempRoot root;
    msgvault::OutcomeStore store;
    std::string db() { return root.host(contract::kOutcomeDbPath); }

    void SetUp() override {
        root.write("/var/Inbox/.keep", "");
        ASSERT_TRUE(msgvault::open_outcome_store(store));
    }
    std::string delivery(const char* job, int recipient) {
        vault_db::Rows rows = vault_db::query(db(), "SELECT delivery, delivery_reason FROM outcomes WHERE job = '" +
                                                        std::string(job) + "' AND recipient = " + std::to_string(recipient));
        return rows.size() == 1 ? rows[0][0] + (rows[0][1].empty() ? "" : ": " + rows[0][1]) : "<none>";
    }
};

// A three-part message to two numbers: each part's report finds its part;
// one recipient's network gives up.
TEST_F(OutcomeStore, ReportsFindTheirPartsAndDecideTheMessage) {
    // The second number of each part is its reference. The two recipients use 10 to 12 and 13 to
    // 15, so no reference is shared.
    ASSERT_TRUE(msgvault::store_outcome(store, outcome_of("job1", 1, "+4917011111", {{1, 10, 0}, {2, 11, 1}, {3, 12, 2}}, 3)));
    ASSERT_TRUE(msgvault::store_outcome(store, outcome_of("job1", 2, "+4917022222", {{1, 13, 3}, {2, 14, 4}, {3, 15, 5}}, 3)));
    EXPECT_EQ(delivery("job1", 1), "waiting");
    for (int reference : {10, 11}) ASSERT_TRUE(msgvault::store_report(store, report_of(reference, "+4917011111", 0, 60)));
    EXPECT_EQ(delivery("job1", 1), "waiting");
    ASSERT_TRUE(msgvault::store_report(store, report_of(12, "+4917011111", 0, 61)));
    EXPECT_EQ(delivery("job1", 1), "delivered");
    ASSERT_TRUE(msgvault::store_report(store, report_of(13, "+4917022222", 0x21, 60)));
    EXPECT_EQ(delivery("job1", 2), "trying");
    // One failed part decides the whole message, although part 3 (reference 15) has no report yet.
    ASSERT_TRUE(msgvault::store_report(store, report_of(14, "+4917022222", 0x46, 70)));
    EXPECT_EQ(delivery("job1", 2), "failed: validity period expired");
    // a duplicate of a delivered part's report changes nothing
    ASSERT_TRUE(msgvault::store_report(store, report_of(12, "+4917011111", 0, 62)));
    EXPECT_EQ(delivery("job1", 1), "delivered");
    // An outcome of 0 marks an unmatched report. Finding none shows that the duplicate was tied to
    // its part too.
    EXPECT_EQ(vault_db::query(db(), "SELECT count(*) FROM reports WHERE outcome = 0")[0][0], "0");
    EXPECT_EQ(vault_db::query(db(), "SELECT count(*) FROM parts WHERE status = 0")[0][0], "3");
}

// A report that came before its outcome was recorded waits unmatched and is
// matched when the outcome comes; one that matches nothing stays unmatched.
TEST_F(OutcomeStore, AnEarlyReportAndAnUnknownOne) {
    ASSERT_TRUE(msgvault::store_report(store, report_of(7, "+4917011111", 0, 1)));
    ASSERT_TRUE(msgvault::store_report(store, report_of(99, "+4917099999", 0, 1)));
    EXPECT_EQ(vault_db::query(db(), "SELECT count(*) FROM reports WHERE outcome = 0")[0][0], "2");
    ASSERT_TRUE(msgvault::store_outcome(store, outcome_of("", 0, "+4917011111", {{1, 7, 0}}, 1)));
    EXPECT_EQ(vault_db::query(db(), "SELECT delivery FROM outcomes")[0][0], "delivered");
    // Only reference 7 was picked up by the new outcome; 99 still waits.
    EXPECT_EQ(vault_db::query(db(), "SELECT reference FROM reports WHERE outcome = 0"), (vault_db::Rows{{"99"}}));
    EXPECT_TRUE(harness::log_contains(root.log_file(), "matches no sent part yet; kept unmatched"));
}

// Outcomes older than the retention go, with their parts and reports.
TEST_F(OutcomeStore, RetentionBySetting) {
    root.write(contract::kMsgvaultConf, "outcome_retention_days=2\n");
    // The setting is read on opening, and the fixture's store was opened before the file was
    // written, so a second store is needed.
    msgvault::OutcomeStore two_days;
    ASSERT_TRUE(msgvault::open_outcome_store(two_days));
    EXPECT_EQ(two_days.retention_days, 2);
    ASSERT_TRUE(msgvault::store_outcome(two_days, outcome_of("old", 1, "+4917011111", {{1, 1, 0}}, 1)));
    ASSERT_TRUE(msgvault::store_report(two_days, report_of(1, "+4917011111", 0, 5)));
    // Age counts from finished_at, which is kTaken + 10. Here the record is one second short of
    // two days and stays; the next call comes one second past two days and removes it. Counted
    // from taken_at it would already be gone here.
    msgvault::prune_outcomes(two_days, kTaken + 10 + 2 * 24 * 3600 - 1);
    EXPECT_EQ(vault_db::query(db(), "SELECT count(*) FROM outcomes")[0][0], "1");
    msgvault::prune_outcomes(two_days, kTaken + 11 + 2 * 24 * 3600);
    for (const char* table : {"outcomes", "parts", "reports"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(vault_db::query(db(), std::string("SELECT count(*) FROM ") + table)[0][0], "0");
    }
    // A value that is no number does not stop the store from opening; the default is used.
    root.write(contract::kMsgvaultConf, "outcome_retention_days=soon\n");
    msgvault::OutcomeStore bad;
    ASSERT_TRUE(msgvault::open_outcome_store(bad));
    EXPECT_EQ(bad.retention_days, msgvault::kDefaultOutcomeRetentionDays);
}

}  // namespace

namespace {

// A record the database does not take (another program holds it locked) is
// held and stored, in order, before the next one.
TEST_F(OutcomeStore, ARecordTheDatabaseRefusedIsStoredBeforeTheNext) {
    ASSERT_TRUE(msgvault::bind_outcome_socket(store));
    platform::UniqueFd sender = platform::unix_dgram_socket();
    // sent, and there for the handler to read (which would wait for one otherwise)
    auto send = [&](const Outcome& o) {
        const std::string bytes = outcome_record::encode(o);
        if (platform::send_unix_dgram(sender.get(), contract::kOutcomeSocket, bytes.data(), bytes.size()) !=
            static_cast<ssize_t>(bytes.size()))
            return false;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(store.socket.get(), &readable);
        return platform::select_wait(store.socket.get() + 1, &readable, nullptr, 10) > 0;
    };
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &locker), SQLITE_OK);
    // The exclusive transaction keeps the store's own connection from writing until the COMMIT
    // below.
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(send(outcome_of("first", 1, "+4917011111", {{1, 1, 0}}, 1)));
    // The datagram has left the socket by now, so the held entry is the only copy of the record.
    EXPECT_FALSE(msgvault::handle_outcome_socket(store, false));
    EXPECT_EQ(store.held.size(), 1u);
    ASSERT_EQ(sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    ASSERT_TRUE(send(outcome_of("second", 1, "+4917011111", {{1, 2, 0}}, 1)));
    // One call stores the held record and then the new one; the ascending ids checked below show
    // that order.
    EXPECT_TRUE(msgvault::handle_outcome_socket(store, false));
    EXPECT_TRUE(store.held.empty());
    EXPECT_EQ(vault_db::query(db(), "SELECT job FROM outcomes ORDER BY id"), (vault_db::Rows{{"first"}, {"second"}}));
}

}  // namespace
