// The outcome of a message as gsmlinkd hands it to msgvault: in process,
// against a scripted modem line, with the outcome socket bound by the test
// (or not: msgvault is down).
#include "contract.h"
#include "exchange_fixture.h"
#include "gsmlinkd.h"
#include "harness.h"
#include "outcome_record.h"
#include "platform.h"
#include "scripted_line.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace {

using testing_support::ScriptedLine;

// The modem asks for the message text with this prompt, so the script of a part that gets through
// has two entries: the prompt, then the result with its reference.
const std::string kPrompt = "\r\n> ";

// Plays msgvault's side of the outcome socket around a daemon state that runs in this process. A
// test begins an outcome, sends its parts over a scripted line and finishes it, then reads what
// arrived.
class Outcomes : public testing_support::Exchange {
protected:
    // Holds no descriptor until msgvault_up() is called; a test that leaves it so has nobody
    // listening at the socket.
    platform::UniqueFd vault;

    // The base class goes first because the lines after it work on its d. The sending socket is
    // opened here, before a test binds the receiving end, so the daemon side has to manage without
    // a receiver at this point.
    void SetUp() override {
        Exchange::SetUp();
        d.health.modem_enabled = 1;
        gsmlinkd::open_outcome_socket(d, d.outcomes);
    }

    void msgvault_up() { vault = platform::bind_unix_dgram(contract::kOutcomeSocket); }

    // The next record msgvault got, within a second.
    bool next_outcome(outcome_record::Outcome& outcome) {
        // Waiting with select keeps a missing record from blocking the test in recv: a timeout or
        // an error gives false. The stop test below relies on that to show that nothing was sent.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(vault.get(), &readable);
        if (platform::select_wait(vault.get() + 1, &readable, nullptr, 50) <= 0) return false;
        // The socket carries datagrams, so one recv takes one whole record, and whatever did not
        // fit the buffer would be lost. Hence the size of the longest record.
        char buffer[outcome_record::kMaxLength];
        ssize_t n = ::recv(vault.get(), buffer, sizeof buffer, 0);
        return n > 0 && outcome_record::decode(buffer, static_cast<size_t>(n), outcome);
    }

    // Number and text are copied into writable arrays, which cut them at 63 and 299 characters.
    // The part number is set before sendsms, as the outcome files the modem's reference under the
    // current part. The tests expect 1 for a part sent and 0 for one that failed.
    int send_part(ScriptedLine& line, int part, const char* number, const char* text) {
        d.channel.ttyfd = line.daemon_fd();
        char n[64], t[300];
        std::snprintf(n, sizeof n, "%s", number);
        std::snprintf(t, sizeof t, "%s", text);
        gsmlinkd::set_current_part(d.outcomes, part);
        return gsmlinkd::sendsms(d, n, t);
    }
};

// Two parts make one record, which is handed over by finish_outcome and not part by part. The
// references 254 and 255 differ so that a mix-up between the parts would show.
TEST_F(Outcomes, EachPartsReferenceAndTheResult) {
    msgvault_up();
    ScriptedLine line({kPrompt, "\r\n+CMGS: 254\r\n\r\nOK\r\n", kPrompt, "\r\n+CMGS: 255\r\n\r\nOK\r\n"});
    ASSERT_TRUE(line.ok());
    gsmlinkd::begin_job_outcome(d, d.outcomes, "/var/tmp/job17", 2, 0, "+4917099990", 2);
    EXPECT_EQ(send_part(line, 1, "+4917099990", "one"), 1);
    EXPECT_EQ(send_part(line, 2, "+4917099990", "two"), 1);
    gsmlinkd::finish_outcome(d, d.outcomes);
    outcome_record::Outcome o;
    ASSERT_TRUE(next_outcome(o));
    EXPECT_TRUE(o.sent);
    EXPECT_EQ(o.job, "/var/tmp/job17");
    EXPECT_EQ(o.recipient, 2);
    EXPECT_EQ(o.number, "+4917099990");
    EXPECT_EQ(o.total_parts, 2);
    ASSERT_EQ(o.parts.size(), 2u);
    EXPECT_EQ(o.parts[0].number, 1);
    EXPECT_EQ(o.parts[0].reference, 254);
    EXPECT_EQ(o.parts[1].number, 2);
    EXPECT_EQ(o.parts[1].reference, 255);
    EXPECT_EQ(o.reason, "");
    EXPECT_LE(o.taken_at, o.finished_at);
    // the log lines as they always were
    EXPECT_TRUE(logged("sentlog: [SENT TO] : +4917099990 : [MSG] : one"));
}

// Every way a part fails has its reason; with message_log_ids=1 the fail
// log names the message and the reason.
TEST_F(Outcomes, FailuresCarryTheirReason) {
    msgvault_up();
    // The file has to be in place before the settings are read on the next line; writing it later
    // would leave the fail log without id and reason.
    root.write(contract::initstrings_path(0), "message_log_ids=1\n");
    gsmlinkd::read_outcome_settings(d, d.outcomes);
    // The first two rows script three failures because a part is tried three times before it is
    // given up. The refused numbers have an empty script: they are turned down before the modem is
    // asked. "+4917012345678" has 13 digits against a limit of 10, while a limit of 0 lets the
    // other numbers through unmeasured.
    static const struct {
        const char* what;
        std::vector<std::string> answers;
        const char* number;
        int32_t max_digits;
        const char* reason;
        const char* logged;  // nullptr: no fail log line
    } rows[] = {
        {"the network refuses three times", {kPrompt, "\r\n+CMS ERROR: 38\r\n", kPrompt, "\r\n+CMS ERROR: 38\r\n",
                                              kPrompt, "\r\n+CMS ERROR: 38\r\n"},
         "0170", 0, "+CMS ERROR: 38 (network out of order)",
         "faillog: [FAILED TO] : 0170 : [ID] : 77 : [REASON] : +CMS ERROR: 38 (network out of order) : [MSG] : hi"},
        {"no prompt three times", {"\r\nERROR\r\n", "\r\nERROR\r\n", "\r\nERROR\r\n"}, "0170", 0,
         "ERROR from the modem", "faillog: [FAILED TO] : 0170 : [ID] : 77 : [REASON] : ERROR from the modem : [MSG] : hi"},
        {"too many digits", {}, "+4917012345678", 10, "number refused: international messaging is disabled",
         "[REASON] : number refused: international messaging is disabled : [MSG] : International messaging"},
        {"no digit at all", {}, "VODAFONE", 0, "number refused: it has no digit", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedLine line(row.answers);
        ASSERT_TRUE(line.ok());
        // Set again for each row, so that a row does not depend on how the failure before it left
        // the modem.
        d.health.modem_enabled = 1;
        d.sending.max_digits = row.max_digits;
        gsmlinkd::begin_direct_outcome(d, d.outcomes, 77, row.number, 1);
        EXPECT_EQ(send_part(line, 1, row.number, "hi"), 0);
        gsmlinkd::finish_outcome(d, d.outcomes);
        outcome_record::Outcome o;
        ASSERT_TRUE(next_outcome(o));
        EXPECT_FALSE(o.sent);
        EXPECT_EQ(o.message_id, 77u);
        EXPECT_EQ(o.reason, row.reason);
        EXPECT_TRUE(o.parts.empty());
        if (row.logged) {
            EXPECT_TRUE(logged(row.logged)) << root.read("/gsmgw.log");
        }
    }
}

// msgvault down: the outcomes wait, and reach it in order once it is back.
TEST_F(Outcomes, WaitForMsgvaultInOrder) {
    // The modem's references 1 and 2 go with the message ids 5 and 6, so the checks at the end can
    // tell a swapped order from a swapped reference.
    ScriptedLine line({kPrompt, "\r\n+CMGS: 1\r\n\r\nOK\r\n", kPrompt, "\r\n+CMGS: 2\r\n\r\nOK\r\n"});
    ASSERT_TRUE(line.ok());
    for (uint32_t id : {5u, 6u}) {
        gsmlinkd::begin_direct_outcome(d, d.outcomes, id, "0170", 1);
        EXPECT_EQ(send_part(line, 1, "0170", "hi"), 1);
        gsmlinkd::finish_outcome(d, d.outcomes);
    }
    // Finishing an outcome without a receiver keeps it: both are counted as waiting and the spool
    // file exists.
    EXPECT_EQ(gsmlinkd::outcomes_waiting(d.outcomes), 2u);
    EXPECT_TRUE(root.exists(contract::outcome_spool_path(0)));
    // The socket must be bound before the waiting outcomes are handed on, or they would find no
    // receiver again.
    msgvault_up();
    gsmlinkd::hand_on_waiting_outcomes(d, d.outcomes);
    EXPECT_EQ(gsmlinkd::outcomes_waiting(d.outcomes), 0u);
    outcome_record::Outcome first, second;
    ASSERT_TRUE(next_outcome(first));
    ASSERT_TRUE(next_outcome(second));
    EXPECT_EQ(first.message_id, 5u);
    EXPECT_EQ(first.parts.at(0).reference, 1);
    EXPECT_EQ(second.message_id, 6u);
    EXPECT_EQ(second.parts.at(0).reference, 2);
}

}  // namespace

namespace {

// An orderly stop: the direct message that waits for the modem and a direct
// message being sent end failed; a job's recipient being sent, or waiting for
// the modem, is left: it is sent again at the next start.
TEST_F(Outcomes, AStopEndsWhatWillNotBeSent) {
    // Each pass sets up two outcomes: the first is put aside by hold_outcome, which makes room for
    // the second as the current one. The current one is a job's recipient both times, so a record
    // can come from the held direct message alone.
    msgvault_up();
    for (bool job_waits : {false, true}) {
        SCOPED_TRACE(job_waits ? "a job's recipient waits" : "a direct message waits");
        if (job_waits) gsmlinkd::begin_job_outcome(d, d.outcomes, "/var/tmp/job2", 2, 0, "0172", 1);
        else gsmlinkd::begin_direct_outcome(d, d.outcomes, 8, "0170", 1);
        gsmlinkd::hold_outcome(d.outcomes);
        gsmlinkd::begin_job_outcome(d, d.outcomes, "/var/tmp/job3", 1, 0, "0171", 1);
        gsmlinkd::end_outcomes_at_stop(d, d.outcomes);
        outcome_record::Outcome o;
        if (!job_waits) {
            ASSERT_TRUE(next_outcome(o));
            EXPECT_EQ(o.message_id, 8u);
            EXPECT_FALSE(o.sent);
            EXPECT_EQ(o.reason, "the daemon stopped before it was sent");
        }
        // After the one record of the first pass, and at once in the second, nothing more may
        // arrive: a failure reported for a job's recipient would contradict its being sent again
        // later.
        EXPECT_FALSE(next_outcome(o));
        // The held place is empty after the stop even when no record was sent for it, so the
        // second pass does not start with a leftover.
        EXPECT_FALSE(gsmlinkd::outcome_held(d.outcomes));
    }
}

}  // namespace
