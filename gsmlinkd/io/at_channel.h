// The AT channel: the one owner of the modem's serial line. It holds the
// descriptor, the receive buffer that carries a partial frame from one read
// to the next (the framer), the reopen timing of a lost line, the count of
// empty reads, and the follow-up work that unsolicited results ask for. It
// writes the SEND and RECV livelog lines. Nothing else reads or writes the line.
//
// A reader asks for one exchange: a command, the rule that says what ends
// its answer (and the fixed waits of today, as parameters of the rule), and
// gets the framed answer back with the unsolicited results that came
// meanwhile, in the order the modem said them. Handing those to their
// handlers is one call; a handler that needs an exchange of its own (a
// stored message to read, the init list again) queues it, and the queue is
// served once no exchange that must not be interrupted is under way.
#pragma once

#include "at_frames.h"
#include "modem_family.h"

#include <csignal>
#include <deque>
#include <string>
#include <vector>

namespace gsmlinkd {

struct Daemon;

// How one answer is read. The fixed pace of today is in the waits: a pace
// that ends each wait on the awaited frame only changes these numbers.
struct AnswerRule {
    AnswerEnd end = AnswerEnd::None;
    const char* pattern = nullptr;  // PatternThenOk: the line awaited; SignalReply: the command
    double settle = 0;              // the nap between writing the command and the first read
    bool gather = false;            // false: one read right after the settle, whatever has come
    double read_nap = 1;            // gather: once the line is readable, this long for the rest to arrive
    double between_reads = 0;       // gather: the pause after a read that did not end the answer
    double timeout = 0;             // gather: how long the whole answer may take
    size_t most_bytes = 0;          // gather: an answer this long is cut there (0: no limit)
    // gather: a signal ends a wait, which is repeated at most three times,
    // three seconds apart (the waited read of the listing and the deletion)
    bool signal_ends_wait = false;
    bool log_empty = false;         // a RECV line also when nothing came
    // the answer pace ends the settle as soon as the answer has come (its
    // end, or any final result), reading as it comes
    bool pace_ends_settle = false;
};

// The exchanges of the daemon, each with its rule in one table (at_channel.cpp).
enum class ExchangeKind {
    Command,         // a one-shot command with retries (character set, AT+CNMI, reset commands)
    InitCommand,     // a command of the init list after a reset
    InitListAgain,   // a command of the init list sent to a modem that is up
    InitString,      // a line of the init strings file
    SignalQuery,     // the signal-strength command
    SendCommand,     // AT+CMGS=<number>, up to the prompt
    SendText,        // the text and Ctrl-Z, up to the result
    Listing,         // AT+CMGL="REC UNREAD"
    StoredRead,      // AT+CMGR=<index>
    StoredDelete,    // AT+CMGD=<index>
};
const AnswerRule& answer_rule(ExchangeKind kind);

// What came back.
struct Answer {
    std::string raw;                  // every byte read, in order: what the RECV line shows
    std::vector<Frame> frames;        // the answer: results, lines, the prompt, echo
    std::vector<Frame> unsolicited;   // in the order the modem said them
    EndState state = EndState::Open;  // by the rule's end
    bool write_failed = false;
    bool read_failed = false;         // a read or a wait failed
    bool timed_out = false;           // the rule's time ran out with the answer still open
    int last_read = 0;                // bytes of the last read (0 nothing, -1 failed)

    std::string text() const { return answer_text(frames); }
    // The raw bytes for a log: NUL bytes shown as spaces.
    std::string shown() const;
};

// Exchanges that must not be interrupted by follow-up work.
enum class Hold {
    TextEntry,  // from AT+CMGS until the text and its Ctrl-Z are written
    Listing,    // a sweep lists and reads the stored messages
    Read,       // one stored message is read, handed on and deleted
    InitList,   // the init command list is being sent
};
constexpr int kHoldKinds = 4;

class AtChannel {
public:
    int ttyfd = -1;
    // an AT exchange of the send pipeline, a reset or a sweep is under way
    uint8_t modem_busy = 0;
    AtFramer framer;
    // Reads that found the line readable but nothing to read: a pseudo-terminal
    // whose other side has gone away looks like this.
    int empty_reads_in_a_row = 0;
    double serial_retry_at = 0;   // logical clock of the next reopen attempt
    // Opened and not written to yet: a text entry that a killed daemon left
    // open is closed (ESC) before the first command.
    bool fresh_line = false;
    // The modem may be waiting for a message text; read by the stop handler.
    volatile sig_atomic_t text_entry_open = 0;

    int holds[kHoldKinds] = {};
    // Follow-up work, in the order it was asked for.
    struct StoredRead {
        char store[3];  // the standard family reads in the store the indication names
        int index;
    };
    std::deque<StoredRead> stored_reads;  // messages named by +CMTI, not read yet
    // the standard family's SIM and ready lines read so far, acted on with
    // the unsolicited results of the same output
    StandardEvents standard_events;
    bool init_list_wanted = false;      // a "+WIND: 4" (or a header without its fields) asks for the init list
    bool init_list_from_main_loop = false;  // asked while the list was being sent: the main loop sends it again
    bool serving = false;

    // the descriptor the framer's bytes came from: another one starts afresh
    int framed_fd = -1;

    bool held(Hold hold) const { return holds[static_cast<int>(hold)] > 0; }
    bool follow_ups_waiting() const { return init_list_wanted || !stored_reads.empty(); }
    // A new line starts afresh: no bytes, no echo, no follow-up work.
    void forget_line_state();
};

// Holds follow-up work back for as long as it lives.
class ChannelHold {
public:
    ChannelHold(Daemon& d, Hold hold);
    ~ChannelHold();
    ChannelHold(const ChannelHold&) = delete;
    ChannelHold& operator=(const ChannelHold&) = delete;

private:
    Daemon& d_;
    Hold hold_;
};

// Writes a command and "\r\n" (two writes); 0 or -1. The first command on a
// freshly opened line has ESC before it.
int channel_write_command(Daemon& d, const char* command);
// Writes bytes as they are (a message text, Ctrl-Z); 0 or -1.
int channel_write_bytes(Daemon& d, const char* bytes, size_t length);

// One exchange: the command (none: only the answer is read), the SEND line
// (unless log_send is false), the settle, the reads by the rule, the RECV
// line. The unsolicited results are not handled yet: dispatch_frames does that.
Answer exchange(Daemon& d, const char* command, const AnswerRule& rule, bool log_send = true);
// Reads into an answer: what has arrived now (no wait), or after a wait of up
// to the time-out and a nap of read_nap once the line is readable. The bytes
// read, 0 or -1; the frames they completed are added to the answer.
// At most this many bytes come in one read (most: reads one after the
// other, as long as each one fills its piece).
constexpr size_t kReadSize = 2047;
// Without a bound a read takes everything the line has (piece after piece,
// while the line stays readable), up to this much: as fast as it delivers.
constexpr size_t kReadWhatHasCome = 1 << 20;
int read_arrived(Daemon& d, Answer& answer, size_t most = kReadWhatHasCome);
constexpr int kReadTimedOut = -2;  // read_waited: the time ran out with the line silent
int read_waited(Daemon& d, Answer& answer, double timeout, double read_nap, bool signal_ends_wait,
                size_t most = kReadWhatHasCome);
// The RECV line of an answer.
void log_received(const Answer& answer, bool log_empty = false);

// Hands unsolicited results to their handlers, in order, then serves the
// follow-up work they asked for when nothing holds it back.
void dispatch_frames(Daemon& d, const std::vector<Frame>& unsolicited);
// Output handed in as if it was read from the line now.
void dispatch_output(Daemon& d, const char* bytes, size_t length);
// Asks for the init list: right after the current exchange, or once more
// after the run that is being sent.
void request_init_list(Daemon& d);
// Serves queued follow-up work (the main loop's step, and the end of every
// dispatch): the init list first, then the stored messages to read.
void serve_follow_ups(Daemon& d, bool from_main_loop);
// A frame whose rest has not come within its deadline is taken as it is.
void expire_cut_frames(Daemon& d);

// Opening and losing the line.
void open_serial_line(Daemon& d);
void serial_line_lost(Daemon& d);
void reopen_serial_line(Daemon& d);

}  // namespace gsmlinkd
