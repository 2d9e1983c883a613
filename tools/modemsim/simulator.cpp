// The pty side of the simulator: one thread per modem that moves bytes
// between the pty master and the Modem, keeps the transcript and serves the
// control socket. Everything the thread shares with callers is under one mutex.
#include "modemsim.h"

#include "control.h"
#include "control_server.h"
#include "platform.h"
#include "platform_serial.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace modemsim {

namespace {

// 8 MiB; past this, record() drops the older half.
const size_t kTranscriptLimit = 8u << 20;  // in memory; the file keeps everything
const size_t kPendingLimit = 1u << 20;     // output the pty has not taken yet

// The directory part, empty when there is none to create: "/dev/ttyMU1a" gives "/dev", while
// "/ttyMU1a" and "ttyMU1a" give an empty string.
std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

bool set_raw(int fd) {
    struct termios tio;
    if (::tcgetattr(fd, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    // A blocking read on the line returns as soon as one byte is there, with no timer between
    // bytes.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

// Shared by the caller's threads, the serving thread and, through arrive(), the threads of other
// modems. The mutex guards the modem and the transcript; the descriptors are set up before the
// thread starts and closed after it is joined.
struct Simulator::State {
    Options options;
    mutable std::mutex mutex;
    std::unique_ptr<Modem> modem;
    double start_clock = 0;
    std::string transcript;
    platform::UniqueFd transcript_fd;

    platform::UniqueFd master;
    platform::UniqueFd slave;  // held open so the line never hangs up between clients
    std::string slave_name;
    bool link_made = false;
    platform::UniqueFd wake_read, wake_write;
    ControlServer control;
    std::thread thread;
    std::atomic<bool> stopping{false};
    bool running = false;
    std::string error;

    // Logical seconds since start(), the only time scale the modem sees; it is created at 0.0 on
    // the same scale.
    double now() const { return platform::logical_clock() - start_clock; }

    // Called with the mutex held.
    void record(const char* direction, const std::string& text) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.3f ", now());
        std::string line = std::string(stamp) + direction + " " + text + "\n";
        transcript += line;
        if (transcript.size() > kTranscriptLimit) {
            // Cuts at the first line end past the middle, so that the transcript still begins with
            // a whole line; without such a line end everything goes.
            size_t cut = transcript.find('\n', transcript.size() / 2);
            transcript.erase(0, cut == std::string::npos ? transcript.size() : cut + 1);
        }
        if (transcript_fd) {
            ssize_t ignored = ::write(transcript_fd.get(), line.data(), line.size());
            (void)ignored;
        }
    }

    // Ends the select in serve() early. The pipe does not block, and a write that fails because it
    // is full does no harm: the unread bytes already wake the thread.
    void wake() {
        char byte = 1;
        ssize_t ignored = ::write(wake_write.get(), &byte, 1);
        (void)ignored;
    }

    void serve();
    // a message from another simulated modem, as the network delivers it
    void arrive(const SmsMessage& message) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            record("ctl", quoted("from the network: " + message.sender));
            modem->deliver_from_network(message, now());
        }
        // The serving thread may be waiting with nothing scheduled, and would not notice the new
        // message on its own.
        wake();
    }
    // hands what the modem sent to the network; called without the mutex held
    void route(const std::vector<SentMessage>& sent) {
        if (!options.network) return;
        for (const SentMessage& one : sent) {
            SmsMessage message;
            if (message_for_recipient(one, options.sim_number, message)) options.network->route(one.number, message);
        }
    }
    std::string run_line(const std::string& line, bool allow_sleep);
};

Simulator::Simulator(const Options& options) : state_(new State) { state_->options = options; }

Simulator::~Simulator() { stop(); }

// Calling it on a running simulator changes nothing and returns true. The thread starts last, when
// everything it uses is in place; each earlier failure goes through fail().
bool Simulator::start() {
    State& s = *state_;
    if (s.running) return true;
    auto fail = [&s](const std::string& what) {
        // errno is read before the cleanup below, whose calls may change it. A failure without an
        // errno of its own must set one before calling fail().
        s.error = what + ": " + std::strerror(errno);
        s.master.reset();
        s.slave.reset();
        s.control.close();
        if (s.link_made) {
            platform::remove_file(s.options.device);
            platform::unmark_sandbox_device(s.options.device);
        }
        s.link_made = false;
        return false;
    };

    // The master does not block, so a client that stops reading cannot hang the serving thread in
    // a write.
    s.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!s.master) return fail("posix_openpt");
    char name[128];
    if (::grantpt(s.master.get()) != 0 || ::unlockpt(s.master.get()) != 0 ||
        ::ptsname_r(s.master.get(), name, sizeof name) != 0)
        return fail("pty slave");
    s.slave_name = name;
    s.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    // raw from the start: the line discipline must neither echo nor translate
    if (!s.slave || !set_raw(s.slave.get())) return fail(std::string("open ") + name);

    // the device path under the root: a symlink to the slave, never anything else replaced
    const std::string& device = s.options.device;
    std::string host = platform::host_path(device);
    struct stat st;
    // lstat looks at the link itself, so a link left behind whose pty is gone is still found and
    // replaced. Anything but a link is refused and stays where it is.
    if (::lstat(host.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            return fail(host + " is not a symbolic link");
        }
        platform::remove_file(device);
    }
    std::string parent = parent_of(device);
    if (!parent.empty()) platform::make_dirs(parent);
    // the mark first: a daemon that finds the link must find whose it is
    if (platform::mark_sandbox_device(device, name) != 0) return fail("mark " + platform::device_mark_path(device));
    // Set before the link exists, so that fail() also takes back the mark when symlink() fails.
    s.link_made = true;
    if (::symlink(name, host.c_str()) != 0) return fail("symlink " + host);

    if (!s.options.transcript_path.empty()) {
        s.transcript_fd.reset(platform::open_path(s.options.transcript_path, O_WRONLY | O_CREAT | O_APPEND, 0644));
        if (!s.transcript_fd) return fail("open " + platform::host_path(s.options.transcript_path));
    }
    if (!s.options.control_path.empty() && !s.control.open(s.options.control_path))
        return fail("control socket " + platform::host_path(s.options.control_path));

    int pipe_fds[2];
    // Both ends are non-blocking: wake() must not wait on a full pipe, and the loop that drains it
    // ends only when a read finds it empty.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe");
    s.wake_read.reset(pipe_fds[0]);
    s.wake_write.reset(pipe_fds[1]);

    const Profile* profile = find_profile(s.options.profile);
    if (!profile) {
        // The lookup is no system call, so errno is set by hand for the message fail() builds.
        errno = EINVAL;
        return fail("profile " + s.options.profile + " (one of: " + profile_names() + ")");
    }
    Modem::Config config;
    config.profile = profile;
    config.send_delay = s.options.send_delay;
    config.deliver_delay = s.options.deliver_delay;
    config.restart_delay = s.options.restart_delay;
    config.ready_at_start = s.options.ready_at_start;
    config.store_capacity = s.options.store_capacity;
    // Must come before the first record(), whose time stamp is counted from here.
    s.start_clock = platform::logical_clock();
    s.modem.reset(new Modem(config, 0.0));
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.record("ctl", "\"started " + escape_bytes(device) + " -> " + escape_bytes(name) + "\"");
    }
    // Written back into the options, so that route() and stop() use the same number that is
    // attached here.
    if (s.options.sim_number.empty()) s.options.sim_number = default_sim_number(device);
    if (s.options.network) {
        // Needs the modem to exist, since a message can arrive from another modem's thread at
        // once. Nothing after this point goes through fail(), which does not detach.
        s.options.network->attach(s.options.sim_number, [&s](const SmsMessage& message) { s.arrive(message); });
    }
    // Cleared before the thread starts; after an earlier stop() it is still true, and serve()
    // would return at once.
    s.stopping = false;
    s.running = true;
    s.thread = std::thread([&s] { s.serve(); });
    return true;
}

// Does nothing when not running, so the destructor may follow an explicit stop(). The modem and
// the transcript stay, and can still be queried afterwards.
void Simulator::stop() {
    State& s = *state_;
    if (!s.running) return;
    if (s.options.network) s.options.network->detach(s.options.sim_number);
    // The flag first, then the wake-up: the other way round the thread could wake, find the flag
    // unset and go back to waiting.
    s.stopping = true;
    s.wake();
    // The thread uses the pty and the control socket, so both are closed only after it has ended.
    if (s.thread.joinable()) s.thread.join();
    s.running = false;
    s.control.close();
    // only our own link goes; someone may have put another one there meanwhile
    char target[256];
    std::string host = platform::host_path(s.options.device);
    ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
    // readlink does not terminate the string, so the length it returned limits the comparison.
    if (s.link_made && n > 0 && std::string(target, static_cast<size_t>(n)) == s.slave_name) {
        platform::remove_file(s.options.device);
        platform::unmark_sandbox_device(s.options.device);
    }
    s.link_made = false;
    s.master.reset();
    s.slave.reset();
    s.transcript_fd.reset();
}

// One round lets the modem act on the time that has passed, writes its output, then waits for
// client bytes, a wake-up, control traffic or the next scheduled event. The mutex is held only for
// short stretches, never while waiting in select or routing.
void Simulator::State::serve() {
    std::string pending;  // output the pty did not take yet
    // a sleep here would stop the modem itself
    ControlServer::Handler handler = [this](const std::string& line) { return run_line(line, false); };
    while (!stopping) {
        double next;
        std::vector<SentMessage> sent;
        {
            std::lock_guard<std::mutex> lock(mutex);
            sent = modem->take_new_sent();
            double t = now();
            modem->advance(t);
            std::string output = modem->take_output(t);
            // a client that never reads must not make the simulator grow without end
            if (pending.size() + output.size() > kPendingLimit) {
                // The new output is dropped as a whole and what was already waiting is kept:
                // 1,048,000 bytes pending and 1,000 new ones exceed the limit of 1,048,576.
                record("ctl", "\"client not reading: output dropped\"");
            } else {
                pending += output;
            }
            next = modem->next_event(t);
        }
        route(sent);
        while (!pending.empty()) {
            ssize_t n = ::write(master.get(), pending.data(), pending.size());
            if (n <= 0) break;  // the pty is full (EAGAIN): wait until it drains
            std::lock_guard<std::mutex> lock(mutex);
            // Only what the pty accepted is recorded, so output taken in two writes shows up as
            // two entries.
            record("out", quoted(pending.substr(0, static_cast<size_t>(n))));
            pending.erase(0, static_cast<size_t>(n));
        }

        fd_set readable, writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        int max_fd = std::max(master.get(), wake_read.get());
        FD_SET(master.get(), &readable);
        FD_SET(wake_read.get(), &readable);
        // Watched only while output is waiting; an idle pty is nearly always writable, and select
        // would return at once every time.
        if (!pending.empty()) FD_SET(master.get(), &writable);
        control.add_to(readable, max_fd);
        double timeout = -1;
        // A negative value means nothing is scheduled, and the timeout stays at -1.
        if (next >= 0) {
            std::lock_guard<std::mutex> lock(mutex);
            // The event may have fallen due while output was being written, hence the lower bound
            // of 0.
            timeout = std::max(0.0, next - now());
        }
        int ready = platform::select_wait(max_fd + 1, &readable, &writable, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(mutex);
            record("ctl", quoted(std::string("select: ") + std::strerror(errno)));
            break;
        }
        // The timeout ran out: the next round's advance() handles the event that is due.
        if (ready == 0) continue;
        if (FD_ISSET(master.get(), &readable)) {
            char buffer[4096];
            ssize_t n = ::read(master.get(), buffer, sizeof buffer);
            if (n > 0) {
                // A read may bring half a command or several; the bytes go to the modem as they
                // came.
                std::string bytes(buffer, static_cast<size_t>(n));
                std::lock_guard<std::mutex> lock(mutex);
                record("in", quoted(bytes));
                modem->receive(bytes, now());
            }
        }
        if (FD_ISSET(wake_read.get(), &readable)) {
            // Empties the pipe, so that many wake-ups cost one round and the next select does not
            // return for old ones.
            char drain[64];
            while (::read(wake_read.get(), drain, sizeof drain) > 0) {
            }
        }
        // Called without the mutex, because the handler ends in run_line(), which takes it.
        control.serve(readable, handler);
    }
}

// Runs one control line for both command() and the control socket. Problems come back as a reply
// starting with "ERR".
std::string Simulator::State::run_line(const std::string& line, bool allow_sleep) {
    std::vector<std::string> words;
    std::string problem;
    if (!split_words(line, words, problem)) return "ERR " + problem;
    // "@<device>" or "@1" may name this modem, as with several in one process
    if (!words.empty() && !words[0].empty() && words[0][0] == '@') {
        if (words[0] != "@" + options.device && words[0] != "@1") return "ERR no modem " + words[0].substr(1);
        words.erase(words.begin());
    }
    if (!words.empty() && words[0] == "sleep") {
        // Refused for lines from the control socket, which run on the serving thread.
        if (!allow_sleep) return "ERR sleep works in script files and --command only";
        char* end = nullptr;
        double seconds = words.size() == 2 ? std::strtod(words[1].c_str(), &end) : -1;
        // The word count is tested first, as end is still null when it is wrong. "1.5" passes,
        // "1.5s" stops at the 's' and is refused, and the negated comparison also turns away NaN.
        if (words.size() != 2 || *end != '\0' || !(seconds >= 0)) return "ERR sleep SECONDS";
        // Sleeps without the mutex, so the modem goes on serving its client meanwhile.
        platform::sleep_logical(seconds);
        return "OK";
    }
    // There is no modem before the first successful start().
    if (!modem) return "ERR not started";
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(mutex);
        reply = run_control_command(*modem, words, now());
        record("ctl", quoted(line) + " -> " + quoted(reply));
    }
    if (running) wake();  // the loop looks again at what falls due
    return reply;
}

// Runs on the caller's thread, which a "sleep" line holds up for its whole duration.
std::string Simulator::command(const std::string& line) { return state_->run_line(line, true); }

std::string Simulator::transcript() const {
    // The copy is made under the lock, as the serving thread may be adding lines.
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->transcript;
}

std::string Simulator::error() const { return state_->error; }
std::string Simulator::slave_path() const { return state_->slave_name; }
// start() fills in an empty sim_number, so the number in use can be read here afterwards.
const Options& Simulator::options() const { return state_->options; }

std::vector<std::string> Simulator::received_commands() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // An empty list before the modem exists; after stop() the commands are still there.
    return state_->modem ? state_->modem->commands() : std::vector<std::string>();
}

std::vector<SentMessage> Simulator::sent_messages() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->modem ? state_->modem->sent() : std::vector<SentMessage>();
}

}  // namespace modemsim
