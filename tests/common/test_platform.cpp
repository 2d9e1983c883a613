/*
 * Exercises the layer between the programs and the system on real files, signals, sockets and
 * locks. Tests that touch files first make a TempRoot; platform functions then take logical paths
 * such as /var/run/x, while root.host() gives the real path for direct system calls, which is how
 * links, FIFOs and swapped folders are put in the way. Settings come from GSMGW_ environment
 * variables, which belong to the whole process, so a value holds for later calls until it is
 * changed or unset. Log tests open, write and close the log before they read its file.
 */
#include "harness.h"
#include "text_helpers.h"
#include "platform.h"
#include "platform_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

TEST(Paths, LogicalPathsLiveUnderTheRoot) {
    harness::TempRoot root;
    EXPECT_EQ(platform::host_path("/dev/ttyMU1c"), root.path() + "/dev/ttyMU1c");
    // A path without a leading slash is not logical and comes back as it is.
    EXPECT_EQ(platform::host_path("relative/name"), "relative/name");
    ::setenv("GSMGW_ROOT", (root.path() + "///").c_str(), 1);
    // The slashes at the end of the root are dropped, so exactly one stands between it and the
    // path. The changed result also shows that the variable is read at the call and not kept from
    // the first one.
    EXPECT_EQ(platform::host_path("/var/run/x"), root.path() + "/var/run/x");
    ::unsetenv("GSMGW_ROOT");
    // With no root set, a logical path is the real one.
    EXPECT_EQ(platform::host_path("/var/run/x"), "/var/run/x");
}

TEST(FolderFiles, PlainRegularFilesOnlyReachedWithoutALink) {
    using platform::FolderFileError;
    harness::TempRoot root;
    ASSERT_EQ(platform::make_dirs("/etc"), 0);
    root.write("/var/tmp/job", "job");
    root.write("/etc/shadow", "secret");
    // The link's target is the real path of the shadow file under the temporary root; a target of
    // plain /etc/shadow would lead to the machine's own.
    ASSERT_EQ(::symlink(root.host("/etc/shadow").c_str(), root.host("/var/tmp/link").c_str()), 0);
    // A hard link is an ordinary regular file to open(), so refusing symbolic links does not catch
    // it; what gives it away is the count of its names.
    ASSERT_EQ(::link(root.host("/etc/shadow").c_str(), root.host("/var/tmp/hard").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer comes. Nobody writes here, so an
    // open that waited would hang the test.
    ASSERT_EQ(::mkfifo(root.host("/var/tmp/fifo").c_str(), 0666), 0);
    ASSERT_EQ(platform::make_dirs("/var/tmp/dir"), 0);
    static const struct {
        const char* folder;
        const char* name;
        FolderFileError error;
    } cases[] = {
        {"/var/tmp", "job", FolderFileError::None},
        {"/var/tmp/", "job", FolderFileError::None},
        {"/var/tmp", "link", FolderFileError::Link},
        {"/var/tmp", "hard", FolderFileError::Link},        // a second name of a file elsewhere
        {"/var/tmp", "fifo", FolderFileError::NotRegular},  // and no wait for a writer
        {"/var/tmp", "dir", FolderFileError::NotRegular},
        {"/var/tmp", "missing", FolderFileError::Missing},
        {"/var/tmp", "..", FolderFileError::BadName},
        {"/var/tmp", ".", FolderFileError::BadName},
        {"/var/tmp", "../../etc/shadow", FolderFileError::BadName},
        {"/var/tmp", "", FolderFileError::BadName},
        {"/var/none", "job", FolderFileError::NoFolder},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.folder) + " " + row.name);
        // Made anew for each row, so a descriptor or size from an earlier success cannot pass for
        // this row's result.
        platform::FolderFile file;
        EXPECT_EQ(platform::open_in_folder(row.folder, row.name, file), row.error);
        EXPECT_EQ(file.file.valid(), row.error == FolderFileError::None);
        // Three is the length of "job". After a refusal the size must be 0 and the descriptor
        // invalid, so a caller has nothing half filled in to use.
        EXPECT_EQ(file.size, row.error == FolderFileError::None ? 3 : 0);
    }
    EXPECT_EQ(root.read("/etc/shadow"), "secret");
}

TEST(FolderFiles, RemovedThroughTheFolderOnlyWhileTheNameNamesTheOpenedFile) {
    harness::TempRoot root;
    // another file put in its place meanwhile stays
    root.write("/var/tmp/job", "job");
    root.write("/var/tmp/other", "other");
    platform::FolderFile job;
    ASSERT_EQ(platform::open_in_folder("/var/tmp", "job", job), platform::FolderFileError::None);
    // The name job now leads to another file than the one opened, while the descriptor in job
    // still refers to the first. Removing by name alone would delete the newcomer.
    ASSERT_EQ(::rename(root.host("/var/tmp/other").c_str(), root.host("/var/tmp/job").c_str()), 0);
    // Cleared so that the ESTALE below can only come from the call that follows.
    errno = 0;
    EXPECT_EQ(platform::remove_in_folder(job), -1);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(root.read("/var/tmp/job"), "other");

    // a folder swapped for a link to another one: the removal goes where the file was opened
    ASSERT_EQ(platform::make_dirs("/var/tmp/sub"), 0);
    ASSERT_EQ(platform::make_dirs("/etc"), 0);
    root.write("/var/tmp/sub/job", "job");
    root.write("/etc/job", "precious");
    platform::FolderFile sub;
    ASSERT_EQ(platform::open_in_folder("/var/tmp/sub", "job", sub), platform::FolderFileError::None);
    // The path /var/tmp/sub is about to lead to /etc, which has a job of its own. A removal that
    // looked the path up again would delete that one; the right file is now reached as
    // sub.old/job.
    ASSERT_EQ(::rename(root.host("/var/tmp/sub").c_str(), root.host("/var/tmp/sub.old").c_str()), 0);
    ASSERT_EQ(::symlink(root.host("/etc").c_str(), root.host("/var/tmp/sub").c_str()), 0);
    EXPECT_EQ(platform::remove_in_folder(sub), 0);
    EXPECT_FALSE(root.exists("/var/tmp/sub.old/job"));
    EXPECT_EQ(root.read("/etc/job"), "precious");

    // the file itself, while it is the one: gone, and gone again is fine
    root.write("/var/tmp/plain", "x");
    platform::FolderFile plain;
    ASSERT_EQ(platform::open_in_folder("/var/tmp", "plain", plain), platform::FolderFileError::None);
    EXPECT_EQ(platform::remove_in_folder(plain), 0);
    EXPECT_FALSE(root.exists("/var/tmp/plain"));
    // A name that is gone counts as done and gives 0; only a name that leads to a different file
    // is an error.
    EXPECT_EQ(platform::remove_in_folder(plain), 0);
}

TEST(Files, MoveRemoveWriteAndTempNamesStayUnderTheRoot) {
    harness::TempRoot root;
    // a name with shell characters is only a name
    const std::string odd = "/var/tmp/job;touch x $(id) `y`";
    // The path is logical and root.read finds the same file, so the semicolon, the blanks and the
    // quotes went into the file name unchanged.
    ASSERT_EQ(platform::write_file(odd, "12\n"), 0);
    EXPECT_EQ(root.read(odd), "12\n");
    ASSERT_EQ(platform::move_file(odd, "/var/tmp/moved"), 0);
    EXPECT_FALSE(root.exists(odd));
    EXPECT_EQ(root.read("/var/tmp/moved"), "12\n");
    EXPECT_FALSE(root.exists("/var/tmp/x"));
    EXPECT_EQ(platform::remove_file("/var/tmp/moved"), 0);
    EXPECT_EQ(platform::remove_file("/var/tmp/moved"), 0);  // like rm -f
    // Unlike a removal, a move needs its source: a missing one is a failure.
    EXPECT_NE(platform::move_file("/var/tmp/none", "/var/tmp/other"), 0);

    std::string name = "/var/tmp/displayXXXXXX";
    // The X's are replaced in the caller's string, so name must be a variable and holds the name
    // of the created file afterwards.
    platform::UniqueFd fd = platform::make_temp_file(name);
    ASSERT_TRUE(fd.valid());
    // Sixteen is the length of "/var/tmp/display". That the name still begins so shows that it
    // stays logical, without the root in front, and can be handed to the other platform functions.
    EXPECT_EQ(name.compare(0, 16, "/var/tmp/display"), 0);
    EXPECT_NE(name, "/var/tmp/displayXXXXXX");
    EXPECT_TRUE(root.exists(name));

    // Missing parents are made as well: neither a nor b exists before.
    ASSERT_EQ(platform::make_dirs("/var/a/b/c"), 0);
    EXPECT_TRUE(root.exists("/var/a/b/c"));
}

TEST(Programs, RunWithoutAShellAndTolerateAbsence) {
    harness::TempRoot root;
    EXPECT_EQ(platform::run_program({"true"}), 0);
    // The program's exit status is the result. A program that cannot be started gives -1, which no
    // exit status can be, as those run from 0 to 255.
    EXPECT_EQ(platform::run_program({"false"}), 1);
    EXPECT_EQ(platform::run_program({"no-such-program-here"}), -1);
    // the argument reaches the program whole, never through a shell
    EXPECT_EQ(platform::run_program({"test", "a b;c", "=", "a b;c"}), 0);
}

TEST(Log, FileSinkWritesOneEscapedLinePerEntry) {
    harness::TempRoot root;
    platform::log_open("modem3", 0, LOG_LOCAL0);
    platform::log_write(LOG_INFO, "line\r\nwith \\ %d", 7);
    platform::log_debug("msgvault", "main", "x=%s", "y");
    // The file is read only after the log is closed, so nothing written can still be pending.
    platform::log_close();
    std::string raw = root.read("/gsmgw.log");
    // Tabs separate the name, the facility, the priority and the message. Line ends inside the
    // message are written as \r and \n, which keeps one entry on one line; the doubled backslash
    // lets a reader tell a real one from an escape.
    EXPECT_EQ(raw, "modem3\tlocal0\tinfo\tline\\r\\nwith \\\\ 7\n"
                   "modem3\tlocal0\tdebug\tdebug: msgvault: main: x=y\n");
    auto entries = harness::read_log(root.log_file());
    ASSERT_EQ(entries.size(), 2u);
    // read_log undoes the escapes, so the entry compares equal to the message as it was formatted.
    EXPECT_EQ(entries[0].message, "line\r\nwith \\ 7");
    EXPECT_EQ(entries[1].priority, "debug");
}

TEST(Log, FileSinkShowsControlBytesAndCutsLongLinesSayingSo) {
    harness::TempRoot root;
    platform::log_open("recvapi", 0, LOG_USER);
    // an 8-bit SMS's ESC, a sender's terminal title, a C1 CSI; ISO 8859-1 letters and a tab stay
    platform::log_write(LOG_INFO, "stored message from %s: %s", "\x1b]0;x\x07", "\x9b" "2J Gr\xfc\xdf" "e\tok");
    platform::log_write(LOG_INFO, "%s", std::string(common::kMostLineBytes + 10, 'y').c_str());
    platform::log_close();
    std::string raw = root.read("/gsmgw.log");
    // Only the first line is compared in raw form; the second one is the overlong entry, checked
    // below after parsing.
    EXPECT_EQ(raw.substr(0, raw.find('\n') + 1),
              "recvapi\tuser\tinfo\tstored message from \\x1B]0;x\\x07: \\x9B2J Gr\xfc\xdf" "e\tok\n");
    auto entries = harness::read_log(root.log_file());
    ASSERT_EQ(entries.size(), 2u);
    // The literal is in pieces because \x takes all hexadecimal digits that follow: without the
    // break, "\x9b2" and "\xdfe" would each be read as one escape.
    EXPECT_EQ(entries[0].message, "stored message from \x1b]0;x\x07: \x9b" "2J Gr\xfc\xdf" "e\tok");
    // The bound covers the message alone and the note comes on top of it: ten bytes over the bound
    // leave kMostLineBytes letters and " [... 10 bytes cut]".
    EXPECT_EQ(entries[1].message, std::string(common::kMostLineBytes, 'y') + " [... 10 bytes cut]");
}

// The log file's escape is the one people read everywhere (common::escape_controls),
// byte for byte, with the tab kept and the backslash doubled so the line reads back.
TEST(Log, EveryByteIsEscapedAsEverywhereElse) {
    for (int b = 0; b < 256; ++b) {
        // Built with a length, so that byte 0 is tested too; from a C string it would be an empty
        // text.
        const std::string one(1, static_cast<char>(b));
        SCOPED_TRACE(b);
        const std::string expected = b == '\\' ? "\\\\" : b == '\t' ? "\t" : common::escape_controls(one);
        // The letters on both sides show an escape that swallows a neighbour or ends the text
        // early, as byte 0 could.
        EXPECT_EQ(platform::escape_log_message("a" + one + "b"), "a" + expected + "b");
    }
}

// Entries of every length come whole up to the bound and cut beyond it, whether
// they are formatted once (short) or twice (longer than the first buffer).
TEST(Log, EntriesOfEveryLengthUpToTheBoundAndBeyond) {
    const size_t most = common::kMostLineBytes;
    // The lengths stand on both sides of each limit. An entry of exactly most bytes carries no
    // note, most + 1 says that 1 byte was cut, and 3 * most that 2 * most were.
    const size_t lengths[] = {0, 1, 1023, 1024, most - 1, most, most + 1, most + 95, most + 96, most + 97, 3 * most};
    harness::TempRoot root;
    platform::log_open("recvapi", 0, LOG_USER);
    for (size_t length : lengths) platform::log_write(LOG_INFO, "%s", std::string(length, 'z').c_str());
    platform::log_close();
    auto entries = harness::read_log(root.log_file());
    // The count must match before the loop pairs entries with lengths by index. It also shows that
    // the empty message gets an entry of its own.
    ASSERT_EQ(entries.size(), sizeof lengths / sizeof lengths[0]);
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t length = lengths[i];
        SCOPED_TRACE(length);
        const std::string cut = length > most ? " [... " + std::to_string(length - most) + " bytes cut]" : "";
        EXPECT_EQ(entries[i].message, std::string(std::min(length, most), 'z') + cut);
    }
}

// A file written under the root never goes through a link, a second hard
// link or a FIFO someone put at its name; a file of secrets is 0600 and kept so.
TEST(Files, WrittenNeverThroughALinkAndSecretsKeptPrivate) {
    harness::TempRoot root;
    ASSERT_EQ(platform::make_dirs("/etc"), 0);
    root.write("/etc/owned-by-root", "keep");
    ASSERT_EQ(::symlink(root.host("/etc/owned-by-root").c_str(), root.host("/var/run/model-no").c_str()), 0);
    ASSERT_EQ(::link(root.host("/etc/owned-by-root").c_str(), root.host("/var/run/hard").c_str()), 0);
    ASSERT_EQ(::mkfifo(root.host("/var/run/fifo").c_str(), 0666), 0);
    for (const char* name : {"/var/run/model-no", "/var/run/hard", "/var/run/fifo"}) {
        SCOPED_TRACE(name);
        // An ordinary open for writing would follow the symbolic link, overwrite the shared file
        // through the hard link, and wait for a reader at the FIFO. All three must fail at once.
        EXPECT_EQ(platform::write_file(name, "KVOCTA8\n"), -1);
    }
    EXPECT_EQ(root.read("/etc/owned-by-root"), "keep");
    EXPECT_LT(platform::open_path("/var/run/model-no", O_WRONLY | O_CREAT | O_APPEND), 0);
    // ELOOP is what the system gives when the last part of a path is a symbolic link and links are
    // not to be followed. O_CREAT and O_APPEND must not change that.
    EXPECT_EQ(errno, ELOOP);

    // the log file too
    ::setenv("GSMGW_LOG_FILE", root.host("/var/run/log-link").c_str(), 1);
    ASSERT_EQ(::symlink(root.host("/etc/owned-by-root").c_str(), root.host("/var/run/log-link").c_str()), 0);
    platform::log_open("recvapi", 0, LOG_USER);
    // The log refuses the link when it opens its file, so this entry must not reach the link's
    // target; the content is compared after the log is closed.
    platform::log_write(LOG_INFO, "appended?");
    platform::log_close();
    ::setenv("GSMGW_LOG_FILE", root.log_file().c_str(), 1);
    EXPECT_EQ(root.read("/etc/owned-by-root"), "keep");

    // Gives the permission bits without the file type, and 0 for a missing file, so that a file
    // that was never written fails the comparison instead of passing unseen.
    auto mode_of = [&](const char* name) {
        struct stat st;
        return ::stat(root.host(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    ASSERT_EQ(platform::write_file("/var/config/http_server_conf_1", "password=x\n", platform::kSecretFileMode), 0);
    EXPECT_EQ(mode_of("/var/config/http_server_conf_1"), 0600u);
    // The mode given to open() counts only when the file is created. Rewriting an existing secret
    // therefore has to set the mode itself, which this wider 0644 puts to the test.
    ASSERT_EQ(::chmod(root.host("/var/config/http_server_conf_1").c_str(), 0644), 0);
    ASSERT_EQ(platform::write_file("/var/config/http_server_conf_1", "password=y\n", platform::kSecretFileMode), 0);
    EXPECT_EQ(mode_of("/var/config/http_server_conf_1"), 0600u);
    EXPECT_EQ(root.read("/var/config/http_server_conf_1"), "password=y\n");
    // a plain file keeps a narrower mode it was given
    ASSERT_EQ(platform::write_file("/var/run/plain", "a"), 0);
    ASSERT_EQ(::chmod(root.host("/var/run/plain").c_str(), 0600), 0);
    // Written without a mode, the file keeps its 0600: the default applies to a new file and does
    // not widen an old one.
    ASSERT_EQ(platform::write_file("/var/run/plain", "b"), 0);
    EXPECT_EQ(mode_of("/var/run/plain"), 0600u);
}

TEST(StartChecks, OffsetsThatWrapAndFoldersOthersCanWrite) {
    harness::TempRoot root;
    static const struct {
        // The limits come from the ports in use: 40411 + 25124 is 65535, the highest port, and
        // 40403 - 40402 is 1, the lowest. One step further either way wraps or gives port 0. An
        // unset variable is fine, but an empty one or "12x" is no number and is refused.
        const char* port;
        // The keys run from 9 to 99 here: 9 - 8 is 1, while 9 - 9 would be 0, the value of
        // IPC_PRIVATE. At the top, 99 + 2147483548 is 2147483647, the largest int.
        const char* key;
        bool valid;
    } offsets[] = {
        {nullptr, nullptr, true}, {"25124", "0", true},    {"25125", "0", false}, {"31000", "0", false},
        {"-40402", "0", true},    {"-40403", "0", false},  {"12x", "0", false},   {"", "0", false},
        {"0", "-8", true},        {"0", "-9", false},      {"0", "2147483548", true}, {"0", "2147483549", false},
    };
    for (const auto& row : offsets) {
        SCOPED_TRACE(std::string(row.port ? row.port : "unset") + " " + (row.key ? row.key : "unset"));
        // A null pointer stands for an unset variable, which is a different case from an empty
        // one.
        if (row.port) ::setenv("GSMGW_PORT_OFFSET", row.port, 1);
        else ::unsetenv("GSMGW_PORT_OFFSET");
        if (row.key) ::setenv("GSMGW_IPC_KEY_OFFSET", row.key, 1);
        else ::unsetenv("GSMGW_IPC_KEY_OFFSET");
        std::string why;
        EXPECT_EQ(platform::offsets_are_valid(why), row.valid) << why;
    }
    static const struct {
        const char* folder;
        // Write permission for others fails the check unless the sticky bit is set as well, since
        // that bit keeps users from renaming or deleting each other's files. 0757 shows that the
        // bit for others is enough, without the group's.
        mode_t mode;
        bool private_root;
    } folders[] = {
        {"", 0700, true},          {"", 0777, false},         {"", 01777, true},         {"/var/run", 0777, false},
        {"/var/run", 01777, true}, {"/var/tmp", 0757, false}, {"/var/config", 0700, true},
    };
    for (const auto& row : folders) {
        // The mode is printed in decimal: 0777 appears as 511 and 01777 as 1023.
        SCOPED_TRACE(std::string(row.folder) + " " + std::to_string(row.mode));
        ASSERT_EQ(::chmod(root.host(row.folder).c_str(), row.mode), 0);
        std::string why;
        EXPECT_EQ(platform::root_is_private(why), row.private_root) << why;
        // Put back before the next row, or one folder left open to others would decide the result
        // of the rows after it. The empty name is the root itself.
        ASSERT_EQ(::chmod(root.host(row.folder).c_str(), row.folder[0] ? 0755 : 0700), 0);
    }
}

TEST(Time, ScaleShortensWaitsAndStretchesTheClock) {
    ::setenv("GSMGW_TIME_SCALE", "0.01", 1);
    EXPECT_DOUBLE_EQ(platform::time_scale(), 0.01);
    // 120 logical seconds at a scale of 0.01 are 1.2 real ones, split into 1 second and 200000
    // microseconds.
    struct timeval tv = platform::scaled_timeval(120);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 200000);
    double start = platform::logical_clock();
    platform::sleep_logical(50);  // half a real second
    // The clock runs the other way: the half second that really passed is divided by 0.01 and
    // counts as 50.
    EXPECT_GE(platform::whole_seconds_since(start), 50);
    for (const char* bad : {"0", "-1", "abc", ""}) {
        ::setenv("GSMGW_TIME_SCALE", bad, 1);
        // Zero, negative and unreadable values fall back to real time. A scale of 0 could not be
        // used at all, since the clock divides by it.
        EXPECT_DOUBLE_EQ(platform::time_scale(), 1.0) << bad;
    }
    ::unsetenv("GSMGW_TIME_SCALE");
    EXPECT_DOUBLE_EQ(platform::time_scale(), 1.0);
}

TEST(Time, FileAgeCountsInLogicalSeconds) {
    harness::TempRoot root;
    root.write("/var/run/old", "x");
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    // Ten real seconds back, for both the access time in times[0] and the modification time in
    // times[1]. At a scale of 0.5 they count as 20 logical seconds; the margin of 2 allows for one
    // real second of delay.
    times[0].tv_sec -= 10;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, root.host("/var/run/old").c_str(), times, 0), 0);
    ::setenv("GSMGW_TIME_SCALE", "0.5", 1);
    EXPECT_NEAR(platform::file_age("/var/run/old"), 20.0, 2.0);
    ::unsetenv("GSMGW_TIME_SCALE");
    // A missing file gives a negative age, which cannot be mistaken for a file written just now.
    EXPECT_LT(platform::file_age("/var/run/none"), 0);
}

// volatile sig_atomic_t is the type that a signal handler may set and the interrupted code may
// read.
volatile sig_atomic_t alarm_seen = 0;
void on_alarm(int) { alarm_seen = 1; }

TEST(Wait, SelectCarriesOnAfterASignalUnlessWoken) {
    struct sigaction action = {};
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, nullptr);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Nothing is ever written, and the write end has to stay open: once it closed, the read end
    // would count as readable and select would return early.
    platform::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

    ::setenv("GSMGW_TIME_SCALE", "0.01", 1);
    // the timer fires after 0.05 s; the wait of 0.3 s goes on to its end
    ASSERT_EQ(platform::set_interval_timer(5, 0), 0);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(read_end.get(), &readable);
    double start = platform::logical_clock();
    // Zero means that the full time ran out, although the signal interrupted the wait after 5 of
    // its 30 logical seconds.
    EXPECT_EQ(platform::select_wait(read_end.get() + 1, &readable, nullptr, 30), 0);
    EXPECT_GE(platform::logical_clock() - start, 29.0);
    // Proves that the signal did arrive during the wait; without it the check above would say
    // nothing about carrying on.
    EXPECT_EQ(alarm_seen, 1);

    // with a wake flag the signal ends the wait early
    alarm_seen = 0;
    ASSERT_EQ(platform::set_interval_timer(5, 0), 0);
    // select overwrites the set and leaves it empty after a timeout, so it is filled again before
    // each wait.
    FD_ZERO(&readable);
    FD_SET(read_end.get(), &readable);
    EXPECT_EQ(platform::select_wait(read_end.get() + 1, &readable, nullptr, 3000, &alarm_seen), -1);
    EXPECT_EQ(alarm_seen, 1);

    // a flag that is already set (its signal came before the wait) ends the wait at once
    FD_ZERO(&readable);
    FD_SET(read_end.get(), &readable);
    start = platform::logical_clock();
    errno = 0;
    // No timer runs now and alarm_seen is still 1 from the wait before. A wait that did not look
    // at the flag first would sleep its full 3000 logical seconds, which are 30 real ones.
    EXPECT_EQ(platform::select_wait(read_end.get() + 1, &readable, nullptr, 3000, &alarm_seen), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_LT(platform::logical_clock() - start, 1000.0);
    ::unsetenv("GSMGW_TIME_SCALE");
    signal(SIGALRM, SIG_DFL);
}

TEST(Sockets, BindReplacesAStaleFileAndDatagramsArrive) {
    harness::TempRoot root;
    // bind() refuses a path that already exists, whatever is there, so the leftover file has to be
    // removed first.
    root.write("/var/run/SOCK", "stale");
    platform::UniqueFd server = platform::bind_unix_dgram("/var/run/SOCK");
    ASSERT_TRUE(server.valid());
    platform::UniqueFd client = platform::unix_dgram_socket();
    ASSERT_EQ(platform::send_unix_dgram(client.get(), "/var/run/SOCK", "hello", 5), 5);
    char buffer[16];
    EXPECT_EQ(::recv(server.get(), buffer, sizeof buffer, 0), 5);
    // Nobody is bound to this name, and the sender learns so from a negative result.
    EXPECT_LT(platform::send_unix_dgram(client.get(), "/var/run/NOBODY", "x", 1), 0);

    struct sockaddr_un address;
    // A socket address has room for only 108 bytes of path on Linux. A longer path must be
    // refused, since a shortened one would name another socket.
    EXPECT_FALSE(platform::unix_address("/" + std::string(120, 'a'), address));
}

TEST(LockedFiles, ALockIsWaitedForAndAReplacedFileIsNotTheLockedOne) {
    harness::TempRoot root;
    root.write("/var/run/shared", "old\n");
    // Two opens in the same process exclude each other here, so the lock belongs to the open file
    // and not to the process. The last number is the longest wait in seconds.
    platform::UniqueFd holder = platform::open_locked("/var/run/shared", O_RDONLY, 0644, 1);
    ASSERT_TRUE(holder.valid());
    // held elsewhere: the wait ends at its deadline, and the waiter is served meanwhile
    int tries = 0;
    // The callback is a plain function pointer, so the lambda captures nothing and the counter
    // travels through the void pointer behind it.
    platform::UniqueFd waiter = platform::open_locked(
        "/var/run/shared", O_RDONLY, 0644, 0.2, [](void* count) { ++*static_cast<int*>(count); }, &tries);
    EXPECT_FALSE(waiter.valid());
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_GT(tries, 0);

    // the holder replaces the file: the new one is not locked by anybody
    ASSERT_EQ(platform::replace_file("/var/run/shared", "new\n", 0640), 0);
    EXPECT_EQ(root.read("/var/run/shared"), "new\n");
    struct stat st;
    ASSERT_EQ(::stat(root.host("/var/run/shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Succeeds although holder is still open, because its lock is on the file that was replaced.
    waiter = platform::open_locked("/var/run/shared", O_RDONLY, 0644, 0.2);
    EXPECT_TRUE(waiter.valid());
    // a file that cannot be replaced stays as it was, and no temporary file is left
    EXPECT_NE(platform::replace_file("/var/none/shared", "x\n"), 0);
    EXPECT_FALSE(root.exists("/var/none"));
    // Without O_CREAT a missing file is not created, so there is nothing to lock and the
    // descriptor is invalid.
    EXPECT_FALSE(platform::open_locked("/var/run/missing", O_RDONLY, 0644, 0.2).valid());
}

TEST(PortsAndKeys, OffsetsAreAdded) {
    ::setenv("GSMGW_PORT_OFFSET", "1000", 1);
    ::setenv("GSMGW_IPC_KEY_OFFSET", "500", 1);
    // The offset is added to the usual number: 40403 + 1000 is 41403, and key 99 + 500 is 599.
    // With the variables unset the numbers come back unchanged.
    EXPECT_EQ(platform::udp_port(40403), 41403);
    EXPECT_EQ(platform::ipc_key(99), 599);
    ::unsetenv("GSMGW_PORT_OFFSET");
    ::unsetenv("GSMGW_IPC_KEY_OFFSET");
    EXPECT_EQ(platform::udp_port(40411), 40411);
    EXPECT_EQ(platform::ipc_key(9), 9);
}

}  // namespace
