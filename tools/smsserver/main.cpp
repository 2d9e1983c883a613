// smsserver stand-in: forwards received-message records to the inbox store.
// Runs in the foreground until SIGINT or SIGTERM.
#include "forwarder.h"
#include "inbox_message_header.h"
#include "platform.h"
#include "received_record.h"
#include "record_spool.h"
#include "socket_keeper.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

// Set by the handler, tested by the main loop and also handed to select_wait.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

// Records read from the modem daemons per pass before the spool is served again.
constexpr int kMostReadAtOnce = 256;
// Logical seconds between two tries while msgvault is away, and while its queue is full.
constexpr double kPeerAwayRetry = 0.5;
constexpr double kPeerBusyRetry = 0.01;
// How long a record waits for room once its header went: msgvault reads the
// header only once the datagrams before it are read, so room comes at once
// after it, and msgvault waits 5 (logical) seconds for the record. Nothing
// else is done meanwhile (a spool write's sync could outlast that wait).
constexpr double kRecordWait = 4.0;
// How long a send waits for room in msgvault's queue before the record is
// spooled: about one of msgvault's commits, during which its queue (a few
// datagrams) fills. The kernel wakes the send as soon as msgvault reads, so
// a burst goes on at once instead of after a retry. Once such a wait ran
// out, the next tries do not wait until a send goes through again: a
// msgvault that does not read must not keep the modem daemons unread.
constexpr double kRoomWait = 0.02;
// The type of the datagram that opens each connection to msgvault: neither
// a record header (1) nor a push-mode switch (4).
constexpr int32_t kOpeningType = 0;
// Logical seconds between two looks whether msgvault's socket was bound anew
// while records it was sent are not acknowledged.
constexpr double kPeerCheck = 0.5;

struct SocketFile {
    dev_t device = 0;
    ino_t inode = 0;
    time_t made_s = 0;
    long made_ns = 0;
    bool operator==(const SocketFile& other) const {
        return device == other.device && inode == other.inode && made_s == other.made_s && made_ns == other.made_ns;
    }
};

// A record taken from a modem daemon and not yet acknowledged by msgvault.
struct Kept {
    inbox_message_header::RecordNumber number;
    // in the spool (read back from there when sent), or here
    bool spooled = false;
    uint64_t spool_place = 0;  // among all records the spool took since the start
    std::string record;        // when not spooled
    bool only_in_memory = false;  // waiting, and the spool did not take it
};

struct ForwarderState {
    platform::UniqueFd listen_fd;
    bool listen_inherited = false;  // a supervisor owns the socket: its file stays at the stop
    // bound to kSmsServerStoredSocket, where msgvault's acknowledgements
    // come; connected to msgvault's socket while one is there, so that every
    // record it took went to that one msgvault
    platform::UniqueFd out_fd;
    struct sockaddr_un inbox_address {};
    bool connected = false;
    SocketFile connected_file;  // the socket file it is connected to
    double next_peer_check = 0;
    uint32_t msgvault_run = 0;  // as its first acknowledgement on this connection names it
    bool run_known = false;
    uint32_t series = 0;
    uint32_t next_number = 1;
    // Every record taken and not acknowledged, oldest first: the first
    // `sent` of them went to the msgvault now connected; the rest wait. A
    // record waits in the spool (synced), or (only when the spool's disk
    // takes no more) in memory; one handed on at once, nothing waiting
    // before it, is kept in memory until msgvault has it.
    std::unique_ptr<record_spool::RecordSpool> spool;
    uint64_t spool_taken = 0;     // records the spool took since the start
    uint64_t spool_released = 0;  // records let go from it since the start
    std::deque<Kept> kept;
    size_t sent = 0;
    size_t memory_waiting = 0;  // waiting records the spool did not take
    double next_try = 0;  // logical clock of the next hand-on while records wait
    bool record_owed = false;  // the oldest waiting record's header went, the record not yet
    bool opening_owed = false;  // the datagram that opens a connection has not gone yet
    bool away_reported = false;
    bool peer_stalled = false;  // a wait for room in msgvault's queue ran out
    unsigned long forwarded = 0;
    unsigned long acknowledged = 0;
    unsigned long handed_again = 0;
};

bool waiting(const ForwarderState& state) { return state.sent < state.kept.size(); }

bool peer_gone(int error) {
    return error == ECONNREFUSED || error == ENOENT || error == ENOTDIR || error == ENOTCONN ||
           error == EDESTADDRREQ;
}

// "stored <run> <series> <number>" from msgvault: every record up to that
// number went to it on this connection, in order, and it has them.
void release_acknowledged(ForwarderState& state, uint32_t run, inbox_message_header::RecordNumber number) {
    if (!state.run_known || run != state.msgvault_run) {
        // once per connection: which start of msgvault it is (another start is another number)
        state.run_known = true;
        state.msgvault_run = run;
        std::printf("smsserver: msgvault (run %u) acknowledges what it stores\n", run);
    }
    // the last record sent to it that the answer covers: those of an earlier
    // start (from the spool) come first, each series in order of its numbers
    size_t covered = 0;
    for (size_t i = 0; i < state.sent; ++i) {
        const inbox_message_header::RecordNumber& sent = state.kept[i].number;
        if (sent.series == number.series && sent.number <= number.number) covered = i + 1;
    }
    size_t released_from_spool = 0;
    for (; covered > 0; --covered) {
        if (state.kept.front().spooled) ++released_from_spool;
        state.kept.pop_front();
        --state.sent;
        ++state.acknowledged;
    }
    if (released_from_spool > 0) {
        // a kill before this is on disk hands them on again (duplicates, never losses)
        state.spool->remove_oldest(released_from_spool);
        state.spool_released += released_from_spool;
    }
}

// Every acknowledgement waiting on the socket. Done before each send and
// before connecting: a send to a msgvault that died, or a connect, empties
// the socket's queue, and what it held would be handed on again.
void receive_acknowledgements(ForwarderState& state) {
    char buffer[128];
    for (;;) {
        const ssize_t n = ::recv(state.out_fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        uint32_t run = 0;
        inbox_message_header::RecordNumber number;
        if (!state.connected || !inbox_message_header::parse_stored(buffer, static_cast<size_t>(n), &run, &number)) {
            continue;
        }
        release_acknowledged(state, run, number);
    }
}

// The msgvault it was connected to is gone: what it had not acknowledged
// waits again, for the next one, oldest first.
void lose_connection(ForwarderState& state) {
    state.connected = false;
    state.record_owed = false;  // the header went to the msgvault that is gone
    if (state.sent > 0) {
        std::printf("smsserver: msgvault is gone: the %zu records it had not acknowledged are handed on again\n",
                    state.sent);
    }
    state.handed_again += state.sent;
    state.sent = 0;
}

// Which socket file is bound at msgvault's path: a msgvault started again
// binds a new one. The inode alone does not tell (a file system gives a
// removed file's inode to the next new one); with the time of its making
// (nanoseconds) it does.
SocketFile inbox_socket_file(const ForwarderState& state) {
    struct stat status {};
    SocketFile file;
    if (::stat(state.inbox_address.sun_path, &status) != 0) return file;
    file.device = status.st_dev;
    file.inode = status.st_ino;
    file.made_s = status.st_ctim.tv_sec;
    file.made_ns = status.st_ctim.tv_nsec;
    return file;
}

// A msgvault killed says nothing to the sockets connected to it: while it
// has records not acknowledged, the forwarder looks now and then whether
// another msgvault has bound the socket since.
void check_msgvault_bound_anew(ForwarderState& state) {
    if (!state.connected || state.sent == 0 || platform::logical_clock() < state.next_peer_check) return;
    state.next_peer_check = platform::logical_clock() + kPeerCheck;
    if (inbox_socket_file(state) == state.connected_file) return;
    receive_acknowledgements(state);
    lose_connection(state);
    state.next_try = 0;
}

// 0 when connected to the msgvault bound now; else an errno. A new
// connection is a msgvault that never saw what this one sent: every record
// not acknowledged is handed on again, oldest first.
int connect_to_msgvault(ForwarderState& state) {
    if (state.connected) return 0;
    receive_acknowledgements(state);
    // the same socket file before and after: the connection is to the msgvault bound there
    const SocketFile before = inbox_socket_file(state);
    if (::connect(state.out_fd.get(), reinterpret_cast<const struct sockaddr*>(&state.inbox_address),
                  sizeof state.inbox_address) != 0) {
        return errno;
    }
    if (before.inode == 0 || !(inbox_socket_file(state) == before)) return EAGAIN;
    state.connected = true;
    state.opening_owed = true;
    state.connected_file = before;
    state.next_peer_check = platform::logical_clock() + kPeerCheck;
    state.run_known = false;
    return 0;
}

// 0 when the whole datagram went; else an errno (EAGAIN: the queue is
// full). Without MSG_DONTWAIT a send waits for room, at most kRoomWait (SO_SNDTIMEO).
int send_datagram(ForwarderState& state, const std::string& bytes) {
    const int flags = state.peer_stalled ? MSG_DONTWAIT : 0;
    ssize_t n;
    do {
        n = ::send(state.out_fd.get(), bytes.data(), bytes.size(), flags);
    } while (n < 0 && errno == EINTR && !stop_requested);
    if (n == static_cast<ssize_t>(bytes.size())) return 0;
    const int error = n < 0 ? errno : EMSGSIZE;
    if (peer_gone(error)) lose_connection(state);
    return error;
}

// One message to msgvault: the numbered header, then the record. msgvault
// takes whatever datagram comes after a header as its record, so once the
// header went the record is owed: the next datagram sent is that record,
// however long its queue stays full, unless that msgvault is gone (its
// header with it). 0 when the record went; else an errno (EAGAIN: the queue is full).
int send_pair(ForwarderState& state, const std::string& record, inbox_message_header::RecordNumber number) {
    int error = connect_to_msgvault(state);
    if (error != 0) return error;
    receive_acknowledgements(state);
    if (state.opening_owed) {
        // A forwarder killed between a header and its record leaves that
        // header waiting at msgvault, which takes the next datagram as its
        // record: an 8-byte header of type 0 (nothing) first, so that the
        // header of the first record is read as a header. Without such a
        // header waiting, msgvault drops it unread.
        error = send_datagram(state, inbox_message_header::encode(kOpeningType, 0));
        if (error == EAGAIN || error == EWOULDBLOCK) state.peer_stalled = true;
        if (error != 0) return error;
        state.opening_owed = false;
    }
    if (!state.record_owed) {
        error = send_datagram(state, inbox_message_header::encode_numbered(static_cast<int32_t>(record.size()), number));
        if (error == EAGAIN || error == EWOULDBLOCK) state.peer_stalled = true;
        if (error != 0) return error;
        state.record_owed = true;
    }
    const double deadline = platform::logical_clock() + kRecordWait;
    for (;;) {
        error = send_datagram(state, record);
        if (error == 0) {
            state.record_owed = false;
            state.peer_stalled = false;
            return 0;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) return error;
        if (platform::logical_clock() >= deadline) {
            state.peer_stalled = true;
            return EAGAIN;
        }
        if (state.peer_stalled) platform::sleep_logical(0.001);
        receive_acknowledgements(state);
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
bool hand_on(ForwarderState& state, const std::string& record, inbox_message_header::RecordNumber number) {
    const int error = send_pair(state, record, number);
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

// The text of a kept record, from memory or the spool.
bool text_of(const ForwarderState& state, const Kept& kept, std::string& record) {
    if (!kept.spooled) {
        record = kept.record;
        return true;
    }
    std::string entry;
    if (!state.spool->read(static_cast<size_t>(kept.spool_place - state.spool_released), entry)) return false;
    inbox_message_header::RecordNumber number;
    smsserver::read_spool_entry(entry, &number, &record);
    return true;
}

// A record that waits: in the spool, with its number, or (its disk full) in
// memory; the modem daemons are not read while one waits in memory, so they
// keep theirs.
void keep_waiting(ForwarderState& state, Kept& kept) {
    switch (state.spool->append_beyond_bound(smsserver::spool_entry(kept.number, kept.record))) {
    case record_spool::RecordSpool::Append::stored:
        kept.spooled = true;
        kept.spool_place = state.spool_taken++;
        kept.record.clear();
        return;
    case record_spool::RecordSpool::Append::full:
    case record_spool::RecordSpool::Append::failed:
        std::fprintf(stderr, "smsserver: the spool %s takes no more records (%s); they wait in memory and the "
                             "modem daemons are not read until msgvault has them\n",
                     state.spool->path().c_str(), std::strerror(errno));
        kept.only_in_memory = true;
        ++state.memory_waiting;
        return;
    }
}

// The waiting records to msgvault, oldest first, while it takes them.
void hand_on_waiting(ForwarderState& state) {
    if (!waiting(state) || platform::logical_clock() < state.next_try) return;
    size_t handed = 0;
    std::string record;
    while (waiting(state) && !stop_requested) {
        Kept& next = state.kept[state.sent];
        if (!text_of(state, next, record)) break;
        if (!hand_on(state, record, next.number)) break;
        if (next.only_in_memory) {
            next.only_in_memory = false;
            --state.memory_waiting;
        }
        ++state.sent;
        ++handed;
    }
    if (!waiting(state) && (state.away_reported || handed > 0)) {
        if (state.away_reported) std::fprintf(stderr, "smsserver: %s takes records again\n", smsserver::kInboxPath);
        state.away_reported = false;
    }
    std::fflush(stdout);
}

void forward_record(ForwarderState& state, const char* data, size_t length) {
    Kept kept;
    kept.number = {state.series, state.next_number++};
    kept.record.assign(data, length);
    // newer records go behind the waiting ones, so that the order stays
    if (!waiting(state) && hand_on(state, kept.record, kept.number)) {
        state.kept.push_back(std::move(kept));
        ++state.sent;
        return;
    }
    keep_waiting(state, kept);
    state.kept.push_back(std::move(kept));
}

// One datagram from a modem daemon; false when none was waiting. It is
// looked at first and taken from the socket only once it is handed on or
// spooled: killed in between, the forwarder reads it again at its next
// start (when a supervisor keeps the socket), and loses nothing.
bool serve_one_datagram(ForwarderState& state) {
    char buffer[4096];
    ssize_t n = ::recv(state.listen_fd.get(), buffer, sizeof buffer, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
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
    // now it is taken (a read of no bytes takes the datagram whole)
    while (::recv(state.listen_fd.get(), buffer, 0, MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
    return true;
}

// The modem daemons are read while the spool has room, nothing waits in
// memory, and msgvault has acknowledged enough of what it was sent.
bool takes_datagrams(const ForwarderState& state) {
    return state.memory_waiting == 0 && !state.spool->full() && state.kept.size() < smsserver::kMaxKept;
}

// A series no earlier start is likely to have used, never 0.
uint32_t pick_series() {
    std::random_device random;
    uint32_t series = 0;
    while (series == 0) series = random();
    return series;
}

}  // namespace

int main(int argc, char** argv) {
    bool real_root = false;
    if (argc > 1 && std::strcmp(argv[1], "--real-root") == 0) {
        real_root = true;
        --argc;
        ++argv;
    }
    enum class Role { Forwarder, FromKeeper, Keeper } role = Role::Forwarder;
    if (argc > 1 && std::strcmp(argv[1], "--keep-socket") == 0) role = Role::Keeper;
    if (argc > 1 && std::strcmp(argv[1], "--from-keeper") == 0) role = Role::FromKeeper;
    if (role != Role::Forwarder) {
        --argc;
        ++argv;
    }
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: smsserver [--real-root] [--keep-socket | --from-keeper]\n"
                    "Binds %s (under $GSMGW_ROOT) and forwards each received-message record to\n"
                    "%s as a numbered header datagram (type 1, length, series, number)\n"
                    "and the record, from its own socket %s, connected to msgvault's.\n"
                    "Every record is kept until msgvault answers \"stored <run> <series> <number>\"\n"
                    "for it or a later one; when msgvault's socket is bound anew (msgvault\n"
                    "started again) the records it had not acknowledged are handed on again, in\n"
                    "order. A record msgvault does not take at once (away, or its queue full)\n"
                    "waits, synced, in the spool %s and is handed on in order\n"
                    "later; what is not acknowledged at a stop stays there for the next start.\n"
                    "A socket a supervisor hands on (LISTEN_FDS=1 and LISTEN_PID, descriptor 3,\n"
                    "as a systemd socket unit does) is used instead of binding one: each\n"
                    "datagram is taken from it only once handed on or spooled, so a kill loses\n"
                    "nothing that waited there. A spooled record keeps its number, and msgvault\n"
                    "drops one it already has as a repeat.\n"
                    "With --keep-socket it only binds %s and keeps it open, handing it\n"
                    "on %s to each forwarder started with --from-keeper (make run does\n"
                    "so), so that what the modem daemons send while the forwarder is started\n"
                    "again waits in the socket.\n"
                    "API results (\"SMSGapi <id> <status>\") are printed. Stops on SIGINT or SIGTERM.\n"
                    "Without GSMGW_ROOT it refuses to run on the machine's real /var unless\n"
                    "--real-root is given.\n",
                    smsserver::kListenPath, smsserver::kInboxPath, smsserver::kStoredPath, smsserver::kSpoolPath,
                    smsserver::kListenPath, smsserver::kKeeperPath);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "smsserver: unknown argument %s (see --help)\n", argv[1]);
        return 2;
    }
    if (platform::refuse_real_root("smsserver", real_root)) return 2;
    platform::install_stop_handler(on_stop_signal);

    if (role == Role::Keeper) return smsserver::run_socket_keeper(&stop_requested);

    ForwarderState state;
    if (role == Role::FromKeeper) {
        state.listen_fd = smsserver::socket_from_keeper();
        if (!state.listen_fd) {
            // binding one would take the keeper's socket file away from it
            std::fprintf(stderr, "smsserver: no socket from the keeper on %s: %s\n",
                         platform::host_path(smsserver::kKeeperPath).c_str(), std::strerror(errno));
            return 1;
        }
    } else {
        state.listen_fd = platform::inherited_dgram_socket();
    }
    state.listen_inherited = state.listen_fd.valid();
    if (!state.listen_inherited) state.listen_fd = platform::bind_unix_dgram(smsserver::kListenPath);
    if (!state.listen_fd) {
        std::fprintf(stderr, "smsserver: bind: %s: %s\n", platform::host_path(smsserver::kListenPath).c_str(),
                     std::strerror(errno));
        return 1;
    }
    state.out_fd = platform::bind_unix_dgram(smsserver::kStoredPath);
    if (!state.out_fd) {
        std::fprintf(stderr, "smsserver: bind: %s: %s\n", platform::host_path(smsserver::kStoredPath).c_str(),
                     std::strerror(errno));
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
    state.series = pick_series();
    state.spool.reset(new record_spool::RecordSpool(smsserver::kSpoolPath, smsserver::kMaxSpooled));
    if (!state.spool->open()) {
        std::fprintf(stderr, "smsserver: cannot open the spool %s: %s\n",
                     platform::host_path(smsserver::kSpoolPath).c_str(), std::strerror(errno));
        return 1;
    }
    if (!state.spool->empty()) {
        // handed on before, perhaps, but not acknowledged: msgvault may get some twice
        std::printf("smsserver: %zu records in the spool %s from an earlier run; handed on first\n",
                    state.spool->count(), smsserver::kSpoolPath);
        for (size_t i = 0; i < state.spool->count(); ++i) {
            // the number it was handed on under, so that a msgvault that
            // has it drops it as a repeat; one an older forwarder spooled gets one now
            Kept kept;
            std::string entry, record;
            if (!state.spool->read(i, entry) || !smsserver::read_spool_entry(entry, &kept.number, &record)) {
                kept.number = {state.series, state.next_number++};
            }
            kept.spooled = true;
            kept.spool_place = state.spool_taken++;
            state.kept.push_back(std::move(kept));
        }
    }
    std::printf("smsserver: listening on %s%s\n", smsserver::kListenPath,
                state.listen_inherited ? " (a socket its supervisor keeps)" : "");
    std::fflush(stdout);

    while (!stop_requested) {
        check_msgvault_bound_anew(state);
        hand_on_waiting(state);
        fd_set readable;
        FD_ZERO(&readable);
        const bool reading = takes_datagrams(state);
        if (reading) FD_SET(state.listen_fd.get(), &readable);
        FD_SET(state.out_fd.get(), &readable);
        double timeout = -1;
        if (waiting(state)) {
            timeout = state.next_try - platform::logical_clock();
            if (timeout < 0) timeout = 0;
        } else if (state.connected && state.sent > 0) {
            timeout = std::max(0.0, state.next_peer_check - platform::logical_clock());
        }
        const int highest = std::max(state.listen_fd.get(), state.out_fd.get());
        int ready = platform::select_wait(highest + 1, &readable, nullptr, timeout, &stop_requested);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::perror("smsserver: select");
            return 1;
        }
        if (ready > 0 && FD_ISSET(state.out_fd.get(), &readable)) receive_acknowledgements(state);
        if (ready > 0 && reading && FD_ISSET(state.listen_fd.get(), &readable)) {
            for (int i = 0; i < kMostReadAtOnce && takes_datagrams(state) && serve_one_datagram(state); ++i) {
            }
            // the live view once a pass, not one write per record
            std::fflush(stdout);
        }
    }
    receive_acknowledgements(state);
    // what msgvault has not acknowledged stays in the spool for the next
    // start; what went to it from memory it has (only what waited in memory is lost)
    std::printf("smsserver: stopped, %lu forwarded, %lu acknowledged, %lu handed on again, %zu waiting in the spool, "
                "%zu lost with the memory\n",
                state.forwarded, state.acknowledged, state.handed_again, state.spool->count(), state.memory_waiting);
    if (!state.listen_inherited) platform::remove_file(smsserver::kListenPath);
    platform::remove_file(smsserver::kStoredPath);
    return 0;
}
