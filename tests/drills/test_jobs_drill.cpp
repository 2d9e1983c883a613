// Jobs across a stop and a restart, through the real daemons against
// simulated modems: what each modem sent is counted per recipient.
//
// Each drill lets a modem accept the first few messages and then stay
// silent after the text: the daemon is inside the next recipient when it
// gets SIGTERM. That recipient is the one being sent at the stop; a real
// modem may or may not have sent it, so it may get its message twice. Every
// other recipient must get it exactly once.
#include "appliance.h"
#include "harness.h"
#include "modemsim.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kTimeScale = 0.02;

// A job file, written here without the daemon's own writer: recipient
// count, encoding and text length (32-bit, host order), the text, then one
// 50-byte NUL-padded record per recipient.
std::string job_file(const std::string& text, const std::vector<std::string>& numbers) {
    int32_t header[3] = {static_cast<int32_t>(numbers.size()), 0, static_cast<int32_t>(text.size())};
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    bytes += text;
    for (const std::string& number : numbers) {
        std::string record = number;
        record.resize(50, '\0');
        bytes += record;
    }
    return bytes;
}

// The file position right after the first recipient record.
std::string position_after_first(const std::string& text) { return std::to_string(12 + text.size() + 50) + "\n"; }

// The files as the appliance's other programs know them.
std::string jobs_path(size_t modem) {
    return modem == 0 ? std::string("/var/run/unfinished_jobs") : "/var/run/unfinished_jobs." + std::to_string(modem);
}
std::string position_path(size_t modem) {
    return modem == 0 ? std::string("/var/run/ftell_pos_of_jobs_file")
                      : "/var/run/ftell_pos_of_jobs_file." + std::to_string(modem);
}

struct Job {
    std::string queued_name;  // as sent to the command port
    std::string path;
    std::string text;
    std::vector<std::string> numbers;
};

// One gsmlinkd per device, each with its simulated modem, under one root.
class Gateway {
public:
    Gateway(const std::string& model, const std::vector<std::string>& devices) : devices_(devices) {
        ::setenv("GSMGW_TIME_SCALE", "0.02", 1);
        appliance::Options options;
        options.model = model;
        outside_ = std::make_unique<appliance::Appliance>(options);
        std::string error;
        started_ = outside_->start(&error);
        EXPECT_TRUE(started_) << error;
        modems_.resize(devices.size());
        daemons_.resize(devices.size());
        sent_before_.resize(devices.size());
    }
    ~Gateway() {
        for (harness::Child& daemon : daemons_) daemon.stop();
        modems_.clear();
        outside_.reset();
        ::unsetenv("GSMGW_TIME_SCALE");
    }

    harness::TempRoot& root() { return root_; }
    size_t size() const { return devices_.size(); }

    // A fresh simulated modem that accepts `accepted` messages and then
    // stays silent after the text; then the daemon on its line.
    bool start(size_t i, int accepted) {
        if (!started_) return false;
        if (modems_[i]) {
            for (const modemsim::SentMessage& sent : modems_[i]->sent_messages()) sent_before_[i].push_back(sent);
            modems_[i].reset();
        }
        modemsim::Options sim;
        sim.device = devices_[i];
        modems_[i] = std::make_unique<modemsim::Simulator>(sim);
        if (!modems_[i]->start()) {
            ADD_FAILURE() << modems_[i]->error();
            return false;
        }
        if (accepted >= 0) {
            std::vector<std::string> commands = {"send-result silent count=1000"};
            if (accepted > 0) commands.insert(commands.begin(), "send-result ok count=" + std::to_string(accepted));
            for (const std::string& command : commands) {
                std::string reply = modems_[i]->command(command);
                EXPECT_EQ(reply.compare(0, 2, "OK"), 0) << command << ": " << reply;
            }
        }
        daemons_[i] = harness::Child(harness::built_program("gsmlinkd"), {devices_[i]},
                                     root_.environment(kTimeScale), root_.path());
        std::string free_line = "free:" + std::to_string(i);
        return harness::wait_until(
            [&] {
                for (const std::string& line : outside_->fifo_lines())
                    if (line == free_line) return outside_->status_byte(static_cast<int>(i)) == '1';
                return false;
            },
            60);
    }

    // Queues the jobs while "+WIND: 1" keeps the modem disabled, so that all
    // of them are listed before the first one starts; "+WIND: 4" lets them go.
    void queue_all(size_t i, const std::vector<Job>& jobs, const std::string& listed) {
        // said once: the daemon acts on it whichever of its exchanges reads it
        ASSERT_EQ(modems_[i]->command("wind 1").compare(0, 2, "OK"), 0);
        ASSERT_TRUE(harness::wait_until([&] { return outside_->status_byte(static_cast<int>(i)) == '0'; }, 30));
        for (const Job& job : jobs) queue(i, job);
        ASSERT_TRUE(harness::wait_until([&] { return root_.read(jobs_path(i)) == listed; }, 30))
            << harness::visible(root_.read(jobs_path(i)));
        ASSERT_EQ(modems_[i]->command("wind 4").compare(0, 2, "OK"), 0);
    }

    void stop(size_t i) {
        daemons_[i].signal(SIGTERM);
        ASSERT_EQ(daemons_[i].wait_exit(30), 0);
    }

    // All jobs of modem i ended: its jobs file is empty, its position 0.
    bool all_ended(size_t i, double seconds) {
        return harness::wait_until(
            [&] { return root_.read(jobs_path(i)).empty() && root_.read(position_path(i)) == "0\n"; }, seconds);
    }

    // Everything modem i was given to send, over all its runs.
    std::vector<modemsim::SentMessage> sent(size_t i) const {
        std::vector<modemsim::SentMessage> all = sent_before_[i];
        if (modems_[i])
            for (const modemsim::SentMessage& s : modems_[i]->sent_messages()) all.push_back(s);
        return all;
    }
    size_t sent_now(size_t i) const { return modems_[i] ? modems_[i]->sent_messages().size() : 0; }

    harness::Child& daemon(size_t i) { return daemons_[i]; }
    const std::vector<std::string>& fifo_lines() { return outside_->fifo_lines(); }

    // The job file, then its name as a datagram to the modem's command port.
    void queue(size_t i, const Job& job) {
        root_.write(job.path, job_file(job.text, job.numbers));
        datagram(i, job.queued_name);
    }
    void datagram(size_t i, const std::string& text) {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(40403 + i + root_.port_offset()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(text.size()));
    }

private:

    harness::TempRoot root_;
    std::vector<std::string> devices_;
    std::unique_ptr<appliance::Appliance> outside_;
    bool started_ = false;
    std::vector<std::unique_ptr<modemsim::Simulator>> modems_;
    std::vector<harness::Child> daemons_;
    std::vector<std::vector<modemsim::SentMessage>> sent_before_;
};

std::vector<Job> jobs_of(int modem, const std::vector<std::string>& names, size_t recipients) {
    std::vector<Job> jobs;
    for (size_t j = 0; j < names.size(); ++j) {
        Job job;
        job.queued_name = names[j];
        job.path = names[j].rfind("api ", 0) == 0 ? names[j].substr(4) : names[j];
        job.text = "modem " + std::to_string(modem) + " job " + std::to_string(j + 1);
        for (size_t r = 0; r < recipients; ++r)
            job.numbers.push_back("+4917" + std::to_string(modem) + std::to_string(j + 1) + std::to_string(r + 1));
        jobs.push_back(job);
    }
    return jobs;
}

std::string jobs_file_text(const std::vector<Job>& jobs) {
    std::string text;
    for (const Job& job : jobs) text += job.queued_name + "\n";
    return text;
}

// Per recipient number: how often the modem was given its message, and how often it accepted it.
struct Count {
    int given = 0;
    int accepted = 0;
};
std::map<std::string, Count> count_by_number(const std::vector<modemsim::SentMessage>& sent) {
    std::map<std::string, Count> counts;
    for (const modemsim::SentMessage& s : sent) {
        counts[s.number].given++;
        if (s.result == "ok") counts[s.number].accepted++;
    }
    return counts;
}

// Every recipient of the modem's jobs got the job's text exactly once, but
// for `at_stop`, which was given it also before the stop.
void expect_each_once(const std::vector<modemsim::SentMessage>& sent, const std::vector<Job>& jobs,
                      const std::string& at_stop) {
    std::map<std::string, Count> counts = count_by_number(sent);
    size_t recipients = 0;
    for (const Job& job : jobs) {
        for (const std::string& number : job.numbers) {
            ++recipients;
            SCOPED_TRACE(number);
            EXPECT_EQ(counts[number].accepted, 1);
            if (number == at_stop) {
                EXPECT_GE(counts[number].given, 2);
            } else {
                EXPECT_EQ(counts[number].given, 1);
            }
        }
    }
    EXPECT_EQ(counts.size(), recipients) << "a number that is no recipient of this modem's jobs";
    for (const modemsim::SentMessage& s : sent) {
        for (const Job& job : jobs)
            for (const std::string& number : job.numbers)
                if (number == s.number) {
                    EXPECT_EQ(s.text, job.text) << number;
                }
    }
}

std::vector<std::string> accepted_numbers(const std::vector<modemsim::SentMessage>& sent) {
    std::vector<std::string> numbers;
    for (const modemsim::SentMessage& s : sent)
        if (s.result == "ok") numbers.push_back(s.number);
    return numbers;
}

TEST(JobsDrill, ThreeQueuedJobsContinueAfterTheFirstRecipient) {
    Gateway gateway("", {"/dev/ttyMU1a"});
    harness::TempRoot& root = gateway.root();
    std::vector<Job> jobs = jobs_of(0, {"/var/tmp/job1", "api /var/tmp/job-77-2", "/var/tmp/job3"}, 3);
    ASSERT_TRUE(gateway.start(0, 1));
    gateway.queue_all(0, jobs, jobs_file_text(jobs));

    // the first recipient was accepted, the second is being sent
    ASSERT_TRUE(harness::wait_until([&] { return gateway.sent_now(0) >= 2; }, 60));
    gateway.stop(0);
    // the files of a one-modem appliance, as they have always been
    EXPECT_EQ(root.read("/var/run/unfinished_jobs"), "/var/tmp/job1\napi /var/tmp/job-77-2\n/var/tmp/job3\n");
    EXPECT_EQ(root.read("/var/run/ftell_pos_of_jobs_file"), position_after_first(jobs[0].text));

    ASSERT_TRUE(gateway.start(0, -1));
    ASSERT_TRUE(gateway.all_ended(0, 90)) << harness::visible(root.read("/var/run/unfinished_jobs"));
    EXPECT_NE(gateway.daemon(0).stderr_text().find("n - " + std::to_string(12 + jobs[0].text.size() + 50)),
              std::string::npos);

    // job1 went on with its second recipient, then the other two jobs in order
    std::vector<std::string> order;
    for (const Job& job : jobs) order.insert(order.end(), job.numbers.begin(), job.numbers.end());
    EXPECT_EQ(accepted_numbers(gateway.sent(0)), order);
    expect_each_once(gateway.sent(0), jobs, jobs[0].numbers[1]);
    for (const Job& job : jobs) EXPECT_FALSE(root.exists(job.path)) << job.path;
}

// The daemon reads one datagram per pass of its main loop, and none while
// it sends: what still waits on the port at a stop is read by the stop.
TEST(JobsDrill, NamesStillWaitingOnThePortAtTheStopResume) {
    Gateway gateway("", {"/dev/ttyMU1a"});
    harness::TempRoot& root = gateway.root();
    std::vector<Job> jobs = jobs_of(0, {"/var/tmp/job1", "api /var/tmp/job-78-2", "/var/tmp/job3"}, 2);
    ASSERT_TRUE(gateway.start(0, 1));
    gateway.queue_all(0, {jobs[0]}, jobs_file_text({jobs[0]}));

    // inside the second recipient of job1: the other names and a direct
    // message wait on the port when the stop comes
    ASSERT_TRUE(harness::wait_until([&] { return gateway.sent_now(0) >= 2; }, 60));
    gateway.queue(0, jobs[1]);
    gateway.queue(0, jobs[2]);
    gateway.datagram(0, "message 88^|^+4917099^|^0^|^2^|^hi");
    gateway.datagram(0, "cmd reset_modem");
    gateway.stop(0);
    EXPECT_EQ(root.read("/var/run/unfinished_jobs"), jobs_file_text(jobs));
    std::string err = gateway.daemon(0).stderr_text();
    EXPECT_NE(err.find("stopping: direct message 88 not sent"), std::string::npos) << err;
    EXPECT_NE(err.find("stopping: command not served:[cmd reset_modem]"), std::string::npos) << err;
    // its sender hears of it as of a direct message that failed
    EXPECT_TRUE(harness::wait_until([&] {
        for (const std::string& line : gateway.fifo_lines())
            if (line == "Msg_Modem:0:0:88") return true;
        return false;
    }));

    ASSERT_TRUE(gateway.start(0, -1));
    ASSERT_TRUE(gateway.all_ended(0, 90)) << harness::visible(root.read("/var/run/unfinished_jobs"));
    // every recipient of the three jobs, the direct message to nobody
    expect_each_once(gateway.sent(0), jobs, jobs[0].numbers[1]);
}

TEST(JobsDrill, FourModemsStoppedInsideTheirFirstJobsResumeOnlyTheirOwn) {
    std::vector<std::string> devices = {"/dev/ttyMU1a", "/dev/ttyMU1b", "/dev/ttyMU1c", "/dev/ttyMU1d"};
    Gateway gateway("KVQUAD4", devices);
    harness::TempRoot& root = gateway.root();
    std::vector<std::vector<Job>> jobs;
    for (size_t m = 0; m < devices.size(); ++m) {
        std::string base = "/var/tmp/m" + std::to_string(m) + "-job";
        jobs.push_back(jobs_of(static_cast<int>(m), {base + "1", base + "2", base + "3"}, 3));
        ASSERT_TRUE(gateway.start(m, 1));
    }
    for (size_t m = 0; m < devices.size(); ++m) gateway.queue_all(m, jobs[m], jobs_file_text(jobs[m]));
    for (size_t m = 0; m < devices.size(); ++m) {
        SCOPED_TRACE(devices[m]);
        ASSERT_TRUE(harness::wait_until([&] { return gateway.sent_now(m) >= 2; }, 60));
    }
    for (size_t m = 0; m < devices.size(); ++m) gateway.daemon(m).signal(SIGTERM);
    for (size_t m = 0; m < devices.size(); ++m) {
        SCOPED_TRACE(devices[m]);
        ASSERT_EQ(gateway.daemon(m).wait_exit(30), 0);
        EXPECT_EQ(root.read(jobs_path(m)), jobs_file_text(jobs[m]));
        EXPECT_EQ(root.read(position_path(m)), position_after_first(jobs[m][0].text));
    }

    for (size_t m = 0; m < devices.size(); ++m) ASSERT_TRUE(gateway.start(m, -1));
    for (size_t m = 0; m < devices.size(); ++m) {
        SCOPED_TRACE(devices[m]);
        ASSERT_TRUE(gateway.all_ended(m, 120)) << harness::visible(root.read(jobs_path(m)));
        // the second recipient of the first job was being sent at the stop
        expect_each_once(gateway.sent(m), jobs[m], jobs[m][0].numbers[1]);
    }
}

TEST(JobsDrill, EndingJob1LeavesJob10ToResume) {
    Gateway gateway("", {"/dev/ttyMU1a"});
    harness::TempRoot& root = gateway.root();
    std::vector<Job> jobs = jobs_of(0, {"/var/tmp/job1", "/var/tmp/job10", "api /var/tmp/job100"}, 2);
    // job1's two recipients and job10's first are accepted; the stop comes inside job10
    ASSERT_TRUE(gateway.start(0, 3));
    gateway.queue_all(0, jobs, jobs_file_text(jobs));
    ASSERT_TRUE(harness::wait_until([&] { return gateway.sent_now(0) >= 4; }, 60));
    gateway.stop(0);
    EXPECT_EQ(root.read("/var/run/unfinished_jobs"), "/var/tmp/job10\napi /var/tmp/job100\n");
    EXPECT_EQ(root.read("/var/run/ftell_pos_of_jobs_file"), position_after_first(jobs[1].text));

    ASSERT_TRUE(gateway.start(0, -1));
    ASSERT_TRUE(gateway.all_ended(0, 90)) << harness::visible(root.read("/var/run/unfinished_jobs"));
    // the second recipient of job10 was being sent at the stop
    expect_each_once(gateway.sent(0), jobs, jobs[1].numbers[1]);
}

}  // namespace
