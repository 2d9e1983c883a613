// The simulated modem itself, apart from any I/O: bytes from the line go in,
// timed output comes out. The pty thread (simulator.cpp) feeds it and writes
// what falls due; the control commands (control.cpp) change its state.
// Every time is a logical second on the caller's clock.
#pragma once

#include "profile.h"
#include "sms_format.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace modemsim {

// What the modem answers to the text of the next AT+CMGS.
struct SendResult {
    enum Kind { Accept, Error, CmsError, Silent, NoPrompt };
    Kind kind = Accept;
    int code = 0;  // the number of "+CMS ERROR: <n>"
};
std::string send_result_name(const SendResult& result);  // "ok", "error", "cms:512", "silent", "no-prompt"

// One message a client sent with AT+CMGS and Ctrl-Z.
struct SentMessage {
    std::string number;   // as in the command, without quotes
    std::string data;     // the bytes between the prompt and Ctrl-Z
    Charset charset;      // the AT+CSCS character set at the time
    int dcs;              // the data coding scheme of AT+CSMP at the time
    std::string text;     // data decoded to ISO 8859-1 (dcs 8: the hexadecimal digits)
    std::string result;   // send_result_name of what the modem answered
    int reference;        // the +CMGS reference; -1 when none was given
    // a part of a longer message (from its concatenation header), in either mode
    int concat_reference = -1;
    int concat_part = 0, concat_total = 0;
    bool status_report = false;  // the client asked for a status report
    int validity = -1;           // a relative validity period asked for (TP-VP), -1 none or another format
    bool pdu_mode = false;       // sent as an SMS-SUBMIT PDU: user_data holds what it carried
    pdu::UserData user_data;
};

// What the network hands to the recipient of a message this modem sent
// (sent from `own_number`): false for a message the modem did not accept.
// A PDU keeps its user data as it is (header, alphabet, parts); a text-mode
// message its text and data coding scheme.
bool message_for_recipient(const SentMessage& sent, const std::string& own_number, SmsMessage& message);

struct StoredMessage {
    SmsMessage message;
    bool read = false;
    // a message a client wrote with AT+CMGW (sender is then the recipient)
    bool submit = false;
    bool sent = false;
    // a status report kept with AT+CNMI <ds> 2: the reference of the message
    // it reports on (message.sender is its recipient, message.timestamp when
    // the centre took it); -1 for a message
    int report_reference = -1;
    std::string discharge;
    int report_status = 0;
    std::string pdu;  // PDU mode: what the client wrote with AT+CMGW, kept as it is
};

// Faults that apply to the answers of the next AT commands. A count of -1
// means "until cleared".
struct Faults {
    int silent = 0;              // commands answered with nothing at all (no echo either)
    int error = 0;               // commands answered with ERROR
    double delay = 0;            // answers held back this long
    int delay_count = 0;
    size_t trickle_size = 0;     // answers cut into pieces of this many bytes ...
    bool trickle_lines = false;  // ... or into lines
    double trickle_interval = 0; // ... this far apart
    int trickle_count = 0;
    std::string interleave;      // put before the final result code of the next answer
};

// The settings a client changes with AT commands; a restart puts them back.
struct LineSettings {
    bool echo = true;
    int cmee = 0;
    int cmgf = 1;
    int csdh = 0;
    int cnmi_mt = 1;  // 2: new messages as +CMT; 1 and 3: stored and +CMTI; 0: stored silently
    std::string cnmi = "0,1,0,0,0";
    Charset cscs = Charset::PCCP437;
    std::string csmp = "17,167,0,0";
    int csmp_dcs = 0;
    int wind = 0;
    int wuss = 0;
    int csms = 0;
    // standard family only
    bool verbose = true;   // ATV1; ATV0 numeric result codes
    int cnmi_mode = 0;     // 0: indications buffered in the modem
    int cnmi_ds = 0;       // 1: status reports as +CDS, 2: stored with +CDSI
    int creg = 0;          // 1, 2: +CREG indications
    int csmp_fo = 17;
    int csmp_vp = 167;
    int csmp_pid = 0;
};

// The SIM card as the standard family sees it.
struct Sim {
    bool inserted = true;
    std::string pin = "0000";        // the PIN code ...
    bool pin_enabled = false;        // ... and whether the SIM asks for it (AT+CLCK="SC")
    std::string puk = "12345678";
    int pin_attempts = 3;
    int puk_attempts = 10;
    // what AT+CPIN? says: READY, SIM PIN, SIM PUK; blocked after ten wrong PUKs
    enum State { Ready, NeedPin, NeedPuk, Blocked, Off } state = Ready;
};

// The network side: registration and timing.
struct Network {
    int stat = 1;             // what registration reaches: 1 home, 5 roaming, 2 searching, 3 denied, 0 none
    double send_delay = 0;    // seconds from Ctrl-Z to +CMGS: <mr>
    double deliver_delay = 0; // seconds from "deliver" to the message's arrival
    std::string lac = "1A2B", ci = "01C3D4E5";
};

// A message too long for one SMS as the network hands it on: parts of 153
// septets, 134 octets or 67 UCS2 characters with a concatenation header
// (reference from the counter); a message that fits, or one with exact data
// or its own header, stays whole.
void split_message(const SmsMessage& message, int& reference_counter, std::vector<SmsMessage>& parts);

// The settings a standard-family modem starts with (and AT&F gives back).
LineSettings standard_defaults(const Profile& profile);

class Modem {
public:
    struct Config {
        double restart_delay = 2.0;
        bool ready_at_start = true;
        int store_capacity = 30;  // the SM store; ME has the profile's size
        const Profile* profile = nullptr;  // null: wind
        double send_delay = 0;
        double deliver_delay = 0;
    };
    Modem(const Config& config, double now);

    // Bytes written to the modem by the client.
    void receive(const std::string& bytes, double now);
    // Fires the timers that are due (the end of a restart).
    void advance(double now);
    // The output whose time has come, in order.
    std::string take_output(double now);
    // When something next falls due (output or timer); negative when nothing waits.
    double next_event(double now) const;

    // ---- for the control commands
    void set_rssi(int rssi) { rssi_ = rssi; }
    int rssi() const { return rssi_; }
    // A message arrives from the network; where it goes depends on AT+CNMI.
    // Returns the store index, or 0 when it went to the line as +CMT, -1 when the store is full.
    int deliver(SmsMessage message, double now);
    // With a delivery delay, or on a standard modem that is not registered:
    // the message waits in the network. Otherwise as deliver. Returns what
    // deliver does, or -2 when it waits.
    int deliver_from_network(const SmsMessage& message, double now);
    // Stores a message (into the given store, "" = where AT+CPMS puts received
    // ones); the index, or -1 when the store is full.
    int store(SmsMessage message, bool read, double now, const std::string& store = "");
    // Unsolicited output right now (+CMT, +CMTI, +WIND, anything).
    void unsolicited(const std::string& bytes, double now);
    // The +CMT result for a message in the current character set.
    std::string cmt_text(SmsMessage message, bool full, double now) const;
    // Takes the modem down and up again, as AT+CFUN=0 does.
    void restart(double delay, double now);
    bool remove_stored(int index, const std::string& store = "");
    void clear_store() {
        store_.clear();
        me_store_.clear();
    }
    // The SM store (the wind family has no other).
    const std::map<int, StoredMessage>& stored() const { return store_; }
    // "SM" or "ME"; null for another name.
    const std::map<int, StoredMessage>* stored(const std::string& store) const;
    int capacity(const std::string& store) const;
    void set_capacity(const std::string& store, int slots);
    const Profile& profile() const { return *profile_; }
    // Everything in both stores.
    size_t stored_count() const { return store_.size() + me_store_.size(); }
    Sim& sim() { return sim_; }
    const Sim& sim() const { return sim_; }
    // Takes the SIM out or puts it back (standard family).
    void set_sim_inserted(bool inserted, double now);
    Network& network() { return network_; }
    const Network& network() const { return network_; }
    // Registration as it stands (0 when not registered).
    int registration() const { return creg_stat_; }
    std::string memories() const;  // "SM,SM,SM"
    size_t waiting_in_network() const { return network_queue_.size(); }
    // The last store a received message went to ("SM", "ME").
    const std::string& last_store() const { return last_store_; }
    // Becomes another modem, as if its firmware were changed and it was
    // switched on again: settings and stores start afresh.
    void set_profile(const Profile& profile, double now);
    int fun() const { return fun_; }
    // How many messages the last deliver_from_network became (a long text is split).
    int last_parts() const { return last_parts_; }
    // The network's status report for sent message n (from 1): as +CDS or
    // stored with +CDSI per AT+CNMI; false when there is no such message.
    // time: when the centre took it and delivered it ("" now).
    bool send_status_report(size_t n, int status, const std::string& time, double now);
    void queue_send_results(const SendResult& result, int count);
    const std::vector<SentMessage>& sent() const { return sent_; }
    // The messages sent since the last call, for the network to route.
    std::vector<SentMessage> take_new_sent();
    // Every AT command line the modem heard, in order (also those a fault swallowed).
    const std::vector<std::string>& commands() const { return commands_; }
    // Whether AT+CMGL and AT+CMGR mark unread messages read (a real modem does).
    void set_mark_read(bool mark) { mark_read_ = mark; }
    // A modem that ends its lines with LF alone: every CR LF it writes becomes LF.
    void set_lf_only(bool lf_only) { lf_only_ = lf_only; }
    bool mark_read() const { return mark_read_; }
    Faults& faults() { return faults_; }
    const LineSettings& settings() const { return settings_; }
    bool ready() const { return ready_; }
    // The first half of a restart, when input is lost.
    bool booting() const { return early_wind_at_ >= 0; }
    bool in_text_mode() const { return text_mode_; }
    const Config& config() const { return config_; }

private:
    size_t sent_routed_ = 0;
    struct Report {
        double due;
        int reference;
        std::string recipient;
        std::string timestamp;
        int status;
    };
    struct Answer {
        std::string body;   // information lines, or the prompt
        std::string final;  // "\r\nOK\r\n", "\r\nERROR\r\n" ...; empty for a prompt
    };
    struct Output {
        double due;
        std::string bytes;
    };

    void receive_command_byte(char c, double now);
    void receive_text_byte(char c, double now);
    void execute(const std::string& line, double now);
    Answer answer_command(const std::string& line, double now);
    Answer answer_cmgs(const std::string& argument);
    Answer answer_cmgl(const std::string& argument);
    Answer answer_cmgr(const std::string& argument);
    Answer answer_cmgd(const std::string& argument);

    // the standard family (standard.cpp)
    void execute_standard(const std::string& line, double now);
    Answer answer_standard(const std::string& command, double now);
    Answer answer_standard_basic(char letter, int value, bool has_value, double now);
    Answer standard_cmgs(const std::string& argument);
    Answer standard_cmgl(const std::string& argument);
    Answer standard_cmgr(const std::string& argument);
    Answer standard_cmgd(const std::string& argument);
    Answer standard_cmgw(const std::string& argument);
    Answer standard_cpms(const std::string& argument, bool query, bool test);
    Answer standard_cpin(const std::string& argument, bool query, bool test, double now);
    Answer standard_clck(const std::string& argument, bool test);
    Answer standard_cpwd(const std::string& argument, bool test);
    // a PIN check that counts a wrong one; the error answer, or "" when right
    std::string check_pin(const std::string& code);
    Answer standard_cfun(const std::string& argument, bool query, bool test, double now);
    Answer standard_cnmi(const std::string& argument, bool query, bool test, double now);
    Answer standard_cnma(double now);
    void finish_standard_text(double now);
    std::string cme_error(int code) const;
    std::string cms_error_text(int code) const;
    std::string final_ok() const;
    // +CMS ERROR: n when a message command cannot run now; empty when it can
    std::string message_service_error(bool needs_network) const;
    void standard_restart(double delay, double now);
    void return_unacknowledged_to_network(double now);
    void sim_power_up(double now);
    void update_service(double now);
    void emit_line(const std::string& line, double now);
    void standard_unsolicited(const std::string& bytes, double now, bool message_indication);
    void flush_held(double now);
    std::map<int, StoredMessage>* store_named(const std::string& name);
    // Finds an index of a read store ("MT" spans SM then ME).
    StoredMessage* find_stored(const std::string& memory, int index, std::map<int, StoredMessage>** owner, int* local);
    int store_into(const std::string& memory, const StoredMessage& message, std::string& used);
    void receive_standard(const SmsMessage& message, double now);
    int deliver_one(const SmsMessage& message, double now);
    std::string render(const Answer& answer) const;
    // PDU mode (pdu_mode.cpp)
    bool decode_client_pdu(const std::string& hex, int length, SentMessage& sent, StoredMessage& stored,
                           std::string& error) const;
    std::string pdu_cmt(const SmsMessage& message) const;
    std::string pdu_stored(int index, const StoredMessage& stored, bool listing) const;
    std::string text_report(const StoredMessage& report, const char* prefix) const;
    void deliver_report(const Report& report, double now);
    void finish_text(double now);
    void respond(const Answer& answer, double now);
    void emit(const std::string& bytes, double due);
    // In the pieces and at the pace of the trickle fault.
    void emit_trickled(const std::string& text, double due);
    std::string error_text() const;
    void fill_timestamp(SmsMessage& message) const;
    int free_index() const;

    Config config_;
    const Profile* profile_;
    LineSettings settings_;
    LineSettings saved_settings_;  // AT&W; ATZ and a reset come back to it
    bool ready_ = true;
    double ready_at_ = -1;         // when "+WIND: 4" is due
    double early_wind_at_ = -1;    // when the SIM indications before it are due
    int rssi_ = 17;
    int next_reference_ = 1;

    std::string line_;             // the command being typed
    bool skip_line_feed_ = false;  // the LF after a command's CR
    bool text_mode_ = false;       // between the "> " prompt and Ctrl-Z
    std::string text_;
    std::string text_number_;

    std::map<int, StoredMessage> store_;     // SM
    std::map<int, StoredMessage> me_store_;  // ME (standard family)
    int me_capacity_ = 50;
    std::string mem1_ = "SM", mem2_ = "SM", mem3_ = "SM";
    Sim sim_;
    Network network_;
    int fun_ = 1;
    bool sms_ready_announced_ = false;
    int creg_stat_ = 0;
    std::string sca_ = "+15550000";
    struct Waiting {
        double due;
        SmsMessage message;
    };
    std::deque<Waiting> network_queue_;
    std::deque<Report> reports_;   // status reports the network will send
    int next_concat_reference_ = 1;
    std::string held_;             // indications waiting for a prompt or a buffered mode to end
    std::string cnmi_buffer_;      // indications of AT+CNMI mode 0
    bool awaiting_ack_ = false;    // AT+CSMS=1: a +CMT waits for AT+CNMA
    double ack_deadline_ = -1;
    SmsMessage unacknowledged_;
    std::deque<SmsMessage> waiting_for_ack_;
    bool executing_ = false;       // a command line is being answered: indications wait for its result
    double answer_delay_ = 0;      // the next answer leaves this much later (the network's time)
    std::string entry_command_;    // "AT+CMGS" or "AT+CMGW": what the text after "> " is for
    int entry_length_ = 0;         // PDU mode: the length given with the command
    std::string entry_stat_;       // AT+CMGW: the status to store with
    int last_store_index_ = 0;     // where the last received message went
    std::string last_store_;
    int last_parts_ = 1;
    int reset_pending_ = -1;       // AT+CFUN=<fun>,1: the reset after the OK
    std::deque<SendResult> send_results_;
    std::vector<SentMessage> sent_;
    std::vector<std::string> commands_;
    bool mark_read_ = true;
    bool lf_only_ = false;
    std::string line_ends(const std::string& text) const;
    Faults faults_;
    std::deque<Output> output_;
};

}  // namespace modemsim
