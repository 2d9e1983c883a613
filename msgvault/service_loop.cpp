// The service loop: msgvault's four unix datagram sockets, one datagram per
// readable socket per pass, and the handler of each kind of datagram.
#include "msgvault.h"
#include "requests.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace msgvault {

namespace {

// Reads at most 512 bytes of one datagram as a text; false when nothing came.
bool read_request(int fd, std::string& text) {
    char buffer[kMaxRequest + 1];
    ssize_t n = ::recv(fd, buffer, kMaxRequest, 0);
    if (n < 1) return false;
    text = datagram_text(buffer, static_cast<size_t>(n));
    return true;
}

// The failure is logged under the function that wanted the socket.
platform::UniqueFd bind_logged(const char* function, const char* path) {
    platform::UniqueFd fd = platform::bind_unix_dgram(path);
    if (!fd) {
        platform::log_debug(kUnit, function, "bind: %s: %s", path, std::strerror(errno));
    }
    return fd;
}

// The socket a datagram came from, as a log line names it: its logical path,
// or what kind of socket it is when it has no path.
std::string sender_name(const struct sockaddr_un& address, socklen_t length) {
    const size_t path_offset = offsetof(struct sockaddr_un, sun_path);
    if (length <= path_offset) return "an unbound socket";
    if (address.sun_path[0] == '\0') return "an abstract socket";
    std::string path(address.sun_path, strnlen(address.sun_path, length - path_offset));
    const std::string root = platform::root_dir();
    if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == '/') {
        path.erase(0, root.size());
    }
    return path;
}

// One datagram of the message socket: at most `size` bytes of it into
// buffer, and the whole length it had (MSG_TRUNC), so that what is dropped
// can be told by its size. -1 when the read failed.
// host_path, when given, gets the path the sender is bound to as it is on
// the host ("" for an unbound or abstract one): where an acknowledgement goes.
ssize_t receive_datagram(int fd, char* buffer, size_t size, std::string& sender, int flags = 0,
                         std::string* host_path = nullptr) {
    struct sockaddr_un address;
    socklen_t length = sizeof address;
    std::memset(&address, 0, sizeof address);
    ssize_t n;
    do {
        n = ::recvfrom(fd, buffer, size, MSG_TRUNC | flags, reinterpret_cast<struct sockaddr*>(&address), &length);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) sender = sender_name(address, length);
    if (n >= 0 && host_path != nullptr) {
        const size_t path_offset = offsetof(struct sockaddr_un, sun_path);
        host_path->clear();
        if (length > path_offset && address.sun_path[0] != '\0')
            host_path->assign(address.sun_path, strnlen(address.sun_path, length - path_offset));
    }
    return n;
}

void send_display_reply(State& state, int count, const std::string& path) {
    std::string reply = std::to_string(count) + " " + path;
    reply += '\0';
    // a page that does not read its reply at once will not get it
    if (!send_reply(state.inbox_query_socket.get(), kInboxQueryReplyPath, reply, 0)) {
        platform::log_debug(kUnit, "handle_inbox_query", "send to %s: %s", kInboxQueryReplyPath,
                            std::strerror(errno));
        // nobody will read the page
        platform::remove_file(path);
    }
}

}  // namespace

ReplySender::ReplySender(int fd, const char* logical_path, double wait_seconds)
    : fd_(fd), addressed_(platform::unix_address(logical_path, address_)) {
    if (wait_seconds > 0) {
        // a send to a full queue sleeps until the reader takes a datagram, at most this long
        struct timeval limit = platform::scaled_timeval(wait_seconds);
        if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;  // zero would mean for ever
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0) flags_ = 0;
    }
}

bool ReplySender::send(const std::string& bytes) {
    if (!addressed_) return false;
    // no handlers are installed: a signal that interrupts the send ends the daemon anyway
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), flags_, reinterpret_cast<struct sockaddr*>(&address_),
                         sizeof address_);
    return n >= 0 && static_cast<size_t>(n) == bytes.size();
}

bool send_reply(int fd, const char* logical_path, const std::string& bytes, double wait_seconds) {
    return ReplySender(fd, logical_path, wait_seconds).send(bytes);
}

bool read_setting(const char* logical_path, const char* key, std::string& value, int piece_size) {
    std::string text;
    if (!platform::read_file(logical_path, text)) return false;
    return find_setting_in_text(text.data(), text.size(), key, value, piece_size);
}

bool bind_sockets(State& state) {
    state.message_socket = bind_logged("bind_sockets", kMessageSocketPath);
    if (state.message_socket) state.inbox_query_socket = bind_logged("bind_sockets", kInboxQuerySocketPath);
    if (state.inbox_query_socket) state.recvapi_socket = bind_logged("bind_sockets", kRecvApiSocketPath);
    if (!state.recvapi_socket) {
        state.message_socket.reset();
        state.inbox_query_socket.reset();
        return false;
    }
    std::string status;
    read_setting(kHttpServerConf, "status", status, 255);
    state.push_mode = status != "disable";
    if (state.push_mode) {
        state.push_socket = bind_logged("bind_sockets", kPushSocketPath);
        if (!state.push_socket) {
            state.message_socket.reset();
            state.inbox_query_socket.reset();
            state.recvapi_socket.reset();
            return false;
        }
        platform::log_debug(kUnit, "main", "Connected to Pushagent Socket.");
    }
    return true;
}

bool is_record(const std::string& text) {
    Record record;
    return parse_record(text, record) != RecordStatus::TooFewFields;
}

bool handle_record(State& state, const std::string& text) {
    Record record;
    switch (parse_record(text, record)) {
    case RecordStatus::TooFewFields:
        return false;
    case RecordStatus::BadModemIndex:
        platform::log_debug(kUnit, "handle_record", "record with modem index byte %d dropped",
                            static_cast<unsigned char>(text[4]));
        return true;
    case RecordStatus::Ok: {
        Intake& intake = state.intake;
        const double now = platform::logical_clock();
        if (intake.batch.empty()) intake.batch_opened = now;
        intake.batch_last_record = now;
        intake.batch.push_back(text);
        return true;
    }
    }
    return true;
}

void switch_push_mode(State& state, int32_t value) {
    const bool on = value != 0;
    if (on == state.push_mode) return;
    state.push_mode = on;
    if (on) {
        state.push_socket = bind_logged("switch_push_mode", kPushSocketPath);
        platform::log_debug(kUnit, "switch_push_mode", "push mode on%s",
                            state.push_socket ? "" : ", without a push socket");
    } else {
        state.push_socket.reset();
        platform::log_debug(kUnit, "switch_push_mode", "push mode off");
    }
    // tell the web server that the mode changed; a missing killall is no error
    platform::run_program({"killall", "-USR2", "boa"});
}

namespace {

enum class Read { Nothing, Datagram, PushSwitch };

// Two datagrams make a message: the header, then whatever datagram comes
// next, whoever sends it. A stray header therefore takes the next sender's
// header as its record, and that sender's record is then read as a header:
// the message is lost. The protocol stays as it is; every datagram dropped
// is logged with the socket it came from and its length. A record goes into
// the batch of this pass; a push-mode switch is handed back, for it changes
// how the records after it are stored.
Read read_message(State& state, int flags, int32_t& switch_value) {
    const int fd = state.message_socket.get();
    const char* const function = "handle_message_socket";
    char bytes[inbox_message_header::kNumberedSize];
    std::string header_sender;
    // only the first 16 bytes of a header datagram are read (8, and the
    // record's number when its sender asks for an acknowledgement); the rest
    // is dropped with it
    ssize_t n = receive_datagram(fd, bytes, sizeof bytes, header_sender, flags);
    if (n < 0) return Read::Nothing;
    const inbox_message_header::RecordNumber number =
        inbox_message_header::decode_number(bytes, n < 16 ? static_cast<size_t>(n) : 16);
    Header header;
    if (!parse_header(bytes, n < 8 ? static_cast<size_t>(n) : 8, header)) {
        platform::log_debug(kUnit, function, "header of %zd bytes from %s ignored", n, header_sender.c_str());
        return Read::Datagram;
    }
    if (header.type == kHeaderPushMode) {
        switch_value = header.value;
        return Read::PushSwitch;
    }
    if (header.type != kHeaderRecord) {
        platform::log_debug(kUnit, function,
                            "datagram of %zd bytes from %s dropped: type %d is neither a record header nor a "
                            "push-mode switch",
                            n, header_sender.c_str(), static_cast<int>(header.type));
        return Read::Datagram;
    }

    char record[contract::kInboxRecordReadSize + 1];
    size_t take = header.value <= 0 ? 0 : static_cast<size_t>(header.value);
    if (take > contract::kInboxRecordReadSize) take = contract::kInboxRecordReadSize;
    // with nothing to take, the datagram is still read, and so dropped
    std::string record_sender, record_host_path;
    // in a burst the record is already there; else it is waited for
    n = receive_datagram(fd, record, take, record_sender, MSG_DONTWAIT, &record_host_path);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        if (platform::select_wait(fd + 1, &readable, nullptr, kRecordWaitSeconds) <= 0) {
            platform::log_debug(kUnit, function, "no record followed the header from %s; header dropped",
                                header_sender.c_str());
            return Read::Datagram;
        }
        n = receive_datagram(fd, record, take, record_sender, 0, &record_host_path);
    }
    if (n < 0) return Read::Datagram;
    const size_t got = static_cast<size_t>(n) < take ? static_cast<size_t>(n) : take;
    if (got >= 1) {
        const std::string text = datagram_text(record, got);
        // Only a record counts for its header's number: what follows the
        // header of a forwarder killed before its record is no record (the
        // next forwarder's first datagram), and its number was never stored.
        if (is_repeat(state, record_host_path, number) && is_record(text)) {
            note_numbered_record(state, record_host_path, number);
            platform::log_debug(kUnit, function, "record %u of series %u from %s read before: dropped as a repeat",
                                number.number, number.series, record_sender.c_str());
            return Read::Datagram;
        }
        if (handle_record(state, text)) {
            // taken, stored or not: sent again it would be dropped again
            note_numbered_record(state, record_host_path, number);
            return Read::Datagram;
        }
    }
    platform::log_debug(kUnit, function,
                        "datagram of %zd bytes from %s taken as the record of a header from %s and dropped: %s", n,
                        record_sender.c_str(), header_sender.c_str(),
                        got == 0 ? "its header announced no bytes" : "it is no message record");
    return Read::Datagram;
}

}  // namespace

void handle_message_socket(State& state) {
    // the first read waits (the socket was readable), the others take only what is there
    int flags = 0;
    while (state.message_socket && state.intake.batch.size() < kMaxBatch) {
        int32_t switch_value = 0;
        const Read read = read_message(state, flags, switch_value);
        if (read == Read::Nothing) break;
        if (read == Read::PushSwitch) {
            // the records before the switch are stored as the mode they came in
            store_batch(state);
            switch_push_mode(state, switch_value);
        }
        flags = MSG_DONTWAIT;
    }
    if (!batch_stays_open(state)) store_batch(state);
}

void handle_inbox_query(State& state, const std::string& text) {
    InboxQuery query = parse_inbox_query(text);
    switch (query.kind) {
    case InboxQueryKind::Display: {
        int count = count_modem_messages(state, query.modem);
        std::string path;
        if (!list_modem_page(state, query.modem, query.first_row, path)) {
            // the page cannot be made: answered as a request that names no page
            send_display_reply(state, 0, path);
            return;
        }
        send_display_reply(state, count, path);
        return;
    }
    case InboxQueryKind::BadDisplay:
        // the page waits for an answer: an empty listing
        platform::log_debug(kUnit, "handle_inbox_query", "display request without a modem 1-8 and a first row: %s",
                            text.c_str());
        send_display_reply(state, 0, empty_display_path());
        return;
    case InboxQueryKind::Clear:
        clear_modem_messages(state, query.modem);
        return;
    case InboxQueryKind::BadClear:
        platform::log_debug(kUnit, "handle_inbox_query", "clear request without a modem 1-8 ignored: %s",
                            text.c_str());
        return;
    case InboxQueryKind::Other:
        return;
    }
}

void handle_recvapi_request(State& state, const std::string& text) {
    RecvApiRequest request = parse_recvapi_request(text);
    if (request.format >= 0) state.recvapi_format = request.format;
    switch (request.command) {
    case RecvApiCommand::QueryCount:
        handle_querycount(state, request.fields);
        return;
    case RecvApiCommand::RecvMsg:
        handle_recvmsg(state, request.fields);
        return;
    case RecvApiCommand::Incomplete:
        platform::log_debug(kUnit, "handle_recvapi_request", "%s request with only %zu fields matches nothing",
                            request.name.c_str(), request.fields.size());
        answer_incomplete_request(state, request.name == "querycount");
        return;
    case RecvApiCommand::None:
        return;
    }
}

void validate_req_from_pushagent(State& state, const std::string& text) {
    switch (classify_notice(text)) {
    case Notice::RequestData:
        nonpolling_deliver_unread(state);
        return;
    case Notice::DeliverySuccess:
        platform::log_debug(kUnit, "validate_req_from_pushagent", "Received NP_DELIVERY_SUCCESS");
        set_messages_read(state);
        return;
    case Notice::DeliveryFailed:
        platform::log_debug(kUnit, "validate_req_from_pushagent", "Received NP_DELIVERY_FAILED");
        nonpolling_message_failure(state);
        return;
    case Notice::None:
        return;
    }
}

void process_request(State& state) {
    if (state.push_socket) platform::log_debug(kUnit, "process_request", "pushagent_fp>0");
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        int highest = -1;
        const int push_fd = state.push_socket.get();
        // with the most records held, new ones wait in the forwarder's spool
        const int message_fd = takes_new_records(state) ? state.message_socket.get() : -1;
        for (int fd : {message_fd, state.inbox_query_socket.get(), state.recvapi_socket.get(), push_fd,
                       state.outcomes.socket.get()}) {
            if (fd < 0) continue;
            FD_SET(fd, &readable);
            if (fd > highest) highest = fd;
        }
        // no handlers are installed, so any signal that interrupts the wait ends the loop
        double timeout = seconds_to_next_step(state);
        const double to_acknowledgement = seconds_to_acknowledgement(state);
        if (to_acknowledgement >= 0 && (timeout < 0 || to_acknowledgement < timeout)) timeout = to_acknowledgement;
        int ready = platform::select_once(highest + 1, &readable, nullptr, timeout);
        if (ready < 0) break;
        run_timed_steps(state);
        const bool records_came = ready > 0 && message_fd >= 0 && FD_ISSET(message_fd, &readable);
        if (records_came) handle_message_socket(state);
        // An open batch is stored once nothing more came in time, and before
        // any other request is served: a page, a poller or pushagent sees
        // every record read before its request, as when each pass stored its own.
        if (!state.intake.batch.empty() &&
            (!records_came || ready > 1 || seconds_to_batch_commit(state) == 0)) {
            store_batch(state);
        }
        // what is stored or held in the spool is safe: its senders hear it at once
        acknowledge_safe_records(state);
        if (ready == 0) continue;

        std::string text;
        if (FD_ISSET(state.inbox_query_socket.get(), &readable) &&
            read_request(state.inbox_query_socket.get(), text)) {
            handle_inbox_query(state, text);
        }
        if (FD_ISSET(state.recvapi_socket.get(), &readable) && read_request(state.recvapi_socket.get(), text)) {
            handle_recvapi_request(state, text);
        }
        // the record or a switch in this pass may have closed it
        if (push_fd >= 0 && state.push_socket.get() == push_fd && FD_ISSET(push_fd, &readable) &&
            read_request(push_fd, text)) {
            validate_req_from_pushagent(state, text);
        }
        if (state.outcomes.socket && FD_ISSET(state.outcomes.socket.get(), &readable)) {
            // pushed as a received message is: a delivery starts at once
            const bool to_push = outcomes_to_push(state);
            if (handle_outcome_socket(state.outcomes, to_push) && to_push) nonpolling_deliver_unread(state);
        }
    }
    platform::log_debug(kUnit, "process_request", "waiting failed: %s", std::strerror(errno));
    // what was read is stored before the sockets go
    store_batch(state);
    state.message_socket.reset();
    state.inbox_query_socket.reset();
    state.recvapi_socket.reset();
    state.outcomes.socket.reset();
}

}  // namespace msgvault
