// smsserver stand-in: forwards received-message records to the inbox store.
// Runs in the foreground until SIGINT or SIGTERM.
#include "forwarder.h"
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace {

// Set by the handler, tested by the main loop and also handed to select_wait.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

// What lasts from one datagram to the next: the socket that receives, the socket that sends to the
// inbox store, and the totals printed at the end. The sending socket is given the inbox path at
// each send.
struct ForwarderState {
    platform::UniqueFd listen_fd;
    platform::UniqueFd out_fd;
    unsigned long forwarded = 0;
    unsigned long lost = 0;
};

// Tries each record once. A failure at either datagram counts as one lost record, is reported with
// the record's text on stderr, and leaves the loop running for the next one.
void forward_record(ForwarderState& state, const char* data, size_t length, int modem_index) {
    std::string header = smsserver::frame_header(static_cast<uint32_t>(length));
    // the inbox store reads the record as the datagram after the header, so
    // only send the record when the header went through
    bool sent = platform::send_unix_dgram(state.out_fd.get(), smsserver::kInboxPath, header.data(),
                                          header.size()) == static_cast<ssize_t>(header.size()) &&
                platform::send_unix_dgram(state.out_fd.get(), smsserver::kInboxPath, data,
                                          length) == static_cast<ssize_t>(length);
    std::string shown = smsserver::printable(data, length);
    if (!sent) {
        ++state.lost;
        std::fprintf(stderr, "smsserver: record lost, %s: %s: %s\n", smsserver::kInboxPath,
                     std::strerror(errno), shown.c_str());
        return;
    }
    ++state.forwarded;
    // The index counts from 0 and the display from 1, so index 2 is shown as modem 3.
    std::printf("forwarded modem %d (%zu bytes): %s\n", modem_index + 1, length, shown.c_str());
}

void serve_one_datagram(ForwarderState& state) {
    char buffer[4096];
    // With MSG_TRUNC recv returns the real length of the datagram even when the buffer took less:
    // 5000 bytes sent give n = 5000 with 4096 of them stored.
    ssize_t n = ::recv(state.listen_fd.get(), buffer, sizeof buffer, MSG_TRUNC);
    if (n < 0) {
        // An interrupted call or a socket with nothing to read is no error here; the main loop
        // simply waits again.
        if (errno != EINTR && errno != EAGAIN) std::perror("smsserver: recv");
        return;
    }
    size_t length = static_cast<size_t>(n);
    // The number of bytes really in the buffer, 4096 for a datagram of 5000, so that printing
    // stays inside it.
    size_t kept = length < sizeof buffer ? length : sizeof buffer;
    // classify looks at the length first, so a datagram cut by the buffer is only ever "oversized"
    smsserver::Datagram what = smsserver::classify(buffer, length);
    switch (what.kind) {
    case smsserver::Kind::Record:
        // The record has passed the length test in classify, so length is at most kMaxRecord.
        forward_record(state, buffer, length, what.modem_index);
        break;
    case smsserver::Kind::ApiResult:
        std::printf("SMSGapi %u %d\n", what.api_message_id, what.api_status);
        break;
    // On a datagram socket a length of 0 is an empty message and not the end of a stream, so
    // serving goes on.
    case smsserver::Kind::Empty:
        std::fprintf(stderr, "smsserver: empty datagram dropped\n");
        break;
    case smsserver::Kind::Oversized:
        std::fprintf(stderr, "smsserver: datagram of %zu bytes dropped (at most %zu)\n", length,
                     smsserver::kMaxRecord);
        break;
    case smsserver::Kind::Unknown:
        std::fprintf(stderr, "smsserver: unknown datagram dropped: %s\n",
                     smsserver::printable(buffer, kept).c_str());
        break;
    }
    // Flushed after each datagram so the live view keeps up when standard output is a pipe or a
    // file.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool real_root = false;
    // Accepted as the first argument only. Shifting argc and argv past it lets the checks below
    // look at argv[1] in both cases.
    if (argc > 1 && std::strcmp(argv[1], "--real-root") == 0) {
        real_root = true;
        --argc;
        ++argv;
    }
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: smsserver [--real-root]\n"
                    "Binds %s (under $GSMGW_ROOT) and forwards each received-message record to\n"
                    "%s as a header datagram (type 1, length) and the record. API results\n"
                    "(\"SMSGapi <id> <status>\") are printed. Stops on SIGINT or SIGTERM.\n"
                    "Without GSMGW_ROOT it refuses to run on the machine's real /var unless\n"
                    "--real-root is given.\n",
                    smsserver::kListenPath, smsserver::kInboxPath);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "smsserver: unknown argument %s (see --help)\n", argv[1]);
        return 2;
    }
    // Comes before the bind, so a refused run has not yet created a socket file.
    if (platform::refuse_real_root("smsserver", real_root)) return 2;
    // Installed before the socket is bound, so a signal during the rest of the setup is remembered
    // in the flag and the loop below ends at its first test.
    platform::install_stop_handler(on_stop_signal);

    ForwarderState state;
    state.listen_fd = platform::bind_unix_dgram(smsserver::kListenPath);
    if (!state.listen_fd) {
        std::fprintf(stderr, "smsserver: bind: %s: %s\n", platform::host_path(smsserver::kListenPath).c_str(),
                     std::strerror(errno));
        return 1;
    }
    state.out_fd = platform::unix_dgram_socket();
    if (!state.out_fd) {
        std::perror("smsserver: socket");
        return 1;
    }
    std::printf("smsserver: listening on %s\n", smsserver::kListenPath);
    std::fflush(stdout);

    while (!stop_requested) {
        // Built anew on each pass, because select overwrites the set with the descriptors that are
        // ready.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(state.listen_fd.get(), &readable);
        // Waits without a time limit; the first argument is the highest descriptor plus one, as
        // select expects. The stop flag goes along so that the wait can take a stop request into
        // account.
        int ready = platform::select_wait(state.listen_fd.get() + 1, &readable, nullptr, -1, &stop_requested);
        if (ready < 0) {
            // A signal interrupts the wait; going back to the loop condition lets the stop flag
            // decide whether to finish.
            if (errno == EINTR) continue;
            std::perror("smsserver: select");
            return 1;
        }
        if (ready > 0) serve_one_datagram(state);
    }
    std::printf("smsserver: stopped, %lu forwarded, %lu lost\n", state.forwarded, state.lost);
    // Takes the socket file away after a normal stop, so senders do not find a path that nobody
    // reads.
    platform::remove_file(smsserver::kListenPath);
    return 0;
}
