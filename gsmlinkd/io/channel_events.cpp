// The daemon's side of the AT channel: its reception and status code as the
// channel's events, its signal-serving waits, and the follow-up work the
// line's indications queue.
#include "at_channel.h"

#include "gsmlinkd.h"
#include "log_names.h"
#include "outcomes.h"
#include "pdu_mode.h"
#include "platform.h"

#include <string>
#include <syslog.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kChannelUnit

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
        return {d_.family.profile, d_.family.text_charset, in_pdu_mode(d_.pdu), lowest_stored_index(d_.family)};
    }
    const char* line_name() const override { return d_.global_ttySX; }
    int open_line() override {
        int fd = getserialfd(d_);
        if (fd >= 0) forget_due_acknowledgements(d_, "the serial line was opened anew");
        return fd;
    }
    void line_closed() override {
        report_no_serial_line(d_, d_.health, d_.report);
        forget_due_acknowledgements(d_, "the serial line was lost");
    }

    void sim_indication(UnsolicitedKind kind, const char* prefix) override { act_on_sim_indication(d_, d_.health, d_.report, kind, prefix); }
    bool direct_message(const Frame& frame, char* sender) override {
        // counted before parsing: a message that fails to parse was received all the same
        ++d_.report.recv_in_window;
        if (in_pdu_mode(d_.pdu)) {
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
        return gsmlinkd::stored_report_to_read(d_, d_.outcomes, d_.family, line, store, index);
    }
    void standard_events(const StandardEvents& events) override { act_on_standard_events(d_, events); }
    void acknowledge_due() override { serve_due_acknowledgements(d_); }
    void send_init_list() override { issue_init_commands(d_); }
    bool sweep_has_its_first_store() const override { return gsmlinkd::sweep_has_its_first_store(d_.family); }
    void read_stored(const char* store, int index) override {
        if (!select_read_store(d_, store)) {
            // the message stays unread in its store: a sweep lists it
            platform::log_write(LOG_WARNING, "modem %d: message %d in store %s not read: the store was not selected",
                                d_.modem_index + 1, index, store);
            d_.channel.queue_sweep();
            return;
        }
        CMGR_read_message(d_, index);
    }
    void output_handed_on(bool ready_seen) override {
        d_.channel.serve_follow_ups(false);
        // "free" only for a modem that is enabled now, its settings sent again
        if (ready_seen && d_.report.free_announced == 0 && d_.health.modem_enabled == 1) announce_free(d_);
    }

private:
    Daemon& d_;
};

}  // namespace

Daemon::Daemon() : channel_events(new DaemonChannelEvents(*this)) { channel.events = channel_events.get(); }

Daemon::~Daemon() = default;

Answer run_exchange(Daemon& d, const Exchange& given) {
    // delivery_reports=1: the commands that set up sends and indications ask for status reports
    if (given.terminator == Terminator::CtrlZ) return d.channel.run(given);
    std::string asked = with_delivery_reports(d.outcomes, given.bytes);
    if (asked == given.bytes) return d.channel.run(given);
    Exchange row = given;
    row.bytes = asked;
    return d.channel.run(row);
}

void dispatch_frames(Daemon& d, const std::vector<Frame>& unsolicited) { d.channel.dispatch_frames(unsolicited); }

void dispatch_output(Daemon& d, const char* bytes, size_t length) { d.channel.dispatch_output(bytes, length); }

void expire_cut_frames(Daemon& d) { d.channel.expire_cut_frames(); }

void request_init_list(Daemon& d, bool from_main_loop) { d.channel.request_init_list(from_main_loop); }

void serve_follow_ups(Daemon& d, bool from_main_loop) { d.channel.serve_follow_ups(from_main_loop); }

}  // namespace gsmlinkd
