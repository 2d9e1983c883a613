// smsserver stand-in: forwards received-message records to the inbox store.
// Runs in the foreground until SIGINT or SIGTERM.
#include "forwarder.h"
#include "platform.h"
#include "received_record.h"
#include "record_spool.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

// Records read from the modem daemons per pass before the spool is served again.
constexpr int kMostReadAtOnce = 256;
// Logical seconds between two tries while msgvault is away, and while its queue is full.
constexpr double kPeerAwayRetry = 0.5;
constexpr double kPeerBusyRetry = 0.01;
// How long a send waits for room in msgvault's queue before the record is
// spooled: about one of msgvault's commits, during which its queue (a few
// datagrams) fills. The kernel wakes the send as soon as msgvault reads, so
// a burst goes on at once instead of after a retry. Once such a wait ran
// out, the next tries do not wait until a send goes through again: a
// msgvault that does not read must not keep the modem daemons unread.
constexpr double kRoomWait = 0.02;
// How long a record waits for room once its header went: msgvault reads the
// header only once the datagrams before it are read, so room comes at once
// after it, and msgvault waits 5 (logical) seconds for the record. Nothing
// else is done meanwhile (a spool write's sync could outlast that wait).
constexpr double kRecordWait = 4.0;

struct ForwarderState {
    platform::UniqueFd listen_fd;
    platform::UniqueFd out_fd;
    struct sockaddr_un inbox_address {};
    // what msgvault has not taken yet, oldest first: on disk, and (only when
    // the spool's disk takes no more) in memory after it
    std::unique_ptr<record_spool::RecordSpool> spool;
    std::deque<std::string> unspooled;
    double next_try = 0;  // logical clock of the next hand-on while records wait
    bool record_owed = false;  // the oldest waiting record's header went, the record not yet
    ino_t owed_to = 0;         // the inode of the socket that has that header
    bool away_reported = false;
    bool peer_stalled = false;  // a wait for room in msgvault's queue ran out
    unsigned long forwarded = 0;
    unsigned long spooled = 0;
};

bool waiting(const ForwarderState& state) { return !state.spool->empty() || !state.unspooled.empty(); }

// The socket file's inode: a msgvault started again binds a new one, and a
// header sent to the old one is gone with it.
ino_t inbox_inode(const ForwarderState& state) {
    struct stat status {};
    return ::stat(state.inbox_address.sun_path, &status) == 0 ? status.st_ino : 0;
}

bool peer_gone(int error) { return error == ECONNREFUSED || error == ENOENT || error == ENOTDIR; }

// One message to msgvault: the header, then the record. msgvault takes
// whatever datagram comes after a header as its record, so once the header
// went the record is owed: the next datagram sent is that record, however
// long its queue stays full, unless that msgvault is gone (its header with
// it). 0 when the record went; else an errno (EAGAIN: the queue is full).
int send_pair(ForwarderState& state, const std::string& record) {
    const auto* address = reinterpret_cast<const struct sockaddr*>(&state.inbox_address);
    // without MSG_DONTWAIT a send waits for room, at most kRoomWait (SO_SNDTIMEO)
    const int flags = state.peer_stalled ? MSG_DONTWAIT : 0;
    ssize_t n;
    if (!state.record_owed) {
        const std::string header = smsserver::frame_header(static_cast<uint32_t>(record.size()));
        do {
            n = ::sendto(state.out_fd.get(), header.data(), header.size(), flags, address,
                         sizeof state.inbox_address);
        } while (n < 0 && errno == EINTR && !stop_requested);
        if (n != static_cast<ssize_t>(header.size())) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) state.peer_stalled = true;
            return n < 0 ? errno : EMSGSIZE;
        }
        state.record_owed = true;
        state.owed_to = inbox_inode(state);
    }
    const double deadline = platform::logical_clock() + kRecordWait;
    for (;;) {
        if (inbox_inode(state) != state.owed_to) {
            // another msgvault since the header: it never saw it
            state.record_owed = false;
            return EAGAIN;
        }
        n = ::sendto(state.out_fd.get(), record.data(), record.size(), flags, address,
                     sizeof state.inbox_address);
        if (n == static_cast<ssize_t>(record.size())) {
            state.record_owed = false;
            state.peer_stalled = false;
            return 0;
        }
        const int error = n < 0 ? errno : EMSGSIZE;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            if (peer_gone(error)) state.record_owed = false;
            return error;
        }
        if (platform::logical_clock() >= deadline) {
            state.peer_stalled = true;
            return EAGAIN;
        }
        if (flags == MSG_DONTWAIT) platform::sleep_logical(0.001);
    }
}

void report_forwarded(ForwarderState& state, const std::string& record) {
    ++state.forwarded;
    int index = 0;
    received_record::fields_start(record.data(), record.size(), &index);
    std::printf("forwarded modem %d (%zu bytes): %s\n", index + 1, record.size(),
                smsserver::printable(record.data(), record.size()).c_str());
}

// Whether msgvault took the record; when not, when to try again.
bool hand_on(ForwarderState& state, const std::string& record) {
    const int error = send_pair(state, record);
    if (error == 0) {
        report_forwarded(state, record);
        return true;
    }
    const bool busy = error == EAGAIN || error == EWOULDBLOCK;
    state.next_try = platform::logical_clock() + (busy ? kPeerBusyRetry : kPeerAwayRetry);
    if (!busy && !state.away_reported) {
        state.away_reported = true;
        std::fprintf(stderr, "smsserver: %s takes no records (%s): they wait in %s\n", smsserver::kInboxPath,
                     std::strerror(error), state.spool->path().c_str());
    }
    return false;
}

// A record the spool does not take (its disk full) waits in memory; the
// modem daemons are not read meanwhile, so they keep theirs.
void keep(ForwarderState& state, const std::string& record) {
    ++state.spooled;
    if (state.unspooled.empty()) {
        switch (state.spool->append_beyond_bound(record)) {
        case record_spool::RecordSpool::Append::stored:
            return;
        case record_spool::RecordSpool::Append::full:
        case record_spool::RecordSpool::Append::failed:
            std::fprintf(stderr, "smsserver: the spool %s takes no more records (%s); they wait in memory and the "
                                 "modem daemons are not read until msgvault has them\n",
                         state.spool->path().c_str(), std::strerror(errno));
            break;
        }
    }
    state.unspooled.push_back(record);
}

// The waiting records to msgvault, oldest first, while it takes them.
void hand_on_waiting(ForwarderState& state) {
    if (!waiting(state) || platform::logical_clock() < state.next_try) return;
    size_t handed = 0;
    std::string record;
    while (!state.spool->empty() && !stop_requested) {
        if (!state.spool->oldest(record)) break;
        if (!hand_on(state, record)) break;
        ++handed;
        // one removal for a run of records would send them again after a crash in between
        state.spool->remove_oldest(1);
    }
    while (state.spool->empty() && !state.unspooled.empty() && !stop_requested) {
        if (!hand_on(state, state.unspooled.front())) break;
        ++handed;
        state.unspooled.pop_front();
    }
    if (!waiting(state) && (state.away_reported || handed > 0)) {
        if (state.away_reported) std::fprintf(stderr, "smsserver: %s takes records again\n", smsserver::kInboxPath);
        state.away_reported = false;
    }
    std::fflush(stdout);
}

void forward_record(ForwarderState& state, const char* data, size_t length) {
    const std::string record(data, length);
    // newer records go behind the waiting ones, so that the order stays
    if (!waiting(state) && hand_on(state, record)) return;
    keep(state, record);
}

// One datagram from a modem daemon; false when none was waiting.
bool serve_one_datagram(ForwarderState& state) {
    char buffer[4096];
    ssize_t n = ::recv(state.listen_fd.get(), buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) std::perror("smsserver: recv");
        return false;
    }
    size_t length = static_cast<size_t>(n);
    size_t kept = length < sizeof buffer ? length : sizeof buffer;
    // classify looks at the length first, so a datagram cut by the buffer is only ever "oversized"
    smsserver::Datagram what = smsserver::classify(buffer, length);
    switch (what.kind) {
    case smsserver::Kind::Record:
        forward_record(state, buffer, length);
        break;
    case smsserver::Kind::ApiResult:
        std::printf("SMSGapi %u %d\n", what.api_message_id, what.api_status);
        break;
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
    return true;
}

// The modem daemons are read while the spool has room and nothing waits in memory.
bool takes_datagrams(const ForwarderState& state) { return state.unspooled.empty() && !state.spool->full(); }

}  // namespace

int main(int argc, char** argv) {
    bool real_root = false;
    if (argc > 1 && std::strcmp(argv[1], "--real-root") == 0) {
        real_root = true;
        --argc;
        ++argv;
    }
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: smsserver [--real-root]\n"
                    "Binds %s (under $GSMGW_ROOT) and forwards each received-message record to\n"
                    "%s as a header datagram (type 1, length) and the record. A record\n"
                    "msgvault does not take at once (away, or its queue full) waits, synced, in\n"
                    "the spool %s and is handed on in order later. API results\n"
                    "(\"SMSGapi <id> <status>\") are printed. Stops on SIGINT or SIGTERM.\n"
                    "Without GSMGW_ROOT it refuses to run on the machine's real /var unless\n"
                    "--real-root is given.\n",
                    smsserver::kListenPath, smsserver::kInboxPath, smsserver::kSpoolPath);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "smsserver: unknown argument %s (see --help)\n", argv[1]);
        return 2;
    }
    if (platform::refuse_real_root("smsserver", real_root)) return 2;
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
    struct timeval room_wait = platform::scaled_timeval(kRoomWait);
    if (room_wait.tv_sec == 0 && room_wait.tv_usec == 0) room_wait.tv_usec = 1;  // zero would mean for ever
    if (::setsockopt(state.out_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &room_wait, sizeof room_wait) != 0) {
        std::perror("smsserver: setsockopt SO_SNDTIMEO");
        return 1;
    }
    if (!platform::unix_address(smsserver::kInboxPath, state.inbox_address)) {
        std::fprintf(stderr, "smsserver: the path of %s is too long\n", smsserver::kInboxPath);
        return 1;
    }
    state.spool.reset(new record_spool::RecordSpool(smsserver::kSpoolPath, smsserver::kMaxSpooled));
    if (!state.spool->open()) {
        std::fprintf(stderr, "smsserver: cannot open the spool %s: %s\n",
                     platform::host_path(smsserver::kSpoolPath).c_str(), std::strerror(errno));
        return 1;
    }
    if (!state.spool->empty()) {
        std::printf("smsserver: %zu records in the spool %s from an earlier run; handed on first\n",
                    state.spool->count(), smsserver::kSpoolPath);
    }
    std::printf("smsserver: listening on %s\n", smsserver::kListenPath);
    std::fflush(stdout);

    while (!stop_requested) {
        hand_on_waiting(state);
        fd_set readable;
        FD_ZERO(&readable);
        const bool reading = takes_datagrams(state);
        if (reading) FD_SET(state.listen_fd.get(), &readable);
        double timeout = -1;
        if (waiting(state)) {
            timeout = state.next_try - platform::logical_clock();
            if (timeout < 0) timeout = 0;
        }
        int ready = platform::select_wait(state.listen_fd.get() + 1, &readable, nullptr, timeout, &stop_requested);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::perror("smsserver: select");
            return 1;
        }
        if (ready > 0 && reading) {
            for (int i = 0; i < kMostReadAtOnce && takes_datagrams(state) && serve_one_datagram(state); ++i) {
            }
            // the live view once a pass, not one write per record
            std::fflush(stdout);
        }
    }
    // what msgvault has not taken stays in the spool for the next start (only memory's is lost)
    std::printf("smsserver: stopped, %lu forwarded, %zu waiting in the spool, %zu lost with the memory\n",
                state.forwarded, state.spool->count(), state.unspooled.size());
    platform::remove_file(smsserver::kListenPath);
    return 0;
}
