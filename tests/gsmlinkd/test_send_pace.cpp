// The pace of sending: its keys, where the answer pace ends a wait, and the
// order of a job's exchanges when no wait is fixed.
#include "exchange_fixture.h"
#include "gsmlinkd.h"
#include "harness.h"
#include "job_file_layout.h"
#include "platform.h"
#include "scripted_line.h"
#include "send_pace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using gsmlinkd::SendPace;
using testing_support::ScriptedLine;

TEST(PaceSettings, KeysAndTheirDefaults) {
    static const struct {
        const char* pace;  // nullptr: no such key
        const char* gap;
        SendPace expected_pace;
        int expected_gap;
        bool problem;
    } cases[] = {
        {nullptr, nullptr, SendPace::Fixed, 0, false},
        {"answer", nullptr, SendPace::Answer, 0, false},
        {"fixed", "250", SendPace::Fixed, 250, false},
        {"answer\r", "20 ", SendPace::Answer, 20, false},  // saved with carriage returns
        {"quick", nullptr, SendPace::Fixed, 0, true},       // not understood: the default stays
        {"Answer", nullptr, SendPace::Fixed, 0, true},
        {"answer", "-5", SendPace::Answer, 0, true},
        {"answer", "20ms", SendPace::Answer, 0, true},
        {"answer", "60000", SendPace::Answer, 60000, false},
        {"answer", "60001", SendPace::Answer, 60000, true},   // cut at the longest gap
        {"answer", "99999999999999999999", SendPace::Answer, 60000, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.pace ? row.pace : "(none)") + " / " + (row.gap ? row.gap : "(none)"));
        std::string problem;
        gsmlinkd::PaceSettings settings = gsmlinkd::pace_settings(row.pace, row.gap, SendPace::Fixed, &problem);
        EXPECT_EQ(settings.pace, row.expected_pace);
        EXPECT_EQ(settings.gap_ms, row.expected_gap);
        EXPECT_EQ(!problem.empty(), row.problem) << problem;
    }
    // a family whose modems answer at once has the answer pace by default
    std::string problem;
    EXPECT_EQ(gsmlinkd::pace_settings(nullptr, nullptr, SendPace::Answer, &problem).pace, SendPace::Answer);
    EXPECT_EQ(gsmlinkd::pace_settings("fixed", nullptr, SendPace::Answer, &problem).pace, SendPace::Fixed);
}

TEST(AnswerPace, AWaitEndsOnTheAwaitedAnswerUpToItsLineEnd) {
    static const struct {
        std::string bytes;
        bool awaiting_prompt;
        bool ended;
    } cases[] = {
        {"\r\n> ", true, true},
        {"\r\n", true, false},                              // the prompt is still on its way
        {"\r\n+CMS ERROR: 304\r\n", true, true},
        {"\r\n+CMS ERROR: 3", true, false},                 // cut inside the error line
        {"\r\n+WIND: 1\r\n", true, true},                   // the modem goes away: decided
        {"\r\nOK\r\n", true, false},                        // no prompt yet
        {"\r\n+CMGS: 12\r\n\r\nOK\r\n", false, true},
        {"\r\n+CMGS: 12\r\n", false, false},                // the OK comes after the reference
        {"\r\n+CMGS: 12\r\n\r\nO", false, false},
        {"\r\n+CMS ERROR: 512\r\n", false, true},
        {"\r\n+WIND: 1\r\n", false, true},
        {"\n+CMGS: 12\n\nOK\n", false, true},               // LF-only line ends
        {std::string("\r\n\0+CMGS: 5\r\n\r\nOK\r\n", 19), false, true},
        {"\r\n+CMTI: \"SM\",3\r\n", false, false},          // an indication is not the result
        // a message whose text reads like a result, before the real one
        {"\r\n+CMT: \"+4917\",,\"26/12/21,10:00:00+04\",145,4,0,0,\"+49\",145,2\r\nOK\r\n", false, false},
        {"", false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(platform::escape_log_message(row.bytes));
        gsmlinkd::AtFramer framer;
        framer.feed(row.bytes.data(), row.bytes.size(), 0);
        std::vector<gsmlinkd::Frame> answer, unsolicited;
        gsmlinkd::Frame frame;
        while (framer.next(frame)) {
            (frame.kind == gsmlinkd::FrameKind::Unsolicited ? unsolicited : answer).push_back(frame);
        }
        EXPECT_EQ(gsmlinkd::send_answer_ended(answer, unsolicited, row.awaiting_prompt), row.ended);
    }
}

class PaceOrder : public testing_support::Exchange {
protected:
    // The modem prompts at once and gives its result in two pieces, the OK a
    // little after the reference: a wait that ended on the reference would
    // leave the OK for somebody else's read.
    ScriptedLine line{[](const std::string& command) {
        using Piece = ScriptedLine::Piece;
        if (command.compare(0, 8, "AT+CMGS=") == 0) return std::vector<Piece>{{0, "\r\n> "}};
        return std::vector<Piece>{{0, "\r\n+CMGS: 4\r\n"}, {0.05, "\r\nOK\r\n"}};
    }};

    void SetUp() override {
        Exchange::SetUp();
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        d.health.modem_enabled = 1;
        root.write("/var/tmp/job1", gsmlinkd::job_file_bytes(0, "hi", {"0161", "0162"}));
        d.sending.jobs.append_job(gsmlinkd::make_job_entry("/var/tmp/job1"));
        // one logical second lasts a thousand real ones: a single fixed wait
        // anywhere in the job keeps it from ending within the test's deadline
        ::setenv("GSMGW_TIME_SCALE", "1000", 1);
    }

    // Runs the job (two recipients and its end, one step each, as the main
    // loop would) in a child process; true when the child finished it
    // within the deadline, false when it was still at it and was stopped.
    bool job_ends_within(double seconds) {
        return ends_within(seconds, [this] {
            for (int step = 0; step < 3; ++step) gsmlinkd::send_new_sms(d);
            return d.sending.jobs.empty();
        });
    }
    bool ends_within(double seconds, const std::function<bool()>& work) {
        pid_t child = ::fork();
        if (child == 0) ::_exit(work() ? 0 : 1);
        int status = 0;
        bool ended = harness::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, seconds);
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

TEST_F(PaceOrder, InTheAnswerPaceTheTextFollowsThePromptAndTheNextRecipientTheResult) {
    d.sending.pace.pace = SendPace::Answer;
    ASSERT_TRUE(job_ends_within(60));
    EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CMGS=0161", "hi\x1a", "AT+CMGS=0162", "hi\x1a"}));
    // each result was read whole, reference and OK, before the next recipient's command
    std::vector<std::string> results;
    for (const auto& entry : harness::read_log(root.log_file())) {
        if (entry.message.find("livelog: [RECV] : ") == 0) results.push_back(entry.message.substr(18));
    }
    EXPECT_EQ(results, (std::vector<std::string>{"\r\n> ", "\r\n+CMGS: 4\r\n\r\nOK\r\n", "\r\n> ",
                                                 "\r\n+CMGS: 4\r\n\r\nOK\r\n"}));
    EXPECT_TRUE(logged("sentlog: [SENT TO] : 0162 : [MSG] : hi"));
}

TEST_F(PaceOrder, InTheAnswerPaceTheMainLoopGoesFromRecipientToRecipient) {
    // the main loop itself, in a child: with work ready it does not wait its
    // (here thousand-second) second between the recipients
    root.write("/var/tmp/job1", gsmlinkd::job_file_bytes(0, "hi", {"0161", "0162", "0163"}));
    d.sending.pace.pace = SendPace::Answer;
    pid_t child = ::fork();
    if (child == 0) {
        gsmlinkd::main_loop(d);
        ::_exit(1);
    }
    const std::vector<std::string> expected = {"AT+CMGS=0161", "hi\x1a", "AT+CMGS=0162", "hi\x1a",
                                               "AT+CMGS=0163", "hi\x1a"};
    bool all_sent = harness::wait_until([&] { return line.commands().size() >= expected.size(); }, 60);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(all_sent) << line.commands().size();
    EXPECT_EQ(line.commands(), expected);
}

TEST_F(PaceOrder, TheFixedPaceStillWaitsItsSecond) {
    // the same job in the fixed pace is held by its first wait: what the
    // answer pace's test would catch if a fixed wait came back
    d.sending.pace.pace = SendPace::Fixed;
    EXPECT_FALSE(job_ends_within(2));
    EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CMGS=0161"}));
}

TEST_F(PaceOrder, InTheAnswerPaceASweepEndsOnTheListingsFinalResult) {
    // an empty listing whose OK comes a little after its first line end
    ScriptedLine store([](const std::string& command) {
        using Piece = ScriptedLine::Piece;
        if (command.compare(0, 7, "AT+CMGL") == 0) return std::vector<Piece>{{0, "\r\n"}, {0.05, "OK\r\n"}};
        return std::vector<Piece>{{0, "\r\nOK\r\n"}};
    });
    ASSERT_TRUE(store.ok());
    d.channel.ttyfd = store.daemon_fd();
    d.sending.pace.pace = SendPace::Answer;
    d.channel.queue_sweep();
    ASSERT_TRUE(ends_within(60, [this] {
        gsmlinkd::process_rec_unread(d);
        return !gsmlinkd::sweep_due(d);
    }));
    EXPECT_EQ(store.commands(), (std::vector<std::string>{"AT+CMGL=\"REC UNREAD\"", "AT+CNMI=2,2,0,0,0"}));
}

}  // namespace
