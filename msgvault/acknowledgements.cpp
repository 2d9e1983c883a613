// Acknowledgements of safe records to the senders that ask for them: the
// forwarder numbers its records, binds its socket and keeps each record
// until msgvault says it is committed (or held in the synced spool), so a
// kill of msgvault loses nothing it had read but not stored yet.
#include "msgvault.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace msgvault {

namespace {

// Senders remembered at most: the forwarder is one; others that bind a
// path and number their records take the rest.
constexpr size_t kMostSenders = 16;
// Logical seconds before an acknowledgement the sender's queue did not take is tried again.
constexpr double kAcknowledgementRetry = 0.1;

Acknowledgements::Sender* find_sender(State& state, const std::string& host_path) {
    for (Acknowledgements::Sender& sender : state.acknowledgements.senders) {
        if (sender.host_path == host_path) return &sender;
    }
    return nullptr;
}

}  // namespace

bool is_repeat(State& state, const std::string& host_path, inbox_message_header::RecordNumber number) {
    if (host_path.empty() || number.series == 0) return false;
    const Acknowledgements::Sender* sender = find_sender(state, host_path);
    return sender != nullptr && sender->last.series == number.series && number.number <= sender->last.number;
}

void note_numbered_record(State& state, const std::string& host_path, inbox_message_header::RecordNumber number) {
    if (host_path.empty() || number.series == 0) return;
    std::vector<Acknowledgements::Sender>& senders = state.acknowledgements.senders;
    if (Acknowledgements::Sender* sender = find_sender(state, host_path)) {
        // a repeat does not take the last one back: the answer still covers it
        if (sender->last.series != number.series || number.number > sender->last.number) sender->last = number;
        sender->due = true;
        return;
    }
    if (senders.size() >= kMostSenders) {
        // one that is owed nothing makes room, else the longest known
        size_t drop = 0;
        for (size_t i = 0; i < senders.size(); ++i) {
            if (!senders[i].due) {
                drop = i;
                break;
            }
        }
        senders.erase(senders.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    senders.push_back({host_path, number, true});
}

namespace {

void send_due_acknowledgements(State& state) {
    Acknowledgements& acks = state.acknowledgements;
    if (!state.message_socket) return;
    bool retry = false;
    for (size_t i = 0; i < acks.senders.size();) {
        Acknowledgements::Sender& sender = acks.senders[i];
        if (!sender.due) {
            ++i;
            continue;
        }
        struct sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, sender.host_path.data(),
                    std::min(sender.host_path.size(), sizeof address.sun_path - 1));
        const std::string text = inbox_message_header::format_stored(acks.run, sender.last);
        ssize_t n;
        do {
            // from the message socket: a sender connected to it takes datagrams only from there
            n = ::sendto(state.message_socket.get(), text.data(), text.size(), MSG_DONTWAIT,
                         reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(text.size())) {
            sender.due = false;
            ++i;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            retry = true;
            ++i;
            continue;
        }
        // gone (killed, or not there yet): the answer is dropped, what it read is
        // remembered, so that what the next one hands on again is known as a repeat
        platform::log_debug(kUnit, "acknowledge_safe_records", "%s: %s; its acknowledgement dropped",
                            sender.host_path.c_str(), n < 0 ? std::strerror(errno) : "sent short");
        sender.due = false;
        ++i;
    }
    acks.next_try = retry ? platform::logical_clock() + kAcknowledgementRetry : 0;
}

}  // namespace

void acknowledge_safe_records(State& state) {
    // a record in a batch not yet committed, or held only in memory, would
    // be lost with the process: no sender hears of it, or of anything after
    // it, until it is stored
    if (!state.intake.batch.empty() || state.intake.spool_short) return;
    send_due_acknowledgements(state);
}

void acknowledge_committed(State& state, const std::vector<std::string>& committed) {
    // held records stored while a newer batch is still open: that batch is not safe yet
    if (!state.intake.batch.empty() && &committed != &state.intake.batch) return;
    send_due_acknowledgements(state);
}

double seconds_to_acknowledgement(const State& state) {
    const Acknowledgements& acks = state.acknowledgements;
    if (acks.next_try <= 0) return -1;
    const double left = acks.next_try - platform::logical_clock();
    return left > 0 ? left : 0;
}

}  // namespace msgvault
