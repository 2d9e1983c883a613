// The built gsmlinkd with modem_family=standard, on a pseudo-terminal whose
// far end answers as a 3GPP TS 27.005/27.007 module does: start-up to
// "free", a direct message and a job, +CMT and +CMTI reaching smsserver as
// today's records, the PIN, and a SIM that is never ready reported as such.
#include "appliance.h"
#include "formats.h"
#include "harness.h"
#include "job_file_layout.h"
#include "platform.h"
#include "platform_ipc.h"
#include "platform_serial.h"
#include "scripted_line.h"
#include "standard_module.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::ScriptedLine;
using testing_support::StandardModule;

constexpr int kCommandPort = 40403;  // modem 1, /dev/ttyMU1a

// One run: a root, the appliance stand-in, smsserver's socket, the module and the daemon.
struct StandardRun {
    harness::TempRoot root;
    appliance::Appliance outside;
    platform::UniqueFd smsserver;
    platform::UniqueFd port = platform::udp_socket();
    std::unique_ptr<StandardModule> module;
    std::unique_ptr<ScriptedLine> line;
    harness::Child daemon;

    // The module's terminal linked at /dev/ttyMU1a and marked as this
    // process's (it holds the master side), then the daemon on it.
    void start(const StandardModule::Settings& settings, const std::string& initstrings) {
        std::string error;
        ASSERT_TRUE(outside.start(&error)) << error;
        root.write("/var/config/mdm0_initstrings", initstrings);
        smsserver = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
        ASSERT_TRUE(smsserver);
        module = std::make_unique<StandardModule>(settings);
        line = std::make_unique<ScriptedLine>(module->responder());
        ASSERT_TRUE(line->ok());
        char slave[128];
        ASSERT_EQ(::ttyname_r(line->daemon_fd(), slave, sizeof slave), 0);
        ASSERT_EQ(::symlink(slave, root.host("/dev/ttyMU1a").c_str()), 0);
        ASSERT_EQ(platform::mark_sandbox_device("/dev/ttyMU1a", slave), 0);
        // 50 ms per logical second: the daemon reads each answer a second after its command
        daemon = harness::Child(harness::built_program("gsmlinkd"), {"/dev/ttyMU1a"}, root.environment(0.05),
                                root.path());
    }
    void datagram(const std::string& text) {
        ASSERT_EQ(platform::send_udp_loopback(port.get(), platform::udp_port(kCommandPort), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }
    bool fifo_has(const std::string& line_text) {
        for (const std::string& l : outside.fifo_lines())
            if (l == line_text) return true;
        return false;
    }
    size_t commands_of(const std::string& command) {
        size_t n = 0;
        for (const std::string& c : line->commands()) n += c == command;
        return n;
    }
    std::string state_file() { return root.exists("/var/run/modem_state_modem0") ? root.read("/var/run/modem_state_modem0") : ""; }
    std::string statistics() {
        std::string before = root.exists("/var/run/sms_stats_modem0") ? root.read("/var/run/sms_stats_modem0") : "";
        ::kill(daemon.pid(), SIGUSR1);
        std::string text;
        harness::wait_until([&] {
            text = root.exists("/var/run/sms_stats_modem0") ? root.read("/var/run/sms_stats_modem0") : "";
            return text.find("sim_status=") != std::string::npos && text != before;
        }, 5);
        return text;
    }
};

// Two makers' modules: their own power-up lines, one picked by AT+CGMI.
struct Maker {
    const char* name;
    const char* what;
    const char* maker;
    const char* power_up;
    const char* initstrings;
};
const Maker kMakers[] = {
    {"SmsDone", "a module that says SMS DONE", "Quectel", "\r\n+CPIN: READY\r\n\r\n+QIND: SMS DONE\r\n",
     "modem_family=standard\n"},
    {"RdySmsReadyByCgmi", "a module that says RDY and SMS Ready, picked by AT+CGMI", "SIMCOM_Ltd",
     "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n", "modem_family=auto\n"},
};

class StandardDaemonOfMaker : public ::testing::TestWithParam<Maker> {};

TEST_P(StandardDaemonOfMaker, StartsToFreeSendsAndReceives) {
    const Maker& maker = GetParam();
    SCOPED_TRACE(maker.what);
    StandardRun run;
    StandardModule::Settings settings;
    settings.maker = maker.maker;
    settings.power_up = maker.power_up;
    run.start(settings, maker.initstrings);
    auto& line = run.line;
    auto& module = run.module;
    auto& daemon = run.daemon;
    auto& root = run.root;
    auto fifo_has = [&](const std::string& text) { return run.fifo_has(text); };
    auto commands_of = [&](const std::string& command) { return run.commands_of(command); };
    auto datagram = [&](const std::string& text) { run.datagram(text); };
    ASSERT_TRUE(harness::wait_until([&] { return fifo_has("free:0"); }, 60)) << daemon.stderr_text();
    EXPECT_EQ(run.outside.status_byte(0), '1');
    ASSERT_TRUE(harness::wait_until([&] { return commands_of("AT+CREG?") >= 1; }, 30));
    // nothing of the wind family went to the line
    for (const std::string& c : line->commands()) EXPECT_EQ(c.find("WIND"), std::string::npos) << c;
    EXPECT_TRUE(harness::wait_until([&] {
        return run.state_file() == "family=standard\nregistration=registered, roaming\nsim=READY\n";
    }, 10)) << run.state_file();
    EXPECT_NE(run.statistics().find("sim_status=Enabled\n"), std::string::npos);

    // a direct message and a job
    datagram("message 9^|^+4999^|^0^|^6^|^direct");
    EXPECT_TRUE(harness::wait_until([&] { return fifo_has("Msg_Modem:0:1:9"); }, 30)) << daemon.stderr_text();
    root.write("/var/tmp/job1", gsmlinkd::job_file_bytes(0, "job text", {"+4911"}));
    datagram("/var/tmp/job1");
    EXPECT_TRUE(harness::wait_until([&] { return commands_of("job text\x1a") == 1 && !root.exists("/var/tmp/job1"); },
                                    30));
    EXPECT_EQ(commands_of("direct\x1a"), 1u);

    // a message straight to the line, and stored ones in each store
    module->store("ME", 0, "+4917022222", "in the module");
    module->store("SM", 3, "+4917011111", "in the SIM");
    module->store("MT", 4, "+4917033333", "in either");
    line->send("\r\n+CMT: \"+4917044444\",,\"26/12/21,10:00:00+04\",145,4,0,0,\"+15550000\",145,6\r\ndirect\r\n");
    line->send("\r\n+CMTI: \"ME\",0\r\n");
    std::vector<std::string> records;
    auto collect = [&](size_t count) {
        return harness::wait_until([&] {
            std::string datagram = harness::receive_datagram(run.smsserver.get(), 0);
            if (datagram != "<nothing>") records.push_back(datagram);
            return records.size() >= count;
        }, 30);
    };
    ASSERT_TRUE(collect(2)) << daemon.stderr_text();
    line->send("\r\n+CMTI: \"SM\",3\r\n");
    ASSERT_TRUE(collect(3));
    line->send("\r\n+CMTI: \"MT\",4\r\n");
    ASSERT_TRUE(collect(4));
    const std::vector<std::string> expected = {
        "SMSG^|^+4917044444^|^26/12/21^|^10:00:00^|^direct^|^0^|^",
        "SMSG^|^+4917022222^|^26/12/21^|^10:00:00^|^in the module^|^0^|^",
        "SMSG^|^+4917011111^|^26/12/21^|^10:00:00^|^in the SIM^|^0^|^",
        "SMSG^|^+4917033333^|^26/12/21^|^10:00:00^|^in either^|^0^|^",
    };
    EXPECT_EQ(records, expected);
    EXPECT_TRUE(harness::wait_until([&] {
        return !module->stored("ME", 0) && !module->stored("SM", 3) && !module->stored("MT", 4);
    }, 10));
}

INSTANTIATE_TEST_SUITE_P(Makers, StandardDaemonOfMaker, ::testing::ValuesIn(kMakers),
                         [](const ::testing::TestParamInfo<Maker>& info) { return std::string(info.param.name); });

// A module that offers neither "PCCP437" nor "8859-1" (AT+CSCS=?) is put in
// "GSM": texts go out as GSM codes ('@' the byte 0, characters of the
// extension table as '?', never an escape on the line) and come in as ISO
// 8859-1, straight to the line and stored.
TEST(StandardDaemon, GsmTextsComeThroughInBothDirections) {
    StandardRun run;
    run.start(StandardModule::Settings(), "modem_family=standard\n");
    ASSERT_TRUE(harness::wait_until([&] { return run.fifo_has("free:0"); }, 60)) << run.daemon.stderr_text();
    EXPECT_EQ(run.commands_of("AT+CSCS=?"), 1u);
    EXPECT_EQ(run.commands_of("AT+CSCS=\"GSM\""), 1u);
    EXPECT_EQ(run.commands_of("AT+CSCS=\"PCCP437\""), 0u);

    run.root.write("/var/tmp/job1", gsmlinkd::job_file_bytes(0, "Gr\xFC\xDF" "e @[1]", {"+4911"}));
    run.datagram("/var/tmp/job1");
    const std::string on_the_line("Gr\x7E\x1E" "e \0?1?\x1a", 11);
    EXPECT_TRUE(harness::wait_until([&] {
        return run.commands_of(on_the_line) == 1 && !run.root.exists("/var/tmp/job1");
    }, 30)) << [&] {
        std::string all;
        for (const std::string& c : run.line->commands()) all += harness::visible(c) + "\n";
        return all;
    }();
    EXPECT_EQ(run.commands_of("AT+CSCS=\"PCCP437\""), 0u);

    run.module->store("SM", 3, "+4917011111", "Gr\x7E\x1E" "e");
    run.line->send("\r\n+CMT: \"+4917044444\",,\"26/12/21,10:00:00+04\",145,4,0,0,\"+15550000\",145,9\r\n" +
                   std::string("Gr\x7E\x1E" "e \0\x1B\x3C\r\n", 11));
    run.line->send("\r\n+CMTI: \"SM\",3\r\n");
    std::vector<std::string> records;
    ASSERT_TRUE(harness::wait_until([&] {
        std::string datagram = harness::receive_datagram(run.smsserver.get(), 0);
        if (datagram != "<nothing>") records.push_back(datagram);
        return records.size() >= 2;
    }, 30)) << run.daemon.stderr_text();
    const std::vector<std::string> expected = {
        "SMSG^|^+4917044444^|^26/12/21^|^10:00:00^|^Gr\xFC\xDF" "e @[^|^0^|^",
        "SMSG^|^+4917011111^|^26/12/21^|^10:00:00^|^Gr\xFC\xDF" "e^|^0^|^",
    };
    EXPECT_EQ(records, expected);
}

TEST(StandardDaemon, NoSimThenASimInserted) {
    StandardRun run;
    StandardModule::Settings settings;
    settings.sim = "NOT INSERTED";
    run.start(settings, "modem_family=standard\n");
    ASSERT_TRUE(harness::wait_until([&] { return run.commands_of("AT+CSQ") >= 1; }, 60)) << run.daemon.stderr_text();
    EXPECT_FALSE(run.fifo_has("free:0"));
    EXPECT_EQ(run.outside.status_byte(0), '0');
    EXPECT_NE(run.statistics().find("sim_status=Disabled - No SIM\n"), std::string::npos);
    EXPECT_NE(run.state_file().find("sim=NOT INSERTED\n"), std::string::npos) << run.state_file();

    // the SIM goes in, and the module says so
    run.module->set_sim("READY");
    run.line->send("\r\n+CPIN: READY\r\n\r\nSMS Ready\r\n");
    ASSERT_TRUE(harness::wait_until([&] { return run.fifo_has("free:0"); }, 30)) << run.daemon.stderr_text();
    EXPECT_EQ(run.outside.status_byte(0), '1');
    EXPECT_NE(run.statistics().find("sim_status=Enabled\n"), std::string::npos);
    EXPECT_NE(run.state_file().find("sim=READY\n"), std::string::npos) << run.state_file();
}

// What the SIM needs, and what the daemon reports when it does not get it.
TEST(StandardDaemon, PinAcceptedOnceRefusedOnceNeverReady) {
    struct Row {
        const char* what;
        std::string sim, initstrings;
        bool enabled;
        int pin_entries;
        const char* sim_status;
        const char* detail;
    } const rows[] = {
        {"the PIN of sim_pin accepted", "SIM PIN", "modem_family=standard\nsim_pin=47114711\n", true, 1, "Enabled",
         "sim=READY\n"},
        {"a wrong sim_pin, entered once", "SIM PIN", "modem_family=standard\nsim_pin=11112222\n", false, 1,
         "Disabled - SIM Inactive", "sim=SIM PIN: the PIN of sim_pin was refused\n"},
        {"a SIM that never gets ready", "NOT READY", "modem_family=standard\n", false, 0, "Disabled - SIM Inactive",
         "sim=not ready after 60 s (NOT READY)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StandardRun run;   // a root, an appliance and a line of its own
        StandardModule::Settings settings;
        settings.sim = row.sim;
        // eight digits, which no pid or clock reading in the log can contain
        settings.pin = "47114711";
        run.start(settings, row.initstrings);
        // the start-up ends with its signal-strength query, whatever the SIM said
        ASSERT_TRUE(harness::wait_until([&] { return run.commands_of("AT+CSQ") >= 1; }, 60))
            << run.daemon.stderr_text();
        EXPECT_TRUE(harness::wait_until([&] { return run.state_file().find(row.detail) != std::string::npos; }, 10))
            << run.state_file();
        EXPECT_EQ(run.fifo_has("free:0"), row.enabled);
        EXPECT_EQ(run.outside.status_byte(0), row.enabled ? '1' : '0');
        EXPECT_NE(run.statistics().find(std::string("sim_status=") + row.sim_status + "\n"), std::string::npos);
        // the timer's looks at the SIM (every 120 logical seconds, while it is
        // not enabled) never enter it again
        if (!row.enabled) {
            size_t polls = run.commands_of("AT+CPIN?");
            ASSERT_TRUE(harness::wait_until([&] { return run.commands_of("AT+CPIN?") > polls; }, 60));
        }
        EXPECT_EQ(run.module->pin_entries(), row.pin_entries);
        EXPECT_FALSE(harness::log_contains(run.root.log_file(), "47114711"));
        EXPECT_FALSE(harness::log_contains(run.root.log_file(), "11112222"));
        EXPECT_EQ(run.daemon.stderr_text().find("47114711"), std::string::npos);
        EXPECT_EQ(run.daemon.stderr_text().find("11112222"), std::string::npos);
    }
}

}  // namespace
