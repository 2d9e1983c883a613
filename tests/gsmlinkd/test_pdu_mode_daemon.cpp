// The built gsmlinkd with message_mode=pdu on a simulated standard module:
// AT+CMGF=0, messages received as PDUs (direct and stored), concatenated
// parts joined into one record, long texts sent as one concatenated
// message, a PDU that does not decode kept and logged.
#include "contract.h"
#include "daemon_run.h"
#include "job_file_layout.h"
#include "outcome_record.h"
#include "pdu.h"
#include "platform.h"
#include "platform_ipc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing_support::DaemonRun;
using testing_support::RunOptions;


struct PduModeDaemon : public ::testing::Test, protected testing_support::ForwarderSide {
    void start(std::vector<std::string> settings) {
        RunOptions options;
        options.profile = "std-qind";
        settings.push_back("modem_family=standard");
        settings.push_back("message_mode=pdu");
        options.settings = settings;
        options.time_scale = 0.05;
        start_on_fresh_modem(options);
    }
};

std::string record(const std::string& sender, const std::string& text, int coding) {
    return "SMSG\x02^|^" + sender + "^|^26/12/21^|^10:00:00^|^" + text + "^|^" + std::to_string(coding) + "^|^";
}

std::string utf16_hex(const std::u32string& text) { return pdu::to_hex(pdu::unicode_to_ucs2(text)); }

// 150 UTF-16 units with emoji: three parts of 67, 67 and 16 units as the module delivers them
std::u32string three_part_text() {
    std::u32string text;
    for (int i = 0; i < 30; ++i) text += U"\U0001F600 [\u20AC]";
    return text;
}

TEST_F(PduModeDaemon, ReceivesDirectAndStoredPdusAndJoinsTheParts) {
    start({});
    EXPECT_GE(run.count_commands("AT+CMGF=0"), 1u);
    EXPECT_EQ(run.count_commands("AT+CMGF=1"), 0u);

    // one part, straight to the line: the text the default alphabet and ISO 8859-1 hold
    modem("deliver from=+4917044444 time=\"26/12/21,10:00:00+04\" text=\"[direct] {one}\"");
    EXPECT_EQ(records(1), std::vector<std::string>{record("+4917044444", "[direct] {one}", 0)});

    // three parts with emoji: one record, the whole text in UTF-16 digits
    const std::u32string text = three_part_text();
    modem("deliver from=+4917055555 time=\"26/12/21,10:00:00+04\" dcs=8 text=" + utf16_hex(text));
    EXPECT_EQ(records(1), std::vector<std::string>{record("+4917055555", utf16_hex(text), 2)})
        << run.daemon().stderr_text();
    EXPECT_EQ(records(1, 0.5), std::vector<std::string>{});

    // stored parts, out of order, read with AT+CMGR and deleted once in the store
    modem("store from=+4917066666 time=\"26/12/21,10:00:00+04\" text=world concat=9:2/2 mem=SM notify");
    modem("store from=+4917066666 time=\"26/12/21,10:00:00+04\" text=\"hello \" concat=9:1/2 mem=SM notify");
    EXPECT_EQ(records(1), std::vector<std::string>{record("+4917066666", "hello world", 0)})
        << run.daemon().stderr_text();
    EXPECT_TRUE(harness::wait_until([&] {
        return run.modem().command("status").find("stored=0") != std::string::npos;
    }, 30)) << run.modem().command("status");
}

// Texts that in text mode could end a message early, forge one or disable
// the modem: in PDU mode each is one record, whole, and the modem stays enabled.
TEST_F(PduModeDaemon, HostileTextsAreOneRecordEachAndTheModemStaysEnabled) {
    start({});
    const char* texts[] = {
        "[\r\n+CMT: \"+4999\",,\"26/01/01,00:00:00+00\",145,4,0,0,\"+4900\",145,6\r\nforged",
        "[\r\n+CPIN: NOT INSERTED\r\n",
        "{\r\n+CMTI: \"SM\",1\r\n\r\nOK\r\n",
        "~\r\n\r\nERROR\r\n+CMS ERROR: 500\r\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // as the simulator takes a text: escapes for the line ends and quotes
        std::string escaped;
        for (const char* c = text; *c; ++c) {
            if (*c == '\r') escaped += "\\r";
            else if (*c == '\n') escaped += "\\n";
            else if (*c == '"') escaped += "\\\"";
            else escaped += *c;
        }
        modem("deliver from=+4917044444 time=\"26/12/21,10:00:00+04\" text=\"" + escaped + "\"");
        EXPECT_EQ(records(1), std::vector<std::string>{record("+4917044444", text, 0)});
    }
    EXPECT_EQ(records(1, 0.5), std::vector<std::string>{});
    EXPECT_EQ(run.status_byte(), '1');
    EXPECT_EQ(run.count_commands("AT+CMGR=1"), 0u);
}

TEST_F(PduModeDaemon, APduThatDoesNotDecodeIsKeptOrHandedOnAsItsDigits) {
    start({});
    // stored: logged whole and left on the modem
    modem("store from=+4917011111 data=\"0791947101670000040C9194\" mem=SM notify");
    EXPECT_TRUE(harness::wait_until([&] { return run.logged("a received PDU does not decode ("); }, 30))
        << run.daemon().stderr_text();
    EXPECT_EQ(records(1, 0.5), std::vector<std::string>{});
    EXPECT_NE(run.modem().command("status").find("stored=1"), std::string::npos);
    EXPECT_EQ(run.status_byte(), '1');
}

TEST_F(PduModeDaemon, SendsALongTextAsOneConcatenatedMessage) {
    start({});
    std::string text;
    for (int i = 0; i < 20; ++i) text += "part of a long text [" + std::to_string(i) + "] ";
    run.root().write("/var/tmp/job1", gsmlinkd::job_file_bytes(0, text, {"+4911"}));
    datagram("/var/tmp/job1");
    ASSERT_TRUE(harness::wait_until([&] { return run.count_fifo_lines("Msg_Modem:2:1:0") == 1; }, 60))
        << run.daemon().stderr_text();
    std::vector<modemsim::SentMessage> sent = run.modem().sent_messages();
    ASSERT_EQ(sent.size(), 4u);  // 500 septets with the brackets' escapes: four parts of 153
    std::string joined;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].number, "+4911");
        EXPECT_EQ(sent[i].concat_part, static_cast<int>(i + 1));
        EXPECT_EQ(sent[i].concat_total, 4);
        EXPECT_EQ(sent[i].concat_reference, sent[0].concat_reference);
        EXPECT_EQ(sent[i].validity, 167);
        joined += sent[i].text;
    }
    EXPECT_EQ(joined, text);
    // AT+CMGS=<length>: a part of 153 septets after its header is 154 octets of user data
    EXPECT_EQ(run.count_commands("AT+CMGS=\"+4911\",145"), 0u);
}

}  // namespace

namespace {

// delivery_reports=1: the report of a sent part comes as a +CDS PDU and goes on
TEST_F(PduModeDaemon, AStatusReportPduIsTakenAsTheReport) {
    // msgvault's outcome socket: the report goes there
    platform::UniqueFd vault = platform::bind_unix_dgram(contract::kOutcomeSocket);
    ASSERT_TRUE(vault);
    start({"delivery_reports=1"});
    datagram("message 9^|^+4999^|^0^|^5^|^hello");
    ASSERT_TRUE(harness::wait_until([&] { return run.count_fifo_lines("Msg_Modem:2:1:9") == 1; }, 60))
        << run.daemon().stderr_text();
    std::vector<modemsim::SentMessage> sent = run.modem().sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].status_report);
    modem("report 1 time=\"26/12/21,10:00:05+04\"");
    outcome_record::Report report;
    EXPECT_TRUE(harness::wait_until([&] {
        std::string got = harness::receive_datagram(vault.get(), 0);
        return got != "<nothing>" && outcome_record::decode(got.data(), got.size(), report);
    }, 30)) << run.daemon().stderr_text();
    EXPECT_EQ(report.modem_index, 2);
    EXPECT_EQ(report.reference, sent[0].reference);
    EXPECT_EQ(report.number, "+4999");
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(run.stderr_count("holds no status report"), 0u);
    EXPECT_EQ(run.status_byte(), '1');
}

}  // namespace

namespace {

// A UCS2 message: the sent log and the live view show its characters, and
// no character set or send parameters are switched for it (the PDU says
// its coding)
TEST_F(PduModeDaemon, AUcs2MessageIsLoggedAsItsTextAndSwitchesNoCharacterSet) {
    start({});
    auto count_starting = [&](const std::string& prefix) {
        size_t count = 0;
        for (const std::string& c : run.modem_commands()) count += c.compare(0, prefix.size(), prefix) == 0;
        return count;
    };
    const size_t cscs = count_starting("AT+CSCS"), csmp = count_starting("AT+CSMP");
    std::string hex = utf16_hex(U"\u03A9mega \u0436\U0001F600");
    datagram("message 12^|^+4999^|^2^|^" + std::to_string(hex.size()) + "^|^" + hex);
    ASSERT_TRUE(harness::wait_until([&] { return run.count_fifo_lines("Msg_Modem:2:1:12") == 1; }, 60))
        << run.daemon().stderr_text();
    std::vector<modemsim::SentMessage> sent = run.modem().sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(run.logged("sentlog: [SENT TO] : +4999 : [MSG] : \\u03A9mega \\u0436\\u1F600"));
    EXPECT_TRUE(run.logged("  (UCS2: \\u03A9mega \\u0436\\u1F600)"));
    EXPECT_EQ(count_starting("AT+CSCS"), cscs);
    EXPECT_EQ(count_starting("AT+CSMP"), csmp);
}

}  // namespace
