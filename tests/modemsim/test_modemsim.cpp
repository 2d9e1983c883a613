// The simulated modem as a client on the pty sees it: byte-exact answers to
// the command sequences the modem daemon uses.
#include "control.h"
#include "control_server.h"
#include "harness.h"
#include "modemsim.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The client end: opens the device path the way the modem daemon does and
// collects what the modem writes.
class PtyClient {
public:
    // Opens the device and sets it raw. A device that can't be opened leaves the object without a
    // descriptor and throws nothing, so is_open() has to be asked before the first write.
    explicit PtyClient(const std::string& logical_device) {
        // O_NOCTTY keeps the pty from becoming the controlling terminal of the test program.
        fd_.reset(platform::open_path(logical_device, O_RDWR | O_NOCTTY));
        if (!fd_) return;
        struct termios tio;
        ::tcgetattr(fd_.get(), &tio);
        ::cfmakeraw(&tio);
        // Added to the raw settings made just before, which switch off echo and the changing of CR
        // and LF on this side. Without them the answers could not be compared byte for byte.
        tio.c_cflag |= CREAD | CLOCAL | CRTSCTS;
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        // With both at 0 a read returns at once, with 0 when nothing is waiting. pull() relies on
        // this to end its loop; a read that blocked would also keep the time limit of
        // read_through() from being looked at.
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ::tcsetattr(fd_.get(), TCSAFLUSH, &tio);
    }
    bool is_open() const { return fd_.valid(); }

    // The write must take all the bytes in one go. A failed assertion leaves this function and
    // marks the test failed, but the caller goes on.
    void write(const std::string& bytes) { ASSERT_EQ(::write(fd_.get(), bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    // An AT command as the daemon writes it: the command, then "\r\n".
    void command(const std::string& line) {
        // Two writes, so the simulator may see the command and its line end in separate reads.
        // Searches of the transcript therefore look for the start of a command without a closing
        // quote.
        write(line);
        write("\r\n");
    }
    // Waits until the collected output holds the text; returns everything up
    // to and including it and keeps the rest.
    std::string read_through(const std::string& text, double seconds = 10.0) {
        // The comma runs pull() first and then gives the result of the search, so each round looks
        // at fresh input. What an earlier call left over is searched too.
        harness::wait_until([&] { return pull(), received_.find(text) != std::string::npos; }, seconds);
        size_t at = received_.find(text);
        // On a timeout the collected output is handed back inside a marker and dropped: an exact
        // comparison fails and shows what did come, and the next read begins with an empty buffer.
        if (at == std::string::npos) {
            std::string all = received_;
            received_.clear();
            return "<no " + text + " in: " + all + ">";
        }
        // The rest stays for the next call. Output that arrives in one burst can thus be checked
        // in steps, such as the lines of a restart, first through "+WIND: 3" and later "+WIND: 4".
        std::string head = received_.substr(0, at + text.size());
        received_.erase(0, at + text.size());
        return head;
    }
    // The answer to one command: everything through its final result code.
    std::string exchange(const std::string& line, const std::string& final_text = "\r\nOK\r\n") {
        // The default end includes the CR LF before OK, so those letters inside a message text
        // don't end the wait. For a command that is to fail, the caller must name the error's
        // ending, or the full ten seconds pass.
        command(line);
        return read_through(final_text);
    }

private:
    // Takes what is there now and returns without waiting. It stops at 0 as well as at an error.
    void pull() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_.get(), buffer, sizeof buffer)) > 0) received_.append(buffer, static_cast<size_t>(n));
    }
    platform::UniqueFd fd_;
    std::string received_;
};

// A fresh root, a started simulator and a client on its line.
struct ModemFixture : public ::testing::Test {
    // The order of these three matters at the end of a test: the client closes first, then the
    // simulator stops, then the directory goes.
    harness::TempRoot root;
    std::unique_ptr<modemsim::Simulator> sim;
    std::unique_ptr<PtyClient> client;

    // The simulator comes first because its start provides the device that the client opens. Both
    // use options.device, so a test that picks another device changes it in one place.
    void start(modemsim::Options options = modemsim::Options()) {
        sim.reset(new modemsim::Simulator(options));
        ASSERT_TRUE(sim->start()) << sim->error();
        client.reset(new PtyClient(options.device));
        ASSERT_TRUE(client->is_open());
    }
    // The init list of the modem daemon, echo first switched off.
    void initialise() {
        // The answer to ATE0 itself still carries the echo. From then on answers come bare, which
        // the exact comparisons in the tests after this call depend on.
        for (const char* line : {"ATE0", "AT+CMEE=1", "AT+CMGF=1", "AT+CSDH=1", "AT+WUSS=1", "AT+CSMS=0",
                                 "AT+WIND=9", "AT+CNMI=2,2,0,0,0"})
            ASSERT_NE(client->exchange(line).find("OK"), std::string::npos) << line;
    }
};

TEST_F(ModemFixture, AnswersTheInitListAndSettingsByteForByte) {
    start();
    // The value the AT+CSQ row expects; without it the modem reports 17, as the fault test shows.
    ASSERT_EQ(sim->command("rssi 23"), "OK");
    static const struct {
        const char* command;
        const char* answer;
    } cases[] = {
        // echo is on until ATE0; the "\r\n" after a command is not echoed twice
        {"AT", "AT\r\r\nOK\r\n"},
        {"ATE0", "ATE0\r\r\nOK\r\n"},
        {"AT", "\r\nOK\r\n"},
        {"AT+CMEE=1", "\r\nOK\r\n"},
        {"AT+CMGF=1", "\r\nOK\r\n"},
        {"AT+CSDH=1", "\r\nOK\r\n"},
        {"AT+WUSS=1", "\r\nOK\r\n"},
        {"AT+CSMS=0", "\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n"},
        {"AT+CSMS?", "\r\n+CSMS: 0,1,1,1\r\n\r\nOK\r\n"},
        {"AT+WIND=9", "\r\nOK\r\n"},
        {"AT+CNMI=2,2,0,0,0", "\r\nOK\r\n"},
        {"AT+CSMP=1,167,0,8", "\r\nOK\r\n"},
        {"AT+CSCS=\"HEX\"", "\r\nOK\r\n"},
        {"AT+CSCS?", "\r\n+CSCS: \"HEX\"\r\n\r\nOK\r\n"},
        {"AT+CSCS=\"UTF-8\"", "\r\nERROR\r\n"},
        {"AT+CSQ", "\r\n+CSQ: 23,99\r\n\r\nOK\r\n"},
        {"AT+NOSUCH", "\r\nERROR\r\n"},
    };
    // The rows run in order on one modem and build on each other: AT answers with its echo before
    // ATE0 and without it after. The echo is "AT" and CR, and the answer starts with its own CR
    // LF, hence two CRs in a row.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.command);
        std::string answer = row.answer;
        std::string final_text = answer.find("ERROR") != std::string::npos ? "ERROR\r\n" : "OK\r\n";
        EXPECT_EQ(client->exchange(row.command, final_text), answer);
    }
    // A find() result of 0 means that the reply begins with this text. The character set is still
    // HEX: the refused "UTF-8" left the earlier setting alone.
    EXPECT_EQ(sim->command("status").find("OK ready=1 echo=0 cmee=1 cmgf=1 csdh=1 cnmi=2,2,0,0,0 cscs=HEX"), 0u);
}

TEST_F(ModemFixture, SendsWithPromptAndReferenceAndTheResultsSetForIt) {
    start();
    initialise();
    // The text written below is in code page 437 bytes, 81 and E1, and must be read as such to
    // come out as FC and DF in ISO 8859-1.
    client->exchange("AT+CSCS=\"PCCP437\"");
    static const struct {
        const char* control;  // set before the send; empty for none
        const char* prompt;   // expected after AT+CMGS; empty: none comes
        const char* result;   // expected after the text and Ctrl-Z; empty: none comes
        const char* recorded;
    } cases[] = {
        {"", "\r\n> ", "\r\n+CMGS: 1\r\n\r\nOK\r\n", "ok"},
        {"", "\r\n> ", "\r\n+CMGS: 2\r\n\r\nOK\r\n", "ok"},
        {"send-result error", "\r\n> ", "\r\nERROR\r\n", "error"},
        {"send-result cms:512", "\r\n> ", "\r\n+CMS ERROR: 512\r\n", "cms:512"},
        {"send-result silent", "\r\n> ", "", "silent"},
        {"send-result no-prompt", "", "", "no-prompt"},
        {"", "\r\n> ", "\r\n+CMGS: 3\r\n\r\nOK\r\n", "ok"},
    };
    // Raised after each row and compared with the length of the list of sent messages, so refused
    // and unanswered sends must be recorded too, one entry each.
    size_t row_number = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string("row ") + std::to_string(row_number) + " " + row.control);
        // The result set here holds for one send: the last row sets nothing, follows "no-prompt",
        // and succeeds.
        if (*row.control) {
            ASSERT_EQ(sim->command(row.control), "OK");
        }
        client->command("AT+CMGS=+4917012345");
        // Without a prompt no text may be written, since the modem is still waiting for commands
        // and would take it for one.
        if (*row.prompt) {
            EXPECT_EQ(client->read_through("> "), row.prompt);
            // 1A is Ctrl-Z, which ends the text and sends it; it isn't part of the recorded data.
            client->write(std::string("Gr\x81\xE1 dich") + "\x1A");  // code page 437 u-umlaut and sharp s
        }
        if (*row.result) {
            EXPECT_EQ(client->read_through(row.result), row.result);
        }
        // nothing else came: the next command's answer is all there is
        EXPECT_EQ(client->exchange("AT"), "\r\nOK\r\n");
        std::vector<modemsim::SentMessage> sent = sim->sent_messages();
        ASSERT_EQ(sent.size(), ++row_number);
        EXPECT_EQ(sent.back().number, "+4917012345");
        EXPECT_EQ(sent.back().result, row.recorded);
        if (*row.prompt) {
            EXPECT_EQ(sent.back().data, "Gr\x81\xE1 dich");
            EXPECT_EQ(sent.back().text, "Gr\xFC\xDF dich");  // ISO 8859-1
        }
    }
    // The seventh send has reference 3: the two good ones before it had 1 and 2, and the four that
    // failed or stayed silent used none up.
    EXPECT_EQ(sim->command("sent 7"), "OK number=\"+4917012345\" cscs=PCCP437 dcs=0 result=ok reference=3 "
                                      "data=\"Gr\\x81\\xE1 dich\" text=\"Gr\\xFC\\xDF dich\"");

    // a UCS2 part in the HEX character set; one too long for a message is refused
    client->exchange("AT+CSMP=1,167,0,8");
    client->exchange("AT+CSCS=\"HEX\"");
    client->command("AT+CMGS=4917");
    client->read_through("> ");
    // Eight hex digits are four octets, the two UCS2 characters 0041 and 00F6. The record keeps
    // such a text as its hex digits.
    client->write("004100F6\x1A");
    EXPECT_EQ(client->read_through("OK\r\n"), "\r\n+CMGS: 4\r\n\r\nOK\r\n");
    EXPECT_EQ(sim->sent_messages().back().text, "004100F6");
    client->command("AT+CMGS=4917");
    client->read_through("> ");
    // 284 hex digits are 142 octets, one UCS2 character more than the 140 octets a message holds.
    client->write(std::string(284, '0') + "\x1A");
    EXPECT_EQ(client->read_through("305\r\n"), "\r\n+CMS ERROR: 305\r\n");
}

TEST_F(ModemFixture, StoredMessagesAreListedReadAndDeleted) {
    start();
    initialise();
    // The control escapes become single bytes, so the text has ten: four for the first word, CR
    // LF, and four for "zwei". That is the 10 at the end of its header below.
    ASSERT_EQ(sim->command("store from=+4917011 time=\"26/12/20,10:00:00+04\" text=\"Gr\\xFC\\xDF\\r\\nzwei\""),
              "OK index=1");
    // Has what the first lacks: a number without "+", listed with type 129 instead of 145, a
    // service centre of its own, and UCS2 text, whose length is given as 4 octets although eight
    // digits are shown.
    ASSERT_EQ(sim->command("store from=4917022 time=\"26/01/02,23:59:58-20\" dcs=8 text=004100F6 sca=+4917000"),
              "OK index=2");
    // Stored as already read, so the listing of unread messages must leave it out.
    ASSERT_EQ(sim->command("store from=+4917033 time=\"26/01/02,00:00:01+00\" text=old read"), "OK index=3");

    // only the unread ones are listed, in index order, in code page 437
    EXPECT_EQ(client->exchange("AT+CMGL=\"REC UNREAD\""),
              "\r\n+CMGL: 1,\"REC UNREAD\",\"+4917011\",,\"26/12/20,10:00:00+04\",145,10\r\nGr\x81\xE1\r\nzwei"
              "\r\n+CMGL: 2,\"REC UNREAD\",\"4917022\",,\"26/01/02,23:59:58-20\",129,4\r\n004100F6"
              "\r\n\r\nOK\r\n");
    // listing marks them read
    EXPECT_EQ(client->exchange("AT+CMGL=\"REC UNREAD\""), "\r\nOK\r\n");

    // The order of the rows counts. Place 1 is read, emptied and then refused like place 9, which
    // never held anything. After AT+CSDH=0 the header ends with the time.
    static const struct {
        const char* command;
        const char* answer;
    } cases[] = {
        {"AT+CMGR=2",
         "\r\n+CMGR: \"REC READ\",\"4917022\",,\"26/01/02,23:59:58-20\",129,4,0,8,\"+4917000\",145,4\r\n004100F6"
         "\r\n\r\nOK\r\n"},
        {"AT+CMGR=1",
         "\r\n+CMGR: \"REC READ\",\"+4917011\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,10\r\n"
         "Gr\x81\xE1\r\nzwei\r\n\r\nOK\r\n"},
        {"AT+CMGD=1", "\r\nOK\r\n"},
        {"AT+CMGR=1", "\r\n+CMS ERROR: 321\r\n"},
        {"AT+CMGR=9", "\r\n+CMS ERROR: 321\r\n"},
        {"AT+CSDH=0", "\r\nOK\r\n"},
        {"AT+CMGR=3", "\r\n+CMGR: \"REC READ\",\"+4917033\",,\"26/01/02,00:00:01+00\"\r\nold\r\n\r\nOK\r\n"},
        {"AT+CMGD=3", "\r\nOK\r\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.command);
        std::string answer = row.answer;
        EXPECT_EQ(client->exchange(row.command, answer.find("ERROR") != std::string::npos ? "321\r\n" : "OK\r\n"),
                  answer);
    }
    EXPECT_NE(sim->command("status").find(" stored=1 unread=0 "), std::string::npos);  // message 2 is left, read

    // a modem that keeps messages unread lists them again until they are deleted
    ASSERT_EQ(sim->command("mark-read off"), "OK");
    // Takes place 1, freed by the deletion above, although place 2 is still in use. AT+CSDH=0
    // still holds, so its header is listed in the short form.
    ASSERT_EQ(sim->command("store from=+4917 time=\"26/12/20,10:00:00+04\" text=again"), "OK index=1");
    // The second round is the real check: had the first marked the message read, it would get a
    // bare OK.
    for (int sweep = 0; sweep < 2; ++sweep) {
        SCOPED_TRACE(sweep);
        EXPECT_EQ(client->exchange("AT+CMGL=\"REC UNREAD\""),
                  "\r\n+CMGL: 1,\"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00+04\"\r\nagain\r\n\r\nOK\r\n");
    }
    // The last two commands heard are those of the two rounds, so the one before the last must be
    // the same listing. Commands are recorded without their line end.
    std::vector<std::string> heard = sim->received_commands();
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[heard.size() - 2], "AT+CMGL=\"REC UNREAD\"");
}

TEST_F(ModemFixture, InjectedMessagesComeAsTheModemWritesThem) {
    modemsim::Options options;
    // Makes the simulator listen on a socket as well, for the end of this test; the rows before it
    // use the direct call.
    options.control_path = "/var/run/modemsim.ctl";
    start(options);
    initialise();
    static const struct {
        const char* charset;
        const char* control;
        const char* output;
    } cases[] = {
        {"PCCP437", "cmt from=+4917011 time=\"26/12/20,10:00:00+04\" text=\"\\xFCber\"",
         "\r\n+CMT: \"+4917011\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,4\r\n\x81" "ber\r\n"},
        {"PCCP437", "cmt from=4917 time=\"26/12/20,10:00:00-08\" text=\"a\\r\\nb\" short",
         "\r\n+CMT: \"4917\",,\"26/12/20,10:00:00-08\"\r\na\r\nb\r\n"},
        {"HEX", "cmt from=+4917 time=\"26/12/20,10:00:00+04\" text=Hi",
         "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,2\r\n4869\r\n"},
        {"HEX", "cmt from=+4917 time=\"26/12/20,10:00:00+04\" dcs=4 data=\"\\x01\\x02\"",
         "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,4,\"+15550000\",145,2\r\n\x01\x02\r\n"},
        {"GSM", "cmt from=+4917 time=\"26/12/20,10:00:00+04\" dcs=8 text=\"A\\xF6\"",
         "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,8,\"+15550000\",145,4\r\n004100F6\r\n"},
        {"GSM", "deliver from=+4917 time=\"26/12/20,10:00:00+04\" text=\"\\xE9\"",
         "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,1\r\n\x05\r\n"},
        // text typed on a UTF-8 terminal is converted: to code page 437, or to UCS2 with dcs 8
        {"PCCP437", "deliver from=+4917 time=\"26/12/20,10:00:00+04\" text=\"Gr\xC3\xBC\xC3\x9F" "e\"",
         "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,5\r\nGr\x81\xE1" "e\r\n"},
        {"PCCP437", "cmt from=+4917 time=\"26/12/20,10:00:00+04\" dcs=8 text=\"\xC3\xBC \xE2\x82\xAC\"",
         "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,8,\"+15550000\",145,6\r\n00FC002020AC\r\n"},
        // a sender that is a name has the alphanumeric type of address
        {"PCCP437", "cmt from=MyBank time=\"26/12/20,10:00:00+04\" text=hi",
         "\r\n+CMT: \"MyBank\",,\"26/12/20,10:00:00+04\",208,4,0,0,\"+15550000\",145,2\r\nhi\r\n"},
        {"PCCP437", "wind 1", "\r\n+WIND: 1\r\n"},
        {"PCCP437", "raw \"\\r\\n+CREG: 1\\r\\n\"", "\r\n+CREG: 1\r\n"},
    };
    // The last number of a long header counts the message, not the characters on the line: "Hi"
    // has 2 though HEX shows 4869, and the three UCS2 characters of the euro row have 6 octets.
    // Data with dcs=4 goes out as raw bytes even under HEX.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.control);
        // Sent and answered before the injection, so what is read afterwards comes from the
        // control command alone.
        client->exchange(std::string("AT+CSCS=\"") + row.charset + "\"");
        std::string reply = sim->command(row.control);
        EXPECT_EQ(reply.compare(0, 2, "OK"), 0) << reply;
        EXPECT_EQ(client->read_through(row.output), row.output);
        EXPECT_EQ(client->exchange("AT"), "\r\nOK\r\n");  // and nothing else
    }
    // with new messages routed to the store, a delivery is stored and indicated
    client->exchange("AT+CNMI=2,1,0,0,0");
    EXPECT_EQ(sim->command("deliver text=stored"), "OK index=1");
    EXPECT_EQ(client->read_through("\r\n+CMTI: \"SM\",1\r\n"), "\r\n+CMTI: \"SM\",1\r\n");

    // the same lines over the control socket, one reply each
    std::vector<std::string> replies;
    std::string error;
    // Three lines over the socket, and a refused one doesn't stop those after it. The call returns
    // true although two replies are errors: it reports on the exchange, and the replies tell how
    // each command fared.
    ASSERT_TRUE(modemsim::control_client("/var/run/modemsim.ctl", {"@/dev/ttyMU1a wind 0", "sleep 1", "bogus"},
                                         replies, error))
        << error;
    EXPECT_EQ(replies, (std::vector<std::string>{"OK", "ERR sleep works in script files and --command only",
                                                 "ERR unknown command bogus"}));
    // The reply "OK" came over the socket; this shows that the command also acted on the modem's
    // line.
    EXPECT_EQ(client->read_through("\r\n+WIND: 0\r\n"), "\r\n+WIND: 0\r\n");
}

TEST_F(ModemFixture, FaultsShapeTheNextAnswers) {
    modemsim::Options options;
    options.device = "/dev/ttyMU1c";
    start(options);
    initialise();
    // ERROR for two commands, then normal answers again
    ASSERT_EQ(sim->command("fault error count=2"), "OK");
    // Two errors use up count=2, and the third AT+CSQ gets its normal answer with no further
    // control command.
    EXPECT_EQ(client->exchange("AT+CSQ", "ERROR\r\n"), "\r\nERROR\r\n");
    EXPECT_EQ(client->exchange("AT+CSQ", "ERROR\r\n"), "\r\nERROR\r\n");
    EXPECT_EQ(client->exchange("AT+CSQ"), "\r\n+CSQ: 17,99\r\n\r\nOK\r\n");
    // one command unanswered: the next answer is the only output
    ASSERT_EQ(sim->command("fault silent count=1"), "OK");
    // Sent without reading, as no answer is due. If one came after all, it would stand before the
    // OK of the next exchange and break the comparison.
    client->command("AT+CSQ");
    EXPECT_EQ(client->exchange("AT"), "\r\nOK\r\n");
    // an unsolicited result in the middle of an answer, before its final OK
    ASSERT_EQ(sim->command("fault interleave cmt from=+4917 time=\"26/12/20,10:00:00+04\" text=hi"), "OK");
    // The interleaved message waits for an answer with a final result: the prompt comes
    // undisturbed, and the +CMT falls between "+CMGS: 1" and OK.
    client->command("AT+CMGS=4917");
    client->read_through("> ");
    client->write("x\x1A");
    EXPECT_EQ(client->read_through("\r\nOK\r\n"),
              "\r\n+CMGS: 1\r\n"
              "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,2\r\nhi\r\n"
              "\r\nOK\r\n");
    // an answer that trickles in line by line: it leaves in pieces, the last
    // three intervals after the first (a stalled machine may merge some)
    ASSERT_EQ(sim->command("fault trickle lines 0.2 count=1"), "OK");
    // The client must see the same bytes as without the fault. The delays are looked for in the
    // transcript, since exchange() joins the pieces.
    EXPECT_EQ(client->exchange("AT+CSQ"), "\r\n+CSQ: 17,99\r\n\r\nOK\r\n");
    std::string transcript = sim->transcript();
    // The last entry is wanted, as AT+CSQ was sent several times before. The cut falls inside that
    // line, behind its time, so the loop below doesn't take it for a piece of output.
    size_t csq = transcript.rfind("in \"AT+CSQ");
    ASSERT_NE(csq, std::string::npos);
    std::istringstream tail(transcript.substr(csq));
    std::vector<double> piece_times;
    std::string line;
    while (std::getline(tail, line)) {
        double t;
        char direction[8];
        if (std::sscanf(line.c_str(), "%lf %7s", &t, direction) == 2 && std::string(direction) == "out")
            piece_times.push_back(t);
        // Tested after the time was noted, so the piece with the final OK counts as the last one.
        // The transcript writes CR and LF as escapes, hence the doubled backslashes.
        if (line.find("OK\\r\\n") != std::string::npos) break;
    }
    ASSERT_GE(piece_times.size(), 2u) << transcript.substr(csq);
    // Three intervals of 0.2 make 0.6 seconds; half of that is asked for, which leaves room for
    // pieces that were merged.
    EXPECT_GE(piece_times.back() - piece_times.front(), 0.3) << transcript.substr(csq);
    EXPECT_EQ(client->exchange("AT"), "\r\nOK\r\n");
}

TEST_F(ModemFixture, RestartSendsWindIndicationsAndForgetsSettings) {
    modemsim::Options options;
    options.restart_delay = 3.0;  // long enough to act inside each half on a loaded machine
    start(options);
    initialise();
    // The OK still arrives, without echo; the modem goes down after it.
    EXPECT_EQ(client->exchange("AT+CFUN=0"), "\r\nOK\r\n");
    // (what arrives while it boots is lost; the in-process modem tests show that without timing)
    EXPECT_EQ(client->read_through("\r\n+WIND: 3\r\n"), "\r\n+WIND: 1\r\n\r\n+WIND: 3\r\n");
    // commands are heard again (with echo), message commands wait for "+WIND: 4"
    EXPECT_EQ(client->exchange("AT+CMGL=\"REC UNREAD\"", "515\r\n"), "AT+CMGL=\"REC UNREAD\"\r\r\n+CMS ERROR: 515\r\n");
    EXPECT_EQ(client->read_through("\r\n+WIND: 4\r\n"), "\r\n+WIND: 4\r\n");
    // The echo is back although initialise() had switched it off, which shows that the setting was
    // lost in the restart.
    EXPECT_EQ(client->exchange("ATE0"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(client->exchange("AT+CMGL=\"REC UNREAD\""), "\r\nOK\r\n");
    // the transcript holds both directions with times (a command and its "\r\n" may come in two reads)
    std::string transcript = sim->transcript();
    // No closing quote in the search, because the CR LF of the command may or may not be in the
    // same entry.
    EXPECT_NE(transcript.find(" in \"AT+CFUN=0"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find(" out \"\\r\\n+WIND: 4\\r\\n\""), std::string::npos) << transcript;
}

TEST_F(ModemFixture, AStandardProfileStartsWithItsLinesAndKeepsRunningOnFullFunction) {
    modemsim::Options options;
    options.profile = "std-smsready";
    // Makes the modem go through its start, so that the lines of the profile are written where the
    // client can read them.
    options.ready_at_start = false;
    options.restart_delay = 3.0;
    start(options);
    EXPECT_EQ(client->read_through("SMS Ready\r\n"),
              "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n");
    EXPECT_EQ(client->exchange("ATE0"), "ATE0\r\r\nOK\r\n");
    // the command that restarts the wind family is a no-op here: the next one is heard at once
    client->command("AT+CFUN=1");
    client->command("AT+CGMM");
    // One string across both answers: nothing may come between them, such as the start-up lines of
    // a restart.
    EXPECT_EQ(client->read_through("OK\r\n\r\nSTD-S\r\n\r\nOK\r\n"), "\r\nOK\r\n\r\nSTD-S\r\n\r\nOK\r\n");
    EXPECT_EQ(sim->command("status").find("OK ready=1 echo=0 "), 0u);
    modemsim::Options wrong;
    // The first simulator is still running on its device, so this one gets another, and the
    // refusal can be put down to the profile name.
    wrong.device = "/dev/ttyMU1b";
    wrong.profile = "std-x";
    modemsim::Simulator other(wrong);
    EXPECT_FALSE(other.start());
    EXPECT_NE(other.error().find("one of: wind std-qind std-smsready"), std::string::npos) << other.error();
}

TEST(ModemsimNetwork, AMessageToAnotherModemsNumberArrivesThere) {
    harness::TempRoot root;
    // Shared by both simulators through their options; it is the one link between them.
    auto network = std::make_shared<modemsim::PeerNetwork>();
    std::unique_ptr<modemsim::Simulator> sims[2];
    std::unique_ptr<PtyClient> clients[2];
    const char* devices[2] = {"/dev/ttyMU1a", "/dev/ttyMU1b"};
    for (int i = 0; i < 2; ++i) {
        modemsim::Options options;
        options.device = devices[i];
        options.network = network;
        sims[i].reset(new modemsim::Simulator(options));
        ASSERT_TRUE(sims[i]->start()) << sims[i]->error();
        clients[i].reset(new PtyClient(devices[i]));
        ASSERT_TRUE(clients[i]->is_open());
        for (const char* line : {"ATE0", "AT+CMGF=1", "AT+CSDH=0", "AT+CNMI=2,2,0,0,0"})
            ASSERT_NE(clients[i]->exchange(line).find("OK"), std::string::npos) << line;
    }
    // The numbers follow the order in which the modems were started, ending in 1 for the first and
    // 2 for the second. The message below is addressed with the second and must arrive with the
    // first as its sender.
    EXPECT_EQ(sims[1]->options().sim_number, "+491555000002");
    clients[0]->command("AT+CMGS=\"+491555000002\"");
    ASSERT_NE(clients[0]->read_through("> ").find("> "), std::string::npos);
    clients[0]->write("over the network\x1A");
    EXPECT_NE(clients[0]->read_through("\r\nOK\r\n").find("+CMGS: "), std::string::npos);
    // Read on the other modem's line, where the message comes unasked as a +CMT because both were
    // set to AT+CNMI=2,2.
    std::string cmt = clients[1]->read_through("over the network\r\n");
    EXPECT_NE(cmt.find("\r\n+CMT: \"+491555000001\",,\""), std::string::npos) << cmt;
    // to a number no simulated modem has: nothing arrives anywhere
    clients[1]->command("AT+CMGS=\"+4917000\"");
    clients[1]->read_through("> ");
    clients[1]->write("nowhere\x1A");
    clients[1]->read_through("\r\nOK\r\n");
    // Looked at after the second send has been answered. The first modem must have received
    // nothing from either send, the second just the one message.
    EXPECT_EQ(sims[0]->transcript().find("from the network"), std::string::npos);
    EXPECT_NE(sims[1]->transcript().find("from the network: +491555000001"), std::string::npos);
}

TEST(ModemsimModem, ABootingModemLosesWhatCameWithTheRestartCommand) {
    modemsim::Modem::Config config;
    config.restart_delay = 2.0;
    // The modem is used here without pty, thread or clock. The test hands in bytes and the time in
    // seconds, then takes the output, so two seconds of restart cost no waiting and the outcome
    // doesn't depend on the machine's load.
    modemsim::Modem modem(config, 0.0);
    modem.receive("ATE0\r\n", 0.0);
    ASSERT_EQ(modem.take_output(0.0), "ATE0\r\r\nOK\r\n");
    // the next command in the same read as AT+CFUN=0 reaches a modem that is already down
    modem.receive("AT+CFUN=0\r\nAT+CSQ\r\n", 0.0);
    EXPECT_EQ(modem.take_output(0.0), "\r\nOK\r\n");
    // Jumps over the whole restart delay at once, so the three lines that would be spread over it
    // come out together and in order.
    modem.advance(2.0);
    EXPECT_EQ(modem.take_output(2.0), "\r\n+WIND: 1\r\n\r\n+WIND: 3\r\n\r\n+WIND: 4\r\n");
    // AT+CSQ wasn't just left unanswered: it isn't in the list of commands heard at all.
    EXPECT_EQ(modem.commands().back(), "AT+CFUN=0");
}

TEST(ModemsimModem, DeliveredMessagesGoWhereNewMessageIndicationSays) {
    static const struct {
        const char* cnmi;
        const char* reply;
        const char* output;
    } cases[] = {
        {"AT+CNMI=2,2,0,0,0", "OK cmt", "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\"\r\nhi\r\n"},
        {"AT+CNMI=2,1,0,0,0", "OK index=1", "\r\n+CMTI: \"SM\",1\r\n"},
        // only class 3 messages go to the line; these have no class
        {"AT+CNMI=2,3,0,0,0", "OK index=1", "\r\n+CMTI: \"SM\",1\r\n"},
        {"AT+CNMI=2,0,0,0,0", "OK index=1", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.cnmi);
        // A new modem for each row, so the store is empty and the first message gets index 1 each
        // time.
        modemsim::Modem modem(modemsim::Modem::Config(), 0.0);
        // Both commands come in one read. The first switches the echo off, so the second is
        // answered with a bare OK.
        modem.receive(std::string("ATE0\r\n") + row.cnmi + "\r\n", 0.0);
        ASSERT_EQ(modem.take_output(0.0), "ATE0\r\r\nOK\r\n\r\nOK\r\n");
        std::vector<std::string> words;
        std::string problem;
        // The line is split the way the control commands expect it, into words with the quotes
        // taken off, before it is run.
        ASSERT_TRUE(modemsim::split_words("deliver from=+4917 time=\"26/12/20,10:00:00+04\" text=hi", words, problem));
        EXPECT_EQ(modemsim::run_control_command(modem, words, 0.0), row.reply);
        // The reply tells where the message went, the output what the client was told. In the last
        // row these differ: the message is stored and the line stays silent.
        EXPECT_EQ(modem.take_output(0.0), row.output);
    }
}

TEST(ModemsimModem, RefusesATextLongerThanOneMessage) {
    static const struct {
        int dcs;              // of AT+CSMP
        const char* charset;  // of AT+CSCS
        // A std::string, so that the rows can build texts of an exact length. The limits are 160
        // septets in the default alphabet and 140 octets otherwise.
        std::string text;     // what the client writes before Ctrl-Z
        const char* answer;
    } cases[] = {
        {0, "PCCP437", std::string(160, 'a'), "\r\n+CMGS: 1\r\n\r\nOK\r\n"},
        {0, "PCCP437", std::string(161, 'a'), "\r\n+CMS ERROR: 305\r\n"},
        // "[" is an escape and a code in the default alphabet: two septets
        {0, "PCCP437", std::string(158, 'a') + "[", "\r\n+CMGS: 1\r\n\r\nOK\r\n"},
        {0, "PCCP437", std::string(159, 'a') + "[", "\r\n+CMS ERROR: 305\r\n"},
        {0, "HEX", std::string(318, '6') + "1B3C", "\r\n+CMS ERROR: 305\r\n"},
        // 8-bit data and UCS2: octets, whatever they are
        {4, "GSM", std::string(140, '['), "\r\n+CMGS: 1\r\n\r\nOK\r\n"},
        {8, "HEX", std::string(280, '0'), "\r\n+CMGS: 1\r\n\r\nOK\r\n"},
        {8, "HEX", std::string(284, '0'), "\r\n+CMS ERROR: 305\r\n"},
    };
    // The bracket rows meet the limit exactly: 158 + 2 are 160 and pass, 159 + 2 are 161 and
    // don't. The HEX row is the same in codes: 318 digits are 159 characters, and 1B3C is the
    // escape pair. With dcs 4 the bracket counts once, so 140 of them fit.
    for (const auto& row : cases) {
        SCOPED_TRACE(std::to_string(row.dcs) + " " + row.charset + " " + std::to_string(row.text.size()));
        modemsim::Modem modem(modemsim::Modem::Config(), 0.0);
        modem.receive("ATE0\r\nAT+CSMP=1,167,0," + std::to_string(row.dcs) + "\r\nAT+CSCS=\"" + row.charset + "\"\r\n",
                      0.0);
        ASSERT_EQ(modem.take_output(0.0), "ATE0\r\r\nOK\r\n\r\nOK\r\n\r\nOK\r\n");
        // The prompt comes whatever the text will be: the length is judged when Ctrl-Z arrives.
        modem.receive("AT+CMGS=4917\r\n", 0.0);
        ASSERT_EQ(modem.take_output(0.0), "\r\n> ");
        modem.receive(row.text + "\x1A", 0.0);
        EXPECT_EQ(modem.take_output(0.0), row.answer);
    }
}

TEST(ModemsimControl, HelpShowsTheStatusReplyOfAnInitialisedModem) {
    modemsim::Modem modem(modemsim::Modem::Config(), 0.0);
    // Brings the modem into the state that the example in the help text shows, since the two are
    // compared word for word.
    modem.receive("ATE0\r\nAT+CMEE=1\r\nAT+CMGF=1\r\nAT+CSDH=1\r\nAT+CNMI=2,2,0,0,0\r\n", 0.0);
    std::string reply = modemsim::run_control_command(modem, {"status"}, 0.0);
    // the first line of the help's example is how the reply begins
    std::string help = modemsim::kControlHelp;
    size_t start = help.find("OK ready=");
    ASSERT_NE(start, std::string::npos);
    // Cut at the line end, and compared below as the beginning of the reply. A change to the start
    // of the status reply must therefore be made in the help text as well.
    std::string example = help.substr(start, help.find('\n', start) - start);
    EXPECT_EQ(reply.compare(0, example.size(), example), 0) << example << "\n" << reply;
}

TEST(ModemsimControl, RejectsMalformedLinesWithTheReason) {
    static const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"", "ERR empty command"},
        {"teleport", "ERR unknown command teleport"},
        {"rssi 40", "ERR rssi 0-31|99"},
        {"cmt dcs=7 text=x", "ERR dcs must be 0, 4 or 8"},
        {"cmt text=a data=b", "ERR text= or data=, not both"},
        {"store colour=red", "ERR unknown argument colour"},
        {"send-result maybe", "ERR unknown send result maybe"},
        {"send-result ok count=0", "ERR send-result KIND [count=N]"},
        {"fault delay soon", "ERR fault delay SECONDS [count=N]"},
        {"fault trickle 0 1", "ERR fault trickle SIZE|lines INTERVAL [count=N]"},
        {"fault interleave teleport", "ERR unknown output teleport"},
        {"sent 1", "ERR no sent message 1"},
        {"message 3", "ERR no message at 3"},
        {"deliver text=\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\"",
         "ERR text: U+20AC '\xE2\x82\xAC' (character 7) is not in ISO 8859-1; dcs=8 sends it as UCS2"},
        {"deliver dcs=8 text=\"\xF0\x9F\x98\x80\"", "ERR text: U+1F600 '\xF0\x9F\x98\x80' (character 1) is not in UCS2"},
    };
    // One modem for all rows. The rows "sent 1" and "message 3" need it empty, so no row before
    // them may send or store anything.
    modemsim::Modem modem(modemsim::Modem::Config(), 0.0);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.line);
        std::vector<std::string> words;
        std::string problem;
        // These lines are well formed as words, even the empty one, which gives none; the error
        // has to come from running them. The position named for the euro sign counts characters:
        // it is the 7th, though its first byte is the 9th.
        ASSERT_TRUE(modemsim::split_words(row.line, words, problem)) << problem;
        EXPECT_EQ(modemsim::run_control_command(modem, words, 0.0), row.reply);
    }
    // broken quoting and escapes are caught before any command runs
    for (const char* line : {"raw \"open", "raw \\q", "raw \\x4"}) {
        SCOPED_TRACE(line);
        std::vector<std::string> words;
        std::string problem;
        // The other kind of error: an open quote, an unknown escape and a hex escape with one
        // digit are refused while splitting, with the reason in problem.
        EXPECT_FALSE(modemsim::split_words(line, words, problem));
        EXPECT_FALSE(problem.empty());
    }
}

TEST(ModemsimProgram, ServesSeveralModemsSteeredOverTheControlSocket) {
    harness::TempRoot root;
    // Written before the program starts, which reads it at its beginning. "@1" and "@2" number the
    // modems in the order of their --device arguments.
    root.write("/var/tmp/scenario", "# levels of the two modems\n@1 rssi 9\nsleep 0.01\n");
    std::string program = harness::built_program("modemsim");
    harness::Child sim(program,
                       {"--device", "/dev/ttyMU1a", "--device", "/dev/ttyMU1b", "--control", "/var/run/modemsim.ctl",
                        "--script", "/var/tmp/scenario", "--command", "@2 rssi 5", "--transcript", "/var/tmp/modem"},
                       root.environment(), root.path());
    // the script and then the command line have run
    ASSERT_TRUE(harness::wait_until([&] { return sim.stdout_text().find("@2 rssi 5 -> OK") != std::string::npos; }))
        << sim.stdout_text() << sim.stderr_text();
    ASSERT_TRUE(root.exists("/var/run/modemsim.ctl"));
    PtyClient first("/dev/ttyMU1a"), second("/dev/ttyMU1b");
    ASSERT_TRUE(first.is_open());
    ASSERT_TRUE(second.is_open());

    // Runs the same program a second time. Given --control and --command but no --device, it
    // passes the line to the running simulator, prints the reply and ends.
    auto control = [&](const std::string& line) {
        harness::Child client(program, {"--control", "/var/run/modemsim.ctl", "--command", line}, root.environment(),
                              root.path());
        client.wait_exit();
        return client.stdout_text();
    };
    EXPECT_EQ(control("@/dev/ttyMU1b wind 4"), "OK\n");
    EXPECT_EQ(second.read_through("+WIND: 4\r\n"), "\r\n+WIND: 4\r\n");
    // The levels 9 and 5 were set by script and command line, so each modem has kept its own. The
    // echo is in the answer because no ATE0 was sent.
    EXPECT_EQ(first.exchange("AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 9,99\r\n\r\nOK\r\n");
    EXPECT_EQ(second.exchange("AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 5,99\r\n\r\nOK\r\n");
    // With two modems a line must say which one it is for; the program refuses it instead of
    // picking one.
    EXPECT_EQ(control("wind 4"), "ERR name the modem: @<device> or @<n> first\n");
    // Each modem writes its own transcript, named with the given path, a dot and the last part of
    // the device path.
    EXPECT_TRUE(harness::wait_until([&] { return root.read("/var/tmp/modem.ttyMU1b").find("+CSQ: 5,99") != std::string::npos; }));

    // Stopping must end in exit status 0 and take the device and the socket away, even though both
    // clients still have their lines open.
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(root.exists("/dev/ttyMU1a"));
    EXPECT_FALSE(root.exists("/var/run/modemsim.ctl"));
}

}  // namespace
