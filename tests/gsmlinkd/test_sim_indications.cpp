// SIM indications read by whichever exchange happens to be reading the line:
// each acted on once, in the order the modem said them, also when a read
// cuts one in two or when it comes in the middle of a reset.
#include "exchange_fixture.h"
#include "gsmlinkd.h"
#include "harness.h"
#include "scripted_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <vector>

namespace {

using testing_support::Exchange;
using testing_support::ScriptedLine;

using testing_support::count_of;
using testing_support::kInitList;

class SimIndications : public Exchange {
protected:
    volatile char status_byte = '1';

    void SetUp() override {
        Exchange::SetUp();
        // the scripted modem answers inside the daemon's one-second nap: 50 ms
        ::setenv("GSMGW_TIME_SCALE", "0.05", 1);
        d.report.status_shm = &status_byte;
        d.report.status_shm_size = 1;
        d.modem_count = 1;
    }

    void expect_state(char byte, uint8_t enabled, const char* sim_status) {
        EXPECT_EQ(status_byte, byte);
        EXPECT_EQ(d.health.modem_enabled, enabled);
        EXPECT_STREQ(d.health.sim_status, sim_status);
    }
};

// A reset: the modem answers the reset command and, with that answer or
// with the answer to the last init command, says what it has to say.
TEST_F(SimIndications, AnIndicationDuringTheResetHasTheLastWord) {
    static const struct {
        const char* what;
        std::string with_reset;    // after the OK of AT+CFUN=0
        std::string with_last;     // after the OK of the last command of the reset's list
        char byte;
        uint8_t enabled;
        const char* sim_status;
    } cases[] = {
        {"inactive, then ready, as a restarting modem says", "\r\n+WIND: 1\r\n\r\n+WIND: 3\r\n\r\n+WIND: 4\r\n", "",
         '1', 1, "Enabled"},
        {"ready, then inactive during the list", "\r\n+WIND: 4\r\n", "\r\n+WIND: 1\r\n", '0', 0,
         "Disabled - SIM Inactive"},
        {"ready, then no SIM during the list", "\r\n+WIND: 4\r\n", "\r\n+WIND: 0\r\n", '0', 0, "Disabled - No SIM"},
        {"ready and inactive in one read", "\r\n+WIND: 4\r\n\r\n+WIND: 1\r\n", "", '0', 0,
         "Disabled - SIM Inactive"},
        {"ready, then inactive and ready again", "\r\n+WIND: 4\r\n", "\r\n+WIND: 1\r\n\r\n+WIND: 4\r\n", '1', 1,
         "Enabled"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        status_byte = '0';
        d.health.modem_enabled = 0;
        std::atomic<int> lists_ended{0};
        ScriptedLine line([&](const std::string& command) -> std::vector<ScriptedLine::Piece> {
            if (command == "AT+CFUN=0") return {{0, "\r\nOK\r\n" + row.with_reset}};
            // the ready indication sends the list once before the reset's own one
            if (command == "AT+CNMI=2,2,0,0,0" && ++lists_ended == 2) return {{0, "\r\nOK\r\n" + row.with_last}};
            return {{0, "\r\nOK\r\n"}};
        });
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        gsmlinkd::resetmodem(d);
        expect_state(row.byte, row.enabled, row.sim_status);
        EXPECT_TRUE(d.channel.in_flight.empty());
        // a disabled modem gets no sweep of its stored messages
        EXPECT_EQ(count_of(line.commands(), "AT+CMGL=\"REC UNREAD\""), row.enabled == 1 ? 1u : 0u);
    }
}

// The first piece comes as the answer to a command, the rest as output the
// main loop reads afterwards.
TEST_F(SimIndications, IndicationsCutByAReadOrSharingOneAreEachActedOnOnce) {
    static const struct {
        const char* what;
        std::vector<std::string> pieces;
        uint8_t enabled_before;
        char byte;
        uint8_t enabled;
        const char* sim_status;
        size_t init_lists;
    } cases[] = {
        {"inactive, cut after the W", {"\r\nOK\r\n\r\n+WI", "ND: 1\r\n"}, 1, '0', 0, "Disabled - SIM Inactive", 0},
        {"ready, cut before the digit", {"\r\nOK\r\n\r\n+WIND: ", "4\r\n"}, 0, '1', 1, "Enabled", 1},
        {"no SIM, cut twice", {"\r\nOK\r\n\r\n+W", "IN", "D: 0\r\n"}, 1, '0', 0, "Disabled - No SIM", 0},
        {"ready, then inactive, in one read", {"\r\nOK\r\n\r\n+WIND: 4\r\n\r\n+WIND: 1\r\n"}, 0, '0', 0,
         "Disabled - SIM Inactive", 1},
        {"ready twice, once cut", {"\r\nOK\r\n\r\n+WIND", ": 4\r\n\r\n+WIND: 4\r\n"}, 0, '1', 1, "Enabled", 1},
    };
    // the command's answer is read one logical second after it: 100 ms of real
    // time, so that a scripted line slowed by a loaded machine still makes it
    // (a late answer would be read with the next attempt's, and the cut
    // indication would not be the one this test cuts)
    ::setenv("GSMGW_TIME_SCALE", "0.1", 1);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        d.channel.forget_line_state();
        d.health.modem_enabled = row.enabled_before;
        std::snprintf(d.health.sim_status, sizeof d.health.sim_status, "%s", row.enabled_before ? "Enabled" : "Disabled - No SIM");
        status_byte = row.enabled_before ? '1' : '0';
        std::atomic<bool> answered{false};
        ScriptedLine line([&](const std::string& command) -> std::vector<ScriptedLine::Piece> {
            if (command == "AT+CMGF=1" && !answered.exchange(true)) return {{0, row.pieces[0]}};
            return {{0, "\r\nOK\r\n"}};
        });
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        gsmlinkd::issue_command_to_modem(d, "AT+CMGF=1");
        for (size_t i = 1; i < row.pieces.size(); ++i) {
            line.send(row.pieces[i]);
            // as the main loop does, the read comes once the line is readable
            struct pollfd readable = {d.channel.ttyfd, POLLIN, 0};
            ASSERT_EQ(::poll(&readable, 1, 10000), 1);
            ASSERT_GT(gsmlinkd::receive_new_sms(d), 0);
        }
        expect_state(row.byte, row.enabled, row.sim_status);
        EXPECT_EQ(count_of(line.commands(), "AT+CSDH=1"), row.init_lists);
    }
}

// An indication and a stored-message indication in one read: reading the
// message brings a newer indication, which keeps its say on the state.
TEST_F(SimIndications, ANewerIndicationReadWhileHandlingAnOlderOneWins) {
    static const struct {
        const char* what;
        std::string first;      // with "+CMTI" after it
        std::string with_read;  // after the answer to AT+CMGR=3
        char byte;
        uint8_t enabled;
        const char* sim_status;
        size_t init_lists;
    } cases[] = {
        {"inactive, then ready", "\r\n+WIND: 1\r\n", "\r\n+WIND: 4\r\n", '1', 1, "Enabled", 1},
        // the older ready indication still gets its init list
        {"ready, then inactive", "\r\n+WIND: 4\r\n", "\r\n+WIND: 1\r\n", '0', 0, "Disabled - SIM Inactive", 1},
    };
    const std::string message = "\r\n+CMGR: \"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00-08\",145,4,0,0,"
                                "\"+15550000\",145,2\r\nhi\r\n\r\nOK\r\n";
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        d.health.modem_enabled = 1;
        status_byte = '1';
        ScriptedLine line([&](const std::string& command) -> std::vector<ScriptedLine::Piece> {
            if (command == "AT+CMGR=3") return {{0, message + row.with_read}};
            return {{0, "\r\nOK\r\n"}};
        });
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        const std::string output = row.first + "\r\n+CMTI: \"SM\",3\r\n";
        gsmlinkd::dispatch_output(d, output.data(), output.size());
        EXPECT_EQ(count_of(line.commands(), "AT+CMGR=3"), 1u);
        expect_state(row.byte, row.enabled, row.sim_status);
        EXPECT_EQ(count_of(line.commands(), "AT+CSDH=1"), row.init_lists);
    }
}

// A "+WIND: 4" with the answer to a message: the init list once, not once
// for the dispatch and once more for the answer's classification.
TEST_F(SimIndications, ReadyIndicationInASendAnswerSendsTheInitListOnce) {
    d.health.modem_enabled = 1;
    ScriptedLine line([](const std::string& command) -> std::vector<ScriptedLine::Piece> {
        if (command.rfind("AT+CMGS=", 0) == 0) return {{0, "\r\n> "}};
        if (!command.empty() && command.back() == '\x1a') return {{0, "\r\n+CMGS: 7\r\n\r\nOK\r\n\r\n+WIND: 4\r\n"}};
        return {{0, "\r\nOK\r\n"}};
    });
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    char number[] = "0170";
    char text[] = "hello";
    EXPECT_EQ(gsmlinkd::sendsms(d, number, text), 1);
    std::vector<std::string> expected = {"AT+CMGS=0170", "hello\x1a"};
    expected.insert(expected.end(), kInitList.begin(), kInitList.end());
    EXPECT_EQ(line.commands(), expected);
    EXPECT_EQ(d.health.ready_indications, 1);
}

}  // namespace
