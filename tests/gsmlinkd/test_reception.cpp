// Reception in process: modem output in the layouts real modems write, a
// scripted far end of a pseudo-terminal for the reads and deletions, and a
// socket at /var/run/UNIXSOCKET in the test's root as the smsserver sink.
#include "contract.h"
#include "exchange_fixture.h"
#include "gsmlinkd.h"
#include "harness.h"
#include "platform.h"
#include "scripted_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

using testing_support::ScriptedLine;

// Begins with its own CRLF, so text placed before it has to end its last line itself.
const std::string kOk = "\r\nOK\r\n";
// Used for an index that holds no message, and as the refusal of commands whose outcome a test
// does not need.
const std::string kCmsError = "\r\n+CMS ERROR: 321\r\n";
// Tests compare against this list in order and script one OK per entry. AT+CSDH=1 is the setting
// that makes the modem write the full header, so resending the list is how lost header fields are
// recovered.
const std::vector<std::string> kInitList = {"ATE0",      "AT+CMEE=1", "AT+CMGF=1", "AT+CSDH=1",
                                            "AT+WUSS=1", "AT+CSMS=0", "AT+WIND=9", "AT+CNMI=2,2,0,0,0"};

// A +CMT result with the AT+CSDH=1 fields, as the modem frames it.
std::string cmt(const std::string& sender, const std::string& text) {
    // The length field is the true byte count, inner line breaks included. The tests with
    // misleading texts depend on that, because the daemon can then tell data from modem output.
    return "\r\n+CMT: \"" + sender + "\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145," +
           std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

// The answer to AT+CMGR with its final result code.
std::string cmgr(const std::string& sender, const std::string& text, const std::string& before_ok = "") {
    // before_ok goes between the end of the data and the final result code, where an indication
    // can slip into an answer.
    return "\r\n+CMGR: \"REC UNREAD\",\"" + sender + "\",,\"26/12/20,10:00:00-08\",145,4,0,0,\"+15550000\",145," +
           std::to_string(text.size()) + "\r\n" + text + "\r\n" + before_ok + kOk;
}

std::string cmgl_entry(int index, const std::string& text) {
    // Writes no line break after the text: the CRLF that opens the next entry serves as one, and
    // after the last entry the caller adds "\r\n" and kOk.
    return "\r\n+CMGL: " + std::to_string(index) + ",\"REC UNREAD\",\"+15550100\",,\"26/12/20,10:00:00+04\",145," +
           std::to_string(text.size()) + "\r\n" + text;
}

// The record of the second modem (index byte 0x01).
std::string record(const std::string& sender, const std::string& time, const std::string& text) {
    // Date and coding are fixed to what cmt and cmgr write, and the byte 0x01 matches the
    // modem_index that SetUp assigns.
    return "SMSG\x01^|^" + sender + "^|^26/12/20^|^" + time + "^|^" + text + "^|^0^|^";
}

class Reception : public ::testing::Test {
protected:
    // Declared first, so it is set up before the members that use paths inside it and is destroyed
    // after them.
    harness::TempRoot root;
    gsmlinkd::Daemon d;
    // Resetting this descriptor is how tests play an smsserver that is away; binding the path
    // again brings it back.
    platform::UniqueFd sink;
    // Owns the sending socket. The daemon only gets the number, so this object has to stay open
    // for as long as records are sent.
    platform::UniqueFd sender;

    void SetUp() override {
        // 1 logical second = 50 ms: the daemon reads an answer a second after
        // its command, and a scripted line thread starved for a few ms on a
        // loaded machine would miss a shorter nap
        ::setenv("GSMGW_TIME_SCALE", "0.05", 1);
        std::strcpy(d.global_ttySX, "/dev/ttyMU1b");
        d.modem_index = 1;
        d.health.modem_enabled = 1;
        sink = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
        ASSERT_TRUE(sink.valid());
        sender = platform::unix_dgram_socket();
        // as the daemon's own: a send is made at once or not at all
        ::fcntl(sender.get(), F_SETFL, ::fcntl(sender.get(), F_GETFL) | O_NONBLOCK);
        d.report.smsserver_fd = sender.get();
        std::strcpy(d.report.cliAddr_domain, "/var/run/UNIXSOCKET");
    }
    void TearDown() override { ::unsetenv("GSMGW_TIME_SCALE"); }

    // Every record that reached the sink so far.
    std::vector<std::string> records() {
        // Takes the records out of the socket, so a second call returns only what came in between.
        // Several tests use this to check one step at a time.
        std::vector<std::string> out;
        for (;;) {
            // A wait of 0 is enough because the functions under test have sent their records
            // before they return.
            std::string datagram = harness::receive_datagram(sink.get(), 0);
            if (datagram == "<nothing>") return out;
            out.push_back(datagram);
        }
    }
    bool logged(const std::string& text) { return harness::log_contains(root.log_file(), text); }

    // A message from the sender with the data as the modem writes it and
    // the length it says, delivered to the line and then indicated with
    // +CMTI and read: one record each time (from the sender, then from
    // read_sender), the modem still enabled, and nothing sent but the read
    // and the deletion.
    void expect_one_record_each_way(const std::string& sender, const std::string& data, size_t length,
                                    const std::string& record_sent, const std::string& read_sender,
                                    const std::string& record_read) {
        const std::string fields = ",145,4,0,0,\"+15550000\",145," + std::to_string(length) + "\r\n";
        const std::string delivered = "\r\n+CMT: \"" + sender + "\",,\"26/12/20,10:00:00+04\"" + fields + data + "\r\n";
        const std::string read =
            "\r\n+CMGR: \"REC UNREAD\",\"" + read_sender + "\",,\"26/12/20,10:00:00-08\"" + fields + data + "\r\n" + kOk;
        d.health.modem_enabled = 1;
        std::strcpy(d.health.sim_status, "Enabled");
        ScriptedLine line({read, kOk});
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        d.channel.forget_line_state();
        gsmlinkd::dispatch_output(d, delivered.data(), delivered.size());
        EXPECT_EQ(records(), std::vector<std::string>{record_sent});
        EXPECT_TRUE(line.commands().empty());
        const std::string indication = "\r\n+CMTI: \"SM\",4\r\n";
        gsmlinkd::dispatch_output(d, indication.data(), indication.size());
        EXPECT_EQ(records(), std::vector<std::string>{record_read});
        EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CMGR=4", "AT+CMGD=4"}));
        EXPECT_EQ(d.health.modem_enabled, 1);
        EXPECT_STREQ(d.health.sim_status, "Enabled");
    }
};

TEST_F(Reception, EveryCmtInModemOutputBecomesOneRecord) {
    static const struct {
        const char* what;
        std::string output;
        std::vector<std::string> records;
        int counted;
    } cases[] = {
        {"two back to back", cmt("+4917012345", "first") + cmt("4917", "second"),
         {record("+4917012345", "10:00:00", "first"), record("4917", "10:00:00", "second")}, 2},
        {"followed by the answer to a command sent meanwhile", cmt("+4917", "hi") + kOk,
         {record("+4917", "10:00:00", "hi")}, 1},
        {"inside a signal-strength answer", "\r\n+CSQ: 17,99\r\n" + cmt("+4917", "hi") + kOk,
         {record("+4917", "10:00:00", "hi")}, 1},
        {"data of two lines, code page 437", cmt("+4917", "one\r\ntw\x94"), {record("+4917", "10:00:00", "one\r\ntw\xf6")},
         1},
        {"after NUL bytes", std::string("\0\0\0", 3) + cmt("+4917", "hi"), {record("+4917", "10:00:00", "hi")}, 1},
        {"the data line empty: counted, nothing sent",
         "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,0\r\n\r\n", {}, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        int before = d.report.recv_in_window;
        gsmlinkd::dispatch_output(d, row.output.data(), row.output.size());
        std::vector<std::string> got = records();
        ASSERT_EQ(got.size(), row.records.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(harness::visible(got[i]), harness::visible(row.records[i]));
        EXPECT_EQ(d.report.recv_in_window - before, row.counted);
    }
    EXPECT_TRUE(logged("recvlog: [RECV FROM] : +4917012345 : [MSG] : first"));
    EXPECT_TRUE(logged("recvlog: [RECV FROM] : +4917 : [MSG] : one\r\ntw\xf6"));
}

TEST_F(Reception, AHeaderThatLostItsFieldsIsDeliveredAndTheInitListResent) {
    ScriptedLine line(std::vector<std::string>(kInitList.size(), kOk));
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    const std::string output = "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\"\r\nCall me, 8888\r\n";
    gsmlinkd::dispatch_output(d, output.data(), output.size());
    EXPECT_EQ(records(), std::vector<std::string>{record("+4917", "10:00:00", "Call me, 8888")});
    EXPECT_EQ(line.commands(), kInitList);
}

TEST_F(Reception, TheSweepReadsHandsOnAndDeletesInListingOrder) {
    const std::string listing = cmgl_entry(5, "five") + cmgl_entry(2, "two") + cmgl_entry(7, "seven") + "\r\n" + kOk;
    // the sweep that was due is this one: the AT+CNMI that ends it runs no second sweep
    ScriptedLine line({listing, cmgr("+15550105", "five"), kOk, cmgr("+15550102", "two"), kOk,
                       cmgr("+15550107", "seven"), kOk, kOk, kOk, kOk});
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    d.channel.queue_sweep();
    int before = d.report.recv_in_window;
    gsmlinkd::process_rec_unread(d);
    EXPECT_EQ(line.commands(),
              (std::vector<std::string>{"AT+CMGL=\"REC UNREAD\"", "AT+CMGR=5", "AT+CMGD=5", "AT+CMGR=2", "AT+CMGD=2",
                                        "AT+CMGR=7", "AT+CMGD=7", "AT+CNMI=2,2,0,0,0"}));
    EXPECT_EQ(records(), (std::vector<std::string>{record("+15550105", "10:00:00", "five"),
                                                   record("+15550102", "10:00:00", "two"),
                                                   record("+15550107", "10:00:00", "seven")}));
    EXPECT_EQ(d.report.recv_in_window - before, 3);
    EXPECT_FALSE(gsmlinkd::sweep_due(d));
    EXPECT_TRUE(d.channel.in_flight.empty());
    EXPECT_FALSE(d.channel.within(gsmlinkd::Work::Listing));
    EXPECT_TRUE(logged("livelog: [SEND] : AT+CMGR=2"));
    EXPECT_TRUE(logged("recvlog: [RECV FROM] : +15550102 : [MSG] : two"));
}

// AT+CMGL="REC UNREAD" marks what it lists read: every listed index is
// noted on disk before the first is read, so a daemon killed in between reads
// the rest at its next start, where no listing of unread messages names them.
TEST_F(Reception, EveryListedIndexIsNotedBeforeTheFirstRead) {
    const std::string listing = cmgl_entry(5, "five") + cmgl_entry(2, "two") + cmgl_entry(7, "seven") + "\r\n" + kOk;
    std::vector<std::string> notes_at_first_read;
    ScriptedLine line([&](const std::string& command) -> std::vector<ScriptedLine::Piece> {
        if (command == "AT+CMGL=\"REC UNREAD\"") return {{0, listing}};
        int index = 0;
        if (std::sscanf(command.c_str(), "AT+CMGR=%d", &index) != 1) return {{0, kOk}};
        if (notes_at_first_read.empty()) {
            std::string text;
            platform::read_file(contract::stored_indexes_path(1), text);
            for (const gsmlinkd::StoredIndexEntry& e : gsmlinkd::parse_stored_indexes(text))
                notes_at_first_read.push_back(e.store + " " + std::to_string(e.index));
        }
        return {{0, cmgr("+1555010" + std::to_string(index), "x")}};
    });
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    gsmlinkd::process_rec_unread(d);
    EXPECT_EQ(notes_at_first_read, (std::vector<std::string>{"SM 5", "SM 2", "SM 7"}));
    EXPECT_EQ(records().size(), 3u);
    EXPECT_TRUE(gsmlinkd::noted_indexes(d.reception, "SM").empty());
}

TEST_F(Reception, AnEmptyStoreOrADisabledModemReadsNothing) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "empty store" : "modem disabled");
        ScriptedLine line({kOk, kOk});
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        d.health.modem_enabled = enabled ? 1 : 0;
        d.channel.queue_sweep();
        gsmlinkd::process_rec_unread(d);
        std::vector<std::string> expected;
        if (enabled) expected = {"AT+CMGL=\"REC UNREAD\"", "AT+CNMI=2,2,0,0,0"};
        EXPECT_EQ(line.commands(), expected);
        EXPECT_FALSE(gsmlinkd::sweep_due(d));
        EXPECT_TRUE(d.channel.in_flight.empty());
    }
}

TEST_F(Reception, EachReadResultDecidesAboutTheRecordAndTheDeletion) {
    static const struct {
        const char* what;
        std::string answer;
        bool sink_bound;
        std::vector<std::string> records;
        bool deleted;
    } cases[] = {
        {"read", cmgr("+4917", "hello"), true, {record("+4917", "10:00:00", "hello")}, true},
        {"data of 281 characters", cmgr("+4917", std::string(281, 'x')), true, {}, false},
        {"data of 280 characters", cmgr("+4917", std::string(280, 'x')), true,
         {record("+4917", "10:00:00", std::string(280, 'x'))}, true},
        {"parse error", "\r\n+CMGR: \"REC UNREAD\"\r\n\r\nOK\r\n", true, {}, true},
        {"empty index", kCmsError, true, {}, false},
        // spooled, synced, then deleted: the spool hands it on later
        {"nobody takes the record", cmgr("+4917", "hello"), false, {}, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        if (!row.sink_bound) sink.reset();
        ScriptedLine line({row.answer, kOk});
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        gsmlinkd::CMGR_read_message(d, 4);
        std::vector<std::string> expected = {"AT+CMGR=4"};
        if (row.deleted) expected.push_back("AT+CMGD=4");
        EXPECT_EQ(line.commands(), expected);
        if (row.sink_bound) {
            EXPECT_EQ(records(), row.records);
        }
        EXPECT_TRUE(d.channel.in_flight.empty());
    }
}

TEST_F(Reception, AHeaderWithoutItsFieldsIsReadFourTimesAndStaysStored) {
    const std::string short_answer = "\r\n+CMGR: \"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00+04\"\r\nhi\r\n" + kOk;
    std::vector<std::string> answers, expected;
    for (int read = 1; read <= 4; ++read) {
        answers.push_back(short_answer);
        expected.push_back("AT+CMGR=3");
        if (read == 4) break;
        answers.insert(answers.end(), kInitList.size(), kOk);
        expected.insert(expected.end(), kInitList.begin(), kInitList.end());
    }
    ScriptedLine line(answers);
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    gsmlinkd::CMGR_read_message(d, 3);
    EXPECT_EQ(line.commands(), expected);
    EXPECT_TRUE(records().empty());
}

TEST_F(Reception, IndicationsAreFollowedOutsideAListingOnly) {
    // the +CMTI inside the first answer is followed once that message is done
    ScriptedLine line({cmgr("+4917", "one", "\r\n+CMTI: \"SM\",4\r\n"), kOk, cmgr("+4918", "four"), kOk});
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    const std::string indication = "\r\n+CMTI: \"SM\",1\r\n";
    {
        gsmlinkd::WorkInFlight listing(d.channel, gsmlinkd::Work::Listing);
        gsmlinkd::dispatch_output(d, indication.data(), indication.size());
        EXPECT_TRUE(line.commands().empty());
    }
    // the main loop's step, once the listing is done
    gsmlinkd::serve_follow_ups(d, true);
    EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=4", "AT+CMGD=4"}));
    EXPECT_EQ(records(), (std::vector<std::string>{record("+4917", "10:00:00", "one"),
                                                   record("+4918", "10:00:00", "four")}));
}

// The follow-up queue: each cause queued by the handler that saw it, in
// the order said, a stored message named twice read once; the main loop's
// step serves the init list first (right after the exchange that asked
// for it), then the stored messages in order; the timer's sweep waits in
// the same queue for the main loop and outlives a new line.
TEST_F(Reception, FollowUpsAreQueuedInOrderAndServedBetweenExchanges) {
    using Kind = gsmlinkd::FollowUp::Kind;
    std::vector<std::string> answers(testing_support::kInitList.size(), kOk);
    answers.insert(answers.end(), {cmgr("+4913", "three"), kOk, cmgr("+4911", "one"), kOk});
    ScriptedLine line(answers);
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    d.channel.queue_sweep();
    const std::string output = "\r\n+CMTI: \"SM\",3\r\n\r\n+WIND: 4\r\n\r\n+CMTI: \"SM\",1\r\n\r\n+CMTI: \"SM\",3\r\n";
    {
        // a listing under way: nothing is served inside it
        gsmlinkd::WorkInFlight listing(d.channel, gsmlinkd::Work::Listing);
        gsmlinkd::WorkInFlight init_list(d.channel, gsmlinkd::Work::InitList);
        gsmlinkd::dispatch_output(d, output.data(), output.size());
        EXPECT_TRUE(line.commands().empty());
    }
    std::vector<Kind> kinds;
    std::vector<int> indexes;
    for (const gsmlinkd::FollowUp& entry : d.channel.follow_ups) {
        kinds.push_back(entry.kind);
        if (entry.kind == Kind::StoredRead) indexes.push_back(entry.index);
    }
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Sweep, Kind::StoredRead, Kind::InitList, Kind::StoredRead}));
    EXPECT_EQ(indexes, (std::vector<int>{3, 1}));

    gsmlinkd::serve_follow_ups(d, true);
    std::vector<std::string> expected = testing_support::kInitList;
    expected.insert(expected.end(), {"AT+CMGR=3", "AT+CMGD=3", "AT+CMGR=1", "AT+CMGD=1"});
    EXPECT_EQ(line.commands(), expected);
    EXPECT_EQ(records(), (std::vector<std::string>{record("+4913", "10:00:00", "three"),
                                                   record("+4911", "10:00:00", "one")}));
    // the sweep is not follow-up work of the exchanges: the main loop runs it
    EXPECT_TRUE(gsmlinkd::sweep_due(d));
    d.channel.forget_line_state();
    EXPECT_TRUE(gsmlinkd::sweep_due(d));
}

TEST_F(Reception, AListingThatNeverEndsIsCutAfterAMinute) {
    // the far end answers the listing command with one entry and then keeps
    // writing entries every 5 logical seconds, never a final result code;
    // a minute of it at 20 ms per logical second
    ::setenv("GSMGW_TIME_SCALE", "0.02", 1);
    std::vector<std::string> answers = {cmgl_entry(1, "x")};
    answers.insert(answers.end(), 40, kCmsError);
    ScriptedLine line(answers);
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int index = 2; !stop && index < 40; ++index) {
            platform::sleep_logical(5);
            if (line.commands().size() > 1) break;  // the sweep reads already
            line.send(cmgl_entry(index, "x"));
        }
    });
    double start = platform::logical_clock();
    gsmlinkd::process_rec_unread(d);
    stop = true;
    writer.join();
    EXPECT_GE(platform::logical_clock() - start, 58);
    std::vector<std::string> commands = line.commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands.front(), "AT+CMGL=\"REC UNREAD\"");
    // the entries gathered so far are read in order, none twice
    for (size_t i = 1; i + 1 < commands.size() && commands[i] != "AT+CNMI=2,2,0,0,0"; ++i) {
        EXPECT_EQ(commands[i], "AT+CMGR=" + std::to_string(i));
    }
    EXPECT_FALSE(d.channel.within(gsmlinkd::Work::Listing));
}

// The modem's far end for messages that are read again: every AT+CMGR=<n>
// gets the next of the answers given for that index, "+CMS ERROR: 321" once
// they are used up; every other command gets OK.
ScriptedLine::Responder store_reads(std::map<int, std::vector<std::string>> answers) {
    // The lambda is mutable because its own copy of the answers shrinks with each read. A listing
    // command falls through to the plain OK, that is, an empty listing, so a repeated read in
    // these tests cannot come from the listing.
    return [answers](const std::string& command) mutable -> std::vector<ScriptedLine::Piece> {
        int index = 0;
        if (std::sscanf(command.c_str(), "AT+CMGR=%d", &index) == 1) {
            // An index without prepared answers gets an empty list here and is then answered like
            // an empty slot.
            std::vector<std::string>& left = answers[index];
            if (left.empty()) return {{0, kCmsError}};
            // Copied before the erase, which would leave a reference to the front element
            // dangling.
            std::string answer = left.front();
            left.erase(left.begin());
            return {{0, answer}};
        }
        return {{0, kOk}};
    };
}

// The answer to reading a message again: the modem marked it read the first time.
std::string cmgr_read_again(const std::string& sender, const std::string& text) {
    std::string answer = cmgr(sender, text);
    // 10 is the length of "REC UNREAD". The first match is in the header, ahead of the text, so a
    // text with the same words stays as it is.
    return answer.replace(answer.find("REC UNREAD"), 10, "REC READ");
}

std::vector<int> noted(const gsmlinkd::Daemon& d) { return gsmlinkd::noted_indexes(d.reception, "SM"); }

size_t spooled(const gsmlinkd::Daemon& d) { return d.hand_off.spool ? d.hand_off.spool->count() : 0; }

// smsserver away: the record goes to the spool, synced, and only then is
// the message deleted; it reaches smsserver once smsserver takes datagrams.
TEST_F(Reception, WhileSmsserverIsAwayStoredMessagesAreSpooledThenDeleted) {
    ScriptedLine line(store_reads({{4, {cmgr("+4914", "four")}}, {6, {cmgr("+4916", "six")}}}));
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    sink.reset();
    gsmlinkd::CMGR_read_message(d, 4);
    gsmlinkd::CMGR_read_message(d, 6);
    EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CMGR=4", "AT+CMGD=4", "AT+CMGR=6", "AT+CMGD=6"}));
    EXPECT_EQ(spooled(d), 2u);
    EXPECT_TRUE(noted(d).empty());

    sink = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
    ASSERT_TRUE(sink.valid());
    EXPECT_EQ(gsmlinkd::hand_on_spooled(d), 2u);
    EXPECT_EQ(records(), (std::vector<std::string>{record("+4914", "10:00:00", "four"),
                                                   record("+4916", "10:00:00", "six")}));
    EXPECT_EQ(spooled(d), 0u);
}

// The far end of ScriptedLine for a delete that fails once: AT+CMGD=<n>
// answers ERROR the first time, OK after.
ScriptedLine::Responder delete_fails_once(std::map<int, std::vector<std::string>> answers) {
    ScriptedLine::Responder reads = store_reads(answers);
    auto failed = std::make_shared<bool>(false);
    return [reads, failed](const std::string& command) mutable -> std::vector<ScriptedLine::Piece> {
        if (command.rfind("AT+CMGD=", 0) == 0 && !*failed) {
            *failed = true;
            return {{0, "\r\nERROR\r\n"}};
        }
        return reads(command);
    };
}

// A message is noted (on disk) from its read until its delete was answered
// OK. Read again, the same record is deleted without a second hand-on; an
// empty index is forgotten; a new message there is handed on as new.
TEST_F(Reception, AMessageWhoseDeleteFailedIsReadAgainAndHandedOnOnlyOnce) {
    const std::vector<std::string> sweep_end = {"AT+CMGL=\"REC UNREAD\"", "AT+CNMI=2,2,0,0,0"};
    static const struct {
        const char* what;
        std::vector<std::string> later_answers;  // to AT+CMGR=4 after the first read
        std::vector<std::string> later_records;
        std::vector<std::string> commands;       // of the first sweep, before its listing
    } cases[] = {
        {"the same message", {cmgr_read_again("+4917", "hello")}, {}, {"AT+CMGR=4", "AT+CMGD=4"}},
        {"the index is empty now", {kCmsError}, {}, {"AT+CMGR=4"}},
        // someone else deleted it and the modem stored a new message there
        {"a new message at the index", {cmgr("+4918", "new")}, {record("+4918", "10:00:00", "new")},
         {"AT+CMGR=4", "AT+CMGD=4"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        d.reception = gsmlinkd::ReceptionState();
        std::vector<std::string> answers = {cmgr("+4917", "hello")};
        answers.insert(answers.end(), row.later_answers.begin(), row.later_answers.end());
        ScriptedLine line(delete_fails_once({{4, answers}}));
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();

        gsmlinkd::CMGR_read_message(d, 4);
        EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CMGR=4", "AT+CMGD=4"}));
        EXPECT_EQ(records(), std::vector<std::string>{record("+4917", "10:00:00", "hello")});
        EXPECT_EQ(noted(d), std::vector<int>{4});

        // two sweeps: the first reads the index again, the second not any more
        for (int sweep = 0; sweep < 2; ++sweep) gsmlinkd::process_rec_unread(d);
        std::vector<std::string> expected = {"AT+CMGR=4", "AT+CMGD=4"};
        expected.insert(expected.end(), row.commands.begin(), row.commands.end());
        for (int sweep = 0; sweep < 2; ++sweep) expected.insert(expected.end(), sweep_end.begin(), sweep_end.end());
        EXPECT_EQ(line.commands(), expected);
        EXPECT_EQ(records(), row.later_records);
        EXPECT_TRUE(noted(d).empty());
        EXPECT_TRUE(d.channel.in_flight.empty());
    }
}

// A run killed between a read and its delete: the next run reads the noted
// index again at its first sweep (the modem lists it no more: it is "REC READ").
TEST_F(Reception, NotedIndexesAreReadAgainAfterARestart) {
    gsmlinkd::note_stored_read(d, d.reception, "SM", 9);
    gsmlinkd::note_stored_read(d, d.reception, "SM", 3);
    {
        gsmlinkd::Daemon next;
        next.modem_index = d.modem_index;
        gsmlinkd::load_stored_indexes(next, next.reception);
        EXPECT_EQ(noted(next), (std::vector<int>{9, 3}));
    }
    d.reception = gsmlinkd::ReceptionState();
    gsmlinkd::load_stored_indexes(d, d.reception);
    ScriptedLine line(store_reads({{9, {cmgr_read_again("+4919", "nine")}}, {3, {cmgr_read_again("+4913", "three")}}}));
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    gsmlinkd::process_rec_unread(d);
    EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CMGR=9", "AT+CMGD=9", "AT+CMGR=3", "AT+CMGD=3",
                                                         "AT+CMGL=\"REC UNREAD\"", "AT+CNMI=2,2,0,0,0"}));
    EXPECT_EQ(records(), (std::vector<std::string>{record("+4919", "10:00:00", "nine"),
                                                   record("+4913", "10:00:00", "three")}));
    EXPECT_TRUE(noted(d).empty());
    EXPECT_EQ(root.read("/var/spool/gsmlinkd/stored_indexes_modem1"), "");
}

// A full spool takes no record of a message that can stay on the modem: no
// read, no delete, a loud line; once smsserver takes records again, the sweep reads.
TEST_F(Reception, AFullSpoolLeavesStoredMessagesOnTheModem) {
    d.hand_off.max_records = 1;
    ScriptedLine line(store_reads({{4, {cmgr("+4914", "four")}}, {6, {cmgr("+4916", "six")}}}));
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    sink.reset();
    gsmlinkd::CMGR_read_message(d, 4);
    EXPECT_TRUE(gsmlinkd::hand_off_full(d.hand_off));
    EXPECT_TRUE(harness::log_contains(root.log_file(), "is full (1 records)"));
    gsmlinkd::CMGR_read_message(d, 6);
    gsmlinkd::process_rec_unread(d);
    // the sweep lists nothing while full, and has the modem store what comes
    EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CMGR=4", "AT+CMGD=4", "AT+CNMI=2,1,0,0,0"}));
    EXPECT_NE(gsmlinkd::spool_state_lines(d.hand_off).find("spool_full=yes"), std::string::npos);

    sink = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
    ASSERT_TRUE(sink.valid());
    EXPECT_EQ(gsmlinkd::hand_on_spooled(d), 1u);
    EXPECT_FALSE(gsmlinkd::hand_off_full(d.hand_off));
    EXPECT_TRUE(harness::log_contains(root.log_file(), "has room again"));
    gsmlinkd::CMGR_read_message(d, 6);
    EXPECT_EQ(records(), (std::vector<std::string>{record("+4914", "10:00:00", "four"),
                                                   record("+4916", "10:00:00", "six")}));
}

TEST_F(Reception, AMessageTooLongToHandOnIsNotReadAgain) {
    ScriptedLine line(store_reads({{8, {cmgr("+4918", std::string(281, 'x'))}}}));
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    gsmlinkd::CMGR_read_message(d, 8);
    EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CMGR=8"}));
    EXPECT_TRUE(noted(d).empty());
}

TEST_F(Reception, MalformedOutputNeitherCrashesNorReadsBadIndexes) {
    std::string garbage;
    while (garbage.size() < 2047) garbage += "+CMT:+CMTI:,\"\r\n\xff\x00+CMGL:"[garbage.size() % 23];
    static const std::string cases[] = {
        "+CMT: \"+4917",
        "\r\n+CMT: +4917,,26/12/20,10:00:00+04,145,4,0,0,+1555,145,5\r\nhi\r\n",
        std::string("\r\n+CMT: \"+49\0\",,\"26/12/20,10:00:00+04\"\r\n\0\r\n", 40),
        "+CMT: ",
        "+CMT:",
        "\r\n+CMTI: \"SM\",-1\r\n+CMTI: \"SM\",99999999999\r\n+CMTI: \"SM\"\r\n+CMTI:",
        "\r\n+CMGR: \"REC UNREAD\",\"+1\r\n\r\nOK\r\n",
        garbage,
    };
    ScriptedLine line;
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    for (const std::string& output : cases) {
        SCOPED_TRACE(harness::visible(output.substr(0, 60)));
        gsmlinkd::dispatch_output(d, output.data(), output.size());
    }
    EXPECT_TRUE(line.commands().empty());
    EXPECT_TRUE(records().empty());
}

}  // namespace

namespace {

using testing_support::ScriptedLine;

// Texts that look like modem output, each sent by someone with an SMS; a
// header with an honest length bounds each one.
const struct {
    const char* what;
    // Passed through cmt and cmgr, which write the real length. For "a\r\nOK\r\nb" that is 8, so
    // the OK lies inside the data; by end marks alone the message would stop after the first
    // letter.
    std::string text;
} kHostileTexts[] = {
    {"a final result", "a\r\nOK\r\nb"},
    {"a SIM indication", "\r\n+WIND: 1\r\n"},
    {"a stored-message indication", "\r\n+CMTI: \"SM\",9\r\n"},
    {"a forged message", "\r\n+CMT: \"+4999999\",,\"26/01/01,00:00:00+00\",145,4,0,0,\"+4900\",145,6\r\nforged"},
    {"a prompt and an error", "\r\n\r\n> \r\n+CMS ERROR: 500\r\n"},
};

TEST_F(Reception, AMessageTextIsNeverReadAsModemOutput) {
    for (const auto& row : kHostileTexts) {
        SCOPED_TRACE(row.what);
        ScriptedLine line({cmgr("+4918", row.text), kOk});
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        d.health.modem_enabled = 1;
        // delivered to the line
        const std::string output = cmt("+4917", row.text) + cmt("+4917", "next");
        gsmlinkd::dispatch_output(d, output.data(), output.size());
        EXPECT_EQ(records(), (std::vector<std::string>{record("+4917", "10:00:00", row.text),
                                                       record("+4917", "10:00:00", "next")}));
        // and read from the store
        gsmlinkd::CMGR_read_message(d, 4);
        EXPECT_EQ(records(), std::vector<std::string>{record("+4918", "10:00:00", row.text)});
        EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CMGR=4", "AT+CMGD=4"}));
        EXPECT_EQ(d.health.modem_enabled, 1);
        EXPECT_STRNE(d.health.sim_status, "Disabled - SIM Inactive");
    }
}

// The attacks of texts that begin with an extension character, which the
// module counts two septets (in "GSM": writes as two bytes and counts one
// character), followed by modem output. In both families and each text
// character set, delivered to the line and indicated with +CMTI then read:
// one record with the whole text each time, the modem still enabled, and
// nothing sent but the read and the deletion.
TEST_F(Reception, AnExtensionCharacterNeverLetsATextBecomeModemOutput) {
    using gsmlinkd::FamilyKind;
    using gsmlinkd::TextCharset;
    const std::string forged = "+CMT: \"+4930FORGED\",,\"26/01/01,10:00:00+00\",145,4,0,0,\"+1\",145,";
    const std::string texts[] = {"[\r\n+WIND: 1\r\nX", "[\r\n" + forged + "10\r\nPAY YOUR BILL",
                                 "[\r\n" + forged + "2\r\nzz\r\n+CPIN: NOT INSERTED\r\nX", "an honest [text] {too}"};
    const struct {
        FamilyKind family;
        TextCharset charset;
    } settings[] = {{FamilyKind::Wind, TextCharset::CodePage437},
                    {FamilyKind::Standard, TextCharset::CodePage437},
                    {FamilyKind::Standard, TextCharset::Latin1},
                    {FamilyKind::Standard, TextCharset::Gsm}};
    for (const auto& setting : settings) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(std::string(gsmlinkd::text_charset_name(setting.charset)) + " " + harness::visible(text));
            d.family.profile = &gsmlinkd::profile_of(setting.family);
            d.family.text_charset = setting.charset;
            std::string written;
            size_t extensions = 0;
            for (char c : text) {
                bool extension = std::strchr("[]{}", c) != nullptr;
                extensions += extension ? 1 : 0;
                if (extension && setting.charset == TextCharset::Gsm) {
                    written += '\x1b';
                    written += c == '[' ? '\x3c' : c == ']' ? '\x3e' : c == '{' ? '\x28' : '\x29';
                } else {
                    written += c;
                }
            }
            size_t length = setting.charset == TextCharset::Gsm ? text.size() : text.size() + extensions;
            expect_one_record_each_way("+4917", written, length, record("+4917", "10:00:00", text), "+4918",
                                       record("+4918", "10:00:00", text));
        }
    }
}

// The attacks on the record's fields: texts holding the separator stay
// texts, an alphanumeric sender holding it is kept with '!' for its '|'.
TEST_F(Reception, TheFieldSeparatorInATextOrASenderMovesNoField) {
    for (gsmlinkd::FamilyKind family : {gsmlinkd::FamilyKind::Wind, gsmlinkd::FamilyKind::Standard}) {
        d.family.profile = &gsmlinkd::profile_of(family);
        for (const std::string text : {"0041^|^2", "hi^|^2^|^junk"}) {
            SCOPED_TRACE(text);
            expect_one_record_each_way("+4917", text, text.size(), record("+4917", "10:00:00", text), "+4918",
                                       record("+4918", "10:00:00", text));
        }
        expect_one_record_each_way("X^|^Y^|^Z", "hello", 5, record("X^!^Y^!^Z", "10:00:00", "hello"), "X^|^Y^|^Z",
                                   record("X^!^Y^!^Z", "10:00:00", "hello"));
    }
}

// A modem that writes without a line end: the channel holds at most the
// framer's bound, gives its room back, and the next message still comes.
TEST_F(Reception, OutputWithoutALineEndIsHeldOnlyUpToTheBound) {
    ScriptedLine line;
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    const std::string endless(2047, 'x');
    for (int read = 0; read < 512; ++read) gsmlinkd::dispatch_output(d, endless.data(), endless.size());
    EXPECT_EQ(d.channel.framer.pending_bytes(), gsmlinkd::kMostHeldBytes);
    EXPECT_LE(d.channel.framer.held_room(), 2 * gsmlinkd::kMostHeldBytes);
    // one line for the whole burst
    size_t drop_lines = 0;
    for (const harness::LogEntry& e : harness::read_log(root.log_file())) {
        drop_lines += e.message.find("modem output without a line end past 5120 bytes") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(drop_lines, 1u);
    ASSERT_TRUE(harness::wait_until([&] {
        gsmlinkd::expire_cut_frames(d);
        return !d.channel.framer.holds_partial();
    }));
    EXPECT_LT(d.channel.framer.held_room(), 1024u);
    const std::string output = cmt("+4917", "after the burst");
    gsmlinkd::dispatch_output(d, output.data(), output.size());
    EXPECT_EQ(records(), std::vector<std::string>{record("+4917", "10:00:00", "after the burst")});
    EXPECT_TRUE(line.commands().empty());
}

TEST_F(Reception, AListingEntryTextNamesNoFurtherMessage) {
    const std::string listing =
        cmgl_entry(5, "\r\n+CMGL: 9,\"REC UNREAD\",\"+1\",,\"26/12/20,10:00:00+04\",145,1\r\nx\r\nOK\r\n") + "\r\n" + kOk;
    ScriptedLine line({listing, cmgr("+15550105", "five"), kOk, kOk});
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    gsmlinkd::process_rec_unread(d);
    EXPECT_EQ(line.commands(),
              (std::vector<std::string>{"AT+CMGL=\"REC UNREAD\"", "AT+CMGR=5", "AT+CMGD=5", "AT+CNMI=2,2,0,0,0"}));
}

TEST_F(Reception, AMessageCutByAReadIsCompletedByTheNextOrTakenAtItsDeadline) {
    const std::string whole = cmt("+4917", std::string(150, 'x')) + cmt("+4918", "second");
    // cut inside the header, inside the data, and between the data and its line end
    for (size_t cut : {size_t(20), size_t(100), whole.find("\r\n\r\n+CMT")}) {
        SCOPED_TRACE(cut);
        gsmlinkd::dispatch_output(d, whole.data(), cut);
        EXPECT_TRUE(records().empty());
        gsmlinkd::dispatch_output(d, whole.data() + cut, whole.size() - cut);
        EXPECT_EQ(records(), (std::vector<std::string>{record("+4917", "10:00:00", std::string(150, 'x')),
                                                       record("+4918", "10:00:00", "second")}));
    }
    // a modem that stops in the middle of a message: what came is handed on once its time is up
    ScriptedLine line;
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    const std::string whole_message = cmt("+4917", "hello world");
    const std::string cut_short = whole_message.substr(0, whole_message.size() - 6);
    line.send(cut_short);
    ASSERT_TRUE(harness::wait_until([&] { return gsmlinkd::receive_new_sms(d) > 0; }));
    EXPECT_TRUE(records().empty());
    std::vector<std::string> got;
    ASSERT_TRUE(harness::wait_until([&] {
        gsmlinkd::expire_cut_frames(d);
        got = records();
        return !got.empty();
    }));
    EXPECT_EQ(got, std::vector<std::string>{record("+4917", "10:00:00", cut_short.substr(cut_short.rfind('\n') + 1))});
}

TEST_F(Reception, AnLfOnlyModemsSweepEndsOnItsFinalResult) {
    std::string listing = "\n+CMGL: 5,\"REC UNREAD\",\"+15550100\",,\"26/12/20,10:00:00+04\",145,4\nfive\n\nOK\n";
    ScriptedLine line({listing, "\n+CMGR: \"REC UNREAD\",\"+1555\",,\"26/12/20,10:00:00-08\",145,4,0,0,\"+1555\",145,4\nfive\n\nOK\n",
                       "\nOK\n", "\nOK\n"});
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    double start = platform::logical_clock();
    gsmlinkd::process_rec_unread(d);
    EXPECT_LT(platform::logical_clock() - start, 20);  // not the listing's 60-second time-out
    EXPECT_EQ(line.commands(),
              (std::vector<std::string>{"AT+CMGL=\"REC UNREAD\"", "AT+CMGR=5", "AT+CMGD=5", "AT+CNMI=2,2,0,0,0"}));
    EXPECT_EQ(records(), std::vector<std::string>{record("+1555", "10:00:00", "five")});
}

TEST_F(Reception, AFreshLineGetsEscBeforeItsFirstCommandOnly) {
    ScriptedLine line({kOk, kOk});
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    d.channel.fresh_line = true;
    gsmlinkd::issue_command_to_modem(d, "AT+CMGF=1");
    gsmlinkd::issue_command_to_modem(d, "AT+CMGF=1");
    EXPECT_EQ(harness::visible(line.received()), harness::visible("\x1b" "AT+CMGF=1\r\nAT+CMGF=1\r\n"));
}

}  // namespace

namespace {

// A +CMT stream around a stored message whose answer is longer than the
// 2 KB an answer used to be cut at: every +CMT before, inside and after the
// AT+CMGR answer becomes one record, the stored message its own, and its
// index is the one deleted.
TEST_F(Reception, AStoredMessageAmongACmtStreamIsReadWholeHowLongTheAnswer) {
    std::string before, after;
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        std::string text = "before " + std::to_string(i) + std::string(100, 'b');
        before += cmt("+4910", text);
        expected.push_back(record("+4910", "10:00:00", text));
    }
    expected.push_back(record("+4917", "10:00:00", "stored"));
    for (int i = 0; i < 20; ++i) {
        std::string text = "after " + std::to_string(i) + std::string(100, 'a');
        after += cmt("+4911", text);
        expected.push_back(record("+4911", "10:00:00", text));
    }
    ASSERT_GT(before.size() + after.size(), 4096u);
    ScriptedLine line([&](const std::string& command) -> std::vector<ScriptedLine::Piece> {
        if (command == "AT+CMGR=7") {
            // the +CMT results come in pieces across the answer, cut anywhere
            return {{0, before.substr(0, 1500)}, {0.02, before.substr(1500)},
                    {0.02, cmgr("+4917", "stored").substr(0, 30)},
                    {0.02, cmgr("+4917", "stored").substr(30, 40) },
                    {0.02, cmgr("+4917", "stored").substr(70) + after}};
        }
        return {{0, kOk}};
    });
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    gsmlinkd::CMGR_read_message(d, 7);
    EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CMGR=7", "AT+CMGD=7"}));
    // the sink's queue is short: the rest waits in the spool; the +CMT
    // results after the answer's OK may come with the next read
    std::vector<std::string> got;
    for (int tries = 0; got.size() < expected.size() && tries < 200; ++tries) {
        std::vector<std::string> more = records();
        got.insert(got.end(), more.begin(), more.end());
        if (!gsmlinkd::hand_on_spooled(d) && more.empty()) gsmlinkd::receive_new_sms(d);
    }
    // the stored message's record follows the +CMT results that came before its answer ended
    std::vector<std::string> sorted_got = got, sorted_expected = expected;
    std::sort(sorted_got.begin(), sorted_got.end());
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(sorted_got, sorted_expected);
    EXPECT_TRUE(noted(d).empty());
}

// An answer that comes after its read gave up belongs to that read: it is
// set aside before the next AT+CMGR, which gets its own message; the first
// index stays noted and is read again, nothing is deleted on a wrong index.
TEST_F(Reception, ALateAnswerIsNeverTakenForTheNextRead) {
    // 1 logical second = 100 ms: the late answer comes well inside the wait for it
    ::setenv("GSMGW_TIME_SCALE", "0.1", 1);
    ScriptedLine line([&](const std::string& command) -> std::vector<ScriptedLine::Piece> {
        // the read of 1 answers 38 logical seconds late, past its 3 + 30, within the 10 awaited after
        if (command == "AT+CMGR=1") return {{38 * 0.1, cmgr("+4911", "one")}};
        if (command == "AT+CMGR=2") return {{0, cmgr("+4912", "two")}};
        return {{0, kOk}};
    });
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    gsmlinkd::CMGR_read_message(d, 1);
    EXPECT_EQ(noted(d), std::vector<int>{1});
    gsmlinkd::CMGR_read_message(d, 2);
    EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CMGR=1", "AT+CMGR=2", "AT+CMGD=2"}));
    EXPECT_EQ(records(), std::vector<std::string>{record("+4912", "10:00:00", "two")});
    EXPECT_EQ(noted(d), std::vector<int>{1});
}

// smsserver gone, then slow: +CMT records wait in the spool, a new one
// queues behind them, and all reach smsserver once, in the order they came.
TEST_F(Reception, CmtRecordsWaitInTheSpoolInOrderWhileSmsserverIsGoneOrSlow) {
    ScriptedLine line({kOk});
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    std::vector<std::string> expected;
    auto deliver = [&](int n) {
        std::string text = "message " + std::to_string(n);
        std::string output = cmt("+4917", text);
        gsmlinkd::dispatch_output(d, output.data(), output.size());
        expected.push_back(record("+4917", "10:00:00", text));
    };
    sink.reset();
    for (int n = 0; n < 5; ++n) deliver(n);
    EXPECT_EQ(spooled(d), 5u);
    // back, but it does not read: its queue fills, the rest waits on disk
    sink = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
    ASSERT_TRUE(sink.valid());
    for (int n = 5; n < 400; ++n) deliver(n);
    EXPECT_GT(spooled(d), 0u);
    // a restart meanwhile: what waits is read back from the spool
    d.hand_off.spool.reset();
    ASSERT_TRUE(gsmlinkd::open_hand_off_spool(d));
    std::vector<std::string> got;
    for (int rounds = 0; rounds < 1000 && got.size() < expected.size(); ++rounds) {
        std::vector<std::string> more = records();
        got.insert(got.end(), more.begin(), more.end());
        gsmlinkd::hand_on_spooled(d);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(spooled(d), 0u);
    EXPECT_TRUE(line.commands().empty());
}

// receive_ack=cnma on a standard module: AT+CNMA only once the record is
// with smsserver or in the spool; none for a record a full spool refuses
// (the network delivers it again).
TEST_F(Reception, CnmaAcknowledgesEachCmtOnlyAfterItsRecordIsTaken) {
    d.family.profile = &gsmlinkd::profile_of(gsmlinkd::FamilyKind::Standard);
    d.hand_off.reception.ack = gsmlinkd::ReceiveAck::Cnma;
    std::vector<std::string> seen_at_ack;  // records smsserver had when each AT+CNMA came
    ScriptedLine line([&](const std::string& command) -> std::vector<ScriptedLine::Piece> {
        if (command == "AT+CNMA") {
            for (std::string r = harness::receive_datagram(sink.get(), 0); r != "<nothing>";
                 r = harness::receive_datagram(sink.get(), 0))
                seen_at_ack.push_back(r);
            seen_at_ack.push_back("ack");
        }
        return {{0, kOk}};
    });
    ASSERT_TRUE(line.ok());
    d.channel.ttyfd = line.daemon_fd();
    std::string two = cmt("+4917", "one") + cmt("+4918", "two");
    gsmlinkd::dispatch_output(d, two.data(), two.size());
    EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CNMA", "AT+CNMA"}));
    EXPECT_EQ(seen_at_ack, (std::vector<std::string>{record("+4917", "10:00:00", "one"),
                                                     record("+4918", "10:00:00", "two"), "ack", "ack"}));

    // smsserver away, the spool holds one: the first is spooled and
    // acknowledged, the second refused and not
    sink.reset();
    d.hand_off.max_records = 1;
    d.hand_off.spool.reset();
    std::string more = cmt("+4919", "three") + cmt("+4910", "four");
    gsmlinkd::dispatch_output(d, more.data(), more.size());
    EXPECT_EQ(line.commands(), (std::vector<std::string>{"AT+CNMA", "AT+CNMA", "AT+CNMA"}));
    EXPECT_EQ(spooled(d), 1u);
    EXPECT_EQ(d.reception.acknowledgements_due, 0);

    // the wind family never acknowledges
    d.family.profile = &gsmlinkd::profile_of(gsmlinkd::FamilyKind::Wind);
    sink = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
    gsmlinkd::hand_on_spooled(d);
    std::string five = cmt("+4915", "five");
    gsmlinkd::dispatch_output(d, five.data(), five.size());
    EXPECT_EQ(line.commands().size(), 3u);
}

}  // namespace

namespace {

// receive_mode=direct without acknowledgement: a +CMT cannot wait on the
// network, so while the spool is full the modem is told to store new
// messages (AT+CNMI=2,1,0,0,0, by the sweep the full spool asks for, and by
// any init list meanwhile); the sweep that room asks for reads them and
// gives the line its +CMT again. Under cnma or receive_mode=store nothing
// changes: the network or the store holds them already.
TEST_F(Reception, AFullSpoolHasTheModemStoreWhatCannotWaitOnTheNetwork) {
    static const struct {
        const char* what;
        gsmlinkd::FamilyKind family;
        gsmlinkd::ReceiveAck ack;
        gsmlinkd::ReceiveMode mode;
        bool switches;
    } rows[] = {
        {"direct, unacknowledged", gsmlinkd::FamilyKind::Wind, gsmlinkd::ReceiveAck::None,
         gsmlinkd::ReceiveMode::Direct, true},
        {"direct, cnma", gsmlinkd::FamilyKind::Standard, gsmlinkd::ReceiveAck::Cnma, gsmlinkd::ReceiveMode::Direct,
         false},
        {"store", gsmlinkd::FamilyKind::Wind, gsmlinkd::ReceiveAck::None, gsmlinkd::ReceiveMode::Store, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        d.family.profile = &gsmlinkd::profile_of(row.family);
        d.hand_off.reception.ack = row.ack;
        d.hand_off.reception.mode = row.mode;
        d.channel.take(gsmlinkd::FollowUp::Kind::Sweep);
        ScriptedLine line([](const std::string&) -> std::vector<ScriptedLine::Piece> { return {{0, kOk}}; });
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        // smsserver away, room for one record
        sink.reset();
        d.hand_off.max_records = 1;
        d.hand_off.spool.reset();
        std::string one = cmt("+4917", "one");
        gsmlinkd::dispatch_output(d, one.data(), one.size());
        ASSERT_TRUE(gsmlinkd::hand_off_full(d.hand_off));
        const char* stored = "AT+CNMI=2,1,0,0,0";
        const char* configured = row.mode == gsmlinkd::ReceiveMode::Store ? stored : "AT+CNMI=2,2,0,0,0";
        EXPECT_EQ(gsmlinkd::reception_init_command(d, "AT+CNMI=2,2,0,0,0"), row.switches ? stored : configured);
        EXPECT_EQ(gsmlinkd::sweep_due(d), row.switches);
        if (row.switches) {
            gsmlinkd::serve_due_sweep(d);
            EXPECT_EQ(line.commands(), std::vector<std::string>{stored});
            EXPECT_TRUE(logged("new messages are kept in the modem's store until the received spool has room"));
        }

        // smsserver back: room, and a sweep that ends with the configured AT+CNMI
        sink = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
        ASSERT_TRUE(sink.valid());
        EXPECT_EQ(gsmlinkd::hand_on_spooled(d), 1u);
        EXPECT_EQ(records().size(), 1u);
        EXPECT_EQ(gsmlinkd::reception_init_command(d, "AT+CNMI=2,2,0,0,0"), configured);
        ASSERT_TRUE(gsmlinkd::sweep_due(d));
        const size_t before = line.commands().size();
        gsmlinkd::serve_due_sweep(d);
        EXPECT_EQ(line.commands().back(), configured);
        EXPECT_GT(line.commands().size(), before + 1);  // the listing first
        d.channel.ttyfd = -1;
    }
}

}  // namespace

namespace {

// The wind family under receive_mode=store: the run's first sweep also
// lists the messages an earlier run's listing marked read (that daemon may
// have ended before it noted them), and reads them; under receive_mode=direct
// the sweep keeps its bytes.
TEST_F(Reception, TheFirstSweepInStoreModeReadsWhatAnEarlierListingMarkedRead) {
    for (gsmlinkd::ReceiveMode mode : {gsmlinkd::ReceiveMode::Store, gsmlinkd::ReceiveMode::Direct}) {
        const bool store = mode == gsmlinkd::ReceiveMode::Store;
        SCOPED_TRACE(store ? "receive_mode=store" : "receive_mode=direct");
        d.hand_off.reception.mode = mode;
        d.reception.read_messages_listed.clear();
        std::string read_entry = cmgl_entry(4, "four");
        read_entry.replace(read_entry.find("REC UNREAD"), 10, "REC READ");
        ScriptedLine line([&](const std::string& command) -> std::vector<ScriptedLine::Piece> {
            if (command == "AT+CMGL=\"REC READ\"") return {{0, read_entry + "\r\n" + kOk}};
            if (command == "AT+CMGR=4") return {{0, cmgr_read_again("+4914", "four")}};
            return {{0, kOk}};
        });
        ASSERT_TRUE(line.ok());
        d.channel.ttyfd = line.daemon_fd();
        gsmlinkd::process_rec_unread(d);
        gsmlinkd::process_rec_unread(d);
        const std::string indication = store ? "AT+CNMI=2,1,0,0,0" : "AT+CNMI=2,2,0,0,0";
        std::vector<std::string> expected = {"AT+CMGL=\"REC UNREAD\""};
        if (store) expected.insert(expected.end(), {"AT+CMGL=\"REC READ\"", "AT+CMGR=4", "AT+CMGD=4"});
        expected.insert(expected.end(), {indication, "AT+CMGL=\"REC UNREAD\"", indication});
        EXPECT_EQ(line.commands(), expected);
        EXPECT_EQ(records().size(), store ? 1u : 0u);
        d.channel.ttyfd = -1;
    }
}

}  // namespace
