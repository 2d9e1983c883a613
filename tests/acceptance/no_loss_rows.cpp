/*
 * Plays one table row at a time against a gateway started for it, then counts what arrived. RowRun
 * carries the row: start brings up push server, daemons and modems, offer_all feeds numbered
 * messages at the row's pace and works the fault in, and settle polls the inbox and push requests
 * until they are complete or stop moving. A message's number is encoded in both its sender and its
 * text, so the counts match on text and the trace of lost messages on sender. Faults run on the
 * offering thread itself: fault_before begins one and queues its end, which serve_pending carries
 * out later. enter_private_mounts has to come before the rows, since its outcome decides how
 * SmallDisk makes a disk full. The Row builders near the end hold the numbers of the full and
 * short tables.
 */
#include "no_loss_rows.h"

#include "contract.h"
#include "gateway_run.h"
#include "push_gateway.h"
#include "push_server.h"
#include "vault_db.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sched.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace acceptance {

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::Gateway;

// Indexed by modem number from 0, so a row can ask for at most four modems.
const char* const kDevices[4] = {"/dev/ttyMU1a", "/dev/ttyMU1b", "/dev/ttyMU1c", "/dev/ttyMU1d"};
const char* const kSenderPrefix = "+49170";

// Adding 100000 keeps the number at six digits up to message 899999, which the fixed width in
// message_of_sender relies on: message 42 becomes +49170100042.
std::string sender_of(int message) { return kSenderPrefix + std::to_string(100000 + message); }
// The exact text is the key by which count finds a message in the inbox and in the pushes, so it
// must be unique within a row.
std::string text_of(const Row& row, int message) { return "row " + row.name + " message " + std::to_string(message); }

// The message a sender of ours names, or -1.
int message_of_sender(const std::string& text, size_t at) {
    // The position must lie within the text, or compare throws; senders_in passes only places
    // where the prefix was found. A number cut off by the end of the text is refused before its
    // digits are read.
    if (text.compare(at, 6, kSenderPrefix) != 0 || at + 12 > text.size()) return -1;
    int number = 0;
    for (size_t i = at + 6; i < at + 12; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        number = number * 10 + (text[i] - '0');
    }
    // Digits below 100000 give a negative result, which senders_in drops along with the -1: 100042
    // is message 42, 000500 gives -99500.
    return number - 100000;
}

// Every message whose sender the text names.
std::set<int> senders_in(const std::string& text) {
    std::set<int> found;
    // Going on from the next character means a prefix without six digits behind it does not hide a
    // good number further on.
    for (size_t at = text.find(kSenderPrefix); at != std::string::npos; at = text.find(kSenderPrefix, at + 1)) {
        const int message = message_of_sender(text, at);
        if (message >= 0) found.insert(message);
    }
    return found;
}

// The attribute lets the compiler check arguments against the pattern. It stands on a declaration
// of its own because GCC does not take it in this place on a definition.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    // Longer results are cut to 511 characters, which is why callers append stderr texts, modem
    // replies and lists with + instead of passing them through the pattern.
    char buffer[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return buffer;
}

// Set once by enter_private_mounts and read by SmallDisk::prepare. While it is false no mount is
// attempted, because it would land in the host's own mount table.
bool mounts_private = false;

// /var/Inbox on a file system of 1 MiB of its own (tmpfs), filled by another
// file while the fault lasts. Without mount rights the row falls back to what
// the msgvault full-disk drill does: msgvault's files may not grow beyond
// their size at the fill (RLIMIT_FSIZE; with SIGXFSZ ignored, writes fail
// with EFBIG as on a full disk).
class SmallDisk {
public:
    SmallDisk() = default;
    // A copy would unmount the folder and restore the signal handler a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (fallback_) std::signal(SIGXFSZ, saved_handler_);
        // A plain unmount fails while a process still has a file open in the folder; the lazy one
        // detaches it at once.
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }

    // Before anything writes in the folder; a note says how the disk is made full.
    std::string prepare(const std::string& dir) {
        dir_ = dir;
        if (mounts_private && ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") == 0) {
            mounted_ = true;
            return "disk full: /var/Inbox on a tmpfs of 1 MiB, filled by another file";
        }
        // errno still belongs to the mount that just failed; another system call before this line
        // could overwrite it.
        const std::string why = mounts_private ? std::strerror(errno) : "no mount namespace of our own";
        fallback_ = true;
        // An ignored signal stays ignored across fork and exec, so this has to happen before
        // msgvault is started; start calls prepare first of all.
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // msgvault inherits the ignore
        return "disk full: no small file system could be mounted (" + why +
               "); msgvault's files are held at the size of its largest database file with RLIMIT_FSIZE "
               "instead (its log file too, which then loses msgvault's lines while the fault lasts)";
    }

    // No room from now on; the note says how much the filler took.
    std::string fill(pid_t msgvault) {
        // The present limits are read first so that the hard limit goes back unchanged and only
        // the soft one moves.
        if (fallback_) {
            struct rlimit limit {};
            ::prlimit(msgvault, RLIMIT_FSIZE, nullptr, &limit);
            // The limit is one size for each file of the process, not a total. At the size of the
            // largest file that one cannot grow, while a smaller one still can up to the same
            // size.
            limit.rlim_cur = static_cast<rlim_t>(largest_file());
            ::prlimit(msgvault, RLIMIT_FSIZE, &limit, nullptr);
            // room_again has to lift the limit from the same process it was set on.
            limited_ = msgvault;
            return format("files held at %ld bytes", static_cast<long>(limit.rlim_cur));
        }
        const std::string path = dir_ + "/filler";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        long written = 0;
        // Large pieces take most of the space quickly, and smaller ones then close the gap the
        // larger no longer fit in. Each size repeats until a write fails or comes back short, and
        // only whole pieces are added to the total. If the filler could not be opened, the loops
        // do nothing and the note says 0 bytes.
        for (size_t piece : {65536u, 4096u, 512u, 1u}) {
            const std::string bytes(piece, 'f');
            while (fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
                written += static_cast<long>(piece);
        }
        if (fd >= 0) ::close(fd);
        return format("filler took %ld bytes", written);
    }

    // Undoes fill in the way it was done: the soft limit is raised again, or the filler is deleted
    // so that its blocks return to the tmpfs.
    void room_again() {
        if (fallback_) {
            struct rlimit limit {};
            ::prlimit(limited_, RLIMIT_FSIZE, nullptr, &limit);
            limit.rlim_cur = RLIM_INFINITY;
            ::prlimit(limited_, RLIMIT_FSIZE, &limit, nullptr);
            return;
        }
        ::unlink((dir_ + "/filler").c_str());
    }

    // A kept root keeps what the small file system held (it goes with the mount).
    void keep_contents() {
        // In the fallback the files lie in the root itself and are kept with it, so there is
        // nothing to copy.
        if (!mounted_) return;
        const std::string command = "cp -a '" + dir_ + "/.' '" + dir_ + ".kept' 2>/dev/null";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "acceptance: could not copy %s\n", dir_.c_str());
    }

private:
    // Files that do not exist are passed over; the result is 0 when none of the three is there.
    long largest_file() const {
        long largest = 0;
        for (const char* name : {"/Inbox.db", "/Undelivered.db", "/Inbox.spool"}) {
            struct stat st {};
            if (::stat((dir_ + name).c_str(), &st) == 0 && st.st_size > largest) largest = static_cast<long>(st.st_size);
        }
        return largest;
    }

    std::string dir_;
    // prepare sets exactly one of these two. In rows without a disk fault both stay false and the
    // destructor does nothing.
    bool mounted_ = false;
    bool fallback_ = false;
    pid_t limited_ = -1;
    // What SIGXFSZ did before prepare, put back by the destructor so that the next row starts from
    // the same state.
    void (*saved_handler_)(int) = SIG_DFL;
};

// Another process's write lock on the inbox: this one's own connection.
class InboxLock {
public:
    ~InboxLock() { release(); }
    std::string take(const std::string& path) {
        // Opened without the create flag, so a missing inbox gives an error instead of a new empty
        // database. A failure does not stop the row; its text ends up in the fault's note.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return "cannot open";
        // msgvault may be in the middle of a transaction, so the lock is waited for, up to 30 real
        // seconds. Offering stands still meanwhile, as this runs on the same thread.
        sqlite3_busy_timeout(db_, 30000);
        if (sqlite3_exec(db_, "begin exclusive", nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite3_errmsg(db_);
        return "held";
    }
    void release() {
        // Called by the timed follow-up and again by the destructor; the null check makes the
        // second call harmless.
        if (db_ == nullptr) return;
        // Nothing was written under the lock, so the commit only gives it up.
        sqlite3_exec(db_, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

// One row's gateway, from setup to the count.
class RowRun {
public:
    // The row is held by reference and must outlive the run, as it does in run_row.
    explicit RowRun(const Row& row) : row_(row), gw_(row.time_scale) {}

    // The body runs before the members are destroyed, so the small file system is still mounted
    // when its contents are copied.
    ~RowRun() {
        if (std::getenv("GSMGW_KEEP_TEST_ROOT") != nullptr) {
            disk_.keep_contents();
            std::fprintf(stderr, "acceptance: row %s kept in %s\n", row_.name.c_str(), gw_.root().path().c_str());
        }
    }

    // Returns with ran false and zero or more notes when the start failed; main then counts the
    // row as not passed. The measured seconds include settle's waiting as well as the offering.
    Result run() {
        Result result;
        result.row = row_;
        if (!start(result.notes)) return result;
        result.ran = true;
        const Clock::time_point began = Clock::now();
        offer_all(result.notes);
        result.counts = settle();
        result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        // another user's clean-up of /tmp/gw.* takes the inbox away mid-row: no count at all then
        struct stat st {};
        if (::stat(gw_.root().host("/var/config").c_str(), &st) != 0) {
            result.ran = false;
            result.notes.push_back("the row's root " + gw_.root().path() + " was removed from outside while it ran");
            return result;
        }
        if (result.counts.lost > 0) trace_lost(result.notes);
        return result;
    }

private:
    // Rows give times in logical seconds. At time scale 0.5, 10 logical seconds last 5 real ones;
    // logical_since is the inverse, so 5 real seconds count as 10.
    double real(double logical) const { return logical * row_.time_scale; }
    double logical_since(Clock::time_point t) const {
        return std::chrono::duration<double>(Clock::now() - t).count() / row_.time_scale;
    }

    // The order matters: the disk is prepared before a daemon writes in the folder, and the push
    // server is started before setup because its port goes into the settings. After that each
    // daemon is waited for through its socket before the next one starts. A false return leaves
    // the reason in the notes.
    bool start(std::vector<std::string>& notes) {
        if (row_.fault == Fault::disk_full) notes.push_back(disk_.prepare(gw_.root().host("/var/Inbox")));
        if (!server_.start()) {
            notes.push_back("the push server did not start");
            return false;
        }
        gw_.setup({"--model", row_.modems == 1 ? "KV-MONO" : "KVQUAD4", "--push", "--push-server",
                   "127.0.0.1:" + std::to_string(server_.port())});
        gw_.root().write("/var/config/http_server_conf", "status=enable\ntimeout=30\nprotocol=1\n");
        gw_.root().write("/var/config/http_server_conf_1", "hostname=127.0.0.1\nport=" + std::to_string(server_.port()) +
                                                               "\ndefault-page=inbox/push\nmax_msgs=100\nsend_msgindex=1\n");
        for (int m = 0; m < row_.modems; ++m) modems_.push_back(&gw_.modem(kDevices[m]));
        if (!start_vault()) {
            notes.push_back("msgvault did not come up: " + vault_->stderr_text());
            return false;
        }
        forwarder_ = &gw_.daemon("smsserver");
        if (!harness::wait_until([&] { return gw_.root().exists("/var/run/UNIXSOCKET"); }, 30)) {
            notes.push_back("the forwarder did not come up: " + forwarder_->stderr_text());
            return false;
        }
        harness::Child& pusher = gw_.daemon("pushagent");
        if (!harness::wait_until([&] { return gw_.root().exists("/var/run/UNIXSOCKETHTTP"); }, 30)) {
            notes.push_back("pushagent did not come up: " + pusher.stderr_text());
            return false;
        }
        // pushed every 2 s rather than the file's 30 at least, so the count need not wait for the timer
        const testing_support::Result timer = gw_.gwctl({"push", "timer", "2"});
        // A timer that could not be set is noted but does not end the row; pushes may then just
        // take longer.
        if (timer.status != 0) notes.push_back("gwctl push timer 2: " + timer.err);
        // All link daemons are started before any is waited for, so their modems initialise side
        // by side.
        for (int m = 0; m < row_.modems; ++m) linkd_.push_back(&gw_.daemon("gsmlinkd", {kDevices[m]}));
        for (int m = 0; m < row_.modems; ++m) {
            // The space after the number is part of the match, so that free:1 would not be found
            // in free:12. Modems count from 0 here and from 1 in the notes.
            if (!gw_.setup_shows("LD_FIFO: free:" + std::to_string(m) + " ", 120)) {
                notes.push_back(format("modem %d was not set up: ", m + 1) + linkd_[static_cast<size_t>(m)]->stderr_text());
                return false;
            }
        }
        // a wind modem is announced free from inside the start's init list, which then goes on
        // for some 20 s at the fixed pace while the main loop waits (records spooled meanwhile
        // wait with it): the messages come once each modem's first sweep, after that list, is asked
        for (size_t m = 0; m < modems_.size(); ++m) {
            if (!harness::wait_until([&] { return swept(*modems_[m]); }, 120)) {
                notes.push_back(format("modem %zu was never swept: ", m + 1) + linkd_[m]->stderr_text());
                return false;
            }
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(real(2)));
        return true;
    }

    // AT+CMGL is the command that lists stored messages. Seven characters are compared, so its
    // argument does not matter.
    static bool swept(modemsim::Simulator& modem) {
        for (const std::string& command : modem.received_commands()) {
            if (command.compare(0, 7, "AT+CMGL") == 0) return true;
        }
        return false;
    }

    // Serves the first start and the restart after a kill. vault_ is pointed at the new process,
    // so a later kill or pid request goes to the one now running.
    bool start_vault() {
        vault_ = &gw_.daemon("msgvault");
        return harness::wait_until([&] { return gw_.root().exists("/var/run/INBOXSQL_SMS"); }, 30);
    }

    // The logical second, from the first message, at which message i is due.
    double due(int i) const {
        // The integer division puts a whole wave on one moment: with 8 per wave on 4 modems,
        // messages 0 to 31 are due at 0 and 32 to 63 one wave_pause later.
        if (row_.wave > 0) return (i / (row_.wave * row_.modems)) * row_.wave_pause;
        // A rate of 0 makes each message due at once, so the modems' replies alone set the pace.
        if (row_.rate_per_modem <= 0) return 0;
        // At 15 a second on 4 modems, 60 in all, message 120 is due at second 2.
        return i / (row_.rate_per_modem * row_.modems);
    }

    // Whether the modem took message i; a full store refuses it, as a network then keeps it.
    bool offer(int i) {
        // With every fifth stored these are messages 4, 9, 14, 19, which on 4 modems fall to
        // modems 0, 1, 2, 3 in turn.
        const bool stored = row_.stored_every > 0 && (i + 1) % row_.stored_every == 0;
        const std::string message = "from=" + sender_of(i) + " text=\"" + text_of(row_, i) + "\"";
        const std::string reply =
            modems_[static_cast<size_t>(i % row_.modems)]->command((stored ? "store " : "cmt ") + message +
                                                                   (stored ? " notify" : ""));
        if (reply.compare(0, 2, "OK") == 0) return true;
        // Another error than a full store is printed, but the message is treated the same way: it
        // counts as refused and is offered again.
        if (reply.find("store full") == std::string::npos)
            std::fprintf(stderr, "acceptance: row %s message %d: %s\n", row_.name.c_str(), i, reply.c_str());
        // Counts attempts, not messages, so one message refused three times adds 3.
        ++refusals_;
        return false;
    }
    // Each modem's queue is served from the front and left at the first refusal, which keeps that
    // modem's messages in order and does not hold up the other modems.
    void offer_refused() {
        for (auto& entry : refused_) {
            while (!entry.second.empty() && offer(entry.second.front())) entry.second.pop_front();
        }
    }
    bool refused_left() const {
        for (const auto& entry : refused_) {
            if (!entry.second.empty()) return true;
        }
        return false;
    }
    void deliver(int i) {
        std::deque<int>& waiting = refused_[i % row_.modems];
        offer_refused();
        // While older messages of this modem still wait, the new one is not even offered but goes
        // behind them; otherwise it would overtake them.
        if (!waiting.empty() || !offer(i)) waiting.push_back(i);
    }

    // Timed follow-ups of a fault (a restart, room again, the lock released).
    struct Pending {
        Clock::time_point at;
        std::function<void()> act;
    };
    // The delay is logical and turned into real time here, counted from the moment of the call and
    // not from the first message.
    void after(double logical_seconds, std::function<void()> act) {
        pending_.push_back({Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(real(logical_seconds))),
                            std::move(act)});
    }
    void serve_pending() {
        for (size_t i = 0; i < pending_.size();) {
            if (Clock::now() < pending_[i].at) {
                ++i;
                continue;
            }
            // The action is moved out and its entry erased before it runs, so an action that calls
            // after and grows the vector would do no harm. The index stays, since the next entry
            // has moved into its place.
            std::function<void()> act = std::move(pending_[i].act);
            pending_.erase(pending_.begin() + static_cast<long>(i));
            act();
        }
    }

    // The fault that begins before message i, if one does.
    void fault_before(int i, std::vector<std::string>& notes) {
        switch (row_.fault) {
        case Fault::none: break;
        case Fault::msgvault_killed:
            for (int k = 1; k <= row_.kills; ++k) {
                // Spreads the kills evenly: 10,000 messages and 3 kills give 2500, 5000 and 7500.
                if (i != row_.messages * k / (row_.kills + 1)) continue;
                vault_->signal(SIGKILL);
                // The old process must be gone before its successor is scheduled.
                vault_->wait_exit();
                notes.push_back(format("msgvault killed (kill -9) before message %d, started again 1 s later", i));
                after(1, [this] { start_vault(); });
            }
            break;
        case Fault::disk_full:
            // The fault begins as soon as the message before this one has been delivered, ahead of
            // the wait for this one's due time.
            if (i != row_.fault_from) break;
            notes.push_back(format("disk full before message %d for %.0f s: ", i, row_.fault_seconds) +
                            disk_.fill(vault_->pid()));
            after(row_.fault_seconds, [this] { disk_.room_again(); });
            break;
        case Fault::inbox_locked:
            if (i != row_.fault_from) break;
            notes.push_back(format("BEGIN EXCLUSIVE on Inbox.db by another process before message %d for %.0f s: ", i,
                                   row_.fault_seconds) +
                            lock_.take(gw_.root().host("/var/Inbox/Inbox.db")));
            after(row_.fault_seconds, [this] { lock_.release(); });
            break;
        }
    }

    void offer_all(std::vector<std::string>& notes) {
        const Clock::time_point first = Clock::now();
        for (int i = 0; i < row_.messages; ++i) {
            fault_before(i, notes);
            // A message already overdue is not waited for, so after a delay the offering catches
            // up with the schedule instead of shifting it.
            while (logical_since(first) < due(i)) {
                serve_pending();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Needed besides the call in the wait loop: with a rate of 0, or when behind schedule,
            // that loop is not entered and a restart would otherwise stay undone until the end.
            serve_pending();
            deliver(i);
        }
        // what the modems' stores refused, and what the faults still owe (room again, a restart)
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(300);
        // The 300 seconds are real time whatever the scale, and bound a row whose modem never
        // takes its refused messages.
        while ((!pending_.empty() || refused_left()) && Clock::now() < deadline) {
            serve_pending();
            offer_refused();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (refusals_ > 0) notes.push_back(format("%d offers refused by a full store, offered again later", refusals_));
        if (refused_left()) notes.push_back("some refused messages were never taken by the modem");
    }

    std::map<std::string, int> inbox_texts() { return e2e::inbox_text_counts(gw_.root().host("/var/Inbox/Inbox.db")); }
    std::map<std::string, int> pushed_texts() { return e2e::pushed_text_counts(server_.requests()); }

    // Goes by the offered messages, so lost and in_inbox add up to offered. A text found 3 times
    // in the inbox counts once as arrived and as 2 duplicates; pushed_again is reckoned alike.
    Counts count() {
        Counts c;
        c.offered = row_.messages;
        const std::map<std::string, int> inbox = inbox_texts(), pushed = pushed_texts();
        for (int i = 0; i < row_.messages; ++i) {
            const std::string text = text_of(row_, i);
            auto in = inbox.find(text);
            if (in == inbox.end()) ++c.lost;
            else {
                ++c.in_inbox;
                c.duplicates += in->second - 1;
            }
            auto out = pushed.find(text);
            if (out != pushed.end()) {
                ++c.pushed;
                c.pushed_again += out->second - 1;
            }
        }
        return c;
    }

    // Until every message is in the inbox and pushed, or nothing moved for the row's quiet time.
    Counts settle() {
        Counts last = count();
        Clock::time_point moved = Clock::now();
        // The quiet time is scaled but never below 10 real seconds: 30 logical seconds at scale
        // 0.5 make 15, while 10 would make 5 and are raised to 10.
        const double quiet = real(row_.quiet_seconds) < 10 ? 10 : real(row_.quiet_seconds);
        while ((last.lost > 0 || last.pushed < last.offered) &&
               std::chrono::duration<double>(Clock::now() - moved).count() < quiet) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const Counts now = count();
            // Only a newly arrived or newly pushed message restarts the quiet time; duplicates and
            // repeated pushes do not.
            if (now.in_inbox != last.in_inbox || now.pushed != last.pushed) moved = Clock::now();
            last = now;
        }
        return last;
    }

    std::string log_text(const char* ident_prefix, const char* message_prefix) {
        std::string text;
        for (const harness::LogEntry& entry : harness::read_log(gw_.root().log_file())) {
            // An empty ident prefix takes the entries of all programs, as both calls in trace_lost
            // do.
            if (entry.ident.compare(0, std::strlen(ident_prefix), ident_prefix) != 0 && *ident_prefix != '\0') continue;
            // The text may stand anywhere in the message, not only at its start.
            if (entry.message.find(message_prefix) == std::string::npos) continue;
            text += entry.message;
            text += '\n';
        }
        return text;
    }

    // How far each lost message came: the modem's line, gsmlinkd's recvlog,
    // the forwarder, msgvault's "stored" line; and what the hops still hold.
    void trace_lost(std::vector<std::string>& notes) {
        // The transcripts can simply be joined, because the sender number tells which message a
        // line belongs to.
        std::string line;
        for (modemsim::Simulator* modem : modems_) line += modem->transcript();
        const std::set<int> on_line = senders_in(line);
        const std::set<int> in_recvlog = senders_in(log_text("", "recvlog: [RECV FROM] : "));
        const std::set<int> forwarded = senders_in(forwarder_->stdout_text());
        const std::set<int> logged_stored = senders_in(log_text("", "stored message of modem "));
        const std::map<std::string, int> inbox = inbox_texts();
        int stage[5] = {};
        std::vector<int> examples[5];
        for (int i = 0; i < row_.messages; ++i) {
            if (inbox.count(text_of(row_, i)) != 0) continue;
            // The first hop without a trace decides. A message on the line and in the recvlog but
            // missing from the forwarder's output is stage 2, whatever later hops logged.
            const int s = on_line.count(i) == 0          ? 0
                          : in_recvlog.count(i) == 0     ? 1
                          : forwarded.count(i) == 0      ? 2
                          : logged_stored.count(i) == 0 ? 3
                                                         : 4;
            ++stage[s];
            if (examples[s].size() < 5) examples[s].push_back(i);
        }
        const char* const where[5] = {
            "never written on a modem's line", "on the line, no recvlog line of gsmlinkd",
            "in gsmlinkd's recvlog, never forwarded by smsserver", "forwarded to msgvault, never logged stored",
            "logged stored by msgvault, not in Inbox.db"};
        for (int s = 0; s < 5; ++s) {
            if (stage[s] == 0) continue;
            std::string list;
            for (int i : examples[s]) list += (list.empty() ? "" : ", ") + std::to_string(i) + " (" + sender_of(i) + ")";
            notes.push_back(format("lost %d: %s; e.g. messages ", stage[s], where[s]) + list);
        }
        for (size_t m = 0; m < modems_.size(); ++m)
            notes.push_back(format("modem %zu: ", m + 1) + modems_[m]->command("status"));
        // Bytes left in a spool point to records that were received but not yet passed on.
        std::vector<std::string> spools = {contract::kMsgvaultSpoolPath, contract::kSmsServerSpoolPath};
        for (int m = 0; m < row_.modems; ++m) spools.push_back(contract::received_spool_path(m));
        for (const std::string& spool : spools) {
            struct stat st {};
            if (::stat(gw_.root().host(spool).c_str(), &st) == 0)
                notes.push_back(format("%s: %ld bytes", spool.c_str(), static_cast<long>(st.st_size)));
        }
        for (const harness::LogEntry& entry : harness::read_log(gw_.root().log_file())) {
            // The cap of 60 covers all the notes of the row, so a flood of log errors cannot bury
            // the rest.
            if (entry.priority == "err" || entry.message.find("lost") != std::string::npos)
                if (notes.size() < 60) notes.push_back("log " + entry.ident + ": " + entry.message);
        }
    }

    const Row& row_;
    Gateway gw_;
    // Destroyed in reverse order of declaration, so moving this member above the gateway would
    // undo that order.
    SmallDisk disk_;  // after the gateway: its mount goes before the root does
    InboxLock lock_;
    pushserver::Server server_{pushserver::Protocol::Http, "200"};
    std::vector<modemsim::Simulator*> modems_;
    std::vector<harness::Child*> linkd_;
    harness::Child* vault_ = nullptr;
    harness::Child* forwarder_ = nullptr;
    // Keyed by modem index, each queue oldest first.
    std::map<int, std::deque<int>> refused_;
    int refusals_ = 0;
    std::vector<Pending> pending_;
};

const char* fault_name(Fault fault) {
    switch (fault) {
    case Fault::none: return "none";
    case Fault::msgvault_killed: return "kill -9";
    case Fault::disk_full: return "disk full";
    case Fault::inbox_locked: return "lock";
    }
    // The switch has no default, so the compiler can warn when a new fault lacks a name.
    return "";
}

// The base of the other builders; fields not set here keep the defaults of Row. The rate is per
// modem and logical second, with 0 for no pacing.
Row paced(std::string name, std::string title, int modems, int messages, double rate) {
    Row row;
    row.name = std::move(name);
    row.title = std::move(title);
    row.modems = modems;
    row.messages = messages;
    row.rate_per_modem = rate;
    return row;
}

// Eight messages for each of 4 modems per wave: 6 times give 192, 2 times 64. The rate of 0 is not
// used, since due looks at the wave first.
Row waves(std::string name, std::string title, int times) {
    Row row = paced(std::move(name), std::move(title), 4, 8 * 4 * times, 0);
    row.wave = 8;
    return row;
}

Row killing(std::string name, std::string title, int messages, int kills) {
    Row row = paced(std::move(name), std::move(title), 4, messages, 15);
    row.fault = Fault::msgvault_killed;
    row.kills = kills;
    return row;
}

// from is the number of the message before which the fault begins; seconds are logical.
Row faulted(std::string name, std::string title, int messages, double rate, Fault fault, int from, double seconds) {
    Row row = paced(std::move(name), std::move(title), 4, messages, rate);
    row.fault = fault;
    row.fault_from = from;
    row.fault_seconds = seconds;
    return row;
}

Row stored_every_fifth(std::string name, std::string title, int messages) {
    Row row = paced(std::move(name), std::move(title), 4, messages, 1);
    row.stored_every = 5;
    return row;
}

}  // namespace

// In rows 5 and 6 the fault outlasts the offering. Row 5 sends 60 a second, so its 2,400 take 40
// s, while the disk fills at second 4 and has room again at 44; row 6 offers for 20 s and is
// locked from second 1 to 21.
std::vector<Row> full_table() {
    return {
        paced("1", "10,000 on 4 modems as fast as the simulator delivers", 4, 10000, 0),
        paced("2a", "600 +CMT on one modem at 200 a second", 1, 600, 200),
        paced("2b", "600 +CMT on one modem at 100 a second", 1, 600, 100),
        paced("2c", "600 +CMT on one modem at 40 a second", 1, 600, 40),
        waves("3", "192 at time scale 1: 8 to each of 4 modems at once, 6 times", 6),
        killing("4", "10,000 at 15 a second per modem, msgvault killed 3 times", 10000, 3),
        faulted("5", "2,400 while a 1 MiB file system was full for 40 s", 2400, 15, Fault::disk_full, 240, 40),
        faulted("6", "1,280 while another process held BEGIN EXCLUSIVE on Inbox.db for 20 s", 1280, 16,
                Fault::inbox_locked, 64, 20),
        stored_every_fifth("7", "80 at time scale 1, 1 a second per modem on 4 modems, every fifth stored", 80),
    };
}

// The rows keep their names from the full table, so the same names select them on the command
// line. The faults again end after the last offer: row 5 sends for under 7 s and its disk is full
// for 10.
std::vector<Row> short_table() {
    std::vector<Row> rows = {
        paced("2a", "200 +CMT on one modem at 200 a second", 1, 200, 200),
        waves("3", "64: 8 to each of 4 modems at once, 2 times", 2),
        faulted("5", "400 while a 1 MiB file system was full for 10 s", 400, 15, Fault::disk_full, 40, 10),
        faulted("6", "320 while another process held BEGIN EXCLUSIVE on Inbox.db for 5 s", 320, 16, Fault::inbox_locked,
                32, 5),
        stored_every_fifth("7", "40, 1 a second per modem on 4 modems, every fifth stored", 40),
    };
    // twice as fast: the start's init list (some 24 logical seconds on a wind modem) in 12 s
    for (Row& row : rows) {
        row.quiet_seconds = 30;
        row.time_scale = 0.5;
    }
    // Goes by position: index 1 must remain the wave row if the list is changed. Five logical
    // seconds are 2.5 real ones here.
    rows[1].wave_pause = 5;
    return rows;
}

// Call it before threads or daemons are started: a mount namespace belongs to the calling thread,
// and those it creates later inherit it. On failure the rows can still run, with SmallDisk on its
// fallback.
bool enter_private_mounts(std::string* why) {
    if (::unshare(CLONE_NEWNS) != 0) {
        if (why != nullptr) *why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    // nothing mounted here reaches the host's mount table
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (why != nullptr) *why = std::string("mount --make-rprivate /: ") + std::strerror(errno);
        return false;
    }
    // Set only after both calls succeeded. If the second fails the process is in a new namespace,
    // but its mounts could still spread to the host, so none are made.
    mounts_private = true;
    return true;
}

// The gateway lives only for this call; the result carries its own data, so it can be printed
// after the teardown.
Result run_row(const Row& row) {
    RowRun run(row);
    return run.run();
}

std::string summary_line(const Result& r) {
    if (!r.ran) return "row " + r.row.name + ": did not run";
    return format("row %s: %d offered, %d in the inbox, %d lost, %d duplicates, %d pushed (%d again), %.0f s",
                  r.row.name.c_str(), r.counts.offered, r.counts.in_inbox, r.counts.lost, r.counts.duplicates,
                  r.counts.pushed, r.counts.pushed_again, r.seconds);
}

// Writes a Markdown table. A row that did not run fills its count cells with blanks so that it
// keeps the eight columns.
std::string table_text(const std::vector<Result>& results) {
    std::ostringstream out;
    out << "| row | offered | in the inbox | lost | duplicates | pushed | fault | what |\n"
        << "|---|---|---|---|---|---|---|---|\n";
    for (const Result& r : results) {
        if (!r.ran) {
            out << "| " << r.row.name << " | did not run | | | | | " << fault_name(r.row.fault) << " | " << r.row.title
                << " |\n";
            continue;
        }
        out << "| " << r.row.name << " | " << r.counts.offered << " | " << r.counts.in_inbox << " | " << r.counts.lost
            << " | " << r.counts.duplicates << " | " << r.counts.pushed << " | " << fault_name(r.row.fault) << " | "
            << r.row.title << " |\n";
    }
    return out.str();
}

}  // namespace acceptance
