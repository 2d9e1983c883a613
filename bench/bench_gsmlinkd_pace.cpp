// Messages a minute per modem in both send paces, beside gammu-smsd sending
// the same messages through the same simulated modem, and eight modems at once.
//
//   build/bench/bench_gsmlinkd_pace            every series, then the result lines
//   build/bench/bench_gsmlinkd_pace --series gsmlinkd PACE KIND DELAY MESSAGES MODEMS SCALE
//   build/bench/bench_gsmlinkd_pace --series gammu DELAY MESSAGES
//
// Each series runs in a process of its own (this program again, with its own
// temporary root, ports and IPC keys): the built gsmlinkd, one per modem,
// against simulated modems in that process, sends either one job of MESSAGES
// recipients or MESSAGES direct messages (all datagrams at once) per modem;
// the time runs from the first datagram to the last message the modems took.
// DELAY is the network's time on each message, from Ctrl-Z to "+CMGS: <mr>".
// Every series runs at real time (SCALE 1); the fixed pace, whose waits are
// a second each, sends 30 recipients and 40 direct messages, which is what
// fits beside the slowest series (its figures are per message all the same).
//
// The series that the modem's delay bounds run side by side; those of the
// modem that answers at once, which the machine bounds, one after the other.
// gammu-smsd (Debian packages gammu and gammu-smsd, installed when missing)
// sends the same messages from its files outbox. Every series has the same
// simulated module on its pseudo-terminal: the standard family's profile
// std-smsready (gsmlinkd with modem_family=standard and the pace asked for).
#include "appliance.h"
#include "contract.h"
#include "harness.h"
#include "job_file_layout.h"
#include "modemsim.h"
#include "platform.h"
#include "platform_ipc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// the command port of each modem index (the last one is not 40410)
constexpr int kCommandPorts[] = {40403, 40404, 40405, 40406, 40407, 40408, 40409, 40411};
constexpr char kText[] = "benchmark message";
// the waits of the fixed pace, in logical seconds
constexpr double kFixedWaitsPerDirectMessage = 4;  // after the command, the prompt, Ctrl-Z and the result
constexpr double kFixedWaitsPerRecipient = 6;      // and the read after the part, the main loop's second

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A program this series started that must not outlive it (gammu-smsd).
harness::Child* started_peer = nullptr;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    if (started_peer != nullptr) started_peer->stop();
    std::exit(1);
}

std::string recipient(int modem, int n) {
    char number[32];
    std::snprintf(number, sizeof number, "+4917%d%06d", modem, n);
    return number;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Every series talks to the same simulated module: a standard-family one
// (gammu-smsd speaks nothing else), with the network's delay on each message.
constexpr char kProfile[] = "std-smsready";

modemsim::Options simulated_module(const std::string& device, double delay) {
    modemsim::Options sim;
    sim.device = device;
    sim.restart_delay = 0.5;
    sim.profile = kProfile;
    sim.send_delay = delay;
    return sim;
}

// Prints the figures of one series: "figure: <name> <value>" lines, and
// "sent: <number> <hex of the bytes>" for each message the modems took.
void print_sent(const std::vector<std::unique_ptr<modemsim::Simulator>>& modems) {
    for (const auto& modem : modems) {
        for (const modemsim::SentMessage& m : modem->sent_messages()) {
            std::printf("sent: %s %s\n", m.number.c_str(), hex(m.data).c_str());
        }
    }
}

// When the modems took their first and their last message, in seconds from
// start: the span between them holds all messages but the first of each.
struct Span {
    double first = -1, last = -1;
};

// Waits until every modem took its messages.
Span wait_all_sent(const std::vector<std::unique_ptr<modemsim::Simulator>>& modems, size_t each,
                   Clock::time_point start, double deadline,
                   const std::function<std::string()>& gave_up = [] { return std::string(); }) {
    Clock::time_point last_look = start;
    std::vector<Span> spans(modems.size());
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < modems.size(); ++i) {
            if (spans[i].last >= 0) continue;
            size_t taken = modems[i]->sent_messages().size();
            if (taken >= 1 && spans[i].first < 0) spans[i].first = seconds_since(start);
            if (taken >= each) spans[i].last = seconds_since(start);
            all = all && spans[i].last >= 0;
        }
        if (all) break;
        if (seconds_since(last_look) > 1) {
            // a sender that cannot send says so long before the deadline
            last_look = Clock::now();
            std::string why = gave_up();
            if (!why.empty()) fail(why);
        }
        if (seconds_since(start) > deadline) {
            for (size_t i = 0; i < modems.size(); ++i) {
                std::fprintf(stderr, "bench: modem %zu took %zu of %zu\n", i, modems[i]->sent_messages().size(), each);
            }
            fail("the modems did not take every message in time");
        }
        ::usleep(200);
    }
    Span all;
    for (const Span& s : spans) {
        if (all.first < 0 || s.first < all.first) all.first = s.first;
        if (s.last > all.last) all.last = s.last;
    }
    return all;
}

// The same for gsmlinkd, whose LD FIFO says when a modem is done (a job's
// line, or one line per direct message): from the datagrams on, so the span
// holds every message's exchange whole, in either pace. Watching the LD
// FIFO costs next to nothing, so eight busy modems are not slowed by it.
Span wait_all_reported(appliance::Appliance& outside, const std::vector<std::unique_ptr<modemsim::Simulator>>& modems,
                       const std::string& kind, int messages, Clock::time_point start, double deadline) {
    std::vector<Span> spans(modems.size());
    std::vector<int> reported(modems.size(), 0);
    size_t lines_seen = 0;
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < modems.size(); ++i) {
            // from the datagrams to the report of the last result: each
            // message's whole exchange, the first one's waits included
            spans[i].first = 0;
        }
        const std::vector<std::string>& lines = outside.fifo_lines();
        for (; lines_seen < lines.size(); ++lines_seen) {
            for (size_t i = 0; i < modems.size(); ++i) {
                std::string mine = "Msg_Modem:" + std::to_string(i) + ":1:";
                if (lines[lines_seen].compare(0, mine.size(), mine) != 0) continue;
                bool last = kind == "job" ? lines[lines_seen] == mine + "0" : ++reported[i] == messages;
                if (last) spans[i].last = seconds_since(start);
            }
        }
        for (const Span& span : spans) all = all && span.last >= 0;
        if (all) break;
        if (seconds_since(start) > deadline) fail("the daemons did not report every message in time");
        ::usleep(200);
    }
    for (size_t i = 0; i < modems.size(); ++i) {
        size_t taken = modems[i]->sent_messages().size();
        if (taken != static_cast<size_t>(messages)) {
            fail("modem " + std::to_string(i) + " took " + std::to_string(taken) + " of " + std::to_string(messages));
        }
    }
    Span all;
    for (const Span& s : spans) {
        if (all.first < 0 || s.first < all.first) all.first = s.first;
        if (s.last > all.last) all.last = s.last;
    }
    return all;
}

// The figures of a series: the time per message in logical seconds, from the
// first message the modems took to the last; the messages in that span.
void print_figures(const Span& span, int messages_per_modem, int modems, double scale) {
    std::printf("figure: seconds %.6f\n", (span.last - span.first) / scale);
    std::printf("figure: messages %d\n", (messages_per_modem - 1) * modems);
    std::printf("figure: start %.6f\n", span.first / scale);
}

// ---------------------------------------------------------------- one gsmlinkd series

// msgvault's outcome socket, taken and emptied as msgvault does on the
// appliance: without it every message's outcome record would wait in
// gsmlinkd's spool, each one synced to the disk, and the series would measure
// the disk (eight modems' syncs one after the other) instead of the sending.
class OutcomeSink {
public:
    OutcomeSink() : socket_(platform::bind_unix_dgram(contract::kOutcomeSocket)) {
        if (!socket_) fail("bind " + std::string(contract::kOutcomeSocket));
        thread_ = std::thread([this] {
            char record[65536];
            while (!done_) {
                struct pollfd ready = {socket_.get(), POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0) continue;
                while (::recv(socket_.get(), record, sizeof record, MSG_DONTWAIT) > 0) {
                }
            }
        });
    }
    ~OutcomeSink() {
        done_ = true;
        thread_.join();
    }

private:
    platform::UniqueFd socket_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

int gsmlinkd_series(const std::string& pace, const std::string& kind, double delay, int messages, int count,
                    double scale) {
    if (kind != "job" && kind != "direct") fail("kind is job or direct");
    if (count < 1 || count > 8) fail("one to eight modems");
    ::setenv("GSMGW_TIME_SCALE", std::to_string(scale).c_str(), 1);
    harness::TempRoot root;
    appliance::Options outside_options;
    if (count > 1) outside_options.model = "KVOCTA8";
    appliance::Appliance outside(outside_options);
    std::string error;
    if (!outside.start(&error)) fail("appliance: " + error);
    OutcomeSink outcomes;

    std::vector<std::unique_ptr<modemsim::Simulator>> modems;
    std::vector<harness::Child> daemons;
    for (int i = 0; i < count; ++i) {
        std::string device = std::string("/dev/ttyMU1") + static_cast<char>('a' + i);
        root.write("/var/config/mdm" + std::to_string(i) + "_initstrings",
                   "modem_family=standard\nsend_pace=" + pace + "\n");
        modems.push_back(std::make_unique<modemsim::Simulator>(simulated_module(device, delay)));
        if (!modems.back()->start()) fail("modemsim: " + modems.back()->error());
        daemons.emplace_back(harness::built_program("gsmlinkd"), std::vector<std::string>{device},
                             root.environment(scale), root.path());
    }
    // started when every modem is enabled and had its start-up signal query
    auto started = [&] {
        const std::vector<std::string>& lines = outside.fifo_lines();
        for (int i = 0; i < count; ++i) {
            if (std::find(lines.begin(), lines.end(), "free:" + std::to_string(i)) == lines.end()) return false;
            std::vector<std::string> commands = modems[static_cast<size_t>(i)]->received_commands();
            if (std::find(commands.begin(), commands.end(), "AT+CSQ") == commands.end()) return false;
        }
        return true;
    };
    if (!harness::wait_until(started, 120 * scale + 120)) fail("the modems were never enabled");
    // the start-up query's answer is read before the main loop begins
    harness::wait_until([] { return false; }, 2 * scale + 0.05);

    platform::UniqueFd port = platform::udp_socket();
    for (int i = 0; i < count; ++i) {
        if (kind == "job") {
            std::vector<std::string> recipients;
            for (int n = 0; n < messages; ++n) recipients.push_back(recipient(i, n));
            root.write("/var/tmp/bench-job-" + std::to_string(i), gsmlinkd::job_file_bytes(0, kText, recipients));
        }
    }
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto send = [&](const std::string& datagram) {
            if (platform::send_udp_loopback(port.get(), platform::udp_port(kCommandPorts[i]), datagram.data(),
                                            datagram.size()) < 0) {
                fail("send to the command port");
            }
        };
        if (kind == "job") {
            send("/var/tmp/bench-job-" + std::to_string(i));
        } else {
            for (int n = 0; n < messages; ++n) {
                send("message " + std::to_string(n + 1) + "^|^" + recipient(i, n) + "^|^0^|^" +
                     std::to_string(std::strlen(kText)) + "^|^" + kText);
            }
        }
    }
    double per_message_bound = (kFixedWaitsPerRecipient + delay) * scale + delay + 1;
    Span span = wait_all_reported(outside, modems, kind, messages, start, 60 + messages * per_message_bound * 2);
    // every message counts: the span begins with the first one's exchange
    print_figures(span, messages + 1, count, scale);

    // the fixed pace's one-second waits, measured here at the same scale
    Clock::time_point sleeps_start = Clock::now();
    for (int i = 0; i < 4; ++i) platform::sleep_logical(1);
    double second = seconds_since(sleeps_start) / 4 / scale;

    std::printf("figure: second %.6f\n", second);
    print_sent(modems);
    if (std::getenv("BENCH_TRANSCRIPT")) std::fprintf(stderr, "%s", modems[0]->transcript().c_str());
    for (auto& daemon : daemons) daemon.stop();
    return 0;
}

// ---------------------------------------------------------------- gammu-smsd through the same simulator

int gammu_series(double delay, int messages) {
    ::setenv("GSMGW_TIME_SCALE", "1", 1);
    harness::TempRoot root;
    std::vector<std::unique_ptr<modemsim::Simulator>> modems;
    modems.push_back(std::make_unique<modemsim::Simulator>(simulated_module("/dev/ttyMU1a", delay)));
    modemsim::Simulator& modem = *modems.back();
    if (!modem.start()) fail("modemsim: " + modem.error());

    const std::string dir = root.path() + "/gammu";
    for (const char* sub : {"", "/inbox", "/outbox", "/sent", "/error"}) ::mkdir((dir + sub).c_str(), 0755);
    // the defaults of gammu-smsd but for where its folders and its log are
    std::string config = "[gammu]\ndevice = " + modem.slave_path() + "\nconnection = at115200\n\n[smsd]\n"
                         "service = files\ninboxpath = " + dir + "/inbox/\noutboxpath = " + dir + "/outbox/\n"
                         "sentsmspath = " + dir + "/sent/\nerrorsmspath = " + dir + "/error/\n"
                         "logfile = " + dir + "/smsd.log\ndebuglevel = 0\n";
    platform::write_file("/gammu/smsdrc", config);
    harness::Child smsd("/usr/bin/gammu-smsd", {"-c", dir + "/smsdrc"}, root.environment(1), root.path());
    started_peer = &smsd;

    // ready once it has listed the store for received messages and gone quiet
    size_t heard = 0;
    Clock::time_point quiet_since = Clock::now();
    bool ready = harness::wait_until([&] {
        size_t now = modem.received_commands().size();
        if (now != heard) {
            heard = now;
            quiet_since = Clock::now();
        }
        return heard > 5 && seconds_since(quiet_since) > 3;
    }, 120);
    if (!ready || !smsd.running()) {
        std::string log;
        platform::read_file("/gammu/smsd.log", log);
        fail("gammu-smsd did not start talking to the simulator:\n" + log + smsd.stderr_text());
    }

    // the same messages, as files in its outbox (written aside, then moved in)
    Clock::time_point start = Clock::now();
    for (int n = 0; n < messages; ++n) {
        char name[96];
        std::snprintf(name, sizeof name, "OUTA_%s_%03d.txt", recipient(0, n).c_str(), n);
        platform::write_file(std::string("/gammu/") + name, kText);
        platform::move_file(std::string("/gammu/") + name, std::string("/gammu/outbox/") + name);
    }
    if (std::getenv("BENCH_TRANSCRIPT")) {
        harness::wait_until([&] { return modem.sent_messages().size() >= static_cast<size_t>(messages); }, 20);
        std::fprintf(stderr, "%s", modem.transcript().c_str());
    }
    auto send_errors = [&] {
        std::string log;
        platform::read_file("/gammu/smsd.log", log);
        size_t errors = 0;
        for (size_t at = log.find("Error sending SMS"); at != std::string::npos; at = log.find("Error sending SMS", at + 1)) {
            ++errors;
        }
        if (errors < 5 || !modem.sent_messages().empty()) return std::string();
        size_t line = log.rfind("Error sending SMS");
        return "gammu-smsd cannot send through the simulator: " + log.substr(line, log.find('\n', line) - line);
    };
    Span span = wait_all_sent(modems, static_cast<size_t>(messages), start, 60 + messages * (delay + 30), send_errors);
    print_figures(span, messages, 1, 1);
    std::printf("figure: second 1\n");
    print_sent(modems);
    smsd.stop();
    started_peer = nullptr;
    return 0;
}

// ---------------------------------------------------------------- running the series

struct Series {
    std::string name;
    std::vector<std::string> args;
    // filled in when it ran
    bool ok = false;
    double seconds = 0, second = 1, start = 0;
    int messages = 0;
    std::vector<std::string> sent;  // "number hex", in order
    std::string why;                // when not ok

    pid_t pid = -1;
    int out = -1;
    std::string text;
    std::string err_path;

    double per_minute() const { return ok && seconds > 0 ? messages * 60.0 / seconds : 0; }
    double per_message() const { return ok && messages > 0 ? seconds / messages : 0; }
};

void launch(Series& s, const std::string& self, const std::string& work) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) fail("pipe");
    s.err_path = work + "/" + s.name + ".stderr";
    std::fprintf(stderr, "== %s\n", s.name.c_str());
    s.pid = ::fork();
    if (s.pid < 0) fail("fork");
    if (s.pid == 0) {
        // only its standard output leads to the pipe: a program it starts
        // that outlives it must not hold the pipe open
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        int err = ::open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        if (err >= 0) ::close(err);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(self.c_str()));
        static std::string flag = "--series";
        argv.push_back(&flag[0]);
        for (std::string& a : s.args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ::execv(self.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    s.out = pipe_fds[0];
}

// Reads the output of every launched series until they end.
void collect(std::vector<Series*> running) {
    while (!running.empty()) {
        std::vector<pollfd> fds;
        for (Series* s : running) fds.push_back({s->out, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) fail("poll");
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[65536];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                running[i]->text.append(buffer, static_cast<size_t>(n));
                continue;
            }
            Series& s = *running[i];
            ::close(s.out);
            s.out = -1;
            int status = 0;
            ::waitpid(s.pid, &status, 0);
            s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            size_t at = 0;
            while (at < s.text.size()) {
                size_t end = s.text.find('\n', at);
                if (end == std::string::npos) end = s.text.size();
                std::string line = s.text.substr(at, end - at);
                at = end + 1;
                if (line.compare(0, 16, "figure: seconds ") == 0) s.seconds = std::atof(line.c_str() + 16);
                else if (line.compare(0, 17, "figure: messages ") == 0) s.messages = std::atoi(line.c_str() + 17);
                else if (line.compare(0, 15, "figure: second ") == 0) s.second = std::atof(line.c_str() + 15);
                else if (line.compare(0, 14, "figure: start ") == 0) s.start = std::atof(line.c_str() + 14);
                else if (line.compare(0, 6, "sent: ") == 0) s.sent.push_back(line.substr(6));
            }
            if (!s.ok) {
                std::string err;
                platform::read_file(s.err_path, err);
                size_t cut = err.rfind("bench: ");
                s.why = cut == std::string::npos ? "see " + s.err_path : err.substr(cut + 7);
                while (!s.why.empty() && s.why.back() == '\n') s.why.pop_back();
                std::fprintf(stderr, "%s failed: %s\n", s.name.c_str(), s.why.c_str());
            }
            running.erase(running.begin() + static_cast<long>(i));
            break;
        }
    }
}

// Installs gammu-smsd when it is missing; an empty text when it is there.
std::string gammu_missing() {
    if (::access("/usr/bin/gammu-smsd", X_OK) == 0) return "";
    std::fprintf(stderr, "bench: installing gammu and gammu-smsd for the comparison\n");
    const char* sudo = ::geteuid() == 0 ? "" : "sudo -n ";
    std::string command = std::string(sudo) +
                          "apt-get -o DPkg::Lock::Timeout=600 install -y -q gammu gammu-smsd >/dev/null 2>&1";
    int status = std::system(command.c_str());
    if (::access("/usr/bin/gammu-smsd", X_OK) == 0) return "";
    return "gammu-smsd is not installed and apt-get could not install it (status " + std::to_string(status) + ")";
}

void result(const std::string& what, double value, const char* unit, const std::string& goal) {
    std::printf("result: %s\t%.6g\t%s\t%s\n", what.c_str(), value, unit, goal.c_str());
}

void failed(const std::string& what, const std::string& why) {
    std::printf("result: %s\tfailed\t-\t-\n", what.c_str());
    std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // the appliance's /var/run, where gsmlinkd records a job's progress after
    // every recipient, is in RAM: so is each series' root, where there is one
    if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    if (argc > 2 && std::strcmp(argv[1], "--series") == 0) {
        std::string what = argv[2];
        if (what == "gsmlinkd" && argc == 9) {
            return gsmlinkd_series(argv[3], argv[4], std::atof(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]),
                                   std::atof(argv[8]));
        }
        if (what == "gammu" && argc == 5) return gammu_series(std::atof(argv[3]), std::atoi(argv[4]));
        fail("usage: see the head of bench/bench_gsmlinkd_pace.cpp");
    }
    int messages = argc > 1 ? std::atoi(argv[1]) : 100;
    if (messages < 2) fail("messages must be 2 or more");
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) fail("readlink /proc/self/exe");
    self[n] = '\0';
    char work_template[] = "/tmp/gwpace.XXXXXX";
    if (::mkdtemp(work_template) == nullptr) fail("mkdtemp");
    const std::string work = work_template;
    const std::string m = std::to_string(messages);

    auto gsm = [&](const std::string& pace, const std::string& kind, const char* delay, int modems,
                   const std::string& count) {
        Series s;
        s.name = pace + "-" + kind + "-" + delay + "s-" + std::to_string(modems) + "x";
        s.args = {"gsmlinkd", pace, kind, delay, count, std::to_string(modems), "1"};
        return s;
    };
    auto gammu = [&](const char* delay) {
        Series s;
        s.name = std::string("gammu-smsd-") + delay + "s";
        s.args = {"gammu", delay, m};
        return s;
    };
    // bound by the modem's delay (or by the fixed waits): side by side
    // the fixed pace at real time too (its waits are what is measured), with
    // as many messages as fit beside the slowest series
    const std::string fixed_job = std::to_string(std::min(messages, 30));
    const std::string fixed_direct = std::to_string(std::min(messages, 40));
    std::vector<Series> side_by_side = {
        gsm("answer", "job", "1.5", 1, m),              gsm("answer", "direct", "1.5", 1, m),
        gsm("answer", "job", "1.5", 8, m),              gsm("fixed", "job", "0", 1, fixed_job),
        gsm("fixed", "direct", "0", 1, fixed_direct),   gsm("fixed", "job", "1.5", 1, fixed_job),
        gsm("fixed", "direct", "1.5", 1, fixed_direct),
    };
    std::string no_gammu = gammu_missing();
    if (no_gammu.empty()) {
        side_by_side.push_back(gammu("0"));
        side_by_side.push_back(gammu("1.5"));
    } else {
        std::fprintf(stderr, "bench: the comparison with gammu-smsd is skipped: %s\n", no_gammu.c_str());
    }
    // bound by the machine: one after the other, after the others
    std::vector<Series> one_by_one = {gsm("answer", "job", "0", 1, m), gsm("answer", "direct", "0", 1, m),
                                      gsm("answer", "job", "0", 8, m), gsm("answer", "direct", "0", 8, m)};

    Clock::time_point begin = Clock::now();
    std::vector<Series*> running;
    for (Series& s : side_by_side) {
        launch(s, self, work);
        running.push_back(&s);
    }
    collect(running);
    // the machine's own load decides the figures of the modem that answers at once
    std::string load_before, load_after;
    platform::read_file("/proc/loadavg", load_before);
    for (Series& s : one_by_one) {
        launch(s, self, work);
        collect({&s});
    }
    platform::read_file("/proc/loadavg", load_after);
    std::fprintf(stderr, "bench: every series in %.0f s\n", seconds_since(begin));

    std::map<std::string, Series*> by_name;
    for (Series& s : side_by_side) by_name[s.name] = &s;
    for (Series& s : one_by_one) by_name[s.name] = &s;
    auto get = [&](const std::string& name) -> Series* {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : it->second;
    };

    // messages a minute per modem, and per message beside the modem's own time
    for (const char* delay : {"0", "1.5"}) {
        double modem_time = std::atof(delay);
        Series* g = get(std::string("gammu-smsd-") + delay + "s");
        std::string modem_name = std::string(modem_time > 0 ? "1.5 s network delay" : "modem answering at once");
        if (g == nullptr) {
            failed("gammu-smsd, " + modem_name + ", messages/min (skipped: " + no_gammu + ")", no_gammu);
        } else if (!g->ok) {
            failed("gammu-smsd, " + modem_name + ", messages/min", g->why);
        } else {
            result("gammu-smsd, " + modem_name + ", messages/min", g->per_minute(), "/min", "-");
        }
        for (const char* kind : {"job", "direct"}) {
            for (const char* pace : {"answer", "fixed"}) {
                Series* s = get(std::string(pace) + "-" + kind + "-" + delay + "s-1x");
                const std::string count = s != nullptr ? s->args[4] : m;
                std::string what = std::string(kind) == "job" ? "job of " + count + " recipients" : count + " direct messages";
                std::string label = std::string(pace) + " pace, " + what + ", " + modem_name;
                if (s == nullptr || !s->ok) {
                    failed(label + ", messages/min", s ? s->why : "not run");
                    continue;
                }
                result(label + ", messages/min", s->per_minute(), "/min", "-");
                if (std::string(pace) == "answer") {
                    char goal[32];
                    std::snprintf(goal, sizeof goal, "<= %.1f", modem_time + 0.1);
                    result(label + ", s per message", s->per_message(), "s", goal);
                    if (g != nullptr && g->ok) {
                        result(label + ", vs gammu-smsd", s->per_minute() / g->per_minute(), "x",
                               modem_time > 0 ? ">= 1" : ">= 2");
                    }
                } else if (modem_time == 0) {
                    double waits = (std::string(kind) == "job" ? kFixedWaitsPerRecipient : kFixedWaitsPerDirectMessage) *
                                   s->second;
                    result(label + ", per message / its fixed waits", s->per_message() / waits, "x", "<= 1.02");
                }
            }
        }
        // eight modems at once beside one
        Series* one = get(std::string("answer-job-") + delay + "s-1x");
        Series* eight = get(std::string("answer-job-") + delay + "s-8x");
        std::string label = std::string("answer pace, eight modems at once, ") + modem_name + ", vs one";
        if (one == nullptr || eight == nullptr || !one->ok || !eight->ok) {
            failed(label, "a series failed");
        } else {
            result(label, eight->per_minute() / one->per_minute(), "x", ">= 7.5");
        }
        // with the modem answering at once a job's recipients are bound by the
        // disk (each one's progress synced before the next) and the machine's
        // free cores, which direct messages (no progress file) show apart
        if (std::string(delay) == "0") {
            Series* one_direct = get("answer-direct-0s-1x");
            Series* eight_direct = get("answer-direct-0s-8x");
            std::string direct_label = "answer pace, eight modems at once, direct messages, " + modem_name + ", vs one";
            if (one_direct == nullptr || eight_direct == nullptr || !one_direct->ok || !eight_direct->ok) {
                failed(direct_label, "a series failed");
            } else {
                result(direct_label, eight_direct->per_minute() / one_direct->per_minute(), "x", "-");
            }
        }
    }
    result("load average (1 min) before the series of the modem answering at once", std::atof(load_before.c_str()),
           "", "-");
    result("load average (1 min) after them", std::atof(load_after.c_str()), "", "-");
    // the bytes each recipient got are the same in both paces
    Series* fixed = get("fixed-job-0s-1x");
    Series* answer = get("answer-job-0s-1x");
    if (fixed != nullptr && answer != nullptr && fixed->ok && answer->ok) {
        // the fixed pace's job has the first recipients of the answer pace's
        bool same = fixed->sent.size() <= answer->sent.size() &&
                    std::equal(fixed->sent.begin(), fixed->sent.end(), answer->sent.begin());
        result("bytes to each recipient the same in both paces (" + std::to_string(fixed->sent.size()) + ")",
               same ? 1 : 0, "(1 yes)", ">= 1");
    } else {
        failed("bytes to each recipient the same in both paces", "a series failed");
    }
    if (std::getenv("GSMGW_KEEP_TEST_ROOT") == nullptr) {
        std::string command = "rm -rf '" + work + "'";
        int ignored = std::system(command.c_str());
        (void)ignored;
    }
    return 0;
}
