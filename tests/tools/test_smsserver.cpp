#include "forwarder.h"
#include "harness.h"
#include "inbox_message_header.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <vector>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using smsserver::Kind;

TEST(Classify, TellsRecordsApiResultsAndJunkApart) {
    static const struct {
        std::string bytes;
        Kind kind;
        int modem_index;
    } cases[] = {
        {"SMSG^|^+4917^|^26/12/20^|^10:00:00^|^hi^|^0^|^", Kind::Record, 0},
        {std::string("SMSG\x02^|^+4917^|^26/12/20^|^10:00:00^|^hi^|^0^|^"), Kind::Record, 2},
        {std::string("SMSG\x07^|^x^|^"), Kind::Record, 7},
        {std::string("SMSG\x08^|^x^|^"), Kind::Unknown, 0},
        {"SMSGx^|^", Kind::Unknown, 0},
        {"SMSG", Kind::Unknown, 0},
        {"HELLO", Kind::Unknown, 0},
        {"SMSGapi 77 0", Kind::ApiResult, 0},
        {"SMSGapi 77 -1", Kind::ApiResult, 0},
        {"SMSGapi 77", Kind::Unknown, 0},
        {"SMSGapi 77 0 trailing", Kind::Unknown, 0},
        {"SMSGapi -5 0", Kind::Unknown, 0},
        {"", Kind::Empty, 0},
        {"SMSG^|^" + std::string(4100, 'x'), Kind::Oversized, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.bytes));
        smsserver::Datagram d = smsserver::classify(row.bytes.data(), row.bytes.size());
        EXPECT_EQ(d.kind, row.kind);
        if (row.kind == Kind::Record) {
            EXPECT_EQ(d.modem_index, row.modem_index);
        }
    }
    smsserver::Datagram api = smsserver::classify("SMSGapi 77 4", 12);
    EXPECT_EQ(api.api_message_id, 77u);
    EXPECT_EQ(api.api_status, 4);
}

// Bytes that end exactly where a page ends, the next page inaccessible: a read
// past the last byte ends the test with SIGSEGV instead of going unnoticed.
class GuardedBytes {
public:
    // The bytes are moved up against the end of the first page: with 4096-byte pages, 5 bytes
    // start at offset 4091 and the next address is already protected. They must fit in one page.
    // No terminating zero is copied, since it would lie on the protected page.
    explicit GuardedBytes(const std::string& bytes) {
        page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        void* area = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // data() stays null when the mapping fails, which the test asserts before it classifies
        // anything.
        if (area == MAP_FAILED) return;
        area_ = static_cast<char*>(area);
        ::mprotect(area_ + page_, page_, PROT_NONE);
        data_ = area_ + page_ - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~GuardedBytes() {
        if (area_ != nullptr) ::munmap(area_, 2 * page_);
    }
    // A copy would unmap the same area a second time.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    const char* data() const { return data_; }

private:
    size_t page_ = 0;
    char* area_ = nullptr;
    char* data_ = nullptr;
};

TEST(Classify, ReadsNothingPastTheDatagram) {
    static const struct {
        const char* bytes;
        Kind kind;
    } cases[] = {
        {"SMSG", Kind::Unknown},
        {"SMSG\x02", Kind::Unknown},
        {"SMSG^|", Kind::Unknown},
        {"SMSGapi", Kind::Unknown},
        {"SMSG^|^", Kind::Record},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.bytes));
        GuardedBytes bytes(row.bytes);
        ASSERT_NE(bytes.data(), nullptr);
        // The length comes from the original literal, because strlen on the guarded copy would run
        // into the protected page.
        EXPECT_EQ(smsserver::classify(bytes.data(), std::strlen(row.bytes)).kind, row.kind);
    }
}

TEST(SpoolEntry, KeepsTheNumberBesideTheRecord) {
    const std::string record = "SMSG^|^+49^|^26/12/20^|^10:00:00^|^x^|^0^|^";
    const std::string entry = smsserver::spool_entry({0x01020304, 0xa0b0c0d0}, record);
    EXPECT_EQ(entry, std::string("\x01NR1\x01\x02\x03\x04\xa0\xb0\xc0\xd0", 12) + record);
    inbox_message_header::RecordNumber number;
    std::string back;
    ASSERT_TRUE(smsserver::read_spool_entry(entry, &number, &back));
    EXPECT_EQ(number.series, 0x01020304u);
    EXPECT_EQ(number.number, 0xa0b0c0d0u);
    EXPECT_EQ(back, record);
    // what an earlier forwarder spooled is the record alone; a cut or series-0 head is no number either
    for (const std::string& old : {record, std::string("\x01NR1\x00\x00\x00", 8),
                                   std::string("\x01NR1\x00\x00\x00\x00\x00\x00\x00\x01", 12) + record}) {
        SCOPED_TRACE(harness::visible(old));
        inbox_message_header::RecordNumber none;
        EXPECT_FALSE(smsserver::read_spool_entry(old, &none, &back));
        EXPECT_EQ(back, old);
    }
}

TEST(FrameHeader, IsTypeOneAndLengthInHostOrder) {
    std::string header = smsserver::frame_header(42);
    ASSERT_EQ(header.size(), 8u);
    // The words are copied out because the string's buffer need not be aligned for int32_t.
    int32_t words[2];
    std::memcpy(words, header.data(), 8);
    EXPECT_EQ(words[0], 1);
    EXPECT_EQ(words[1], 42);
}

// The numbered header of a record of `length` bytes; series 0 when it is none.
inbox_message_header::RecordNumber number_of_header(const std::string& header, size_t length) {
    int32_t type = 0, value = 0;
    if (header.size() != inbox_message_header::kNumberedSize ||
        !inbox_message_header::decode(header.data(), header.size(), &type, &value) || type != 1 ||
        value != static_cast<int32_t>(length)) {
        return {};
    }
    return inbox_message_header::decode_number(header.data(), header.size());
}

// The next datagram that is not the one opening a connection (an 8-byte
// header of type 0, sent first after each connect).
std::string next_header(int inbox_fd) {
    for (;;) {
        std::string got = harness::receive_datagram(inbox_fd);
        if (got != inbox_message_header::encode(0, 0)) return got;
    }
}

// msgvault's word that every record up to `number` is stored, from its socket.
void acknowledge(int inbox_fd, inbox_message_header::RecordNumber number, uint32_t run = 7) {
    const std::string text = inbox_message_header::format_stored(run, number);
    ASSERT_EQ(platform::send_unix_dgram(inbox_fd, "/var/run/UNIXSOCKET_STORED", text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
}

class Forwarder : public ::testing::Test {
protected:
    harness::TempRoot root;
    harness::Child child;
    platform::UniqueFd sender = platform::unix_dgram_socket();
    platform::UniqueFd kept_socket;  // /var/run/UNIXSOCKET as a supervisor keeps it, when made

    void start() {
        child = harness::Child(harness::built_program("smsserver"), {}, root.environment(), root.path(),
                               kept_socket ? kept_socket.get() : -1);
        ASSERT_TRUE(harness::wait_until([&] { return child.stdout_text().find("listening on") != std::string::npos; }));
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(platform::send_unix_dgram(sender.get(), "/var/run/UNIXSOCKET", bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
};

TEST_F(Forwarder, ForwardsRecordsFramedAndUnchanged) {
    platform::UniqueFd inbox = platform::bind_unix_dgram("/var/run/INBOXSQL_SMS");
    ASSERT_TRUE(inbox.valid());
    start();
    const std::string first = "SMSG^|^+491701234^|^26/12/20^|^10:11:12^|^It's\nme^|^0^|^";
    const std::string third = std::string("SMSG\x02^|^555^|^26/12/20^|^10:11:13^|^\xe4\xf6^|^1^|^");
    send(first);
    send("SMSGapi 77 0");
    send("garbage");
    send(third);
    // the connection opened with a header of type 0 (nothing), then each
    // header numbered, 1 and 2 of one series, for msgvault to acknowledge
    EXPECT_EQ(harness::receive_datagram(inbox.get()), inbox_message_header::encode(0, 0));
    const inbox_message_header::RecordNumber one = number_of_header(harness::receive_datagram(inbox.get()), first.size());
    EXPECT_EQ(harness::receive_datagram(inbox.get()), first);
    const inbox_message_header::RecordNumber two = number_of_header(harness::receive_datagram(inbox.get()), third.size());
    EXPECT_EQ(harness::receive_datagram(inbox.get()), third);
    EXPECT_NE(one.series, 0u);
    EXPECT_EQ(two.series, one.series);
    EXPECT_EQ(one.number, 1u);
    EXPECT_EQ(two.number, 2u);
    // the API result and the junk never reach the inbox
    EXPECT_EQ(harness::receive_datagram(inbox.get(), 0), "<nothing>");
    EXPECT_EQ(child.stop(), 0);
    EXPECT_NE(child.stdout_text().find("SMSGapi 77 0\n"), std::string::npos);
    EXPECT_NE(child.stdout_text().find("forwarded modem 3"), std::string::npos);
    EXPECT_NE(child.stderr_text().find("unknown datagram dropped: garbage"), std::string::npos);
}

TEST_F(Forwarder, KeepsRunningWithoutAnInboxAndDropsBadInput) {
    start();
    send("SMSG^|^kept^|^26/12/20^|^10:00:00^|^x^|^0^|^");
    send("");
    send("SMSG^|^" + std::string(5000, 'y'));  // longer than a joined message may be
    ASSERT_TRUE(harness::wait_until([&] {
        std::string err = child.stderr_text();
        return err.find("smsserver: /var/run/INBOXSQL_SMS takes no records (") != std::string::npos &&
               err.find("empty datagram dropped") != std::string::npos &&
               err.find("datagram of 5007 bytes dropped") != std::string::npos;
    }));
    EXPECT_TRUE(child.running());
    // once the inbox is there, the record that waited reaches it first, then the next
    platform::UniqueFd inbox = platform::bind_unix_dgram("/var/run/INBOXSQL_SMS");
    send("SMSG^|^later^|^26/12/20^|^10:00:00^|^x^|^0^|^");
    EXPECT_EQ(next_header(inbox.get()).size(), 16u);
    EXPECT_EQ(harness::receive_datagram(inbox.get()), "SMSG^|^kept^|^26/12/20^|^10:00:00^|^x^|^0^|^");
    EXPECT_EQ(harness::receive_datagram(inbox.get()).size(), 16u);
    EXPECT_EQ(harness::receive_datagram(inbox.get()), "SMSG^|^later^|^26/12/20^|^10:00:00^|^x^|^0^|^");
    EXPECT_EQ(child.stop(), 0);
}

std::string numbered(int i) { return "SMSG^|^+49" + std::to_string(1000 + i) + "^|^26/12/20^|^10:00:00^|^x^|^0^|^"; }

// Reads header and record pairs until `count` records came or nothing comes;
// each record's header must announce its length and number it. Each is
// acknowledged as msgvault does once it is stored, when `acknowledged`.
std::vector<std::string> receive_records(int fd, size_t count, bool acknowledged = true,
                                         std::vector<inbox_message_header::RecordNumber>* numbers = nullptr) {
    std::vector<std::string> records;
    while (records.size() < count) {
        std::string header = next_header(fd);
        if (header.size() != inbox_message_header::kNumberedSize) break;
        std::string record = harness::receive_datagram(fd);
        const inbox_message_header::RecordNumber number = number_of_header(header, record.size());
        EXPECT_NE(number.series, 0u) << record;
        if (acknowledged) acknowledge(fd, number);
        if (numbers != nullptr) numbers->push_back(number);
        records.push_back(record);
    }
    return records;
}

// An inbox that does not read for a while (its queue full), or that is not
// there at all across a restart of the forwarder: every record arrives once,
// in order, with its header.
class ForwarderSpool : public Forwarder, public ::testing::WithParamInterface<bool> {};

TEST_P(ForwarderSpool, RecordsWaitInTheSpoolUntilTheInboxTakesThem) {
    const bool inbox_bound = GetParam();  // else there is no inbox, and the forwarder is restarted meanwhile
    platform::UniqueFd inbox;
    if (inbox_bound) inbox = platform::bind_unix_dgram("/var/run/INBOXSQL_SMS");
    start();
    const int records = 200;
    for (int i = 0; i < records; ++i) send(numbered(i));
    ASSERT_TRUE(harness::wait_until([&] { return root.exists("/var/spool/smsserver/records.spool"); }));
    if (!inbox_bound) {
        // every record read and spooled before the stop: the API result after them is printed
        send("SMSGapi 1 0");
        ASSERT_TRUE(harness::wait_until([&] { return child.stdout_text().find("SMSGapi 1 0") != std::string::npos; }));
        EXPECT_NE(child.stderr_text().find("takes no records"), std::string::npos);
        EXPECT_EQ(child.stop(), 0);
        EXPECT_NE(child.stdout_text().find("200 waiting in the spool"), std::string::npos) << child.stdout_text();
        inbox = platform::bind_unix_dgram("/var/run/INBOXSQL_SMS");
        start();
    }
    std::vector<std::string> got = receive_records(inbox.get(), records);
    ASSERT_EQ(got.size(), static_cast<size_t>(records));
    for (int i = 0; i < records; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], numbered(i)) << i;
    EXPECT_EQ(harness::receive_datagram(inbox.get(), 0.5), "<nothing>");
    EXPECT_EQ(child.stop(), 0);
    EXPECT_NE(child.stdout_text().find("0 waiting in the spool"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(InboxBusyOrAway, ForwarderSpool, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InboxThatDoesNotRead" : "NoInboxAndARestart";
                         });

}  // namespace

namespace {

// msgvault killed and started again: what it had not acknowledged went with
// it (read but not committed, or in its socket's queue). The forwarder kept
// those records and hands them on again, in order, to the socket bound
// anew, without waiting for a new record; acknowledged ones it let go.
TEST_F(Forwarder, HandsOnAgainWhatAnInboxStartedAgainHadNotAcknowledged) {
    platform::UniqueFd inbox = platform::bind_unix_dgram("/var/run/INBOXSQL_SMS");
    ASSERT_TRUE(inbox.valid());
    start();
    for (int i = 0; i < 5; ++i) send(numbered(i));
    std::vector<inbox_message_header::RecordNumber> numbers;
    ASSERT_EQ(receive_records(inbox.get(), 5, false, &numbers).size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(numbers[i].number, i + 1);
    // the first three stored; then the inbox is gone (its queue with it) and bound anew
    acknowledge(inbox.get(), {numbers[0].series, 3});
    inbox.reset();
    inbox = platform::bind_unix_dgram("/var/run/INBOXSQL_SMS");
    std::vector<std::string> again = receive_records(inbox.get(), 2);
    ASSERT_EQ(again, (std::vector<std::string>{numbered(3), numbered(4)}));
    EXPECT_EQ(harness::receive_datagram(inbox.get(), 0.5), "<nothing>");
    // and what comes next goes there too, acknowledged
    send(numbered(5));
    EXPECT_EQ(receive_records(inbox.get(), 1), (std::vector<std::string>{numbered(5)}));
    EXPECT_EQ(child.stop(), 0);
    EXPECT_NE(child.stdout_text().find("the 2 records it had not acknowledged are handed on again"), std::string::npos)
        << child.stdout_text();
    EXPECT_NE(child.stdout_text().find("0 waiting in the spool"), std::string::npos) << child.stdout_text();
}

// The forwarder killed (kill -9) while its supervisor keeps its socket:
// what waited in the socket's queue is read by the next forwarder, and a
// record it had spooled and handed on is handed on again under the number it
// had, so that msgvault knows it as a repeat. What went to msgvault from
// memory is not sent again (msgvault has it).
TEST_F(Forwarder, KilledWithItsSocketKeptLosesNothingAndKeepsTheNumbers) {
    kept_socket = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
    ASSERT_TRUE(kept_socket.valid());
    platform::UniqueFd inbox = platform::bind_unix_dgram("/var/run/INBOXSQL_SMS");
    start();
    EXPECT_NE(child.stdout_text().find("a socket its supervisor keeps"), std::string::npos);
    // the inbox does not read: a few go at once, the rest wait in the spool
    const int first = 20;
    for (int i = 0; i < first; ++i) send(numbered(i));
    ASSERT_TRUE(harness::wait_until([&] { return root.exists("/var/spool/smsserver/records.spool"); }));
    std::vector<inbox_message_header::RecordNumber> numbers;
    std::vector<std::string> got = receive_records(inbox.get(), first, false, &numbers);
    ASSERT_EQ(got.size(), static_cast<size_t>(first));
    for (int i = 0; i < first; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], numbered(i));
    child.signal(SIGKILL);
    child.wait_exit();
    // while no forwarder runs the socket still takes datagrams
    for (int i = first; i < first + 5; ++i) send(numbered(i));
    start();
    const std::string out = child.stdout_text();
    const size_t said = out.find("smsserver: ");
    ASSERT_NE(out.find(" records in the spool "), std::string::npos) << out;
    const size_t resent = std::strtoul(out.c_str() + said + 11, nullptr, 10);
    EXPECT_GT(resent, 0u) << "none went through the spool";
    std::vector<inbox_message_header::RecordNumber> again_numbers;
    std::vector<std::string> again = receive_records(inbox.get(), resent + 5, true, &again_numbers);
    // the spooled ones again, each under its first number, then the five that waited in the socket
    ASSERT_EQ(again.size(), resent + 5);
    for (size_t i = 0; i < resent; ++i) {
        const size_t at = static_cast<size_t>(first) - resent + i;
        EXPECT_EQ(again[i], numbered(static_cast<int>(at)));
        EXPECT_EQ(again_numbers[i].series, numbers[at].series);
        EXPECT_EQ(again_numbers[i].number, numbers[at].number);
    }
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(again[resent + i], numbered(first + static_cast<int>(i)));
        EXPECT_NE(again_numbers[resent + i].series, numbers[0].series);
    }
    EXPECT_EQ(child.stop(), 0);
    EXPECT_NE(child.stdout_text().find("0 waiting in the spool"), std::string::npos) << child.stdout_text();
    // the supervisor's socket file stays
    EXPECT_TRUE(root.exists("/var/run/UNIXSOCKET"));
}

// Under make run a keeper holds the socket instead of a supervisor's
// descriptor: each forwarder start takes it from the keeper, so what the
// modem daemons send while the forwarder is started again waits in it; a
// forwarder that finds no keeper ends rather than take the socket's name.
TEST_F(Forwarder, AKeeperHoldsTheSocketAcrossAForwarderKilled) {
    platform::UniqueFd inbox = platform::bind_unix_dgram("/var/run/INBOXSQL_SMS");
    harness::Child alone(harness::built_program("smsserver"), {"--from-keeper"}, root.environment(), root.path());
    EXPECT_EQ(alone.wait_exit(), 1);
    EXPECT_NE(alone.stderr_text().find("no socket from the keeper"), std::string::npos) << alone.stderr_text();
    EXPECT_FALSE(root.exists("/var/run/UNIXSOCKET"));

    harness::Child keeper(harness::built_program("smsserver"), {"--keep-socket"}, root.environment(), root.path());
    ASSERT_TRUE(harness::wait_until([&] { return keeper.stdout_text().find("keeping") != std::string::npos; }))
        << keeper.stderr_text();
    auto start_forwarder = [&] {
        child = harness::Child(harness::built_program("smsserver"), {"--from-keeper"}, root.environment(), root.path());
        ASSERT_TRUE(harness::wait_until([&] { return child.stdout_text().find("listening on") != std::string::npos; }))
            << child.stderr_text();
    };
    start_forwarder();
    for (int i = 0; i < 3; ++i) send(numbered(i));
    std::vector<std::string> got = receive_records(inbox.get(), 3);
    ASSERT_EQ(got.size(), 3u);
    child.signal(SIGKILL);
    child.wait_exit();
    // nobody forwards: the keeper's socket takes them
    for (int i = 3; i < 6; ++i) send(numbered(i));
    start_forwarder();
    got = receive_records(inbox.get(), 3);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], numbered(3 + i));
    EXPECT_EQ(child.stop(), 0);
    EXPECT_TRUE(root.exists("/var/run/UNIXSOCKET"));  // the keeper's still
    EXPECT_EQ(keeper.stop(), 0);
    EXPECT_FALSE(root.exists("/var/run/UNIXSOCKET"));
}

}  // namespace
