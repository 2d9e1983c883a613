// gwctl setup: what the appliance's own processes do before the daemons
// start (folders, model file, default configuration, pid file, the two
// shared memory segments, the LD FIFO reader), then a view of the LD FIFO
// lines and the status bytes until SIGINT or SIGTERM.
#include "gwctl_commands.h"

#include "appliance.h"
#include "contract.h"
#include "gwctl_io.h"
#include "gwctl_text.h"
#include "platform.h"
#include "platform_serial.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace gwctl {

namespace {

// Set by the signal handler and read by the loop in cmd_setup. volatile sig_atomic_t makes the
// store valid inside a handler and makes the loop read it afresh each time.
volatile sig_atomic_t stop_setup = 0;
void on_stop(int) { stop_setup = 1; }

// A configuration file the operator has not written yet.
bool write_default(const std::string& logical, const std::string& content, mode_t mode = 0644) {
    // A file that is already there counts as success and keeps its content and mode, so running
    // setup again does not undo the operator's edits.
    if (platform::path_exists(logical)) return true;
    return platform::write_file(logical, content, mode) == 0;
}

// "free:0" -> "free:0  (modem 1, /dev/ttyMU1a)": the index of the line named
// by the number the web pages use.
std::string annotate_fifo_line(const std::string& line) {
    size_t colon = line.find(':');
    // Lines that name no index from 0 to 7 after their first colon are shown as they came.
    if (colon == std::string::npos || colon + 1 >= line.size()) return line;
    char digit = line[colon + 1];
    if (digit < '0' || digit > '7') return line;
    int number = digit - '0' + 1;
    std::string note = "  (modem " + std::to_string(number) + ", " + device_of(number);
    if (line.compare(0, 10, "Msg_Modem:") == 0) {
        // Msg_Modem:<index>:<result>:<id>; id 4294967295 is the suspension's
        size_t second = line.find(':', colon + 1), third = second == std::string::npos ? second : line.find(':', second + 1);
        // "Msg_Modem:1:1:57" has its colons at 9, 11 and 13, so the result is "1" and the id "57",
        // and the note reads "(modem 2, /dev/ttyMU1b, message 57 sent)". Without a third colon
        // only the modem is named.
        if (third != std::string::npos) {
            std::string result = line.substr(second + 1, third - second - 1), id = line.substr(third + 1);
            if (id == "4294967295") note += ", job suspended";
            else note += ", message " + id + (result == "1" ? " sent" : result == "0" ? " failed" : " not sent (-1)");
        }
    }
    return line + note + ")";
}

}  // namespace

// Reads the mode from the configuration file, not from the options, because an existing file
// outlives a --push given later. Only the exact value "disable" means off; a file with no status
// line counts as on.
std::string push_mode_configured() {
    std::string conf;
    platform::read_file(contract::kHttpServerConf, conf);
    auto values = parse_key_values(conf);
    auto status = values.find("status");
    return status != values.end() && status->second == "disable" ? "off" : "on";
}

// The order matters: all arguments are checked before anything is created, then a running setup is
// ruled out, then come folders, configuration files and init strings, and only then is the
// appliance started.
int cmd_setup(Context&, const std::vector<std::string>& args) {
    appliance::Options options;
    options.model = "KV-MONO";
    options.status_bytes_of_model = true;  // as the appliance: one byte per modem of the model
    bool push = false, real_root = false;
    std::string push_server = "127.0.0.1:8080";
    std::vector<std::string> initstrings;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool has_value = i + 1 < args.size();
        // Catches an option that is the last word, so the args[++i] below cannot run past the end.
        if (!has_value && (arg == "--model" || arg == "--push-server" || arg == "--initstring"))
            return fail("setup", arg + " needs a value", kUsage);
        if (arg == "--model" && has_value) {
            options.model = args[++i];
            if (options.model != "KV-MONO" && options.model != "KVQUAD4" && options.model != "KVOCTA8")
                return fail("setup", "unknown model '" + options.model + "' (KV-MONO, KVQUAD4 or KVOCTA8)", kUsage);
        } else if (arg == "--push") {
            push = true;
        } else if (arg == "--push-server" && has_value) {
            push_server = args[++i];
            // The last colon separates the port, so a host may itself contain colons: "[::1]:8080"
            // gives "[::1]" and 8080. The same split is made again when the file is written.
            size_t colon = push_server.rfind(':');
            long long port;
            if (colon == std::string::npos || colon == 0 || !parse_number(push_server.substr(colon + 1), 1, 65535, port))
                return fail("setup", "--push-server needs HOST:PORT, not '" + push_server + "'", kUsage);
        } else if (arg == "--initstring" && has_value) {
            initstrings.push_back(args[++i]);
            long long index;
            size_t equals = initstrings.back().find('=');
            // INDEX is the daemon's number, one below the web pages' number. The first "=" ends
            // it, so TEXT may hold more: "1=AT+CFUN=1" adds "AT+CFUN=1" for modem 2.
            if (equals == std::string::npos || !parse_number(initstrings.back().substr(0, equals), 0, 7, index))
                return fail("setup", "--initstring needs INDEX=TEXT with INDEX 0 to 7", kUsage);
        } else if (arg == "--real-root") {
            real_root = true;
        } else {
            return fail("setup", "unknown argument '" + arg + "'", kUsage);
        }
    }
    if (platform::refuse_real_root("gwctl setup", real_root)) return kUsage;
    // a second setup would take the first one's segments and FIFO away from it
    std::string ready, comm;
    if (platform::read_file("/var/run/gwctl_setup.ready", ready)) {
        long other = std::atol(ready.c_str());
        // A setup that was killed leaves its ready file behind, so the pid counts only while a
        // live process named gwctl has it. The kernel ends comm with a line feed, hence "gwctl\n".
        // Our own pid is excepted because a leftover number may have been reused for this process.
        if (other > 0 && other != static_cast<long>(::getpid()) &&
            platform::read_host_file("/proc/" + std::to_string(other) + "/comm", comm) && comm == "gwctl\n")
            return fail("setup", "gwctl setup pid " + std::to_string(other) + " already serves " +
                                     (platform::root_dir().empty() ? std::string("/") : platform::root_dir()));
    }
    // From here on a signal only sets the flag, so one that arrives during the start-up steps lets
    // them finish and the loop below is then skipped.
    platform::install_stop_handler(on_stop);

    for (const char* dir : {"/var/run", "/var/config", contract::kInboxFolder, contract::kJobFolder, "/dev"}) {
        if (platform::make_dirs(dir) != 0) return fail("setup", "cannot create " + platform::host_path(dir));
    }
    int stale = platform::remove_stale_device_links();
    if (stale > 0) std::printf("removed %d device link(s) of simulated modems that are gone\n", stale);

    std::string host = push_server.substr(0, push_server.rfind(':')), port = push_server.substr(push_server.rfind(':') + 1);
    // --push and --push-server shape these files only when they do not exist yet.
    bool written = write_default(contract::kHttpServerConf,
                                 push ? "status=enable\ntimeout=30\nprotocol=1\n" : "status=disable\n") &&
                   // the push credentials, and the SIM PIN and polling password of each modem: root's only
                   write_default(contract::kHttpServerConf1,
                                 "hostname=" + host + "\nport=" + port + "\ndefault-page=sms\nsend-enc=1\nauthentication=0\n",
                                 platform::kSecretFileMode);
    // All eight files are made whatever the model is; the first failure ends the loop.
    for (int index = 0; index < 8 && written; ++index)
        written = write_default(contract::initstrings_path(index), "", platform::kSecretFileMode);
    if (!written) return fail("setup", "cannot write the configuration files under " + platform::host_path("/var/config"));
    for (const std::string& setting : initstrings) {
        size_t equals = setting.find('=');
        if (!appliance::Appliance::add_initstring(std::atoi(setting.substr(0, equals).c_str()), setting.substr(equals + 1)))
            return fail("setup", "cannot add the init string " + setting);
    }

    appliance::Appliance box(options);
    std::string error;
    if (!box.start(&error)) return fail("setup", error);
    std::printf("setup: model %s, %d modem(s); segments (keys %d and %d), pid file and LD FIFO ready; push mode %s\n",
                options.model.c_str(), box.modem_count(), static_cast<int>(platform::ipc_key(contract::kStatusShmKey)),
                static_cast<int>(platform::ipc_key(contract::kEncodingShmKey)),
                push_mode_configured().c_str());
    std::fflush(stdout);
    // Written last, once the segments, pid file and FIFO exist, so whoever waits for this file
    // finds them ready.
    platform::write_file("/var/run/gwctl_setup.ready", std::to_string(::getpid()) + "\n");

    std::string shown_status;
    size_t shown_lines = 0;
    while (!stop_setup) {
        // The half-second timeout is needed because a changed status byte does not wake poll. With
        // no FIFO descriptor the count is 0 and poll merely sleeps.
        struct pollfd p = {box.fifo_fd(), POLLIN, 0};
        ::poll(&p, box.fifo_fd() >= 0 ? 1 : 0, 500);  // real time: this is what an operator watches
        const auto& lines = box.fifo_lines();
        // shown_lines carries over between rounds, so each line is printed once.
        for (; shown_lines < lines.size(); ++shown_lines)
            std::printf("LD_FIFO: %s\n", annotate_fifo_line(lines[shown_lines]).c_str());
        std::string status;
        for (int i = 0; i < box.modem_count(); ++i) status += box.status_byte(i);
        // The bytes are compared as one string and printed only on a change; shown_status starts
        // empty, so the first round prints the initial state.
        if (status != shown_status) {
            std::printf("status bytes: %s  (one per modem, 1 = enabled)\n", status.c_str());
            shown_status = status;
        }
        // Output to a pipe or file is buffered in blocks, so without this a watcher would see
        // lines late.
        std::fflush(stdout);
    }
    platform::remove_file("/var/run/gwctl_setup.ready");
    std::printf("setup: stopped; segments removed\n");
    return kOk;
}

}  // namespace gwctl
