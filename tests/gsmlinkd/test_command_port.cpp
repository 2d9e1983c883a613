// The command port in process: every datagram waiting is served in one pass,
// job names that come while a message is sent are queued at once and the
// rest waits in order, and an orderly stop reports what waited.
#include "gsmlinkd.h"
#include "harness.h"
#include "job_file_layout.h"
#include "platform.h"
#include "platform_ipc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

class CommandPortTest : public ::testing::Test {
protected:
    harness::TempRoot root;
    gsmlinkd::Daemon d;
    platform::UniqueFd port_fd;
    platform::UniqueFd sender = platform::udp_socket();
    int fifo[2] = {-1, -1};

    void SetUp() override {
        std::strcpy(d.global_ttySX, "/dev/ttyMU1b");
        d.modem_index = 1;
        d.port.commfd = gsmlinkd::opencommfd(d);
        ASSERT_GE(d.port.commfd, 0);
        port_fd.reset(d.port.commfd);
        ASSERT_EQ(::pipe(fifo), 0);
        ::fcntl(fifo[0], F_SETFL, O_NONBLOCK);
        d.report.ld_fifo_fd = fifo[1];
    }
    void TearDown() override {
        ::close(fifo[0]);
        ::close(fifo[1]);
    }
    void send(const std::string& text) {
        ASSERT_EQ(platform::send_udp_loopback(sender.get(), platform::udp_port(contract::command_port(1)), text.data(),
                                              text.size()),
                  static_cast<ssize_t>(text.size()));
    }
    void job(const std::string& path) { root.write(path, gsmlinkd::job_file_bytes(0, "text", {"+4917"})); }
    // the datagrams sent have arrived at the port
    bool arrived() { return gsmlinkd::wait_readable(d, d.port.commfd, 5, false) > 0; }
    std::string fifo_text() {
        char buffer[512];
        ssize_t n = ::read(fifo[0], buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
};

TEST_F(CommandPortTest, OnePassServesEveryDatagramWaiting) {
    for (int i = 0; i < 5; ++i) job("/var/tmp/job" + std::to_string(i));
    for (int i = 0; i < 5; ++i) send("/var/tmp/job" + std::to_string(i));
    send("cmd set-sms-timer 45");
    ASSERT_TRUE(arrived());
    // a loopback datagram is there once the port is readable; give the last one its moment
    ASSERT_TRUE(harness::wait_until([&] {
        gsmlinkd::put_in_send_queue(d);
        return d.port.push_timeout == 45;
    }));
    EXPECT_EQ(d.sending.jobs.size(), 5u);
    EXPECT_EQ(std::string(d.sending.jobs.head()->name), "/var/tmp/job0");
    EXPECT_EQ(root.read("/var/run/unfinished_jobs.1"),
              "/var/tmp/job0\n/var/tmp/job1\n/var/tmp/job2\n/var/tmp/job3\n/var/tmp/job4\n");
}

TEST_F(CommandPortTest, WhileSendingNamesAreQueuedAndTheRestWaitsInOrderUntilTheStop) {
    job("/var/tmp/jobA");
    send("message 7^|^+4917^|^0^|^2^|^hi");
    send("/var/tmp/jobA");
    send("message 8^|^+4918^|^0^|^2^|^ho");
    ASSERT_TRUE(arrived());
    ASSERT_TRUE(harness::wait_until([&] {
        gsmlinkd::take_job_names_meanwhile(d);
        return d.port.deferred.size() == 2;
    }));
    EXPECT_EQ(d.sending.jobs.size(), 1u);
    EXPECT_EQ(root.read("/var/run/unfinished_jobs.1"), "/var/tmp/jobA\n");
    // a stop now: both direct messages are reported not sent, in their order
    gsmlinkd::drain_command_port(d);
    EXPECT_TRUE(d.port.deferred.empty());
    EXPECT_EQ(fifo_text(), "Msg_Modem:1:0:7\nMsg_Modem:1:0:8\n");
}

TEST_F(CommandPortTest, AStopReportsTheDirectMessageInFlight) {
    d.sending.direct_in_flight = true;
    d.sending.direct_in_flight_id = 31;
    gsmlinkd::report_direct_message_in_flight(d);
    gsmlinkd::report_direct_message_in_flight(d);  // once only
    EXPECT_EQ(fifo_text(), "Msg_Modem:1:0:31\n");
}

}  // namespace

namespace {

// job_recovery_age: after a kill -9 the names that waited on the port are
// gone, their files are not. Unlisted, young, whole job files are queued,
// each by one daemon only; everything else is left alone.
TEST_F(CommandPortTest, JobFilesNoJobsFileListsAreRecoveredOnceWhenAsked) {
    job("/var/tmp/listed");
    job("/var/tmp/lost1");
    job("/var/tmp/lost2");
    root.write("/var/tmp/not-a-job", "some other program's temporary file");
    root.write("/var/run/unfinished_jobs", "/var/tmp/listed\n");  // modem 0's

    // off by default
    gsmlinkd::recover_job_files(d);
    EXPECT_TRUE(d.sending.jobs.empty());

    root.write("/var/config/gsmlinkd.conf", "job_recovery_age=600\n");
    gsmlinkd::recover_job_files(d);
    std::vector<std::string> queued;
    for (const gsmlinkd::job_entry* e = d.sending.jobs.head(); e != nullptr; e = e->next) queued.push_back(e->name);
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<std::string>{"/var/tmp/lost1", "/var/tmp/lost2"}));
    EXPECT_TRUE(harness::log_contains(root.log_file(), "job file /var/tmp/lost1 recovered"));
    // recorded like any queued name
    std::string jobs = root.read("/var/run/unfinished_jobs.1");
    EXPECT_NE(jobs.find("/var/tmp/lost1\n"), std::string::npos);

    // the daemon of another modem finds them claimed
    gsmlinkd::Daemon other;
    other.modem_index = 2;
    gsmlinkd::recover_job_files(other);
    EXPECT_TRUE(other.sending.jobs.empty());

    // the name arriving late on the port does not queue the file twice
    send("/var/tmp/lost1");
    ASSERT_TRUE(arrived());
    gsmlinkd::put_in_send_queue(d);
    EXPECT_EQ(d.sending.jobs.size(), 2u);
}

}  // namespace
