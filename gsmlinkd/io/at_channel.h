// The AT channel: the one owner of the modem's serial line. It holds the
// descriptor, the receive buffer that carries a partial frame from one read
// to the next (the framer), the reopen timing of a lost line, the count of
// empty reads, the work in flight, and the follow-up work that unsolicited
// results ask for. It writes the SEND and RECV livelog lines. Nothing else
// reads or writes the line. What it needs of the daemon it serves (waits that
// serve signals, framing, opening the device, the handlers of what the line
// brings, the follow-up work itself) it asks through ChannelEvents.
//
// A reader asks for one exchange row (exchange.h, built by the family's
// profile): what is written, the rule that ends its answer, its waits,
// deadline, tries and logging; it gets the framed answer back, the
// unsolicited results that came meanwhile handed to their handlers in the
// order the modem said them. A handler that needs an exchange of its own (a
// stored message to read, the init list again) queues it, and the queue is
// served once no exchange that must not be interrupted is under way.
#pragma once

#include "at_frames.h"
#include "exchange.h"
#include "modem_family.h"

#include <csignal>
#include <deque>
#include <string>
#include <vector>

namespace gsmlinkd {

struct Daemon;
struct FamilyProfile;

// What came back.
struct Answer {
    std::string raw;                  // every byte read, in order: what the RECV line shows
    std::vector<Frame> frames;        // the answer: results, lines, the prompt, echo
    std::vector<Frame> unsolicited;   // in the order the modem said them
    EndState state = EndState::Open;  // by the row's end rule
    bool write_failed = false;
    bool read_failed = false;         // a read or a wait failed
    bool timed_out = false;           // the row's deadline ran out with the answer still open
    int last_read = 0;                // bytes of the last read (0 nothing, -1 failed)
    int tries = 0;                    // how often the row was written

    std::string text() const { return answer_text(frames); }
    // The raw bytes for a log: NUL bytes shown as spaces.
    std::string shown() const;
};

// What the daemon is doing with the modem. The work: a send, a reset, a
// sweep of stored messages, one stored message, a one-shot command, the
// follow-up queue's stored reads; a sweep the timer asked for waits while
// any of them runs. Inside the work, the phases that hold follow-up work
// back until they end.
enum class Work {
    None,
    Command,
    Send,
    Reset,
    Sweep,
    Read,          // one stored message is read, handed on and deleted
    ServingReads,  // the follow-up queue reads the stored messages it holds
    // phases (after the work: current() leaves them out)
    Listing,      // a sweep lists and reads the stored messages
    InitList,     // the init command list is being sent
    // a sweep selects its stores: stored reads wait while it has a store
    // other than its first selected (or a selection under way), and are
    // served once it has selected its first store again
    SweepStores,
    // the reset or the main loop asks AT+CPIN? and takes the SIM's state
    // from its answer: the module's SIM lines meanwhile are not acted on
    SimCheck,
};

// Work that unsolicited results (or the timer) ask for, queued by the
// handler that saw the cause and served between exchanges.
struct FollowUp {
    enum class Kind {
        InitList,    // the modem forgot its settings ("+WIND: 4", a header without its fields)
        StoredRead,  // "+CMTI:" named a stored message
        Sweep,       // the timer asks for a sweep of the stored messages
    };
    Kind kind;
    char store[3];  // StoredRead: the store the indication names
    int index;
    // InitList asked while the list is being sent: once more after this run, from the main loop
    bool after_current_run;
};

class ChannelEvents;

class AtChannel {
public:
    // the daemon it serves: its waits, its framing and the handlers of what
    // the line brings (set once by the daemon, or by a test)
    ChannelEvents* events = nullptr;
    int ttyfd = -1;
    // the work and phases in flight, outermost first (kept by WorkInFlight)
    std::vector<Work> in_flight;
    AtFramer framer;
    // Reads that found the line readable but nothing to read: a pseudo-terminal
    // whose other side has gone away looks like this.
    int empty_reads_in_a_row = 0;
    double serial_retry_at = 0;   // logical clock of the next reopen attempt
    // Opened and not written to yet: a text entry that a killed daemon left
    // open is closed (ESC) before the first command.
    bool fresh_line = false;
    // The modem may be waiting for a message text: from AT+CMGS until the
    // text and its Ctrl-Z are written. Follow-up work waits meanwhile, and
    // the stop handler closes the text entry (ESC).
    volatile sig_atomic_t text_entry_open = 0;

    // Follow-up work, in the order it was asked for.
    std::deque<FollowUp> follow_ups;
    // the standard family's SIM and ready lines read so far, acted on with
    // the unsolicited results of the same output
    StandardEvents standard_events;

    // the descriptor the framer's bytes came from: another one starts afresh
    int framed_fd = -1;

    // The innermost work in flight (its phases left out), or None.
    Work current() const;
    // The work or phase is in flight, at any depth.
    bool within(Work work) const;
    // Runs one exchange row: writes it (ESC first on a fresh line), logs SEND,
    // waits and reads by the row, logs RECV, hands the unsolicited results that
    // came with it to their handlers (unless the row leaves that to its caller),
    // and tries again as the row says. The only reader of answers and the only
    // writer of SEND and RECV lines.
    Answer run(const Exchange& row);
    // Hands unsolicited results to their handlers, in order, then tells the
    // events that the follow-up work they asked for is due.
    void dispatch_frames(const std::vector<Frame>& unsolicited);
    // Output handed in as if it was read from the line now.
    void dispatch_output(const char* bytes, size_t length);
    // A frame whose rest has not come within its deadline is taken as it is.
    void expire_cut_frames();
    // Asks for the init list: right after the current exchange, or once more
    // after the run that is being sent (from_main_loop: only by the main loop).
    void request_init_list(bool from_main_loop = false);
    // Serves queued follow-up work through the events (the main loop's step,
    // and the end of every dispatch): the acknowledgements due, the init list,
    // then the stored messages to read, as far as nothing holds them back.
    void serve_follow_ups(bool from_main_loop);

    // The serial driver's own reset of the modem's line on the board of this
    // many modems (logged as a SEND line); true when it worked.
    bool reset_serial_line(int modem_count, int modem_index);
    // Opens the line (the events open and set it up); true when it is open,
    // with a fresh start of its state.
    bool open_serial_line();
    // The line hung up: closed, the events told, another open due in 30
    // logical seconds.
    void serial_line_lost();
    // Without a line, once its time has come: another open; true when the
    // line is back (the modem is then reset).
    bool reopen_serial_line();

    bool queued(FollowUp::Kind kind) const;
    // The first queued entry of a kind, or null.
    FollowUp* first_queued(FollowUp::Kind kind);
    // Takes the queued entries of a kind out; true when there was one.
    bool take(FollowUp::Kind kind);
    void queue_sweep();
    // A new line starts afresh: no bytes, no echo, no follow-up work.
    void forget_line_state();
};

// Marks work or a phase in flight for as long as it lives, inside the work
// it interrupted (a reset inside a send, say).
class WorkInFlight {
public:
    WorkInFlight(AtChannel& channel, Work work) : channel_(channel) { channel.in_flight.push_back(work); }
    ~WorkInFlight() { channel_.in_flight.pop_back(); }
    WorkInFlight(const WorkInFlight&) = delete;
    WorkInFlight& operator=(const WorkInFlight&) = delete;

private:
    AtChannel& channel_;
};

// How the daemon has the line's bytes framed now: its family's profile (the
// unsolicited table, where stored messages are read), the character set of
// texts, PDU mode, and the lowest index a stored message can have.
struct LineFraming {
    const FamilyProfile* profile;
    TextCharset text_charset;
    bool pdu_mode;
    int lowest_stored_index;
};

// What the channel needs from the daemon it serves and what it tells it: the
// waits (which serve the daemon's signals meanwhile), how bytes are framed,
// and the SIM, message and indication events the line brings. The daemon's
// reception and status code implement it (channel_events.cpp); a test can
// run the channel against a scripted line with one of its own.
class ChannelEvents {
public:
    virtual ~ChannelEvents() = default;

    // As wait_readable() and nap(): signals are served while they wait.
    virtual int wait_readable(int fd, double seconds, bool return_on_signal) = 0;
    virtual void nap(double seconds) = 0;
    virtual LineFraming framing() const = 0;
    // The device, for developer lines.
    virtual const char* line_name() const = 0;
    // Opens the device and sets up its line; the descriptor, or -1.
    virtual int open_line() = 0;
    // The line is closed: there is no modem to speak to until it is back.
    virtual void line_closed() = 0;

    // "+WIND: 0/1/4" and their kind: the SIM's state, or the modem restarted.
    virtual void sim_indication(UnsolicitedKind kind, const char* prefix) = 0;
    // A "+CMT:" message (sender: one buffer for every message of an output);
    // true when it shows the modem forgot its settings (the init list is queued).
    virtual bool direct_message(const Frame& frame, char* sender) = 0;
    virtual void status_report(const std::string& line, const std::string& body) = 0;
    // A stored status report; true with the store and index to read.
    virtual bool stored_report_to_read(const std::string& line, std::string& store, int& index) = 0;
    // The standard family's SIM and ready lines of one output, in order.
    virtual void standard_events(const StandardEvents& events) = 0;
    // Every unsolicited result of one output was handed on: the follow-up work
    // they queued is due (ready_seen: the modem said it restarted).
    virtual void output_handed_on(bool ready_seen) = 0;

    // The follow-up work itself, as the channel serves its queue: the
    // AT+CNMA due, the init list, one stored message (its store selected,
    // read, handed on and deleted); and whether a sweep that holds the line
    // has its first store selected, so that a read may come between its own.
    virtual void acknowledge_due() = 0;
    virtual void send_init_list() = 0;
    virtual void read_stored(const char* store, int index) = 0;
    virtual bool sweep_has_its_first_store() const = 0;
};

// The daemon's forms of the channel's functions (channel_events.cpp): the
// daemon's channel, run against the daemon as its events.
//
// The daemon's channel runs the row. With delivery_reports=1 the commands
// that set up sends and indications ask for status reports.
Answer run_exchange(Daemon& d, const Exchange& row);
// Hands unsolicited results to their handlers, in order, then serves the
// follow-up work they asked for when nothing holds it back.
void dispatch_frames(Daemon& d, const std::vector<Frame>& unsolicited);
// Output handed in as if it was read from the line now.
void dispatch_output(Daemon& d, const char* bytes, size_t length);
// Asks for the init list: right after the current exchange, or once more
// after the run that is being sent (from_main_loop: only by the main loop).
void request_init_list(Daemon& d, bool from_main_loop = false);
// A sweep the timer asked for is due and nothing else holds the modem: it
// runs now (the main loop, the end of a recipient, a one-shot command).
bool sweep_due(const Daemon& d);
void serve_due_sweep(Daemon& d);
// Serves queued follow-up work (the main loop's step, and the end of every
// dispatch): the init list first, then the stored messages to read.
void serve_follow_ups(Daemon& d, bool from_main_loop);
// A frame whose rest has not come within its deadline is taken as it is.
void expire_cut_frames(Daemon& d);

// Start-up: the daemon's line opened by its channel.
void open_serial_line(Daemon& d);
// The main loop's step without a line: once its time has come, another
// open, and the modem reset when the line is back.
void reopen_serial_line(Daemon& d);

}  // namespace gsmlinkd
