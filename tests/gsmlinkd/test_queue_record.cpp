// The jobs file and the position file: their lines on byte strings, the
// functions of the daemon against files under a temporary root, and many
// processes appending and ending jobs at the same time.
#include "gsmlinkd.h"
#include "harness.h"
#include "job_file_layout.h"
#include "queue_record_format.h"
#include "platform.h"
#include "platform_ipc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/select.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using gsmlinkd::Daemon;

// Tests how gsmlinkd remembers its queue across restarts: a jobs file with a line for each queued
// job, and a position file with the offset at which the head job resumes. The format tests work on
// strings, the next group calls the daemon's functions on files under a temporary root, PortJobs
// sends names through the real command port, and the stress test lets several processes change the
// same files. Adding a job appends a line, ending one takes a line out, and start-up reads both
// files back into the queue.
const std::string kName51 = "/var/tmp/" + std::string(42, 'j');  // 51 characters
// The prefix has 9 characters and 42 follow, which makes 51, the longest name that a queue entry
// holds. This one is a character too long.
const std::string kName52 = kName51 + "x";

// Walks the linked list from the head, so the result is in sending order and the queue is left as
// it was.
std::vector<std::string> queued_names(const Daemon& d) {
    std::vector<std::string> names;
    for (gsmlinkd::job_entry* e = d.sending.jobs.head(); e != nullptr; e = e->next) names.emplace_back(e->name);
    return names;
}

// The names of the files in the root's /var/run. readdir64, because a
// 32-bit build run under an emulator on a 64-bit host meets directory
// offsets that plain readdir cannot return.
std::vector<std::string> run_dir_files(const harness::TempRoot& root) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, which the comparisons then report.
    if (DIR* dir = ::opendir(root.host("/var/run").c_str())) {
        while (dirent64* e = ::readdir64(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    // A directory has no fixed order, so the names are sorted to be compared with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------- the lines

TEST(JobsFormat, FileNamesPerModem) {
    // modem 0 keeps the names a one-modem appliance has always had
    EXPECT_EQ(gsmlinkd::jobs_file_path(0), "/var/run/unfinished_jobs");
    // Modem 0 has no suffix, the others add a dot and their index. The tests below rely on this
    // when they read the files by name.
    EXPECT_EQ(gsmlinkd::position_file_path(0), "/var/run/ftell_pos_of_jobs_file");
    EXPECT_EQ(gsmlinkd::jobs_file_path(2), "/var/run/unfinished_jobs.2");
    EXPECT_EQ(gsmlinkd::position_file_path(7), "/var/run/ftell_pos_of_jobs_file.7");
}

TEST(JobsFormat, LinesAreMatchedWhole) {
    // Comparing whole lines is what keeps job1 and job10 apart in both directions. One "api "
    // prefix is skipped and no more, and a line feed may be missing at the end, but a trailing
    // space makes it another name.
    static const struct {
        const char* line;
        const char* name;
        bool matches;
    } cases[] = {
        {"/var/tmp/job1\n", "/var/tmp/job1", true},
        {"/var/tmp/job1", "/var/tmp/job1", true},  // a last line without its line feed
        {"api /var/tmp/job1\n", "/var/tmp/job1", true},
        {"/var/tmp/job10\n", "/var/tmp/job1", false},
        {"api /var/tmp/job10\n", "/var/tmp/job1", false},
        {"/var/tmp/job1\n", "/var/tmp/job10", false},
        {"/old/var/tmp/job1\n", "/var/tmp/job1", false},
        {"api api /var/tmp/job1\n", "/var/tmp/job1", false},
        {"apix/var/tmp/job1\n", "/var/tmp/job1", false},
        {"/var/tmp/job1 \n", "/var/tmp/job1", false},
        {"\n", "/var/tmp/job1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(harness::visible(c.line) + " / " + c.name);
        EXPECT_EQ(gsmlinkd::line_names_job(c.line, c.name), c.matches);
    }
}

// A name has to be non-empty, at most 51 characters long and without a line feed, which would
// split it into two lines.
TEST(JobsFormat, WhichNamesCanBeLines) {
    EXPECT_TRUE(gsmlinkd::fits_jobs_file("/var/tmp/job1"));
    EXPECT_TRUE(gsmlinkd::fits_jobs_file(kName51));
    EXPECT_FALSE(gsmlinkd::fits_jobs_file(kName52));
    EXPECT_FALSE(gsmlinkd::fits_jobs_file(""));
    EXPECT_FALSE(gsmlinkd::fits_jobs_file("/var/tmp/job1\n"));
    EXPECT_EQ(gsmlinkd::jobs_line("api /var/tmp/job-77-1"), "api /var/tmp/job-77-1\n");
}

TEST(JobsFormat, ReadingTheJobsFileBack) {
    static const struct {
        std::string content;
        std::vector<std::string> names;
        size_t too_long;
        // False when an empty line stopped the reading. Start-up then takes the jobs before that
        // line but does not trust the position.
        bool complete;
    } cases[] = {
        {"/var/tmp/job1\napi /var/tmp/job-77-2\n/var/tmp/job3\n",
         {"/var/tmp/job1", "api /var/tmp/job-77-2", "/var/tmp/job3"}, 0, true},
        // an empty line ends the list
        {"/var/tmp/job1\n\n/var/tmp/job3\n", {"/var/tmp/job1"}, 0, false},
        {"\n/var/tmp/job1\n", {}, 0, false},
        {"", {}, 0, true},
        // the last line lost its line feed
        {"/var/tmp/job1\n/var/tmp/job2", {"/var/tmp/job1", "/var/tmp/job2"}, 0, true},
        {kName51 + "\n", {kName51}, 0, true},
        // a name that an entry cannot hold is not queued cut
        {kName52 + "\n/var/tmp/job2\n", {"/var/tmp/job2"}, 1, true},
        {"/var/tmp/job1\n" + std::string(120, 'x') + "\n", {"/var/tmp/job1"}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(harness::visible(c.content));
        gsmlinkd::UnfinishedJobs found = gsmlinkd::parse_jobs_file(c.content);
        EXPECT_EQ(found.names, c.names);
        EXPECT_EQ(found.too_long.size(), c.too_long);
        // A missing final line feed still counts as complete, and so does a line that was skipped
        // for its length; an empty file is complete with no jobs.
        EXPECT_EQ(found.complete, c.complete);
    }
    // The prefix marks an API job and is no part of the path, so it has to come off before the
    // file is opened.
    EXPECT_EQ(gsmlinkd::job_file_of("api /var/tmp/job-77-2"), "/var/tmp/job-77-2");
    EXPECT_EQ(gsmlinkd::job_file_of("/var/tmp/job1"), "/var/tmp/job1");
}

TEST(JobsFormat, PositionText) {
    EXPECT_EQ(gsmlinkd::position_text(0), "0\n");
    EXPECT_EQ(gsmlinkd::position_text(362), "362\n");
    // The position is a signed 32-bit number: 2147483647 is the last one accepted, one more is
    // refused and not wrapped around. Leading blanks are allowed, a minus sign is not.
    static const struct {
        const char* text;
        bool ok;
        int32_t position;
    } cases[] = {
        {"362\n", true, 362}, {"0\n", true, 0},     {"  62\n", true, 62},   {"2147483647\n", true, 2147483647},
        {"", false, 0},       {"abc\n", false, 0},  {"-50\n", false, 0},    {"2147483648\n", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(harness::visible(c.text));
        int32_t position = -1;
        EXPECT_EQ(gsmlinkd::parse_position(c.text, position), c.ok);
        // On a refused text the output is not looked at, so callers should not use it either.
        if (c.ok) { EXPECT_EQ(position, c.position); }
    }
}

// ---------------------------------------------------------------- one process

TEST(JobsFile, OneModemFilesStayAsTheyWere) {
    harness::TempRoot root;
    Daemon d;  // modem 0, the one modem of a one-modem appliance
    gsmlinkd::add_to_jobs_file(d, "/var/tmp/job1");
    gsmlinkd::add_to_jobs_file(d, "api /var/tmp/job-77-2");
    gsmlinkd::add_to_jobs_file(d, "/var/tmp/job10");
    EXPECT_EQ(root.read("/var/run/unfinished_jobs"), "/var/tmp/job1\napi /var/tmp/job-77-2\n/var/tmp/job10\n");
    EXPECT_TRUE(root.exists("/var/run/unfinished_jobs"));
    // The prefix and wording of this debug line are part of what is checked, so a changed message
    // fails here.
    EXPECT_TRUE(harness::log_contains(root.log_file(), "debug: gsmlinkd: add_to_jobs_file(filename:[/var/tmp/job1])"));

    gsmlinkd::write_job_position(d, 362);
    EXPECT_EQ(root.read("/var/run/ftell_pos_of_jobs_file"), "362\n");

    // job1 ends: job10 stays
    gsmlinkd::remove_from_jobs_file(d, "/var/tmp/job1");
    gsmlinkd::write_job_position(d, 0);
    // The lines that remain keep their order, which is the order in which the jobs are sent after
    // a restart.
    EXPECT_EQ(root.read("/var/run/unfinished_jobs"), "api /var/tmp/job-77-2\n/var/tmp/job10\n");
    EXPECT_EQ(root.read("/var/run/ftell_pos_of_jobs_file"), "0\n");
    // The buff in this message is the file's last line, job10, and not the line that was removed.
    EXPECT_TRUE(harness::log_contains(
        root.log_file(), "debug: gsmlinkd: remove_from_jobs_file: filename:[/var/tmp/job1] buff:[/var/tmp/job10\n]"));

    // the API job ends under its name without the prefix
    gsmlinkd::remove_from_jobs_file(d, "/var/tmp/job-77-2");
    // The caller passes the bare path and the line with the "api " prefix goes, by the rule tested
    // in LinesAreMatchedWhole.
    EXPECT_EQ(root.read("/var/run/unfinished_jobs"), "/var/tmp/job10\n");

    // the two files and nothing else; readable by the appliance's other users
    EXPECT_EQ(run_dir_files(root), (std::vector<std::string>{"ftell_pos_of_jobs_file", "unfinished_jobs"}));
    for (const char* file : {"/var/run/unfinished_jobs", "/var/run/ftell_pos_of_jobs_file"}) {
        struct stat st;
        ASSERT_EQ(::stat(root.host(file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << file;
    }
}

// Removes the first matching line and leaves later ones with the same name alone. When the last
// job ends, the file stays and is empty.
TEST(JobsFile, EndingAJobRemovesItsOneLine) {
    static const struct {
        const char* before;
        const char* name;
        const char* after;
    } cases[] = {
        {"/var/tmp/job10\n/var/tmp/job1\n/var/tmp/job100\n", "/var/tmp/job1", "/var/tmp/job10\n/var/tmp/job100\n"},
        // the same name queued twice is two jobs: the first line goes
        {"/var/tmp/job1\n/var/tmp/job2\napi /var/tmp/job1\n", "/var/tmp/job1", "/var/tmp/job2\napi /var/tmp/job1\n"},
        {"api /var/tmp/job1\n/var/tmp/job1\n", "/var/tmp/job1", "/var/tmp/job1\n"},
        {"/var/tmp/job2\n/var/tmp/job1", "/var/tmp/job1", "/var/tmp/job2\n"},
        {"/var/tmp/job2\n/var/tmp/job10\n", "/var/tmp/job1", "/var/tmp/job2\n/var/tmp/job10\n"},
        {"/var/tmp/job1\n", "/var/tmp/job1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(harness::visible(c.before) + " - " + c.name);
        harness::TempRoot root;
        root.write("/var/run/unfinished_jobs", c.before);
        Daemon d;
        gsmlinkd::remove_from_jobs_file(d, c.name);
        EXPECT_EQ(root.read("/var/run/unfinished_jobs"), c.after);
        // An exact listing: no helper file is left beside the jobs file, and ending a job does not
        // create a position file.
        EXPECT_EQ(run_dir_files(root), std::vector<std::string>{"unfinished_jobs"});
    }

    // no jobs file: none is made
    harness::TempRoot root;
    Daemon d;
    gsmlinkd::remove_from_jobs_file(d, "/var/tmp/job1");
    EXPECT_FALSE(root.exists("/var/run/unfinished_jobs"));
}

TEST(JobsFile, NamesThatCannotBeALineAreNotRecorded) {
    harness::TempRoot root;
    Daemon d;
    // Too long, empty, and a name with a line feed inside, which would come back as two jobs after
    // a restart.
    for (const std::string& name : {kName52, std::string(), std::string("/var/tmp/job1\n/var/tmp/job2")})
        gsmlinkd::add_to_jobs_file(d, name.c_str());
    // A refused name does not even create the file.
    EXPECT_FALSE(root.exists("/var/run/unfinished_jobs"));
    gsmlinkd::add_to_jobs_file(d, kName51.c_str());
    EXPECT_EQ(root.read("/var/run/unfinished_jobs"), kName51 + "\n");
}

TEST(JobsFile, StartUpRequeuesTheJobsAndResumesTheHeadJob) {
    // The position belongs to the job that was at the head, which is the first one that can still
    // be read. With bad, gone and job3 on file, the bad job is queued at 0, the gone one loses its
    // line and job3 resumes at 362. Without a usable position, or after an empty line, sending
    // starts from the beginning.
    static const struct {
        const char* jobs;       // nullptr: no jobs file
        const char* position;   // nullptr: no position file
        std::vector<std::string> names;
        std::vector<int32_t> resume_offsets;
        // Has a default value, so rows that expect an unchanged jobs file can leave it out.
        const char* after = nullptr;  // the jobs file afterwards; nullptr: unchanged
    } cases[] = {
        {"/var/tmp/job1\napi /var/tmp/job-77-2\n/var/tmp/job3\n", "362\n",
         {"/var/tmp/job1", "api /var/tmp/job-77-2", "/var/tmp/job3"}, {362, 0, 0}},
        // an empty line: the jobs before it, and no position
        {"/var/tmp/job1\n\n/var/tmp/job3\n", "362\n", {"/var/tmp/job1"}, {0}},
        {"/var/tmp/job1\n/var/tmp/job2\n", "0\n", {"/var/tmp/job1", "/var/tmp/job2"}, {0, 0}},
        {"/var/tmp/job1\n", nullptr, {"/var/tmp/job1"}, {0}},
        {"/var/tmp/job1\n", "garbage\n", {"/var/tmp/job1"}, {0}},
        {nullptr, "362\n", {}, {}},
        {"", "362\n", {}, {}},
        // a job whose file was missing or bad left the queue and kept its
        // line: the position is that of the job behind it, which was at the
        // head; a line whose file is gone is dropped at once
        {"/var/tmp/gone\napi /var/tmp/job-77-2\n/var/tmp/job3\n", "362\n",
         {"api /var/tmp/job-77-2", "/var/tmp/job3"}, {362, 0}, "api /var/tmp/job-77-2\n/var/tmp/job3\n"},
        {"/var/tmp/bad\n/var/tmp/gone\n/var/tmp/job3\n/var/tmp/gone\n", "362\n", {"/var/tmp/bad", "/var/tmp/job3"},
         {0, 362}, "/var/tmp/bad\n/var/tmp/job3\n"},
        {"/var/tmp/gone\n", "362\n", {}, {}, ""},
        // names that leave the job folder are dropped as well
        {"/var/tmp/../var/tmp/job1\n/etc/passwd\n/var/tmp/job1\n", "0\n", {"/var/tmp/job1"}, {0}, "/var/tmp/job1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(harness::visible(c.jobs ? c.jobs : "<none>") + " / " +
                     harness::visible(c.position ? c.position : "<none>"));
        // A new root for each row, so no row sees the files of the one before.
        harness::TempRoot root;
        if (c.jobs) root.write("/var/run/unfinished_jobs", c.jobs);
        if (c.position) root.write("/var/run/ftell_pos_of_jobs_file", c.position);
        // The jobs need real files, because start-up drops the lines whose file is missing.
        // /var/tmp/gone is deliberately not among them.
        for (const char* job : {"/var/tmp/job1", "/var/tmp/job2", "/var/tmp/job-77-2", "/var/tmp/job3"})
            root.write(job, gsmlinkd::job_file_bytes(0, std::string(300, 'x'), {"+4917012", "+4917013"}));
        // Exists but does not parse: such a job keeps its line and its place in the queue and does
        // not receive the position.
        root.write("/var/tmp/bad", "a header that does not fit");
        Daemon d;
        testing::internal::CaptureStderr();
        gsmlinkd::process_unfinished_jobs(d);
        std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(queued_names(d), c.names);
        std::vector<int32_t> offsets;
        for (gsmlinkd::job_entry* e = d.sending.jobs.head(); e != nullptr; e = e->next) {
            offsets.push_back(e->resume_offset);
            EXPECT_EQ(e->recipients_done, 0);
        }
        EXPECT_EQ(offsets, c.resume_offsets);
        // The "n - 362" line on stderr has to appear exactly when a job took over the position, so
        // the message is tied to the offsets just read.
        bool resumed = std::count(offsets.begin(), offsets.end(), 362) == 1;
        EXPECT_EQ(diagnostics.find("n - 362\n") != std::string::npos, resumed) << diagnostics;
        // reading changes neither file, but for the lines it drops
        if (c.jobs) {
            // Start-up writes the file back only without the dropped lines; the position file
            // stays as it is even when nothing could resume.
            EXPECT_EQ(root.read("/var/run/unfinished_jobs"), c.after ? c.after : c.jobs);
        }
        if (c.position) {
            EXPECT_EQ(root.read("/var/run/ftell_pos_of_jobs_file"), c.position);
        }
    }
}

// Two daemons with different indexes share one root and write in turns, which shows that neither
// touches the other's files. Fresh daemons then read both queues back.
TEST(JobsFile, EachModemRequeuesOnlyItsOwnJobs) {
    harness::TempRoot root;
    Daemon modem0, modem2;
    modem2.modem_index = 2;
    gsmlinkd::add_to_jobs_file(modem0, "/var/tmp/a1");
    gsmlinkd::add_to_jobs_file(modem2, "/var/tmp/c1");
    gsmlinkd::add_to_jobs_file(modem0, "/var/tmp/a2");
    gsmlinkd::add_to_jobs_file(modem2, "api /var/tmp/c-9-2");
    gsmlinkd::write_job_position(modem0, 112);
    gsmlinkd::write_job_position(modem2, 212);  // the later write does not touch modem 0's position

    // the same name on two modems is two jobs
    gsmlinkd::add_to_jobs_file(modem2, "/var/tmp/a2");
    // /var/tmp/a2 is now in both files. Ending it on modem 2 must leave modem 0's line, as the
    // next comparison shows.
    gsmlinkd::remove_from_jobs_file(modem2, "/var/tmp/a2");
    EXPECT_EQ(root.read("/var/run/unfinished_jobs"), "/var/tmp/a1\n/var/tmp/a2\n");
    EXPECT_EQ(root.read("/var/run/unfinished_jobs.2"), "/var/tmp/c1\napi /var/tmp/c-9-2\n");
    EXPECT_EQ(root.read("/var/run/ftell_pos_of_jobs_file"), "112\n");
    EXPECT_EQ(root.read("/var/run/ftell_pos_of_jobs_file.2"), "212\n");

    // Without these files start-up would drop the lines as jobs that are gone.
    for (const char* job : {"/var/tmp/a1", "/var/tmp/a2", "/var/tmp/c1", "/var/tmp/c-9-2"})
        root.write(job, gsmlinkd::job_file_bytes(0, std::string(150, 'x'), {"+4917012", "+4917013"}));
    Daemon again0, again2;
    again2.modem_index = 2;
    // Captured just to keep the resume messages out of the test output; the text is thrown away.
    testing::internal::CaptureStderr();
    gsmlinkd::process_unfinished_jobs(again0);
    gsmlinkd::process_unfinished_jobs(again2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(queued_names(again0), (std::vector<std::string>{"/var/tmp/a1", "/var/tmp/a2"}));
    EXPECT_EQ(again0.sending.jobs.head()->resume_offset, 112);
    EXPECT_EQ(queued_names(again2), (std::vector<std::string>{"/var/tmp/c1", "api /var/tmp/c-9-2"}));
    EXPECT_EQ(again2.sending.jobs.head()->resume_offset, 212);
}

// ---------------------------------------------------------------- the command port

// Job names through the daemon's own command port in process, each datagram
// served as the main loop serves it; the LD FIFO is a pipe and smsserver a
// socket of the test.
class PortJobs : public ::testing::Test {
protected:
    harness::TempRoot root;
    Daemon d;
    platform::UniqueFd sender = platform::udp_socket();
    platform::UniqueFd smsserver;
    platform::UniqueFd fifo_read, fifo_write;

    // The daemon's descriptors are set by hand, in the places where the running program keeps
    // them. smsserver is bound before start_unix_domain is called with the same path.
    void SetUp() override {
        d.port.commfd = gsmlinkd::opencommfd(d);
        ASSERT_GE(d.port.commfd, 0);
        int fds[2];
        // Non-blocking, so fifo_lines can read until the pipe is empty without hanging.
        ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
        fifo_read.reset(fds[0]);
        fifo_write.reset(fds[1]);
        // Borrowed: fifo_write still owns the descriptor, and for that reason TearDown does not
        // close it.
        d.report.ld_fifo_fd = fifo_write.get();
        smsserver = platform::bind_unix_dgram("/var/run/UNIXSOCKET");
        ASSERT_TRUE(smsserver);
        d.report.smsserver_fd = gsmlinkd::start_unix_domain(d, d.report, "/var/run/UNIXSOCKET");
        ASSERT_GE(d.report.smsserver_fd, 0);
        ASSERT_EQ(platform::make_dirs("/etc"), 0);
        root.write("/var/tmp/job1", gsmlinkd::job_file_bytes(0, "text", {"+4917012"}));
        root.write("/var/tmp/job-77-2", gsmlinkd::job_file_bytes(0, "text", {"+4917012"}));
    }
    // Closes the two descriptors that the daemon's functions returned as plain numbers. The others
    // belong to UniqueFd members and close by themselves.
    void TearDown() override {
        ::close(d.port.commfd);
        if (d.report.smsserver_fd >= 0) ::close(d.report.smsserver_fd);
    }
    // One datagram, served once it has arrived. The stderr lines it caused.
    std::string serve(const std::string& datagram) {
        // 40403 is the command port of modem 0, the index that a new Daemon has.
        platform::send_udp_loopback(sender.get(), platform::udp_port(40403), datagram.data(), datagram.size());
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(d.port.commfd, &readable);
        struct timeval wait = {10, 0};
        // Waits up to 10 seconds for the datagram, so put_in_send_queue is not called on an empty
        // port. The returned text contains no refusal, so a test that expects one fails and shows
        // it.
        if (::select(d.port.commfd + 1, &readable, nullptr, nullptr, &wait) != 1) return "<no datagram>";
        testing::internal::CaptureStderr();
        gsmlinkd::put_in_send_queue(d);
        return testing::internal::GetCapturedStderr();
    }
    // Takes out everything written since the last call, so a test that calls it after each
    // datagram sees that datagram's lines alone.
    std::string fifo_lines() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fifo_read.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
        return out;
    }
};

TEST_F(PortJobs, NamesOutsideTheJobFolderOrOfNoRegularFileAreRefused) {
    // A well-formed job file, so a refusal can come only from the name or the kind of file and not
    // from the content.
    const std::string shadow = gsmlinkd::job_file_bytes(0, "root:x:0:0", {"+4999"});
    root.write("/etc/shadow", shadow);
    root.write("/usr-bin-cut", shadow);
    ASSERT_EQ(platform::make_dirs("/usr/bin"), 0);
    root.write("/usr/bin/cut", shadow);
    // A link in the middle of the path: /var/tmp/etc/shadow begins with the job folder, yet the
    // name has a further slash and is refused before links matter.
    ASSERT_EQ(::symlink(root.host("/etc").c_str(), root.host("/var/tmp/etc").c_str()), 0);
    ASSERT_EQ(::symlink(root.host("/etc/shadow").c_str(), root.host("/var/tmp/link").c_str()), 0);
    // A hard link is a regular file under a plain name, and it is still refused, with the same
    // reason as a symbolic link.
    ASSERT_EQ(::link(root.host("/etc/shadow").c_str(), root.host("/var/tmp/hard").c_str()), 0);
    ASSERT_EQ(::mkfifo(root.host("/var/tmp/fifo").c_str(), 0666), 0);
    ASSERT_EQ(platform::make_dirs("/var/tmp/dir"), 0);
    // The FIFO line reads modem, result, id: 0 as the result for a refused job, and the id is 0
    // for plain names and 55 for the API job, taken from job-55-gone.
    static const struct {
        const char* name;
        const char* why;
        const char* fifo_line;
    } cases[] = {
        {"/usr/bin/cut", "no plain file name in a job folder", "Msg_Modem:0:0:0\n"},
        {"/../usr-bin-cut", "no plain file name in a job folder", "Msg_Modem:0:0:0\n"},
        {"/var/tmp/../../etc/shadow", "no plain file name in a job folder", "Msg_Modem:0:0:0\n"},
        {"/var/tmp/etc/shadow", "no plain file name in a job folder", "Msg_Modem:0:0:0\n"},
        {"/var/tmp/link", "a link", "Msg_Modem:0:0:0\n"},
        {"/var/tmp/hard", "a link", "Msg_Modem:0:0:0\n"},
        {"/var/tmp/fifo", "not a regular file", "Msg_Modem:0:0:0\n"},
        {"/var/tmp/dir", "not a regular file", "Msg_Modem:0:0:0\n"},
        {"/var/tmp/missing", "no such file", "Msg_Modem:0:0:0\n"},
        {"/var/config/signal_strength", "no plain file name in a job folder", "Msg_Modem:0:0:0\n"},
        // an API job is reported as a missing one: to smsserver as well
        {"api /var/tmp/job-55-gone", "no such file", "Msg_Modem:0:0:55\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::string diagnostics = serve(row.name);
        EXPECT_NE(diagnostics.find("job name refused, " + std::string(row.why) + ":[" + row.name + "]"),
                  std::string::npos)
            << diagnostics;
        EXPECT_EQ(fifo_lines(), row.fifo_line);
    }
    // Datagrams arrive in order, so this being the first one shows that the refused plain names
    // before it sent nothing to smsserver.
    EXPECT_EQ(harness::receive_datagram(smsserver.get()), "SMSGapi 55 4");
    EXPECT_TRUE(d.sending.jobs.empty());
    EXPECT_EQ(root.read("/var/run/unfinished_jobs"), "");
    // Refusing a name must leave the file it points to untouched.
    EXPECT_EQ(root.read("/etc/shadow"), shadow);
    EXPECT_EQ(root.read("/usr/bin/cut"), shadow);

    // honest names as before: queued and recorded, not a word on the LD FIFO
    serve("/var/tmp/job1");
    serve("api /var/tmp/job-77-2");
    // Served after all the refusals, to show that they left the daemon in working order. The queue
    // keeps the "api " prefix as part of the name.
    EXPECT_EQ(queued_names(d), (std::vector<std::string>{"/var/tmp/job1", "api /var/tmp/job-77-2"}));
    EXPECT_EQ(root.read("/var/run/unfinished_jobs"), "/var/tmp/job1\napi /var/tmp/job-77-2\n");
    EXPECT_EQ(fifo_lines(), "");
}

// The setting is a list with colons between the folders, and a trailing slash is taken off. It
// replaces the default, so /var/tmp is refused once other folders are named.
TEST_F(PortJobs, TheJobFoldersAreASetting) {
    ASSERT_EQ(platform::make_dirs("/var/spool/sms"), 0);
    root.write("/var/spool/sms/j1", gsmlinkd::job_file_bytes(0, "text", {"+4917012"}));
    root.write("/var/config/gsmlinkd.conf", "job_folders=/var/spool/sms/:/var/spool/api\n");
    testing::internal::CaptureStderr();
    gsmlinkd::read_job_folders(d, d.sending);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.sending.job_folders, (std::vector<std::string>{"/var/spool/sms", "/var/spool/api"}));
    EXPECT_NE(serve("/var/tmp/job1").find("job name refused, no plain file name in a job folder"), std::string::npos);
    serve("/var/spool/sms/j1");
    EXPECT_EQ(queued_names(d), (std::vector<std::string>{"/var/spool/sms/j1"}));

    // a setting that names no folder leaves the default
    Daemon other;
    // Without a leading slash the entry is not taken as a folder. No entry is left, and the
    // default stays in force.
    root.write("/var/config/gsmlinkd.conf", "job_folders=relative\n");
    testing::internal::CaptureStderr();
    gsmlinkd::read_job_folders(other, other.sending);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(other.sending.job_folders, (std::vector<std::string>{"/var/tmp"}));
}

TEST_F(PortJobs, TheQueueHoldsAThousandJobs) {
    for (size_t i = 0; i < gsmlinkd::kMostQueuedJobs; ++i) {
        // Two names are enough to fill the queue, since the same name may be queued any number of
        // times.
        std::string diagnostics = serve(i % 2 ? "/var/tmp/job1" : "api /var/tmp/job-77-2");
        ASSERT_EQ(diagnostics.find("refused"), std::string::npos) << i << ": " << diagnostics;
    }
    std::string diagnostics = serve("/var/tmp/job1");
    EXPECT_NE(diagnostics.find("job name refused, 1000 jobs are queued already:[/var/tmp/job1]"), std::string::npos)
        << diagnostics;
    EXPECT_EQ(d.sending.jobs.size(), gsmlinkd::kMostQueuedJobs);
    std::string lines = root.read("/var/run/unfinished_jobs");
    // One line per queued job: the refused name was neither queued nor recorded, so a restart does
    // not bring it back.
    EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')), gsmlinkd::kMostQueuedJobs);
    // A single line for the whole test, from the refused name; the thousand accepted ones wrote
    // nothing here.
    EXPECT_EQ(fifo_lines(), "Msg_Modem:0:0:0\n");
}

// ---------------------------------------------------------------- many processes

// What one writer does: queue jobs one after another and end some of them
// while others are still queued; the names it leaves are known in advance.
constexpr int kJobsPerWriter = 30;
std::string stress_name(int writer, int job) { return "/var/tmp/w" + std::to_string(writer) + "-" + std::to_string(job); }
// Must agree with stress_writer: jobs 1, 4 up to 28 end during the loop and job 0 after it. That
// is 11 of 30, so 19 remain.
bool stress_job_ends(int job) { return job % 3 == 1 || job == 0; }

void stress_writer(int writer, int modem_index) {
    Daemon d;
    d.modem_index = static_cast<uint8_t>(modem_index);
    for (int job = 0; job < kJobsPerWriter; ++job) {
        gsmlinkd::add_to_jobs_file(d, stress_name(writer, job).c_str());
        gsmlinkd::write_job_position(d, 12 + 50 * job);
        // Ends the job before the current one: job 2 ends 1, job 5 ends 4. The removed line is
        // thus in the middle of the file, with other jobs before and behind it.
        if (job % 3 == 2) gsmlinkd::remove_from_jobs_file(d, stress_name(writer, job - 1).c_str());
    }
    gsmlinkd::remove_from_jobs_file(d, stress_name(writer, 0).c_str());
}

// A reader that restarts over and over meanwhile must only ever see whole lines.
int stress_reader(int modem_index, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        Daemon d;
        d.modem_index = static_cast<uint8_t>(modem_index);
        gsmlinkd::process_unfinished_jobs(d);
        for (gsmlinkd::job_entry* e = d.sending.jobs.head(); e != nullptr; e = e->next) {
            std::string name = e->name;
            // A line torn by a simultaneous write would lack the prefix or the dash. The 1 becomes
            // the child's exit status.
            if (name.rfind("/var/tmp/w", 0) != 0 || name.find('-') == std::string::npos) return 1;
        }
    }
    return 0;
}

TEST(JobsFileStress, ManyProcessesAppendAndEndJobsWithoutLosingALine) {
    harness::TempRoot root;
    // two writers on each of four modems, so that every file has writers
    // racing each other, plus a restarting reader of modem 0
    const int kWriters = 8;
    // the jobs have their files: start-up keeps their lines
    for (int writer = 0; writer < kWriters; ++writer)
        for (int job = 0; job < kJobsPerWriter; ++job)
            root.write(stress_name(writer, job), gsmlinkd::job_file_bytes(0, "x", {"+4917012"}));
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Two writers per modem: writers 0 and 4 share modem 0's files, 1 and 5 those of modem
            // 1. The child leaves with _exit, so it runs neither the destructors of the parent's
            // objects nor the remaining tests.
            stress_writer(writer, writer % 4);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        ::freopen("/dev/null", "w", stderr);
        ::_exit(stress_reader(0, 200));
    }
    children.push_back(reader);

    std::map<pid_t, int> status;
    // Polls with WNOHANG, so a child stuck on a lock makes the test fail after 100 seconds and not
    // hang.
    ASSERT_TRUE(harness::wait_until(
        [&] {
            for (pid_t pid : children) {
                int s = 0;
                // A child that has been collected is left out of further calls, since its status
                // can be fetched only once.
                if (status.count(pid) == 0 && ::waitpid(pid, &s, WNOHANG) == pid) status[pid] = s;
            }
            return status.size() == children.size();
        },
        100));
    for (pid_t pid : children) {
        // A child that died from a signal has no exit status, so this comes before WEXITSTATUS.
        ASSERT_TRUE(WIFEXITED(status[pid])) << pid;
        EXPECT_EQ(WEXITSTATUS(status[pid]), 0) << (pid == reader ? "the reader saw a broken line" : "writer");
    }

    for (int modem = 0; modem < 4; ++modem) {
        SCOPED_TRACE("modem " + std::to_string(modem));
        std::string content = root.read(gsmlinkd::jobs_file_path(modem));
        std::vector<std::string> lines;
        for (size_t pos = 0, end; pos < content.size(); pos = end + 1) {
            end = content.find('\n', pos);
            // Every line needs its line feed; without this check npos would also spoil the loop's
            // next position.
            ASSERT_NE(end, std::string::npos) << "the file ends inside a line";
            lines.push_back(content.substr(pos, end - pos));
        }
        // each writer's remaining jobs, in its own order, all of them and nothing else
        for (int writer = modem; writer < kWriters; writer += 4) {
            std::vector<std::string> expected, found;
            for (int job = 0; job < kJobsPerWriter; ++job)
                if (!stress_job_ends(job)) expected.push_back(stress_name(writer, job));
            // The dash closes the number, so a prefix for writer 1 would not match a writer 10 if
            // kWriters were raised.
            std::string prefix = "/var/tmp/w" + std::to_string(writer) + "-";
            for (const std::string& line : lines)
                if (line.rfind(prefix, 0) == 0) found.push_back(line);
            // Compares order as well as content: one writer appends one job after another, and
            // removing a line must not move the rest.
            EXPECT_EQ(found, expected) << "writer " << writer;
        }
        // Two writers with 30 - 10 - 1 = 19 jobs each, 38 lines. This catches stray lines that
        // belong to neither writer, which the comparison above does not look at.
        EXPECT_EQ(lines.size(), 2u * (kJobsPerWriter - kJobsPerWriter / 3 - 1));
        // Both writers finish with the same value, 12 + 50 * 29 = 1462, so the result does not
        // depend on which of them wrote last.
        EXPECT_EQ(root.read(gsmlinkd::position_file_path(modem)), gsmlinkd::position_text(12 + 50 * (kJobsPerWriter - 1)));
    }
    // no temporary file was left behind
    EXPECT_EQ(run_dir_files(root).size(), 8u);
}

}  // namespace
