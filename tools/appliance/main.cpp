// appliance: stands in for the appliance's outside processes around the
// modem daemons (see appliance.h). Shows every LD FIFO line and every change
// of the status bytes until SIGINT or SIGTERM.
#include "appliance.h"

#include "platform.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/select.h>

namespace {

volatile sig_atomic_t stop = 0;
void on_stop(int) { stop = 1; }

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: appliance [--model NAME] [--initstring INDEX=TEXT ...] [--no-status-shm]\n"
                 "                 [--no-enctype-shm] [--no-fifo]\n"
                 "Under $GSMGW_ROOT: writes /var/run/model-no (NAME, e.g. KV-MONO, KVQUAD4,\n"
                 "KVOCTA8), appends init strings to /var/config/mdm<INDEX>_initstrings,\n"
                 "creates the shared memory segments (keys 99 and 9 plus GSMGW_IPC_KEY_OFFSET),\n"
                 "the pid file and /var/run/LD_FIFO, holds the FIFO open for reading and\n"
                 "prints its lines and the status bytes. Writes /var/run/appliance.ready\n"
                 "when all is in place. SIGINT or SIGTERM removes the segments and ends it.\n");
}

}  // namespace

int main(int argc, char** argv) {
    appliance::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--model" && i + 1 < argc) {
            options.model = argv[++i];
        } else if (arg == "--initstring" && i + 1 < argc) {
            std::string setting = argv[++i];
            size_t equals = setting.find('=');
            if (equals == std::string::npos || !appliance::Appliance::add_initstring(std::atoi(setting.substr(0, equals).c_str()), setting.substr(equals + 1))) {
                std::fprintf(stderr, "appliance: bad --initstring %s\n", setting.c_str());
                return 2;
            }
        } else if (arg == "--no-status-shm") {
            options.status_segment = false;
        } else if (arg == "--no-enctype-shm") {
            options.enctype_segment = false;
        } else if (arg == "--no-fifo") {
            options.fifo_reader = false;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    // a viewer that went first (Ctrl-C reaches the whole group) must not keep
    // us from removing the segments: SIGPIPE is ignored
    platform::install_stop_handler(on_stop);

    appliance::Appliance box(options);
    std::string error;
    if (!box.start(&error)) {
        std::fprintf(stderr, "appliance: %s\n", error.c_str());
        return 1;
    }
    std::printf("appliance: %d modem(s); segments, pid file and LD FIFO ready\n", box.modem_count());
    std::fflush(stdout);
    platform::write_file("/var/run/appliance.ready", "1\n");

    std::string shown_status;
    size_t shown_lines = 0;
    while (!stop) {
        fd_set readable;
        FD_ZERO(&readable);
        int fd = box.fifo_fd();
        if (fd >= 0) FD_SET(fd, &readable);
        struct timeval tv = {1, 0};  // real time: this is what an operator watches
        select(fd + 1, &readable, nullptr, nullptr, &tv);
        const auto& lines = box.fifo_lines();
        for (; shown_lines < lines.size(); ++shown_lines) std::printf("LD_FIFO: %s\n", lines[shown_lines].c_str());
        std::string status;
        for (int i = 0; i < 8; ++i) status += box.status_byte(i);  // the segment has room for all eight
        if (status != shown_status) {
            std::printf("status bytes: %s\n", status.c_str());
            shown_status = status;
        }
        std::fflush(stdout);
    }
    platform::remove_file("/var/run/appliance.ready");
    return 0;
}
