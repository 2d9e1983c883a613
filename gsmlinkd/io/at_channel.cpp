#include "at_channel.h"

#include "gsmlinkd.h"
#include "log_names.h"
#include "platform.h"
#include "platform_serial.h"
#include "received_sms.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kChannelUnit
// A developer line of the channel, behind the device the daemon serves.
#define CHANNEL_DIAG(events, ...) ::gsmlinkd::diag(GSMLINKD_UNIT, __LINE__, __func__, (events).line_name(), __VA_ARGS__)

namespace gsmlinkd {

namespace {

constexpr double kReopenInterval = 30;     // logical seconds between attempts on a lost line
// A frame cut by a read is completed by the next ones; a modem that stops in
// the middle of one does not hold it for ever: after this long it is taken
// as it is (a message by the old ending rule).
constexpr double kCutFrameDeadline = 10;
constexpr char kEscape = 0x1b;

// Bytes that came from another descriptor than the one read now are not
// part of its frames (a line reopened, or handed over by a test).
void note_descriptor(AtChannel& channel) {
    if (channel.framed_fd == channel.ttyfd) return;
    channel.framer.clear();
    channel.framed_fd = channel.ttyfd;
}

// Bytes read from the line: to the framer, with the table of the modem's
// family; the standard family's SIM and ready lines are taken as they come.
void take_bytes(AtChannel& channel, ChannelEvents& events, const char* bytes, size_t length) {
    note_descriptor(channel);
    const LineFraming framing = events.framing();
    channel.framer.set_table(*framing.profile->unsolicited);
    channel.framer.set_text_charset(framing.text_charset);
    channel.framer.set_pdu_mode(framing.pdu_mode);
    channel.framer.feed(bytes, length, platform::logical_clock());
    size_t dropped = 0;
    if (channel.framer.take_drop_report(&dropped)) {
        CHANNEL_DIAG(events, "modem output without a line end past %zu bytes: %zu bytes dropped (the rest of this burst "
                         "is dropped without another line)",
                      kMostHeldBytes, dropped);
        GSMLINKD_DEBUG("modem output without a line end past %zu bytes: %zu bytes dropped", kMostHeldBytes, dropped);
    }
}

void queue_stored_read(AtChannel& channel, const LineFraming& framing, const char* store, int index) {
    if (index < framing.lowest_stored_index) return;
    for (const FollowUp& waiting : channel.follow_ups) {
        if (waiting.kind == FollowUp::Kind::StoredRead && waiting.index == index &&
            std::strcmp(waiting.store, store) == 0) {
            return;
        }
    }
    FollowUp read = {FollowUp::Kind::StoredRead, {}, index, false};
    std::snprintf(read.store, sizeof read.store, "%s", store);
    channel.follow_ups.push_back(read);
}

void add_frame(Answer& answer, const Frame& frame) {
    if (frame.kind == FrameKind::Unsolicited) answer.unsolicited.push_back(frame);
    else answer.frames.push_back(frame);
}

// The whole frames the framer holds now; one whose rest is overdue is taken as it is.
void collect_frames(AtChannel& channel, ChannelEvents& events, Answer& answer) {
    AtFramer& framer = channel.framer;
    Frame frame;
    while (framer.next(frame)) add_frame(answer, frame);
    if (!framer.holds_partial() || framer.partial_since() < 0) return;
    double waited = platform::logical_clock() - framer.partial_since();
    if (waited <= kCutFrameDeadline) return;
    CHANNEL_DIAG(events, "the rest of a frame did not come within %g seconds: %zu bytes taken as they are",
                  kCutFrameDeadline, framer.pending_bytes());
    while (framer.next(frame, true)) add_frame(answer, frame);
}

}  // namespace

std::string Answer::shown() const {
    std::string out(raw);
    for (char& c : out) {
        if (c == '\0') c = ' ';
    }
    return out;
}

bool AtChannel::queued(FollowUp::Kind kind) const {
    for (const FollowUp& entry : follow_ups) {
        if (entry.kind == kind) return true;
    }
    return false;
}

FollowUp* AtChannel::first_queued(FollowUp::Kind kind) {
    for (FollowUp& entry : follow_ups) {
        if (entry.kind == kind) return &entry;
    }
    return nullptr;
}

bool AtChannel::take(FollowUp::Kind kind) {
    size_t before = follow_ups.size();
    for (auto it = follow_ups.begin(); it != follow_ups.end();) {
        if (it->kind == kind) it = follow_ups.erase(it);
        else ++it;
    }
    return follow_ups.size() != before;
}

void AtChannel::queue_sweep() {
    if (!queued(FollowUp::Kind::Sweep)) follow_ups.push_back({FollowUp::Kind::Sweep, {}, 0, false});
}

void AtChannel::forget_line_state() {
    framer.clear();
    framed_fd = ttyfd;
    empty_reads_in_a_row = 0;
    // what this line's output asked for; a sweep the timer asked for stays due
    take(FollowUp::Kind::StoredRead);
    take(FollowUp::Kind::InitList);
    text_entry_open = 0;
    standard_events = StandardEvents();
}

Work AtChannel::current() const {
    for (auto it = in_flight.rbegin(); it != in_flight.rend(); ++it) {
        if (*it < Work::Listing) return *it;
    }
    return Work::None;
}

bool AtChannel::within(Work kind) const {
    for (Work entry : in_flight) {
        if (entry == kind) return true;
    }
    return false;
}

namespace {

// Reads into an answer what has arrived now (no wait): the bytes read, 0 or
// -1; the frames they completed are added to the answer. At most this many
// bytes come in one read (most: reads one after the other, as long as each
// one fills its piece).
constexpr size_t kReadSize = 2047;
// Without a bound a read takes everything the line has (piece after piece,
// while the line stays readable), up to this much: as fast as it delivers.
constexpr size_t kReadWhatHasCome = 1 << 20;
bool line_readable_now(AtChannel& channel, ChannelEvents& events) {
    return channel.ttyfd >= 0 && events.wait_readable(channel.ttyfd, 0, false) > 0;
}

int read_arrived(AtChannel& channel, ChannelEvents& events, Answer& answer, size_t most = kReadWhatHasCome) {
    note_descriptor(channel);
    char buffer[kReadSize];
    int total = 0;
    while (static_cast<size_t>(total) < most) {
        size_t piece = std::min(kReadSize, most - static_cast<size_t>(total));
        int count = read_now(channel.ttyfd, buffer, static_cast<int>(piece));
        if (count < 0 && total == 0) total = -1;
        if (count <= 0) break;
        answer.raw.append(buffer, static_cast<size_t>(count));
        take_bytes(channel, events, buffer, static_cast<size_t>(count));
        total += count;
        // a full piece: more may wait, but a read of a silent line would block
        if (static_cast<size_t>(count) < piece || !line_readable_now(channel, events)) break;
    }
    answer.last_read = total;
    collect_frames(channel, events, answer);
    return total;
}

// Waits up to the time-out for the line to stir, naps read_nap for the rest
// to arrive, and reads.
constexpr int kReadTimedOut = -2;  // the time ran out with the line silent
int read_waited(AtChannel& channel, ChannelEvents& events, Answer& answer, double timeout, double read_nap, bool signal_ends_wait, size_t most) {
    double deadline = platform::logical_clock() + timeout;
    int interruptions = 0;
    for (;;) {
        double left = deadline - platform::logical_clock();
        int ready = events.wait_readable(channel.ttyfd, left > 0 ? left : 0, signal_ends_wait);
        if (ready > 0) {
            // let the rest of the answer arrive
            if (read_nap > 0) events.nap(read_nap);
            return read_arrived(channel, events, answer, most);
        }
        if (ready == 0) return kReadTimedOut;
        if (!signal_ends_wait || errno != EINTR) return -1;
        // a timer tick or another signal: try again a little later, but not forever
        CHANNEL_DIAG(events, "select() - errno - %d", EINTR);
        if (++interruptions > 3) return -1;
        events.nap(3);
    }
}

EndState end_of(const Exchange& row, const Answer& answer) {
    return answer_end_state(row.end, row.pattern, answer.frames, answer.unsolicited);
}

bool holds_final(const Answer& answer) {
    for (const Frame& frame : answer.frames) {
        if (frame.is_final()) return true;
    }
    return false;
}

bool holds_prompt(const Answer& answer) {
    for (const Frame& frame : answer.frames) {
        if (frame.kind == FrameKind::Prompt) return true;
    }
    return false;
}

// What a log line shows of the row's bytes, or of what came back.
std::string for_the_log(const Exchange& row, const std::string& text) {
    if (row.secret == nullptr) return text;
    return mask_pin(text.data(), text.size(), row.secret);
}

// The row's bytes and their terminator: two writes, as the modem has always seen them.
bool write_row(AtChannel& channel, const Exchange& row) {
    const char* terminator = terminator_bytes(row.terminator);
    if (row.terminator != Terminator::CtrlZ) {
        if (channel.fresh_line) {
            // a daemon killed after the prompt left the modem waiting for a text:
            // ESC ends that text entry, and a modem in command mode ignores it
            channel.fresh_line = false;
            write_text(channel.ttyfd, &kEscape, 1);
        }
        note_descriptor(channel);
        channel.framer.expect_echo(row.bytes);
    }
    if (write_text(channel.ttyfd, row.bytes.data(), row.bytes.size()) != 0) return false;
    return write_text(channel.ttyfd, terminator, std::strlen(terminator)) == 0;
}

// Reads as the answer comes, each read at once, for up to `within` seconds,
// until the row's end has come (or, with final_ends, any final result).
void read_as_it_comes(AtChannel& channel, ChannelEvents& events, Answer& answer, const Exchange& row, double within, bool final_ends) {
    double deadline = platform::logical_clock() + within;
    for (;;) {
        double left = deadline - platform::logical_clock();
        if (left <= 0 || events.wait_readable(channel.ttyfd, left, false) <= 0) break;
        if (read_arrived(channel, events, answer) <= 0) break;
        answer.state = end_of(row, answer);
        if (answer.state != EndState::Open || (final_ends && holds_final(answer))) break;
        if (row.most_bytes > 0 && answer.raw.size() >= row.most_bytes) break;
    }
}

// Waited reads until the end rule decides, the deadline passes or the answer is full.
void read_waited_answer(AtChannel& channel, ChannelEvents& events, Answer& answer, const Exchange& row) {
    double start = platform::logical_clock();
    for (;;) {
        double left = start + row.deadline - platform::logical_clock();
        size_t most = kReadWhatHasCome;
        if (row.reads_capped && row.most_bytes > 0) most = row.most_bytes - std::min(answer.raw.size(), row.most_bytes);
        int count = read_waited(channel, events, answer, left > 0 ? left : 0, row.read_nap, row.signal_ends_wait, most);
        if (count == kReadTimedOut) {
            answer.timed_out = true;
            break;
        }
        if (row.trace_reads) {
            CHANNEL_DIAG(events, "Modem Response: read %d bytes, atcommandresponse:[%s], errno:%d", count,
                          answer.shown().c_str(), count < 0 ? errno : 0);
        }
        if (count < 0) {
            answer.read_failed = true;
            break;
        }
        answer.state = end_of(row, answer);
        // nothing to wait for: the one waited read is the answer
        if (answer.state != EndState::Open || row.end == AnswerEnd::None) break;
        if (platform::logical_clock() - start >= row.deadline) {
            answer.timed_out = true;
            break;
        }
        if (row.most_bytes > 0 && answer.raw.size() >= row.most_bytes) break;
        if (row.between_reads > 0) events.nap(row.between_reads);
    }
}

void run_once(AtChannel& channel, ChannelEvents& events, const Exchange& row, Answer& answer) {
    bool writes = !row.bytes.empty() || row.terminator == Terminator::CtrlZ;
    if (writes) {
        if (row.opens_text_entry) channel.text_entry_open = 1;
        bool written = false;
        for (int write = 1;; ++write) {
            written = write_row(channel, row);
            if (written || write >= row.write_tries) break;
            events.nap(row.write_pause);
        }
        // the text and its Ctrl-Z are written: the modem is back in command mode
        if (row.closes_text_entry) channel.text_entry_open = 0;
        answer.write_failed = !written;
        if (row.log_send) log_live(for_the_log(row, row.shown.empty() ? row.bytes : row.shown).c_str(), "SEND");
        if (!written && !row.read_after_failed_write) {
            if (row.opens_text_entry) channel.text_entry_open = 0;
            if (row.secret != nullptr) channel.framer.expect_echo("");
            return;
        }
    }
    bool read_in_settle = false;
    if (row.settle > 0 && row.settle_ends_on_answer) {
        // the answer pace: read as the answer comes, until it has ended, within the settle
        read_as_it_comes(channel, events, answer, row, row.settle, true);
        answer.last_read = static_cast<int>(answer.raw.size());
        read_in_settle = true;
    } else if (row.settle > 0) {
        events.nap(row.settle);
    }
    if (row.reads == Reads::Now) {
        bool nothing_to_read = row.only_if_readable && !line_readable_now(channel, events);
        if (!read_in_settle && !nothing_to_read && read_arrived(channel, events, answer) < 0) answer.read_failed = true;
        answer.state = end_of(row, answer);
        if (row.rest_within > 0 && answer.last_read > 0 && answer.state == EndState::Open) {
            read_as_it_comes(channel, events, answer, row, row.rest_within, false);
        }
    } else {
        read_waited_answer(channel, events, answer, row);
        if (row.drain_after && line_readable_now(channel, events)) read_arrived(channel, events, answer);
    }
    // the framer keeps no copy of a secret
    if (row.secret != nullptr) channel.framer.expect_echo("");
    // a failed read is no answer, not even an empty one
    bool log_empty = row.log_empty && !(answer.read_failed && answer.raw.empty());
    if (!answer.raw.empty() || log_empty) log_live(for_the_log(row, answer.shown()).c_str(), "RECV");
    // what came before the line fell silent may hold a received message or
    // an indication: it is handed on in any case
    if (row.dispatch && !answer.raw.empty()) channel.dispatch_frames(answer.unsolicited);
    if (row.opens_text_entry && !holds_prompt(answer)) channel.text_entry_open = 0;
}

}  // namespace

Answer AtChannel::run(const Exchange& row) {
    Answer answer;
    for (int attempt = 1;; ++attempt) {
        answer = Answer();
        answer.tries = attempt;
        run_once(*this, *events, row, answer);
        if (answer.state == EndState::Done || attempt >= row.tries) break;
        if (answer.write_failed && row.failed_write_ends) break;
        if (answer.state == EndState::Failed && !row.retry_after_error) break;
    }
    return answer;
}

void AtChannel::dispatch_frames(const std::vector<Frame>& unsolicited) {
    AtChannel& channel = *this;
    ChannelEvents& events = *this->events;
    const LineFraming framing = events.framing();
    bool ready_seen = false;
    bool messages = false;
    char sender[kCmtSenderSize] = {};  // one sender buffer serves every message of the output
    for (const Frame& frame : unsolicited) {
        if (frame.row == nullptr) continue;
        switch (frame.row->kind) {
        case UnsolicitedKind::SimNoSim:
        case UnsolicitedKind::SimInactive:
        case UnsolicitedKind::SimReady:
            events.sim_indication(frame.row->kind, frame.row->prefix);
            if (frame.row->kind == UnsolicitedKind::SimReady) {
                // the modem has restarted on its own: it forgot the settings
                ready_seen = true;
                request_init_list();
            }
            break;
        case UnsolicitedKind::DirectMessage: {
            messages = true;
            // the modem forgot AT+CSDH=1 (it restarted on its own, say): set it up again;
            // one run of the list serves every such message of the output
            if (events.direct_message(frame, sender)) request_init_list();
            break;
        }
        case UnsolicitedKind::StoredIndication: {
            if (framing.profile->reads_in_indicated_store) {
                // read and deleted in the store the indication names: "SM", "ME", "MT"
                StoredIndication found;
                if (next_cmti(frame.line.data(), frame.line.size(), 0, &found) == 0) break;
                CHANNEL_DIAG(events, "Found +CMTI Index - %d in store %s", found.index, found.store);
                queue_stored_read(channel, framing, found.store, found.index);
                break;
            }
            int index = 0;
            next_stored_index(frame.line.data(), frame.line.size(), 0, "+CMTI:", true, &index);
            CHANNEL_DIAG(events, "Found +CMTI Index - %d", index);
            queue_stored_read(channel, framing, framing.profile->sweep_stores[0], index);
            break;
        }
        case UnsolicitedKind::StatusReport:
            events.status_report(frame.line, frame.body);
            break;
        case UnsolicitedKind::StoredReport: {
            std::string store;
            int index = 0;
            if (events.stored_report_to_read(frame.line, store, index)) {
                queue_stored_read(channel, framing, store.c_str(), index);
            }
            break;
        }
        case UnsolicitedKind::StandardState: {
            // acted on once the messages of this output are read, in the order said
            StandardEvent event = frame.row->event;
            StandardEvents& pending = channel.standard_events;
            if (event != StandardEvent::None && pending.count < StandardEvents::kMost) {
                pending.events[pending.count++] = event;
            }
            break;
        }
        case UnsolicitedKind::Ignored:
            break;
        }
    }
    if (messages) CHANNEL_DIAG(events, "Finished reading all +CMT in buffer");
    StandardEvents standard = channel.standard_events;
    channel.standard_events = StandardEvents();
    if (standard.count > 0) events.standard_events(standard);
    events.output_handed_on(ready_seen);
}

void AtChannel::dispatch_output(const char* bytes, size_t length) {
    take_bytes(*this, *events, bytes, length);
    Answer answer;
    collect_frames(*this, *events, answer);
    dispatch_frames(answer.unsolicited);
}

void AtChannel::request_init_list(bool from_main_loop) {
    FollowUp* wanted = first_queued(FollowUp::Kind::InitList);
    if (wanted == nullptr) {
        follow_ups.push_back({FollowUp::Kind::InitList, {}, 0, false});
        wanted = &follow_ups.back();
    }
    // while the list is being sent, once more after it, from the main loop
    if (from_main_loop || within(Work::InitList)) wanted->after_current_run = true;
}

void AtChannel::expire_cut_frames() {
    if (ttyfd < 0 || !framer.holds_partial()) return;
    Answer answer;
    collect_frames(*this, *events, answer);
    if (!answer.unsolicited.empty()) dispatch_frames(answer.unsolicited);
}

void AtChannel::serve_follow_ups(bool from_main_loop) {
    if (ttyfd < 0) return;
    // +CMT messages handed on or spooled: acknowledged before anything else
    events->acknowledge_due();
    // the init list right after the exchange that asked for it (a peer sees
    // it there), but never typed into a message text nor sent from inside itself
    const FollowUp* init_list = first_queued(FollowUp::Kind::InitList);
    if (init_list != nullptr && !text_entry_open && !within(Work::InitList) &&
        (from_main_loop || !init_list->after_current_run)) {
        take(FollowUp::Kind::InitList);
        events->send_init_list();
    }
    // stored messages are read one after the other, never one inside another
    const Work now = current();
    if (now == Work::Read || now == Work::ServingReads) return;
    WorkInFlight reading(*this, Work::ServingReads);
    for (;;) {
        FollowUp* next = first_queued(FollowUp::Kind::StoredRead);
        // nor inside the init list: the read would come between two of its
        // commands, before the modem has its settings again
        if (next == nullptr || text_entry_open || within(Work::Listing) || within(Work::Read) ||
            within(Work::InitList) || ttyfd < 0) {
            break;
        }
        // nor while a sweep has another store selected: the read would select
        // its store under the sweep, or be read in the sweep's store
        if (within(Work::SweepStores) && !events->sweep_has_its_first_store()) break;
        FollowUp read = *next;
        for (auto it = follow_ups.begin(); it != follow_ups.end(); ++it) {
            if (&*it == next) {
                follow_ups.erase(it);
                break;
            }
        }
        events->read_stored(read.store, read.index);
    }
}

bool AtChannel::reset_serial_line(int modem_count, int modem_index) {
    int result;
    const int fd = ttyfd;
    if (modem_count == 1) {
        result = platform::serial_reset_request(fd, platform::kResetSingleModemLine, nullptr);
    } else if (modem_count == 4) {
        // the four-modem board wires modem n to line 2n
        int32_t line = 2 * modem_index;
        result = platform::serial_reset_request(fd, platform::kResetBoardLine, &line);
    } else if (modem_count == 8) {
        int32_t line = modem_index;
        result = platform::serial_reset_request(fd, platform::kResetBoardLine, &line);
    } else {
        log_live("Modem Reset Unsuccessful", "SEND");
        return false;
    }
    log_live(result < 0 ? "Modem Reset unsuccessful" : "Modem Reset successful", "SEND");
    return result >= 0;
}

bool AtChannel::open_serial_line() {
    ttyfd = events->open_line();
    if (ttyfd < 0) return false;
    forget_line_state();
    fresh_line = true;
    return true;
}

void AtChannel::serial_line_lost() {
    CHANNEL_DIAG(*events, "serial line %s hung up; closing it, trying again every %g seconds", events->line_name(),
                 kReopenInterval);
    log_live("serial line hung up", "RECV");
    ::close(ttyfd);
    ttyfd = -1;
    events->line_closed();
    forget_line_state();
    serial_retry_at = platform::logical_clock() + kReopenInterval;
}

bool AtChannel::reopen_serial_line() {
    if (ttyfd >= 0 || events->line_name()[0] == '\0') return false;
    if (platform::logical_clock() < serial_retry_at) return false;
    serial_retry_at = platform::logical_clock() + kReopenInterval;
    if (!open_serial_line()) return false;
    CHANNEL_DIAG(*events, "serial line %s is back; resetting the modem", events->line_name());
    return true;
}

}  // namespace gsmlinkd
