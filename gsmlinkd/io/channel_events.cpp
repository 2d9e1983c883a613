// The daemon's side of the AT channel: its reception and status code as the
// channel's events, its signal-serving waits, and the follow-up work the
// line's indications queue.
#include "at_channel.h"

#include "gsmlinkd.h"
#include "outcomes.h"
#include "pdu_mode.h"
#include "platform.h"

#include <string>
#include <syslog.h>

#define GSMLINKD_UNIT "utilities"

namespace gsmlinkd {

namespace {

class DaemonChannelEvents : public ChannelEvents {
public:
    explicit DaemonChannelEvents(Daemon& d) : d_(d) {}

    int wait_readable(int fd, double seconds, bool return_on_signal) override {
        return gsmlinkd::wait_readable(d_, fd, seconds, return_on_signal);
    }
    void nap(double seconds) override { gsmlinkd::nap(d_, seconds); }
    LineFraming framing() const override {
        return {d_.family.profile, d_.family.text_charset, in_pdu_mode(d_), lowest_stored_index(d_)};
    }
    const char* line_name() const override { return d_.global_ttySX; }

    void sim_indication(UnsolicitedKind kind, const char* prefix) override { act_on_sim_indication(d_, kind, prefix); }
    bool direct_message(const Frame& frame, char* sender) override {
        // counted before parsing: a message that fails to parse was received all the same
        ++d_.report.recv_in_window;
        if (in_pdu_mode(d_)) {
            take_pdu_cmt(d_, frame);
            return false;
        }
        std::string message = frame.message();
        return parse_CMT_message(d_, message.data(), sender, message.size());
    }
    void status_report(const std::string& line, const std::string& body) override {
        take_status_report(d_, line, body);
    }
    bool stored_report_to_read(const std::string& line, std::string& store, int& index) override {
        return gsmlinkd::stored_report_to_read(d_, line, store, index);
    }
    void standard_events(const StandardEvents& events) override { act_on_standard_events(d_, events); }
    void output_handed_on(bool ready_seen) override {
        serve_follow_ups(d_, false);
        // "free" only for a modem that is enabled now, its settings sent again
        if (ready_seen && d_.report.free_announced == 0 && d_.health.modem_enabled == 1) announce_free(d_);
    }

private:
    Daemon& d_;
};

}  // namespace

Answer run_exchange(Daemon& d, const Exchange& given) {
    DaemonChannelEvents events(d);
    // delivery_reports=1: the commands that set up sends and indications ask for status reports
    if (given.terminator == Terminator::CtrlZ) return run_exchange(d.channel, events, given);
    std::string asked = with_delivery_reports(d, given.bytes);
    if (asked == given.bytes) return run_exchange(d.channel, events, given);
    Exchange row = given;
    row.bytes = asked;
    return run_exchange(d.channel, events, row);
}

void dispatch_frames(Daemon& d, const std::vector<Frame>& unsolicited) {
    DaemonChannelEvents events(d);
    dispatch_frames(d.channel, events, unsolicited);
}

void dispatch_output(Daemon& d, const char* bytes, size_t length) {
    DaemonChannelEvents events(d);
    dispatch_output(d.channel, events, bytes, length);
}

void expire_cut_frames(Daemon& d) {
    DaemonChannelEvents events(d);
    expire_cut_frames(d.channel, events);
}

void request_init_list(Daemon& d, bool from_main_loop) { request_init_list(d.channel, from_main_loop); }

void serve_follow_ups(Daemon& d, bool from_main_loop) {
    AtChannel& channel = d.channel;
    if (d.channel.ttyfd < 0) return;
    // +CMT messages handed on or spooled: acknowledged before anything else
    serve_due_acknowledgements(d);
    // the init list right after the exchange that asked for it (a peer sees
    // it there), but never typed into a message text nor sent from inside itself
    const FollowUp* init_list = channel.first_queued(FollowUp::Kind::InitList);
    if (init_list != nullptr && !channel.text_entry_open && !channel.held(Hold::InitList) &&
        (from_main_loop || !init_list->after_current_run)) {
        channel.take(FollowUp::Kind::InitList);
        issue_init_commands(d);
    }
    // stored messages are read one after the other, never one inside another
    if (channel.work == Work::Read) return;
    WorkInFlight reading(channel, Work::Read);
    for (;;) {
        FollowUp* next = channel.first_queued(FollowUp::Kind::StoredRead);
        // nor inside the init list: the read would come between two of its
        // commands, before the modem has its settings again
        if (next == nullptr || channel.text_entry_open || channel.held(Hold::Listing) || channel.held(Hold::Read) ||
            channel.held(Hold::InitList) || d.channel.ttyfd < 0) {
            break;
        }
        // nor while a sweep has another store selected: the read would select
        // its store under the sweep, or be read in the sweep's store
        if (channel.held(Hold::Sweep) && !sweep_has_its_first_store(d)) break;
        FollowUp read = *next;
        for (auto it = channel.follow_ups.begin(); it != channel.follow_ups.end(); ++it) {
            if (&*it == next) {
                channel.follow_ups.erase(it);
                break;
            }
        }
        if (!select_read_store(d, read.store)) {
            // the message stays unread in its store: a sweep lists it
            platform::log_write(LOG_WARNING, "modem %d: message %d in store %s not read: the store was not selected",
                                d.modem_index + 1, read.index, read.store);
            channel.queue_sweep();
            continue;
        }
        CMGR_read_message(d, read.index);
    }
}

}  // namespace gsmlinkd
