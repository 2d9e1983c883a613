// The family profiles against scripted modems: each profile's reset and init
// list byte for byte, and the standard family at the module's own pace (its
// waits end on the answers, its deadlines come from the makers' manuals, its
// commands end with CR alone and its destinations are quoted).
#include "at_channel.h"
#include "exchange_fixture.h"
#include "family_profile.h"
#include "gsmlinkd.h"
#include "harness.h"
#include "platform.h"
#include "scripted_line.h"
#include "standard_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing_support::count_of;
using testing_support::ScriptedLine;
using testing_support::StandardModule;

class FamilyProfiles : public testing_support::Exchange {
protected:
    volatile char status_byte = '0';

    void SetUp() override {
        Exchange::SetUp();
        d.report.status_shm = &status_byte;
        d.report.status_shm_size = 1;
        d.modem_count = 1;
    }
    std::unique_ptr<StandardModule> module;
    std::unique_ptr<ScriptedLine> line;

    // The standard family at this time scale, on the line of a scripted module.
    void use_standard(double time_scale, const StandardModule::Settings& settings = StandardModule::Settings()) {
        ::setenv("GSMGW_TIME_SCALE", std::to_string(time_scale).c_str(), 1);
        d.family.profile = &gsmlinkd::kStandardProfile;
        d.sending.pace.pace = gsmlinkd::kStandardProfile.default_pace;
        module = std::make_unique<StandardModule>(settings);
        line = std::make_unique<ScriptedLine>(module->responder());
        ASSERT_TRUE(line->ok());
        d.channel.ttyfd = line->daemon_fd();
    }
};

std::string joined(const std::vector<std::string>& commands, const std::string& terminator) {
    std::string bytes;
    for (const std::string& command : commands) bytes += command + terminator;
    return bytes;
}

TEST(SendCommandLine, TheDestinationIsQuotedWithItsTypeOfAddressWhereTheProfileSaysSo) {
    static const struct {
        const char* destination;
        bool quoted;
        const char* line;
    } cases[] = {
        {"+4915112345671", false, "AT+CMGS=+4915112345671"},  // the wind family's bytes
        {"+4915112345671", true, "AT+CMGS=\"+4915112345671\",145"},
        {"015112345671", true, "AT+CMGS=\"015112345671\",129"},
        {"5556", true, "AT+CMGS=\"5556\",129"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.destination);
        EXPECT_EQ(gsmlinkd::send_command_line(row.destination, row.quoted), row.line);
    }
    EXPECT_EQ(gsmlinkd::kWindProfile.send_command("+4917", gsmlinkd::SendPace::Fixed).bytes, "AT+CMGS=+4917");
    EXPECT_EQ(gsmlinkd::kStandardProfile.send_command("+4917", gsmlinkd::SendPace::Answer).bytes,
              "AT+CMGS=\"+4917\",145");
}

// The wind family's reset as its modems have always had it: AT+CFUN=0, the
// "+WIND: 4" that says the modem is up asks for the init list at once, the
// list of the reset follows it, then the sweep; every line ends in CR LF.
TEST_F(FamilyProfiles, TheWindResetAndInitListByteForByte) {
    ScriptedLine modem([](const std::string& command) -> std::vector<ScriptedLine::Piece> {
        if (command == "AT+CFUN=0") return {{0, "\r\nOK\r\n\r\n+WIND: 4\r\n"}};
        return {{0, "\r\nOK\r\n"}};
    });
    ASSERT_TRUE(modem.ok());
    d.channel.ttyfd = modem.daemon_fd();
    gsmlinkd::resetmodem(d);
    const std::vector<std::string>& list = testing_support::kInitList;
    std::vector<std::string> expected = {"AT+CFUN=0"};
    expected.insert(expected.end(), list.begin(), list.end());
    expected.insert(expected.end(), list.begin(), list.end());
    expected.push_back("AT+CMGL=\"REC UNREAD\"");
    expected.push_back("AT+CNMI=2,2,0,0,0");
    EXPECT_EQ(modem.received(), joined(expected, "\r\n"));
    EXPECT_EQ(status_byte, '1');
}

// The standard family's reset: "AT" until the module answers, the radio off and on, the list with the SIM
// asked for before the message commands, the text character set and the
// sweep of both stores; every command line ends with CR alone.
TEST_F(FamilyProfiles, TheStandardResetAndInitListByteForByte) {
    use_standard(0.05);
    gsmlinkd::resetmodem(d);
    const std::vector<std::string> expected = {
        "AT", "AT+CFUN=0", "AT+CFUN=1", "ATE0", "AT+CMEE=1", "AT+CPIN?", "AT+CMGF=1", "AT+CSDH=1", "AT+CSMS=0",
        "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CNMI=2,2,0,0,0", "AT+CSCS=?", "AT+CSCS=\"GSM\"", "AT+CMGL=\"REC UNREAD\"",
        // the first sweep of the run also lists what an earlier run's listing marked read
        "AT+CMGL=\"REC READ\"", "AT+CPMS=\"ME\"", "AT+CMGL=\"REC UNREAD\"", "AT+CMGL=\"REC READ\"", "AT+CPMS=\"SM\"",
        "AT+CNMI=2,2,0,0,0"};
    EXPECT_EQ(line->received(), joined(expected, "\r"));
    EXPECT_EQ(status_byte, '1');
}

// Manuals allow AT+CFUN up to 15 s: a module that takes 10 s to switch its
// radio off gets AT+CFUN=0 once, and its AT+CFUN=1 once, and comes up.
TEST_F(FamilyProfiles, AModuleThatTakesTenSecondsForItsRadioIsSentEachCommandOnce) {
    const double scale = 0.05;
    StandardModule::Settings s;
    s.radio_off_seconds = 10 * scale;
    use_standard(scale, s);
    gsmlinkd::resetmodem(d);
    EXPECT_EQ(count_of(line->commands(), "AT+CFUN=0"), 1u);
    EXPECT_EQ(count_of(line->commands(), "AT+CFUN=1"), 1u);
    EXPECT_EQ(status_byte, '1');
    EXPECT_EQ(d.health.modem_enabled, 1);
}

// From the first command to enabled takes the module's own time (3 s to
// read its SIM) and at most 2 s more.
TEST_F(FamilyProfiles, AStandardModuleComesUpAtItsOwnPace) {
    const double scale = 0.2;
    StandardModule::Settings s;
    s.sim_read_seconds = 3 * scale;
    use_standard(scale, s);
    double start = platform::logical_clock();
    gsmlinkd::resetmodem(d);
    double taken = platform::logical_clock() - start;
    EXPECT_EQ(d.health.modem_enabled, 1);
    EXPECT_GE(taken, 3);
    EXPECT_LE(taken, 3 + 2);
}

// A module still booting hears nothing until it is up: "AT" is asked until
// it answers, and only then the radio goes off and on, each command once, so
// the module is enabled its own boot time and at most 2 s later (not at the
// deadline of an AT+CFUN=0 it never heard).
// A module that answers from "RDY" on (1 s) but whose message service says
// "+CMS ERROR: 515" until it is ready is enabled only once it took the list.
TEST_F(FamilyProfiles, ABootingModuleIsResetOnceItAnswersAndComesUpAtItsPace) {
    static const struct {
        double boot;      // silent until then
        double ready;     // the message commands busy until then
    } cases[] = {{3, 3}, {10, 10}, {1, 3}, {1, 10}};
    for (const auto& row : cases) {
        const double boot = row.ready;
        SCOPED_TRACE("answers after " + std::to_string(row.boot) + " s, ready after " + std::to_string(boot) + " s");
        const double scale = 0.2;
        StandardModule::Settings s;
        s.boot_seconds = row.boot * scale;
        s.message_service_seconds = row.ready * scale;
        use_standard(scale, s);
        double start = platform::logical_clock();
        gsmlinkd::resetmodem(d);
        double taken = platform::logical_clock() - start;
        EXPECT_EQ(d.health.modem_enabled, 1);
        EXPECT_GE(taken, boot);
        EXPECT_LE(taken, boot + 2);
        const std::vector<std::string> commands = line->commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.front(), "AT");
        EXPECT_EQ(count_of(commands, "AT+CFUN=0"), 1u);
        EXPECT_EQ(count_of(commands, "AT+CFUN=1"), 1u);
        EXPECT_EQ(count_of(commands, "AT+CPMS=\"ME\""), 1u);  // the sweep once the service is up
        EXPECT_LT(std::find(commands.begin(), commands.end(), "AT+CFUN=0") - commands.begin(),
                  std::find(commands.begin(), commands.end(), "ATE0") - commands.begin());
    }
}

// The PIN entry ends on the OK that answers it, not a second later.
TEST_F(FamilyProfiles, ThePinEntryEndsOnItsOkInLogicalTime) {
    root.write("/var/config/mdm0_initstrings", "modem_family=standard\nsim_pin=1234\n");
    gsmlinkd::read_family_settings(d, d.family);
    StandardModule::Settings s;
    s.sim = "SIM PIN";
    use_standard(0.5, s);
    double start = platform::logical_clock();
    EXPECT_EQ(gsmlinkd::wait_until_sim_ready(d), gsmlinkd::SimState::Ready);
    double taken = platform::logical_clock() - start;
    EXPECT_EQ(line->commands(), (std::vector<std::string>{"AT+CPIN?", "AT+CPIN=\"1234\"", "AT+CPIN?"}));
    EXPECT_EQ(module->pin_entries(), 1);
    // three exchanges, each ending on its final result
    EXPECT_LT(taken, 1);
}

// A message to an international number goes out as AT+CMGS="+49...",145,
// ended with CR alone; the text follows the prompt with its Ctrl-Z.
TEST_F(FamilyProfiles, TheStandardSendCommandIsQuotedAndEndsWithCr) {
    use_standard(0.05);
    d.health.modem_enabled = 1;
    char number[] = "+4915112345671";
    char text[] = "hello";
    EXPECT_EQ(gsmlinkd::sendsms(d, number, text), 1);
    EXPECT_EQ(line->received(), "AT+CMGS=\"+4915112345671\",145\rhello\x1a");
}

}  // namespace
