#include "forwarder.h"
#include "harness.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <vector>

#include <cstdint>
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
    explicit GuardedBytes(const std::string& bytes) {
        page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        void* area = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) return;
        area_ = static_cast<char*>(area);
        ::mprotect(area_ + page_, page_, PROT_NONE);
        data_ = area_ + page_ - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~GuardedBytes() {
        if (area_ != nullptr) ::munmap(area_, 2 * page_);
    }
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
        EXPECT_EQ(smsserver::classify(bytes.data(), std::strlen(row.bytes)).kind, row.kind);
    }
}

TEST(FrameHeader, IsTypeOneAndLengthInHostOrder) {
    std::string header = smsserver::frame_header(42);
    ASSERT_EQ(header.size(), 8u);
    int32_t words[2];
    std::memcpy(words, header.data(), 8);
    EXPECT_EQ(words[0], 1);
    EXPECT_EQ(words[1], 42);
}

class Forwarder : public ::testing::Test {
protected:
    harness::TempRoot root;
    harness::Child child;
    platform::UniqueFd sender = platform::unix_dgram_socket();

    void start() {
        child = harness::Child(harness::built_program("smsserver"), {}, root.environment(), root.path());
        ASSERT_TRUE(harness::wait_until([&] { return root.exists("/var/run/UNIXSOCKET"); }));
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
    EXPECT_EQ(harness::receive_datagram(inbox.get()), smsserver::frame_header(static_cast<uint32_t>(first.size())));
    EXPECT_EQ(harness::receive_datagram(inbox.get()), first);
    EXPECT_EQ(harness::receive_datagram(inbox.get()), smsserver::frame_header(static_cast<uint32_t>(third.size())));
    EXPECT_EQ(harness::receive_datagram(inbox.get()), third);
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
    EXPECT_EQ(harness::receive_datagram(inbox.get()).size(), 8u);
    EXPECT_EQ(harness::receive_datagram(inbox.get()), "SMSG^|^kept^|^26/12/20^|^10:00:00^|^x^|^0^|^");
    EXPECT_EQ(harness::receive_datagram(inbox.get()).size(), 8u);
    EXPECT_EQ(harness::receive_datagram(inbox.get()), "SMSG^|^later^|^26/12/20^|^10:00:00^|^x^|^0^|^");
    EXPECT_EQ(child.stop(), 0);
}

std::string numbered(int i) { return "SMSG^|^+49" + std::to_string(1000 + i) + "^|^26/12/20^|^10:00:00^|^x^|^0^|^"; }

// Reads header and record pairs until `count` records came or nothing comes;
// each record's header must announce its length.
std::vector<std::string> receive_records(int fd, size_t count) {
    std::vector<std::string> records;
    while (records.size() < count) {
        std::string header = harness::receive_datagram(fd);
        if (header.size() != 8) break;
        std::string record = harness::receive_datagram(fd);
        EXPECT_EQ(header, smsserver::frame_header(static_cast<uint32_t>(record.size()))) << record;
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
