// modemsim: simulated GSM modems on pseudo-terminals, one per --device, all
// in one process, until SIGINT or SIGTERM.
#include "control.h"
#include "control_server.h"
#include "modemsim.h"
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// Set by the signal handler and once more by main when its loop ends. The select loop and the
// script thread both poll it, so each finishes at its next look rather than at once.
volatile sig_atomic_t stop_requested = 0;

// Storing to a sig_atomic_t is one of the few things a signal handler may do, so printing and
// clean-up wait until main has left its loop.
void on_stop_signal(int) { stop_requested = 1; }

const char kUsage[] =
    "usage: modemsim --device /dev/ttyMU1c [--device /dev/ttyMU1d ...] [--control /var/run/modemsim.ctl]\n"
    "                [--script FILE] [--command LINE ...] [--restart-delay S] [--not-ready]\n"
    "                [--transcript FILE] [--store-size N] [--profile NAME]\n"
    "                [--send-delay S] [--deliver-delay S] [--real-root]\n"
    "       modemsim --control /var/run/modemsim.ctl --command LINE [--command LINE ...]\n"
    "\n"
    "Simulates one GSM modem (3GPP TS 27.005/27.007 text mode with +WIND indications) per\n"
    "--device: a pseudo-terminal whose slave is reachable at $GSMGW_ROOT<device> as a\n"
    "symbolic link. Paths are logical (under $GSMGW_ROOT); times are logical seconds\n"
    "(GSMGW_TIME_SCALE). Runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --device PATH        a modem at that device path (repeatable); its SIM number is\n"
    "                       +4915550000 and the number of the path's last letter (a: 01,\n"
    "                       c: 03); what one modem sends to another's number arrives\n"
    "                       there as the network delivers it, a long message in parts\n"
    "  --control PATH       unix stream socket for control lines (one reply line each)\n"
    "  --script FILE        control lines run in order at start ('#' starts a comment,\n"
    "                       \"sleep S\" waits); a logical path (a relative one is used as is)\n"
    "  --command LINE       a control line run at start, after the script (repeatable);\n"
    "                       without --device: sent to the running simulator at --control,\n"
    "                       the replies printed, exit status 1 when one is not OK\n"
    "  --restart-delay S    seconds from AT+CFUN=0/1 to \"+WIND: 4\" (default 2)\n"
    "  --not-ready          start booting: \"+WIND: 4\" only after the restart delay\n"
    "  --transcript FILE    append the transcript there (logical path; with several\n"
    "                       modems FILE.<device name>): one line per piece of traffic,\n"
    "                       \"<seconds> in|out|ctl <escaped bytes>\"\n"
    "  --store-size N       message store slots (default 30; the SM store)\n"
    "  --profile NAME       which modem: wind (the default: +WIND indications, AT+WIND,\n"
    "                       AT+WUSS), std-qind or std-smsready (standard 27.005/27.007\n"
    "                       modules: text and PDU mode, SIM with PIN, SM/ME/MT stores)\n"
    "  --send-delay S       the network's time from Ctrl-Z to \"+CMGS: <mr>\" (default 0)\n"
    "  --deliver-delay S    the network's time from \"deliver\" to the message's arrival\n"
    "                       (default 0)\n"
    "  --real-root          run without GSMGW_ROOT, on the machine's real /dev and /var\n"
    "                       (refused otherwise)\n"
    "  --profiles           list the profiles, one a line: its name and the modem_family\n"
    "                       gsmlinkd speaks to it with (wind or standard), then end\n"
    "\n"
    "Modem behaviour of the wind profile: echo until ATE0; OK for AT, ATE0/1, AT+CMEE, AT+CMGF, AT+CSDH, AT+WUSS,\n"
    "AT+WIND, AT+CNMI, AT+CSMP (its data coding scheme is used), AT+CSCS (\"PCCP437\", \"GSM\",\n"
    "\"HEX\"); \"+CSMS: 1,1,1\" for AT+CSMS; \"+CSQ: <rssi>,99\"; AT+CFUN=0/1 restarts;\n"
    "AT+CMGS=<number> prompts \"\\r\\n> \", takes the text up to Ctrl-Z (ESC cancels) and\n"
    "answers \"+CMGS: <ref>\" and OK; AT+CMGL, AT+CMGR (\"+CMS ERROR: 321\" for an empty index)\n"
    "and AT+CMGD on the message store. Message commands get \"+CMS ERROR: 515\" while the\n"
    "modem restarts. Unknown commands get ERROR.\n"
    "\n";

// The modems in the order of their --device options, so modems[0] is the one addressed as @1. main
// fills the list before the script thread and the control loop start, and both then read it
// without changing it, so the list itself needs no lock.
struct Program {
    std::vector<std::unique_ptr<modemsim::Simulator>> modems;
};

// The line without its first word (the "@modem" prefix), quoting of the rest kept.
std::string without_first_word(const std::string& line) {
    // Works on the raw line, because split_words has already undone quotes and escapes in its
    // words and joining those again would lose them: @2 x text="a b" becomes x text="a b" with its
    // quotes.
    size_t start = line.find_first_not_of(" \t");
    size_t end = line.find_first_of(" \t", start);
    // A prefix with nothing after it leaves an empty line, which is still handed to the modem and
    // answered there.
    return end == std::string::npos ? std::string() : line.substr(end + 1);
}

// Finds the modem a control line is meant for and returns the reply. Splitting into words here
// serves to find the target; the modem is then given the line as text. Both the script thread and
// the control loop come through this function.
std::string route(Program& program, const std::string& line) {
    std::vector<std::string> words;
    std::string problem;
    if (!modemsim::split_words(line, words, problem)) return "ERR " + problem;
    // Answered here because it concerns the whole process and not one modem. Two devices give "OK
    // 1=/dev/ttyMU1c 2=/dev/ttyMU1d", and those numbers are the ones an @ prefix accepts.
    if (!words.empty() && words[0] == "modems") {
        std::string list;
        for (size_t i = 0; i < program.modems.size(); ++i)
            list += " " + std::to_string(i + 1) + "=" + program.modems[i]->options().device;
        return "OK" + list;
    }
    if (!words.empty() && !words[0].empty() && words[0][0] == '@') {
        std::string target = words[0].substr(1);
        for (size_t i = 0; i < program.modems.size(); ++i) {
            // The device has to match in full, just as it was given to --device. The number is
            // compared as text, so @1 finds the first modem and @01 does not.
            if (target == program.modems[i]->options().device || target == std::to_string(i + 1))
                return program.modems[i]->command(without_first_word(line));
        }
        return "ERR no modem " + target;
    }
    // Without a prefix the target is clear only when there is a single modem; with several, the
    // line is refused rather than sent to the first.
    if (program.modems.size() != 1) return "ERR name the modem: @<device> or @<n> first";
    return program.modems[0]->command(line);
}

// Sleeps in short pieces so that a stop signal is not held up by a long script pause.
void interruptible_sleep(double logical_seconds) {
    // The end is fixed once and the remaining time worked out anew in each round, so pieces that
    // sleep a little too long do not add up over a long pause.
    double end = platform::logical_clock() + logical_seconds;
    double slice = 0.1 / platform::time_scale();
    while (!stop_requested) {
        double left = end - platform::logical_clock();
        if (left <= 0) break;
        // Both values are logical seconds. The last piece is cut to what is left, so the pause
        // does not run over by a whole slice.
        platform::sleep_logical(left < slice ? left : slice);
    }
}

// Runs the script and --command lines one after another on the script thread. An ERR reply is
// printed to stderr and the next line still runs.
void run_script(Program& program, const std::vector<std::string>& lines) {
    for (const std::string& raw : lines) {
        if (stop_requested) return;
        std::string line = raw;
        // Script files with CR LF line ends are split at the LF, which leaves the CR at the end of
        // the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        // A '#' starts a comment only as the first character that is not blank; later in a line it
        // belongs to the command.
        if (first == std::string::npos || line[first] == '#') continue;
        std::vector<std::string> words;
        std::string problem;
        // The pause is handled here, on the script thread, so the control socket stays served
        // meanwhile. It takes exactly two words: anything else that begins with sleep goes on to
        // route like an ordinary line.
        if (modemsim::split_words(line, words, problem) && words.size() == 2 && words[0] == "sleep") {
            char* end = nullptr;
            double seconds = std::strtod(words[1].c_str(), &end);
            // A text with something after the number, such as "5s", or a negative number is not a
            // pause; it falls through to route and gets that reply.
            if (*end == '\0' && seconds >= 0) {
                interruptible_sleep(seconds);
                continue;
            }
        }
        std::string reply = route(program, line);
        bool ok = reply.compare(0, 2, "OK") == 0;
        std::fprintf(ok ? stdout : stderr, "modemsim: %s -> %s\n", line.c_str(), reply.c_str());
        // Flushed after each line so that a reader of a pipe or log file sees the reply when the
        // command runs, not when the buffer fills.
        std::fflush(ok ? stdout : stderr);
    }
}

// Appends the lines of the file without their newlines. "a\nb" and "a\nb\n" both give two lines,
// since a newline at the very end starts no further one. Empty lines are kept, and run_script
// skips them. False means the file could not be read.
bool read_script(const std::string& logical_path, std::vector<std::string>& lines) {
    std::string content;
    if (!platform::read_file(logical_path, content)) return false;
    size_t start = 0;
    while (start < content.size()) {
        size_t newline = content.find('\n', start);
        // The last line may lack its newline; taking the end of the content instead keeps it, and
        // the start computed below then ends the loop.
        if (newline == std::string::npos) newline = content.size();
        lines.push_back(content.substr(start, newline - start));
        start = newline + 1;
    }
    return true;
}

// The part after the last slash, so /dev/ttyMU1c gives ttyMU1c; a name without a slash is returned
// whole.
std::string device_name(const std::string& device) {
    size_t slash = device.rfind('/');
    return slash == std::string::npos ? device : device.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> devices, commands;
    std::string control_path, script_path, transcript_path;
    double restart_delay = 2.0;
    bool not_ready = false;
    bool real_root = false;
    int store_size = 30;
    std::string profile = "wind";
    double send_delay = 0, deliver_delay = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an option. It is taken whatever it looks like, even with leading dashes. At
        // the end of the list the program exits with status 2.
        auto value = [&](const char* option) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "modemsim: %s needs a value\n", option);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(modemsim::kControlHelp, stdout);
            return 0;
        } else if (arg == "--profiles") {
            for (const modemsim::Profile& p : modemsim::profiles()) {
                std::printf("%s %s\n", p.name.c_str(), p.standard ? "standard" : "wind");
            }
            return 0;
        } else if (arg == "--device") {
            devices.push_back(value("--device"));
        } else if (arg == "--control") {
            control_path = value("--control");
        } else if (arg == "--script") {
            script_path = value("--script");
        } else if (arg == "--command") {
            commands.push_back(value("--command"));
        } else if (arg == "--transcript") {
            transcript_path = value("--transcript");
        } else if (arg == "--not-ready") {
            not_ready = true;
        } else if (arg == "--real-root") {
            real_root = true;
        } else if (arg == "--profile") {
            profile = value("--profile");
            if (!modemsim::find_profile(profile)) {
                std::fprintf(stderr, "modemsim: unknown profile %s (one of: %s)\n", profile.c_str(),
                             modemsim::profile_names().c_str());
                return 2;
            }
        } else if (arg == "--restart-delay" || arg == "--store-size" || arg == "--send-delay" ||
                   arg == "--deliver-delay") {
            std::string text = value(arg.c_str());
            char* end = nullptr;
            double v = std::strtod(text.c_str(), &end);
            // Written as !(v >= 0) so that "nan" is refused along with negative numbers, since
            // each comparison with NaN is false. The test of *end refuses trailing text such as
            // "2s".
            if (*end != '\0' || !(v >= 0) || (arg == "--store-size" && (v < 1 || v > 1000))) {
                std::fprintf(stderr, "modemsim: bad value for %s: %s\n", arg.c_str(), text.c_str());
                return 2;
            }
            if (arg == "--restart-delay") restart_delay = v;
            else if (arg == "--send-delay") send_delay = v;
            else if (arg == "--deliver-delay") deliver_delay = v;
            else store_size = static_cast<int>(v);
        } else {
            std::fprintf(stderr, "modemsim: unknown argument %s (see --help)\n", arg.c_str());
            return 2;
        }
    }

    // Without a device this process is a client of a running simulator: it needs --control and at
    // least one --command, sends the lines, prints the replies and ends without making a modem.
    if (devices.empty()) {
        if (control_path.empty() || commands.empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        std::vector<std::string> replies;
        std::string error;
        bool connected = modemsim::control_client(control_path, commands, replies, error);
        // Replies are printed even when control_client reports failure, but the exit status is 0
        // only if it succeeded and each reply begins with OK.
        bool all_ok = connected;
        for (const std::string& reply : replies) {
            std::printf("%s\n", reply.c_str());
            all_ok = all_ok && reply.compare(0, 2, "OK") == 0;
        }
        if (!connected) std::fprintf(stderr, "modemsim: %s\n", error.c_str());
        return all_ok ? 0 : 1;
    }

    // a simulated modem makes links and sockets: never under the real /dev by accident
    if (platform::refuse_real_root("modemsim", real_root)) return 2;

    // Read before the first modem is made, so a script that cannot be read ends the program before
    // any device link exists.
    std::vector<std::string> script;
    if (!script_path.empty() && !read_script(script_path, script)) {
        std::fprintf(stderr, "modemsim: cannot read script %s: %s\n", platform::host_path(script_path).c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Script and --command lines become one list, so run_script treats both alike and the commands
    // start after the last script line is done.
    script.insert(script.end(), commands.begin(), commands.end());

    platform::install_stop_handler(on_stop_signal);
    // the modem and script threads inherit a mask without the stop signals, so
    // the main thread, whose wait the flag ends, is the one that gets them
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A stop signal that comes while the modems are being started stays pending and takes effect
    // when the mask is lifted below.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Declared ahead of the control server and the script thread, which makes it the last of the
    // three to be destroyed; the lambdas below hold references to it.
    Program program;
    // the modems of one process reach each other by their SIM numbers
    auto network = std::make_shared<modemsim::PeerNetwork>();
    for (const std::string& device : devices) {
        modemsim::Options options;
        options.network = network;
        options.device = device;
        options.restart_delay = restart_delay;
        options.ready_at_start = !not_ready;
        options.store_capacity = store_size;
        options.profile = profile;
        options.send_delay = send_delay;
        options.deliver_delay = deliver_delay;
        // With several modems each gets a file of its own: transcript path T and device
        // /dev/ttyMU1c give T.ttyMU1c.
        if (!transcript_path.empty())
            options.transcript_path = devices.size() == 1 ? transcript_path : transcript_path + "." + device_name(device);
        program.modems.emplace_back(new modemsim::Simulator(options));
        // One modem that does not start ends the whole program. Returning here is possible because
        // the script thread does not exist yet.
        if (!program.modems.back()->start()) {
            std::fprintf(stderr, "modemsim: %s: %s\n", device.c_str(), program.modems.back()->error().c_str());
            return 1;
        }
        std::printf("modemsim: %s -> %s, SIM number %s\n", platform::host_path(device).c_str(),
                    program.modems.back()->slave_path().c_str(), program.modems.back()->options().sim_number.c_str());
    }

    modemsim::ControlServer control;
    if (!control_path.empty()) {
        if (!control.open(control_path)) {
            std::fprintf(stderr, "modemsim: control socket %s: %s\n", platform::host_path(control_path).c_str(),
                         std::strerror(errno));
            return 1;
        }
        std::printf("modemsim: control socket %s\n", platform::host_path(control_path).c_str());
    }
    // When stdout is a pipe or a file it is buffered in full, and a program waiting for the device
    // lines above would not see them without this.
    std::fflush(stdout);

    // Started after the last early return in main, since destroying a std::thread that was not
    // joined terminates the process. It has to come before the signals are unblocked, because a
    // new thread copies the mask of its creator.
    std::thread script_thread([&program, &script] { run_script(program, script); });
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    modemsim::ControlServer::Handler handler = [&program](const std::string& line) -> std::string {
        std::vector<std::string> words;
        std::string problem;
        // A pause here would run on the main thread and hold up all control clients, so it is
        // refused, with or without an @ prefix. Reading words[0][0] is defined even for an empty
        // word, where it is the terminating null.
        if (modemsim::split_words(line, words, problem) && !words.empty() &&
            (words[0] == "sleep" || (words.size() > 1 && words[0][0] == '@' && words[1] == "sleep")))
            return "ERR sleep works in script files and --command only";
        return route(program, line);
    };
    while (!stop_requested) {
        fd_set readable;
        FD_ZERO(&readable);
        int max_fd = -1;
        control.add_to(readable, max_fd);
        // The stop flag is passed along so that the wait can take it into account. With no
        // descriptor to watch max_fd stays -1 and the count passed is 0, so the call merely waits.
        int ready = platform::select_wait(max_fd + 1, &readable, nullptr, -1, &stop_requested);
        if (ready < 0) {
            // A signal interrupted the wait. The loop condition then decides: a stop signal has
            // set the flag, and after any other the wait starts again.
            if (errno == EINTR) continue;
            std::perror("modemsim: select");
            break;
        }
        control.serve(readable, handler);
    }
    // The loop may also have ended through a select error, with the flag still 0. Without this the
    // join below would wait for the whole rest of the script, pauses included.
    stop_requested = 1;
    // The script thread is joined before the modems are stopped, so no script command can reach a
    // modem that is already shut down.
    script_thread.join();
    control.close();
    for (auto& modem : program.modems) modem->stop();
    std::printf("modemsim: stopped\n");
    return 0;
}
